/*
 * Writes provider and plug-in entries as TOML by appending to a string the caller owns, so the
 * order of the calls is the order of the text. Most keys are written when their field holds
 * something, and the order of the statements fixes the order of the lines. Values pass through the
 * quoting and map helpers before they reach the output. The commented flag adds text that a TOML
 * parser ignores, so both forms read back as the same values. A new key must keep to that: put its
 * explanation in the comment argument, not in the value.
 */
#include "config/entries.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "billing/money.h"
#include "config/pricing.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "config/toml_values.h"

namespace tw::config {
namespace {

// "key = value", with "   # comment" in the commented form.
void Line(std::string& out, bool commented, std::string_view text, std::string_view comment = {}) {
  // The text goes out as it is, so callers quote values beforehand. The comment must stay on one
  // line, since whatever follows a line break would be read as TOML.
  out += text;
  if (commented && !comment.empty()) {
    out += "   # ";
    out += comment;
  }
  out += '\n';
}

// TOML knows the lower-case words true and false, not the 1 and 0 that a numeric conversion would
// give.
std::string Bool(bool b) {
  return b ? "true" : "false";
}

// The fields are stored as raw JSON text, so each one is parsed before it can be written in TOML
// syntax. A field that does not parse is left out and the others are still written.
std::string ExtraBody(const std::map<std::string, json::RawMessage>& body) {
  std::map<std::string, json::Value> values;
  for (const auto& [k, raw] : body) {
    Result<json::Value> v = json::Value::Parse(raw.str());
    if (v.ok()) values.insert_or_assign(k, *v);
  }
  return renderAnyMap(values);
}

// Decides whether a tool_timeout_seconds line is worth writing. One entry with a non-blank name
// and a value above zero is enough; { "gen": 0 } or { " ": 5 } gives false, which avoids a line
// without a usable timeout.
bool HasPositiveTool(const std::map<std::string, int64_t>& m) {
  for (const auto& [k, v] : m) {
    if (!TrimSpace(k).empty() && v > 0) return true;
  }
  return false;
}

}  // namespace

// What is written is the name of the environment variable, not its value. The line appears even
// for an empty name, as api_key_env = "".
void renderProviderIdentity(std::string& out, std::string_view api_key_env, std::string_view display_name) {
  out += "api_key_env = " + quoteTOMLString(api_key_env) + "\n";
  if (!display_name.empty()) out += "display_name = " + quoteTOMLString(display_name) + "\n";
}

void renderPluginPolicy(std::string& out, const PluginEntry& p) {
  if (std::string_view c = TrimSpace(p.concurrency); !c.empty()) out += "concurrency = " + quoteTOMLString(c) + "\n";
  // The condition tests whether a value is present, the dereference reads it. An explicit false is
  // therefore written, while an unset field leaves no line.
  if (p.auto_start) out += "auto_start = " + Bool(*p.auto_start) + "\n";
}

void renderProviderEntry(std::string& out, const ProviderEntry& entry, bool commented) {
  // Everything below reads the snapshot p. Reading entry instead would bring back the fields that
  // the snapshot strips.
  const ProviderEntry p = ProviderEntryConfigSnapshot(entry);
  const bool c = commented;
  out += "[[providers]]\n";
  Line(out, c, "name        = " + quoteTOMLString(p.name));
  Line(out, c, "kind        = " + quoteTOMLString(p.kind));
  Line(out, c, "base_url    = " + quoteTOMLString(p.base_url));
  if (!p.request_url.empty()) {
    Line(out, c, "request_url = " + quoteTOMLString(p.request_url),
         "the exact request URL of the provider; no path completion");
  }
  // The default is nested here on purpose: a default_model without a models list is not written.
  if (!p.models.empty()) {
    Line(out, c, "models      = " + renderStringArray(p.models));
    if (!p.default_model.empty()) Line(out, c, "default     = " + quoteTOMLString(p.default_model));
  }
  if (!p.models_url.empty()) {
    Line(out, c, "models_url  = " + quoteTOMLString(p.models_url), "models are fetched from this URL at start-up");
  }
  renderProviderIdentity(out, p.api_key_env, p.display_name);
  if (!p.preset_id.empty()) {
    Line(out, c, "preset_id   = " + quoteTOMLString(p.preset_id),
         "curated preset identity; settings use it to avoid installing a preset twice");
  }
  // Zero stands for "no version" and gives no line.
  if (p.preset_version > 0) Line(out, c, "preset_version = " + std::to_string(p.preset_version));
  if (!p.headers.empty()) {
    Line(out, c, "headers     = " + renderStringMap(p.headers),
         "extra static request headers; put secrets in api_key_env");
  }
  if (!p.extra_body.empty()) {
    Line(out, c, "extra_body  = " + ExtraBody(p.extra_body),
         "extra top-level JSON request body fields for compatible gateways");
  }
  if (p.auth_header) {
    Line(out, c, "auth_header = true",
         "Anthropic-compatible: send the key as an Authorization Bearer header instead of x-api-key");
  }
  if (!p.responses_mode.empty()) {
    Line(out, c, "responses_mode = " + quoteTOMLString(p.responses_mode), "responses provider: stateless or stateful");
  }
  if (!p.balance_url.empty()) {
    Line(out, c, "balance_url = " + quoteTOMLString(p.balance_url),
         "optional wallet-balance endpoint shown in the status bar");
  }
  if (p.context_window > 0) {
    Line(out, c, "context_window = " + std::to_string(p.context_window), "tokens; compaction triggers near this limit");
  }
  // What is said of the official DeepSeek service is said in its own block
  // only, never in a third party's.
  const bool deepseek = isOfficialDeepSeekBillingEndpoint(p);
  // The test is != 0, unlike the > 0 for context_window, because a negative value has a meaning of
  // its own and must survive a round trip: -1 is written as max_output_tokens = -1. Zero writes no
  // key; the commented form then shows sample lines.
  if (p.max_output_tokens != 0) {
    Line(out, c, "max_output_tokens = " + std::to_string(p.max_output_tokens),
         deepseek ? "total output per turn; 0 lets the provider decide (official DeepSeek: 384K, the field omitted "
                    "when safe); positive is a cost cap; negative always omits the field; never affects compact_ratio"
                  : "total output per turn; 0 lets the provider decide; positive is a cost cap; negative always "
                    "omits the field; never affects compact_ratio");
  } else if (c) {
    // These lines start with # themselves and so bypass Line. They leave the parsed value unset.
    out += deepseek ? "# max_output_tokens = 0        # recommended: the official DeepSeek service omits the field; "
                      "server ceiling 384K\n"
                    : "# max_output_tokens = 0        # recommended: the provider decides\n";
    out += "# max_output_tokens = 32768    # optional cost cap\n";
    out += "# max_output_tokens = 65536    # optional cost cap\n";
    out += "# max_output_tokens = 131072   # optional cost cap\n";
  }
  if (!p.prices.empty()) {
    Line(out, c, "prices      = " + renderPricingMap(p.prices), "per-model prices per million tokens");
  }
  // The currency is trimmed and then normalized, so "  rmb " is written as "CNY". A blank one
  // gives no line.
  if (std::string_view cur = TrimSpace(p.billing_currency); !cur.empty()) {
    Line(out, c, "billing_currency = " + quoteTOMLString(billing::NormalizeCurrency(cur)),
         "frozen list-price currency, independent of display_currency");
  }
  // Pay-as-you-go is left out like an unset mode, so just a differing mode such as "
  // subscription_equivalent " shows up, trimmed.
  if (std::string_view mode = TrimSpace(p.billing_mode); !mode.empty() && mode != "payg") {
    Line(out, c, "billing_mode = " + quoteTOMLString(mode), "payg or subscription_equivalent");
  }
  if (!p.thinking.empty()) Line(out, c, "thinking    = " + quoteTOMLString(p.thinking));
  if (!p.effort.empty()) Line(out, c, "effort      = " + quoteTOMLString(p.effort));
  if (!p.vision_detail.empty()) {
    Line(out, c, "vision_detail = " + quoteTOMLString(p.vision_detail),
         "image detail hint of OpenAI-style requests: low or high; empty is automatic");
  }
  // Three states are kept apart: on, off and unset. Writing nothing for false would turn a
  // deliberate "off" into "unset" on the next read.
  if (p.web_search) {
    Line(out, c, "web_search  = " + Bool(*p.web_search),
         deepseek ? "the independent web_search tool; when omitted it is on for the supported official DeepSeek "
                    "interfaces"
                  : "the independent web_search tool");
  }
  if (!p.reasoning_protocol.empty()) {
    Line(out, c, "reasoning_protocol = " + quoteTOMLString(p.reasoning_protocol),
         "auto, deepseek, glm, kimi-k3, openai or none; overrides detection by model and endpoint");
  }
  if (!p.supported_efforts.empty()) {
    Line(out, c, "supported_efforts = " + renderStringArray(p.supported_efforts),
         "custom /effort levels; they override the built-in default of this kind and base URL");
  }
  if (!p.default_effort.empty()) {
    Line(out, c, "default_effort    = " + quoteTOMLString(p.default_effort),
         "used when /effort is auto or unset; must be one of supported_efforts");
  }
  if (!p.model_overrides.empty()) {
    Line(out, c, "model_overrides   = " + renderModelOverrides(p.model_overrides),
         "per-model label, context, output, reasoning and vision overrides for mixed gateways");
  }
  if (p.no_proxy) Line(out, c, "no_proxy    = true", "reach this base URL directly, never through the proxy");
  // The blank line closes the entry, which is why renderProviderEntries can join entries without a
  // separator.
  out += "\n";
}

void renderProviderEntries(std::string& out, const std::vector<ProviderEntry>& entries, bool commented) {
  for (const ProviderEntry& p : entries) renderProviderEntry(out, p, commented);
}

void renderPluginEntry(std::string& out, const PluginEntry& p, bool commented) {
  // In this form the blank line comes first and none follows; the plain form does it the other way
  // round at the end.
  if (commented) out += "\n";
  out += "[[plugins]]\n";
  out += "name    = " + quoteTOMLString(p.name) + "\n";
  if (!p.type.empty()) out += "type    = " + quoteTOMLString(p.type) + "\n";
  if (!p.command.empty()) out += "command = " + quoteTOMLString(p.command) + "\n";
  if (!p.args.empty()) out += "args    = " + renderStringArray(p.args) + "\n";
  if (!p.url.empty()) out += "url     = " + quoteTOMLString(p.url) + "\n";
  if (!p.headers.empty()) out += "headers = " + renderStringMap(p.headers) + "\n";
  if (!p.env.empty()) out += "env     = " + renderStringMap(p.env) + "\n";
  if (p.startup_timeout_seconds > 0) {
    if (commented) out += "# per-server MCP initialize and tools/list timeout; 0 keeps the global or default cap\n";
    out += "startup_timeout_seconds = " + std::to_string(p.startup_timeout_seconds) + "\n";
  }
  if (p.call_timeout_seconds > 0) {
    // This explanation and the one for tool timeouts are written in both forms, unlike the
    // start-up one above.
    out += "# per-server MCP call timeout; 0 keeps the global or default cap\n";
    out += "call_timeout_seconds = " + std::to_string(p.call_timeout_seconds) + "\n";
  }
  if (HasPositiveTool(p.tool_timeout_seconds)) {
    out += "# keys are raw MCP tool names; values are per-tool call timeouts\n";
    // The check above just opens the line. Entries without a usable name or timeout are dropped
    // while the map is rendered: { "gen": 1800, " ": 5 } becomes { "gen" = 1800 }.
    out += "tool_timeout_seconds = " + renderIntMap(p.tool_timeout_seconds) + "\n";
  }
  renderPluginPolicy(out, p);
  if (!commented) out += "\n";
}

// An entry from another source, such as a project's .mcp.json, fits neither "user" nor "project",
// so it is not copied into either file. Any other scope name accepts every entry.
bool pluginEntryInScope(const PluginEntry& p, std::string_view scope) {
  if (p.source.empty()) return true;
  if (scope == "user") return p.source == kSourceUserConfig;
  if (scope == "project") return p.source == kSourceProjectConfig;
  return true;
}

void renderPluginEntries(std::string& out, const std::vector<PluginEntry>& plugins, std::string_view scope,
                         bool commented) {
  // Records whether an entry was selected, not whether the list was empty. A list holding nothing
  // but entries of another scope still leads to the examples.
  bool any = false;
  for (const PluginEntry& p : plugins) {
    if (!pluginEntryInScope(p, scope)) continue;
    any = true;
    renderPluginEntry(out, p, commented);
  }
  if (any || !commented) return;
  // Every line with text starts with #, so a file that gets these examples still parses as having
  // no plug-ins. A line added here must keep the #.
  out +=
      "\n# [[plugins]]\n"
      "# name    = \"example\"\n"
      "# command = \"tarnwick-plugin-example\"\n"
      "# startup_timeout_seconds = 60   # optional initialize and tools/list cap\n"
      "# call_timeout_seconds = 600     # optional per-server call timeout\n"
      "# tool_timeout_seconds = { \"generate_video\" = 1800 }   # raw MCP tool names\n"
      "\n# [[plugins]]   # a remote server over Streamable HTTP\n"
      "# name    = \"remote-example\"\n"
      "# type    = \"http\"\n"
      "# url     = \"https://mcp.example.com/mcp\"\n"
      "# headers = { Authorization = \"Bearer ${EXAMPLE_MCP_TOKEN}\" }\n";
}

}  // namespace tw::config
