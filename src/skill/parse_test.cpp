/*
 * Pins what skill text turns into, field by field, and what gets folded into a body. Most record
 * checks feed short texts through the parse helper, which normalises first and asks for no marker;
 * those about refusal and markers call parseSkillText directly with text that has only "\n" line
 * ends. One test writes bodies out with RenderSkillFile and reads them back, and the folding test
 * works on real files in a temporary folder. No state is shared between tests.
 */
#include "skill/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontmatter/frontmatter.h"
#include "skill/mutate.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed parse is reported and an empty Skill returned, so the caller's own checks run on
// instead of reading an empty optional. No marker is asked for, so texts without one still parse.
Skill parse(std::string_view text, std::string_view default_name = "deploy", bool body = false) {
  std::optional<Skill> s = parseSkillText(normalizeSkillText(text), default_name, false, body);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Skill{});
}

TEST(SkillParseTest, KeysAndValueForms) {
  struct Case {
    std::string front;
    std::string Skill::* field;
    std::string want;
  } cases[] = {
      {"runAs: Subagent", &Skill::RunAs, "inline"},
      {"runas: subagent", &Skill::RunAs, "subagent"},
      {"context: FORK", &Skill::RunAs, "subagent"},
      {"agent: reviewer", &Skill::RunAs, "subagent"},
      {"description: x", &Skill::RunAs, "inline"},
      {"invocation: Manual", &Skill::Invocation, "manual"},
      {"invocation: never", &Skill::Invocation, "auto"},
      {"description: x", &Skill::Invocation, "auto"},
      {"auto-use: Prefer", &Skill::AutoUse, "prefer"},
      {"auto-use: always", &Skill::AutoUse, ""},
      {"cost: MEDIUM", &Skill::Cost, "medium"},
      {"name: release-notes", &Skill::Name, "release-notes"},
      {"name: release notes", &Skill::Name, "deploy"},
      {"description: '  Deploy it  '", &Skill::Description, "Deploy it"},
      {"model: gpt-5\neffort: high", &Skill::Effort, "high"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse("---\n" + c.front + "\n---\nbody\n").*c.field, c.want) << c.front;
  }
  EXPECT_TRUE(parse("---\nread-only: YES\n---\n").ReadOnly);
  // Being a number other than 0 is not enough: of the digits only "1" is true.
  EXPECT_FALSE(parse("---\nread-only: 2\n---\n").ReadOnly);
  EXPECT_THAT(parse("---\ntools: Read, Grep\n---\n").AllowedTools, ElementsAre("Read", "Grep"));
  // The outer double quotes make YAML pass the brackets on as plain text, so parseCSVFrontmatter
  // has to unwrap them, strip the inner quotes and drop the empty item after the last comma. A
  // "tools" key beside a filled "allowed-tools" is ignored.
  EXPECT_THAT(parse("---\nallowed-tools: \"[read_file, 'grep', ]\"\ntools: x\n---\n").AllowedTools,
              ElementsAre("read_file", "grep"));
  EXPECT_THAT(parse("---\ntriggers:\n  - deploy now\n  - ship\n---\n").Triggers, ElementsAre("deploy now", "ship"));
  Skill p = parse("---\nprofiles: Economy, full, fast, economy\n---\n");
  EXPECT_THAT(p.Profiles, ElementsAre("economy"));
  EXPECT_THAT(p.InvalidProfiles, ElementsAre("full", "fast"));
}

TEST(SkillParseTest, ByteOrderMarkAndCRLFParseAsThePlainForm) {
  const std::string plain = "---\nname: lint\ndescription: Lint it\n---\n\nRun the linter.\n";
  const std::string dressed = "\xEF\xBB\xBF---\r\nname: lint\r\ndescription: Lint it\r\n---\r\n\r\nRun the linter.\r\n";
  EXPECT_EQ(parse(dressed, "x", true), parse(plain, "x", true));
  EXPECT_EQ(parse(plain, "x", true).Body, "Run the linter.");
}

// The file is normalised once, as a memory file is: a "\r" before "\r\n"
// stays in the body, and a body the editor writes reads back unchanged.
TEST(SkillParseTest, BodiesKeepTheirCarriageReturns) {
  // The first "\r\r\n" loses one "\r" and the later "\r\n" loses its own; a second pass would give
  // "a\nb\nc".
  EXPECT_EQ(parse("---\nname: x\n---\na\r\r\nb\r\nc", "x", true).Body, "a\r\nb\nc");
  // Reading turns "\r\n" into "\n", so a body such as "a\r\nb" comes back whole only if the writer
  // adds a "\r" for each pair. None of the bodies starts or ends in blanks, because the parser
  // trims them.
  for (const std::string body : {"-\r\r\n9", "a\r\nb", "a\r\r\r\nb", "a\rb", "x\r\n\r\ny", "plain\nlines"}) {
    const std::string file = RenderSkillFile("cr", "d", body, "inline", "", "", {}, false, "", "");
    EXPECT_EQ(parse(file, "x", true).Body, body) << ::testing::PrintToString(body);
  }
}

