# The moment a build of the sources in SRC stands for, in seconds since
# 1970 (UTC): SOURCE_DATE_EPOCH when it is set, else the time of the
# commit in a git checkout, else the present. Every time stamp the build
# writes (the build time --version prints, the man page's date, the dates
# of the packages' members) is this one, so two builds of one commit
# agree, whenever they ran.
#
#   include(cmake/source_date.cmake)
#   quillon_source_date_epoch("${SRC}" epoch)   # sets epoch
#
# Run on its own, it prints the moment, for the packaging scripts:
#   cmake -DSRC=DIR -P cmake/source_date.cmake
function(quillon_source_date_epoch src out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: $ENV{SOURCE_DATE_EPOCH}")
    endif()
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${src}/.git")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${src}" log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(${out} "${commit_time}" PARENT_SCOPE)
      return()
    endif()
  endif()
  string(TIMESTAMP now "%s" UTC)
  set(${out} "${now}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quillon_source_date_epoch("${SRC}" epoch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${epoch}")
endif()
