#pragma once

// Plug-in packages for people: the listing of the installed packages, the
// detail view of one with its contributions, and the warning block shown
// before a package's runtime process is trusted. Every call reads the
// installed list and parses package folders afresh; nothing changes. MCP
// server URLs are printed with their credentials redacted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pluginpkg/installed.h"

namespace tw::pluginpkg {

// The installed names in byte order.
Result<std::vector<std::string>> InstalledNames(std::string_view home);
// The row of exactly that name, and whether there is one.
Result<std::pair<InstalledPlugin, bool>> FindInstalled(std::string_view home, std::string_view name);
// "plugins (N):", one line per row, "show details: /plugins show <name>";
// no final line end.
Result<std::string> InstalledListText(std::string_view home);
// The detail view of one row; "plugin %q is not installed" (not a failure)
// for a name without a row; a package that does not parse fails.
Result<std::string> InstalledShowText(std::string_view home, std::string_view name);
// The FULL TRUST block of a runtime; "" without one.
std::string RuntimeTrustText(const std::optional<RuntimeSpec>& runtime);
// The command and its arguments joined by single spaces, unquoted.
std::string RuntimeCommandLine(const RuntimeSpec& runtime);

}  // namespace tw::pluginpkg
