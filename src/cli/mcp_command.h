#pragma once

// `tarnwick mcp`: the user's MCP servers managed from a shell, without a
// chat. Servers added here go into the user's config.toml (source
// "user_config") only after they answered once; project declarations are
// listed, shown, switched and removed but never created. Results and the
// usage go to `out`, every error line to `err`; the status is 0 (done),
// 1 (failed) or 2 (wrong usage).

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plugin/host.h"

namespace tw::config {
struct PluginEntry;
}  // namespace tw::config

namespace tw::cli {

int mcpCommand(const std::vector<std::string>& words, std::FILE* out = stdout, std::FILE* err = stderr);

// The usage text, 42 lines, each ending in a line break.
const std::string& mcpUsageText();

// Starts the entry once in a private "core-v1" host (45 s at most) and
// closes the host again; every failure also yields a result for the name.
using MCPReadinessProbe = std::function<std::pair<plugin::MCPInstallResult, Error>(const config::PluginEntry&)>;
std::pair<plugin::MCPInstallResult, Error> defaultProbeMCPReadiness(const config::PluginEntry& entry);
// The probe `mcp add` and `mcp update` use; replaceable (tests, other hosts).
extern MCPReadinessProbe probeMCPReadiness;

// After a removal: the server's stored OAuth state goes unless a remaining
// declaration of the name still uses the same OAuth resource.
Error reconcileRemovedMCPOAuth(std::string_view root, std::string_view name);

// The nearest git root above the working directory, else the working
// directory; "." when neither is known.
std::string mcpCLIWorkspaceRoot();

// "<redacted>" for a sensitive key or value, else the value.
std::string RedactMCPConfigValue(std::string_view key, std::string_view value);

void printMCPEntry(std::FILE* out, const config::PluginEntry& entry);

Error persistCLIInstalledMCP(std::string_view root, config::PluginEntry entry);

}  // namespace tw::cli
