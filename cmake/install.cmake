# Installation and packaging: the programs and their manual pages for users,
# and the core as a shared library for other code, found with
# find_package(orvik) as orvik::orvik; its headers are included as
# <orvik/reader.h> and its kin.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvik)

# Manual pages are installed compressed with gzip -9n (no name, no time
# stamp), as Debian's policy has them, so that an installation and the
# packages hold the same files; without gzip they are installed as they are.
find_program(ORVIK_GZIP gzip)
function(orvik_install_man_pages component)
  foreach(page IN LISTS ARGN)
    get_filename_component(name ${page} NAME)
    if(ORVIK_GZIP)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
      add_custom_command(OUTPUT ${out}.gz
                         COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${page} ${out}
                         COMMAND ${ORVIK_GZIP} -9nf ${out}
                         DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
      add_custom_target(orvik_man_${name} ALL DEPENDS ${out}.gz)
      install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    else()
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# Bash completion: one script, installed under each program's name, where
# bash-completion loads it when that program is first completed. The
# directory is bash-completion's own (pkg-config's completionsdir) taken
# relative to its prefix, so that it lands under this installation's prefix:
# /usr/share/bash-completion/completions in the packages, and for
# /usr/local the directory bash-completion also searches (through
# XDG_DATA_DIRS, and beside the programs' bin/).
set(ORVIK_DEFAULT_COMPLETIONS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(ORVIK_BASH_COMPLETION_PREFIX bash-completion prefix)
  pkg_get_variable(ORVIK_BASH_COMPLETIONS bash-completion completionsdir)
  if(ORVIK_BASH_COMPLETION_PREFIX AND ORVIK_BASH_COMPLETIONS)
    cmake_path(IS_PREFIX ORVIK_BASH_COMPLETION_PREFIX "${ORVIK_BASH_COMPLETIONS}" NORMALIZE
               ORVIK_INSIDE)
    if(ORVIK_INSIDE)
      cmake_path(RELATIVE_PATH ORVIK_BASH_COMPLETIONS BASE_DIRECTORY
                 "${ORVIK_BASH_COMPLETION_PREFIX}" OUTPUT_VARIABLE ORVIK_DEFAULT_COMPLETIONS_DIR)
    endif()
  endif()
endif()
set(ORVIK_COMPLETIONS_DIR ${ORVIK_DEFAULT_COMPLETIONS_DIR}
    CACHE STRING "Where bash completions are installed, relative to the prefix")
function(orvik_install_completion component program)
  if(NOT WIN32)
    install(FILES completion/orvik.bash DESTINATION ${ORVIK_COMPLETIONS_DIR} RENAME ${program}
            COMPONENT ${component})
  endif()
endfunction()

install(TARGETS orvik orvikpak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
orvik_install_man_pages(programs man/orvik.1 man/orvikpak.1)
orvik_install_completion(programs orvik)
orvik_install_completion(programs orvikpak)

# The runtime library alone in its package, named after its SONAME as
# Debian names such packages; the link, the headers (core/CMakeLists.txt)
# and the CMake package for building against it in the -dev package.
install(TARGETS orvik_shared EXPORT orvikTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orvikTargets NAMESPACE orvik:: DESTINATION ${ORVIK_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(cmake/orvikConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/orvikConfig.cmake
                              INSTALL_DESTINATION ${ORVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvikConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvikConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/orvikConfigVersion.cmake
        DESTINATION ${ORVIK_CMAKE_DIR} COMPONENT development)

# cpack -G DEB: one package per installation component. Each carries in
# share/doc/PACKAGE the licence as its copyright file and the changelog,
# compressed; cmake --install installs the same files. A new package is one
# more orvik_debian_package() call.
set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VENDOR "the orvik contributors")
set(CPACK_PACKAGE_CONTACT "the orvik contributors <orvik@example.org>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Packages hold no debug information, whatever the build type.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL)

set(ORVIK_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog)
if(ORVIK_GZIP)
  add_custom_command(OUTPUT ${ORVIK_CHANGELOG}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/changelog
                             ${ORVIK_CHANGELOG}
                     COMMAND ${ORVIK_GZIP} -9nf ${ORVIK_CHANGELOG}
                     DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog VERBATIM)
  add_custom_target(orvik_changelog ALL DEPENDS ${ORVIK_CHANGELOG}.gz)
  set(ORVIK_CHANGELOG ${ORVIK_CHANGELOG}.gz)
else()
  set(ORVIK_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/changelog)
endif()

# orvik_debian_package(COMPONENT PACKAGE SECTION DESCRIPTION)
macro(orvik_debian_package component package section description)
  string(TOUPPER ${component} ORVIK_UPPER)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${ORVIK_UPPER}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${ORVIK_UPPER}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${ORVIK_UPPER}_DESCRIPTION "${description}")
  set(CPACK_DEBIAN_${ORVIK_UPPER}_PACKAGE_SHLIBDEPS ON)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component})
  get_filename_component(ORVIK_CHANGELOG_NAME ${ORVIK_CHANGELOG} NAME)
  install(FILES ${ORVIK_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME ${ORVIK_CHANGELOG_NAME} COMPONENT ${component})
endmacro()

orvik_debian_package(programs orvik utils
  "Take DAT archives apart and put them back together\norvik extracts the members of DAT archives and lists their names; orvikpak\nbuilds an archive from a name list and replaces members in place.")
set(ORVIK_LIBRARY_PACKAGE liborvik${PROJECT_VERSION_MAJOR})
orvik_debian_package(library ${ORVIK_LIBRARY_PACKAGE} libs
  "Library for reading and writing DAT archives\nThe core of orvik as a shared library: open, list, look up, read, extract\nand check DAT archives, every failure returned as a value.")
# Its shlibs file, and the ldconfig trigger in place of the maintainer
# scripts' calls CPack would write for a library in /usr/lib. The shlibs
# file is written here, for this package alone: CPack's own would be made
# for every package, and would take the Python module, a shared object with
# no SONAME since nothing links it, for a library that lacks one.
set(ORVIK_SHLIBS ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs)
file(WRITE ${ORVIK_SHLIBS}
     "liborvik ${PROJECT_VERSION_MAJOR} ${ORVIK_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm ${ORVIK_SHLIBS})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
install(FILES cmake/debian/${ORVIK_LIBRARY_PACKAGE}.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${ORVIK_LIBRARY_PACKAGE} COMPONENT library)
orvik_debian_package(development orvik-dev libdevel
  "Library for reading and writing DAT archives (development files)\nThe headers of the orvik core, the link to its shared library and a CMake\npackage: find_package(orvik) and link orvik::orvik.")
# The -dev package holds what builds against the library, which is in the
# runtime package of the same version.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ORVIK_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS cmake)

# orvikfs, where it is built, is a package of its own, so that orvik pulls in
# no FUSE.
if(TARGET orvikfs)
  install(TARGETS orvikfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mount)
  orvik_install_man_pages(mount man/orvikfs.1)
  orvik_install_completion(mount orvikfs)
  orvik_debian_package(mount orvikfs utils
    "Mount DAT archives as read-only directories\norvikfs serves the members of a DAT archive as the files of a read-only\ndirectory through FUSE, read straight from the archive.")
  set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS fuse3)
endif()
# The Python module, where it is built, on the runtime library of its
# version and the one Python it was built for; shlibdeps finds the rest.
if(TARGET orvik_python)
  orvik_debian_package(python python3-orvik python
    "Python module for reading and writing DAT archives\nimport orvik: open, list, read, extract and check DAT archives as zipfile\ndoes zip files, and build, update and rewrite them atomically, on the orvik\nlibrary.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${ORVIK_LIBRARY_PACKAGE} (= ${PROJECT_VERSION}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${ORVIK_PYTHON_NEXT_MINOR})")
  # The library it links is the runtime package's, not yet installed here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/core)
endif()
include(CPack)
