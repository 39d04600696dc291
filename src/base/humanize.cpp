/*
 * Turns byte counts and durations into short text and back. The size functions work in integers
 * where they can, so that exact powers and whole counts lose nothing, and use a double for
 * rounding and for input with a point. FormatDuration builds its text back to front in one string,
 * which PrependFrac and PrependInt extend, and reverses it at the end. ParseDuration goes the
 * other way and sums pairs of number and unit as nanoseconds.
 */
#include "base/humanize.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/error.h"
#include "base/strings.h"

namespace tw {

std::string FormatBytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 10) return std::to_string(n) + " B";
  // The exponent from integer arithmetic, so that exact powers of 1000 never
  // fall one unit short through floating-point logarithms.
  int e = 0;
  uint64_t scale = 1;
  // Ends with scale as the largest power of 1000 not above n: 1536 gives scale 1000 and e 1. The
  // largest uint64_t stops at e 6, the last index of kUnits, with scale at 10^18.
  while (n / scale >= 1000) {
    scale *= 1000;
    ++e;
  }
  // Rounds half up to one decimal: 9950 / 1000 * 10 + 0.5 is 100, so val becomes 10 and prints
  // without a decimal. The unit is already fixed by then, which is why 999999 prints as "1000 kB".
  const double val = std::floor(static_cast<double>(n) / static_cast<double>(scale) * 10 + 0.5) / 10;
  char buf[32];
  std::snprintf(buf, sizeof buf, val < 10 ? "%.1f %s" : "%.0f %s", val, kUnits[e]);
  return buf;
}

namespace {
// Multipliers by lower-cased unit name.
bool UnitMultiplier(std::string_view unit, uint64_t* mult) {
  struct Unit {
    std::string_view si, si_short, iec, iec_short;
  };
  static const Unit kUnits[] = {
      {"kb", "k", "kib", "ki"}, {"mb", "m", "mib", "mi"}, {"gb", "g", "gib", "gi"},
      {"tb", "t", "tib", "ti"}, {"pb", "p", "pib", "pi"}, {"eb", "e", "eib", "ei"},
  };
  if (unit.empty() || unit == "b") {
    *mult = 1;
    return true;
  }
  // Both multipliers grow by one step per row, so the order of kUnits decides their values: "mib"
  // is found in the second row with iec at 1024 * 1024. The last row reaches 10^18 and 2^60, which
  // both fit.
  uint64_t si = 1, iec = 1;
  for (const Unit& u : kUnits) {
    si *= 1000;
    iec *= 1024;
    if (unit == u.si || unit == u.si_short) {
      *mult = si;
      return true;
    }
    if (unit == u.iec || unit == u.iec_short) {
      *mult = iec;
      return true;
    }
  }
  return false;
}
}  // namespace

Result<uint64_t> ParseBytes(std::string_view text) {
  std::string_view s = TrimSpace(text);
  size_t end = 0;
  std::string number;
  bool has_dot = false;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.' || s[end] == ',')) {
    if (s[end] != ',') number.push_back(s[end]);
    has_dot = has_dot || s[end] == '.';
    ++end;
  }
  // A sign is not collected above, so "-1" leaves number empty and fails here, as a bare unit
  // does.
  if (number.empty()) return Errorf("invalid size %q", text);
  const std::string unit = ToLowerASCII(TrimSpace(s.substr(end)));
  uint64_t mult = 0;
  if (!UnitMultiplier(unit, &mult)) return Errorf("unknown size unit %q", std::string(TrimSpace(s.substr(end))));

  if (!has_dot) {
    // Whole numbers stay exact in integer arithmetic.
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // Dividing the limit tests the product before it is made: for "17 EiB" the limit divided by
    // 2^60 is 15, and 17 is above it.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && v > std::numeric_limits<uint64_t>::max() / mult)) {
      return Errorf("size too large: %q", text);
    }
    if (ec != std::errc() || ptr != number.data() + number.size()) return Errorf("invalid size %q", text);
    return v * mult;
  }
  double f = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), f);
  // from_chars stops at the second point of "1.2.3", so a ptr short of the end marks malformed
  // text.
  if (ec != std::errc() || ptr != number.data() + number.size()) return Errorf("invalid size %q", text);
  f *= static_cast<double>(mult);
  // 2^64 as a double; anything at or above it does not fit.
  if (f >= 18446744073709551616.0) return Errorf("size too large: %q", text);
  return static_cast<uint64_t>(f);
}

namespace {
// Prepends the fraction v / 10^prec with trailing zeros (and then the dot)
// omitted, and returns v / 10^prec.
uint64_t PrependFrac(std::string& rev, uint64_t v, int prec) {
  // print turns true at the first nonzero digit from the right: 3500000000 with prec 9 appends "5"
  // and the point and returns 3, while 2000 with prec 3 appends nothing and returns 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, uint64_t v) {
  // The loop below would write nothing for zero, which is needed for the seconds of "2m0s".
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}
}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  // Negating as unsigned keeps the minimum value correct.
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = 0 - u;
  // Built back to front, then reversed; "µ" goes in as its reversed bytes.
  std::string rev;
  if (u < 1'000'000'000ULL) {
    int prec;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    u = PrependFrac(rev, u, 9);
    // u is whole seconds now: 3723 leaves 3, then 2 minutes, then 1 hour. Hours are not split
    // further, so they may grow large.
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        v += (s[i] - '0') * scale;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" is read as two pairs.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Error::New("time: missing unit in duration " + Quote(orig));
    long double mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      mult = 1e3;
    } else if (unit == "ms") {
      mult = 1e6;
    } else if (unit == "s") {
      mult = 1e9;
    } else if (unit == "m") {
      mult = 60e9;
    } else if (unit == "h") {
      mult = 3600e9;
    } else {
      return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    total += v * mult;
    // Checked after each pair, so parts that fit alone but not together are refused too.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  const int64_t ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

}  // namespace tw
