#pragma once

// The data of one time zone as the system's zoneinfo holds it: a TZif file
// (RFC 8536, versions 1 to 4) with its transitions and, in versions 2 and
// later, the rule of its footer (a POSIX TZ string) for the times after the
// last transition. Leap-second records are read past and not applied: the
// program counts Unix seconds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::tzif {

// A span of time with one offset: [begin, end).
struct Period {
  int64_t begin = INT64_MIN;  // INT64_MIN: since always
  int64_t end = INT64_MAX;    // INT64_MAX: for ever
  int32_t offset = 0;         // seconds east of UTC
  std::string abbrev;
};

// A rule of a POSIX TZ string, "std offset [dst [offset] ,start[/time],end[/time]]",
// with the extensions of RFC 8536 (transition times from -167 to 167 hours).
struct Rule {
  struct Date {
    enum class Kind { kJulian, kZeroBased, kMonthWeekDay };
    Kind kind = Kind::kJulian;
    int day = 1;          // Jn: 1 to 365 (no Feb 29); n: 0 to 365
    int month = 1;        // Mm.w.d: 1 to 12
    int week = 1;         // 1 to 5 (5: the last)
    int weekday = 0;      // 0 (Sunday) to 6
    int32_t time = 7200;  // local seconds after the day's start
  };
  std::string std_abbrev;
  int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  std::string dst_abbrev;
  int32_t dst_offset = 0;
  Date start, end;  // when daylight saving time starts and ends

  // Reads a TZ string. Fails with "bad TZ string %q: <reason>".
  static Result<Rule> Parse(std::string_view text);
  // The period of the rule that holds `t` (its bounds at the rule's
  // transitions of the years around it).
  Period PeriodAt(int64_t t) const;
};

class Data {
 public:
  // Reads a TZif file. Fails with "not a TZif file" when the data does not
  // start as one, and with "damaged TZif file: <reason>" when it is cut
  // short or inconsistent.
  static Result<Data> Parse(std::string_view bytes);

  // The period that holds `t` (Unix seconds).
  Period PeriodAt(int64_t t) const;

 private:
  struct type {
    int32_t offset = 0;
    std::string abbrev;
  };
  std::vector<int64_t> times_;    // the transitions, ascending
  std::vector<uint8_t> type_of_;  // the type from each transition on
  std::vector<type> types_;       // at least one; types_[0] before the first transition
  bool has_rule_ = false;
  Rule rule_;  // after the last transition, when has_rule_
};

}  // namespace tw::tzif
