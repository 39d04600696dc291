/*
 * Checks the string resolution around subagent models: key spellings, blank handling, parent
 * qualification and the "task" defaults. The cases work on plain maps and hand-built config
 * values, so no session service or store is needed.
 */
#include "boot/subagent_store.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tw::boot {
namespace {

TEST(SubagentModelKeysTest, DashesAndUnderscoresAnswerForEachOther) {
  EXPECT_EQ(SubagentModelKeys("code-reviewer"), (std::vector<std::string>{"code-reviewer", "code_reviewer"}));
  EXPECT_EQ(SubagentModelKeys(" code_reviewer "), (std::vector<std::string>{"code_reviewer", "code-reviewer"}));
  EXPECT_EQ(SubagentModelKeys("task"), (std::vector<std::string>{"task"}));
  EXPECT_TRUE(SubagentModelKeys("  ").empty());

  // The stored key has an underscore and a padded value, so the dashed name finds it only through
  // its second key and must get it back trimmed.
  const std::map<std::string, std::string> models = {{"code_reviewer", " p/m "}, {"blank", " "}};
  EXPECT_EQ(lookupByKeys(models, "code-reviewer"), "p/m");
  EXPECT_EQ(lookupByKeys(models, "code_reviewer"), "p/m");
  EXPECT_EQ(lookupByKeys(models, "blank"), "");
  EXPECT_EQ(firstNonEmpty({" ", "", " a ", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

TEST(SubagentModelKeysTest, AChildsBareModelIsQualifiedByItsParent) {
  config::Config cfg;
  config::ProviderEntry a;
  a.name = "A";
  // "B" is both a model of provider A and the name of the second provider, which sets up the name
  // clash checked below.
  a.models = {"m1", "m2", "B"};
  config::ProviderEntry b;
  b.name = "B";
  b.model = "x";
  cfg.providers = {a, b};
  EXPECT_EQ(childModelRef(&cfg, &a, " m2 "), "A/m2");
  EXPECT_EQ(childModelRef(&cfg, &a, "m3"), "m3");
  EXPECT_EQ(childModelRef(&cfg, &a, "A"), "A");
  // A provider's name stays a provider's name.
  EXPECT_EQ(childModelRef(&cfg, &a, "B"), "B");
  EXPECT_EQ(childModelRef(&cfg, &a, "B/x"), "B/x");
  EXPECT_EQ(childModelRef(&cfg, nullptr, "m2"), "m2");
}

TEST(SubagentModelKeysTest, TheGeneralWorkerTakesTheTaskEntries) {
  config::Config cfg;
  cfg.agent.subagent_model = "p/m";
  EXPECT_EQ(generalSubagent(cfg, "low").model, "p/m");
  EXPECT_EQ(generalSubagent(cfg, "low").effort, "low");
  // From here the "task" entries must win over both the general model and the effort passed in.
  cfg.agent.subagent_models["task"] = " q/n ";
  cfg.agent.subagent_efforts["task"] = "high";
  EXPECT_EQ(generalSubagent(cfg, "low").model, "q/n");
  EXPECT_EQ(generalSubagent(cfg, "low").effort, "high");
}

}  // namespace
}  // namespace tw::boot
