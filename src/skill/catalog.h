#pragma once

// The skills catalog as the model reads it: the bounded one-line-per-skill
// block that each turn's session context carries (at most 4,000 code
// points, fenced), and the fixed header texts of the system prompts.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tw::skill {

// The code points the block's body may use; the two fences add 8.
inline constexpr size_t kCatalogBodyBudget = 3992;

// The block of the enabled skills (sorted by name): manual skills left out,
// the bounded body inside a fence of three backquotes; "" with no skill.
std::string catalogBlock(const std::vector<Skill>& skills);
// The body: every description clipped to the largest common limit that
// fits the budget, else the preview.
std::string boundedCatalog(const std::vector<Skill>& skills);
// "- <name>[ [🧬 subagent]] — <description>", the description clipped to
// min(limit, 130 − name − tag) grapheme clusters (at least one) with "…".
std::string indexLineWithLimit(int limit, const Skill& s);
// Lines with 24-cluster descriptions as long as they fit, then the
// overflow line naming the skills left out.
std::string catalogPreview(const std::vector<Skill>& skills, size_t budget);

// The skills header of the executor's system prompt.
std::string_view IndexBlock();
// The header of the read-only skill surface (the planner's prompt).
std::string_view ReadOnlyIndexBlock();
// The header, a blank line and the block; "" when the block is empty.
std::string CatalogBlock(const std::vector<Skill>& skills);
std::string ReadOnlyCatalogBlock(const std::vector<Skill>& skills);

}  // namespace tw::skill
