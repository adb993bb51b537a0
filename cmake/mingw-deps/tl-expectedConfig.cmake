# tl::expected (header-only) for the MinGW cross build.
include(${CMAKE_CURRENT_LIST_DIR}/host_headers.cmake)
quillon_stage_host_headers(_quillon_expected_inc tl)
if(NOT TARGET tl::expected)
  add_library(tl::expected INTERFACE IMPORTED)
  set_target_properties(tl::expected PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_quillon_expected_inc})
endif()
set(tl-expected_FOUND TRUE)
