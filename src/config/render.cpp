/*
 * Turns a configuration record into TOML text. Each table becomes a block of keys with finished
 * value text, collected by a builder in a fixed order, and a second step joins header and lines.
 * Asking for one table builds the blocks of the whole record and keeps those of the table and its
 * subtables. Beside this path stand functions that write single values, model overrides and a
 * commented browser table directly, and a check that recognises the official DeepSeek endpoint.
 */
#include "config/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/provider_settings.h"
#include "config/toml_values.h"
#include "provider/vendor_hosts.h"

namespace tw::config {
namespace {

// One table block: a header (empty for the top level) and its key lines.
struct Block {
  // Finished header text without brackets. Parts that come from user data must already be quoted
  // as keys, as for the language servers below.
  std::string header;
  // Chooses "[[header]]", one element of an array of tables, over "[header]". Providers and
  // plug-ins use it, so the same header may occur several times.
  bool is_array = false;
  // A vector keeps the order in which keys were added. The value is ready TOML and is written
  // without further quoting, so raw text must pass through TomlString first.
  std::vector<std::pair<std::string, std::string>> keys;  // key, value text
};

std::string TomlString(std::string_view s) {
  return quoteTOMLString(s);
}

std::string TomlKey(std::string_view k) {
  return renderTOMLKeyPart(k);
}

std::string TomlFloat(double d) {
  return formatFloat(d);
}

// Stays on one line, so the result can also be placed inside an inline table. An empty list gives
// "[]".
std::string StringList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += TomlString(values[i]);
  }
  return out + "]";
}

// The separator is written before each pair, a space for the first and a comma for the rest, so no
// comma trails; TOML 1.0 forbids one in an inline table. One pair A and 1 gives { A = "1" }, and
// an empty map gives {}.
std::string StringMapInline(const StringMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? " " : ", ";
    first = false;
    out += TomlKey(k) + " = " + TomlString(v);
  }
  return out + (m.empty() ? "}" : " }");
}

// Same layout as StringMapInline, but the values are bare integers: a limit of 30 for "scan" gives
// { scan = 30 }.
std::string IntMapInline(const std::map<std::string, int64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? " " : ", ";
    first = false;
    out += TomlKey(k) + " = " + std::to_string(v);
  }
  return out + (m.empty() ? "}" : " }");
}

// A JSON value as an inline TOML value; nothing for null.
std::optional<std::string> JsonToToml(const json::Value& v) {
  // Arrays and objects call this again for their contents. TOML has no null, so a null yields
  // nothing and the container leaves that element out.
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return std::nullopt;
    case json::Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case json::Value::Kind::kNumber: {
      // TOML keeps integers and floats apart, so the original number text decides. 5 is written as
      // an integer, while 5.0 and 5e0 take the float path even if they convert to an integer.
      if (Result<int64_t> i = v.AsInt64(); i.ok() && v.NumberText().find_first_of(".eE") == std::string_view::npos) {
        return std::to_string(*i);
      }
      // Integers too large for int64 arrive here as well and are written as floats. A number that
      // cannot be read as a double becomes 0.
      Result<double> d = v.AsDouble();
      return TomlFloat(d.ok() ? *d : 0);
    }
    case json::Value::Kind::kString:
      return TomlString(v.AsString());
    case json::Value::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const json::Value& el : v.Elements()) {
        std::optional<std::string> t = JsonToToml(el);
        // Later elements move up when a null is skipped: [1, null, 2] becomes [1, 2].
        if (!t) continue;
        if (!first) out += ", ";
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      std::string out = "{";
      // Stays true while nothing has been written, so it also picks the closing form: {"a": null}
      // ends up as {} and not as braces around a gap.
      bool first = true;
      for (const auto& [k, el] : v.Members()) {
        std::optional<std::string> t = JsonToToml(el);
        if (!t) continue;
        out += first ? " " : ", ";
        first = false;
        out += TomlKey(k) + " = " + *t;
      }
      return out + (first ? "}" : " }");
    }
  }
  // Reached only if kind() gives a value outside the cases above.
  return std::nullopt;
}

std::string PricingInline(const provider::Pricing& p) {
  return renderPricingInline(&p);
}

