#pragma once

// The DevTools connection: one WebSocket to a browser's browser-level
// endpoint, over which commands go out with increasing ids and come back
// matched by id, and events reach the functions subscribed to them. Page
// targets are reached through flattened sessions: a command or event of a
// page carries its sessionId, one of the browser none.
//
// One reading thread per connection (the socket's) reads every frame and
// runs the event functions, one after another, outside the connection's
// lock; a function must be short and must never wait for a command's reply.
// Any number of threads may call, subscribe and shut down at once. Once
// ended, the connection stays ended: every call returns the stored error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "browser/cdp/websocket.h"

namespace tw::browser::cdp {

// The error member of a failed reply, returned as the call's error (its
// payload, tw::As<ProtocolError>): "cdp: <message>: <data> (<code>)", or
// "cdp: <message> (<code>)" without data.
struct ProtocolError {
  int64_t code = 0;
  std::string message;
  std::string data;
};

// "cdp: devtools connection closed".
extern const Error kErrConnClosed;

// The payload (tw::As<Unsent>) of a Call error that came before the frame
// was written: the browser never saw the command.
struct Unsent {};

// One frame of the protocol, in both directions.
struct Message {
  int64_t id = 0;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
  std::optional<ProtocolError> error;
  std::string session_id;
};

// Decodes one incoming frame; fails for anything but a JSON object of the
// frame's shape.
Result<Message> DecodeMessage(std::string_view frame);
// The error value of a reply's error member.
Error ProtocolErrorOf(const ProtocolError& e);

class Conn {
 public:
  // Dials the endpoint (ws://) and starts reading. ctx bounds the opening
  // handshake only (20 s at most). Fails with "cdp: dial <url>: <cause>",
  // with " (status <n>)" when the server answered with an HTTP response.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url);
  // A connection over an opened socket.
  explicit Conn(std::unique_ptr<WebSocket> ws);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends method with params (a JSON object's text; empty: {}) to the
  // browser (session empty) or a page's session, and waits for its reply:
  // the reply's result, its ProtocolError, the connection's failure, or
  // ctx's error (a reply that comes later is dropped). No time-out of its
  // own: callers bound it with ctx.
  Result<json::Value> Call(const Context& ctx, std::string_view session, std::string_view method,
                           std::string_view params = {});
  // Call with params encoded from a value and the result decoded into out
  // ("cdp: encode <method>: ...", "cdp: decode <method> reply: ...").
  template <class P, class R>
  Error CallInto(const Context& ctx, std::string_view session, std::string_view method, const P& params, R* out) {
    Result<std::string> text = json::Marshal(params);
    if (!text.ok()) return Errorf("cdp: encode %s: %w", method, text.error());
    TW_ASSIGN_OR_RETURN(json::Value result, Call(ctx, session, method, *text));
    if (out) {
      if (Error err = json::UnmarshalValue(result, *out)) return Errorf("cdp: decode %s reply: %w", method, err);
    }
    return Error();
  }

  using EventFunc = std::function<void(const json::Value& params)>;
  // Calls fn with the params of every event named method of that session
  // (session empty: of every session, and of frames without one) until the
  // returned function is called (again: harmless).
  std::function<void()> On(std::string_view session, std::string_view method, EventFunc fn);
  // The params of the first such event, put into the returned channel
  // (room for that one); the subscription then ends by itself, or earlier
  // through the returned function.
  std::pair<std::shared_ptr<Channel<json::Value>>, std::function<void()>> Once(std::string_view session,
                                                                               std::string_view method);

  // Ends the connection with kErrConnClosed / with err (kErrConnClosed when
  // empty). The first end's error stays.
  void Close() { Shutdown(Error()); }
  void Shutdown(Error err);
  // The stored error, or kErrConnClosed while none is stored.
  Error Failure() const;
  // Whether the connection has ended.
  bool Ended() const;

 private:
  struct handler {
    std::string session;
    std::string method;
    std::function<bool(const json::Value&)> fn;  // true: remove the subscription
  };
  uint64_t addHandler(handler h);
  void removeHandler(uint64_t id);
  void onMessage(std::string frame);
  void dispatch(const Message& m);

  std::unique_ptr<WebSocket> ws_;
  WebSocket* socket_;  // ws_'s socket, for the thread that reads it
  // A leaf: nothing is called and no lock is taken under it.
  mutable Mutex mu_{"cdp.Conn"};
  int64_t next_id_ = 0;                                           // guarded by mu_
  std::map<int64_t, std::shared_ptr<Channel<Message>>> pending_;  // guarded by mu_
  std::map<uint64_t, std::shared_ptr<const handler>> handlers_;   // guarded by mu_
  uint64_t next_handler_ = 0;                                     // guarded by mu_
  Error err_;                                                     // guarded by mu_
};

}  // namespace tw::browser::cdp
