// Preference setters: one preference (or one small group of keys) checked,
// brought into its stored form and written into the record.

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "config/capability.h"
#include "config/config.h"
#include "config/expand.h"
#include "config/internal.h"
#include "config/network.h"
#include "config/provider_settings.h"
#include "extension/protocol/model_ref.h"
#include "netclient/proxy.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::config {

// The list does two jobs: SetDesktopStatusBarItems takes it as the set of allowed names and falls
// back to it, in this order, when nothing usable is given. A name added here is thus accepted as a
// setting and becomes part of the default too. The static is built once, so callers may hold the
// returned reference while the program runs.
const std::vector<std::string>& DefaultStatusBarItems() {
  static const std::vector<std::string> items = {"model",
                                                 "workspace",
                                                 "git_branch",
                                                 "cache",
                                                 "cache_avg",
                                                 "session_tokens",
                                                 "turn_tokens",
                                                 "turn_tps",
                                                 "turn_output_tokens",
                                                 "turn_cache_tokens",
                                                 "turn_cost",
                                                 "session_turns",
                                                 "context",
                                                 "compact",
                                                 "cost",
                                                 "balance"};
  return items;
}

namespace {

// Both bounds are themselves allowed values. SetCompactRatio prints them with two decimals, so the
// lower one reads 0.30 and not 0.3.
constexpr double kMinCompactRatio = 0.30;
constexpr double kMaxCompactRatio = 0.85;

// Shared first step for keyword settings: " Read-Only " becomes "read-only". Blank input becomes
// "", which the callers treat as a default, a cleared value or an error.
std::string norm(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}

// Compares names byte for byte, with no trimming or case folding, and returns the first match. The
// pointer leads into the vector itself, so edits through it change the record, and it must not be
// kept across a change that reallocates the vector.
ProviderEntry* findProvider(std::vector<ProviderEntry>& providers, std::string_view name) {
  for (ProviderEntry& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// "" (cleared), "en" or "zh"; nullopt for anything else.
std::optional<std::string> languageValue(std::string_view language) {
  std::string v = norm(language);
  if (v == "en" || v == "zh") return v;
  // "auto" is stored as the empty string, so a cleared language and an explicit "auto" look the
  // same afterwards.
  if (v.empty() || v == "auto") return std::string();
  return std::nullopt;
}

// Accepts 1 to 64 characters: a lower-case letter or digit first, then also dot, underscore and
// hyphen. Upper case fails here, so the caller lowers the id beforehand: "VS.Code_1" passes as
// "vs.code_1", while "-x" fails on its first character.
bool validOpenerID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

Error Config::SetDefaultModel(std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  if (r.empty()) return Errorf("set default: empty name");
  // A plug-in reference need not match a configured provider: a non-empty owner is enough, so
  // "plugin/acme/m" passes and "plugin//m" is refused. What gets stored is the trimmed text, not
  // the resolved provider and model.
  if (!ResolveModel(r) && extension::protocol::PluginRefOwner(r).empty()) {
    return Errorf("set default: no such model %q (configured: %s)", r, providerNames());
  }
  default_model = std::string(r);
  return {};
}

// Takes the name as it stands: just the truly empty string clears the planner, while " ds" is
// looked up with its space and does not match "ds".
Error Config::SetPlannerModel(std::string_view provider_name) {
  if (provider_name.empty()) {
    agent.planner_model.clear();
    return {};
  }
  if (!findProvider(providers, provider_name)) {
    return Errorf("set planner: no provider %q (configured: %s)", provider_name, providerNames());
  }
  agent.planner_model = std::string(provider_name);
  return {};
}

Error Config::SetVisionModel(std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  if (r.empty()) {
    agent.vision_model.clear();
    return {};
  }
  if (EqualFoldASCII(r, "auto")) {
    agent.vision_model = "auto";
    return {};
  }
  std::optional<ProviderEntry> entry = ResolveModel(r);
  if (!entry) return Errorf("set vision model: no such model %q (configured: %s)", r, providerNames());
  ResolvedModelCapability cap = NewModelCapabilityResolver()->Resolve(&*entry);
  // The image check comes before the key check, so a model without image support gets this message
  // even when its provider has no key either.
  if (cap.state != "supported") return Errorf("set vision model: %q does not support image input", r);
  if (!entry->Configured()) return Errorf("set vision model: provider %q has no key", entry->name);
  // The record gets the resolved pair and not the text given, so a bare provider name is written
  // together with the model it resolved to.
  agent.vision_model = entry->name + "/" + entry->model;
  return {};
}

Error Config::SetDesktopDefaultToolApprovalMode(std::string_view mode) {
  // Blank input has no default here, unlike in the theme and layout setters: the mode must be
  // spelled out. The check also comes before Normalize, so other spellings which that function may
  // know are not let in.
  std::string v = norm(mode);
  if (v != "read-only" && v != "workspace-write" && v != "danger-full-access") {
    return Errorf("default_tool_approval_mode %q: must be read-only|workspace-write|danger-full-access", mode);
  }
  desktop.default_tool_approval_mode = permissionpreset::Normalize(v);
  return {};
}

Error Config::SetProviderEffort(std::string_view provider_name, std::string_view level) {
  ProviderEntry* p = findProvider(providers, provider_name);
  if (!p) return Errorf("set provider effort: no provider %q", provider_name);
  std::string v = normalizeEffortLevel(level);
  // "auto" and "off" both become the empty string, so the record does not tell them apart. Other
  // results of normalizeEffortLevel are stored without a further check here.
  p->effort = v == "auto" || v == "off" ? "" : v;
  return {};
}

// The mode is stored trimmed and lower-cased with no list to check it against; an unknown provider
// is the one cause of failure.
Error Config::SetProviderThinking(std::string_view provider_name, std::string_view mode) {
  ProviderEntry* p = findProvider(providers, provider_name);
  if (!p) return Errorf("set provider thinking: no provider %q", provider_name);
  p->thinking = norm(mode);
  return {};
}

Error Config::SetLanguage(std::string_view value) {
  std::optional<std::string> v = languageValue(value);
  if (!v) return Errorf("language %q: must be auto|en|zh", value);
  language = *v;
  // Runs after the new language is in the record, because the call receives the whole record. A
  // refused language has returned by now and leaves the prices untouched.
  applyDeepSeekOfficialDefaultPricingWithOverride(*this, false);
  return {};
}

Error Config::SetDesktopLanguage(std::string_view value) {
  std::optional<std::string> v = languageValue(value);
  if (!v) return Errorf("desktop language %q: must be auto|en|zh", value);
  desktop.language = *v;
  // Same step as in SetLanguage: the two languages are separate fields, yet setting either one
  // reapplies the prices.
  applyDeepSeekOfficialDefaultPricingWithOverride(*this, false);
  return {};
}

Error Config::SetReasoningLanguage(std::string_view value) {
  static const std::set<std::string, std::less<>> kZh = {"zh", "cn", "chinese", "\xE4\xB8\xAD\xE6\x96\x87"};
  static const std::set<std::string, std::less<>> kEn = {"en", "english"};
  // The empty string is one of the accepted words, so blank input clears the field just as
  // "follow" does. A word should stand in one of the three sets only, or the order of the tests
  // below decides.
  static const std::set<std::string, std::less<>> kAuto = {
      "", "auto", "model", "detect", "follow", "default", "provider", "conversation", "model-default", "model_default"};
  std::string v = norm(value);
  if (kZh.count(v)) {
    agent.reasoning_language = "zh";
  } else if (kEn.count(v)) {
    agent.reasoning_language = "en";
  } else if (kAuto.count(v)) {
    agent.reasoning_language.clear();
  } else {
    return Errorf("reasoning language %q: must be auto|zh|en", value);
  }
  return {};
}

Error Config::SetDesktopAppearance(std::string_view theme, std::string_view theme_style) {
  std::string t = norm(theme);
  if (t.empty()) t = "dark";
  if (t != "auto" && t != "dark" && t != "light") return Errorf("desktop theme %q: must be auto|dark|light", theme);
  // The theme goes into the record before the style is looked at, so an unknown style returns an
  // error with the new theme already stored. An unknown theme changes nothing.
  desktop.theme = t;
  std::string s = norm(theme_style);
  if (s.empty()) {
    desktop.theme_style.clear();
    return {};
  }
  static const std::set<std::string, std::less<>> kStyles = {"amber",    "aurora",    "carbon",    "ember",
                                                             "glacier",  "graphite",  "linen",     "midnight",
                                                             "nocturne", "porcelain", "sandstone", "slate"};
  if (!kStyles.count(s)) {
    return Errorf("desktop theme style %q: must be graphite|aurora|slate|carbon|nocturne|amber", theme_style);
  }
  desktop.theme_style = s;
  return {};
}

Error Config::SetDesktopTerminalTheme(std::string_view theme) {
  std::string t = norm(theme);
  // Blank means "auto" here, while a blank theme in SetDesktopAppearance means "dark".
  if (t.empty()) t = "auto";
  if (t != "auto" && t != "dark" && t != "light") {
    return Errorf("desktop terminal theme %q: must be auto|dark|light", theme);
  }
  desktop.terminal_theme = t;
  return {};
}

Error Config::SetDesktopLayoutStyle(std::string_view style) {
  std::string s = norm(style);
  if (s.empty()) s = "workbench";
  if (s != "workbench" && s != "creation") return Errorf("desktop layout style %q: must be workbench|creation", style);
  desktop.layout_style = s;
  return {};
}

Error Config::SetDesktopExternalOpener(std::string_view opener_id) {
  std::string id = norm(opener_id);
  if (id.empty()) {
    desktop.external_opener.clear();
    return {};
  }
  // Both the check and the message use the lower-cased id, not the text passed in.
  if (!validOpenerID(id)) return Errorf("external opener %q: invalid id", id);
  desktop.external_opener = id;
  return {};
}

// Folds aliases into two stored words, so "EXIT" is kept as "quit", and "hide" or blank as
// "background".
Error Config::SetDesktopCloseBehavior(std::string_view behavior) {
  std::string b = norm(behavior);
  if (b == "quit" || b == "exit") {
    desktop.close_behavior = "quit";
  } else if (b.empty() || b == "background" || b == "hide") {
    desktop.close_behavior = "background";
  } else {
    return Errorf("close behavior %q: must be quit|background", behavior);
  }
  return {};
}

Error Config::SetDesktopStatusBarStyle(std::string_view style) {
  std::string s = norm(style);
  if (s == "icon" || s == "icons") {
    desktop.status_bar_style = "icon";
  } else if (s.empty() || s == "text" || s == "label" || s == "labels") {
    desktop.status_bar_style = "text";
  } else {
    return Errorf("status bar style %q: must be icon|text", style);
  }
  return {};
}

Error Config::SetDesktopStatusBarItems(const std::vector<std::string>& items) {
  // Both calls return the same static vector, so begin and end form one valid range; that would
  // break if the function returned a copy.
  static const std::set<std::string, std::less<>> kKnown(DefaultStatusBarItems().begin(),
                                                         DefaultStatusBarItems().end());
  std::vector<std::string> taken;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : items) {
    std::string_view item = TrimSpace(raw);
    // Names are trimmed but not lower-cased, so " cost" passes and "Cost" is refused below. A
    // repeated name is dropped and the first one keeps its place.
    if (item.empty() || seen.count(item)) continue;
    if (!kKnown.count(item)) return Errorf("status bar item %q: unknown item", item);
    seen.emplace(item);
    taken.emplace_back(item);
  }
  // Reached after the whole list has passed, so one unknown name leaves the stored items as they
  // were. A list of blanks gives the full default, hence an empty bar cannot be stored this way.
  desktop.status_bar_items = taken.empty() ? DefaultStatusBarItems() : std::move(taken);
  return {};
}

Error Config::SetDesktopConversationWidth(std::string_view width) {
  std::string w = norm(width);
  if (w.empty()) w = "standard";
  if (w != "standard" && w != "full") return Errorf("conversation width %q: must be standard|full", width);
  desktop.conversation_width = w;
  return {};
}

Error Config::SetDesktopCheckUpdates(bool on) {
  desktop.check_updates = on;
  return {};
}

Error Config::SetDesktopTelemetry(bool on) {
  desktop.telemetry = on;
  return {};
}

Error Config::SetDesktopMetrics(bool on) {
  desktop.metrics = on;
  return {};
}

Error Config::SetShowReasoning(bool on) {
  ui.show_reasoning = on;
  return {};
}

Error Config::SetCompactRatio(double ratio) {
  // NaN compares false with both bounds and would slip through the range tests alone, hence the
  // isfinite check.
  if (!std::isfinite(ratio) || ratio < kMinCompactRatio || ratio > kMaxCompactRatio) {
    return Errorf("compact ratio %v: must be between %s and %s", ratio, fmt::format("{:.2f}", kMinCompactRatio),
                  fmt::format("{:.2f}", kMaxCompactRatio));
  }
  agent.compact_ratio = ratio;
  return {};
}

Error Config::SetCLITelemetryMode(std::string_view mode) {
  std::string m = norm(mode);
  if (m.empty()) m = "auto";
  if (m != "auto" && m != "on" && m != "off") return Errorf("cli_metrics %q: must be auto|on|off", mode);
  telemetry.cli_metrics = m;
  return {};
}

// Writes the fields first and then has them checked together, since the proxy spec is built from
// this record. After an error the new values stay in place, so a caller that wants the old ones
// must keep a copy.
Error Config::SetNetwork(std::string_view proxy_mode, std::string_view proxy_url, std::string_view no_proxy,
                         std::string_view proxy_type, std::string_view server, int64_t port, std::string_view username,
                         std::string_view password) {
  network.proxy_mode = netclient::NormalizeMode(proxy_mode);
  network.proxy_url = std::string(TrimSpace(proxy_url));
  network.no_proxy = std::string(TrimSpace(no_proxy));
  network.proxy.type = norm(proxy_type);
  network.proxy.server = std::string(TrimSpace(server));
  // Kept at 64 bits with no range test here, so an oversized number reaches the check below
  // instead of being cut down to a valid port.
  network.proxy.port = port;
  network.proxy.username = std::string(TrimSpace(username));
  // Not trimmed, unlike the user name, as spaces may belong to a password.
  network.proxy.password = std::string(password);
  // The selector is built for its error alone and then dropped.
  Result<netclient::ProxySelector> selector = netclient::ProxyFunc(NetworkProxySpec(*this));
  if (!selector.ok()) return selector.error();
  return {};
}

}  // namespace tw::config
