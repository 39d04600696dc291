#include "base/time.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(unix_seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

TEST(TimeTest, Format) {
  struct Case {
    WallTime t;
    const char* secs;
    const char* millis;
    const char* nano;
  };
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {At(1797533337), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.000Z", "2026-12-17T18:48:57Z"},
      {At(1797533337, 120000000), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.120Z", "2026-12-17T18:48:57.12Z"},
      {At(1797533337, 1), "2026-12-17T18:48:57Z", "2026-12-17T18:48:57.000Z", "2026-12-17T18:48:57.000000001Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.5Z"},
      // The ends of the range. Times of the first day that WallTime holds
      // only in part overflowed while being formatted, and the first and
      // last seconds were refused when read.
      {WallTime::min(), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43.145224192Z"},
      {WallTime::min() + 2min, "1677-09-21T00:14:43Z", "1677-09-21T00:14:43.145Z", "1677-09-21T00:14:43.145224192Z"},
      {WallTime::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    Result<WallTime> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

TEST(TimeTest, Parse) {
  struct Case {
    const char* text;
    WallTime want;
  };
  const Case cases[] = {
      {"2026-12-17T18:48:57Z", At(1797533337)},
      {"2026-12-18T02:48:57+08:00", At(1797533337)},
      {"2026-12-17T13:18:57-05:30", At(1797533337)},
      {"2026-12-17T18:48:57-00:00", At(1797533337)},
      {"2026-12-17T18:48:57.5Z", At(1797533337, 500000000)},
      {"2026-12-17T18:48:57.123456789+00:00", At(1797533337, 123456789)},
      {"2026-12-17T18:48:57.000Z", At(1797533337)},
      {"1970-01-01T00:00:00Z", At(0)},
      {"1969-12-31T23:59:59.999999999Z", At(-1, 999999999)},
      {"2024-02-29T23:59:59Z", At(1709251199)},
  };
  for (const Case& c : cases) {
    Result<WallTime> r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(TimeTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not in RFC 3339 format"},
      {"2026-12-17", "not in RFC 3339 format"},
      {"2026-12-17 18:48:57Z", "not in RFC 3339 format"},
      {"2026-12-17t18:48:57Z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57+0800", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57+08", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57.Z", "not in RFC 3339 format"},
      {"2026-12-17T18:48:57.1234567890Z", "more than nine fraction digits"},
      {"2026-12-17T18:48:57Zjunk", "not in RFC 3339 format"},
      {"2026-1a-17T18:48:57Z", "not in RFC 3339 format"},
      {"+026-12-17T18:48:57Z", "not in RFC 3339 format"},
      {"2026-13-17T18:48:57Z", "month out of range"},
      {"2026-00-17T18:48:57Z", "month out of range"},
      {"2025-02-29T18:48:57Z", "day out of range"},
      {"2026-04-31T18:48:57Z", "day out of range"},
      {"2026-12-00T18:48:57Z", "day out of range"},
      {"2026-12-17T24:00:00Z", "hour out of range"},
      {"2026-12-17T18:60:57Z", "minute out of range"},
      {"2026-12-17T18:48:60Z", "second out of range"},
      {"2026-12-17T18:48:57+24:00", "time zone offset out of range"},
      {"2026-12-17T18:48:57+08:60", "time zone offset out of range"},
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "time out of range"},
      {"2262-04-11T23:47:17Z", "time out of range"},
  };
  for (const Case& c : cases) {
    Result<WallTime> r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), std::string("parsing time ") + Quote(c.text) + ": " + c.reason);
  }
}

}  // namespace
}  // namespace tw
