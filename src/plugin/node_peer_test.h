#pragma once

// For the HTTP tests of this package: a free loopback port, and a node
// server from testing/mcp-peers started with extra environment, ready once
// it printed a given text, killed with its group at the end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "proc/command.h"
#include "proc/group.h"

extern char** environ;

namespace tw::plugin::testpeer {

// A port nothing listens on just now (the peers take their port from the
// environment only).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class NodePeer {
 public:
  // Starts node with args and the extra environment; both standard streams
  // are read for the ready texts.
  ::testing::AssertionResult Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                                   const std::vector<std::string>& ready) {
    cmd_ = proc::Command("node", args);
    proc::SetProcessGroupKill(cmd_);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd_.env = env;
    auto out = cmd_.StdoutPipe();
    auto err = cmd_.StderrPipe();
    if (!out.ok() || !err.ok()) return ::testing::AssertionFailure() << "pipes";
    if (Error e = cmd_.Start()) return ::testing::AssertionFailure() << e.Message();
    started_ = true;
    std::string said;
    auto all = [&] {
      for (const std::string& r : ready) {
        if (!Contains(said, r)) return false;
      }
      return true;
    };
    while (!all()) {
      pollfd p[2] = {{out->get(), POLLIN, 0}, {err->get(), POLLIN, 0}};
      if (::poll(p, 2, 30000) < 1) return ::testing::AssertionFailure() << "not ready: " << said;
      for (const pollfd& q : p) {
        if (q.revents == 0) continue;
        char buf[1024];
        ssize_t n = ::read(q.fd, buf, sizeof buf);
        if (n <= 0) return ::testing::AssertionFailure() << "ended: " << said;
        said.append(buf, static_cast<size_t>(n));
      }
    }
    out_ = std::move(*out);
    err_ = std::move(*err);
    return ::testing::AssertionSuccess();
  }
  ~NodePeer() {
    if (!started_) return;
    (void)cmd_.process().SignalGroup(SIGKILL);
    (void)cmd_.Wait();
  }

 private:
  proc::Cmd cmd_;
  bool started_ = false;
  fileutil::UniqueFd out_, err_;
};

// The SDK's example Streamable HTTP server started with --oauth: its MCP
// endpoint and its authorization server each on a free port, ready once
// both said they listen.
struct OAuthExampleServer {
  ::testing::AssertionResult Start(const std::string& script) {
    mcp_port = FreePort();
    auth_port = FreePort();
    if (mcp_port <= 0 || auth_port <= 0 || mcp_port == auth_port) {
      return ::testing::AssertionFailure() << "no two free ports: " << mcp_port << ", " << auth_port;
    }
    return node.Start({script, "--oauth"},
                      {"MCP_PORT=" + std::to_string(mcp_port), "MCP_AUTH_PORT=" + std::to_string(auth_port)},
                      {"MCP Streamable HTTP Server listening on port", "OAuth Authorization Server listening"});
  }
  std::string MCPURL() const { return "http://localhost:" + std::to_string(mcp_port) + "/mcp"; }

  int mcp_port = 0;
  int auth_port = 0;
  NodePeer node;
};

}  // namespace tw::plugin::testpeer
