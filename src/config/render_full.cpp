// The whole configuration file: a fixed header, then every table in a fixed
// order, each key as a live line holding its value or as a commented
// example. Equal configurations give byte-identical text.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/entries.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/pricing.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "config/toml_values.h"
#include "netclient/proxy.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::config {

// Compares exactly, with no tolerance, so 0.1 + 0.2 counts as different from 0.3. A NaN on either
// side counts as a difference, even NaN against NaN, so Agent writes a NaN setting out instead of
// treating it as the default.
bool floatDiffers(double a, double b) {
  return std::isnan(a) || std::isnan(b) || a != b;
}

namespace {

// Stands in for a version below 1 in TopLevel: a held 0 or -3 is written as 12, while 1 or more is
// written as held.
constexpr int64_t kDefaultConfigVersion = 12;
// Opens the commented theme_style examples of both the [ui] and the [desktop] table, so the two
// lists stay equal. It is help text and takes no part in checking a value.
constexpr const char* kStyles = "graphite|aurora|slate|carbon|nocturne|amber";

std::string Q(std::string_view s) {
  return quoteTOMLString(s);
}
std::string B(bool b) {
  return b ? "true" : "false";
}
std::string Lower(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}
// Matches v after trimming and ASCII lower-casing, and returns that cleaned form: " Dark " gives
// "dark". Anything else gives fallback, which is why callers leave their default value out of
// allowed: "auto" as a theme reaches the file through the fallback. A caller that passes "" as
// fallback can tell an unknown value from a known one.
std::string OneOf(std::string_view v, std::initializer_list<const char*> allowed, const char* fallback) {
  std::string s = Lower(v);
  for (const char* a : allowed) {
    if (s == a) return s;
  }
  return fallback;
}
// Keeps the caller's order, trims each item, and drops unknown names and later duplicates; the
// match is case-sensitive. With known names a and b, the input " b ", "x", "b", "a" gives b, a. If
// nothing survives, the whole known list is returned, so an empty list is never written as an
// empty status bar.
std::vector<std::string> StatusBarItems(const std::vector<std::string>& items) {
  const std::vector<std::string>& known = DefaultStatusBarItems();
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t(TrimSpace(item));
    if (std::find(known.begin(), known.end(), t) == known.end()) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out.empty() ? known : out;
}

// A live line with its comment, or the commented example.
void Line(std::string& out, std::string_view text, std::string_view comment = {}) {
  // The text goes out as it stands, so the caller must have quoted and escaped each value already.
  // A raw line break inside it would end the TOML line early.
  out += text;
  if (!comment.empty()) {
    out += "   # ";
    out += comment;
  }
  out += '\n';
}

void Header(std::string& out) {
  out += "# Tarnwick configuration.\n";
  out += "# Resolution order: flag > ./tarnwick.toml > " + userConfigDisplayPath() + " > built-in defaults.\n";
  out += "# Fields marked user/global only are not overridden by ./tarnwick.toml.\n";
  out += "# Secrets are named via api_key_env and stored in Tarnwick's global .env, never in this file.\n\n";
}

// Has to run before any table is written: in TOML a bare key belongs to the last table header
// above it, so these keys would otherwise land inside that table. The closing empty line sets them
// apart from the first header.
void TopLevel(std::string& out, const Config& c) {
  const int64_t version = c.config_version < 1 ? kDefaultConfigVersion : c.config_version;
  Line(out, "config_version = " + std::to_string(version), "sole supported configuration schema");
  Line(out, "default_model = " + Q(c.default_model));
  if (!c.language.empty()) {
    Line(out, "language      = " + Q(c.language),
         "UI and model language; empty detects it from $LANG or $TARNWICK_LANG");
  } else {
    Line(out, "# language      = \"zh\"", "UI and model language; empty detects it from $LANG or $TARNWICK_LANG");
  }
  out += "\n";
}

void UI(std::string& out, const UIConfig& ui) {
  out += "[ui]\n";
  Line(out, "theme = " + Q(OneOf(ui.theme, {"dark", "light", "plain"}, "auto")),
       "auto, dark, light or plain (no colour); command-line colours only; TARNWICK_THEME overrides it per run");
  // An empty result from the normalizer means there is no style to write, so the example line
  // stands in and the key stays unset when the file is read back.
  if (std::string st = normalizeThemeStyle(ui.theme_style); !st.empty()) {
    Line(out, "theme_style = " + Q(st), "command-line accent palette; TARNWICK_THEME_STYLE overrides it per run");
  } else {
    Line(out, "# theme_style = \"graphite\"", std::string(kStyles) + "; command-line accent palette");
  }
  // The test looks at the raw text, not at the normalized one. A blank shape leaves the key
  // commented out, while a set but unknown shape such as "beam" becomes a live "bar".
  if (!TrimSpace(ui.cursor_shape).empty()) {
    Line(out, "cursor_shape = " + Q(OneOf(ui.cursor_shape, {"block", "underline"}, "bar")),
         "block, underline or bar; shape of the text input cursor");
  } else {
    Line(out, "# cursor_shape = \"bar\"", "block, underline or bar; shape of the text input cursor");
  }
  Line(out, std::string(ui.show_reasoning ? "" : "# ") + "show_reasoning = true",
       "thinking text is shown by default; false collapses it (Ctrl+O toggles)");
  Line(out, "show_turn_usage = " + B(ui.show_turn_usage), "per-request token and cost receipts in the transcript");
  out += "\n";
}

void Desktop(std::string& out, const DesktopConfig& d) {
  out += "[desktop]\n";
  // The "" fallback makes every value other than en and zh, "auto" included, count as unset, so
  // the commented example is written for it.
  if (std::string lang = OneOf(d.language, {"en", "zh"}, ""); !lang.empty()) {
    Line(out, "language = " + Q(lang), "desktop UI language; empty or auto follows the browser or system");
  } else {
    Line(out, "# language = \"zh\"", "desktop UI language; empty or auto follows the browser or system");
  }
  Line(out, "layout_style = " + Q(OneOf(d.layout_style, {"creation"}, "workbench")), "workbench or creation");
  Line(out, "theme = " + Q(OneOf(d.theme, {"dark", "light"}, "auto")), "desktop only: auto, dark or light");
  Line(out, "terminal_theme = " + Q(OneOf(d.terminal_theme, {"dark", "light"}, "auto")),
       "integrated terminal; auto follows the desktop application");
  if (std::string st = normalizeThemeStyle(d.theme_style); !st.empty()) {
    Line(out, "theme_style = " + Q(st), "desktop accent palette");
  } else {
    Line(out, "# theme_style = \"graphite\"", std::string(kStyles) + "; desktop accent palette");
  }
  // No list of known applications is consulted here: any non-blank identifier is kept, trimmed and
  // lower-cased.
  if (std::string opener = Lower(d.external_opener); !opener.empty()) {
    Line(out, "external_opener = " + Q(opener), "installed application identifier of the desktop's Open control");
  } else {
    Line(out, "# external_opener = \"vscode\"", "installed application identifier of the desktop's Open control");
  }
  Line(out, "close_behavior = " + Q(OneOf(d.close_behavior, {"quit"}, "background")),
       "what the window's close button does: quit or background");
  Line(out, "status_bar_style = " + Q(OneOf(d.status_bar_style, {"text"}, "icon")),
       "labels of the bottom status bar: text or icon");
  Line(out, "status_bar_items = " + renderStringArray(StatusBarItems(d.status_bar_items)),
       "ordered visible status bar items");
  Line(out, "default_tool_approval_mode = " + Q(permissionpreset::NormalizeDefault(d.default_tool_approval_mode)),
       "read-only, workspace-write or danger-full-access for new sessions");
  // For this key and the two after it, an unset optional is written as an explicit true. Reading
  // the file back therefore yields a set value where there was none before, with the same effect
  // as the fallback used here.
  Line(out, "check_updates = " + B(d.check_updates.value_or(true)), "check for new versions on start-up");
  Line(out, "telemetry = " + B(d.telemetry.value_or(true)),
       "anonymous launch ping and scrubbed native crash diagnostics, never content");
  Line(out, "metrics = " + B(d.metrics.value_or(true)), "aggregate quality and lifecycle counts, never content");
  // Tests whether the list is present, not whether it has entries. A list that is present but
  // empty is still handed on for writing, which keeps it distinct from an absent one.
  if (d.provider_access) {
    Line(out, "provider_access = " + renderStringArray(*d.provider_access),
         "providers shown in the desktop settings under Model, Access");
  }
  // A blank value leaves the key out altogether, without an example line. Any other text is
  // written, and whatever is not "deep" becomes "standard".
  if (!TrimSpace(d.session_experience).empty()) {
    Line(out, "session_experience = " + Q(OneOf(d.session_experience, {"deep"}, "standard")), "standard or deep");
  }
  // Only "full" is worth a line, since an absent key already means standard; an unknown width is
  // dropped the same way.
  if (Lower(d.conversation_width) == "full") {
    Line(out, "conversation_width = \"full\"", "standard or full; empty means standard");
  }
  out += "\n";
}

// The keys of [network] must all come before the [network.proxy] header, because a key written
// after that header would belong to the proxy table. In both tables an empty field turns into a
// commented example, so it stays unset on reading.
void Network(std::string& out, const NetworkConfig& n) {
  out += "[network]\n";
  Line(out, "proxy_mode = " + Q(netclient::NormalizeMode(n.proxy_mode)),
       "auto, env, custom or off; auto currently uses the environment's proxy");
  if (!n.proxy_url.empty()) {
    Line(out, "proxy_url  = " + Q(n.proxy_url), "custom override");
  } else {
    Line(out, "# proxy_url  = \"socks5h://127.0.0.1:7890\"", "custom override");
  }
  if (!n.no_proxy.empty()) {
    Line(out, "no_proxy   = " + Q(n.no_proxy), "honoured for proxy_mode = \"custom\"");
  } else {
    Line(out, "# no_proxy   = \"localhost,127.0.0.1,.local\"", "honoured for proxy_mode = \"custom\"");
  }
  out += "\n[network.proxy]\n";
  const NetworkProxyConfig& p = n.proxy;
  Line(out, "type = " + Q(p.type.empty() ? "socks5" : p.type), "http, https, socks5 or socks5h");
  Line(out, p.server.empty() ? "# server = \"127.0.0.1\"" : "server = " + Q(p.server));
  // Zero and negative ports count as unset and give the example line. There is no upper bound
  // here, so a larger number is written as held.
  Line(out, p.port > 0 ? "port = " + std::to_string(p.port) : "# port = 7890");
  Line(out, p.username.empty() ? "# username = \"\"" : "username = " + Q(p.username));
  // The held text is quoted but not expanded, so a ${VAR} reference is handed on as a reference
  // rather than as the variable's value.
  Line(out, p.password.empty() ? "# password = \"${TARNWICK_PROXY_PASSWORD}\"" : "password = " + Q(p.password),
       "${VAR} references are expanded when the proxy is used");
  out += "\n";
}

void Environment(std::string& out, const EnvironmentConfig& e) {
  out += "[environment]\n";
  Line(out, "enabled = " + B(e.enabled.value_or(true)), "inject a stable start-up environment summary into the prompt");
  Line(out, "offline = " + B(e.offline), "outbound network is unavailable; the agent stops retrying");
  // The sub-table follows enabled and offline for the same reason as the proxy table: its header
  // ends the parent's run of keys. Without tools the header is commented out together with its
  // example, so no empty table is created.
  if (!e.tools.empty()) {
    out += "\n[environment.tools]\n";
    // The tool name is free text from the configuration, so it goes through the key renderer,
    // which deals with names that cannot stand as a bare TOML key.
    for (const auto& [k, v] : e.tools) out += renderTOMLKeyPart(k) + " = " + Q(v) + "\n";
    out += "\n";
  } else {
    out += "# [environment.tools]\n";
    Line(out, "# go = \"/opt/homebrew/bin/go\"",
         "a trusted executable path; paths inside the workspace are not run automatically");
    out += "\n";
  }
}

// d holds the built-in defaults and decides which of the less common keys are written. full is set
// by RenderTOMLForScope for the "full" scope and affects nothing but the system prompt.
void Agent(std::string& out, const Config& c, const Config& d, bool full) {
  const AgentConfig& a = c.agent;
  out += "[agent]\n";
  // Outside the full scope a prompt that is blank or equal to the built-in one stays commented
  // out. Writing it would pin today's text in the file, and a later built-in prompt would then
  // never take effect. The full scope writes it in each case.
  if (full || (!TrimSpace(a.system_prompt).empty() && a.system_prompt != d.agent.system_prompt)) {
    out += "# omit system_prompt to use the built-in prompt of this version\n";
    out += renderSystemPromptBlock(a.system_prompt);
  } else {
    Line(out, "# system_prompt = \"\"\"...\"\"\"", "omit it to use the built-in prompt of this version");
  }
  if (!a.system_prompt_file.empty()) {
    Line(out, "system_prompt_file = " + Q(a.system_prompt_file),
         "project paths stay inside the workspace; user paths may fall back to the product home");
  } else {
    Line(out, "# system_prompt_file = \"prompts/system.md\"",
         "project paths stay inside the workspace; user paths may fall back to the product home");
  }
  Line(out, "temperature       = " + formatFloat(a.temperature));
  // Only zh and en become live lines. Any other result of the normalizer, such as auto, falls back
  // to the example, which leaves the key unset.
  if (std::string lang = NormalizeReasoningLanguage(a.reasoning_language); lang == "zh" || lang == "en") {
    Line(out, "reasoning_language = " + Q(lang), "visible reasoning language: auto, zh or en");
  } else {
    Line(out, "# reasoning_language = \"zh\"", "visible reasoning language: auto, zh or en");
  }
  Line(out, "compact_ratio       = " + formatFloat(a.compact_ratio),
       "the only automatic compaction trigger; presets 0.70, 0.80, 0.85, default 0.80");
  // v is quoted here, but example must bring its own quotes, as in "\"high\"". A null example
  // means that an empty value writes nothing at all, which is how web_search_model stays out of
  // the file until it is set.
  auto opt = [&](const char* key, const std::string& v, const char* example, const char* comment) {
    if (!v.empty()) {
      Line(out, std::string(key) + " = " + Q(v), comment);
    } else if (example) {
      Line(out, std::string("# ") + key + " = " + example, comment);
    }
  };
  opt("planner_model", a.planner_model, "\"deepseek-pro\"", "low-frequency planner of the two-model collaboration");
  opt("web_search_model", a.web_search_model, nullptr, "");
  opt("vision_model", a.vision_model, "\"auto\"", "image understanding fallback: auto or provider/model");
  opt("subagent_model", a.subagent_model, "\"deepseek-pro\"", "default model of skills that run as subagents");
  if (!a.subagent_models.empty()) {
    Line(out, "subagent_models = " + renderStringMap(a.subagent_models), "per-skill overrides");
  } else {
    Line(out, "# subagent_models = { review = \"deepseek-pro\", security_review = \"deepseek-pro\" }",
         "per-skill overrides");
  }
  opt("subagent_effort", a.subagent_effort, "\"high\"", "default effort of subagent entry points");
  if (!a.subagent_efforts.empty()) {
    Line(out, "subagent_efforts = " + renderStringMap(a.subagent_efforts), "per-tool or per-skill effort overrides");
  } else {
    Line(out, "# subagent_efforts = { review = \"max\", task = \"high\" }", "per-tool or per-skill effort overrides");
  }
  const char* conc = "session-wide concurrency of spawned agents and skills, 1 to 8, writers serialised";
  // A value equal to the default is left as an example, so the file does not fix it and a changed
  // default still reaches the user.
  if (a.max_subagent_concurrency != d.agent.max_subagent_concurrency) {
    Line(out, "max_subagent_concurrency = " + std::to_string(a.max_subagent_concurrency), conc);
  } else {
    Line(out, "# max_subagent_concurrency = 6", conc);
  }
  opt("output_style", a.output_style, "\"explanatory\"",
      "explanatory, learning, concise or custom; empty is the default");
  // Keys kept so that a whole-file save loses nothing.
  if (!a.guardian_model.empty()) Line(out, "guardian_model = " + Q(a.guardian_model));
  if (floatDiffers(a.guardian_temperature, d.agent.guardian_temperature)) {
    Line(out, "guardian_temperature = " + formatFloat(a.guardian_temperature));
  }
  if (a.max_subagent_depth != d.agent.max_subagent_depth) {
    Line(out, "max_subagent_depth = " + std::to_string(a.max_subagent_depth));
  }
  if (floatDiffers(a.task_cost_budget, d.agent.task_cost_budget)) {
    Line(out, "task_cost_budget = " + formatFloat(a.task_cost_budget));
  }
  if (floatDiffers(a.task_time_budget_minutes, d.agent.task_time_budget_minutes)) {
    Line(out, "task_time_budget_minutes = " + formatFloat(a.task_time_budget_minutes));
  }
  if (a.goal_token_budget != d.agent.goal_token_budget) {
    Line(out, "goal_token_budget = " + std::to_string(a.goal_token_budget));
  }
  if (a.max_goal_rounds != d.agent.max_goal_rounds) {
    Line(out, "max_goal_rounds = " + std::to_string(a.max_goal_rounds));
  }
  if (a.max_parallel_writers != d.agent.max_parallel_writers) {
    Line(out, "max_parallel_writers = " + std::to_string(a.max_parallel_writers));
  }
  out += "\n";
}

void Tools(std::string& out, const ToolsConfig& t) {
  out += "[tools]\n";
  Line(out, "enabled = " + renderStringArray(t.enabled), "empty means all built-in tools");
  // Zero is a real setting (no cap) and must survive, so only an unset or negative timeout is
  // replaced: -5 gives 120, 0 stays 0 and 45 stays 45.
  const int64_t bash = t.bash_timeout_seconds ? (*t.bash_timeout_seconds < 0 ? 120 : *t.bash_timeout_seconds) : 120;
  Line(out, "bash_timeout_seconds = " + std::to_string(bash),
       "foreground safety cap; 0 means no cap of the tool's own");
  // Unlike the bash timeout, zero has no meaning of its own for the MCP timeouts. Unset, 0 and
  // negative values all give def, so a startup timeout of 0 is written as 30.
  auto positive = [](const std::optional<int64_t>& v, int64_t def) { return v && *v > 0 ? *v : def; };
  Line(out, "mcp_startup_timeout_seconds = " + std::to_string(positive(t.mcp_startup_timeout_seconds, 30)),
       "background initialize and tools/list safety cap; per-server settings may raise it");
  Line(out, "mcp_call_timeout_seconds = " + std::to_string(positive(t.mcp_call_timeout_seconds, 300)),
       "default MCP call safety cap; per-server or per-tool settings may raise it");
  // The limit is written only when it is set and positive; otherwise the line is missing and the
  // default named in its comment applies.
  if (t.max_server_message_bytes && *t.max_server_message_bytes > 0) {
    Line(out, "max_server_message_bytes = " + std::to_string(*t.max_server_message_bytes),
         "largest message one MCP or language server may send; default 64 MiB");
  }
  out += "\n[tools.background_jobs]\n";
  int64_t stalled = t.background_jobs.stalled_warning_seconds.value_or(900);
  // Negative values return to 900 seconds and large ones are capped at one day: -1 gives 900,
  // 100000 gives 86400. Zero passes through unchanged because it switches the warning off.
  stalled = stalled < 0 ? 900 : std::min<int64_t>(stalled, 86400);
  Line(out, "stalled_warning_seconds = " + std::to_string(stalled),
       "one heads-up per background job after this many quiet seconds; quiet is not stuck; 0 disables");
  out += "\n";
  // This table appears only when one of its two keys is set, and has no commented form.
  // [tools.shell] below is written in each case, with examples for its empty keys.
  if (!t.search.engine.empty() || !t.search.rg_path.empty()) {
    out += "[tools.search]\n";
    if (!t.search.engine.empty()) Line(out, "engine = " + Q(t.search.engine));
    if (!t.search.rg_path.empty()) Line(out, "rg_path = " + Q(t.search.rg_path));
    out += "\n";
  }
  out += "[tools.shell]\n";
  Line(out, t.shell.prefer.empty() ? "# prefer = \"auto\"" : "prefer = " + Q(t.shell.prefer),
       "auto, bash, powershell or pwsh; empty or default detects the shell");
  Line(out, t.shell.path.empty() ? "# path   = \"/opt/homebrew/bin/bash\"" : "path   = " + Q(t.shell.path),
       "absolute path of the shell executable; empty looks it up on PATH");
  out += "\n";
}

// Takes the whole configuration rather than its skills part because the disabled names come from a
// method of Config, not straight from a field.
void Skills(std::string& out, const Config& c) {
  const SkillsConfig& s = c.skills;
  out += "[skills]\n";
  Line(out,
       s.paths.empty() ? "# paths = [\"~/my-skills\", \"../shared/skills\"]" : "paths = " + renderStringArray(s.paths),
       "extra custom skill roots");
  Line(out,
       s.excluded_paths.empty() ? "# excluded_paths = [\"~/.agents/skills\"]"
                                : "excluded_paths = " + renderStringArray(s.excluded_paths),
       "roots hidden from discovery without deleting folders");
  if (s.disable_implicit_invocation) {
    Line(out, "disable_implicit_invocation = true",
         "skills only through explicit /skill use; discovery and skill tools are hidden from the model");
  } else {
    Line(out, "# disable_implicit_invocation = false", "skills stay available to the model");
  }
  // Zero means unset and gives the example. Everything else is forced into 1 to 5, so 9 is written
  // as 5 and -2 as 1.
  if (s.max_depth != 0) {
    Line(out, "max_depth = " + std::to_string(std::clamp<int64_t>(s.max_depth, 1, 5)),
         "nested scan depth, default 3; 1 is root-only discovery");
  } else {
    Line(out, "# max_depth = 3", "nested scan depth, default 3; 1 is root-only discovery");
  }
  std::vector<std::string> names = c.DisabledSkillNames();
  Line(out, names.empty() ? "# disabled_skills = [\"review\"]" : "disabled_skills = " + renderStringArray(names),
       "hidden from the prompt, from slash invocation and from the skill tools");
  out += "\n";
}

// mode and the three rule lists are passed on without normalizing; only an empty mode is replaced,
// by "ask". The order of the lists in the file is deny, allow, ask, which is not the order of
// precedence given in the written help.
void Permissions(std::string& out, const PermissionsConfig& p) {
  out += "[permissions]\n";
  out += "# Per-call gating. mode is the fallback for writing tools when no rule matches: ask, allow or deny;\n";
  out += "# reading tools always default to allow. Precedence: deny, then ask, then allow, then the fallback.\n";
  out += "# Rules are \"Tool\" or \"Tool(specifier)\", e.g. Bash(go test:*) or Edit(src/**).\n";
  out += "mode  = " + Q(p.mode.empty() ? "ask" : p.mode) + "\n";
  // The third argument is the example for an empty list, complete with brackets, quotes and its
  // own trailing comment, so it must be valid as the right-hand side of a TOML line.
  out += renderRuleList("deny", p.deny, "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode");
  out += renderRuleList("allow", p.allow, "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted");
  out += renderRuleList("ask", p.ask, "[\"Edit(src/**)\"]   # forces a prompt even when otherwise allowed");
  out += "\n";
}

void Sandbox(std::string& out, const SandboxConfig& s) {
  out += "[sandbox]\n";
  out += "# Writing tools (write_file, edit_file, multi_edit, move_file) may only write under workspace_root\n";
  out += "# (empty: the current directory) and the allow_write extras.\n";
  out += "# bash = \"enforce\" confines each command in an operating-system sandbox where one is available;\n";
  out += "# without one the restricted permission modes refuse shell execution. Empty means enforce.\n";
  out += "# macOS uses Seatbelt, Linux bubblewrap, Windows a restricted token or AppContainer.\n";
  out += "# network allows sandboxed shell commands to reach the network, through slirp4netns in a network\n";
  out += "# namespace of their own that has no way to this machine's loopback services; host_loopback = true\n";
  out += "# gives them this machine's own network instead, its loopback services included.\n";
  // The explanation goes with the example only. Once a path or list is set, the comment is empty
  // and Line writes no "#" after the value; the next two keys follow the same pattern.
  Line(out, s.workspace_root.empty() ? "# workspace_root = \"\"" : "workspace_root = " + Q(s.workspace_root),
       s.workspace_root.empty() ? "default: the current working directory" : "");
  Line(out, s.allow_write.empty() ? "# allow_write = [\"/tmp\"]" : "allow_write = " + renderStringArray(s.allow_write),
       s.allow_write.empty() ? "extra directories that writing tools may modify" : "");
  Line(out, s.forbid_read.empty() ? "# forbid_read = []" : "forbid_read = " + renderStringArray(s.forbid_read),
       s.forbid_read.empty() ? "directories that the agent can neither read nor list" : "");
  // Just "off", in lower case and with spaces trimmed, turns the confinement off. Any other text,
  // "OFF", a typo or an empty value included, is written as "enforce", so a mistake ends on the
  // stricter side.
  out += "bash    = " + Q(TrimSpace(s.bash) == "off" ? "off" : "enforce") + "\n";
  out += "network = " + B(s.network) + "\n";
  out += "host_loopback = " + B(s.host_loopback) + "\n\n";
}

}  // namespace

