/*
 * Tests the embedded content through its public functions. The first two tests read the real
 * embedded files: the guide's parsed fields, and how ReadReference tells malformed paths from
 * absent pages. The last one gives the parser its own small texts to check naming.
 */
#include "skill/builtincontent/builtincontent.h"

#include <gtest/gtest.h>

namespace tw::skill::builtincontent {
namespace {

constexpr std::string_view kGuide = "tarnwick-guide/SKILL.md";

TEST(BuiltinContentTest, TheGuideIsTheOneEmbeddedSkill) {
  AllResult all = All();
  ASSERT_FALSE(all.err) << all.err.Message();
  // Fatal on purpose, as indexing an empty list below would be undefined.
  ASSERT_EQ(all.skills.size(), 1u);
  const SkillMarkdown& g = all.skills[0];
  EXPECT_EQ(g.Name, "tarnwick-guide");
  EXPECT_EQ(g.Path, kGuide);
  EXPECT_EQ(g.RunAs, "inline");
  EXPECT_EQ(g.Description,
            "Diagnose missing or misconfigured Tarnwick skills, commands, hooks, MCP servers, plugins, and "
            "instructions.");
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(g.Body.rfind("# Tarnwick capability diagnostics\n", 0), 0u);
}

TEST(BuiltinContentTest, ReadReference) {
  Result<std::string> page = ReadReference(kGuide, "references/skills.md");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->rfind("# Skills\n", 0), 0u);
  // The last entry has the right folder and suffix and fails on its backslash alone.
  for (std::string_view bad : {"references/../SKILL.md", "/references/skills.md", "docs/skills.md",
                               "references/skills.txt", "references\\skills.md", "references/a\\b.md"}) {
    Result<std::string> r = ReadReference(kGuide, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "reference must name a relative references/*.md file") << bad;
  }
  for (std::string_view bad : {"tarnwick-guide/README.md", "/tarnwick-guide/SKILL.md", "../SKILL.md", ""}) {
    Result<std::string> r = ReadReference(bad, "references/skills.md");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid embedded skill path") << bad;
  }
  // Well formed but not in the tree, so it passes the checks and fails in the lookup.
  Result<std::string> none = ReadReference(kGuide, "references/none.md");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), kErrNotExist));
}

TEST(BuiltinContentTest, ANamelessSkillTakesItsFolderName) {
  // Combines a byte order mark, CRLF line ends and a header without a name.
  Result<SkillMarkdown> m = ParseSkillMarkdown("deploy/SKILL.md", "\xEF\xBB\xBF---\r\ndescription: d\r\n---\r\nBody");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Name, "deploy");
  EXPECT_EQ(m->Body, "Body");
  Result<SkillMarkdown> top = ParseSkillMarkdown("SKILL.md", "---\ndescription: d\n---\n");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().Message(), "embedded skill SKILL.md: missing name");
}

}  // namespace
}  // namespace tw::skill::builtincontent
