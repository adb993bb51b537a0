# Sourced by the scripts that configure a build (test.sh, fuzz.sh,
# build-windows.sh): the CMake options they all pass.
#
#   QUILLON_WERROR=ON   warnings are errors (scripts/test.sh sets it; default OFF)
#   QUILLON_CCACHE=0    do not compile through ccache even where it is installed
#
# ccache keeps its cache outside the clone (its default, ~/.cache/ccache, or
# CCACHE_DIR), so fresh clones at other paths reuse it: paths below the
# clone are made relative before hashing (base_dir), and the working folder
# is left out of the hash (hash_dir off), at the price of debug information
# that may name the folder of the clone that first compiled a file. The
# cache is bounded by CCACHE_MAXSIZE, 1G unless set.

# Sets the array quillon_cmake_options for the source tree $1.
quillon_set_cmake_options() {
  local root=$1
  quillon_cmake_options=(-DQUILLON_WERROR="${QUILLON_WERROR:-OFF}")
  if [ "${QUILLON_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    quillon_cmake_options+=("-DCMAKE_CXX_COMPILER_LAUNCHER=/usr/bin/env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-1G};$(command -v ccache)")
  else
    quillon_cmake_options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
  fi
}
