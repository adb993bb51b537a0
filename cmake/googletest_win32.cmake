# GoogleTest for the Windows build, compiled from Debian's sources with the
# cross compiler (there are no MinGW packages of it). Provides the same
# targets as find_package(GTest): GTest::gtest, GTest::gtest_main,
# GTest::gmock, GTest::gmock_main.
if(NOT TARGET GTest::gtest)
  if(NOT QUILLON_GOOGLETEST_SOURCE_DIR)
    set(QUILLON_GOOGLETEST_SOURCE_DIR /usr/src/googletest)
  endif()
  if(NOT EXISTS ${QUILLON_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QUILLON_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QUILLON_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
