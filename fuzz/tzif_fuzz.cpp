// Zone files and TZ strings: a reader either accepts its input or returns
// its own error; every period of an accepted zone holds the instant asked
// about, and the period after it starts where it ends.

#include "base/tzif.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

template <class Zone>
void CheckPeriods(const Zone& zone, Rng& rng, std::string_view what) {
  const int64_t starts[] = {
      INT64_MIN, -2208988800, 0, 1767225600, 4102444800, INT64_MAX - 1, static_cast<int64_t>(rng.Next())};
  for (int64_t t : starts) {
    // A walk of a few periods from each start.
    for (int i = 0; i < 8; ++i) {
      const tzif::Period p = zone.PeriodAt(t);
      TW_FUZZ_CHECK(p.begin <= t && t < p.end, "a period does not hold its instant: " + std::string(what));
      if (p.end == INT64_MAX) break;
      TW_FUZZ_CHECK_EQ(zone.PeriodAt(p.end).begin, p.end, "the next period does not start where one ends");
      t = p.end;
    }
  }
}

TW_FUZZ_TARGET(tzif) {
  const std::string_view bytes = in.Text();
  Rng rng(bytes);
  Result<tzif::Data> data = tzif::Data::Parse(bytes);
  if (data.ok()) {
    CheckPeriods(*data, rng, "zone file");
  } else {
    const std::string& m = data.error().Message();
    TW_FUZZ_CHECK(m == "not a TZif file" || m.starts_with("damaged TZif file: "), "error text: " + m);
  }
  // The same bytes as a TZ string (the footer of a zone file).
  Result<tzif::Rule> rule = tzif::Rule::Parse(bytes.substr(0, 128));
  if (rule.ok()) {
    CheckPeriods(*rule, rng, "TZ string");
  } else {
    TW_FUZZ_CHECK(rule.error().Message().starts_with("bad TZ string "), "error text: " + rule.error().Message());
  }
}

}  // namespace
}  // namespace tw::fuzz
