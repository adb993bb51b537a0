// A property check for the fuzz targets: a broken property prints what was
// expected and ends the run with a crash, so libFuzzer saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quillon::fuzz {

[[noreturn]] inline void PropertyFailed(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define QUILLON_FUZZ_CHECK(cond, detail)                           \
  do {                                                             \
    if (!(cond)) ::quillon::fuzz::PropertyFailed(#cond, (detail)); \
  } while (0)

}  // namespace quillon::fuzz
