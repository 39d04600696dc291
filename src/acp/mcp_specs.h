#pragma once

// The MCP servers an editor hands over with a session, checked and turned
// into the runtime's MCP server entries before any controller is built.

#include <string>
#include <vector>

#include "acp/wire.h"
#include "base/result.h"
#include "plugin/spec.h"

namespace tw::acp {

// The client's MCP servers checked and converted, in order; the first
// invalid entry fails ("MCP server name is required", "MCP server %q url is
// required", "MCP server %q command is required", "MCP server %q uses
// unsupported transport %q"). The values of every env and headers entry
// are registered with the secret mask on the way, so that nothing shown,
// logged or stored afterwards carries them in the clear.
Result<std::vector<plugin::Spec>> mcpSpecs(const std::vector<MCPServerSpec>& servers, const std::string& cwd);

}  // namespace tw::acp
