// The member check shared by the readers of the configuration document:
// the service's own (config.cpp) and the DNS side's.
#pragma once

#include <initializer_list>
#include <string>

#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::standin {

// Fails with "unknown key "K" in WHERE" for the first member of the object
// that is not among the allowed ones; each reader puts its own prefix in
// front of the message. A misspelt member is an error, not a silent default.
Status CheckKeys(const JsonValue& object, const std::string& where,
                 std::initializer_list<const char*> allowed);

}  // namespace quillon::standin
