# Installation, package files and Debian packages of the library.
#
#   cmake --install BUILD --prefix DIR   headers, shared and static library, pkg-config
#                                        and CMake package files, examples' sources
#   cpack --config BUILD/CPackConfig.cmake -G DEB
#                                        libtarn-htable1 (runtime) and libtarn-htable-dev
#
# The installed files are relocatable: the .pc files find the prefix from their own
# place (${pcfiledir}) and the CMake package from the place of its files, so a tree
# installed under one prefix and moved, or unpacked from a .deb elsewhere, still works.

include(CMakePackageConfigHelpers)

# include/TARN_version.h is the version that programs see at compile time; it has
# to name the same release as the project() command.
function(tarn_check_version_header)
  file(READ ${PROJECT_SOURCE_DIR}/include/TARN_version.h text)
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "#define TARN_VERSION_${part} ([0-9]+)" found "${text}")
    set(header_${part} "${CMAKE_MATCH_1}")
  endforeach()
  string(REGEX MATCH "#define TARN_VERSION_STRING \"([^\"]*)\"" found "${text}")
  set(header_string "${CMAKE_MATCH_1}")
  set(header "${header_MAJOR}.${header_MINOR}.${header_PATCH}")
  if(NOT header STREQUAL PROJECT_VERSION OR NOT header_string STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "include/TARN_version.h says ${header} (\"${header_string}\"), "
                        "the project is ${PROJECT_VERSION}: bring them together")
  endif()
endfunction()
tarn_check_version_header()

# The static archive: every family's objects, under the same name as the shared
# library (libTARN_htable.a beside libTARN_htable.so). It needs the C++ runtime,
# which a C program does not link by itself.
set(TARN_ARCHIVE_OBJECTS)
foreach(family ${TARN_FAMILIES})
  list(APPEND TARN_ARCHIVE_OBJECTS $<TARGET_OBJECTS:TARN_obj_${family}>)
endforeach()
add_library(TARN_htable_archive STATIC ${TARN_ARCHIVE_OBJECTS})
add_library(TARN_htable::TARN_htable_static ALIAS TARN_htable_archive)
set_target_properties(TARN_htable_archive PROPERTIES
  OUTPUT_NAME TARN_htable
  EXPORT_NAME TARN_htable_static)
target_include_directories(TARN_htable_archive PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(TARN_htable_archive PUBLIC Threads::Threads m stdc++)

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TARN_htable)
install(TARGETS TARN_htable TARN_htable_archive EXPORT TARN_htableTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The whole include/ tree: the C headers and any C++ headers beneath them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(EXPORT TARN_htableTargets NAMESPACE TARN_htable::
  FILE TARN_htableTargets.cmake DESTINATION ${TARN_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/TARN_htableConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TARN_htableConfig.cmake INSTALL_DESTINATION ${TARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TARN_htableConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TARN_htableConfig.cmake ${PROJECT_BINARY_DIR}/TARN_htableConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR} COMPONENT Development)

# pkg-config files: the prefix is found from the .pc file's own folder.
function(tarn_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TARN_PC_PREFIX "\${pcfiledir}/${up}")
endif()
tarn_pc_dir(TARN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tarn_pc_dir(TARN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
foreach(pc TARN_htable TARN_htable-static)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()

# Documents: the licence and changes with the runtime, the examples' sources
# (and the reference pages, when built) with the development files.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT Development FILES_MATCHING PATTERN "*.c" PATTERN "*.h")

# Debian packages, one per component, named as Debian names libraries: the
# runtime package carries the SONAME's major number.
set(TARN_PACKAGE_MAINTAINER "The libTARN_htable developers" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME libtarn-htable)
set(CPACK_PACKAGE_VENDOR "The libTARN_htable developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarn-htable1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "in-memory containers for multi-threaded programs - shared library
A lock-striped hash table, intrusive lists, a double-ended list queue and a
fixed-capacity ring queue behind a plain C interface. This package holds the
shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarn-htable-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtarn-htable1 (= ${PROJECT_VERSION}), libc6-dev | libc-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "in-memory containers for multi-threaded programs - development files
Headers, the static library, pkg-config files (TARN_htable, TARN_htable-static),
the CMake package TARN_htable and the examples' sources.")
include(CPack)
