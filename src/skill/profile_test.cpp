/*
 * Checks the two validators behind the profile editor by comparing their whole messages, where an
 * empty message means acceptance. The name test is a plain table. The other test starts from a
 * record and a file that pass, then spoils a fresh copy for each case, so the expected text also
 * shows which check speaks first. It writes real files because the front matter is read from disk.
 */
#include "skill/profile.h"

#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

// Case matters, so Help passes while help is reserved, and mcp_x with its single underscore passes
// while mcp__ alone does not. The name acme:lint fails on its colon, although it is not in the
// taken list.
TEST(SubagentProfileName, Table) {
  const std::vector<std::string> taken = {"lint", "acme:fmt"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Help", ""},
      {"mcp_x", ""},
      {"reviewer", ""},
      {"help", "\"help\" is reserved by the slash command namespace"},
      {"mcp__x", "\"mcp__x\" is reserved by the slash command namespace"},
      {"mcp__", "\"mcp__\" is reserved by the slash command namespace"},
      {"lint", "\"lint\" already exists in the slash command namespace"},
      {"acme:lint", "invalid name \"acme:lint\" — use letters, digits, '_', '-', '.'"},
      {"", "invalid name \"\" — use letters, digits, '_', '-', '.'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateSubagentProfileName(c.name, taken).Message(), c.want) << c.name;
}

TEST(EditableSubagentProfile, Checks) {
  tw::testing::TempDir tmp;
  // The accepted file holds the key unused without a value, which shows that an empty key is no
  // reason to refuse.
  tmp.WriteFile("p/SKILL.md",
                "---\nname: p\ndescription: d\ninvocation: manual\nrunAs: subagent\n"
                "allowed-tools: [grep]\nunused:\n---\nBody\n");
  tmp.WriteFile("flat.md", "---\nname: flat\ntools: [grep]\n---\nBody\n");
  tmp.WriteFile("nested.md", "---\nname: n\nmeta:\n  owner: me\n---\nBody\n");
  // A description of 70000 bytes takes the front matter past the limit of 65536, so it cannot be
  // read.
  tmp.WriteFile("large.md", "---\nname: n\ndescription: " + std::string(70000, 'd') + "\n---\nBody\n");
  Skill s;
  s.Name = "p";
  s.RunAs = "subagent";
  s.Invocation = "manual";
  s.Scope = "project";
  s.Path = tmp.Join("p/SKILL.md");
  EXPECT_FALSE(ValidateEditableSubagentProfile(s));

  struct Case {
    std::function<void(Skill&)> change;
    std::string want;
  } cases[] = {
      {[](Skill& k) { k.RunAs = "inline"; },
       "\"p\" is not a subagent profile (runAs is not \"subagent\") — manage it as a skill file instead"},
      {[](Skill& k) {
         // Both fields are wrong here and the expected text names only the invocation, which pins
         // that check ahead of the scope check.
         k.Invocation = "auto";
         k.Scope = "builtin";
       },
       "\"p\" was not created by a subagent profile editor (invocation is not \"manual\") — manage it as a skill file "
       "instead"},
      {[](Skill& k) { k.Scope = "custom"; },
       "\"p\" is scope \"custom\" and cannot be edited as a project/global subagent profile"},
      {[](Skill& k) { k.Path = "(builtin)"; }, "\"p\" has no editable file"},
      {[&](Skill& k) { k.Path = tmp.Join("flat.md"); },
       "\"p\" carries frontmatter this editor does not manage (tools) and would silently drop — edit it as a skill "
       "file instead"},
      // Front matter it cannot read at all would be lost too.
      {[&](Skill& k) { k.Path = tmp.Join("large.md"); },
       "\"p\" carries frontmatter this editor cannot read (front matter is larger than 65536 bytes once its aliases "
       "are expanded) and would silently drop — edit it as a skill file instead"},
      {[&](Skill& k) { k.Path = tmp.Join("nested.md"); },
       "\"p\" carries frontmatter this editor does not manage (meta) and would silently drop — edit it as a skill "
       "file instead"},
  };
  for (const Case& c : cases) {
    // The change is made to a copy, so s is still the accepted record after the loop.
    Skill k = s;
    c.change(k);
    const std::string got = ValidateEditableSubagentProfile(k).Message();
    if (c.want.find("(meta)") != std::string::npos) {
      // Any one unmanaged key may be named.
      EXPECT_TRUE(got.find("(meta)") != std::string::npos || got.find("(owner)") != std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // This step comes last because the directory stays on disk beside the file of s and would turn
  // the earlier success into this refusal. An empty file inside it is enough.
  tmp.WriteFile("p/references/.keep", "");
  EXPECT_EQ(ValidateEditableSubagentProfile(s).Message(),
            "\"p\" has a references/ directory whose content is folded into the body at load time — editing here "
            "would bake it into the main file; edit it as a skill file instead");
}

}  // namespace
}  // namespace tw::skill
