# Installation and packaging: the programs and their manual pages for users,
# and the library of the archive and command rooms (with the platform room
# they stand on) for other code, found with find_package(orvik); its headers
# are included as <orvik/archive.h>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One target for consumers: orvik::orvik brings the whole library.
add_library(orvik_library INTERFACE)
target_link_libraries(orvik_library INTERFACE orvik_commands)
set_target_properties(orvik_library PROPERTIES EXPORT_NAME orvik)
foreach(room platform archive commands)
  # Linkable into shared libraries and executables alike.
  set_target_properties(orvik_${room} PROPERTIES EXPORT_NAME ${room}
                                                 POSITION_INDEPENDENT_CODE ON)
endforeach()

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

install(TARGETS orvik orvikpak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
orvik_install_man_pages(programs man/orvik.1 man/orvikpak.1)

install(TARGETS orvik_library orvik_commands orvik_archive orvik_platform
        EXPORT orvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES platform/platform.h archive/archive.h commands/extract.h commands/pack.h
              commands/manage.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvik COMPONENT development)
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
orvik_debian_package(development orvik-dev libdevel
  "Library for reading and writing DAT archives\nThe archive and command rooms of orvik as a static library, with headers and\na CMake package: find_package(orvik) and link orvik::orvik.")

# orvikfs, where it is built, is a package of its own, so that orvik pulls in
# no FUSE.
if(TARGET orvikfs)
  install(TARGETS orvikfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mount)
  orvik_install_man_pages(mount man/orvikfs.1)
  orvik_debian_package(mount orvikfs utils
    "Mount DAT archives as read-only directories\norvikfs serves the members of a DAT archive as the files of a read-only\ndirectory through FUSE, read straight from the archive.")
  set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS fuse3)
endif()
include(CPack)
