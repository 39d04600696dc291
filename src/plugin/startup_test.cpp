/*
 * Checks the text and fields of start-up failures, a real failed handshake with its redacted
 * standard-error tail, and the statistics file on disk. The text test drives a fake clock, so
 * elapsed times are exact, while the handshake test starts a scripted child and can only bound its
 * values. That test also registers a secret and replaces the PATH lookup, both shared state it
 * puts back at its end. The statistics test works in a temporary home and reads the written file
 * directly as well as through startupSamples.
 */
#include "plugin/startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "plugin/session.h"
#include "plugin/stdio.h"
#include "secrets/mask.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace tw::plugin {
namespace {

TEST(StartupFailure, Texts) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  // 1234500 µs is 1234.5 ms, which rounds up to 1235 ms and prints as "1.235s"; the details below
  // still hold the unrounded value.
  clock.Advance(std::chrono::microseconds(1234500));
  Error f = newStartupFailure(" connect ", start, "  boom  ", Error::New("dial"), clock);
  EXPECT_EQ(f.Message(), "MCP startup connect failed after 1.235s: dial; stderr: boom");
  startupFailureDetails_t d = startupFailureDetails(f.Wrap("outer"));
  EXPECT_EQ(d.stage, "connect");
  EXPECT_EQ(d.elapsed, std::chrono::microseconds(1234500));
  EXPECT_EQ(d.stderr_text, "boom");
  // The innermost stage wins.
  const Error wrapped = f.Wrap("x");
  EXPECT_TRUE(newStartupFailure("initialize", start, "", wrapped, clock).SameAs(wrapped));
  // An empty stage is named "unknown", and a tail of white space alone counts as none, so no ";
  // stderr: " part follows the cause.
  EXPECT_EQ(newStartupFailure("", start, " \n", Error::New("e"), clock).Message(),
            "MCP startup unknown failed after 1.235s: e");
  EXPECT_FALSE(newStartupFailure("launch", start, "", Error(), clock));

  // The cases sit around the unit changes: 999 µs is still below a millisecond and stays
  // unrounded, 312400 µs loses its 0.4 ms, and 3605 s keeps its zero minutes.
  const std::pair<Duration, const char*> elapsed[] = {
      {std::chrono::microseconds(999), "999µs"},
      {std::chrono::microseconds(312400), "312ms"},
      {std::chrono::milliseconds(123500), "2m3.5s"},
      {std::chrono::seconds(3605), "1h0m5s"},
      {Duration::zero(), "0s"},
  };
  for (const auto& [dur, want] : elapsed) EXPECT_EQ(formatElapsed(dur), want);
}

TEST(StartupFailure, AFailedHandshakeShowsTheRedactedStderrTail) {
  // An empty login PATH leaves the child's PATH as it is, so no login shell is started for this
  // test.
  setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  testing::TempDir dir;
  secrets::RememberValues({{"startup-test", "registered-secret-77"}});
  Spec s;
  s.Name = "failing";
  s.Command = testing::ScriptedMCPServer();
  // 20000 bytes are more than the 16384 the tail keeps, so the front is cut while the closing text
  // with the path and the secret survives.
  s.Args = {R"({"initialize":"exit","stderrBytes":20000,"stderrText":" in )" + dir.path() +
            R"( with registered-secret-77 end"})"};
  s.WorkspaceRoot = dir.path();
  Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), "core-v1", s);
  ASSERT_TRUE(t.ok());
  const MonoTime start = RealClock().Monotonic();
  Result<std::string> r = (*t)->call(Background(), "ping", "");
  ASSERT_FALSE(r.ok());
  const std::string text = newStartupFailure("initialize", start, (*t)->startupStderr(), r.error()).Message();
  EXPECT_TRUE(HasPrefix(text, "MCP startup initialize failed after ")) << text.substr(0, 80);
  const std::string_view marker = ": connection closed; stderr: ";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string tail = text.substr(at + marker.size());
  // The text has passed two replacements, the mask before storing and the credential redaction on
  // reading; this is what remains after both.
  EXPECT_TRUE(HasSuffix(tail, " in [redacted] with [secret:[redacted] end")) << tail.substr(tail.size() - 60);
  EXPECT_EQ(tail.find("registered-secret-77"), std::string::npos);
  EXPECT_GT(tail.size(), 16000u);
  // Replacements and trimming change the length after the cut, so the size is checked as a range.
  EXPECT_LE(tail.size(), 16384u);
  (*t)->close();
  secrets::ForgetValues({{"startup-test", "registered-secret-77"}});
  setStdioShellPATHLookupForTesting(nullptr);
}

TEST(StartupStats, KeepsTheLastTwentySamples) {
  testing::TempHome home;
  const std::string path = statsPath("My Server");
  EXPECT_EQ(path, home.cache_home() + "/mcp/my-server-c2d9a82f6f18-c077ed6e.stats.json");
  // The samples are 0 to 20, one more than the file keeps, so sample 0 drops out and 1 to 20
  // remain.
  for (int i = 0; i < 21; ++i) ASSERT_FALSE(RecordStartup("My Server", std::chrono::milliseconds(i)));
  std::vector<int64_t> samples = startupSamples("My Server");
  ASSERT_EQ(samples.size(), 20u);
  EXPECT_EQ(samples.front(), 1);
  EXPECT_EQ(samples.back(), 20);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.cache_home() + "/mcp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string rel = "cache/mcp/" + Base(path);
  const std::string file = home.ReadFile(rel);
  EXPECT_TRUE(HasPrefix(file, R"({"version":1,"samples_ms":[1,2,)")) << file;
  EXPECT_TRUE(HasSuffix(file, R"(,"name":"My Server"})"));
  const size_t seen = file.find("\"last_seen\":\"");
  ASSERT_NE(seen, std::string::npos);
  // The time is that of the run, so it is only parsed; 13 is the length of the searched key with
  // its colon and opening quote.
  EXPECT_TRUE(ParseRFC3339(file.substr(seen + 13, file.find('"', seen + 13) - seen - 13)).ok());

  // A sample under a millisecond is 0; a file of another owner, another
  // version or a damaged one starts over.
  const std::pair<const char*, Duration> cases[] = {
      {R"({"version":1,"samples_ms":[5],"name":"other"})", std::chrono::microseconds(900)},
      {R"({"version":2,"samples_ms":[5],"name":"My Server"})", std::chrono::milliseconds(7)},
      {"{damaged", std::chrono::milliseconds(8)},
  };
  // Each round plants a file that must not be continued, so exactly the new sample remains: 900 µs
  // truncates to 0, the others give 7 and 8.
  for (const auto& [before, sample] : cases) {
    home.WriteFile(rel, before, 0600);
    ASSERT_FALSE(RecordStartup("My Server", sample));
    EXPECT_EQ(startupSamples("My Server"),
              std::vector<int64_t>{std::chrono::duration_cast<std::chrono::milliseconds>(sample).count()})
        << before;
  }
}

}  // namespace
}  // namespace tw::plugin
