#include "record_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.h"

namespace quillon::standin {
namespace {

int64_t ToMillis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallClock::time_point FromMillis(int64_t ms) { return WallClock::time_point(std::chrono::milliseconds(ms)); }

}  // namespace

RecordStore::RecordStore(std::string state_file) : state_file_(std::move(state_file)) {}

JsonValue RecordStore::ToJSON(const StoreState& state) {
  JsonValue doc = JsonValue::object();
  doc["next_id"] = state.next_id;
  doc["fqdns"] = JsonValue::array();
  for (const auto& [key, f] : state.fqdns) {
    doc["fqdns"].push_back({{"value", f.value},
                            {"type", f.type},
                            {"description", f.description},
                            {"gpk", f.gpk},
                            {"created_ms", ToMillis(f.created)}});
  }
  doc["records"] = JsonValue::array();
  for (const auto& r : state.records) {
    doc["records"].push_back({{"gpk", r.gpk},
                              {"fqdn", r.fqdn},
                              {"type", r.type},
                              {"data", r.data},
                              {"ttl", r.ttl},
                              {"zone", r.zone},
                              {"created_ms", ToMillis(r.created)}});
  }
  return doc;
}

Result<StoreState> RecordStore::FromJSON(const JsonValue& doc) {
  try {
    StoreState state;
    state.next_id = doc.at("next_id").get<uint64_t>();
    for (const auto& f : doc.at("fqdns")) {
      FqdnEntry e{f.at("value").get<std::string>(), f.at("type").get<std::string>(),
                  f.at("description").get<std::string>(), f.at("gpk").get<std::string>(),
                  FromMillis(f.at("created_ms").get<int64_t>())};
      const std::string key = NameKey(e.value);
      state.fqdns[key] = std::move(e);
    }
    for (const auto& r : doc.at("records")) {
      state.records.push_back(RecordEntry{r.at("gpk").get<std::string>(), r.at("fqdn").get<std::string>(),
                                          r.at("type").get<std::string>(), r.at("data").get<std::string>(),
                                          r.at("ttl").get<uint32_t>(), r.at("zone").get<std::string>(),
                                          FromMillis(r.at("created_ms").get<int64_t>())});
    }
    return state;
  } catch (const JsonValue::exception& e) {
    return Fail(std::string("state file: ") + e.what());
  }
}

Status RecordStore::Load() {
  if (state_file_.empty()) return {};
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(state_file_)) return {};
    return Fail("cannot read state file " + state_file_);
  }
  std::ostringstream text;
  text << in.rdbuf();
  JsonValue doc;
  try {
    doc = JsonValue::parse(text.str());
  } catch (const JsonValue::exception& e) {
    return Fail("state file " + state_file_ + " is not valid JSON: " + e.what());
  }
  auto state = FromJSON(doc);
  if (!state) return Fail(state.error());
  std::lock_guard lock(mutex_);
  state_ = std::move(*state);
  ++version_;
  changed_.notify_all();
  return {};
}

Status RecordStore::Save(const StoreState& state) const {
  if (state_file_.empty()) return {};
  // Written beside the file and renamed over it, so that a crash leaves
  // either the old or the new state, never half of one.
  const std::string tmp = state_file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << ToJSON(state).dump(1) << '\n';
    out.flush();
    if (!out) return Fail("cannot write state file " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, state_file_, ec);
  if (ec) return Fail("cannot replace state file " + state_file_ + ": " + ec.message());
  return {};
}

Result<JsonValue> RecordStore::Transact(const std::function<Result<JsonValue>(StoreState&)>& change) {
  std::lock_guard lock(mutex_);
  StoreState copy = state_;
  copy.modified = false;
  auto result = change(copy);
  if (!result) return result;
  if (!copy.modified) return result;
  copy.modified = false;
  if (auto saved = Save(copy); !saved) return Fail(saved.error());
  state_ = std::move(copy);
  ++version_;
  changed_.notify_all();
  return result;
}

StoreState RecordStore::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<RecordEntry> RecordStore::Records() const {
  std::lock_guard lock(mutex_);
  return state_.records;
}

uint64_t RecordStore::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

uint64_t RecordStore::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

}  // namespace quillon::standin
