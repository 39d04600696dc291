/*
 * Checks the catalog text from single lines up to lists far over budget. Small cases compare exact
 * strings, which pins the clipping, the tag and the placeholder. The large cases build synthetic
 * skills that force each way of shrinking: a common shorter limit, the preview, and the overflow
 * line alone. Sizes are compared in code points, as the budget is.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "skill/builtin.h"
#include "skill/catalog.h"
#include "skill/invocation.h"
#include "textutil/clip.h"

namespace tw::skill {
namespace {

Skill named(std::string name, std::string description, std::string run_as = "inline") {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.RunAs = std::move(run_as);
  return s;
}

std::vector<std::string> linesOf(const std::string& block) {
  return Split(block, "\n");
}

TEST(CatalogBlockTest, TheBuiltinsInAFence) {
  std::vector<Skill> skills = builtinSkills();
  // catalogBlock keeps the order it is given, so the caller has to sort.
  std::sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  const std::string block = catalogBlock(skills);
  ASSERT_EQ(block.rfind("```\n", 0), 0u);
  ASSERT_TRUE(HasSuffix(block, "\n```"));
  // The newlines on both sides pin the whole line, so a clipped description would fail.
  EXPECT_NE(block.find("\n- explore [🧬 subagent] — Investigate repository structure or behavior in a read-only "
                       "subagent.\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("\n- init — Create or update concise project instructions"), std::string::npos);
  EXPECT_EQ(CatalogBlock(skills), std::string(IndexBlock()) + "\n\n" + block);
  EXPECT_EQ(IndexBlock().rfind("# Skills — playbooks you can invoke\n\n", 0), 0u);
  EXPECT_EQ(ReadOnlyIndexBlock().rfind("# Skills — read-only playbooks you can invoke\n\n", 0), 0u);
}

TEST(CatalogBlockTest, ManualSkillsAndNothingGiveNoBlock) {
  Skill manual = named("m", "d");
  manual.Invocation = "manual";
  EXPECT_EQ(catalogBlock({}), "");
  EXPECT_EQ(catalogBlock({manual}), "");
  EXPECT_EQ(CatalogBlock({manual}), "");
  EXPECT_EQ(catalogBlock({manual, named("a", "x")}), "```\n- a — x\n```");
}

TEST(CatalogBlockTest, IndexLines) {
  EXPECT_EQ(indexLineWithLimit(130, named("a", " two\nlines ")), "- a — two lines");
  EXPECT_EQ(indexLineWithLimit(130, named("a", "\n\n")),
            "- a — (no description — frontmatter is missing a \"description:\" line; tell the user to add one)");
  EXPECT_EQ(indexLineWithLimit(4, named("a", "abcdef")), "- a — abc…");
  // A name and tag of 129 code points leave one cluster, without the marker.
  const std::string long_name(116, 'n');
  // "e" and the combining accent are two code points but one cluster, so they must stay together
  // when a single cluster is left.
  EXPECT_EQ(indexLineWithLimit(130, named(long_name, "e\xCC\x81xyz", "subagent")),
            "- " + long_name + " [🧬 subagent] — e\xCC\x81");
}

TEST(CatalogBlockTest, ManyLongDescriptionsShareTheLargestLimitThatFits) {
  std::vector<Skill> skills;
  for (int i = 0; i < 300; ++i) {
    // Each repeat is 7 clusters but 8 code points, so a mix-up of the two units would show. With
    // 300 skills even the shortest lines take at least 14 code points each, 4200 in all.
    skills.push_back(named(Sprintf("skill-%d", {i}), Repeat("e\xCC\x81 word ", 40), i % 3 ? "inline" : "subagent"));
  }
  const std::string block = catalogBlock(skills);
  EXPECT_LE(RuneCount(block), 4000u);
  // Cuts the 4 bytes of each fence with its newline.
  const std::string body = block.substr(4, block.size() - 8);
  // Over budget even at limit 0, so this is the preview.
  EXPECT_TRUE(HasPrefix(linesOf(body).back(), "… ("));

  // 30 skills fit with a shorter common limit: the largest one.
  skills.resize(40);
  // The first 40 skills are left, few enough for the common-limit search to apply.
  const std::string bounded = boundedCatalog(skills);
  ASSERT_LE(RuneCount(bounded), kCatalogBodyBudget);
  auto at = [&](int limit) {
    std::vector<std::string> out;
    for (const Skill& s : skills) out.push_back(indexLineWithLimit(limit, s));
    return Join(out, "\n");
  };
  int best = -1;
  // Tries every limit in turn, so the last one that fits is the answer the binary search must
  // reach.
  for (int l = 0; l <= 130; ++l) {
    if (RuneCount(at(l)) <= kCatalogBodyBudget) best = l;
  }
  // Makes sure the best limit lies strictly inside the range, so neither end can pass by accident.
  ASSERT_GT(best, 0);
  ASSERT_LT(best, 130);
  EXPECT_EQ(bounded, at(best));
}

TEST(CatalogBlockTest, AHugeCatalogEndsWithTheOverflowLine) {
  std::vector<Skill> skills;
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    // Padding to four digits keeps the names in sorted order. The longest description has 22
    // clusters, so the preview's limit of 24 clips none.
    skills.push_back(named("skill-" + std::string(4 - n.size(), '0') + n, "Does thing number " + n));
  }
  const std::string block = catalogBlock(skills);
  EXPECT_LE(RuneCount(block), 4000u);
  std::vector<std::string> lines = linesOf(block);
  ASSERT_GE(lines.size(), 3u);
  const size_t kept = lines.size() - 3;  // fences and the overflow line
  EXPECT_EQ(lines[lines.size() - 2],
            Sprintf("… (%d more skills; discover with use_capability action=search and a task-specific query, or "
                    "action=list.)",
                    {static_cast<int>(2000 - kept)}));
  EXPECT_EQ(lines[1], "- skill-0000 — Does thing number 0");
  // Not one line fits: the overflow line alone names them all.
  std::vector<Skill> wide;
  // A preview line here needs 2 + 64 + 3 + 24 = 93 code points, well over the budget of 50.
  for (int i = 0; i < 3; ++i) wide.push_back(named(std::string(64, 'a' + i), std::string(4000, 'x')));
  EXPECT_EQ(catalogPreview(wide, 50),
            "… (3 more skills; discover with use_capability action=search and a "
            "task-specific query, or action=list.)");
}

}  // namespace
}  // namespace tw::skill
