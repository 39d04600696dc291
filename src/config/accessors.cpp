/*
 * Turns raw configuration fields into the values the program acts on. Words are compared without
 * regard to case or outer spaces and fall back to a default when unknown, numbers are held to a
 * usable range, and paths have their variables expanded on each call. The stored fields stay as
 * they were loaded, so a bad setting can still be seen or written back. Functions that take a
 * Config pointer accept null and answer as for an empty setting. The rest chooses plug-ins, finds
 * providers and writes the file.
 */
#include "config/accessors.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "config/tables.h"
#include "config/toml_edit.h"
#include "netclient/proxy.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::config {
namespace {

std::string norm(std::string_view v) {
  return ToLower(TrimSpace(v));
}

// Returns the cleaned word when it is in the list, else the fallback unchanged: with "dark" and
// "light" listed, " Dark " gives "dark" and "blue" gives the fallback. The listed words must be
// lower-case, since only the input is lowered.
std::string oneOf(std::string_view v, std::initializer_list<std::string_view> words, std::string_view fallback) {
  const std::string n = norm(v);
  for (std::string_view w : words) {
    if (n == w) return n;
  }
  return std::string(fallback);
}

std::string darkLightAuto(std::string_view v) {
  return oneOf(v, {"dark", "light"}, "auto");
}

// The only keys the two skill-key functions below accept. The size is part of the type: raise it
// with each added key, but no further, or the spare element would be an empty key that matches "".
constexpr std::array<std::string_view, 5> kProjectSkillKeys = {"paths", "max_depth", "excluded_paths",
                                                               "disabled_skills", "disable_implicit_invocation"};
bool isProjectSkillKey(std::string_view key) {
  return std::find(kProjectSkillKeys.begin(), kProjectSkillKeys.end(), key) != kProjectSkillKeys.end();
}

// The current directory for a root given as "" or "."; "." when it cannot
// be read.
std::string rootOrCwd(std::string_view root) {
  if (!root.empty() && root != ".") return std::string(root);
  // A path too long for the buffer makes getcwd fail and gives ".". Copying through c_str() cuts
  // off the unused zero bytes.
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  return std::string(buf.c_str());
}

// Drops entries that are empty after expansion, such as a lone variable that is not set, so that
// no caller takes "" for a folder.
std::vector<std::string> expandedNonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    std::string v = ExpandVars(e);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string NormalizeLanguage(std::string_view value) {
  return NormalizeReasoningLanguage(value);
}

std::string normalizeThemeStyle(std::string_view value) {
  return oneOf(value,
               {"amber", "aurora", "carbon", "ember", "glacier", "graphite", "linen", "midnight", "nocturne",
                "porcelain", "sandstone", "slate"},
               "");
}

std::string normalizeDesktopLayoutStyle(std::string_view value) {
  return oneOf(value, {"creation"}, "workbench");
}

std::string normalizeCloseBehavior(std::string_view value) {
  return oneOf(value, {"quit"}, "background");
}

// Keeps the user's order and the first of any repeats, and drops unknown names. Names must match
// in case. When nothing is left the full default list is returned, so an empty bar cannot be
// configured this way.
std::vector<std::string> normalizeDesktopStatusBarItems(const std::vector<std::string>& items) {
  const std::vector<std::string>& known = DefaultStatusBarItems();
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string t(TrimSpace(item));
    if (std::find(known.begin(), known.end(), t) == known.end()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  if (out.empty()) return known;
  return out;
}

std::string Config::UITheme() const {
  return oneOf(ui.theme, {"dark", "light", "plain"}, "auto");
}
std::string Config::UIThemeStyle() const {
  return normalizeThemeStyle(ui.theme_style);
}
std::string Config::UICursorShape() const {
  return oneOf(ui.cursor_shape, {"block", "underline"}, "bar");
}
// Only the bare codes count: "ZH" gives "zh", but "zh-CN" gives "" like any other word.
std::string Config::DesktopLanguage() const {
  return oneOf(desktop.language, {"en", "zh"}, "");
}
std::string Config::DesktopTheme() const {
  return darkLightAuto(desktop.theme);
}
std::string Config::DesktopThemeStyle() const {
  return normalizeThemeStyle(desktop.theme_style);
}
std::string Config::DesktopTerminalTheme() const {
  return darkLightAuto(desktop.terminal_theme);
}
std::string Config::DesktopLayoutStyle() const {
  return normalizeDesktopLayoutStyle(desktop.layout_style);
}
std::string Config::DesktopCloseBehavior() const {
  return normalizeCloseBehavior(desktop.close_behavior);
}
std::string Config::DesktopStatusBarStyle() const {
  return oneOf(desktop.status_bar_style, {"text"}, "icon");
}
std::vector<std::string> Config::DesktopStatusBarItems() const {
  return normalizeDesktopStatusBarItems(desktop.status_bar_items);
}
std::string Config::NetworkProxyMode() const {
  return netclient::NormalizeMode(network.proxy_mode);
}

// Not held against a list: any name passes, lowered and trimmed.
std::string DesktopExternalOpener(const Config* cfg) {
  return cfg ? norm(cfg->desktop.external_opener) : "";
}
std::string DesktopConversationWidth(const Config* cfg) {
  if (cfg && EqualFoldASCII(TrimSpace(cfg->desktop.conversation_width), "full")) return "full";
  return "standard";
}
std::string DesktopDefaultToolApprovalMode(const Config* cfg) {
  return permissionpreset::NormalizeDefault(cfg ? cfg->desktop.default_tool_approval_mode : "");
}
std::string CLITelemetryMode(const Config* cfg) {
  return cfg ? oneOf(cfg->telemetry.cli_metrics, {"on", "off"}, "auto") : "auto";
}
// Tells a mode the user wrote from one that was filled in. CLITelemetryMode gives "auto" for a
// blank, a misspelt and a written "auto" alike; only the last is true here.
bool CLITelemetryConfigured(const Config* cfg) {
  if (!cfg) return false;
  const std::string n = norm(cfg->telemetry.cli_metrics);
  return n == "on" || n == "off" || n == "auto";
}
std::string ResponseLanguage(const Config* cfg) {
  return cfg ? NormalizeLanguage(cfg->language) : "auto";
}
std::string ReasoningLanguage(const Config* cfg) {
  return cfg ? NormalizeReasoningLanguage(cfg->agent.reasoning_language) : "auto";
}
// An absent value counts as on, here and in the three desktop switches below, so only an explicit
// false turns the feature off.
bool EnvironmentEnabled(const Config* cfg) {
  return cfg ? cfg->environment.enabled.value_or(true) : true;
}
bool DesktopCheckUpdates(const Config* cfg) {
  return cfg ? cfg->desktop.check_updates.value_or(true) : true;
}
bool DesktopTelemetry(const Config* cfg) {
  return cfg ? cfg->desktop.telemetry.value_or(true) : true;
}
bool DesktopMetrics(const Config* cfg) {
  return cfg ? cfg->desktop.metrics.value_or(true) : true;
}
bool ImplicitSkillInvocationEnabled(const Config* cfg) {
  return cfg ? !cfg->skills.disable_implicit_invocation : true;
}
std::vector<std::string> LoadWarnings(const Config* cfg) {
  return cfg ? cfg->load_warnings : std::vector<std::string>{};
}
bool HasLoadWarnings(const Config* cfg) {
  return cfg && !cfg->load_warnings.empty();
}
// 0 counts as not set and gives 3, negative values give 1, and anything above 5 is cut to 5: 4
// stays 4, 9 becomes 5.
int64_t SkillMaxDepth(const Config* cfg) {
  if (!cfg) return 3;
  const int64_t d = cfg->skills.max_depth;
  if (d == 0) return 3;
  if (d < 0) return 1;
  return std::min<int64_t>(d, 5);
}
std::string CLIUpdateChannel() {
  return "stable";
}
std::string DesktopUpdateChannel() {
  return "stable";
}

std::string BashModeForGOOS(const Config& cfg, std::string_view goos) {
  if (goos == "windows") return "off";
  // Only the exact word "off" lifts the sandbox. Case matters, so "Off" or a misspelling still
  // enforces it.
  return TrimSpace(cfg.sandbox.bash) == "off" ? "off" : "enforce";
}
std::string BashMode(const Config& cfg) {
#if defined(__APPLE__)
  return BashModeForGOOS(cfg, "darwin");
#else
  return BashModeForGOOS(cfg, "linux");
#endif
}

// An explicit 0 is kept; only a missing or negative value gives 120. The MCP, message-size and LSP
// limits below differ: for them 0 also means the default.
int64_t Config::BashTimeoutSeconds() const {
  const auto& v = tools.bash_timeout_seconds;
  return v && *v >= 0 ? *v : 120;
}
int64_t Config::MCPStartupTimeoutSeconds() const {
  const auto& v = tools.mcp_startup_timeout_seconds;
  return v && *v > 0 ? *v : 30;
}
int64_t Config::MCPCallTimeoutSeconds() const {
  const auto& v = tools.mcp_call_timeout_seconds;
  return v && *v > 0 ? *v : 300;
}
int64_t Config::MaxServerMessageBytes() const {
  const auto& v = tools.max_server_message_bytes;
  return v && *v > 0 ? *v : kDefaultMaxServerMessageBytes;
}
int64_t Config::LSPRequestTimeoutSeconds() const {
  const auto& v = lsp.request_timeout_seconds;
  return v && *v > 0 ? *v : 30;
}
int64_t Config::BackgroundJobStalledWarningSeconds() const {
  const auto& v = tools.background_jobs.stalled_warning_seconds;
  // 0 is kept here as well, and the upper limit of 86400 seconds is one day.
  return v && *v >= 0 ? std::min<int64_t>(*v, 86400) : 900;
}

std::vector<std::string> Config::SkillCustomPaths() const {
  std::vector<std::string> out;
  for (const std::string& p : skills.paths) {
    std::string v = expandVars(p);
    // Trimming only decides whether the entry is blank; the path itself is kept with its spaces,
    // since they may belong to a folder name.
    if (!TrimSpace(v).empty()) out.push_back(std::move(v));
  }
  return out;
}
std::vector<std::string> Config::SkillExcludedPaths() const {
  std::vector<std::string> out;
  for (const std::string& p : skills.excluded_paths) {
    std::string v = expandVars(p);
    if (!TrimSpace(v).empty()) out.push_back(std::move(v));
  }
  return out;
}
bool Config::IsSkillDisabled(std::string_view name) const {
  const std::string key = SkillNameKey(name);
  // Without this check a blank name would match a disabled entry whose key is also empty.
  if (key.empty()) return false;
  for (const std::string& d : DisabledSkillNames()) {
    if (SkillNameKey(d) == key) return true;
  }
  return false;
}
// Records that the project set this key itself. The trimmed key is stored, while the error quotes
// it as it was given; an unknown key changes nothing.
Error Config::KeepProjectSkillKey(std::string_view key) {
  const std::string_view k = TrimSpace(key);
  if (!isProjectSkillKey(k)) return Errorf("unknown project skill key %q", std::string(key));
  explicit_project_skill_keys.emplace(k);
  return {};
}
bool ConfigFileDefinesSkillKey(std::string_view path, std::string_view key) {
  if (!isProjectSkillKey(TrimSpace(key))) return false;
  return tomlFileDefinesKey(path, {"skills", std::string(key)});
}

// The first element is the workspace root, and the extra folders follow in the order written. The
// configured root wins over the argument, which is used only when the setting is empty after
// expansion. Repeats are not removed.
std::vector<std::string> Config::WriteRootsForRoot(std::string_view root) const {
  std::vector<std::string> out;
  std::string first = ExpandVars(sandbox.workspace_root);
  out.push_back(first.empty() ? rootOrCwd(root) : std::move(first));
  for (std::string& e : expandedNonEmpty(sandbox.allow_write)) out.push_back(std::move(e));
  return out;
}
std::vector<std::string> Config::WriteRoots() const {
  return WriteRootsForRoot(".");
}
std::vector<std::string> Config::AllowWriteRoots() const {
  return expandedNonEmpty(sandbox.allow_write);
}
std::vector<std::string> Config::ForbidReadRootsForRoot(std::string_view root) const {
  std::vector<std::string> out;
  const std::string base = rootOrCwd(root);
  for (std::string& e : expandedNonEmpty(sandbox.forbid_read)) {
    // Relative entries are tied to the given root, so the ban does not move with the current
    // directory. The write folders above, by contrast, are returned as expanded.
    out.push_back(HasPrefix(e, "/") ? std::move(e) : JoinPath(base, e));
  }
  return out;
}
std::vector<std::string> Config::ForbidReadRoots() const {
  return ForbidReadRootsForRoot(".");
}

// Goes by exact source name; a source outside these four is not authorized. The project-scoped
// sources below are a subset of them.
bool UserAuthorized(std::string_view source) {
  return source == kSourceUserConfig || source == kSourceProjectConfig || source == kSourceProjectMCPJSON ||
         source == kSourcePluginPackage;
}
bool ProjectScoped(std::string_view source) {
  return source == kSourceProjectConfig || source == kSourceProjectMCPJSON;
}
bool ShouldAutoStart(const PluginEntry& entry) {
  return entry.auto_start.value_or(true);
}

// Starts from the default the entry declares and lets a recorded decision override it. With no
// store, or when the decision cannot be read, the default stands, so a damaged store does not
// switch every plug-in off. The entries returned are copies and do not depend on the Config's
// lifetime.
std::vector<PluginEntry> EnabledPlugins(const Config* cfg, std::string_view root, const MCPActivationStore* store) {
  std::vector<PluginEntry> out;
  if (!cfg) return out;
  for (const PluginEntry& p : cfg->plugins) {
    bool on = DeclaredDefaultOn(p);
    if (store) {
      auto [d, err] = Decision(store, root, p);
      if (!err) on = d == MCPDecision::kEnabled;
    }
    if (on) out.push_back(p);
  }
  return out;
}
std::vector<PluginEntry> AutoStartPlugins(const Config* cfg) {
  std::unique_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  // The store need only live through this call, because the result holds no reference to it.
  return EnabledPlugins(cfg, "", store.get());
}

// Compares names exactly and returns the first match, or null. The pointer leads into the
// `providers` vector, so adding or removing providers can leave it dangling.
ProviderEntry* Config::Provider(std::string_view name) {
  for (ProviderEntry& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}
const ProviderEntry* Config::Provider(std::string_view name) const {
  for (const ProviderEntry& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Error Config::WriteFile(std::string_view path) const {
  // One test decides both the scope of the text and the file mode, so they cannot disagree: the
  // user's file is readable by its owner only (0600), a project's by everyone (0644).
  const bool user = isUserConfigPath(path);
  const std::string text = RenderTOMLForScope(this, user ? "user" : "project");
  return atomicWriteToConfigFile(path, text, user ? 0600 : 0644);
}

}  // namespace tw::config
