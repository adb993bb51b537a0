#include "transactions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "text/ascii.h"

namespace quillon::standin {
namespace {

tl::unexpected<Error> Bad(const std::string& text) { return Fail(Error::Of(kBadRequest, text)); }

// Where a statement's fault is reported: its position and label.
std::string Where(size_t index, const std::string& idx) {
  std::string out = "statement " + std::to_string(index);
  if (!idx.empty()) out += " (" + idx + ")";
  return out;
}

// The parameters of one member ("old" or "new") with their checks.
class Params {
 public:
  Params(const JsonValue* object, std::string where) : object_(object), where_(std::move(where)) {}

  Status OnlyKeys(std::initializer_list<const char*> allowed) const {
    if (object_ == nullptr) return {};
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      const std::string& key = it.key();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) {
        return Bad(where_ + ": unknown parameter \"" + key + "\"");
      }
    }
    return {};
  }

  Result<std::optional<std::string>> Text(const char* key, bool required) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) {
      if (required) return Bad(where_ + ": parameter \"" + key + "\" is required");
      return std::optional<std::string>();
    }
    if (!v->is_string()) return Bad(where_ + ": parameter \"" + key + "\" must be a string");
    return std::optional<std::string>(v->get<std::string>());
  }

  // A filter list: absent means no filter.
  Result<std::optional<std::vector<std::string>>> List(const char* key) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return Bad(where_ + ": parameter \"" + key + "\" must be a list of strings");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return Bad(where_ + ": parameter \"" + key + "\" must be a list of strings");
      out.push_back(e.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }

  Result<std::optional<uint32_t>> Ttl(const char* key) const {
    const JsonValue* v = Find(key);
    if (v == nullptr) return std::optional<uint32_t>();
    if (!v->is_number()) return Bad(where_ + ": parameter \"" + key + "\" must be a number");
    const double d = v->get<double>();
    if (d < 0 || d > 2147483647 || d != static_cast<double>(static_cast<int64_t>(d))) {
      return Bad(where_ + ": parameter \"" + key + "\" must be a whole number from 0 to 2147483647");
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(d));
  }

 private:
  const JsonValue* Find(const char* key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  const JsonValue* object_;
  std::string where_;
};

// The zone that holds the name: the longest zone name that is the name or
// ends it at a label boundary.
const Zone* ZoneOf(const std::string& name, const std::vector<Zone>& zones) {
  const std::string key = NameKey(name);
  const Zone* best = nullptr;
  for (const auto& z : zones) {
    const std::string zk = NameKey(z.name);
    const bool inside =
        zk.empty() || key == zk ||
        (key.size() > zk.size() && key.ends_with(zk) && key[key.size() - zk.size() - 1] == '.');
    if (inside && (best == nullptr || NameKey(best->name).size() < zk.size())) best = &z;
  }
  return best;
}

bool InList(const std::optional<std::vector<std::string>>& list, const std::string& value,
            std::string (*key)(std::string_view)) {
  if (!list) return true;
  const std::string k = key(value);
  return std::any_of(list->begin(), list->end(), [&](const std::string& e) { return key(e) == k; });
}

std::string Exact(std::string_view s) { return std::string(s); }
std::string NameKeyOf(std::string_view s) { return NameKey(s); }

std::string NewGpk(StoreState& state) { return "standin-" + std::to_string(state.next_id++); }

using Function = Result<JsonValue> (*)(const JsonValue* old_params, const JsonValue* new_params,
                                       const std::string& where, StoreState& state,
                                       const std::vector<Zone>& zones, WallClock::time_point now);

Result<JsonValue> FqdnList(const JsonValue* old_p, const JsonValue* new_p, const std::string& where,
                           StoreState& state, const std::vector<Zone>&, WallClock::time_point) {
  if (new_p != nullptr) return Bad(where + ": dns.fqdn.list takes no \"new\" parameters");
  Params old(old_p, where);
  if (auto ok = old.OnlyKeys({"value_list"}); !ok) return Fail(ok.error());
  auto values = old.List("value_list");
  if (!values) return Fail(values.error());
  JsonValue out = JsonValue::array();
  for (const auto& [key, f] : state.fqdns) {
    if (InList(*values, f.value, NameKeyOf)) out.push_back(FqdnObject(f));
  }
  return out;
}

