# What `cmake --install` puts beside the program, and the man page it is
# made of: the man page quillon_simple-acme(1) in share/man/man1, the
# README, the sample credentials file and the copyright notice in the doc
# folder (share/doc/quillon_simple-acme), and the guide's pages in its
# docs/ folder, where the README's links (docs/NAME.md) and the pages'
# own (../README.md, NAME.md) find them; the program reads no file there.
# scripts/package.sh makes the release packages (.deb, .tar.gz, the
# Windows zip and the source tarball) of what is installed here.
#
# Included once from the top CMakeLists.txt, after the program's own
# install rule:
#   include(cmake/packaging.cmake)
include(GNUInstallDirs)

# The man page, written at every build from man/ (cmake/manpage.cmake), and
# dated with the build's moment like the build time --version prints. Where
# groff is installed, also as plain text (UTF-8), as the Windows zip has it.
set(QUILLON_MANPAGE ${PROJECT_BINARY_DIR}/man/quillon_simple-acme.1)
find_program(QUILLON_GROFF groff)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
add_custom_target(quillon_manpage ALL
  BYPRODUCTS ${QUILLON_MANPAGE} ${QUILLON_MANPAGE}.txt
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${QUILLON_MANPAGE}
          -DVERSION=${QUILLON_RELEASE_VERSION} -DGROFF=${QUILLON_GROFF} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Writing the man page quillon_simple-acme(1)")

if(NOT WIN32)
  install(FILES ${QUILLON_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/drumlin_client.ini.sample
              ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
