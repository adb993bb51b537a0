# nlohmann/json (header-only) for the MinGW cross build.
include(${CMAKE_CURRENT_LIST_DIR}/host_headers.cmake)
quillon_stage_host_headers(_quillon_json_inc nlohmann)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_quillon_json_inc})
endif()
set(nlohmann_json_FOUND TRUE)
