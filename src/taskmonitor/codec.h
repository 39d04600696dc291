#pragma once

// The shared pieces of the monitor's JSON records (snapshot, event,
// idempotency record): time members and member readers that give the
// member path in their errors. Internal to the package.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tw::taskmonitor::internal {

// The RFC 3339 text of t, the zero time as 0001-01-01T00:00:00Z.
std::string TimeText(const Time& t);
void WriteTime(json::Writer& w, std::string_view key, const Time& t);
void WriteText(json::Writer& w, std::string_view key, std::string_view s, bool omit_empty);

// Member readers: null leaves the value as it is, another JSON type fails
// naming the member.
Error ReadText(const json::Value& v, std::string_view name, std::string& out);
Error ReadInt(const json::Value& v, std::string_view name, int64_t& out);
Error ReadUint(const json::Value& v, std::string_view name, uint64_t& out);
Error ReadBool(const json::Value& v, std::string_view name, bool& out);
Error ReadTime(const json::Value& v, std::string_view name, Time& out);

// Parses text as one JSON object (null gives an empty object).
Result<json::Value> ParseObject(std::string_view text);

}  // namespace tw::taskmonitor::internal
