#include "control/slash_commands.h"

#include <gtest/gtest.h>

#include "command/command.h"

namespace tw::control {
namespace {

TEST(SlashOwners, CommandsBeforeSkillsAndQualifiedBuiltinNames) {
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  EXPECT_EQ(ResolveSlashCommandOwner("", commands, skills), 0);
  EXPECT_EQ(ResolveSlashCommandOwner("/", commands, skills), 0);
  EXPECT_TRUE(IsBuiltinDocsSlash(" /docs ", commands, skills));
  EXPECT_TRUE(IsBuiltinDocsSlash("/tarnwick:docs", commands, skills));
  EXPECT_FALSE(IsBuiltinDocsSlash("/Docs", commands, skills));
  EXPECT_FALSE(IsBuiltinDocsSlash("//docs", commands, skills));

  skills.push_back(skill::Skill{.Name = "docs", .Plugin = "plugin"});
  EXPECT_EQ(ResolveSlashCommandOwner("docs", commands, skills), 0) << "plugin:docs does not claim docs";
  skills.push_back(skill::Skill{.Name = "docs"});
  EXPECT_EQ(ResolveSlashCommandOwner("/docs", commands, skills), 1);
  commands.push_back(command::Command{.Name = "docs"});
  EXPECT_EQ(ResolveSlashCommandOwner("/docs", commands, skills), 2);
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:docs");
  skills.push_back(skill::Skill{.Name = "docs", .SlashPrefix = "tarnwick"});
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:builtin:docs");
  commands.push_back(command::Command{.Name = "tarnwick:builtin:docs"});
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:builtin:docs:2");
  EXPECT_TRUE(IsBuiltinDocsSlash("/tarnwick:builtin:docs:2", commands, skills));
  EXPECT_EQ(ResolvedBuiltinSlashName("model", commands, skills), "model");
}

TEST(SlashArgs, NoTablesYetAndNoMemorySet) {
  bool called = false;
  SlashArgItemsResult r = SlashArgItemsLazy("/model gp", [&] {
    called = true;
    return ArgData{};
  });
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(called);
  auto [refs, archives] = MemoryCompletionData(nullptr);
  EXPECT_TRUE(refs.empty());
  EXPECT_TRUE(archives.empty());
}

}  // namespace
}  // namespace tw::control
