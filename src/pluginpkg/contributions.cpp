// What a parsed package contributes as found on disk: its folders, the
// skills, commands, prompts and themes in them, its hooks and MCP servers,
// the counts and the inventory. Nothing here fails; what cannot be read
// contributes nothing.

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "command/command.h"
#include "frontmatter/frontmatter.h"
#include "pluginpkg/internal.h"
#include "pluginpkg/package.h"
#include "textenc/textenc.h"

namespace tw::pluginpkg {

namespace fs = std::filesystem;

namespace {

constexpr int kDeepestListedLevel = 4;

std::vector<std::string> joined(const std::string& root, const std::vector<std::string>& rel) {
  std::vector<std::string> out;
  out.reserve(rel.size());
  for (const std::string& r : rel) out.push_back(JoinPath(root, r));
  std::sort(out.begin(), out.end());
  return out;
}

bool isMarkdown(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && EqualFoldASCII(name.substr(dot), ".md");
}

std::string withoutExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool shouldSkipSkillScanDir(std::string_view name) {
  if (HasPrefix(name, ".")) return true;
  const std::string lower = ToLowerASCII(name);
  return lower == "assets" || lower == "scripts" || lower == "references" || lower == "node_modules";
}

std::string pluginSkillRunMode(const std::map<std::string, std::string>& fm) {
  auto get = [&fm](const char* key) {
    auto it = fm.find(key);
    return it == fm.end() ? std::string_view() : TrimSpace(it->second);
  };
  if (get("runas") == "subagent" || EqualFoldASCII(get("context"), "fork") || !get("agent").empty()) {
    return "subagent";
  }
  return "inline";
}

std::optional<SkillRef> parseSkillRef(const std::string& file, const std::string& fallback) {
  if (!IsValidName(fallback)) return std::nullopt;
  Result<std::string> text = textenc::ReadFileUTF8(file);
  if (!text.ok()) return std::nullopt;
  std::string t = ReplaceAll(*text, "\r\n", "\n");
  if (HasPrefix(t, "\xEF\xBB\xBF")) t.erase(0, 3);
  frontmatter::SplitResult split = frontmatter::Split(t);
  SkillRef s;
  auto field = [&split](const char* key) {
    auto it = split.fields.find(key);
    return it == split.fields.end() ? std::string() : std::string(TrimSpace(it->second));
  };
  s.name = field("name");
  if (!IsValidName(s.name)) s.name = fallback;
  s.description = field("description");
  s.path = CleanPath(file);
  s.invocation = "/" + s.name;
  s.run_as = pluginSkillRunMode(split.fields);
  return s;
}

void scanSkillPath(const std::string& path, int level, std::set<std::string>& visited, std::vector<SkillRef>& out) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    fs::path real = fs::canonical(path, ec);
    const std::string identity = ec ? CleanPath(path) : real.string();
    if (!visited.insert(identity).second) return;
    if (std::optional<SkillRef> s = parseSkillRef(JoinPath(path, "SKILL.md"), Base(path))) {
      out.push_back(std::move(*s));
      return;
    }
    if (level > kDeepestListedLevel) return;
    fs::directory_iterator it(path, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& e : it) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const fs::directory_entry& e : entries) {
      const std::string name = e.path().filename().string();
      if (shouldSkipSkillScanDir(name)) continue;
      std::error_code lec;
      const fs::file_status lst = e.symlink_status(lec);
      if (lec) continue;
      const std::string child = JoinPath(path, name);
      if (fs::is_directory(lst)) {
        scanSkillPath(child, level + 1, visited, out);
      } else if (fs::is_regular_file(lst) && isMarkdown(name)) {
        if (std::optional<SkillRef> s = parseSkillRef(child, withoutExt(name))) out.push_back(std::move(*s));
      }
    }
    return;
  }
  if (fs::is_regular_file(st) && isMarkdown(Base(path))) {
    if (std::optional<SkillRef> s = parseSkillRef(path, withoutExt(Base(path)))) out.push_back(std::move(*s));
  }
}

}  // namespace

std::vector<command::Root> boundedRoots(const std::vector<std::string>& dirs, std::string_view root) {
  std::vector<command::Root> out;
  out.reserve(dirs.size());
  for (const std::string& d : dirs) out.push_back(command::Root{d, "", std::string(root)});
  return out;
}

std::vector<std::string> Package::SkillRoots() const {
  return joined(root, manifest.skills);
}
std::vector<std::string> Package::AgentRoots() const {
  return joined(root, manifest.agents);
}
std::vector<std::string> Package::CommandRoots() const {
  return joined(root, manifest.commands);
}
std::vector<std::string> Package::PromptRoots() const {
  return joined(root, manifest.prompts);
}

