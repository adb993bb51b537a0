# Cross build for 64-bit Windows with Debian's MinGW-w64, posix-threads
# variant (std::thread and std::mutex need it). The executables link the
# GCC runtime, libstdc++ and winpthread statically, so they need no DLL
# beside the system's own.
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILLON_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLON_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the MinGW sysroot only; build tools from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The header-only libraries are taken from the build machine's Debian
# packages through small package files that expose only their own header
# folders (never all of /usr/include, whose C library headers would shadow
# MinGW's).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
set(tl-expected_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
set(QUILLON_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the cross compiler for the tests")

# Tests run under Wine when it is installed (add_test and CTest use this).
find_program(QUILLON_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUILLON_WINE64)
  find_program(QUILLON_WINE64 NAMES wine64 wine)
endif()
if(QUILLON_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_WINE64})
endif()
