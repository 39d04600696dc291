#pragma once

// The daily usage record: one JSON line of a stats directory's day file,
// written by every runtime of the user (the desktop back end and each
// command-line program) and read back by the usage catalog and the queries.
// Two kinds exist: a usage record for one provider response and a turn
// record for one completed turn ("ts", "source" and "turn": true only).
//
// The line is a compact JSON object with its keys in the order of the
// members below; every key but "ts" is left out when zero, empty or false,
// except "cost_complete" and "display_complete", which are written (also as
// false) exactly when the usage carried a cost quote. Readers ignore unknown
// keys and take missing ones as zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tw::billing {
struct CostQuote;
}

namespace tw::json {
class Writer;
class Value;
}  // namespace tw::json

namespace tw::stats {

// The time of a record as its line holds it: RFC 3339 with the offset of
// the zone it was seen in and up to nine fraction digits; read back with
// that offset. A Time in every other respect.
struct stamp : Time {
  stamp() = default;
  stamp(const Time& t) : Time(t) {}  // NOLINT(google-explicit-constructor): a Time is a stamp
};
void WriteJson(json::Writer& w, const stamp& t);
Error ReadJson(const json::Value& v, stamp& t);

struct record {
  stamp ts;  // "ts": local time of the process
  std::string model;
  std::string source;
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t reasoning = 0;
  int64_t cache_hit = 0;
  int64_t cache_miss = 0;
  int64_t total = 0;
  int64_t requests = 0;
  bool turn = false;
  std::string agent_id;
  std::string group_id;
  std::string seat_id;
  std::string usage_source;
  std::string cost_amount;
  std::string cost_currency;
  std::string selected_amount;
  std::string selected_currency;
  std::optional<bool> cost_complete;
  std::optional<bool> display_complete;
  std::string display_status;
  std::string aggregate_mode;
  std::vector<std::string> original_totals;  // "<currency>:<amount>", in the quote's order
  bool cost_estimated = false;
  std::string pricing_fingerprint;
  std::string rate_date;
  std::string rate_band;
  std::string rated_at;
  std::string incomplete_reason;
  std::string billing_mode;
  std::string valuation_cny;
  std::string valuation_usd;

  // The cost quote rebuilt from the stored cost fields; a record without
  // them gives an estimated quote with the reason "pricing_missing".
  billing::CostQuote quote() const;
};

// The record's line, without the line feed.
std::string EncodeRecord(const record& r);
// Reads one line (surrounding white space allowed). Fails for text that is
// not a JSON object, a known key of the wrong type or an unreadable "ts".
Result<record> DecodeRecord(std::string_view line);

}  // namespace tw::stats
