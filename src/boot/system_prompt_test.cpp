/*
 * Pins the exact text that the finishing step and the planner prompt produce, with implicit skills
 * on and off. Expected strings are built from the same skill and planner functions the code calls,
 * so the cases test joining and spacing more than wording.
 */
#include "boot/system_prompt.h"

#include <gtest/gtest.h>

#include "agent/planner_prompt.h"
#include "base/strings.h"
#include "config/config.h"
#include "skill/catalog.h"

namespace tw::boot {
namespace {

TEST(SystemPromptTest, TheSkillsBlockEndsThePromptOnlyWithImplicitInvocation) {
  config::ProviderEntry e;
  e.name = "local";
  e.kind = "openai";
  e.model = "m";
  const std::string with = finishSystemPrompt("base", true, &e);
  EXPECT_EQ(with, "base\n\n" + std::string(skill::IndexBlock()));
  EXPECT_TRUE(with.find("\n\n# Skills — playbooks you can invoke\n\n") != std::string::npos);
  EXPECT_EQ(finishSystemPrompt("base", false, &e), "base");
}

TEST(SystemPromptTest, ThePlannersContextHoldsTheMemoryAndTheReadOnlySkills) {
  const std::string fixed = agent::PlannerPromptWithContext("");
  const std::string block(skill::ReadOnlyIndexBlock());
  EXPECT_EQ(plannerSystemPrompt("", false), fixed);
  // Blank memory must leave no stray separator between the heading and the skills block.
  EXPECT_EQ(plannerSystemPrompt("  ", true), fixed + "\n\n# Planning context\n\n" + block);
  EXPECT_EQ(plannerSystemPrompt(" memory \n", true), fixed + "\n\n# Planning context\n\nmemory\n\n" + block);
  EXPECT_EQ(plannerSystemPrompt("memory", false), fixed + "\n\n# Planning context\n\nmemory");
  // Position 0 means the block has to start with this heading.
  EXPECT_EQ(block.rfind("# Skills — read-only playbooks you can invoke", 0), 0u);
}

}  // namespace
}  // namespace tw::boot
