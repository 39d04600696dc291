#include "boot/permission_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/path.h"
#include "boot/boot.h"
#include "config/config.h"
#include "config/project_grants.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PermissionMemoryTest : public ::testing::Test {
 protected:
  config::ProjectGrantStore Store() const { return config::NewProjectGrantStore(home_.data_home()); }
  void Seed(std::vector<std::string> allow) {
    ASSERT_FALSE(Store().Update(ws_.path(), [&](config::ProjectGrant g) -> Result<config::ProjectGrant> {
      g.allow = allow;
      return g;
    }));
  }
  config::ProjectGrant Grant() const {
    Result<config::ProjectGrant> g = Store().Grant(ws_.path());
    EXPECT_TRUE(g.ok()) << g.error().Message();
    return g.ok() ? *g : config::ProjectGrant{};
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
};

// The workspace allows every git command: remembering "git status" reports
// the broader rule and leaves the store's file as it was.
TEST_F(PermissionMemoryTest, ACoveredRuleIsReportedAndWritesNothing) {
  Seed({"Read", "Bash(git:*)"});
  const std::string path = JoinPath(home_.data_home(), "project-grants.json");
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string text = home_.ReadFile("home/.tarnwick/project-grants.json");

  control::RememberResult r = rememberPermissionRule(ws_.path(), "  Bash(git status:*) ");
  EXPECT_EQ(r.Rule, "Bash(git status:*)");
  EXPECT_EQ(r.Path, path);
  EXPECT_EQ(r.CoveredBy, "Bash(git:*)");
  EXPECT_FALSE(r.Saved);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/project-grants.json"), text);
}

// A broader rule replaces the narrower ones it covers and goes last; blank
// entries go; a rule that only differs by blanks is the same rule.
TEST_F(PermissionMemoryTest, ABroaderRuleReplacesTheRulesItCovers) {
  Seed({"Bash(git status:*)", "Read", "Bash(git log:*)"});
  control::RememberResult r = rememberPermissionRule(ws_.path(), "Bash(git:*)");
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Grant().allow, (std::vector<std::string>{"Read", "Bash(git:*)"}));

  r = rememberPermissionRule(ws_.path(), " Bash(git:*)\t");
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "Bash(git:*)");
  EXPECT_EQ(Grant().allow, (std::vector<std::string>{"Read", "Bash(git:*)"}));
}

// The store's rule check refuses a blank rule; the failure is the result's
// error, nothing is saved and nothing written.
TEST_F(PermissionMemoryTest, ABlankRuleIsRefusedByTheStore) {
  control::RememberResult r = rememberPermissionRule(ws_.path(), "   ");
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "");
  EXPECT_EQ(r.Err.Message(), "invalid permission rule \"\" (want \"ToolName\" or \"ToolName(glob)\")");
  EXPECT_THAT(Grant().allow, IsEmpty());
}

// The controller's callbacks are bound to the workspace: the remembered
// rule and the write access land in its grant.
TEST_F(PermissionMemoryTest, TheControllerCallbacksStoreForTheWorkspace) {
  control::Options co;
  bindProjectGrants(co, ws_.path());
  ASSERT_TRUE(co.on_remember);
  ASSERT_TRUE(co.write_access_persist);
  EXPECT_TRUE(co.on_remember("Bash(make test:*)").Saved);
  const std::string out = JoinPath(ws_.path(), "out");
  ASSERT_FALSE(co.write_access_persist({out}, "Bash(make:*)"));
  config::ProjectGrant g = Grant();
  EXPECT_EQ(g.allow, (std::vector<std::string>{"Bash(make:*)"}));
  EXPECT_EQ(g.allow_write.size(), 1u);
}

TEST(UnmatchableRuleNoticeTest, OneNoticeNamesEveryRuleThatCanNeverMatch) {
  auto rec = std::make_shared<event::testing::Recorder>();
  emitUnmatchableRuleNotice(rec, {"Read", "Bash(git"}, {"Bash(npm:*)"}, {});
  std::vector<event::Event> events = rec->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event::Kind::kNotice);
  EXPECT_EQ(events[0].level, event::kLevelWarning);
  EXPECT_EQ(events[0].text, "1 permission rule(s) match nothing.");
  EXPECT_EQ(events[0].detail,
            "permissions.allow: \"Bash(git\" opens \"(\" without a closing \")\", so the whole entry is read as a tool "
            "name and never matches; write Bash(git) instead");

  emitUnmatchableRuleNotice(rec, {"Bash(git"}, {"git status"}, {});
  events = rec->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text, "2 permission rule(s) match nothing.");
  EXPECT_EQ(events[1].detail,
            "permissions.allow: \"Bash(git\" opens \"(\" without a closing \")\", so the whole entry is read as a tool "
            "name and never matches; write Bash(git) instead\n"
            "permissions.ask: \"git status\" names no tool and never matches; write Bash(git status:*) instead");

  // Every rule can match, or there is nowhere to say it: nothing.
  emitUnmatchableRuleNotice(rec, {"Read", "Bash(git:*)"}, {}, {"Edit"});
  emitUnmatchableRuleNotice(nullptr, {"Bash(git"}, {}, {});
  EXPECT_EQ(rec->Events().size(), 2u);
}

TEST(ConfigLoadWarningsTest, OnlyAHandlerShowsThem) {
  config::Config cfg;
  Options o;
  // No handler: neither shown nor an error.
  cfg.load_warnings = {"user config is invalid; using defaults"};
  EXPECT_FALSE(handleConfigLoadWarnings(cfg, o));

  std::vector<std::string> seen;
  o.on_config_load_warnings = [&](const std::vector<std::string>& w) {
    seen = w;
    return true;
  };
  EXPECT_TRUE(handleConfigLoadWarnings(cfg, o));
  EXPECT_THAT(seen, ElementsAre("user config is invalid; using defaults"));
  // Without warnings the handler is not called.
  seen.clear();
  cfg.load_warnings.clear();
  EXPECT_FALSE(handleConfigLoadWarnings(cfg, o));
  EXPECT_THAT(seen, IsEmpty());

  auto rec = std::make_shared<event::testing::Recorder>();
  EXPECT_TRUE(ConfigLoadWarningNotices(rec)({"a", "b"}));
  ASSERT_EQ(rec->Events().size(), 2u);
  EXPECT_EQ(rec->Events()[1].text, "b");
  EXPECT_EQ(rec->Events()[1].code, "config_load_warning");
  EXPECT_EQ(rec->Events()[1].level, event::kLevelWarning);
}

}  // namespace
}  // namespace tw::boot
