/*
 * Turns the bytes of a TZif file into a table of transitions and an optional footer rule, and
 * answers which period holds a given instant. Data::Parse checks a header's counts against the
 * bytes left before it reads the block behind it, then hands the footer to Rule::Parse, which
 * drives ruleReader over the text from left to right. Data::PeriodAt searches the table and turns
 * to Rule::PeriodAt when the table has no later transition and there is a rule. Lookups rely on
 * what parsing checked: ascending times, type indexes in range and at least one type.
 */
#include "base/tzif.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/time.h"

namespace tw::tzif {

namespace {

// Rule: ---------------------------------------------------------------

// Reads what a TZ string holds, left to right.
class ruleReader {
 public:
  explicit ruleReader(std::string_view text) : s_(text) {}

  bool done() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool atName() const { return i_ < s_.size() && (s_[i_] == '<' || isAlpha(s_[i_])); }
  bool atOffset() const { return i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-' || isDigit(s_[i_])); }

  // "<...>" (letters, digits, '+' and '-') or three letters or more.
  Result<std::string> name() {
    if (take('<')) {
      const size_t from = i_;
      while (i_ < s_.size() && (isAlpha(s_[i_]) || isDigit(s_[i_]) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const size_t n = i_ - from;
      if (!take('>')) return Error::New("unterminated quoted name");
      if (n < 3) return Error::New("name shorter than 3 characters");
      return std::string(s_.substr(from, n));
    }
    const size_t from = i_;
    while (i_ < s_.size() && isAlpha(s_[i_])) ++i_;
    if (i_ - from < 3) return Error::New("name shorter than 3 characters");
    return std::string(s_.substr(from, i_ - from));
  }

  // [+-]hh[:mm[:ss]] in seconds, hours at most max_hours.
  Result<int32_t> clock(int max_hours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      (void)take('+');
    }
    TW_ASSIGN_OR_RETURN(int hours, number(0, max_hours));
    int minutes = 0, seconds = 0;
    if (take(':')) {
      TW_ASSIGN_OR_RETURN(minutes, number(0, 59));
      if (take(':')) {
        TW_ASSIGN_OR_RETURN(seconds, number(0, 59));
      }
    }
    // The sign covers the whole value: "-5:45" gives -(18000 + 2700) = -20700. The limit applies
    // to the hours alone, so 24:59:59 passes a max_hours of 24.
    return sign * (hours * 3600 + minutes * 60 + seconds);
  }

  // Jn, n or Mm.w.d, then [/time].
  Result<Rule::Date> date() {
    Rule::Date d;
    if (take('J')) {
      d.kind = Rule::Date::Kind::kJulian;
      TW_ASSIGN_OR_RETURN(d.day, number(1, 365));
    } else if (take('M')) {
      d.kind = Rule::Date::Kind::kMonthWeekDay;
      TW_ASSIGN_OR_RETURN(d.month, number(1, 12));
      if (!take('.')) return Error::New("a month rule needs its week");
      TW_ASSIGN_OR_RETURN(d.week, number(1, 5));
      if (!take('.')) return Error::New("a month rule needs its weekday");
      TW_ASSIGN_OR_RETURN(d.weekday, number(0, 6));
    } else {
      d.kind = Rule::Date::Kind::kZeroBased;
      TW_ASSIGN_OR_RETURN(d.day, number(0, 365));
    }
    // Without a time the default of 7200 stands, 02:00 local. A signed time can leave the day:
    // "/-1" is 23:00 of the day before.
    if (take('/')) {
      TW_ASSIGN_OR_RETURN(d.time, clock(167));
    }
    return d;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes at most four digits, so v stays below 10000 and cannot overflow; a fifth digit is an
  // error rather than the start of the next field.
  Result<int> number(int lo, int hi) {
    const size_t from = i_;
    int v = 0;
    while (i_ < s_.size() && isDigit(s_[i_]) && i_ - from < 4) v = v * 10 + (s_[i_++] - '0');
    if (i_ == from) return Error::New("a number is missing");
    if (i_ < s_.size() && isDigit(s_[i_])) return Error::New("a number is too long");
    if (v < lo || v > hi) return Errorf("%d is out of range", v);
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr CivilDate kEpoch{1970, 1, 1};

// The Unix second at which the day of `d` in year `y` starts (as if UTC).
int64_t dayStart(int y, const Rule::Date& d) {
  int64_t days = DaysBetween(kEpoch, CivilDate{y, 1, 1});
  switch (d.kind) {
    case Rule::Date::Kind::kJulian:
      // Feb 29 is never counted: day 60 is March 1 in every year.
      days += d.day - 1 + (DaysInMonth(y, 2) == 29 && d.day >= 60 ? 1 : 0);
      break;
    // Feb 29 counts here: day 59 is Feb 29 in a leap year and March 1 otherwise, and day 365 of a
    // common year is January 1 of the next.
    case Rule::Date::Kind::kZeroBased:
      days += d.day;
      break;
    case Rule::Date::Kind::kMonthWeekDay: {
      const CivilDate first{y, d.month, 1};
      const int first_weekday = static_cast<int>(first.GetWeekday());
      // The + 7 keeps the remainder from going negative. M10.5.0 in 2026: October 1 is a Thursday,
      // so the first Sunday is 1 + 3 = 4, week 5 gives 32, and the loop steps back to the 25th.
      int day = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
      while (day > first.DaysInMonth()) day -= 7;
      days = DaysBetween(kEpoch, first) + day - 1;
      break;
    }
  }
  return days * 86400;
}

// The years whose transitions are computed around an instant: a transition
// may lie up to a week (167 hours) outside its own year.
constexpr int kMinYear = 3, kMaxYear = 9997;
// Rule::PeriodAt clamps to these bounds, so the years it visits, two on either side, stay within 1
// to 9999.
constexpr int64_t kMinRuleTime = -62072524800;  // 0003-01-01T00:00:00Z
constexpr int64_t kMaxRuleTime = 253339228799;  // 9997-12-31T23:59:59Z

// Data: -----------------------------------------------------------------

struct header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t be64(const unsigned char* p) {
  return static_cast<int64_t>((uint64_t{be32(p)} << 32) | uint64_t{be32(p + 4)});
}

constexpr size_t kHeaderSize = 44;

// Checks the length first, so the reads stay inside the data. On success the counts in h are
// replaced, which is how Data::Parse moves on to those of the second header.
bool readHeader(std::string_view bytes, size_t at, header& h) {
  if (bytes.size() < at + kHeaderSize || bytes.substr(at, 4) != "TZif") return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  h.version = static_cast<char>(p[4]);
  h.isutcnt = be32(p + 20);
  h.isstdcnt = be32(p + 24);
  h.leapcnt = be32(p + 28);
  h.timecnt = be32(p + 32);
  h.typecnt = be32(p + 36);
  h.charcnt = be32(p + 40);
  return true;
}

// The size of the data block after a header, with times of `time_size`
// bytes (64 bits: no overflow for 32-bit counts).
uint64_t blockSize(const header& h, uint64_t time_size) {
  return uint64_t{h.timecnt} * time_size + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
         uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

Error damaged(std::string_view why) {
  return Errorf("damaged TZif file: %s", why);
}

}  // namespace

Result<Rule> Rule::Parse(std::string_view text) {
  auto bad = [&](const Error& why) { return Errorf("bad TZ string %q: %s", text, why.Message()); };
  ruleReader r(text);
  Rule out;
  Result<std::string> std_name = r.name();
  if (!std_name.ok()) return bad(std_name.error());
  out.std_abbrev = std::move(*std_name);
  if (!r.atOffset()) return bad(Error::New("the standard offset is missing"));
  Result<int32_t> std_offset = r.clock(24);
  if (!std_offset.ok()) return bad(std_offset.error());
  // POSIX counts hours west of Greenwich.
  out.std_offset = -*std_offset;
  if (r.done()) return out;
  if (!r.atName()) return bad(Error::New("unexpected text after the standard offset"));
  Result<std::string> dst_name = r.name();
  if (!dst_name.ok()) return bad(dst_name.error());
  out.has_dst = true;
  out.dst_abbrev = std::move(*dst_name);
  // One hour ahead unless the string says otherwise. The largest value, from a standard offset of
  // 24:59:59 east, is 89999 + 3600 = 93599, still under the 26 hours LocalToUnix searches to
  // either side.
  out.dst_offset = out.std_offset + 3600;
  if (r.atOffset()) {
    Result<int32_t> dst_offset = r.clock(24);
    if (!dst_offset.ok()) return bad(dst_offset.error());
    out.dst_offset = -*dst_offset;
  }
  // A zone's footer always says when daylight saving time starts and ends.
  if (!r.take(',')) return bad(Error::New("the daylight saving rule is missing"));
  Result<Date> start = r.date();
  if (!start.ok()) return bad(start.error());
  if (!r.take(',')) return bad(Error::New("the end of daylight saving time is missing"));
  Result<Date> end = r.date();
  if (!end.ok()) return bad(end.error());
  if (!r.done()) return bad(Error::New("unexpected text after the rule"));
  out.start = *start;
  out.end = *end;
  return out;
}

// Lays out the rule's changes for the years around t and picks the two that enclose it. A bound
// does not imply a new offset: daylight saving time all year still comes back as year-long
// periods.
Period Rule::PeriodAt(int64_t t) const {
  if (!has_dst) return Period{INT64_MIN, INT64_MAX, std_offset, std_abbrev};
  const int64_t at = std::clamp<int64_t>(t, kMinRuleTime, kMaxRuleTime);
  // Division rounds towards zero, so a negative remainder takes one more day off: -1 becomes day
  // -1, December 31 1969, not day 0.
  const int year = kEpoch.AddDays(at / 86400 - (at % 86400 < 0 ? 1 : 0)).year;
  // Each year's start (in standard time) and end (in daylight saving time)
  // of daylight saving time, in order; at equal instants the end first, so
  // a rule of daylight saving time all year has no standard period.
  struct event {
    int64_t at;
    bool dst;
  };
  std::array<event, 10> events{};
  size_t n = 0;
  for (int y = std::max(year - 2, kMinYear - 2); y <= std::min(year + 2, kMaxYear + 2); ++y) {
    // A start is given on the standard clock and an end on the daylight one, hence the different
    // offsets. New York in 2026: March 8 + 2 h + 5 h = 07:00Z, November 1 + 2 h + 4 h = 06:00Z.
    events[n++] = {dayStart(y, start) + start.time - std_offset, true};
    events[n++] = {dayStart(y, end) + end.time - dst_offset, false};
  }
  std::stable_sort(events.begin(), events.begin() + n,
                   [](const event& a, const event& b) { return a.at < b.at || (a.at == b.at && !a.dst && b.dst); });
  // The last change at or before t, and the first after it.
  size_t last = n;
  for (size_t i = 0; i < n && events[i].at <= at; ++i) last = i;
  size_t next = last == n ? 0 : last + 1;
  while (next < n && events[next].at <= at) ++next;
  Period p;
  const bool dst = last == n ? !events[0].dst : events[last].dst;
  p.offset = dst ? dst_offset : std_offset;
  p.abbrev = dst ? dst_abbrev : std_abbrev;
  // Compared with t, not with the clamped instant: a change on the wrong side of t opens the
  // bound, so the period holds t even outside the years computed.
  p.begin = last == n || events[last].at > t ? INT64_MIN : events[last].at;
  p.end = next >= n || events[next].at <= t ? INT64_MAX : events[next].at;
  return p;
}

Result<Data> Data::Parse(std::string_view bytes) {
  header h;
  // loadNamed compares this message word for word to report an unknown zone, so the text must not
  // change on one side alone.
  if (!readHeader(bytes, 0, h)) return Error::New("not a TZif file");
  size_t at = kHeaderSize;
  uint64_t time_size = 4;
  if (h.version >= '2') {
    // The 32-bit block is for old readers; the 64-bit one follows it.
    const uint64_t skip = blockSize(h, 4);
    if (skip > bytes.size() - at) return damaged("the first data block is cut short");
    at += static_cast<size_t>(skip);
    if (!readHeader(bytes, at, h)) return damaged("the second header is missing");
    at += kHeaderSize;
    time_size = 8;
  }
  // Covers the reads through p below, up to the end of the abbreviations, and bounds the counts
  // before memory is reserved for them.
  if (blockSize(h, time_size) > bytes.size() - at) return damaged("the data block is cut short");
  if (h.typecnt == 0) return damaged("no local time types");
  if (h.charcnt == 0) return damaged("no abbreviations");
  if ((h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || (h.isutcnt != 0 && h.isutcnt != h.typecnt)) {
    return damaged("indicator counts differ from the type count");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  Data out;
  out.times_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    // The cast carries the sign of a 32-bit time: FF FF FF FF is -1, not 4294967295.
    const int64_t t = time_size == 8 ? be64(p) : static_cast<int32_t>(be32(p));
    p += time_size;
    // Equal times are refused too: the binary search needs sorted times, and a duplicate would
    // give an empty period.
    if (!out.times_.empty() && t <= out.times_.back()) return damaged("transitions out of order");
    out.times_.push_back(t);
  }
  out.type_of_.assign(p, p + h.timecnt);
  p += h.timecnt;
  for (uint8_t t : out.type_of_) {
    if (t >= h.typecnt) return damaged("a transition names an unknown type");
  }
  const unsigned char* types = p;
  p += uint64_t{h.typecnt} * 6;
  const std::string_view chars(reinterpret_cast<const char*>(p), h.charcnt);
  p += h.charcnt;
  out.types_.reserve(h.typecnt);
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    // A record is four bytes of offset, the daylight saving flag and an index into the
    // abbreviations. The flag is checked but not kept.
    const unsigned char* ti = types + size_t{i} * 6;
    const auto offset = static_cast<int32_t>(be32(ti));
    if (offset == INT32_MIN) return damaged("a type's offset is out of range");
    if (ti[4] > 1) return damaged("a type's daylight saving flag is neither 0 nor 1");
    const size_t from = ti[5];
    if (from >= chars.size()) return damaged("a type's abbreviation lies outside the abbreviations");
    const size_t nul = chars.find('\0', from);
    if (nul == std::string_view::npos) return damaged("an abbreviation is not terminated");
    out.types_.push_back(type{offset, std::string(chars.substr(from, nul - from))});
  }
  // p stands after the abbreviations; leap-second records and indicators are stepped over unread
  // to reach the footer.
  at = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(bytes.data())) +
       static_cast<size_t>(uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt);
  if (time_size == 8) {
    // The footer: "\n<TZ string>\n"; an empty string leaves the last type in
    // force after the last transition.
    if (at >= bytes.size() || bytes[at] != '\n') return damaged("the footer is missing");
    const size_t close = bytes.find('\n', at + 1);
    if (close == std::string_view::npos) return damaged("the footer is not terminated");
    const std::string_view tz = bytes.substr(at + 1, close - at - 1);
    if (!tz.empty()) {
      Result<Rule> rule = Rule::Parse(tz);
      if (!rule.ok()) return damaged(rule.error().Message());
      out.rule_ = std::move(*rule);
      out.has_rule_ = true;
    }
  }
  return out;
}

// Expects a Data that Parse returned: a default one has no types to fall back on.
Period Data::PeriodAt(int64_t t) const {
  if (times_.empty()) {
    if (has_rule_) return rule_.PeriodAt(t);
    return Period{INT64_MIN, INT64_MAX, types_[0].offset, types_[0].abbrev};
  }
  if (t < times_.front()) return Period{INT64_MIN, times_.front(), types_[0].offset, types_[0].abbrev};
  // upper_bound gives the first transition after t, so one back is the last at or before it. With
  // times 100 and 200, t = 100 gives index 0 and the period [100, 200). The test against the first
  // transition keeps the - 1 from wrapping.
  const size_t i = static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), t) - times_.begin()) - 1;
  if (i + 1 < times_.size()) {
    const type& ty = types_[type_of_[i]];
    return Period{times_[i], times_[i + 1], ty.offset, ty.abbrev};
  }
  if (has_rule_) {
    Period p = rule_.PeriodAt(t);
    // The rule's own period may begin before the last listed transition; taking the later of the
    // two keeps it from overlapping the table's periods.
    p.begin = std::max(p.begin, times_.back());
    return p;
  }
  const type& ty = types_[type_of_.back()];
  return Period{times_.back(), INT64_MAX, ty.offset, ty.abbrev};
}

}  // namespace tw::tzif