// Writes the fields that are set and gives {} when none is. An optional list or flag is tested for
// presence, so an empty list and an explicit false are both written and stay distinct from unset.
std::string OverrideInline(const ProviderModelOverride& o) {
  std::vector<std::string> parts;
  if (!o.display_name.empty()) parts.push_back("display_name = " + TomlString(o.display_name));
  if (!o.reasoning_protocol.empty()) parts.push_back("reasoning_protocol = " + TomlString(o.reasoning_protocol));
  if (o.supported_efforts) parts.push_back("supported_efforts = " + StringList(*o.supported_efforts));
  if (!o.default_effort.empty()) parts.push_back("default_effort = " + TomlString(o.default_effort));
  if (o.vision) parts.push_back(std::string("vision = ") + (*o.vision ? "true" : "false"));
  if (o.web_search) parts.push_back(std::string("web_search = ") + (*o.web_search ? "true" : "false"));
  // Zero means not set. A negative window would be written here, while renderModelOverride writes
  // positive ones only.
  if (o.context_window != 0) parts.push_back("context_window = " + std::to_string(o.context_window));
  if (o.max_output_tokens != 0) parts.push_back("max_output_tokens = " + std::to_string(o.max_output_tokens));
  return parts.empty() ? "{}" : "{ " + Join(parts, ", ") + " }";
}

// Collects the blocks in the order they will appear. The static helpers convert a value to TOML
// and append it to a given block; they keep no state of their own.
class Builder {
 public:
  std::vector<Block> blocks;

  // The reference points into the vector, and the next Open may move its elements. Finish filling
  // a block before opening another one and do not use the old reference afterwards.
  Block& Open(std::string header, bool is_array = false) {
    blocks.push_back({std::move(header), is_array, {}});
    return blocks.back();
  }
  // Takes raw text and quotes it here; passing text that is already quoted would quote it twice.
  // The key is stored as given, so it must be a valid bare key.
  static void Str(Block& b, std::string_view k, std::string_view v) { b.keys.emplace_back(k, TomlString(v)); }
  static void Int(Block& b, std::string_view k, int64_t v) { b.keys.emplace_back(k, std::to_string(v)); }
  static void Float(Block& b, std::string_view k, double v) { b.keys.emplace_back(k, TomlFloat(v)); }
  static void Bool(Block& b, std::string_view k, bool v) { b.keys.emplace_back(k, v ? "true" : "false"); }
  // An unset value writes no line at all, which keeps "not chosen" apart from an explicit false.
  static void OptBool(Block& b, std::string_view k, const std::optional<bool>& v) {
    if (v) Bool(b, k, *v);
  }
  static void OptInt(Block& b, std::string_view k, const std::optional<int64_t>& v) {
    if (v) Int(b, k, *v);
  }
  // Writes a line even for an empty list. Callers that want to leave the key out test for that
  // themselves.
  static void List(Block& b, std::string_view k, const std::vector<std::string>& v) {
    b.keys.emplace_back(k, StringList(v));
  }
  static void Map(Block& b, std::string_view k, const StringMap& v) { b.keys.emplace_back(k, StringMapInline(v)); }
};

