#pragma once

// Identities of the places MCP servers are launched for.

#include <string>
#include <string_view>

namespace tw::mcplaunch {

// The lower-case hex SHA-256 (64 digits) of the workspace root's canonical
// path (trimmed, made absolute, symbolic links resolved when possible,
// cleaned); "" for an empty root.
std::string WorkspaceFingerprint(std::string_view root);

}  // namespace tw::mcplaunch
