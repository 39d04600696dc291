// The tools, skills and prompt a build assembles: the registry's order, the
// skills block and skill tools with implicit invocation on and off, and the
// skill surface of a run without subagents.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ablation/ablation.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class AssemblyTest : public ::testing::Test {
 protected:
  Options options(std::shared_ptr<config::Config> cfg) {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::move(cfg);
    o.err = &err_;
    o.skill_watch = false;
    return o;
  }
  // A project skill of the workspace.
  void writeSkill(const std::string& name, const std::string& front, const std::string& body) {
    const std::string dir = JoinPath(ws_.path(), ".tarnwick", "skills", name);
    fs::create_directories(dir);
    std::ofstream(JoinPath(dir, "SKILL.md")) << "---\nname: " << name << "\n" << front << "---\n" << body << "\n";
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
};

// Where each name stands in the registry's order; -1 when it is missing.
int position(const std::vector<std::string>& names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

TEST_F(AssemblyTest, TheRegistryHoldsItsToolsInAssemblyOrder) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  Result<BuildResult> built = BuildRuntime(Background(), options(cfg));
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::vector<std::string> names = built->tools->Names();
  built->controller->Close();
  const std::vector<std::string> order = {"bash",
                                          "lsp_definition",
                                          "spawn_agents",
                                          "read_subagent_result",
                                          "docs",
                                          "list_sessions",
                                          "read_session",
                                          "history",
                                          "memory",
                                          "remember",
                                          "forget",
                                          "ask",
                                          "install_source",
                                          "read_only_skill",
                                          "run_skill",
                                          "read_skill",
                                          "install_skill",
                                          "explore",
                                          "slash_command",
                                          "use_capability",
                                          "set_session_title"};
  int last = -1;
  for (const std::string& name : order) {
    const int at = position(names, name);
    ASSERT_GE(at, 0) << name << " is missing: " << Join(names, " ");
    EXPECT_GT(at, last) << name << " out of order: " << Join(names, " ");
    last = at;
  }
}

TEST_F(AssemblyTest, SkillsAreNamedInThePromptAndOfferedOnlyWithImplicitInvocation) {
  writeSkill("greet", "description: Say hello to someone\n", "Greet them warmly.");
  auto cfg = std::make_shared<config::Config>(config::Default());
  Result<BuildResult> on = BuildRuntime(Background(), options(cfg));
  ASSERT_TRUE(on.ok()) << on.error().Message();
  const std::string prompt = on->controller->SystemPrompt();
  const size_t block = prompt.find("\n\n# Skills — playbooks you can invoke\n\n");
  ASSERT_NE(block, std::string::npos) << prompt;
  // The block follows the session-context note.
  EXPECT_LT(prompt.find("# Session context"), block);
  for (const char* name : {"read_only_skill", "run_skill", "read_skill", "install_skill", "explore", "research",
                           "review", "security_review"}) {
    EXPECT_NE(on->tools->Get(name), nullptr) << name;
  }
  // slash_command offers the skill beside the commands and renders its
  // invocation with the arguments.
  tool::ToolPtr slash = on->tools->Get("slash_command");
  ASSERT_NE(slash, nullptr);
  Result<std::string> out = slash->Execute(Background(), R"({"command":"/greet","arguments":"  Ada   Lovelace "})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(out->find("Greet them warmly."), std::string::npos) << *out;
  EXPECT_NE(out->find("Ada Lovelace"), std::string::npos) << *out;
  on->controller->Close();

  cfg->skills.disable_implicit_invocation = true;
  Result<BuildResult> off = BuildRuntime(Background(), options(cfg));
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_EQ(off->controller->SystemPrompt().find("# Skills — playbooks you can invoke"), std::string::npos);
  for (const char* name : {"read_only_skill", "run_skill", "read_skill", "install_skill", "explore"}) {
    EXPECT_EQ(off->tools->Get(name), nullptr) << name;
  }
  slash = off->tools->Get("slash_command");
  ASSERT_NE(slash, nullptr);
  Result<std::string> refused = slash->Execute(Background(), R"({"command":"/greet"})");
  EXPECT_FALSE(refused.ok());
  off->controller->Close();
}

TEST_F(AssemblyTest, ARunWithoutSubagentsRefusesSubagentSkillsOnEveryPath) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  // A local model that needs no key, so the controller admits the user's
  // own run.
  config::ProviderEntry local;
  local.name = "local";
  local.kind = "openai";
  local.base_url = "http://127.0.0.1:9/v1";
  local.model = "m";
  local.models = {"m"};
  cfg->providers = {local};
  cfg->default_model = "local/m";
  Options o = options(cfg);
  o.ablation = ablation::Set::Of({std::string(ablation::kSubagent)});
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  for (const char* name :
       {"spawn_agents", "read_subagent_result", "explore", "research", "review", "security_review"}) {
    EXPECT_EQ(built->tools->Get(name), nullptr) << name;
  }
  const std::string want = "subagent skill \"explore\" is disabled for this run (subagent ablation arm)";
  for (const char* name : {"run_skill", "read_only_skill"}) {
    tool::ToolPtr t = built->tools->Get(name);
    ASSERT_NE(t, nullptr) << name;
    Result<std::string> ran = t->Execute(Background(), R"({"name":"explore","arguments":"look around"})");
    const std::string text = ran.ok() ? *ran : ran.error().Message();
    EXPECT_NE(text.find(want), std::string::npos) << name << ": " << text;
  }
  // The user's own /explore through the controller is refused the same way.
  Result<std::string> typed = built->controller->RunSubagentProfile(Background(), "explore", "look around", false);
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().Message().find(want), std::string::npos) << typed.error().Message();
  built->controller->Close();
}

}  // namespace
}  // namespace tw::boot