// name, kind and base_url are written for any entry; the other keys appear only when they differ
// from empty, zero or false. The entry is expected in its stored form, since fields filled at run
// time would be written like declared ones.
void AddProvider(Builder& out, const ProviderEntry& p) {
  Block& b = out.Open("providers", true);
  if (!p.display_name.empty()) Builder::Str(b, "display_name", p.display_name);
  Builder::Str(b, "name", p.name);
  Builder::Str(b, "kind", p.kind);
  Builder::Str(b, "base_url", p.base_url);
  if (!p.request_url.empty()) Builder::Str(b, "request_url", p.request_url);
  if (!p.models.empty()) Builder::List(b, "models", p.models);
  if (!p.models_url.empty()) Builder::Str(b, "models_url", p.models_url);
  // The key in the file is "default", not the name of the field.
  if (!p.default_model.empty()) Builder::Str(b, "default", p.default_model);
  if (!p.api_key_env.empty()) Builder::Str(b, "api_key_env", p.api_key_env);
  if (!p.preset_id.empty()) Builder::Str(b, "preset_id", p.preset_id);
  if (p.preset_version != 0) Builder::Int(b, "preset_version", p.preset_version);
  if (!p.headers.empty()) Builder::Map(b, "headers", p.headers);
  if (!p.extra_body.empty()) {
    std::string inline_table = "{";
    bool first = true;
    for (const auto& [k, raw] : p.extra_body) {
      // Each value is kept as raw JSON text and has to be parsed before it can be written as TOML.
      // A value that does not parse, or is null, is left out with its key. If that happens to all
      // of them, the line reads extra_body = {}.
      Result<json::Value> v = json::Value::Parse(raw.str());
      std::optional<std::string> t = v.ok() ? JsonToToml(*v) : std::nullopt;
      if (!t) continue;
      inline_table += first ? " " : ", ";
      first = false;
      inline_table += TomlKey(k) + " = " + *t;
    }
    b.keys.emplace_back("extra_body", inline_table + (first ? "}" : " }"));
  }
  if (p.auth_header) Builder::Bool(b, "auth_header", true);
  if (!p.responses_mode.empty()) Builder::Str(b, "responses_mode", p.responses_mode);
  if (!p.balance_url.empty()) Builder::Str(b, "balance_url", p.balance_url);
  if (p.context_window != 0) Builder::Int(b, "context_window", p.context_window);
  if (p.max_output_tokens != 0) Builder::Int(b, "max_output_tokens", p.max_output_tokens);
  // The loop needs no empty form, since this test guarantees at least one price.
  if (!p.prices.empty()) {
    std::string t = "{ ";
    bool first = true;
    for (const auto& [model, price] : p.prices) {
      if (!first) t += ", ";
      first = false;
      t += TomlKey(model) + " = " + PricingInline(price);
    }
    b.keys.emplace_back("prices", t + " }");
  }
  if (!p.billing_currency.empty()) Builder::Str(b, "billing_currency", p.billing_currency);
  if (!p.billing_mode.empty()) Builder::Str(b, "billing_mode", p.billing_mode);
  if (!p.thinking.empty()) Builder::Str(b, "thinking", p.thinking);
  if (!p.effort.empty()) Builder::Str(b, "effort", p.effort);
  if (!p.vision_detail.empty()) Builder::Str(b, "vision_detail", p.vision_detail);
  // Unlike the plain flags auth_header and no_proxy, this one is optional, so an explicit false is
  // written too.
  Builder::OptBool(b, "web_search", p.web_search);
  if (!p.reasoning_protocol.empty()) Builder::Str(b, "reasoning_protocol", p.reasoning_protocol);
  if (!p.supported_efforts.empty()) Builder::List(b, "supported_efforts", p.supported_efforts);
  if (!p.default_effort.empty()) Builder::Str(b, "default_effort", p.default_effort);
  if (!p.model_overrides.empty()) {
    std::string t = "{ ";
    bool first = true;
    for (const auto& [model, o] : p.model_overrides) {
      if (!first) t += ", ";
      first = false;
      // An override without fields still writes its key, with {} as the value. Model names go
      // through TomlKey, because an unquoted dot, as in glm-5.2, would split the key.
      t += TomlKey(model) + " = " + OverrideInline(o);
    }
    b.keys.emplace_back("model_overrides", t + " }");
  }
  if (p.no_proxy) Builder::Bool(b, "no_proxy", true);
}

// Only the name is written in every case. Empty text, lists and maps and zero timeouts are left
// out, and auto_start appears only when it was set.
void AddPlugin(Builder& out, const PluginEntry& p) {
  Block& b = out.Open("plugins", true);
  Builder::Str(b, "name", p.name);
  if (!p.type.empty()) Builder::Str(b, "type", p.type);
  if (!p.command.empty()) Builder::Str(b, "command", p.command);
  if (!p.args.empty()) Builder::List(b, "args", p.args);
  if (!p.env.empty()) Builder::Map(b, "env", p.env);
  if (!p.url.empty()) Builder::Str(b, "url", p.url);
  if (!p.headers.empty()) Builder::Map(b, "headers", p.headers);
  if (p.startup_timeout_seconds != 0) Builder::Int(b, "startup_timeout_seconds", p.startup_timeout_seconds);
  if (p.call_timeout_seconds != 0) Builder::Int(b, "call_timeout_seconds", p.call_timeout_seconds);
  if (!p.tool_timeout_seconds.empty())
    b.keys.emplace_back("tool_timeout_seconds", IntMapInline(p.tool_timeout_seconds));
  if (!p.concurrency.empty()) Builder::Str(b, "concurrency", p.concurrency);
  Builder::OptBool(b, "auto_start", p.auto_start);
}

