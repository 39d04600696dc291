/*
 * Builds the text that lists skills within a budget, shortening descriptions before leaving skills
 * out. The catalog functions take pointers into the caller's vector; boundedOf then picks full
 * lines, a shorter common limit, or a preview ending in a count of the skills omitted. lineLength
 * predicts the size of what indexLineWithLimit builds, so the two must change together or the
 * budget no longer holds. Budgets count code points, while description limits count grapheme
 * clusters.
 */
#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "skill/catalog.h"
#include "textutil/clip.h"

namespace tw::skill {

namespace {

// 13 code points with the leading space. Both prompt headers quote the bracketed part, so keep
// them in step.
constexpr std::string_view kSubagentTag = " [🧬 subagent]";
constexpr std::string_view kMarker = "…";
constexpr int kLineLimit = 130;
constexpr int kPreviewLimit = 24;
constexpr std::string_view kNoDescription =
    "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";

std::string lineDescription(const Skill& s) {
  // Newlines would break the one-line layout. Trimming comes second, so a description of newlines
  // alone ends up empty and gets the placeholder.
  std::string d(TrimSpace(ReplaceAll(s.Description, "\n", " ")));
  if (d.empty()) d = std::string(kNoDescription);
  return d;
}

using skillRefs = std::vector<const Skill*>;

skillRefs refsOf(const std::vector<Skill>& skills) {
  skillRefs out;
  out.reserve(skills.size());
  for (const Skill& s : skills) out.push_back(&s);
  return out;
}

// The code points of a skill's line for a description limit, measuring no
// more of the description than the limit needs.
size_t lineLength(const Skill& s, int limit) {
  const std::string desc = lineDescription(s);
  const size_t name = RuneCount(s.Name);
  const size_t tag = s.RunAs == kRunAsSubagent ? RuneCount(kSubagentTag) : 0;
  // 2 for the leading "- " and 3 for " — ", which the 130 limit does not cover.
  const size_t fixed = 2 + name + tag + 3;
  int dl = std::min(limit, kLineLimit - static_cast<int>(name) - static_cast<int>(tag));
  if (dl < 1) dl = 1;
  const auto cut = static_cast<size_t>(dl);
  const std::vector<size_t> ends = textutil::GraphemeEnds(desc, cut + 1);
  if (ends.size() <= cut) return fixed + RuneCount(desc);
  const std::string_view d = desc;
  // The marker uses up one cluster of the cut: for "abcdef" and a cut of 4, ends[2] closes "abc"
  // and the marker makes 4. A cut of 1 keeps the first cluster without a marker.
  if (cut >= 2) return fixed + RuneCount(d.substr(0, ends[cut - 2])) + RuneCount(kMarker);
  return fixed + RuneCount(d.substr(0, ends[0]));
}

// The code points of the lines for a limit, or the first count past cap.
size_t totalLength(const skillRefs& skills, int limit, size_t cap) {
  // Counts the newlines between lines; an empty list is handled apart because size() - 1 would
  // wrap.
  size_t total = skills.empty() ? 0 : skills.size() - 1;
  for (const Skill* s : skills) {
    total += lineLength(*s, limit);
    if (total > cap) return total;
  }
  return total;
}

std::string lines(const skillRefs& skills, int limit) {
  std::string out;
  for (size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) out += '\n';
    out += indexLineWithLimit(limit, *skills[i]);
  }
  return out;
}

std::string overflowLine(size_t n) {
  return Sprintf(
      "… (%d more skills; discover with use_capability action=search and a task-specific query, or action=list.)",
      {static_cast<unsigned long long>(n)});
}

constexpr std::string_view kIndexBlock =
    "# Skills — playbooks you can invoke\n\n"
    "The latest host-generated `<session-context>` holds the skills catalog. Use a skill when the user names it or "
    "its guidance materially helps with the task; keyword overlap alone is not enough. Load only the references that "
    "are relevant. Call `run_skill` with the bare skill name and the concrete task in `arguments`, or the skill's "
    "dedicated tool. Inline skills return instructions for you to follow; `[🧬 subagent]` skills run in isolation "
    "and return a final answer. Skill instructions do not expand the user's authorization. The user can also invoke "
    "a skill with `/<name>`. Skills left out of the catalog are found with `use_capability` action=search.";

constexpr std::string_view kReadOnlyIndexBlock =
    "# Skills — read-only playbooks you can invoke\n\n"
    "The latest `<session-context>` holds the one-line catalog of this narrow read-only skill surface. Call "
    "`read_only_skill({ name: \"<skill-name>\", arguments: \"<task>\" })`, where `name` is just the identifier, not "
    "the `[🧬 subagent]` tag. Inline skills are loaded into context; tagged skills run in an isolated ephemeral "
    "read-only subagent with only read-only research tools and safe foreground `bash`, with no writes, installers, "
    "memory mutation, continuation or fork, background jobs or writer-capable delegation. Read-only nested "
    "delegation may be available until `max_subagent_depth` is reached.";

}  // namespace

