/*
 * Escapes and restores blanks in @-reference paths, decides who owns a slash name, and collects
 * the memory names and archive paths offered for completion. The name functions all rest on one
 * ownership lookup: a built-in keeps its plain name until a custom command or a skill claims it,
 * then moves to the first free qualified name. They keep no state, so an answer holds only for the
 * lists passed in with that call.
 */
#include "control/slash_commands.h"

#include <set>

#include "base/strings.h"
#include "command/command.h"
#include "memory/memory.h"
#include "memory/set.h"

namespace tw::control {

std::string EscapeRefPath(std::string_view path) {
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == ' ' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

std::string UnescapeRefPath(std::string_view path) {
  if (path.find('\\') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size() && (path[i + 1] == ' ' || path[i + 1] == '\t')) continue;
    out += path[i];
  }
  return out;
}

namespace {

// Trims first, then drops a single slash, so "//docs" becomes "/docs" and does not count as
// "docs". The result is a view into the argument.
std::string_view bareName(std::string_view name) {
  name = TrimSpace(name);
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

}  // namespace

int ResolveSlashCommandOwner(std::string_view name, const std::vector<command::Command>& commands,
                             const std::vector<skill::Skill>& skills) {
  std::string_view n = bareName(name);
  if (n.empty()) return 0;
  // Commands are searched before skills, so a command wins when both have the name.
  for (const command::Command& c : commands) {
    if (c.Name == n) return 2;
  }
  for (const skill::Skill& s : skills) {
    if (s.SlashName() == n) return 1;
  }
  return 0;
}

std::string QualifiedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                      const std::vector<skill::Skill>& skills) {
  std::string n(bareName(name));
  std::string candidate = "tarnwick:" + n;
  if (ResolveSlashCommandOwner(candidate, commands, skills) == 0) return candidate;
  candidate = "tarnwick:builtin:" + n;
  if (ResolveSlashCommandOwner(candidate, commands, skills) == 0) return candidate;
  // Each owner claims one name, so a free one comes within owners + 1 tries.
  const size_t bound = commands.size() + skills.size() + 2;
  for (size_t i = 2; i < bound + 2; ++i) {
    candidate = "tarnwick:builtin:" + n + ":" + std::to_string(i);
    if (ResolveSlashCommandOwner(candidate, commands, skills) == 0) return candidate;
  }
  return candidate;
}

std::string ResolvedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                     const std::vector<skill::Skill>& skills) {
  if (ResolveSlashCommandOwner(name, commands, skills) == 0) return std::string(bareName(name));
  return QualifiedBuiltinSlashName(name, commands, skills);
}

bool IsBuiltinDocsSlash(std::string_view word, const std::vector<command::Command>& commands,
                        const std::vector<skill::Skill>& skills) {
  std::string_view w = bareName(word);
  // While "docs" is owned, the plain word belongs to that owner and only the qualified name below
  // reaches the built-in.
  if (w == "docs") return ResolveSlashCommandOwner("docs", commands, skills) == 0;
  return w == QualifiedBuiltinSlashName("docs", commands, skills);
}

std::pair<std::vector<std::string>, std::vector<std::string>> MemoryCompletionData(const memory::Set* set) {
  std::vector<std::string> refs, archives;
  if (set == nullptr) return {refs, archives};
  std::set<std::string> seen;
  auto add = [&](std::string_view v) {
    std::string t(TrimSpace(v));
    if (t.empty() || !seen.insert(t).second) return;
    refs.push_back(std::move(t));
  };
  // Identifiers and names share one `seen` set, so a memory whose two are equal gives one entry;
  // archived paths are not deduplicated.
  for (const memory::Memory& m : set->store.ListAll()) {
    add(m.id);
    add(m.name);
  }
  for (const memory::ArchivedMemory& a : set->store.ListArchived()) {
    std::string t(TrimSpace(a.path));
    if (!t.empty()) archives.push_back(std::move(t));
  }
  return {refs, archives};
}

}  // namespace tw::control