// Every key of the record in file order. Plug-in entries of other sources
// (.mcp.json, packages) are not part of a file.
std::vector<Block> Blocks(const Config& c) {
  Builder out;
  // The top level must be the first block. In TOML, keys after a table header belong to that
  // table, so these three would change their meaning further down.
  Block& top = out.Open("");
  Builder::Int(top, "config_version", c.config_version);
  Builder::Str(top, "default_model", c.default_model);
  Builder::Str(top, "language", c.language);

  // From here on each block is opened, filled and then left, because the next Open may invalidate
  // its reference.
  Block& ui = out.Open("ui");
  Builder::Str(ui, "theme", c.ui.theme);
  Builder::Str(ui, "theme_style", c.ui.theme_style);
  Builder::Bool(ui, "show_reasoning", c.ui.show_reasoning);
  Builder::Bool(ui, "show_turn_usage", c.ui.show_turn_usage);
  Builder::Str(ui, "cursor_shape", c.ui.cursor_shape);

  Block& d = out.Open("desktop");
  Builder::Str(d, "language", c.desktop.language);
  Builder::Str(d, "layout_style", c.desktop.layout_style);
  Builder::Str(d, "theme", c.desktop.theme);
  Builder::Str(d, "theme_style", c.desktop.theme_style);
  Builder::Str(d, "terminal_theme", c.desktop.terminal_theme);
  Builder::Str(d, "external_opener", c.desktop.external_opener);
  Builder::Str(d, "close_behavior", c.desktop.close_behavior);
  Builder::Str(d, "status_bar_style", c.desktop.status_bar_style);
  Builder::List(d, "status_bar_items", c.desktop.status_bar_items);
  Builder::Str(d, "default_tool_approval_mode", c.desktop.default_tool_approval_mode);
  Builder::OptBool(d, "check_updates", c.desktop.check_updates);
  Builder::OptBool(d, "telemetry", c.desktop.telemetry);
  Builder::OptBool(d, "metrics", c.desktop.metrics);
  // Unset and empty differ here: an unset list writes no line, an empty one writes provider_access
  // = [].
  if (c.desktop.provider_access) Builder::List(d, "provider_access", *c.desktop.provider_access);
  Builder::Str(d, "session_experience", c.desktop.session_experience);
  Builder::Str(d, "conversation_width", c.desktop.conversation_width);

  // With a single key the reference is used at once and needs no name.
  Builder::Str(out.Open("billing"), "display_currency", c.billing.display_currency);
  Builder::Str(out.Open("telemetry"), "cli_metrics", c.telemetry.cli_metrics);

  Block& n = out.Open("notifications");
  Builder::Bool(n, "enabled", c.notifications.enabled);
  Builder::Bool(n, "turn_done", c.notifications.turn_done);
  Builder::Bool(n, "approval_request", c.notifications.approval_request);
  Builder::Bool(n, "ask_request", c.notifications.ask_request);

  const AgentConfig& a = c.agent;
  Block& ag = out.Open("agent");
  Builder::Str(ag, "system_prompt", a.system_prompt);
  Builder::Str(ag, "system_prompt_file", a.system_prompt_file);
  Builder::Float(ag, "temperature", a.temperature);
  Builder::Str(ag, "planner_model", a.planner_model);
  Builder::Str(ag, "web_search_model", a.web_search_model);
  Builder::Str(ag, "vision_model", a.vision_model);
  Builder::Str(ag, "guardian_model", a.guardian_model);
  Builder::Float(ag, "guardian_temperature", a.guardian_temperature);
  Builder::Str(ag, "subagent_model", a.subagent_model);
  Builder::Map(ag, "subagent_models", a.subagent_models);
  Builder::Str(ag, "subagent_effort", a.subagent_effort);
  Builder::Map(ag, "subagent_efforts", a.subagent_efforts);
  Builder::Int(ag, "max_subagent_depth", a.max_subagent_depth);
  Builder::Float(ag, "task_cost_budget", a.task_cost_budget);
  Builder::Float(ag, "task_time_budget_minutes", a.task_time_budget_minutes);
  Builder::Int(ag, "goal_token_budget", a.goal_token_budget);
  Builder::Int(ag, "max_goal_rounds", a.max_goal_rounds);
  Builder::Int(ag, "max_subagent_concurrency", a.max_subagent_concurrency);
  Builder::Int(ag, "max_parallel_writers", a.max_parallel_writers);
  Builder::Str(ag, "output_style", a.output_style);
  Builder::Str(ag, "reasoning_language", a.reasoning_language);
  Builder::Float(ag, "compact_ratio", a.compact_ratio);

  // The snapshot drops reasoning defaults that were filled while resolving, so the file declares
  // only what the user declared. Each provider becomes its own [[providers]] block, in the order
  // of the record.
  for (const ProviderEntry& p : c.providers) AddProvider(out, ProviderEntryConfigSnapshot(p));

  Block& t = out.Open("tools");
  Builder::List(t, "enabled", c.tools.enabled);
  Builder::OptInt(t, "bash_timeout_seconds", c.tools.bash_timeout_seconds);
  Builder::OptInt(t, "mcp_startup_timeout_seconds", c.tools.mcp_startup_timeout_seconds);
  Builder::OptInt(t, "mcp_call_timeout_seconds", c.tools.mcp_call_timeout_seconds);
  Builder::OptInt(t, "max_server_message_bytes", c.tools.max_server_message_bytes);
  // A subtable is a block of its own with a dotted header. If the value is unset, the block
  // remains with no keys and only its header is written.
  Builder::OptInt(out.Open("tools.background_jobs"), "stalled_warning_seconds",
                  c.tools.background_jobs.stalled_warning_seconds);
  Block& ts = out.Open("tools.search");
  Builder::Str(ts, "engine", c.tools.search.engine);
  Builder::Str(ts, "rg_path", c.tools.search.rg_path);
  Block& sh = out.Open("tools.shell");
  Builder::Str(sh, "prefer", c.tools.shell.prefer);
  Builder::Str(sh, "path", c.tools.shell.path);

  Block& cp = out.Open("checkpoints");
  Builder::Int(cp, "retain_turns", c.checkpoints.retain_turns);
  Builder::Int(cp, "blob_quota_bytes", c.checkpoints.blob_quota_bytes);

  Block& pm = out.Open("permissions");
  Builder::Str(pm, "mode", c.permissions.mode);
  Builder::List(pm, "allow", c.permissions.allow);
  Builder::List(pm, "ask", c.permissions.ask);
  Builder::List(pm, "deny", c.permissions.deny);

  Block& sb = out.Open("sandbox");
  Builder::Str(sb, "workspace_root", c.sandbox.workspace_root);
  Builder::List(sb, "allow_write", c.sandbox.allow_write);
  Builder::List(sb, "forbid_read", c.sandbox.forbid_read);
  Builder::Str(sb, "bash", c.sandbox.bash);
  Builder::Bool(sb, "network", c.sandbox.network);
  Builder::Bool(sb, "host_loopback", c.sandbox.host_loopback);

  Block& nw = out.Open("network");
  Builder::Str(nw, "proxy_mode", c.network.proxy_mode);
  Builder::Str(nw, "proxy_url", c.network.proxy_url);
  Builder::Str(nw, "no_proxy", c.network.no_proxy);
  Block& px = out.Open("network.proxy");
  Builder::Str(px, "type", c.network.proxy.type);
  Builder::Str(px, "server", c.network.proxy.server);
  Builder::Int(px, "port", c.network.proxy.port);
  Builder::Str(px, "username", c.network.proxy.username);
  Builder::Str(px, "password", c.network.proxy.password);

  Block& en = out.Open("environment");
  Builder::OptBool(en, "enabled", c.environment.enabled);
  Builder::Bool(en, "offline", c.environment.offline);
  Builder::Map(en, "tools", c.environment.tools);

  for (const PluginEntry& p : c.plugins) {
    // An entry without a source counts as belonging to the file, so a plug-in added in memory is
    // written as well.
    if (p.source.empty() || p.source == kSourceUserConfig || p.source == kSourceProjectConfig) AddPlugin(out, p);
  }

  Block& sk = out.Open("skills");
  Builder::List(sk, "paths", c.skills.paths);
  Builder::List(sk, "excluded_paths", c.skills.excluded_paths);
  Builder::List(sk, "disabled_skills", c.skills.disabled_skills);
  Builder::Bool(sk, "disable_implicit_invocation", c.skills.disable_implicit_invocation);
  Builder::Int(sk, "max_depth", c.skills.max_depth);

  Builder::Str(out.Open("statusline"), "command", c.statusline.command);

  // The two keys of this block must be added before the loop, whose calls to Open can move the
  // block.
  Block& lsp = out.Open("lsp");
  Builder::Bool(lsp, "enabled", c.lsp.enabled);
  Builder::OptInt(lsp, "request_timeout_seconds", c.lsp.request_timeout_seconds);
  for (const auto& [name, s] : c.lsp.servers) {
    // The server name is one part of a dotted header. Without TomlKey a name such as a.b would
    // open a nested table b inside a.
    Block& b = out.Open("lsp.servers." + TomlKey(name));
    Builder::Str(b, "command", s.command);
    Builder::List(b, "args", s.args);
    Builder::Map(b, "env", s.env);
    Builder::Str(b, "language_id", s.language_id);
    Builder::List(b, "extensions", s.extensions);
    Builder::Str(b, "install_hint", s.install_hint);
  }

  Block& br = out.Open("browser");
  Builder::Bool(br, "enabled", c.browser.enabled);
  Builder::Str(br, "endpoint", c.browser.endpoint);
  Builder::Bool(br, "allow_remote_endpoint", c.browser.allow_remote_endpoint);
  Builder::Str(br, "chrome_path", c.browser.chrome_path);
  Builder::List(br, "chrome_args", c.browser.chrome_args);
  Builder::Str(br, "user_data_dir", c.browser.user_data_dir);
  Builder::Bool(br, "headless", c.browser.headless);

  Block& se = out.Open("secrets");
  Builder::Bool(se, "filter_subprocess_env", c.secrets.filter_subprocess_env);
  Builder::Bool(se, "protect_sensitive_files", c.secrets.protect_sensitive_files);
  return out.blocks;
}

