#pragma once

// Where a test finds the editor side of the Agent Client Protocol (the
// protocol SDK's client in testing/acp-client, installed by scripts/setup
// with npm ci) and the server program it drives (acp_test_agent). A target
// that includes this calls tw_acp_test_peers(<target>) in its CMakeLists.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::testing {

inline std::string ACPTestAgent() {
  return TW_ACP_TEST_AGENT;
}

// The client script, or "" when the SDK is not installed.
inline std::string ACPClientScript() {
  const std::string dir = TW_ACP_CLIENT_DIR;
  const std::string sdk = dir + "/node_modules/@agentclientprotocol/sdk/package.json";
  return ::access(sdk.c_str(), R_OK) == 0 ? dir + "/run.mjs" : std::string();
}

inline bool ACPPeersRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace tw::testing

// Skips the test when the SDK is missing, or fails it under CI=true.
#define TW_REQUIRE_ACP_CLIENT(var)                                                        \
  const std::string var = ::tw::testing::ACPClientScript();                               \
  if (var.empty()) {                                                                      \
    if (::tw::testing::ACPPeersRequired()) FAIL() << "ACP client SDK missing";            \
    GTEST_SKIP() << "ACP client SDK missing (scripts/setup installs testing/acp-client)"; \
  }