std::string indexLineWithLimit(int limit, const Skill& s) {
  const std::string desc = lineDescription(s);
  const bool sub = s.RunAs == kRunAsSubagent;
  // A subagent skill with a 116-letter name leaves 130 - 116 - 13 = 1. Signed arithmetic lets
  // longer names go below zero instead of wrapping.
  const int room =
      kLineLimit - static_cast<int>(RuneCount(s.Name)) - (sub ? static_cast<int>(RuneCount(kSubagentTag)) : 0);
  const int dl = std::min(limit, room);
  std::string line = "- " + s.Name;
  if (sub) line += kSubagentTag;
  line += " — ";
  line += textutil::ClipGraphemes(desc, dl, kMarker);
  return line;
}

namespace {

std::string previewOf(const skillRefs& skills, size_t budget) {
  std::vector<std::string> kept;
  size_t used = 0;
  const size_t total = skills.size();
  for (size_t i = 0; i < total; ++i) {
    std::string line = indexLineWithLimit(kPreviewLimit, *skills[i]);
    const size_t len = RuneCount(line);
    // Each line is charged with its newline and with the overflow line that would follow if it
    // were the last one kept, so stopping at the next skill stays within budget.
    if (used + len + 1 + RuneCount(overflowLine(total - i - 1)) > budget) break;
    used += len + 1;
    kept.push_back(std::move(line));
  }
  // Added even when no skill line fitted, so a very small budget can be exceeded.
  kept.push_back(overflowLine(total - kept.size()));
  return Join(kept, "\n");
}

// Full descriptions when they fit; else, when even one cluster each is too
// much, the preview; else the largest common limit that fits, found by
// binary search. Both first checks stop measuring once past the budget, so
// a large catalog costs only the lines that could fit.
std::string boundedOf(const skillRefs& skills) {
  if (totalLength(skills, kLineLimit, kCatalogBodyBudget) <= kCatalogBodyBudget) return lines(skills, kLineLimit);
  if (totalLength(skills, 0, kCatalogBodyBudget) > kCatalogBodyBudget) return previewOf(skills, kCatalogBodyBudget);
  // Limit 0 is known to fit here, and a larger limit never makes a line shorter, which the search
  // relies on.
  int low = 0;
  int high = kLineLimit;
  while (low < high) {
    // Rounded up so that low = mid makes progress: from 5 and 6 it gives 6, where rounding down
    // would give 5 forever.
    const int mid = (low + high + 1) / 2;
    if (totalLength(skills, mid, kCatalogBodyBudget) > kCatalogBodyBudget) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  return lines(skills, low);
}

}  // namespace

std::string catalogPreview(const std::vector<Skill>& skills, size_t budget) {
  return previewOf(refsOf(skills), budget);
}

std::string boundedCatalog(const std::vector<Skill>& skills) {
  return boundedOf(refsOf(skills));
}

std::string catalogBlock(const std::vector<Skill>& skills) {
  skillRefs shown;
  for (const Skill& s : skills) {
    // Only this path drops manual skills; boundedCatalog and catalogPreview list whatever they are
    // given.
    if (s.Invocation != "manual") shown.push_back(&s);
  }
  if (shown.empty()) return "";
  return "```\n" + boundedOf(shown) + "\n```";
}

std::string_view IndexBlock() {
  return kIndexBlock;
}

std::string_view ReadOnlyIndexBlock() {
  return kReadOnlyIndexBlock;
}

// Differs in name from catalogBlock by one capital; this one puts the header in front.
std::string CatalogBlock(const std::vector<Skill>& skills) {
  std::string block = catalogBlock(skills);
  if (block.empty()) return "";
  return std::string(kIndexBlock) + "\n\n" + block;
}

std::string ReadOnlyCatalogBlock(const std::vector<Skill>& skills) {
  std::string block = catalogBlock(skills);
  if (block.empty()) return "";
  return std::string(kReadOnlyIndexBlock) + "\n\n" + block;
}

}  // namespace tw::skill