// The lines come from keys and not from the block, so a caller can print a selection under the
// block's header. The top-level block has no header line, and each line ends with a newline.
std::string BlockText(const Block& b, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  if (!b.header.empty()) out += (b.is_array ? "[[" + b.header + "]]" : "[" + b.header + "]") + "\n";
  for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
  return out;
}

}  // namespace

// Makes the list format of the file-local helper available to other code, so that both write lists
// alike.
std::string renderStringArray(const std::vector<std::string>& values) {
  return StringList(values);
}

// Gives the named table with its dotted subtables, in block order: "tools" also brings
// tools.background_jobs, tools.search and tools.shell, and "providers" brings one block for each
// provider. An empty name selects the top-level keys only, and an unknown name gives empty text.
std::string renderTableValue(const Config& cfg, std::string_view table) {
  std::string out;
  for (const Block& b : Blocks(cfg)) {
    std::string_view h = b.header;
    // The character after the prefix must be a dot, so that "net" does not select "network". The
    // size test comes first and keeps that index within the header.
    if (h == table || (h.size() > table.size() && h.substr(0, table.size()) == table && h[table.size()] == '.')) {
      out += BlockText(b, b.keys);
    }
  }
  return out;
}

}  // namespace tw::config

namespace tw::config {

DeepSeekEndpointPath deepSeekOpenAIEndpointPath(std::string_view base_url) {
  Result<url::URL> u = url::Parse(TrimSpace(base_url));
  const std::shared_ptr<const provider::VendorHosts> hosts = provider::CurrentVendorHosts();
  // u.ok() has to stay the first test, since the others read the parsed URL. Scheme and host are
  // compared without case.
  if (!u.ok() || !EqualFoldASCII(u->scheme, "https") || u->user || !u->Port().empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty() || !EqualFoldASCII(u->Hostname(), hosts->deepseek_api_host)) {
    return {};
  }
  // Percent escapes stay as written. All trailing slashes are removed next, so "/v1" and "/v1//"
  // compare equal and "/" becomes empty.
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {std::move(path), true};
}

}  // namespace tw::config

