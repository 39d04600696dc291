// RFC 3339 times: a parsed time written in the nanosecond form reads back
// to the same time; any time WallTime holds written in each form reads back
// to itself cut to that form's precision. Read as a Time, the text keeps its
// offset: written and read again it gives the same instant and offset, and
// it agrees with the WallTime reader wherever WallTime holds the instant.

#include <cstring>
#include <limits>

#include "base/time.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

void RoundTrip(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  Result<WallTime> nano = ParseRFC3339(FormatRFC3339Nano(t));
  TW_FUZZ_CHECK(nano.ok() && *nano == t, "the nanosecond form does not read back: " + FormatRFC3339Nano(t));
  // Near the lower end of the range the cut times are not representable.
  if (ns.count() < std::numeric_limits<int64_t>::min() + 2'000'000'000) return;
  Result<WallTime> millis = ParseRFC3339(FormatRFC3339Millis(t));
  const auto floor_ms = std::chrono::floor<std::chrono::milliseconds>(ns);
  TW_FUZZ_CHECK(millis.ok() && *millis == WallTime(floor_ms),
                "the millisecond form does not read back: " + FormatRFC3339Millis(t));
  Result<WallTime> secs = ParseRFC3339(FormatRFC3339(t));
  const auto floor_s = std::chrono::floor<std::chrono::seconds>(ns);
  TW_FUZZ_CHECK(secs.ok() && *secs == WallTime(floor_s), "the second form does not read back: " + FormatRFC3339(t));
}

void CheckTime(std::string_view text, const Result<WallTime>& wall) {
  Result<Time> t = Time::ParseRFC3339(text);
  if (!t.ok()) {
    TW_FUZZ_CHECK(t.error().Message().starts_with("parsing time "), "error text: " + t.error().Message());
    TW_FUZZ_CHECK(!wall.ok(), "only the WallTime reader accepts " + std::string(text));
    return;
  }
  const std::string written = t->FormatRFC3339Nano();
  Result<Time> back = Time::ParseRFC3339(written);
  TW_FUZZ_CHECK(back.ok(), "the written form does not read back: " + written);
  TW_FUZZ_CHECK(*back == *t && back->OffsetSeconds() == t->OffsetSeconds(),
                "the written form reads back to another time: " + written);
  TW_FUZZ_CHECK(back->FormatRFC3339Nano() == written, "written twice differently: " + written);
  Result<WallTime> as_wall = t->ToWallTime();
  TW_FUZZ_CHECK(as_wall.ok() == wall.ok(), "the readers disagree on the range: " + std::string(text));
  if (wall.ok()) TW_FUZZ_CHECK(*as_wall == *wall, "the readers disagree on the instant: " + std::string(text));
}

TW_FUZZ_TARGET(rfc3339) {
  const std::string_view text = in.Text();
  Result<WallTime> t = ParseRFC3339(text);
  CheckTime(text, t);
  if (t.ok()) {
    RoundTrip(*t);
  } else {
    TW_FUZZ_CHECK(t.error().Message().starts_with("parsing time "), "error text: " + t.error().Message());
  }
  if (text.size() >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, text.data(), sizeof raw);
    RoundTrip(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(raw))));
  }
}

}  // namespace
}  // namespace tw::fuzz
