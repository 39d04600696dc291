#pragma once

// `tarnwick trust`: lists the programs a project's configuration, its MCP
// servers (tarnwick.toml and .mcp.json) and its hook settings would run on
// this machine and still wait for approval, and approves them exactly as
// they are now (`--yes` or a "y" at the question; an MCP server is enabled
// and its launch approved), or withdraws every approval of the workspace
// (`--revoke`). All output, error lines included, goes to standard output.

#include <iosfwd>
#include <string>
#include <vector>

namespace tw::cli {

// The words after "trust"; the exit code (0, 1, or 2 for wrong usage).
int trustCommand(const std::vector<std::string>& args);
// The same over given streams; the question is asked only when interactive.
int runTrust(const std::vector<std::string>& args, std::istream& in, std::ostream& out, bool interactive);

}  // namespace tw::cli
