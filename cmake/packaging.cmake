# Install rules beyond the program itself, and the packages CPack makes of
# them: a .deb and a .tar.gz on Linux, a .zip on Windows, plus a source
# tarball (`cpack --config CPackSourceConfig.cmake`) that builds without git.
#
# Included once from the top CMakeLists.txt, after the program's own
# install rule:
#   include(cmake/packaging.cmake)
include(GNUInstallDirs)

if(DEFINED QUILLON_RELEASE_VERSION AND NOT QUILLON_RELEASE_VERSION STREQUAL "")
  set(quillon_package_version "${QUILLON_RELEASE_VERSION}")
else()
  set(quillon_package_version "${PROJECT_VERSION}")
endif()

# Documentation and the sample credentials file go to the package's doc
# folder (share/doc/quillon_simple-acme); the program reads no file there.
set(quillon_docs "${PROJECT_SOURCE_DIR}/README.md")
foreach(doc packaging/drumlin_client.ini.sample)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${doc}")
    list(APPEND quillon_docs "${PROJECT_SOURCE_DIR}/${doc}")
  endif()
endforeach()
install(FILES ${quillon_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME "quillon_simple-acme")
set(CPACK_PACKAGE_VERSION "${quillon_package_version}")
set(CPACK_PACKAGE_VENDOR "quillon")
set(CPACK_PACKAGE_CONTACT "quillon maintainers <quillon@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL")
set(CPACK_PACKAGE_DESCRIPTION
    "quillon_simple-acme is run by the ACME client simple-acme to publish and withdraw DNS-01 challenge records. It writes the TXT record through the VESTRAL network-management service's transaction API over HTTPS and waits until every authoritative nameserver of the zone serves it.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "quillon_simple-acme")

if(WIN32)
  set(CPACK_GENERATOR "ZIP")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

# Debian package names allow no underscore: the package is
# quillon-simple-acme, the program inside keeps its name.
set(CPACK_DEBIAN_PACKAGE_NAME "quillon-simple-acme")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

# The source tarball: the tree without git metadata and build output.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-src")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git$" "/\\\\.git/" "/build[^/]*/" "/out/" "\\\\.swp$" "/compile_commands\\\\.json$")

include(CPack)
