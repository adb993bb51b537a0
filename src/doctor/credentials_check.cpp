// The doctor's check of the credentials file in use, by the file's mode or access list.
#include "doctor/credentials_check.h"

#include "os/files.h"
#include "text/shown_text.h"

namespace quillon {

void CheckCredentialsFileAccess(const std::string& path, Findings& findings) {
  // The path as the "Using config file" line shows it.
  const std::string shown = EscapedText(path);
  auto others = OthersWhoMayRead(CleanPath(path));
  if (!others) {
    findings.Line("⚠️ credentials file %s: who may read it cannot be told (%s)", shown,
                  EscapedText(others.error().message()));
    return;
  }
  if (others->empty()) return;
  findings.Line("⚠️ credentials file %s can be read by %s, and its tokens with it; %s", shown, *others,
                RestrictReadingAdvice(shown));
}

}  // namespace quillon
