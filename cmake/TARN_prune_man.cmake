# Run with -DMAN_DIR=...: keeps only the man pages named after the library's
# own identifiers. Doxygen also writes a link page for every record field
# (next.3, count.3, ...), names that would clash with other pages in man3.
file(GLOB pages "${MAN_DIR}/*.3")
foreach(page ${pages})
  get_filename_component(name "${page}" NAME)
  if(NOT name MATCHES "^(TARN_|THO_|RQO_|BKDR_hash_algo|APHash_algo|murmur3_32_algo)")
    file(REMOVE "${page}")
  endif()
endforeach()
