// A configuration recorded as last-known-good carries a run through a
// configuration file broken by hand, and the broken file stays as it was.

#include <gtest/gtest.h>

#include <filesystem>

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

// `doctor repair` previews, then sets the broken file aside and restores the
// last-known-good copy, after which a run needs no fallback.
TEST_F(RunE2E, DoctorRepairRestoresTheLastKnownGoodConfig) {
  ASSERT_FALSE(repair::RecordHealthyConfig("e2e"));
  const std::string good = home_.ReadFile("home/.tarnwick/config.toml");
  const std::string broken = "default_model = \"acme\"\n[[providers]\nname = \n";
  home_.WriteFile("home/.tarnwick/config.toml", broken, 0600);
  const Outcome preview = Run({"doctor", "repair"});
  EXPECT_EQ(preview.code, 1) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("Tarnwick repair report\n  global   invalid: ")) << preview.out;
  EXPECT_NE(preview.out.find("  dry run; pass --apply to repair the global config\n"), std::string::npos);
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), broken);
  EXPECT_EQ(Run({"doctor", "repair", "extra"}).err,
            "usage: tarnwick doctor repair [--root PATH] [--apply] [--project] [--json]\n");

  const Outcome applied = Run({"doctor", "repair", "--apply"});
  EXPECT_EQ(applied.code, 0) << applied.err << applied.out;
  EXPECT_NE(
      applied.out.find("  applied: quarantined global config at " + config::UserConfigPath() + ".tarnwick-quarantine-"),
      std::string::npos)
      << applied.out;
  EXPECT_NE(applied.out.find("  applied: restored global config from last-known-good snapshot\n"), std::string::npos);
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), good);
  bool quarantined = false;
  for (const auto& e : std::filesystem::directory_iterator(home_.Join("home/.tarnwick"))) {
    if (e.path().filename().string().starts_with("config.toml.tarnwick-quarantine-")) {
      quarantined = true;
      EXPECT_EQ(home_.ReadFile(("home/.tarnwick/" + e.path().filename().string())), broken);
    }
  }
  EXPECT_TRUE(quarantined);

  server_.Enqueue(StreamResponse(Sse({Answer("hello again"), "[DONE]"})));
  const Outcome run = Run({"run", "hi"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("hello again"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("last-known-good"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("last-known-good"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tw::e2e
