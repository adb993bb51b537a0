// The stand-in's database: names (fqdns) and DNS records, kept in memory
// and, when a state file is given, written to it after every change so that
// a restart loses nothing.
//
// Every access goes through the store's lock. A transaction works on a copy
// of the state and is committed whole or not at all. Readers (the DNS side)
// take snapshots, and may wait for the next change; each record carries the
// time it was created.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::standin {

using WallClock = std::chrono::system_clock;

struct FqdnEntry {
  std::string value;  // as created
  std::string type;   // "domain", "meta", ...
  std::string description;
  std::string gpk;  // the service's id of the object
  WallClock::time_point created;
};

struct RecordEntry {
  std::string gpk;
  std::string fqdn;  // owner name as created
  std::string type;  // upper case: "TXT"
  std::string data;  // record data in presentation form, e.g. "\"abc\""
  uint32_t ttl = 0;
  std::string zone;  // absolute zone name, or empty
  WallClock::time_point created;
};

struct StoreState {
  // By NameKey of the value.
  std::map<std::string, FqdnEntry> fqdns;
  std::vector<RecordEntry> records;
  uint64_t next_id = 1;
  // Set by whatever changes the state; not saved.
  bool modified = false;
};

class RecordStore {
 public:
  // With an empty path the store lives in memory only.
  explicit RecordStore(std::string state_file = "");

  // Reads the state file when there is one; a missing file is an empty store.
  Status Load();

  // Runs the change on a copy of the state; when it succeeds the copy
  // becomes the state (and is saved), otherwise nothing changes. A failure
  // to save undoes the change and is returned.
  Result<JsonValue> Transact(const std::function<Result<JsonValue>(StoreState&)>& change);

  StoreState Snapshot() const;
  std::vector<RecordEntry> Records() const;
  // Counts the committed changes.
  uint64_t Version() const;
  // Waits until the version differs from seen or the timeout passes;
  // returns the version then.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

  // The state as JSON (the state file's format) and back.
  static JsonValue ToJSON(const StoreState& state);
  static Result<StoreState> FromJSON(const JsonValue& doc);

 private:
  Status Save(const StoreState& state) const;

  const std::string state_file_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  StoreState state_;
  uint64_t version_ = 0;
};

}  // namespace quillon::standin
