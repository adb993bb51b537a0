// JSON text in and out. The writer's bytes are fixed: members sorted by key
// in byte order, no blanks, strings escaped HTML-safe (AppendJSONString).
// The reader holds every number as a double, and reads each byte that is
// not UTF-8 and each unpaired surrogate escape as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/error.h"

namespace quillon {

// A generic JSON value: null, flag, number, text, list or map.
using JsonValue = nlohmann::json;

// Appends the compact text of the value. A number that is not finite
// (which JSON cannot hold) is written as null.
void AppendJSON(std::string& out, const JsonValue& value);
std::string EncodeJSON(const JsonValue& value);
// Appends the text as one JSON string, quotes included: " and \ escaped,
// \b \f \n \r \t and \u00XX for the controls, <, > and & as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, each byte that is not
// UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

// Decodes one JSON value; numbers come out as doubles. The error text is
// the decoder's description of what it found.
Result<JsonValue> DecodeJSON(std::string_view text);

}  // namespace quillon
