#include "pluginpkg/describe/describe.h"

#include <algorithm>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/mcp_json.h"

namespace tw::pluginpkg {

namespace {

std::string oneLine(std::string_view text) {
  return Join(Fields(text), " ");
}

std::string stateWord(const InstalledPlugin& row) {
  return row.enabled ? "enabled" : "disabled";
}

std::string pluginCapabilityText(std::string_view home, const InstalledPlugin& row) {
  Result<ParsedPackage> parsed = ParseDir(ResolveRoot(home, row.root));
  if (!parsed.ok()) return "invalid: " + parsed.error().Message();
  const pluginpkg::CapabilitySummary c = parsed->package.CapabilitySummary();
  std::vector<std::string> parts;
  auto add = [&](int n, const char* what) {
    if (n > 0) parts.push_back(std::to_string(n) + " " + what);
  };
  add(c.skills, "skills");
  add(c.commands, "commands");
  add(c.prompts, "prompts");
  add(c.hooks, "hooks");
  add(c.mcp_servers, "MCP");
  add(c.themes, "themes");
  if (c.runtime) parts.emplace_back("FULL TRUST runtime");
  return parts.empty() ? "no exported capabilities" : Join(parts, " / ");
}

std::string descOrNone(std::string_view d) {
  std::string one = oneLine(d);
  return one.empty() ? "(no description)" : one;
}

void appendInventoryText(std::string& out, const Inventory& inv, std::string_view name) {
  const std::string slash = "/" + std::string(name) + ":";
  if (!inv.commands.empty()) {
    out += "commands:\n";
    for (const CommandRef& c : inv.commands) {
      out += "  " + slash + c.name + (c.arg_hint.empty() ? "" : " " + c.arg_hint) + " - " + descOrNone(c.description) +
             "\n";
    }
  }
  if (!inv.skills.empty()) {
    out += "skills:\n";
    for (const SkillRef& s : inv.skills) {
      out += "  " + slash + s.name + (s.run_as.empty() ? "" : " [" + s.run_as + "]") + " - " +
             descOrNone(s.description) + "\n";
    }
  }
  if (!inv.prompts.empty()) {
    out += "prompts:\n";
    for (const PromptRef& p : inv.prompts) {
      out += "  " + p.name + (p.arg_hint.empty() ? "" : " " + p.arg_hint) + " - " + descOrNone(p.description) + "\n";
    }
  }
  if (!inv.themes.empty()) {
    out += "themes:\n";
    for (const ThemeRef& t : inv.themes) out += "  " + t.name + " - " + t.path + "\n";
  }
  if (!inv.hooks.empty()) {
    out += "hooks:\n";
    for (const HookRef& h : inv.hooks) {
      out += "  " + h.event + " match=" + (h.match.empty() ? "*" : h.match) + " - " +
             (h.command.empty() ? h.context_file : h.command);
      const std::string d = oneLine(h.description);
      if (!d.empty()) out += " - " + d;
      out += "\n";
    }
  }
  if (!inv.mcp_servers.empty()) {
    out += "mcpServers:\n";
    for (const MCPServerRef& m : inv.mcp_servers) {
      out += "  " + m.name + " [" + m.transport + "] - " +
             (m.command.empty() ? config::RedactMCPURL(m.url) : m.command) + "\n";
    }
  }
  if (inv.commands.empty() && inv.skills.empty() && inv.prompts.empty() && inv.themes.empty() && inv.hooks.empty() &&
      inv.mcp_servers.empty()) {
    out += "capabilities: no detailed inventory available\n";
  }
}

}  // namespace

Result<std::vector<std::string>> InstalledNames(std::string_view home) {
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  std::vector<std::string> names;
  for (const InstalledPlugin& p : state.plugins) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::pair<InstalledPlugin, bool>> FindInstalled(std::string_view home, std::string_view name) {
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  for (const InstalledPlugin& p : state.plugins) {
    if (p.name == name) return std::pair{p, true};
  }
  return std::pair{InstalledPlugin{}, false};
}

Result<std::string> InstalledListText(std::string_view home) {
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  if (state.plugins.empty()) {
    return std::string(
        "plugins: none installed\ninstall: tarnwick plugin install <source> --yes, or use Settings -> Plugins");
  }
  std::string out = "plugins (" + std::to_string(state.plugins.size()) + "):";
  for (const InstalledPlugin& row : state.plugins) {
    const std::string caps = pluginCapabilityText(home, row);
    const std::string desc = oneLine(row.description);
    std::string detail = caps.empty() ? desc : desc.empty() ? caps : caps + " - " + desc;
    out += "\n  " + row.name + " [" + stateWord(row) + "]";
    if (!detail.empty()) out += " - " + detail;
  }
  out += "\nshow details: /plugins show <name>";
  return out;
}

Result<std::string> InstalledShowText(std::string_view home, std::string_view name) {
  TW_ASSIGN_OR_RETURN(auto found, FindInstalled(home, name));
  if (!found.second) return Sprintf("plugin %q is not installed", name);
  const InstalledPlugin& row = found.first;
  const std::string root = CleanPath(ResolveRoot(home, row.root));
  TW_ASSIGN_OR_RETURN(ParsedPackage parsed, ParseDir(root));
  const pluginpkg::CapabilitySummary c = parsed.package.CapabilitySummary();
  std::string out;
  out += "plugin " + row.name + " [" + stateWord(row) + "]\n";
  out += "version: " + (row.version.empty() ? std::string("-") : row.version) + "\n";
  out += "kind: " + row.manifest_kind + "\n";
  out += "root: " + root + "\n";
  out += "source: " + row.source + "\n";
  out += Sprintf("capabilities: %d skills, %d commands, %d prompts, %d hooks, %d MCP servers, %d themes\n", c.skills,
                 c.commands, c.prompts, c.hooks, c.mcp_servers, c.themes);
  out += RuntimeTrustText(parsed.package.manifest.runtime);
  out += row.enabled ? "usage: enabled plugins load into new sessions; use /skills, invoke /<plugin>:<skill> or "
                       "/<plugin>:<command>, or ask naturally.\n"
                     : "usage: enable this plugin before its skills, commands, hooks, or MCP servers participate in "
                       "sessions.\n";
  appendInventoryText(out, parsed.package.Inventory(), row.name);
  for (const std::string& w : parsed.warnings) out += "warning: " + w + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string RuntimeCommandLine(const RuntimeSpec& runtime) {
  std::vector<std::string> words = {runtime.command};
  words.insert(words.end(), runtime.args.begin(), runtime.args.end());
  return Join(words, " ");
}

std::string RuntimeTrustText(const std::optional<RuntimeSpec>& runtime) {
  if (!runtime) return "";
  std::string out = "runtime: FULL TRUST\n";
  out += "  command: " + RuntimeCommandLine(*runtime) + "\n";
  if (!runtime->intercepts.empty()) out += "  intercepts: " + Join(runtime->intercepts, ", ") + "\n";
  if (!runtime->replaces.empty()) out += "  replaces: " + Join(runtime->replaces, ", ") + "\n";
  if (!runtime->capabilities.empty()) out += "  capabilities: " + Join(runtime->capabilities, ", ") + "\n";
  out +=
      "  risk: the runtime process runs inside Tarnwick — it can read the full session and environment, bypass "
      "permissions, and operate this machine directly.\n";
  return out;
}

}  // namespace tw::pluginpkg
