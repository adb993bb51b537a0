// The command line on Windows: the program is linked with -municode, so its
// entry is wmain, whose UTF-16 arguments ArgumentsFromWide gives as the
// UTF-8 texts the program works on.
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
