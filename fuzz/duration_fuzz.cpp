// Durations come from the command line and the environment. Whatever the
// text, the parser must not crash, and a value it accepts must print in the
// compact form and parse back to itself. The first eight bytes are also
// taken as a raw count of nanoseconds, so that every value, not only those
// the parser reaches easily, is printed and read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/duration.h"
#include "fuzz_check.h"

namespace {

void CheckRoundTrip(quillon::Duration d) {
  const std::string text = quillon::FormatDuration(d);
  QUILLON_FUZZ_CHECK(!text.empty(), "empty compact form");
  auto back = quillon::ParseDuration(text);
  QUILLON_FUZZ_CHECK(back.has_value(), text + " does not parse: " + back.error().message());
  QUILLON_FUZZ_CHECK(*back == d, text + " reads back as " + std::to_string(back->count()) + ", was " +
                                     std::to_string(d.count()));
  // The compact form is a fixed point of printing.
  QUILLON_FUZZ_CHECK(quillon::FormatDuration(*back) == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillon::ParseDuration(text);
  if (parsed) {
    CheckRoundTrip(*parsed);
  } else {
    const std::string& message = parsed.error().message();
    QUILLON_FUZZ_CHECK(message.rfind("time: ", 0) == 0, message);
  }
  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    CheckRoundTrip(quillon::Duration(raw));
  }
  return 0;
}
