/*
 * Exercises the logger from both ends: FormatLine is compared with whole expected lines for
 * hand-built entries, while the other tests log through the public calls and read back what a
 * CaptureSink recorded. Sink, level and line filter are process-wide, so the tests that change
 * them put them back, mostly through ScopedCapture. That scope restores the sink and level but not
 * the filter, which is why a test that installs a filter also clears it with
 * SetLineFilter(nullptr).
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/strings.h"

namespace tw::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A fixed instant keeps the expected text exact: the seconds give 2026-12-17T18:48:57Z and the
// added 120ms shows up as ".120".
const WallTime kAt = WallTime(std::chrono::seconds(1797533337)) + 120ms;

TEST(LogTest, FormatsLikeSlogText) {
  struct Case {
    Entry entry;
    std::string want;
  };
  const ::tw::Error err = ::tw::Error::New("open \"x\": no such file");
  // The rows sit at the edges of the quoting and number rules. An empty string is quoted but
  // C:\dir is not, since a backslash alone does not force quotes; 0.0001 stays decimal while
  // 0.00001 turns into 1e-05. Group("none", {}) leaves no trace in its line, and the trailing true
  // in the last row sets plain, which drops the level and the msg key.
  const Case cases[] = {
      {{kAt, Level::kInfo, "agent: turn done", {}},
       "time=2026-12-17T18:48:57.120Z level=INFO msg=\"agent: turn done\""},
      {{kAt, Level::kWarn, "plain", {{"n", 3}, {"ok", true}, {"id", "abc-1"}}},
       "time=2026-12-17T18:48:57.120Z level=WARN msg=plain n=3 ok=true id=abc-1"},
      {{kAt, Level::kError, "x: failed", {{"err", err}, {"none", ::tw::Error()}}},
       "time=2026-12-17T18:48:57.120Z level=ERROR msg=\"x: failed\" err=\"open \\\"x\\\": no such file\" none=<nil>"},
      {{kAt, Level::kDebug, "m", {{"empty", ""}, {"eq", "a=b"}, {"nl", "a\nb"}, {"path", "C:\\dir"}}},
       "time=2026-12-17T18:48:57.120Z level=DEBUG msg=m empty=\"\" eq=\"a=b\" nl=\"a\\nb\" path=C:\\dir"},
      {{kAt,
        Level::kInfo,
        "m",
        {{"u", 18446744073709551615ULL}, {"i", -42L}, {"f", 1.5}, {"big", 1e6}, {"small", 0.0001}}},
       "time=2026-12-17T18:48:57.120Z level=INFO msg=m u=18446744073709551615 i=-42 f=1.5 big=1e+06 small=0.0001"},
      {{kAt, Level::kInfo, "m", {{"tiny", 0.00001}, {"inf", std::numeric_limits<double>::infinity()}}},
       "time=2026-12-17T18:48:57.120Z level=INFO msg=m tiny=1e-05 inf=+Inf"},
      {{kAt, Level::kInfo, "m", {{"took", 1500ms}, {"wait", std::chrono::minutes(2)}, {"at", kAt}}},
       "time=2026-12-17T18:48:57.120Z level=INFO msg=m took=1.5s wait=2m0s at=2026-12-17T18:48:57.120Z"},
      {{kAt,
        Level::kInfo,
        "m",
        {Group("req", {{"method", "GET"}, Group("peer", {{"port", 80}})}), Group("none", {}),
         Group("", {{"inline", 1}})}},
       "time=2026-12-17T18:48:57.120Z level=INFO msg=m req.method=GET req.peer.port=80 inline=1"},
      {{kAt,
        Level::kInfo,
        "m",
        {{"k y", "\xC3\xA9t\xC3\xA9"},
         {"nbsp",
          "a\xC2\xA0"
          "b"},
         {"bad", "\xFF"}}},
       // A no-break space is not printable (Go's strconv.Quote): escaped inside the quotes.
       "time=2026-12-17T18:48:57.120Z level=INFO msg=m \"k y\"=\xC3\xA9t\xC3\xA9 nbsp=\"a\\u00a0b\" bad=\"\\xff\""},
      {{kAt, Level::kInfo, "[heartbeat] tick failed: x=1", {}, true},
       "2026-12-17T18:48:57.120Z [heartbeat] tick failed: x=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(c.entry), c.want);
}

TEST(LogTest, CaptureSinkRecordsEntriesAndLevels) {
  ScopedCapture capture;
  // ScopedCapture has just lowered the level to kDebug, so it must be raised again for the Debug
  // call to be dropped. The capture's destructor later restores the level from before the test.
  SetLevel(Level::kInfo);
  Debug("x: hidden");
  Info("x: shown", {{"id", 7}, Group("g", {{"k", "v"}})});
  Warn("x: warned");
  Error("x: failed", {{"err", ::tw::Error::New("boom")}});
  Print("[heartbeat] plain");
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kError));

  std::vector<Entry> entries = capture.sink().Entries();
  // Five calls were made and four arrive, because the Debug record is dropped. ASSERT stops the
  // test here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].message, "x: shown");
  EXPECT_EQ(entries[0].level, Level::kInfo);
  EXPECT_EQ(entries[0].AttrText("id"), "7");
  EXPECT_EQ(entries[0].AttrText("g.k"), "v");
  EXPECT_EQ(entries[0].AttrText("missing"), std::nullopt);
  EXPECT_EQ(entries[1].level, Level::kWarn);
  EXPECT_EQ(entries[2].AttrText("err"), "boom");
  EXPECT_TRUE(entries[3].plain);

  std::vector<std::string> lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], MatchesRegex("time=[0-9T:.-]+Z level=INFO msg=\"x: shown\" id=7 g.k=v"));
  EXPECT_THAT(lines[3], MatchesRegex("[0-9T:.-]+Z \\[heartbeat\\] plain"));

  capture.sink().Clear();
  EXPECT_TRUE(capture.sink().Entries().empty());
}

TEST(LogTest, ScopedCaptureRestoresSinkAndLevel) {
  auto outer = std::make_shared<CaptureSink>();
  // The outer sink is installed by hand, so that there is a known sink and level for the inner
  // scope to return to.
  std::shared_ptr<Sink> original = SetSink(outer);
  const Level original_level = SetLevel(Level::kWarn);
  {
    ScopedCapture inner;
    // This is recorded although the outer level is kWarn, which shows that the scope lowered the
    // level.
    Debug("x: inner");
    EXPECT_EQ(inner.sink().Entries().size(), 1u);
  }
  Warn("x: outer");
  Info("x: below level");
  // One entry proves both halves of the restore: the Warn reached outer again, and the Info was
  // dropped because the level is back at kWarn.
  EXPECT_EQ(outer->Entries().size(), 1u);
  SetLevel(original_level);
  SetSink(original);
}

TEST(LogTest, LineFilterSeesEveryLine) {
  ScopedCapture capture;
  SetLineFilter([](std::string_view line) { return ReplaceAll(line, "sk-secret", "[REDACTED]"); });
  // The secret stands in the message and in an attribute; the filter works on the finished line,
  // so one replacement covers both.
  Info("provider: key sk-secret rejected", {{"key", "sk-secret"}});
  Print("[bot] token sk-secret");
  // With the filter cleared, the next record must show the key unchanged, which proves that the
  // masking above came from the filter.
  SetLineFilter(nullptr);
  Info("x: after", {{"key", "sk-secret"}});

  std::vector<std::string> lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("msg=\"provider: key [REDACTED] rejected\" key=[REDACTED]"));
  EXPECT_THAT(lines[1], HasSubstr("[bot] token [REDACTED]"));
  EXPECT_THAT(lines[2], HasSubstr("key=sk-secret"));
}

TEST(LogTest, ConcurrentLoggingKeepsEveryLine) {
  ScopedCapture capture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) Info("x: concurrent", {{"t", t}, {"i", i}});
      });
    }
    // Swapping the filter while lines are written must be safe.
    for (int i = 0; i < 50; ++i) SetLineFilter([](std::string_view l) { return std::string(l); });
    // Writers may still be running here; they are joined when the vector goes out of scope at the
    // closing brace, so the count below sees all 8 * 200 = 1600 lines.
    SetLineFilter(nullptr);
  }
  EXPECT_EQ(capture.sink().Lines().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tw::log
