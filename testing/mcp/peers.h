#pragma once

// Where a test finds the MCP servers it talks to: the scripted server of
// this directory and the real servers of testing/mcp-peers (installed by
// scripts/setup with npm ci). A target that includes this calls
// tw_mcp_test_peers(<target>) in its CMakeLists.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::testing {

inline std::string ScriptedMCPServer() {
  return TW_MCP_SCRIPTED_SERVER;
}

// node and the entry script of the npm package (for example
// "@modelcontextprotocol/server-everything"), or "" when either is missing.
// Under CI=true a missing peer is a setup fault the caller reports as a
// failure instead of skipping.
inline std::string MCPPeerScript(std::string_view package, std::string_view entry = "dist/index.js") {
  std::string script =
      std::string(TW_MCP_PEERS_DIR) + "/node_modules/" + std::string(package) + "/" + std::string(entry);
  return ::access(script.c_str(), R_OK) == 0 ? script : std::string();
}
// The SDK's example Streamable HTTP server, an entry of
// "@modelcontextprotocol/sdk"; with --oauth it runs its own authorization
// server beside it.
inline constexpr std::string_view kSDKExampleHTTPServer = "dist/esm/examples/server/simpleStreamableHttp.js";
// A streamable HTTP server of this repository's own behind an OAuth
// authorization server with short-lived, rotating tokens, built from the
// SDK's parts (testing/mcp-peers/short-token-server.mjs; needs the SDK).
inline std::string ShortTokenOAuthServer() {
  return std::string(TW_MCP_PEERS_DIR) + "/short-token-server.mjs";
}
inline bool MCPPeersRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace tw::testing

// Skips the test when the peer is missing, or fails it under CI=true.
#define TW_REQUIRE_MCP_PEER(var, package) TW_REQUIRE_MCP_PEER_ENTRY(var, package, "dist/index.js")
// The same for another entry script of the package.
#define TW_REQUIRE_MCP_PEER_ENTRY(var, package, entry)                                     \
  const std::string var = ::tw::testing::MCPPeerScript(package, entry);                    \
  if (var.empty()) {                                                                       \
    if (::tw::testing::MCPPeersRequired()) FAIL() << "MCP peer " << package << " missing"; \
    GTEST_SKIP() << "MCP peer " << package << " missing (scripts/setup installs it)";      \
  }
