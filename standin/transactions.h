// Executes the statements of one transaction on the stand-in's state.
//
// Statements run in array order. A statement with "when":
// {"returns_no_data": [LABEL]} runs only when the statement labelled LABEL
// (an earlier one) returned no data; a statement that did not run gives an
// empty list. Results: one element per statement, each a list.
//
//   dns.fqdn.list     old: value_list              -> the names found
//   dns.fqdn.create   new: value, type, description -> [the new name]
//   dns.record.list   old: fqdn_list, type_list, data_list -> the records found
//   dns.record.create new: fqdn, type, data, ttl   -> [the new record]
//   dns.record.delete old: fqdn, type, data        -> [number of records removed]
//
// Names compare without regard to letter case and to a final dot; record
// data compares byte for byte. Any fault of a statement fails the whole
// transaction (nothing is changed) with an error of kind kBadRequest.
#pragma once

#include <vector>

#include "config.h"
#include "record_store.h"
#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::standin {

inline constexpr ErrorKind kBadRequest{"bad request"};

Result<JsonValue> ExecuteStatements(const JsonValue& statements, StoreState& state,
                                    const std::vector<Zone>& zones, WallClock::time_point now);

// The JSON objects the list functions return.
JsonValue FqdnObject(const FqdnEntry& fqdn);
JsonValue RecordObject(const RecordEntry& record, const std::vector<Zone>& zones);

}  // namespace quillon::standin
