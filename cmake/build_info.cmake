# Writes the build-time texts: release version, UTC build time (RFC 3339)
# and the abbreviated commit of the sources, or "unknown" outside a git
# checkout. The build time is SOURCE_DATE_EPOCH, or the commit's time in a
# git checkout (cmake/source_date.cmake), so that a build of one commit
# prints the same wherever and whenever it ran.
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
quillon_source_date_epoch("${SRC}" epoch)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(commit "${out}")
  endif()
endif()
set(content "// Generated at build time.\n#include \"build_info.h\"\n\nnamespace quillon {\nconst char* const kReleaseVersion = \"${VERSION}\";\nconst char* const kBuildTime = \"${build_time}\";\nconst char* const kCommitId = \"${commit}\";\n}  // namespace quillon\n")
quillon_write_if_changed("${OUT}" "${content}")