Result<JsonValue> FqdnCreate(const JsonValue* old_p, const JsonValue* new_p, const std::string& where,
                             StoreState& state, const std::vector<Zone>& zones, WallClock::time_point now) {
  if (old_p != nullptr) return Bad(where + ": dns.fqdn.create takes no \"old\" parameters");
  Params p(new_p, where);
  if (auto ok = p.OnlyKeys({"value", "type", "description"}); !ok) return Fail(ok.error());
  auto value = p.Text("value", true);
  auto type = p.Text("type", true);
  auto description = p.Text("description", false);
  if (!value) return Fail(value.error());
  if (!type) return Fail(type.error());
  if (!description) return Fail(description.error());
  const std::string key = NameKey(**value);
  if (key.empty()) return Bad(where + ": the name must not be empty");
  if (state.fqdns.contains(key)) return Bad(where + ": the name \"" + **value + "\" exists already");
  if (!zones.empty() && ZoneOf(**value, zones) == nullptr) {
    return Bad(where + ": the name \"" + **value + "\" is in no zone of this service");
  }
  FqdnEntry entry{**value, **type, description->value_or(""), NewGpk(state), now};
  JsonValue out = JsonValue::array({FqdnObject(entry)});
  state.fqdns[key] = std::move(entry);
  state.modified = true;
  return out;
}

Result<JsonValue> RecordList(const JsonValue* old_p, const JsonValue* new_p, const std::string& where,
                             StoreState& state, const std::vector<Zone>& zones, WallClock::time_point) {
  if (new_p != nullptr) return Bad(where + ": dns.record.list takes no \"new\" parameters");
  Params old(old_p, where);
  if (auto ok = old.OnlyKeys({"fqdn_list", "type_list", "data_list"}); !ok) return Fail(ok.error());
  auto fqdns = old.List("fqdn_list");
  auto types = old.List("type_list");
  auto datas = old.List("data_list");
  if (!fqdns) return Fail(fqdns.error());
  if (!types) return Fail(types.error());
  if (!datas) return Fail(datas.error());
  JsonValue out = JsonValue::array();
  for (const auto& r : state.records) {
    if (InList(*fqdns, r.fqdn, NameKeyOf) && InList(*types, r.type, AsciiUpper) &&
        InList(*datas, r.data, Exact)) {
      out.push_back(RecordObject(r, zones));
    }
  }
  return out;
}

Result<JsonValue> RecordCreate(const JsonValue* old_p, const JsonValue* new_p, const std::string& where,
                               StoreState& state, const std::vector<Zone>& zones, WallClock::time_point now) {
  if (old_p != nullptr) return Bad(where + ": dns.record.create takes no \"old\" parameters");
  Params p(new_p, where);
  if (auto ok = p.OnlyKeys({"fqdn", "type", "data", "ttl"}); !ok) return Fail(ok.error());
  auto fqdn = p.Text("fqdn", true);
  auto type = p.Text("type", true);
  auto data = p.Text("data", true);
  auto ttl = p.Ttl("ttl");
  if (!fqdn) return Fail(fqdn.error());
  if (!type) return Fail(type.error());
  if (!data) return Fail(data.error());
  if (!ttl) return Fail(ttl.error());
  const std::string rtype = AsciiUpper(**type);
  if (rtype != "TXT") return Bad(where + ": record type \"" + **type + "\" is not supported by this service");
  if (!state.fqdns.contains(NameKey(**fqdn)))
    return Bad(where + ": the name \"" + **fqdn + "\" does not exist");
  for (const auto& r : state.records) {
    if (NameKey(r.fqdn) == NameKey(**fqdn) && r.type == rtype && r.data == **data) {
      return Bad(where + ": the record exists already");
    }
  }
  const Zone* zone = ZoneOf(**fqdn, zones);
  RecordEntry entry{NewGpk(state),
                    **fqdn,
                    rtype,
                    **data,
                    ttl->value_or(zone != nullptr ? zone->ttl : 60),
                    zone != nullptr ? zone->name : "",
                    now};
  JsonValue out = JsonValue::array({RecordObject(entry, zones)});
  state.records.push_back(std::move(entry));
  state.modified = true;
  return out;
}

Result<JsonValue> RecordDelete(const JsonValue* old_p, const JsonValue* new_p, const std::string& where,
                               StoreState& state, const std::vector<Zone>&, WallClock::time_point) {
  if (new_p != nullptr) return Bad(where + ": dns.record.delete takes no \"new\" parameters");
  Params p(old_p, where);
  if (auto ok = p.OnlyKeys({"fqdn", "type", "data"}); !ok) return Fail(ok.error());
  auto fqdn = p.Text("fqdn", true);
  auto type = p.Text("type", true);
  auto data = p.Text("data", true);
  if (!fqdn) return Fail(fqdn.error());
  if (!type) return Fail(type.error());
  if (!data) return Fail(data.error());
  const size_t before = state.records.size();
  std::erase_if(state.records, [&](const RecordEntry& r) {
    return NameKey(r.fqdn) == NameKey(**fqdn) && r.type == AsciiUpper(**type) && r.data == **data;
  });
  const size_t removed = before - state.records.size();
  if (removed > 0) state.modified = true;
  return JsonValue::array({static_cast<double>(removed)});
}

