/*
 * Pins the exact results of the size and duration functions with tables of input and wanted
 * output. The rows gather where the output changes shape: at rounding borders, at changes of unit
 * and at the ends of the integer ranges. Failing input is compared by its full error text, so a
 * change of wording breaks these tests.
 */
#include "base/humanize.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

using namespace std::chrono_literals;

// 9949 and 9950 lie on either side of the point where rounding reaches 10 and the decimal is
// dropped. 82854982 is first rounded to 82.9 and then printed as 83.
TEST(HumanizeTest, FormatBytes) {
  struct Case {
    uint64_t in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1536, "1.5 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {82854982, "83 MB"},
      {1000000, "1.0 MB"},
      {999999, "1000 kB"},
      {1000000000000, "1.0 TB"},
      {std::numeric_limits<uint64_t>::max(), "18 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.in), c.want) << c.in;
}

// 1.5GiB is 1.5 * 2^30 = 1610612736. The largest uint64_t comes back exact only through integer
// arithmetic, since a double would round it up to 2^64.
TEST(HumanizeTest, ParseBytes) {
  struct Case {
    const char* in;
    uint64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"42 B", 42},
      {"10MB", 10000000},
      {"10mb", 10000000},
      {"10M", 10000000},
      {"1.5GiB", 1610612736},
      {"1.5 gi", 1610612736},
      {"1,024 kb", 1024000},
      {" 3k ", 3000},
      {"2KiB", 2048},
      {"1.5", 1},
      {"1 EiB", 1152921504606846976ULL},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseBytes(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Overflow is tried in two ways: 18446744073709551616 does not fit by itself, while 20 and 17 do
  // and overflow only with their unit.
  struct Bad {
    const char* in;
    const char* err;
  };
  const Bad bad[] = {
      {"", "invalid size \"\""},
      {"MB", "invalid size \"MB\""},
      {"-1", "invalid size \"-1\""},
      {"1.2.3", "invalid size \"1.2.3\""},
      {"10 XB", "unknown size unit \"XB\""},
      {"20 EB", "size too large: \"20 EB\""},
      {"18446744073709551616", "size too large: \"18446744073709551616\""},
      {"17 EiB", "size too large: \"17 EiB\""},
  };
  for (const Bad& b : bad) {
    Result<uint64_t> r = ParseBytes(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

// The smallest int64_t has no positive counterpart, so its row depends on the unsigned negation.
// The row of one hour and a nanosecond shows that zero minutes and seconds are kept and that the
// fraction keeps its leading zeros.
TEST(HumanizeTest, FormatDuration) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {1s, "1s"},
      {3500ms, "3.5s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2min, "2m0s"},
      {90min, "1h30m0s"},
      {-2min, "-2m0s"},
      {-1500us, "-1.5ms"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
TEST(HumanizeTest, ParseDuration) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    const char* in;
    Duration want;
  };
  // The temporary vector lives until the loop ends, so r may refer into it.
  for (const Row& r : std::vector<Row>{{"0", Duration(0)},
                                       {"5s", seconds(5)},
                                       {"1m0s", seconds(60)},
                                       {"1.5s", milliseconds(1500)},
                                       {"-2m", seconds(-120)},
                                       {"1h30m", seconds(5400)},
                                       {"250ms", milliseconds(250)},
                                       {"3\u00b5s", Duration(3000)},
                                       {".5s", milliseconds(500)}}) {
    auto d = ParseDuration(r.in);
    ASSERT_TRUE(d.ok()) << r.in << ": " << d.error().Message();
    EXPECT_EQ(*d, r.want) << r.in;
  }
  // A number without a unit and a unit without a number are told apart by their texts.
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3x").error().Message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_EQ(ParseDuration("s").error().Message(), "time: invalid duration \"s\"");
}

}  // namespace tw
