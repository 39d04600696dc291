#pragma once

// Where a test finds the language servers it talks to: the scripted server
// of this directory and the real servers of testing/lsp-peers (installed by
// scripts/setup with npm ci). A target that includes this calls
// tw_lsp_test_peers(<target>) in its CMakeLists.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::testing {

inline std::string FakeLSPServer() {
  return TW_LSP_FAKE_SERVER;
}

// The directory of the npm language servers' programs, or "" when the
// program is not installed there.
inline std::string LSPPeerBin(std::string_view program) {
  std::string dir = std::string(TW_LSP_PEERS_DIR) + "/node_modules/.bin";
  std::string path = dir + "/" + std::string(program);
  return ::access(path.c_str(), X_OK) == 0 ? dir : std::string();
}

inline bool LSPPeersRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace tw::testing

// Skips the test when the language server program is missing, or fails it
// under CI=true, where scripts/setup has installed it.
#define TW_REQUIRE_LSP_PEER(var, program)                                                         \
  const std::string var = ::tw::testing::LSPPeerBin(program);                                     \
  if (var.empty()) {                                                                              \
    if (::tw::testing::LSPPeersRequired()) FAIL() << "language server " << program << " missing"; \
    GTEST_SKIP() << "language server " << program << " missing (scripts/setup installs it)";      \
  }