namespace tw::config {

// This function and the two after it give other code the same quoting and number format that the
// blocks use.
std::string renderTOMLString(std::string_view s) {
  return TomlString(s);
}
std::string renderTOMLKey(std::string_view key) {
  return TomlKey(key);
}
std::string renderTOMLFloat(double d) {
  return TomlFloat(d);
}

// Takes the fields one by one and writes those that are set. An empty list of levels is left out
// here, whereas OverrideInline writes any list that is present. The caller should have at least
// one field set, as there is no separate form for none.
std::string renderModelOverride(std::string_view display_name, std::string_view reasoning_protocol,
                                const std::vector<std::string>& supported_efforts, std::string_view default_effort,
                                std::optional<bool> vision, std::optional<bool> web_search, int64_t context_window,
                                int64_t max_output_tokens) {
  std::vector<std::string> parts;
  if (!display_name.empty()) parts.push_back("display_name = " + TomlString(display_name));
  if (!reasoning_protocol.empty()) parts.push_back("reasoning_protocol = " + TomlString(reasoning_protocol));
  if (!supported_efforts.empty()) parts.push_back("supported_efforts = " + renderStringArray(supported_efforts));
  if (!default_effort.empty()) parts.push_back("default_effort = " + TomlString(default_effort));
  // Presence is tested, not the value, so vision = false is written when it was chosen.
  if (vision) parts.push_back(std::string("vision = ") + (*vision ? "true" : "false"));
  if (web_search) parts.push_back(std::string("web_search = ") + (*web_search ? "true" : "false"));
  if (context_window > 0) parts.push_back("context_window = " + std::to_string(context_window));
  if (max_output_tokens != 0) parts.push_back("max_output_tokens = " + std::to_string(max_output_tokens));
  return "{ " + Join(parts, ", ") + " }";
}

// Builds the inline table of all overrides that set something. Since the map is sorted, equal
// settings give the same text whatever order they were entered in.
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides) {
  std::vector<std::string> parts;
  for (const auto& [model, o] : overrides) {  // the map is in ascending byte order
    // An unset list and an empty one are treated alike from here on.
    const std::vector<std::string> efforts = o.supported_efforts.value_or(std::vector<std::string>{});
    // Mirrors the conditions in renderModelOverride: a window below 1 counts as unset because only
    // values above 0 are written there. A field added to one place must be added to the other, or
    // an override holding only that field would be lost.
    const bool empty = o.display_name.empty() && o.reasoning_protocol.empty() && efforts.empty() &&
                       o.default_effort.empty() && !o.vision && !o.web_search && o.context_window < 1 &&
                       o.max_output_tokens == 0;
    if (model.empty() || empty) continue;
    // The model name is always quoted, so the dot in a name such as glm-5.1 does not split the
    // key.
    parts.push_back(TomlString(model) + " = " +
                    renderModelOverride(o.display_name, o.reasoning_protocol, efforts, o.default_effort, o.vision,
                                        o.web_search, o.context_window, o.max_output_tokens));
  }
  return "{ " + Join(parts, ", ") + " }";
}

