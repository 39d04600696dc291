/*
 * Sorts an MCP server entry into global or workspace scope by its source text, adding the root's
 * fingerprint for workspace scope.
 */
#include "config/activation.h"

#include "base/strings.h"
#include "mcplaunch/fingerprint.h"

namespace tw::config {

ActivationIdentityResult ActivationIdentity(std::string_view root, const PluginEntry& entry) {
  ActivationIdentityResult id;
  id.source = std::string(TrimSpace(entry.source));
  if (entry.source == kSourcePluginPackage) {
    id.scope = std::string(kScopeGlobal);
    id.owner = std::string(kSourcePluginPackage);
    return id;
  }
  // A source of blanks alone trims to empty and counts as workspace; unrecognised sources fall
  // through to global.
  if (entry.source == kSourceProjectConfig || entry.source == kSourceProjectMCPJSON || id.source.empty() ||
      id.source == "workspace_config" || id.source == "project" || id.source == ".mcp.json") {
    id.scope = std::string(kScopeWorkspace);
    id.workspace = mcplaunch::WorkspaceFingerprint(root);
    return id;
  }
  id.scope = std::string(kScopeGlobal);
  return id;
}

}  // namespace tw::config
