#pragma once

// ScriptedWebSocketServer: a WebSocket server on 127.0.0.1 for tests of the
// DevTools connection. It takes one connection at a time, records every
// frame the client sends, answers through a responder function (run on the
// server's thread) and lets the test send frames of its own, drop the
// connection without a close frame, or refuse the upgrade with an HTTP
// status. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::testing {

class ScriptedWebSocketServer {
 public:
  // Given each frame the client sent; returns the frames to send back.
  using Responder = std::function<std::vector<std::string>(const std::string& frame)>;

  ScriptedWebSocketServer();
  ~ScriptedWebSocketServer();
  ScriptedWebSocketServer(const ScriptedWebSocketServer&) = delete;
  ScriptedWebSocketServer& operator=(const ScriptedWebSocketServer&) = delete;

  // "ws://127.0.0.1:<port>/devtools/browser/scripted"
  std::string url() const;
  int port() const;

  void SetResponder(Responder responder);
  // Answers the next upgrade requests with this HTTP status instead (0:
  // accept again).
  void RefuseWith(int status);

  // The frames received so far, in order; waits until there are n (false
  // after `limit` of real time).
  std::vector<std::string> Frames() const;
  bool WaitForFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Sends a text frame to the connected client; false when none is
  // connected.
  bool Send(std::string frame);
  // Closes the connection's socket at once.
  void Drop();
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
