/*
 * Checks the inspection report against real files in a temporary directory. The first test sets up
 * a project, two packages and a broken global file, then reads sources and entries by position, so
 * a change in order fails it. The second covers a missing file, an unreadable one and a run
 * without a project. Each test starts from directories that hold no settings files.
 */
#include "hook/inspect.h"

#include <sys/stat.h>

#include "base/path.h"
#include "gtest/gtest.h"
#include "pluginpkg/installed.h"
#include "testing/temp_home.h"

namespace tw::hook {
namespace {

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.project_root = tmp_.Join("ws");
    opts_.data_home = tmp_.Join("home");
    tmp_.WriteFile("ws/.keep", "");
    tmp_.WriteFile("home/.keep", "");
  }
  tw::testing::TempDir tmp_;
  LoadOptions opts_;
};

TEST_F(InspectTest, SourcesAndEntriesInOrder) {
  tmp_.WriteFile("ws/.tarnwick/settings.json",
                 R"({"hooks":{"OnSave":[{"command":"fmt"}],"PreToolUse":[{"command":"  ","match":"bash"},)"
                 R"({"command":"guard","timeout":900}]}})");
  // A lone brace can be read but does not decode, which leads to malformed rather than unreadable.
  tmp_.WriteFile("home/settings.json", "{");
  const std::string pkg = tmp_.Join("pkg");
  tmp_.WriteFile("pkg/.claude-plugin/plugin.json", R"({"name":"c"})");
  tmp_.WriteFile("pkg/hooks/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"},)"
                                         R"({"type":"command","command":"b"}]}]}})");
  tmp_.WriteFile("empty/tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"e"})");
  for (auto [name, dir] : {std::pair{"c", "pkg"}, std::pair{"e", "empty"}}) {
    pluginpkg::InstalledPlugin row;
    row.name = name;
    row.root = tmp_.Join(dir);
    row.enabled = true;
    ASSERT_FALSE(pluginpkg::Upsert(opts_.data_home, row));
  }
  opts_.skip_project = true;  // inspected all the same
  HookInspection r = Inspect(opts_);
  EXPECT_TRUE(r.project_defines);
  ASSERT_EQ(r.sources.size(), 4u);
  EXPECT_EQ(r.sources[0].scope, "project");
  EXPECT_EQ(r.sources[0].status, "ok");
  EXPECT_EQ(r.sources[0].hook_count, 3);
  EXPECT_EQ(r.sources[1].path, JoinPath(pkg, ".claude-plugin/plugin.json"));
  EXPECT_EQ(r.sources[1].status, "ok");
  EXPECT_EQ(r.sources[1].hook_count, 2);
  EXPECT_EQ(r.sources[2].status, "empty");
  EXPECT_EQ(r.sources[3].scope, "global");
  EXPECT_EQ(r.sources[3].status, "malformed");
  EXPECT_FALSE(r.sources[3].parse_error.empty());
  EXPECT_EQ(r.sources[3].hook_count, 0);

  ASSERT_EQ(r.entries.size(), 5u);
  // The file lists OnSave first, but as an unknown event it moves behind both PreToolUse entries.
  EXPECT_EQ(r.entries[0].event, "PreToolUse");
  EXPECT_EQ(r.entries[0].command, "  ");
  EXPECT_EQ(r.entries[1].timeout, 900);
  EXPECT_EQ(r.entries[2].event, "OnSave");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.entries[i].issues, std::vector<std::string>{"awaiting_approval"});
  EXPECT_EQ(r.entries[3].scope, "plugin");
  EXPECT_EQ(r.entries[3].command, "a");
  // Packages are appended after the approval mark is given out, so their entries carry no issues.
  EXPECT_TRUE(r.entries[3].issues.empty());
  EXPECT_EQ(r.entries[4].source, JoinPath(pkg, ".claude-plugin/plugin.json"));
}

TEST_F(InspectTest, MissingUnreadableAndNoProject) {
  LoadOptions o = opts_;
  o.project_root.clear();
  HookInspection r = Inspect(o);
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_FALSE(r.project_defines);
  EXPECT_EQ(r.sources[0].status, "missing");
  EXPECT_EQ(r.sources[0].path, JoinPath(opts_.data_home, "settings.json"));

  // Mode 0000 denies reading to ordinary users; root reads the file anyway and finds a valid table
  // with no hooks, hence the two expected results.
  tmp_.WriteFile("home/settings.json", R"({"hooks":{}})", 0000);
  const bool root = ::geteuid() == 0;
  SourceStatus s = inspectSettingsFile(JoinPath(opts_.data_home, "settings.json"), "global");
  EXPECT_EQ(s.status, root ? "empty" : "unreadable");
  tmp_.WriteFile("ws/.tarnwick/settings.json", R"({"hooks":{"Stop":[{"command":" "}]}})");
  r = Inspect(opts_);
  EXPECT_FALSE(r.project_defines);
  // A blank command still counts as a hook here, though it does not make project_defines true.
  EXPECT_EQ(r.sources[0].hook_count, 1);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_TRUE(r.entries[0].issues.empty());  // nothing runs, so nothing waits
}

}  // namespace
}  // namespace tw::hook
