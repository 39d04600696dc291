// The project delta: uncommented TOML of what a project configuration sets
// differently from the built-in defaults, grouped into the tables of the
// whole-file rendering. The project save merges it into the existing file
// table by table, so every table written here carries every key of that
// table the project may hold.

#include <algorithm>
#include <cmath>
#include <string>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/entries.h"
#include "config/internal.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "config/toml_values.h"
#include "netclient/proxy.h"

namespace tw::config {
namespace {

// Stands in for the default version in the config_version comparison when Default() itself carries
// a version below 1.
constexpr int64_t kDefaultConfigVersion = 12;

// Trims before lowering, so " Dark " becomes "dark". The theme and cursor helpers rely on this to
// match on plain lower-case names.
std::string Lower(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}

// Anything other than dark or light, an empty or unknown name included, becomes "auto". The caller
// compares the raw field with the default and writes this normalised value, so "Blue" is written
// as "auto".
std::string UITheme(const UIConfig& ui) {
  std::string t = Lower(ui.theme);
  return t == "dark" || t == "light" ? t : "auto";
}

// Falls back to "bar" for unknown and blank shapes. The caller tests for a blank shape first, so
// an unset one is left out instead of being written as "bar".
std::string UICursorShape(const UIConfig& ui) {
  std::string s = Lower(ui.cursor_shape);
  return s == "block" || s == "underline" ? s : "bar";
}

// Only the exact lower-case "off", after trimming, turns enforcement off. "OFF" or a misspelling
// counts as "enforce", and so does an empty value.
std::string BashMode(std::string_view bash) {
  return TrimSpace(bash) == "off" ? "off" : "enforce";
}

// Compares the rendered values of one table, not the struct fields, so a difference that the
// rendering does not express cannot open a table. It only decides whether a section is considered;
// the key-by-key tests inside the section still choose what is written.
bool Differs(const Config& a, const Config& b, std::string_view table) {
  return renderTableValue(a, table) != renderTableValue(b, table);
}

// Line feed and tab are the only control characters let through, as TOML multi-line strings take
// them raw. A carriage return fails the test and sends the text to the escaped form. The bytes are
// read as unsigned char because a signed one would make UTF-8 bytes from 0x80 up negative, and
// they would count as controls.
bool OnlyTextControls(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// TOML drops a line feed that directly follows the opening delimiter. Each form therefore adds one
// of its own there, and blank lines at the start of the prompt survive.
std::string renderSystemPromptBlock(std::string_view prompt) {
  // Written verbatim between triple quotes when that reads back; else as a
  // literal string when it can hold the text; else with escapes.
  const bool plain_text = ValidUTF8(prompt) && OnlyTextControls(prompt);
  // A backslash would start an escape in this form, three quotes would end the string early, and a
  // final quote would run into the closing delimiter. The empty check must come before back(),
  // which is undefined on an empty view.
  if (plain_text && prompt.find('\\') == std::string_view::npos && prompt.find("\"\"\"") == std::string_view::npos &&
      (prompt.empty() || prompt.back() != '"')) {
    return "system_prompt = \"\"\"\n" + std::string(prompt) + "\"\"\"\n";
  }
  // A literal string has no escapes, so backslashes and triple double quotes may stand as they
  // are; only its own delimiter and a final tick rule it out. A prompt that ends with a double
  // quote lands here.
  if (plain_text && prompt.find("'''") == std::string_view::npos && (prompt.empty() || prompt.back() != '\'')) {
    return "system_prompt = '''\n" + std::string(prompt) + "'''\n";
  }
  // The quoted form, with line feeds kept as lines.
  const std::string quoted = quoteTOMLString(prompt);
  // Drops the one quote at each end of the single-line string, leaving its escaped content to go
  // between triple quotes.
  std::string body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // Escapes are consumed as pairs, which keeps a real line feed apart from a backslash followed
    // by the letter n. The latter is quoted as two backslashes and n: the first pair is copied
    // whole, and the n then passes as an ordinary character. Searching for backslash-n alone would
    // break the line there.
    if (body[i] == '\\' && i + 1 < body.size()) {
      if (body[i + 1] == 'n') {
        out += '\n';
      } else {
        out += body.substr(i, 2);
      }
      ++i;
      continue;
    }
    out += body[i];
  }
  return "system_prompt = \"\"\"\n" + out + "\"\"\"\n";
}

// Appends the whole table, not just the keys that differ from the defaults, and ends with a blank
// line whether or not servers are listed.
void renderLSPConfig(std::string& out, const LSPConfig& lsp) {
  out += "[lsp]\n";
  out += std::string("enabled = ") + (lsp.enabled ? "true" : "false") +
         "   # language server tools; servers start lazily when used\n";
  // An unset, zero or negative timeout is left out, so the file never holds a value that is not
  // positive.
  if (lsp.request_timeout_seconds && *lsp.request_timeout_seconds > 0) {
    out += "request_timeout_seconds = " + std::to_string(*lsp.request_timeout_seconds) +
           "   # how long a request waits for the server's answer\n";
  }
  // Without servers a commented sample takes their place. It brings its own blank line, hence the
  // early return.
  if (lsp.servers.empty()) {
    out += "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n";
    return;
  }
  out += "\n";
  // Each server gets its own sub-table, and empty fields are skipped. A server with nothing but a
  // name still leaves its header.
  for (const auto& [name, s] : lsp.servers) {
    out += "[" + renderTOMLTablePath({"lsp", "servers", name}) + "]\n";
    if (!s.command.empty()) out += "command = " + quoteTOMLString(s.command) + "\n";
    if (!s.args.empty()) out += "args = " + renderStringArray(s.args) + "\n";
    if (!s.env.empty()) out += "env = " + renderStringMap(s.env) + "\n";
    if (!s.language_id.empty()) out += "language_id = " + quoteTOMLString(s.language_id) + "\n";
    if (!s.extensions.empty()) out += "extensions = " + renderStringArray(s.extensions) + "\n";
    if (!s.install_hint.empty()) out += "install_hint = " + quoteTOMLString(s.install_hint) + "\n";
    out += "\n";
  }
}

// Builds a copy of the configuration whose provider list holds what belongs to the project,
// leaving the caller's object untouched. A null pointer gives no view, which
// RenderTOMLProjectDelta turns into an empty string.
std::optional<Config> projectScopedConfigForRender(const Config* cfg) {
  if (cfg == nullptr) return std::nullopt;
  Config view = *cfg;
  // With no recorded sources there is nothing to filter by, so the list stays as it is and the
  // shadowed entries are not added.
  if (cfg->provider_sources.empty()) return view;
  view.providers.clear();
  for (const ProviderEntry& p : cfg->providers) {
    // Sources are looked up by trimmed name. Only an entry recorded as "user" is dropped; one
    // without a record is kept, so a provider of unknown origin is not lost from the project file.
    auto it = cfg->provider_sources.find(std::string(TrimSpace(p.name)));
    if (it != cfg->provider_sources.end() && it->second == "user") continue;
    view.providers.push_back(p);
  }
  // These entries are not in the main list, so they are appended after the kept ones. With a from
  // the user, b from the project and a shadowed project a, the view holds b and then the project's
  // a.
  for (const ProviderEntry& p : cfg->shadowed_project_providers) view.providers.push_back(p);
  return view;
}

// Writes bare keys without a header, so the caller must place them under [agent]. The result tells
// whether anything was appended, found by comparing the length of the output before and after.
bool renderAgentModelAssignmentDelta(std::string& out, const Config& c, const Config& d) {
  const size_t before = out.size();
  const AgentConfig& a = c.agent;
  const AgentConfig& b = d.agent;
  if (!a.planner_model.empty() && a.planner_model != b.planner_model) {
    out += "planner_model = " + quoteTOMLString(a.planner_model) + "\n";
  }
  // Unlike the planner and subagent models, this key and vision_model are written even when empty.
  // A project can thus clear a model that the defaults set.
  if (a.web_search_model != b.web_search_model)
    out += "web_search_model = " + quoteTOMLString(a.web_search_model) + "\n";
  if (a.vision_model != b.vision_model) out += "vision_model = " + quoteTOMLString(a.vision_model) + "\n";
  if (!a.subagent_model.empty() && a.subagent_model != b.subagent_model) {
    out += "subagent_model = " + quoteTOMLString(a.subagent_model) + "\n";
  }
  if (!a.subagent_models.empty() && a.subagent_models != b.subagent_models) {
    out += "subagent_models = " + renderStringMap(a.subagent_models) + "\n";
  }
  return out.size() > before;
}

// Compares the project view c with the built-in defaults d and appends one section after another;
// a configuration equal to the defaults gives an empty string. Top-level keys have to come first,
// because TOML assigns every key after a header to that table.
std::string RenderTOMLProjectDelta(const Config* cfg) {
  std::optional<Config> view = projectScopedConfigForRender(cfg);
  if (!view) return "";
  const Config& c = *view;
  const Config d = Default();
  std::string out;

  // Top-level keys.
  const int64_t version = c.config_version < 1 ? d.config_version : c.config_version;
  // A version below 1 has already been replaced by the default one, so an unset version adds no
  // line as long as the default is at least 1.
  if (version != (d.config_version < 1 ? kDefaultConfigVersion : d.config_version)) {
    out += "config_version = " + std::to_string(version) + "\n";
  }
  // An empty default_model is written if the default is not empty, whereas an empty language
  // counts as unset.
  if (c.default_model != d.default_model) out += "default_model = " + quoteTOMLString(c.default_model) + "\n";
  if (!c.language.empty() && c.language != d.language) out += "language = " + quoteTOMLString(c.language) + "\n";

  if (Differs(c, d, "ui")) {
    out += "[ui]\n";
    if (c.ui.theme != d.ui.theme) out += "theme = " + quoteTOMLString(UITheme(c.ui)) + "\n";
    // Both sides are normalised before the comparison, so another spelling of the default style
    // does not count as a change.
    if (std::string st = normalizeThemeStyle(c.ui.theme_style);
        !st.empty() && st != normalizeThemeStyle(d.ui.theme_style)) {
      out += "theme_style = " + quoteTOMLString(st) + "\n";
    }
    // Not compared with the default: once [ui] is written, any shape that is not blank goes in.
    if (!TrimSpace(c.ui.cursor_shape).empty()) out += "cursor_shape = " + quoteTOMLString(UICursorShape(c.ui)) + "\n";
    if (c.ui.show_reasoning != d.ui.show_reasoning) {
      out += std::string("show_reasoning = ") + (c.ui.show_reasoning ? "true" : "false") + "\n";
    }
    if (c.ui.show_turn_usage != d.ui.show_turn_usage) {
      out += std::string("show_turn_usage = ") + (c.ui.show_turn_usage ? "true" : "false") + "\n";
    }
    out += "\n";
  }

  if (Differs(c, d, "network")) {
    const NetworkConfig& n = c.network;
    out += "[network]\n";
    if (n.proxy_mode != d.network.proxy_mode)
      out += "proxy_mode = " + quoteTOMLString(netclient::NormalizeMode(n.proxy_mode)) + "\n";
    // The URL and the exclusion list are written whenever they are set, with no comparison. The
    // merge replaces table by table, so a key left out here would be lost from the project's file.
    if (!n.proxy_url.empty()) out += "proxy_url = " + quoteTOMLString(n.proxy_url) + "\n";
    if (!n.no_proxy.empty()) out += "no_proxy = " + quoteTOMLString(n.no_proxy) + "\n";
    const NetworkProxyConfig& p = n.proxy;
    // One filled field is enough to open the sub-table, and an empty type is then written as
    // "socks5". A proxy with only a password gives a type line and a password line. The sub-table
    // has to follow the plain [network] keys, or those would land in it.
    if (!p.type.empty() || !p.server.empty() || !p.username.empty() || !p.password.empty() || p.port > 0) {
      out += "[network.proxy]\n";
      out += "type = " + quoteTOMLString(p.type.empty() ? "socks5" : p.type) + "\n";
      if (!p.server.empty()) out += "server = " + quoteTOMLString(p.server) + "\n";
      if (p.port > 0) out += "port = " + std::to_string(p.port) + "\n";
      if (!p.username.empty()) out += "username = " + quoteTOMLString(p.username) + "\n";
      if (!p.password.empty()) out += "password = " + quoteTOMLString(p.password) + "\n";
    }
    out += "\n";
  }

  {
    const AgentConfig& a = c.agent;
    const AgentConfig& b = d.agent;
    // Keys are collected here first, so the [agent] header appears only if at least one of them is
    // written.
    std::string lines;
    // Written as the full rendering writes it: a trimmed prompt would lose
    // its surrounding line feeds at every incremental save.
    if (!TrimSpace(a.system_prompt).empty() && a.system_prompt != b.system_prompt) {
      lines += renderSystemPromptBlock(a.system_prompt);
    }
    if (!a.system_prompt_file.empty() && a.system_prompt_file != b.system_prompt_file) {
      lines += "system_prompt_file = " + quoteTOMLString(a.system_prompt_file) + "\n";
    }
    if (floatDiffers(a.temperature, b.temperature)) lines += "temperature = " + formatFloat(a.temperature) + "\n";
    if (a.reasoning_language != b.reasoning_language) {
      // The raw values differ, but a setting that normalises to "auto" still adds no line.
      if (std::string lang = NormalizeReasoningLanguage(a.reasoning_language); lang != "auto") {
        lines += "reasoning_language = " + quoteTOMLString(lang) + "\n";
      }
    }
    if (floatDiffers(a.compact_ratio, b.compact_ratio)) {
      lines += "compact_ratio = " + formatFloat(a.compact_ratio) + "\n";
    }
    // The result can be ignored, since the check on lines further down covers these keys too.
    renderAgentModelAssignmentDelta(lines, c, d);
    if (!a.subagent_effort.empty() && a.subagent_effort != b.subagent_effort) {
      lines += "subagent_effort = " + quoteTOMLString(a.subagent_effort) + "\n";
    }
    if (!a.subagent_efforts.empty() && a.subagent_efforts != b.subagent_efforts) {
      lines += "subagent_efforts = " + renderStringMap(a.subagent_efforts) + "\n";
    }
    if (!a.output_style.empty() && a.output_style != b.output_style) {
      lines += "output_style = " + quoteTOMLString(a.output_style) + "\n";
    }
    // Keys the merge would otherwise drop from a project's [agent] table.
    if (a.max_subagent_concurrency != b.max_subagent_concurrency) {
      lines += "max_subagent_concurrency = " + std::to_string(a.max_subagent_concurrency) + "\n";
    }
    if (a.guardian_model != b.guardian_model) lines += "guardian_model = " + quoteTOMLString(a.guardian_model) + "\n";
    if (floatDiffers(a.guardian_temperature, b.guardian_temperature)) {
      lines += "guardian_temperature = " + formatFloat(a.guardian_temperature) + "\n";
    }
    // The numeric limits and budgets here are tested against the default and not against zero, so
    // a project can set one to 0 where the default is something else.
    if (a.max_subagent_depth != b.max_subagent_depth) {
      lines += "max_subagent_depth = " + std::to_string(a.max_subagent_depth) + "\n";
    }
    if (floatDiffers(a.task_cost_budget, b.task_cost_budget)) {
      lines += "task_cost_budget = " + formatFloat(a.task_cost_budget) + "\n";
    }
    if (floatDiffers(a.task_time_budget_minutes, b.task_time_budget_minutes)) {
      lines += "task_time_budget_minutes = " + formatFloat(a.task_time_budget_minutes) + "\n";
    }
    if (a.goal_token_budget != b.goal_token_budget) {
      lines += "goal_token_budget = " + std::to_string(a.goal_token_budget) + "\n";
    }
    if (a.max_goal_rounds != b.max_goal_rounds) {
      lines += "max_goal_rounds = " + std::to_string(a.max_goal_rounds) + "\n";
    }
    if (a.max_parallel_writers != b.max_parallel_writers) {
      lines += "max_parallel_writers = " + std::to_string(a.max_parallel_writers) + "\n";
    }
    if (!lines.empty()) out += "[agent]\n" + lines + "\n";
  }

  // The list is the filtered one. If every provider came from the user's own configuration it is
  // empty, and nothing is written even though it differs from the defaults.
  if (!c.providers.empty() && Differs(c, d, "providers")) renderProviderEntries(out, c.providers, false);

  // Zero means unset for both keys, and they are compared with zero instead of the defaults.
  if (c.checkpoints.retain_turns != 0 || c.checkpoints.blob_quota_bytes != 0) {
    out += "[checkpoints]\n";
    if (c.checkpoints.retain_turns != 0) out += "retain_turns = " + std::to_string(c.checkpoints.retain_turns) + "\n";
    if (c.checkpoints.blob_quota_bytes != 0) {
      out += "blob_quota_bytes = " + std::to_string(c.checkpoints.blob_quota_bytes) + "\n";
    }
    out += "\n";
  }

  const ToolsConfig& t = c.tools;
  // Any value but zero counts for the bash timeout, so -1 is written. The limits below must be
  // positive. The flags serve both the header test and the lines, which keeps an empty [tools]
  // table from being written.
  const bool bash_timeout = t.bash_timeout_seconds && *t.bash_timeout_seconds != 0;
  const bool mcp_start = t.mcp_startup_timeout_seconds && *t.mcp_startup_timeout_seconds > 0;
  const bool mcp_call = t.mcp_call_timeout_seconds && *t.mcp_call_timeout_seconds > 0;
  const bool max_message = t.max_server_message_bytes && *t.max_server_message_bytes > 0;
  if (!t.enabled.empty() || bash_timeout || mcp_start || mcp_call || max_message) {
    out += "[tools]\n";
    if (!t.enabled.empty()) out += "enabled = " + renderStringArray(t.enabled) + "\n";
    if (bash_timeout) out += "bash_timeout_seconds = " + std::to_string(*t.bash_timeout_seconds) + "\n";
    if (mcp_start) out += "mcp_startup_timeout_seconds = " + std::to_string(*t.mcp_startup_timeout_seconds) + "\n";
    if (mcp_call) out += "mcp_call_timeout_seconds = " + std::to_string(*t.mcp_call_timeout_seconds) + "\n";
    if (max_message) out += "max_server_message_bytes = " + std::to_string(*t.max_server_message_bytes) + "\n";
    out += "\n";
  }
  // A table of its own, placed after the plain [tools] keys so that they do not fall under it. It
  // can also appear without a [tools] header.
  if (const auto& s = t.background_jobs.stalled_warning_seconds; s && *s > 0) {
    out += "[tools.background_jobs]\nstalled_warning_seconds = " + std::to_string(*s) + "\n\n";
  }
  if (Differs(c, d, "tools.search")) {
    out += "[tools.search]\n";
    // Compared with the default only, so an empty engine or path is written where the default is
    // not empty. The [tools.shell] keys follow the same rule.
    if (t.search.engine != d.tools.search.engine) out += "engine = " + quoteTOMLString(t.search.engine) + "\n";
    if (t.search.rg_path != d.tools.search.rg_path) out += "rg_path = " + quoteTOMLString(t.search.rg_path) + "\n";
    out += "\n";
  }
  if (Differs(c, d, "tools.shell")) {
    out += "[tools.shell]\n";
    if (t.shell.prefer != d.tools.shell.prefer) out += "prefer = " + quoteTOMLString(t.shell.prefer) + "\n";
    if (t.shell.path != d.tools.shell.path) out += "path = " + quoteTOMLString(t.shell.path) + "\n";
    out += "\n";
  }

  if (Differs(c, d, "lsp")) renderLSPConfig(out, c.lsp);
  if (Differs(c, d, "browser")) {
    const BrowserConfig& b = c.browser;
    renderBrowserConfig(out, b.enabled, b.endpoint, b.allow_remote_endpoint, b.chrome_path, b.chrome_args,
                        b.user_data_dir, b.headless);
  }

  // Keys listed in explicit_project_skill_keys are written even at their empty or default value,
  // so a project's deliberate empty list or false survives a save. One such key opens the table by
  // itself.
  if (Differs(c, d, "skills") || !c.explicit_project_skill_keys.empty()) {
    const SkillsConfig& s = c.skills;
    auto named = [&](const char* key) { return c.explicit_project_skill_keys.count(key) > 0; };
    out += "[skills]\n";
    if (!s.paths.empty() || named("paths")) out += "paths = " + renderStringArray(s.paths) + "\n";
    if (!s.excluded_paths.empty() || named("excluded_paths")) {
      out += "excluded_paths = " + renderStringArray(s.excluded_paths) + "\n";
    }
    if (s.disable_implicit_invocation || named("disable_implicit_invocation")) {
      out += std::string("disable_implicit_invocation = ") + (s.disable_implicit_invocation ? "true" : "false") + "\n";
    }
    if (s.max_depth != 0 || named("max_depth")) {
      // Zero is kept as it is and any other depth is forced into 1 to 5: 9 becomes 5 and -2
      // becomes 1.
      const int64_t depth = s.max_depth == 0 ? 0 : std::clamp<int64_t>(s.max_depth, 1, 5);
      out += "max_depth = " + std::to_string(depth) + "\n";
    }
    // The blank line after the section comes with this key. Without it the next header follows
    // directly, which TOML accepts.
    if (std::vector<std::string> names = c.DisabledSkillNames(); !names.empty() || named("disabled_skills")) {
      out += "disabled_skills = " + renderStringArray(names) + "\n\n";
    }
  }

  if (Differs(c, d, "permissions")) {
    const PermissionsConfig& p = c.permissions;
    out += "[permissions]\n";
    // "ask" is treated like an unset mode and adds no line, while the three rule lists are written
    // whenever they have entries.
    if (!p.mode.empty() && p.mode != "ask") out += "mode = " + quoteTOMLString(p.mode) + "\n";
    if (!p.deny.empty()) out += "deny = " + renderStringArray(p.deny) + "\n";
    if (!p.allow.empty()) out += "allow = " + renderStringArray(p.allow) + "\n";
    if (!p.ask.empty()) out += "ask = " + renderStringArray(p.ask) + "\n";
    out += "\n";
  }

  if (Differs(c, d, "sandbox")) {
    const SandboxConfig& s = c.sandbox;
    std::string lines;
    if (!s.workspace_root.empty()) lines += "workspace_root = " + quoteTOMLString(s.workspace_root) + "\n";
    if (!s.allow_write.empty()) lines += "allow_write = " + renderStringArray(s.allow_write) + "\n";
    if (!s.forbid_read.empty()) lines += "forbid_read = " + renderStringArray(s.forbid_read) + "\n";
    // The modes are compared after normalising, so "enforce" against an empty default is no
    // change. The rendered tables may still differ, which is why the header waits until lines
    // holds something.
    if (!TrimSpace(s.bash).empty() && BashMode(s.bash) != BashMode(d.sandbox.bash)) {
      lines += "bash = " + quoteTOMLString(BashMode(s.bash)) + "\n";
    }
    if (s.network != d.sandbox.network) lines += std::string("network = ") + (s.network ? "true" : "false") + "\n";
    if (s.host_loopback != d.sandbox.host_loopback) {
      lines += std::string("host_loopback = ") + (s.host_loopback ? "true" : "false") + "\n";
    }
    if (!lines.empty()) out += "[sandbox]\n" + lines + "\n";
  }

  // Called without a Differs test; the plugin renderer decides by itself what to append for the
  // project scope.
  renderPluginEntries(out, c.plugins, "project", false);
  return out;
}

}  // namespace tw::config
