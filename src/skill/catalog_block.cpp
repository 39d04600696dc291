#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "skill/catalog.h"
#include "textutil/clip.h"

namespace tw::skill {

namespace {

constexpr std::string_view kSubagentTag = " [🧬 subagent]";
constexpr std::string_view kMarker = "…";
constexpr int kLineLimit = 130;
constexpr int kPreviewLimit = 24;
constexpr std::string_view kNoDescription =
    "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";

std::string lineDescription(const Skill& s) {
  std::string d(TrimSpace(ReplaceAll(s.Description, "\n", " ")));
  if (d.empty()) d = std::string(kNoDescription);
  return d;
}

// What the length of a skill's line depends on, measured once: the
// code points of the fixed part and, for the first clusters of the
// description, the code points they hold.
struct lineShape {
  size_t fixed = 0;            // "- " + name + tag + " — "
  int room = 0;                // 130 − name − tag, in code points
  std::vector<size_t> prefix;  // prefix[k]: code points of the first k clusters (up to 131)
  size_t clusters = 0;         // clusters measured (prefix.size() − 1)
  bool longer = false;         // the description has more clusters than measured
  size_t whole = 0;            // code points of the whole description

  // The code points of the line for a description limit.
  size_t Length(int limit) const {
    int dl = std::min(limit, room);
    if (dl < 1) dl = 1;
    const auto cut = static_cast<size_t>(dl);
    if (!longer && clusters <= cut) return fixed + whole;
    const size_t keep = cut - 1;  // the marker is one cluster
    if (keep >= 1) return fixed + prefix[keep] + RuneCount(kMarker);
    return fixed + prefix[1];
  }
};

lineShape shapeOf(const Skill& s) {
  lineShape out;
  const std::string desc = lineDescription(s);
  const size_t name = RuneCount(s.Name);
  const size_t tag = s.RunAs == kRunAsSubagent ? RuneCount(kSubagentTag) : 0;
  out.fixed = 2 + name + tag + 3;
  out.room = kLineLimit - static_cast<int>(name) - static_cast<int>(tag);
  out.whole = RuneCount(desc);
  out.prefix.push_back(0);
  std::string_view rest = desc;
  while (!rest.empty() && out.prefix.size() <= static_cast<size_t>(kLineLimit) + 1) {
    const size_t n = textutil::GraphemePrefix(rest, 1);
    out.prefix.push_back(out.prefix.back() + RuneCount(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  out.clusters = out.prefix.size() - 1;
  out.longer = !rest.empty();
  return out;
}

size_t totalLength(const std::vector<lineShape>& shapes, int limit) {
  size_t total = shapes.empty() ? 0 : shapes.size() - 1;
  for (const lineShape& sh : shapes) total += sh.Length(limit);
  return total;
}

std::string lines(const std::vector<Skill>& skills, int limit) {
  std::string out;
  for (size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) out += '\n';
    out += indexLineWithLimit(limit, skills[i]);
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
  const int room =
      kLineLimit - static_cast<int>(RuneCount(s.Name)) - (sub ? static_cast<int>(RuneCount(kSubagentTag)) : 0);
  const int dl = std::min(limit, room);
  std::string line = "- " + s.Name;
  if (sub) line += kSubagentTag;
  line += " — ";
  line += textutil::ClipGraphemes(desc, dl, kMarker);
  return line;
}

std::string catalogPreview(const std::vector<Skill>& skills, size_t budget) {
  std::vector<std::string> kept;
  size_t used = 0;
  const size_t total = skills.size();
  for (size_t i = 0; i < total; ++i) {
    std::string line = indexLineWithLimit(kPreviewLimit, skills[i]);
    const size_t len = RuneCount(line);
    if (used + len + 1 + RuneCount(overflowLine(total - i - 1)) > budget) break;
    used += len + 1;
    kept.push_back(std::move(line));
  }
  kept.push_back(overflowLine(total - (kept.size())));
  return Join(kept, "\n");
}

std::string boundedCatalog(const std::vector<Skill>& skills) {
  std::vector<lineShape> shapes;
  shapes.reserve(skills.size());
  for (const Skill& s : skills) shapes.push_back(shapeOf(s));
  if (totalLength(shapes, kLineLimit) <= kCatalogBodyBudget) return lines(skills, kLineLimit);
  if (totalLength(shapes, 0) > kCatalogBodyBudget) return catalogPreview(skills, kCatalogBodyBudget);
  int low = 0;
  int high = kLineLimit;
  while (low < high) {
    const int mid = (low + high + 1) / 2;
    if (totalLength(shapes, mid) > kCatalogBodyBudget) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  return lines(skills, low);
}

std::string catalogBlock(const std::vector<Skill>& skills) {
  std::vector<Skill> shown;
  for (const Skill& s : skills) {
    if (s.Invocation != "manual") shown.push_back(s);
  }
  if (shown.empty()) return "";
  return "```\n" + boundedCatalog(shown) + "\n```";
}

std::string_view IndexBlock() {
  return kIndexBlock;
}

std::string_view ReadOnlyIndexBlock() {
  return kReadOnlyIndexBlock;
}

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
