/*
 * Serves the embedded skill files from a fixed map of path to text. ReadFile looks a path up
 * exactly as given, All runs each SKILL.md in the map through ParseSkillMarkdown, and
 * ReadReference checks both of its paths before it reaches ReadFile. The map is built on first use
 * and not changed afterwards.
 */
#include "skill/builtincontent/builtincontent.h"

#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"

namespace tw::skill::builtincontent {

// The extern matters: a const at namespace scope has internal linkage by default. tree() copies
// these views on its first call, so they must be initialised by then.
extern const std::string_view kGuideSkill;
extern const std::string_view kGuide_commands;
extern const std::string_view kGuide_hooks;
extern const std::string_view kGuide_instructions;
extern const std::string_view kGuide_mcp;
extern const std::string_view kGuide_plugins;
extern const std::string_view kGuide_skills;

namespace {

// The embedded tree, by path in lexical order.
const std::map<std::string_view, std::string_view>& tree() {
  // The map sorts by key, so the order of the entries written here has no effect on All. A page
  // without an entry cannot be read.
  static const std::map<std::string_view, std::string_view> files = {
      {"tarnwick-guide/SKILL.md", kGuideSkill},
      {"tarnwick-guide/references/commands.md", kGuide_commands},
      {"tarnwick-guide/references/hooks.md", kGuide_hooks},
      {"tarnwick-guide/references/instructions.md", kGuide_instructions},
      {"tarnwick-guide/references/mcp.md", kGuide_mcp},
      {"tarnwick-guide/references/plugins.md", kGuide_plugins},
      {"tarnwick-guide/references/skills.md", kGuide_skills},
  };
  return files;
}

// Relative, "/"-separated, without empty, "." or ".." elements.
bool validEmbeddedPath(std::string_view p) {
  if (p.empty() || HasPrefix(p, "/")) return false;
  // Elements are compared whole: "a/../b" is refused, while a name such as "a..b" passes.
  for (const std::string& el : Split(p, "/")) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

// A missing key and a blank value both come back as an empty string, so callers have one case to
// test.
std::string field(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : std::string(TrimSpace(it->second));
}

}  // namespace

Result<std::string_view> ReadFile(std::string_view path) {
  auto it = tree().find(path);
  // Wrapping with %w keeps the error recognisable to Is while the message names the path.
  if (it == tree().end()) return Errorf("open %s: %w", std::string(path), kErrNotExist);
  return it->second;
}

Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view text) {
  // Line ends and the byte order mark, three bytes in UTF-8, are dealt with before the split, so
  // the header starts at the first byte with plain "\n" lines.
  std::string normalized = ReplaceAll(text, "\r\n", "\n");
  if (HasPrefix(normalized, "\xEF\xBB\xBF")) normalized.erase(0, 3);
  frontmatter::SplitResult fm = frontmatter::Split(normalized);
  SkillMarkdown m;
  m.Name = field(fm.fields, "name");
  // "deploy/SKILL.md" without a name key becomes "deploy". A top-level "SKILL.md" has no folder to
  // borrow from and ends in the error below.
  if (m.Name.empty()) {
    const std::string dir = Dir(path);
    if (dir != "." && !dir.empty()) m.Name = Base(dir);
  }
  if (m.Name.empty()) return Errorf("embedded skill %s: missing name", std::string(path));
  m.Description = field(fm.fields, "description");
  m.RunAs = field(fm.fields, "runas");
  m.Context = field(fm.fields, "context");
  m.Agent = field(fm.fields, "agent");
  m.Body = std::string(TrimSpace(fm.body));
  m.Path = std::string(path);
  // Moved only after the last field() call, since those read from the same map.
  m.Frontmatter = std::move(fm.fields);
  return m;
}

AllResult All() {
  AllResult out;
  for (const auto& [path, text] : tree()) {
    // Passes over the reference pages; of the seven entries only the guide's main file remains.
    if (ToLower(Base(path)) != "skill.md") continue;
    Result<SkillMarkdown> m = ParseSkillMarkdown(path, text);
    if (!m.ok()) {
      out.err = m.error();
      return out;
    }
    out.skills.push_back(std::move(*m));
  }
  return out;
}

Result<std::string> ReadReference(std::string_view skill_path, std::string_view reference) {
  if (!validEmbeddedPath(skill_path) || Base(skill_path) != "SKILL.md") {
    return Error::New("invalid embedded skill path");
  }
  // Prefix and suffix alone would admit "references/../SKILL.md"; the element check refuses it.
  // The backslash needs its own test because that check splits on "/" only.
  if (!validEmbeddedPath(reference) || !HasPrefix(reference, "references/") || !HasSuffix(reference, ".md") ||
      Contains(reference, "\\")) {
    return Error::New("reference must name a relative references/*.md file");
  }
  // The text is not used. The call makes an unknown skill fail under its own path before the page
  // is looked up.
  TW_TRY(ReadFile(skill_path));
  TW_ASSIGN_OR_RETURN(std::string_view page, ReadFile(JoinPath(Dir(skill_path), reference)));
  return std::string(page);
}

}  // namespace tw::skill::builtincontent
