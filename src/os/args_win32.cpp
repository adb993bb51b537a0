// UTF-16 command-line arguments to UTF-8.
#include "os/args_win32.h"

#include <string_view>

#include "os/text_win32.h"

namespace quillon {

std::vector<std::string> ArgumentsFromWide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // A null argv or a count below one gives an empty list; otherwise a null entry ends the loop
  // even before argc is reached.
  if (argv == nullptr || argc <= 0) return args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i)
    args.push_back(UTF8FromWide(std::wstring_view(argv[i])));
  return args;
}

}  // namespace quillon
