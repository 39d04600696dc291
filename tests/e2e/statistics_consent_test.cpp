// The chat's one question about usage statistics. Every other test of this
// binary starts its programs with DO_NOT_TRACK set, so that a chat started
// from a home without a preference does not stop at the question; this test
// takes it away and answers.

#include <cstdlib>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

// Before any test runs.
const bool kQuietByDefault = [] {
  ::setenv("DO_NOT_TRACK", "1", 1);
  return true;
}();

bool ciVariable(std::string_view entry) {
  for (const char* n : {"CI=", "CONTINUOUS_INTEGRATION=", "GITHUB_ACTIONS=", "GITLAB_CI=", "BUILDKITE=", "CIRCLECI=",
                        "JENKINS_URL=", "TEAMCITY_VERSION=", "TF_BUILD=", "DO_NOT_TRACK=", "TARNWICK_TELEMETRY"}) {
    if (entry.starts_with(n)) return true;
  }
  return false;
}

TEST_F(RunE2E, TheChatAsksOnceForTheStatisticsPreferenceAndSavesTheAnswer) {
  ASSERT_TRUE(kQuietByDefault);
  const std::string version = Run({"--version"}).out;
  if (version.find("dev") != std::string::npos) GTEST_SKIP() << "a development build asks nothing: " << version;
  auto start = [&] {
    testing::PtyOptions o;
    o.argv = {TARNWICK_BIN};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!ciVariable(*e)) o.env.emplace_back(*e);
    }
    testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
    o.rows = 30;
    o.cols = 100;
    o.cwd = ws_;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(term.ok()) << term.error().Message();
    return term.ok() ? std::move(*term) : nullptr;
  };
  auto composer = [](const testing::TermScreen& s) {
    for (int r = 0; r < s.rows(); ++r) {
      if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
    }
    return false;
  };
  auto t = start();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("Allow anonymous CLI usage statistics? [Y/n]:")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("maybe\r"));
  ASSERT_TRUE(t->WaitText("Please answer y or n.")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("n\r"));
  ASSERT_TRUE(t->WaitFrame(composer, testing::PtyTerminal::kDefaultTimeout, "the composer")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/quit\r"));
  std::optional<testing::ExitStatus> st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Describe();
  const std::string saved = home_.ReadFile("home/.tarnwick/config.toml");
  EXPECT_NE(saved.find("cli_metrics = \"off\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("default_model = \"acme\""), std::string::npos) << saved;

  // Asked once: the next chat starts straight away.
  auto again = start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitFrame(composer, testing::PtyTerminal::kDefaultTimeout, "the composer"))
      << again->Screen().Dump();
  EXPECT_EQ(again->RawOutput().find("usage statistics"), std::string::npos);
  ASSERT_FALSE(again->Type("/quit\r"));
  ASSERT_TRUE(again->WaitExit().has_value());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tw
