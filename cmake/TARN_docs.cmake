# Reference pages from the public headers: `cmake --build BUILD --target docs`
# (or scripts/build_docs.sh) writes BUILD/docs/html and BUILD/docs/man/man3.
# Any Doxygen warning fails the build of the pages. Installed with the
# development files when they have been built.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found: no docs target (apt-get install doxygen)")
  return()
endif()

function(tarn_doxyfile out_dir doxyfile)
  set(TARN_DOCS_OUT ${out_dir})
  set(TARN_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${doxyfile} @ONLY)
endfunction()

tarn_doxyfile(${PROJECT_BINARY_DIR}/docs ${PROJECT_BINARY_DIR}/Doxyfile)
file(GLOB TARN_DOCUMENTED_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/docs/html/index.html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DMAN_DIR=${PROJECT_BINARY_DIR}/docs/man/man3 -P ${PROJECT_SOURCE_DIR}/cmake/TARN_prune_man.cmake
  DEPENDS ${TARN_DOCUMENTED_HEADERS} ${PROJECT_SOURCE_DIR}/docs/mainpage.md ${PROJECT_BINARY_DIR}/Doxyfile
  COMMENT "Reference pages (HTML, man3) in ${PROJECT_BINARY_DIR}/docs")
add_custom_target(docs DEPENDS ${PROJECT_BINARY_DIR}/docs/html/index.html)

install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR}
  COMPONENT Development OPTIONAL)
install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT Development OPTIONAL)

# The test builds the pages into a folder of its own, so that it never races
# with the docs target.
if(TARN_BUILD_TESTS AND NOT TARN_SANITIZE)
  tarn_doxyfile(${PROJECT_BINARY_DIR}/docs-test ${PROJECT_BINARY_DIR}/Doxyfile-test)
  add_test(NAME docs_build_without_warnings
    COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR} ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile-test)
  set_tests_properties(docs_build_without_warnings PROPERTIES FAIL_REGULAR_EXPRESSION "warning:" TIMEOUT 300)
endif()
