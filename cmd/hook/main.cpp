// Placeholder entry; the command tree is wired here.
#include "build_info.h"
#include "debug.h"

int main() {
  auto printer = quillon::MakeDebugFunc(true, quillon::StandardOutput());
  quillon::DebugPrintVersion(printer, quillon::kReleaseVersion);
  return 0;
}
