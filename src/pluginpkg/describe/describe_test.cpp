#include "pluginpkg/describe/describe.h"

#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::pluginpkg {
namespace {

class DescribeTest : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.Join("home"); }
  void Install(const std::string& name, const std::string& dir, std::string desc = "", bool enabled = true) {
    InstalledPlugin row;
    row.name = name;
    row.root = tmp_.Join(dir);
    row.description = std::move(desc);
    row.enabled = enabled;
    ASSERT_FALSE(Upsert(home(), row));
  }
  tw::testing::TempDir tmp_;
};

TEST_F(DescribeTest, EmptyList) {
  EXPECT_EQ(*InstalledListText(home()),
            "plugins: none installed\ninstall: tarnwick plugin install <source> --yes, or use Settings -> Plugins");
  EXPECT_TRUE(InstalledNames(home())->empty());
}

TEST_F(DescribeTest, ListingAndDetail) {
  tmp_.WriteFile("demo/tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"demo",
    "contributes":{"skills":["skills"],
      "mcpServers":{"db":{"type":"http","url":"https://u:tok@db.example/mcp?api_key=s3cret"}}},
    "runtime":{"command":"${TARNWICK_PLUGIN_ROOT}/bin/rt","args":["--mode","a b"]}})");
  for (const char* s : {"a", "b", "c"}) {
    tmp_.WriteFile(std::string("demo/skills/") + s + "/SKILL.md",
                   std::string("---\nname: ") + s + "\ndescription: Skill " + s + "\n---\nDo it.\n");
  }
  tmp_.WriteFile("bare/tarnwick-plugin.json", R"({"apiVersion":"tarnwick/plugin/v2","name":"bare"})");
  Install("demo", "demo", "Demo\n  package");
  Install("bare", "bare", "", false);
  Install("gone", "gone");

  Result<std::string> list = InstalledListText(home());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> lines = Split(*list, "\n");
  ASSERT_EQ(lines.size(), 5u) << *list;
  EXPECT_EQ(lines[0], "plugins (3):");
  EXPECT_EQ(lines[1], "  bare [disabled] - no exported capabilities");
  EXPECT_EQ(lines[2], "  demo [enabled] - 3 skills / 1 MCP / FULL TRUST runtime - Demo package");
  EXPECT_TRUE(HasPrefix(lines[3], "  gone [enabled] - invalid: ")) << lines[3];
  EXPECT_EQ(lines[4], "show details: /plugins show <name>");
  EXPECT_EQ(*InstalledNames(home()), (std::vector<std::string>{"bare", "demo", "gone"}));

  Result<std::string> show = InstalledShowText(home(), "demo");
  ASSERT_TRUE(show.ok()) << show.error().Message();
  EXPECT_NE(show->find("plugin demo [enabled]\nversion: -\n"), std::string::npos) << *show;
  EXPECT_NE(show->find("capabilities: 3 skills, 0 commands, 0 prompts, 0 hooks, 1 MCP servers, 0 themes\n"),
            std::string::npos);
  EXPECT_NE(show->find("runtime: FULL TRUST\n  command: ${TARNWICK_PLUGIN_ROOT}/bin/rt --mode a b\n"),
            std::string::npos)
      << *show;
  EXPECT_NE(show->find("skills:\n  /demo:a [inline] - Skill a\n"), std::string::npos) << *show;
  EXPECT_NE(show->find("mcpServers:\n  db [http] - "), std::string::npos) << *show;
  EXPECT_EQ(show->find("s3cret"), std::string::npos) << *show;
  EXPECT_EQ(show->find("tok@"), std::string::npos) << *show;
  EXPECT_NE(show->back(), '\n');

  Result<std::string> bare = InstalledShowText(home(), "bare");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(
      bare->ends_with("usage: enable this plugin before its skills, commands, hooks, or MCP servers "
                      "participate in sessions.\ncapabilities: no detailed inventory available"))
      << *bare;
  EXPECT_EQ(*InstalledShowText(home(), "Demo"), "plugin \"Demo\" is not installed");
  EXPECT_FALSE(InstalledShowText(home(), "gone").ok());
}

TEST(RuntimeTrust, Block) {
  EXPECT_EQ(RuntimeTrustText(std::nullopt), "");
  RuntimeSpec r;
  r.command = "/bin/rt";
  EXPECT_EQ(RuntimeTrustText(r),
            "runtime: FULL TRUST\n  command: /bin/rt\n  risk: the runtime process runs inside Tarnwick — it can read "
            "the full session and environment, bypass permissions, and operate this machine directly.\n");
  r.intercepts = {"tool.before", "tool.after"};
  EXPECT_NE(RuntimeTrustText(r).find("  intercepts: tool.before, tool.after\n"), std::string::npos);
}

}  // namespace
}  // namespace tw::pluginpkg
