#pragma once

// The version the MCP client reports to servers (the client's "version" in
// the initialize request). Process-wide; both programs set it once at start
// with their own version text. Thread-safe.

#include <string>
#include <string_view>

namespace tw::plugin {

// Stores the trimmed version; white space only or empty becomes "dev".
void SetMCPClientVersion(std::string_view version);

// The stored version; before any SetMCPClientVersion the build's version
// (unless it is empty or "(devel)"), else "dev".
std::string mcpClientVersion();

}  // namespace tw::plugin
