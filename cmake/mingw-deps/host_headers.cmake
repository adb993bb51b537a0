# Makes a header folder of the build machine visible to the cross build
# without the rest of the build machine's include directory: a folder in
# the build tree holds a link to it, and that folder is the include path.
set(QUILLON_HOST_INCLUDE_DIR /usr/include CACHE PATH "Build machine's include folder for header-only libraries")

function(quillon_stage_host_headers out_var)
  set(stage ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${stage})
  foreach(sub IN LISTS ARGN)
    if(NOT EXISTS ${QUILLON_HOST_INCLUDE_DIR}/${sub})
      message(FATAL_ERROR "${QUILLON_HOST_INCLUDE_DIR}/${sub} not found (install the Debian package)")
    endif()
    if(NOT EXISTS ${stage}/${sub})
      file(CREATE_LINK ${QUILLON_HOST_INCLUDE_DIR}/${sub} ${stage}/${sub} SYMBOLIC)
    endif()
  endforeach()
  set(${out_var} ${stage} PARENT_SCOPE)
endfunction()
