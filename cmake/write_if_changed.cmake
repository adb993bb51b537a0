# Writes `content` to `path` only when the file does not hold it already,
# so that what depends on the file is not rebuilt for nothing.
function(quillon_write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()