// Front matter over the size bound reads as broken YAML does (no keys) and
// says so; the keys the parser never reads cost nothing.
TEST(SkillParseTest, FrontMatterOverTheBound) {
  std::string front = "---\ndescription: d\ns: &x [";
  // The list is anchored as x, so each "*x" stands for all 2000 items: a hundred of them make
  // 200,000 items out of a short text.
  for (int i = 0; i < 2000; ++i) front += i ? ", ab" : "ab";
  front += "]\n";
  std::string many = front;
  for (int k = 0; k < 100; ++k) many += "k" + std::to_string(k) + ": *x\n";
  Error refused;
  std::optional<Skill> s = parseSkillText(many + "---\nbody", "deploy", false, true, &refused);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Is(refused, frontmatter::kErrTooLarge));
  EXPECT_EQ(s->Name, "deploy");
  EXPECT_EQ(s->Description, "");
  EXPECT_EQ(s->Body, "body");
  // One alias of the same list stays within the bound. The variable refused still holds the first
  // call's error, so the check below also shows that an accepted text clears it.
  s = parseSkillText(front + "k: *x\n---\nbody", "deploy", false, false, &refused);
  ASSERT_TRUE(s);
  EXPECT_FALSE(refused);
  EXPECT_EQ(s->Description, "d");
}

TEST(SkillParseTest, MarkersOfFlatFiles) {
  struct Case {
    std::string text;
    bool skill;
  } cases[] = {
      {"---\ntitle: x\n---\nbody", false},
      {"---\ndescription:\n---\nbody", true},
      {"---\nDescription: x\n---\nbody", true},
      {"---\nname: [unclosed\n---\nbody", true},  // broken YAML: the raw line still counts
      {"no front matter", false},
      {"---\nnested:\n  cost: low\n---\n", true},
  };
  for (const Case& c : cases) {
    std::optional<Skill> s = parseSkillText(c.text, "note", true, false);
    EXPECT_EQ(s.has_value(), c.skill) << c.text;
  }
  std::optional<Skill> bare = parseSkillText("---\ndescription:\n---\nbody", "note", true, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Description, "");
}

TEST(SkillParseTest, ListValueForm) {
  EXPECT_THAT(parseCSVFrontmatter(""), IsEmpty());
  EXPECT_THAT(parseCSVFrontmatter(" [a, \"b\" ,, 'c'] "), ElementsAre("a", "b", "c"));
  EXPECT_THAT(parseCSVFrontmatter("a, a"), ElementsAre("a", "a"));
}

TEST(SkillParseTest, AgentFileConversion) {
  Skill s;
  // "Read" and "read" meet in "read_file" and leave one entry; "Task" has no mapping and passes
  // through.
  s.AllowedTools = {"Read", "WebFetch", "Task", "read"};
  s.Model = "Sonnet";
  applyAgentFileConversion(s);
  EXPECT_THAT(s.AllowedTools, ElementsAre("read_file", "web_fetch", "Task"));
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.RunAs, "subagent");
  EXPECT_EQ(s.Invocation, "manual");
  Skill g;
  g.Model = "gpt-5";
  applyAgentFileConversion(g);
  EXPECT_EQ(g.Model, "gpt-5");
}

TEST(SkillParseTest, SlashNames) {
  EXPECT_EQ((Skill{.Name = "lint", .Plugin = "acme"}).SlashName(), "acme:lint");
  EXPECT_EQ((Skill{.Name = "reviewer", .Plugin = "acme", .SlashPrefix = "acme:agent"}).SlashName(),
            "acme:agent:reviewer");
  // A blank prefix counts as none, so the plugin name is used.
  EXPECT_EQ((Skill{.Name = "x", .Plugin = "acme", .SlashPrefix = " "}).SlashName(), "acme:x");
  EXPECT_EQ((Skill{.Name = "x"}).SlashName(), "x");
}

TEST(SkillParseTest, FoldsReferencesAndListsScripts) {
  testing::TempDir dir;
  dir.WriteFile("deploy/SKILL.md", "---\ndescription: d\n---\nBody");
  dir.WriteFile("deploy/references/B.md", " Bee \n");
  dir.WriteFile("deploy/references/a.MD", "Ay");
  dir.WriteFile("deploy/references/c.md", "");
  dir.WriteFile("deploy/references/notes.txt", "no");
  // Folders are not searched deeper, so this file must not appear.
  dir.WriteFile("deploy/references/deep/x.md", "no");
  dir.WriteFile("deploy/scripts/run", "");
  // Empty scripts are listed all the same, as their content is not looked at.
  dir.WriteFile("deploy/scripts/build.SH", "");
  dir.WriteFile("deploy/scripts/.hidden.sh", "");
  dir.WriteFile("deploy/scripts/tool.exe", "");
  const std::string path = dir.Join("deploy/SKILL.md");
  const std::string scripts = dir.Join("deploy/scripts");
  // Byte order puts "B" before "a", and the scripts section comes last because that call wraps the
  // other.
  EXPECT_EQ(loadBodyWithScripts(path, loadBodyWithReferences(path, "Body")),
            "Body\n\n## Reference: B\n\nBee\n\n## Reference: a\n\nAy\n\n## Scripts\n\nRun a listed script with bash "
            "using the exact path shown below; quote the path if it contains spaces.\n\n- `" +
                scripts + "/build.SH`\n- `" + scripts + "/run`\n");
  // Only a file named exactly SKILL.md folds anything in.
  EXPECT_EQ(loadBodyWithReferences(dir.Join("deploy/skill.md"), "Body"), "Body");
}

}  // namespace
}  // namespace tw::skill
