// The command line on Windows: the program is linked with -municode, so its
// entry is wmain, which receives UTF-16 arguments; the program works on
// UTF-8 texts. The entry then reads:
//
//   #ifdef _WIN32
//   #include "os/args_win32.h"
//   int wmain(int argc, wchar_t** argv) {
//     return Main(quillon::ArgumentsFromWide(argc, argv));
//   }
//   #else
//   int main(int argc, char** argv) { return Main({argv, argv + argc}); }
//   #endif
#pragma once

#include <string>
#include <vector>

// The entry point of a -municode program.
int wmain(int argc, wchar_t** argv);

namespace quillon {

// The arguments of wmain, argv[0] included, as UTF-8 texts. Unpaired
// surrogates become U+FFFD.
std::vector<std::string> ArgumentsFromWide(int argc, wchar_t** argv);

}  // namespace quillon