const std::map<std::string, Function>& Functions() {
  static const std::map<std::string, Function> functions = {
      {"dns.fqdn.list", FqdnList},         {"dns.fqdn.create", FqdnCreate},
      {"dns.record.list", RecordList},     {"dns.record.create", RecordCreate},
      {"dns.record.delete", RecordDelete},
  };
  return functions;
}

}  // namespace

JsonValue FqdnObject(const FqdnEntry& f) {
  return JsonValue{
      {"gpk", f.gpk}, {"value", f.value}, {"type", f.type}, {"description", f.description}, {"is_own", true}};
}

JsonValue RecordObject(const RecordEntry& r, const std::vector<Zone>& zones) {
  const Zone* zone = ZoneOf(r.fqdn, zones);
  return JsonValue{{"gpk", r.gpk},
                   {"ttl", r.ttl},
                   {"data", r.data},
                   {"fqdn", r.fqdn},
                   {"type", r.type},
                   {"zone", r.zone},
                   {"is_own", true},
                   {"is_auth", true},
                   {"fqdn_type", "meta"},
                   {"host_is_nws", false},
                   {"target_fqdn", nullptr},
                   {"target_ipaddr", nullptr},
                   {"ttl_reset_date", nullptr},
                   {"ttl_reset_days", nullptr},
                   {"fqdn_description", nullptr},
                   {"target_fqdn_type", nullptr},
                   {"ttl_zone_default", zone != nullptr ? zone->ttl : 60},
                   {"target_ipaddr_type", nullptr},
                   {"target_is_singleton", false},
                   {"target_is_reverse_unique", false},
                   {"rr_chain_target_subnet_gfk_list", nullptr}};
}

Result<JsonValue> ExecuteStatements(const JsonValue& statements, StoreState& state,
                                    const std::vector<Zone>& zones, WallClock::time_point now) {
  if (!statements.is_array()) return Bad("the request body must be a JSON array of statements");
  // Whether each labelled statement returned data.
  std::map<std::string, bool> returned_data;
  JsonValue results = JsonValue::array();
  for (size_t i = 0; i < statements.size(); ++i) {
    const JsonValue& s = statements[i];
    if (!s.is_object()) return Bad(Where(i, "") + ": a statement must be a JSON object");
    std::string idx;
    if (auto it = s.find("idx"); it != s.end()) {
      if (!it->is_string()) return Bad(Where(i, "") + ": \"idx\" must be a string");
      idx = it->get<std::string>();
    }
    const std::string where = Where(i, idx);
    for (const auto& [k, v] : s.items()) {
      if (k != "idx" && k != "name" && k != "old" && k != "new" && k != "when" && k != "inner_join_ref") {
        return Bad(where + ": unknown member \"" + k + "\"");
      }
      if ((k == "old" || k == "new" || k == "when" || k == "inner_join_ref") && !v.is_object()) {
        return Bad(where + ": \"" + k + "\" must be a JSON object");
      }
    }
    if (!idx.empty() && returned_data.contains(idx))
      return Bad(where + ": the label \"" + idx + "\" is used twice");
    auto name_it = s.find("name");
    if (name_it == s.end() || !name_it->is_string()) return Bad(where + ": \"name\" must be a string");
    const std::string name = name_it->get<std::string>();
    auto fn = Functions().find(name);
    if (fn == Functions().end()) return Bad(where + ": unknown function \"" + name + "\"");
    if (s.contains("inner_join_ref") && !s["inner_join_ref"].empty()) {
      return Bad(where + ": \"inner_join_ref\" is not supported by this service");
    }

    bool run = true;
    if (auto when = s.find("when"); when != s.end()) {
      for (const auto& [k, v] : when->items()) {
        if (k != "returns_no_data") return Bad(where + ": unknown condition \"" + k + "\"");
        if (!v.is_array() || v.empty()) return Bad(where + ": \"returns_no_data\" must be a list of labels");
        for (const auto& label : v) {
          if (!label.is_string()) return Bad(where + ": \"returns_no_data\" must be a list of labels");
          auto found = returned_data.find(label.get<std::string>());
          if (found == returned_data.end()) {
            return Bad(where + ": \"returns_no_data\" names \"" + label.get<std::string>() +
                       "\", which is no earlier statement");
          }
          run = run && !found->second;
        }
      }
    }
    JsonValue result = JsonValue::array();
    if (run) {
      const JsonValue* old_p = s.contains("old") ? &s["old"] : nullptr;
      const JsonValue* new_p = s.contains("new") ? &s["new"] : nullptr;
      auto r = fn->second(old_p, new_p, where, state, zones, now);
      if (!r) return Fail(r.error());
      result = std::move(*r);
    }
    if (!idx.empty()) returned_data[idx] = !result.empty();
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quillon::standin
