// Texts fixed when the program is built; defined by a file the build writes.
#pragma once

namespace quillon {
extern const char* const kReleaseVersion;  // "0.10.0"
extern const char* const kBuildTime;       // UTC, RFC 3339
extern const char* const kCommitId;        // abbreviated commit, or "unknown"
}  // namespace quillon