// Appends a finished [browser] table to out and leaves the text already there untouched. Only
// enabled is written every time; the other keys appear when they differ from empty or false,
// whereas Blocks writes all of them.
void renderBrowserConfig(std::string& out, bool enabled, std::string_view endpoint, bool allow_remote_endpoint,
                         std::string_view chrome_path, const std::vector<std::string>& chrome_args,
                         std::string_view user_data_dir, bool headless) {
  out += "[browser]\n";
  // The hint follows the value on the same line, which TOML allows after a "#". It is part of the
  // generated file and meant for the user who edits it.
  out += fmt::format("enabled = {}   # browser tools for CLI/Serve sessions; the browser attaches on first use\n",
                     enabled ? "true" : "false");
  if (!endpoint.empty()) {
    out += "endpoint = " + TomlString(endpoint) +
           "   # a running Chrome's --remote-debugging-port endpoint; empty launches one\n";
  }
  // Written only when true, so the notice about full control shows up just where the option is on.
  if (allow_remote_endpoint) {
    out += "allow_remote_endpoint = true   # a DevTools endpoint grants full control of that browser\n";
  }
  // These values come from the user and are quoted, so a backslash in a path does not start an
  // escape sequence.
  if (!chrome_path.empty()) out += "chrome_path = " + TomlString(chrome_path) + "\n";
  if (!chrome_args.empty()) out += "chrome_args = " + renderStringArray(chrome_args) + "\n";
  if (!user_data_dir.empty()) out += "user_data_dir = " + TomlString(user_data_dir) + "\n";
  if (headless) out += "headless = true\n";
  // The blank line separates this table from whatever the caller appends next.
  out += "\n";
}

}  // namespace tw::config
