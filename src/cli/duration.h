// Durations are signed counts of nanoseconds. They are written and read in
// the notation of Go's standard library: "1h5s44ms" on input, "1m30s",
// "1.5µs" and "12h0m0s" on output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "text/error.h"

namespace quillon {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more number-unit pairs (units ns, us,
// µs, μs, ms, s, m, h); "0" alone needs no unit. Values beyond the signed
// 64-bit range of nanoseconds are rejected.
Result<Duration> ParseDuration(std::string_view text);

// The compact form: 0s, 300ns, 1.5µs, 999ms, 4.999s, 1m30s, 12h0m0s.
std::string FormatDuration(Duration d);

}  // namespace quillon
