#pragma once

// `tarnwick mcp auth <name>` (also `mcp authorize`): the OAuth sign-in of
// one configured streamable HTTP MCP server, its tokens stored in the
// server's private state where every later session finds them. Errors go to
// `err`, the success line to `out`; the status is 0 (authorised), 1 (failed)
// or 2 (wrong usage). Nothing is written to the configuration.

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::cli {

int mcpAuthCLI(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

// Starts the system opener on the authorisation URL without waiting for it.
// The URL comes from the server's metadata: only https, or http to a
// loopback host, is opened; anything else is refused with an error.
Error openMCPAuthorizationURL(const std::string& url);

}  // namespace tw::cli
