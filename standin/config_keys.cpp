/*
 * Compares each member's key with the allowed names, letter case included, and stops at the first
 * one that matches none of them.
 */
#include "config_keys.h"

#include <algorithm>

namespace quillon::standin {

Status CheckKeys(const JsonValue& object, const std::string& where,
                 std::initializer_list<const char*> allowed) {
  for (const auto& item : object.items()) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return item.key() == a; })) {
      return Fail("unknown key \"" + item.key() + "\" in " + where);
    }
  }
  return {};
}

}  // namespace quillon::standin