std::string RenderTOMLForScope(const Config* cfg, std::string_view scope_in) {
  const Config defaults = Default();
  // An unknown scope is not an error: it is turned into "full" here, and later steps, the plugin
  // renderer included, see just the three names.
  const std::string scope = scope_in == "user" || scope_in == "project" ? std::string(scope_in) : "full";
  std::optional<Config> view;
  // An absent cfg is replaced by the defaults before the call, because the view of an absent
  // configuration is nothing. c below would then fall back past the project filter.
  if (scope == "project") view = projectScopedConfigForRender(cfg ? cfg : &defaults);
  // c is a reference into view, *cfg or defaults. The two locals live until the function returns,
  // and the caller must keep cfg alive and unchanged during the call.
  const Config& c = view ? *view : (cfg ? *cfg : defaults);
  const bool project = scope == "project";
  // Compares the rendered text of a whole table, sub-tables included, so one changed proxy port
  // makes the complete network table appear in a project file. It is consulted for the project
  // scope alone; the other scopes write these tables regardless.
  auto differs = [&](std::string_view table) {
    return renderTableValue(c, table) != renderTableValue(defaults, table);
  };
  std::string out;
  Header(out);
  TopLevel(out, c);
  if (!project || differs("ui")) UI(out, c.ui);
  if (!project) {
    // Of the desktop settings a project file may carry just the provider list, so Desktop, which
    // would write all its keys, is bypassed here.
    Desktop(out, c.desktop);
  } else if (c.desktop.provider_access) {
    out += "[desktop]\n";
    Line(out, "provider_access = " + renderStringArray(*c.desktop.provider_access),
         "providers available to this workspace in the desktop model switcher");
    out += "\n";
  }
  // Billing, telemetry and notifications belong to the user, so the project scope skips them
  // entirely instead of comparing them with the defaults.
  if (!project) {
    out += "[billing]\n";
    const char* cur = "auto, CNY or USD; changes display only, never provider list prices";
    if (std::string d = normalizeDisplayCurrency(c.billing.display_currency); !d.empty()) {
      Line(out, "display_currency = " + Q(d), cur);
    } else {
      Line(out, "# display_currency = \"auto\"", cur);
    }
    out += "\n";
    // The [telemetry] header is written together with its single key. A blank or unknown mode
    // drops both, which avoids an empty table.
    if (std::string m = Lower(c.telemetry.cli_metrics); m == "on" || m == "off" || m == "auto") {
      out += "[telemetry]\n";
      Line(out, "cli_metrics = " + Q(m),
           "command-line usage metrics carry no content; auto needs a local interactive terminal");
      out += "\n";
    }
    const NotificationsConfig& n = c.notifications;
    out += "[notifications]\n";
    Line(out, "enabled = " + B(n.enabled), "system notifications for command-line and desktop turns; default off");
    Line(out, "turn_done = " + B(n.turn_done), "a turn finished");
    Line(out, "approval_request = " + B(n.approval_request), "a tool approval waits");
    Line(out, "ask_request = " + B(n.ask_request), "a question waits");
    out += "\n";
  }
  if (!project || differs("network")) Network(out, c.network);
  if (!project || differs("environment")) Environment(out, c.environment);
  // Called for each scope without a comparison, so a project file also gets an [agent] table;
  // Agent itself decides which keys become live.
  Agent(out, c, defaults, scope == "full");
  if (!project || differs("providers")) renderProviderEntries(out, c.providers, true);
  // Zero marks both limits as unset. The outer test keeps the header away when neither is set, and
  // each inner one leaves out a key that is still zero.
  if (c.checkpoints.retain_turns != 0 || c.checkpoints.blob_quota_bytes != 0) {
    out += "[checkpoints]\n";
    if (c.checkpoints.retain_turns != 0) out += "retain_turns = " + std::to_string(c.checkpoints.retain_turns) + "\n";
    if (c.checkpoints.blob_quota_bytes != 0) {
      out += "blob_quota_bytes = " + std::to_string(c.checkpoints.blob_quota_bytes) + "\n";
    }
    out += "\n";
  }
  // From here through [sandbox] the tables are written for each scope, equal to the defaults or
  // not, so a project file shows their live values and examples as well.
  Tools(out, c.tools);
  renderLSPConfig(out, c.lsp);
  const BrowserConfig& br = c.browser;
  renderBrowserConfig(out, br.enabled, br.endpoint, br.allow_remote_endpoint, br.chrome_path, br.chrome_args,
                      br.user_data_dir, br.headless);
  Skills(out, c);
  Permissions(out, c.permissions);
  Sandbox(out, c.sandbox);
  // Tables reserved for the user's own file; leaving them out of the project scope matches the
  // note on each header that the project file cannot set them.
  if (!project) {
    out += "[statusline]   # user/global only; ./tarnwick.toml cannot set it\n";
    out += "# A custom status line is a command whose first line of standard output replaces the built-in data row;\n";
    out += "# it receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on standard input.\n";
    out += c.statusline.command.empty() ? "# command = \"my-statusline.sh\"\n"
                                        : "command = " + Q(c.statusline.command) + "\n";
    out += "\n[secrets]   # protects credentials; user/global only; ./tarnwick.toml cannot override it\n";
    if (c.secrets.filter_subprocess_env) {
      Line(out, "filter_subprocess_env = true",
           "strip credential-named variables from tool, hook, language-server and MCP subprocesses");
    } else {
      Line(out, "# filter_subprocess_env = false",
           "opt-in; stripping tokens breaks gh, HTTPS git push and npm publish");
    }
    if (c.secrets.protect_sensitive_files) {
      Line(out, "protect_sensitive_files = true",
           "hide .env, .git-credentials, key files and ~/.ssh from reading tools");
    } else {
      Line(out, "# protect_sensitive_files = false", "opt-in; hiding credential files can break legitimate edits");
    }
    out += "\n";
  }
  out += "# External MCP servers. type is \"stdio\" (default, a subprocess), \"http\" or \"sse\".\n";
  out += "# ${VAR} and ${VAR:-default} are expanded from the environment in command, args, env, url and headers.\n";
  // The plugin entries close the file. The scope is handed on as well, so that the renderer can
  // tell the three kinds of file apart.
  renderPluginEntries(out, c.plugins, scope, true);
  return out;
}

}  // namespace tw::config
