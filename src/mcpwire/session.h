#pragma once

// The MCP client session over one message stream: the handshake, requests
// with their responses, the server's notifications and the server's own
// requests. One reader thread per session reads every message; responses
// find their caller by id in the pending map; one writer lock (the Conn's)
// keeps messages whole. The server's requests ("ping", "roots/list",
// "elicitation/create"; any other gets -32601) are served off the reader
// thread; notifications are handed over on it, in the order they came, so a
// call's progress reports all arrive before its result.
//
// Thread-safe. The end of the stream ("connection closed") fails every
// pending call and ends the session.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpwire {

class Conn;

// The protocol revision the client offers first.
inline constexpr std::string_view kLatestProtocolVersion = "2026-07-28";

struct ClientOptions {
  std::string name = "tarnwick";
  std::string version;
  std::string protocol_version{kLatestProtocolVersion};
  // The client's capabilities object as JSON.
  std::string capabilities = "{}";
  // The roots answered to "roots/list" (URI, name).
  std::vector<std::pair<std::string, std::string>> roots;
  // "elicitation/create": the result's JSON, or an error (answered as a
  // JSON-RPC error). Called on a thread of its own with the context of the
  // call the request belongs to (see Session); without it the request is
  // answered -32601.
  std::function<Result<std::string>(const Context& ctx, std::string_view params)> elicitation;
  // Every notification, on the reader thread.
  std::function<void(std::string_view method, std::string_view params)> notification;
};

class Session {
 public:
  // Starts the reader and runs the handshake under ctx: "initialize", then
  // "notifications/initialized". A failed handshake closes the session (not
  // the stream's peer: the caller owns the stream's end).
  static Result<std::shared_ptr<Session>> Connect(const Context& ctx, std::shared_ptr<Conn> conn,
                                                  ClientOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's "initialize" result as JSON, and the revision it chose.
  const std::string& InitializeResult() const { return initialize_result_; }
  const std::string& ProtocolVersion() const { return protocol_version_; }
  // The stream's MCP session ID; empty over stdio.
  std::string ID() const;

  // One request; its result as JSON, the server's JSON-RPC error
  // (As<RPCError>), kErrConnectionClosed when the session ends first, or
  // ctx's error when ctx ends first, after which the server is told
  // ("notifications/cancelled") and its late answer ignored.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params);
  Error Notify(const Context& ctx, std::string_view method, std::string_view params);

  // Blocks until the session has ended; the error that ended it
  // (kErrConnectionClosed for the end of the stream; success after Close).
  Error Wait() const;
  bool Done() const;
  // Closes the stream, fails pending calls, cancels the server requests
  // being served and joins the session's threads. Idempotent; not from a
  // callback of this session.
  void Close();

 private:
  struct state;
  explicit Session(std::shared_ptr<state> st);
  std::shared_ptr<state> st_;
  std::string initialize_result_;
  std::string protocol_version_;
};

}  // namespace tw::mcpwire
