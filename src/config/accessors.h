#pragma once

// Reading preferences, limits, roots and switches of a configuration with
// the same trimming, case folding, fallbacks and limits everywhere. The
// accessors that also answer for an absent record take a pointer and give
// the fallback for nullptr; the others are methods of Config (config.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tw::config {

class MCPActivationStore;

// "zh", "en" or "auto" (NormalizeReasoningLanguage has the same outcome).
std::string NormalizeLanguage(std::string_view value);
// One of the twelve palette names, lower-cased; otherwise "".
std::string normalizeThemeStyle(std::string_view value);
std::string normalizeDesktopLayoutStyle(std::string_view value);
std::string normalizeCloseBehavior(std::string_view value);
// Known items, trimmed, first occurrence kept; all sixteen when none is known.
std::vector<std::string> normalizeDesktopStatusBarItems(const std::vector<std::string>& items);

std::string DesktopExternalOpener(const Config* cfg);
std::string DesktopConversationWidth(const Config* cfg);
std::string DesktopDefaultToolApprovalMode(const Config* cfg);
std::string CLITelemetryMode(const Config* cfg);
bool CLITelemetryConfigured(const Config* cfg);
std::string ResponseLanguage(const Config* cfg);
std::string ReasoningLanguage(const Config* cfg);
bool EnvironmentEnabled(const Config* cfg);
bool DesktopCheckUpdates(const Config* cfg);
bool DesktopTelemetry(const Config* cfg);
bool DesktopMetrics(const Config* cfg);
bool ImplicitSkillInvocationEnabled(const Config* cfg);
std::vector<std::string> LoadWarnings(const Config* cfg);
bool HasLoadWarnings(const Config* cfg);
int64_t SkillMaxDepth(const Config* cfg);
std::string CLIUpdateChannel();
std::string DesktopUpdateChannel();

// "off" for "windows"; otherwise "off" only for a value of exactly "off".
std::string BashModeForGOOS(const Config& cfg, std::string_view goos);
std::string BashMode(const Config& cfg);

// Whether the [skills] table of the TOML file defines the key (one of the
// five project skill keys).
bool ConfigFileDefinesSkillKey(std::string_view path, std::string_view key);

bool UserAuthorized(std::string_view source);
bool ProjectScoped(std::string_view source);
bool ShouldAutoStart(const PluginEntry& entry);
// Copies of the entries that are on: the declared default, or the store's
// decision when it answers.
std::vector<PluginEntry> EnabledPlugins(const Config* cfg, std::string_view root, const MCPActivationStore* store);
std::vector<PluginEntry> AutoStartPlugins(const Config* cfg);

}  // namespace tw::config
