#include "boot/runtime_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/load.h"
#include "config/project_programs.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(LSPSpecsTest, ConfiguredServersOverlayTheDefaults) {
  config::LSPConfig cfg;
  cfg.servers["go"].command = "my-gopls";
  cfg.servers["go"].args = {"serve"};
  cfg.servers["kotlin"].extensions = {".kt"};
  cfg.servers["kotlin"].install_hint = "ask the admin";
  cfg.servers["added"].extensions = {".zz"};
  cfg.servers["python"].env = {{"PYRIGHT_PYTHON", "/usr/bin/python3"}};
  cfg.servers["python"].language_id = "py";
  lsp::SpecTable specs = LSPSpecs(cfg);
  EXPECT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs["go"].command, "my-gopls");
  EXPECT_THAT(specs["go"].args, ElementsAre("serve"));
  EXPECT_EQ(specs["go"].language_id, "go");
  // An empty configured command keeps the default and its fallbacks.
  EXPECT_EQ(specs["kotlin"].command, "kotlin-lsp");
  EXPECT_THAT(specs["kotlin"].fallbacks, ElementsAre("intellij-server"));
  EXPECT_THAT(specs["kotlin"].extensions, ElementsAre(".kt"));
  EXPECT_EQ(specs["kotlin"].install_hint, "ask the admin");
  EXPECT_EQ(specs["added"].command, "");
  EXPECT_EQ(specs["added"].language_id, "added");
  EXPECT_EQ(specs["python"].language_id, "py");
  EXPECT_EQ(specs["python"].env.at("PYRIGHT_PYTHON"), "/usr/bin/python3");
  EXPECT_THAT(specs["python"].args, ElementsAre("--stdio"));
  EXPECT_EQ(specs["bash"].language_id, "shellscript");

  cfg.servers["go"].command.clear();
  cfg.servers["go"].args.clear();
  EXPECT_EQ(LSPSpecs(cfg)["go"].command, "gopls");
}

TEST(LSPSpecsTest, OnlyApprovedProjectServersCarryACheck) {
  testing::TempHome home;
  home.WriteFile("ws/tarnwick.toml", "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\"]\n");
  home.WriteFile("ws/server.js", "v1");
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(home.Join("ws"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  lsp::SpecTable specs = verifiedLSPSpecs(**cfg);
  // Awaiting approval: the entry never reaches the table.
  EXPECT_EQ(specs.count("srv"), 0u);
  for (const auto& [language, s] : specs) EXPECT_FALSE(s.verify) << language;
}

// An approved project server carries the check of its approval: once its
// declared file changed, the manager refuses to start it with the check's
// error.
TEST(LSPSpecsTest, AnApprovedServerWhoseFileChangedFailsItsCheck) {
  testing::TempHome home;
  home.WriteFile("ws/tarnwick.toml",
                 "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\"]\nextensions = [\".zz\"]\n");
  home.WriteFile("ws/server.js", "v1");
  home.WriteFile("ws/a.zz", "alpha\n");
  const std::string root = home.Join("ws");
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_FALSE(config::ProjectProgramStore(home.data_home()).Approve(root, (*cfg)->PendingProjectPrograms()));
  cfg = config::LoadForRoot(root);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  lsp::SpecTable specs = verifiedLSPSpecs(**cfg);
  ASSERT_EQ(specs.count("srv"), 1u);
  ASSERT_TRUE(specs["srv"].verify);
  EXPECT_FALSE(specs["srv"].verify());
  // Built-in servers carry no check.
  EXPECT_FALSE(specs["go"].verify);

  home.WriteFile("ws/server.js", "v2");
  std::shared_ptr<lsp::Manager> manager = lsp::Manager::New(root, specs);
  Result<std::string> got = manager->Hover(Background(), "a.zz", 1, "alpha");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), config::kErrProjectProgramChanged)) << got.error().Message();
  EXPECT_TRUE(manager->ServerPIDs().empty());
  manager->Close();
}

TEST(EnvironmentSectionTest, OfflineAddsItsParagraph) {
  testing::TempHome home;
  config::Config cfg;
  cfg.environment.enabled = false;
  cfg.environment.offline = true;
  EXPECT_EQ(EnvironmentSection(Background(), cfg, home.Join("ws")),
            "\n\nThis environment has no outbound network access: web requests and package installs will fail with "
            "proxy or connection errors. Do not retry them or look for a working proxy \xE2\x80\x94 answer from local "
            "sources such as the repository contents, git history, and code search.");
  cfg.environment.enabled.reset();
  const std::string section = EnvironmentSection(Background(), cfg, home.Join("ws"));
  EXPECT_THAT(section, StartsWith("## Environment\n"));
  EXPECT_THAT(section, ::testing::EndsWith(std::string(kOfflineParagraph)));
}

TEST(EnvironmentSectionTest, SwitchAndShape) {
  testing::TempHome home;
  config::Config cfg;
  cfg.environment.enabled = false;
  EXPECT_EQ(EnvironmentSection(Background(), cfg, home.Join("ws")), "");
  cfg.environment.enabled.reset();
  const std::string section = EnvironmentSection(Background(), cfg, home.Join("ws"));
  EXPECT_THAT(section, StartsWith("## Environment\n\n- OS: linux/"));
  EXPECT_THAT(section, HasSubstr("\n- Shell: "));
  EXPECT_THAT(section, HasSubstr("\n\nDetected tools:\n"));
  EXPECT_THAT(section, HasSubstr("\n- git: git version "));
}

}  // namespace
}  // namespace tw::boot
