#pragma once

// `tarnwick mcp browse|search` and `tarnwick mcp install`: the public MCP
// Registry listed from a shell, and one of its servers installed as a global
// server of the user's config.toml. Installing takes the path of `mcp add`:
// a duplicate check, one probe of the server (probeMCPReadiness), then the
// write, which is also its launch authorisation. Results go to `out`, every
// error line to `err`; the status is 0 (done), 1 (failed) or 2 (wrong usage).
// Each call blocks on its HTTP requests (15 s each with the default client).

#include <cstdio>
#include <string>
#include <vector>

namespace tw::mcpregistry {
class Client;
}  // namespace tw::mcpregistry

namespace tw::cli {

// The public registry, a 15-second HTTP client and the answer cache
// "mcp-registry-v0.1.json" in the cache directory (none when that is unknown).
mcpregistry::Client defaultMCPRegistryClient();

// The words after `browse` or `search`: [query] [--limit N] [--json].
int mcpBrowseCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);
int mcpBrowseWithClient(const mcpregistry::Client& client, const std::vector<std::string>& words, std::FILE* out,
                        std::FILE* err);

// The words after `install`: <registry-name> [--as <local-name>].
int mcpInstallCLI(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);
int mcpInstallWithClient(const mcpregistry::Client& client, const std::vector<std::string>& words, std::FILE* out,
                         std::FILE* err);

}  // namespace tw::cli
