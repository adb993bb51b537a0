#include "text/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"

namespace quillon {
namespace {

void AppendNumber(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Shortest text that reads back as the same double; exponent form for
  // very small and very large magnitudes, with a one-digit exponent kept
  // short (1e-7, not 1e-07).
  char buf[64];
  const double a = std::fabs(f);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto res = std::to_chars(buf, buf + sizeof buf, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

// The code unit of the escape "\uXXXX" at the start of s, or -1.
int EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int h = AsciiHexValue(s[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The JSON text with every string made valid text, as the service's answers
// are read: each byte that is not part of valid UTF-8 becomes U+FFFD, and so
// does each surrogate escape that is not one half of a pair. Everything
// outside strings, and every fault of the syntax, is left to the parser.
std::string WithValidStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      const int unit = EscapedUnit(text.substr(i));
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const int low = unit <= 0xDBFF ? EscapedUnit(text.substr(i + 6)) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Any other escape goes on as it is; the escaped character (a
      // quotation mark among them) does not end the string.
      out += c;
      ++i;
      if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out += text[i++];
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeUTF8(text.substr(i), &rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (const char letter = JsonEscapeLetter(b)) {
        out += '\\';
        out += letter;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        AppendHexDigits(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeUTF8(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end a JavaScript line; escape them.
    if (rune == 0x2028) {
      out += "\\u2028";
    } else if (rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendJSON(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      out += "null";
      break;
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case JsonValue::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case JsonValue::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case JsonValue::value_t::number_float:
      AppendNumber(out, value.get<double>());
      break;
    case JsonValue::value_t::string:
      AppendJSONString(out, value.get_ref<const std::string&>());
      break;
    case JsonValue::value_t::binary: {
      // Not produced by this program; written as the list of its bytes.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
    case JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, v);
      }
      out += ']';
      break;
    }
    case JsonValue::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& [k, v] : value.items()) keys.push_back(&k);
      // Byte order, whatever the map's own order.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
      });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, *k);
        out += ':';
        AppendJSON(out, value.at(*k));
      }
      out += '}';
      break;
    }
  }
}

std::string EncodeJSON(const JsonValue& value) {
  std::string out;
  AppendJSON(out, value);
  return out;
}

Result<JsonValue> DecodeJSON(std::string_view text) {
  // Numbers are held as doubles, whatever their written form.
  const JsonValue::parser_callback_t as_double = [](int, JsonValue::parse_event_t event, JsonValue& parsed) {
    if (event == JsonValue::parse_event_t::value && parsed.is_number() && !parsed.is_number_float()) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  try {
    const std::string valid = WithValidStrings(text);
    return JsonValue::parse(valid.begin(), valid.end(), as_double);
  } catch (const JsonValue::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace quillon