std::vector<SkillRef> Package::skillRefs() const {
  std::vector<SkillRef> found;
  for (const std::string& entry : manifest.skills) {
    std::set<std::string> visited;
    scanSkillPath(JoinPath(root, entry), 1, visited, found);
  }
  std::vector<SkillRef> out;
  std::set<std::string> seen;
  for (SkillRef& s : found) {
    if (seen.insert(s.path.empty() ? "name:" + s.name : "path:" + s.path).second) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillRef& a, const SkillRef& b) {
    return std::tie(a.name, a.path) < std::tie(b.name, b.path);
  });
  return out;
}

std::vector<CommandRef> Package::commandRefs() const {
  std::vector<CommandRef> out;
  const std::vector<std::string> roots = CommandRoots();
  if (roots.empty()) return out;
  for (const command::Command& c : command::LoadRoots(boundedRoots(roots, root)).commands) {
    out.push_back({c.Name, c.Description, c.ArgHint, c.Source, "/" + c.Name});
  }
  return out;
}

std::vector<PromptRef> Package::promptRefs() const {
  std::vector<PromptRef> out;
  const std::vector<std::string> roots = PromptRoots();
  if (roots.empty()) return out;
  for (const command::Command& c : command::LoadRoots(boundedRoots(roots, root)).commands) {
    out.push_back({c.Name, c.Description, c.ArgHint, c.Source});
  }
  return out;
}

std::vector<ThemeRef> Package::themeRefs() const {
  std::vector<ThemeRef> out;
  std::set<std::string> taken;
  for (const std::string& entry : manifest.themes) {
    std::vector<std::string> candidates;
    if (hasGlobMeta(entry)) {
      Result<std::vector<std::string>> matches = globThemePattern(root, entry);
      if (matches.ok()) candidates = std::move(*matches);
    } else {
      const std::string file = JoinPath(root, entry);
      std::error_code ec;
      if (fs::is_regular_file(fs::status(file, ec))) candidates.push_back(file);
    }
    for (const std::string& c : candidates) {
      const std::string path = CleanPath(c);
      if (!taken.insert(path).second) continue;
      out.push_back({withoutExt(Base(path)), path});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ThemeRef& a, const ThemeRef& b) {
    return std::tie(a.name, a.path) < std::tie(b.name, b.path);
  });
  return out;
}

std::vector<HookRef> Package::hookRefs() const {
  std::vector<HookRef> out;
  for (const auto& [event, hooks] : manifest.hooks) {
    for (const Hook& h : hooks) out.push_back({event, h.match, h.command, h.context_file, h.description});
  }
  return out;
}

std::vector<MCPServerRef> Package::mcpServerRefs() const {
  std::vector<MCPServerRef> out;
  for (const auto& [name, s] : manifest.mcp_servers) {
    MCPServerRef r;
    r.name = name;
    r.display_name = std::string(TrimSpace(s.display_name));
    if (r.display_name.empty()) r.display_name = name;
    r.description = std::string(TrimSpace(s.description));
    r.transport = std::string(TrimSpace(s.type));
    r.url = std::string(TrimSpace(s.url));
    if (r.transport.empty()) r.transport = r.url.empty() ? "stdio" : "http";
    r.command = std::string(TrimSpace(s.command));
    r.auto_start = s.auto_start.value_or(true);
    out.push_back(std::move(r));
  }
  return out;
}

pluginpkg::CapabilityCounts Package::CapabilityCounts() const {
  pluginpkg::CapabilityCounts c;
  c.skills = static_cast<int>(skillRefs().size());
  c.commands = static_cast<int>(commandRefs().size());
  for (const auto& [event, hooks] : manifest.hooks) c.hooks += static_cast<int>(hooks.size());
  c.mcp_servers = static_cast<int>(manifest.mcp_servers.size());
  return c;
}

int Package::AgentCount() const {
  return static_cast<int>(agentRefs().size());
}
int Package::PromptCount() const {
  return static_cast<int>(promptRefs().size());
}
int Package::ThemeCount() const {
  return static_cast<int>(themeRefs().size());
}

pluginpkg::CapabilitySummary Package::CapabilitySummary() const {
  const pluginpkg::CapabilityCounts c = CapabilityCounts();
  pluginpkg::CapabilitySummary s;
  s.skills = c.skills;
  s.agents = AgentCount();
  s.commands = c.commands;
  s.hooks = c.hooks;
  s.mcp_servers = c.mcp_servers;
  s.prompts = PromptCount();
  s.themes = ThemeCount();
  s.runtime = manifest.runtime.has_value();
  return s;
}

pluginpkg::Inventory Package::Inventory() const {
  pluginpkg::Inventory inv;
  inv.skills = skillRefs();
  inv.agents = agentRefs();
  inv.commands = commandRefs();
  inv.prompts = promptRefs();
  inv.themes = themeRefs();
  inv.hooks = hookRefs();
  inv.mcp_servers = mcpServerRefs();
  return inv;
}

}  // namespace tw::pluginpkg
