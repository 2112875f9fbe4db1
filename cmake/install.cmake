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

install(TARGETS orvik orvikpak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES man/orvik.1 man/orvikpak.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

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

# cpack -G DEB: orvik (programs and manual pages) and orvik-dev (library,
# headers, CMake package).
set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VENDOR "the orvik contributors")
set(CPACK_PACKAGE_CONTACT "the orvik contributors <orvik@example.org>")
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME orvik)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "Take DAT archives apart and put them back together\norvik extracts the members of DAT archives and lists their names; orvikpak\nbuilds an archive from a name list and replaces members in place.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME orvik-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Library for reading and writing DAT archives\nThe archive and command rooms of orvik as a static library, with headers and\na CMake package: find_package(orvik) and link orvik::orvik.")

# orvikfs, where it is built, is a package of its own, so that orvik pulls in
# no FUSE.
if(TARGET orvikfs)
  install(TARGETS orvikfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mount)
  install(FILES man/orvikfs.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mount)
  list(APPEND CPACK_COMPONENTS_ALL mount)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_NAME orvikfs)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS fuse3)
  set(CPACK_DEBIAN_MOUNT_DESCRIPTION
      "Mount DAT archives as read-only directories\norvikfs serves the members of a DAT archive as the files of a read-only\ndirectory through FUSE, read straight from the archive.")
endif()
include(CPack)
