// A configuration recorded as last-known-good carries a run through a
// configuration file broken by hand, and the broken file stays as it was.

#include <gtest/gtest.h>

#include "config/paths.h"
#include "harness.h"
#include "repair/snapshot.h"

namespace tw::e2e {
namespace {

TEST_F(RunE2E, BrokenConfigFallsBackToLastKnownGood) {
  ASSERT_FALSE(repair::RecordHealthyConfig("e2e"));
  const std::string broken = "default_model = \"acme\"\n[[providers]\nname = \n";
  home_.WriteFile("home/.tarnwick/config.toml", broken, 0600);
  server_.Enqueue(StreamResponse(Sse({Answer("hello from the saved config"), "[DONE]"})));
  Outcome o = Run({"run", "hi"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("hello from the saved config"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("user config " + config::UserConfigPath() + " is invalid ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("); using last-known-good snapshot in memory without modifying the original file"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), broken);
}

}  // namespace
}  // namespace tw::e2e
