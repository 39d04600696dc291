/*
 * Checks which owner a slash name resolves to, where a built-in moves when its name is taken, and
 * how extension action words and arguments are parsed. The ownership test adds skills and commands
 * step by step to the same two lists, so each expectation depends on the additions before it. The
 * other tests are independent and work on fixed inputs.
 */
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
  // The skill that answers to "docs" is still in the list; the command takes over because commands
  // are searched first.
  commands.push_back(command::Command{.Name = "docs"});
  EXPECT_EQ(ResolveSlashCommandOwner("/docs", commands, skills), 2);
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:docs");
  // This skill's prefix and name give "tarnwick:docs", so the built-in moves on to the second
  // qualified form. The command added next takes that one too, and the numbered names start at 2.
  skills.push_back(skill::Skill{.Name = "docs", .SlashPrefix = "tarnwick"});
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:builtin:docs");
  commands.push_back(command::Command{.Name = "tarnwick:builtin:docs"});
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", commands, skills), "tarnwick:builtin:docs:2");
  EXPECT_TRUE(IsBuiltinDocsSlash("/tarnwick:builtin:docs:2", commands, skills));
  EXPECT_EQ(ResolvedBuiltinSlashName("model", commands, skills), "model");
}

TEST(MemoryCompletionData, NoSetNoData) {
  auto [refs, archives] = MemoryCompletionData(nullptr);
  EXPECT_TRUE(refs.empty());
  EXPECT_TRUE(archives.empty());
}

}  // namespace
TEST(ExtensionActions, ArgumentsAndMatching) {
  EXPECT_FALSE(ParseExtensionActionArgs({}).has_value());
  // "a=" comes after "a=1" and replaces its value with an empty one; "k=v=w" is split at its first
  // "=". "b", "y" and "=z" are numbered 1 to 3 among themselves, whatever named words stand
  // between them.
  const auto args = ParseExtensionActionArgs({"a=1", "b", "x=2", "y", "=z", "a=", "k=v=w"});
  ASSERT_TRUE(args.has_value());
  const std::map<std::string, std::string> want = {{"a", ""},     {"x", "2"},    {"k", "v=w"},
                                                   {"arg1", "b"}, {"arg2", "y"}, {"arg3", "=z"}};
  EXPECT_EQ(*args, want);
  const std::vector<ExtensionActionView> actions = {{"lint", "run-all", "Run all", "/lint:run-all"},
                                                    {"lint", "fix", "Fix", "/lint:fix"}};
  // The rejected words cover an upper-case action, an empty action, an empty or blank plug-in
  // part, a missing slash, an unlisted plug-in, a second colon and no colon.
  const struct {
    const char* word;
    const char* want;  // the matched action, "" for none
  } cases[] = {{"/lint:fix", "fix"},   {"/lint:run-all", "run-all"},
               {"/lint:Fix", ""},      {"/lint:", ""},
               {"/:fix", ""},          {"/ :fix", ""},
               {"lint:fix", ""},       {"/other:fix", ""},
               {"/lint:fix:more", ""}, {"/lint", ""}};
  for (const auto& c : cases) {
    std::optional<ExtensionActionView> m = MatchExtensionAction(actions, c.word);
    EXPECT_EQ(m ? m->ActionID : "", c.want) << c.word;
  }
}

}  // namespace tw::control
