#pragma once

// The message stream of MCP's streamable HTTP transport, under a Session as
// the stdio stream is: every message the client writes is POSTed to the
// server's endpoint, and what the server sends back comes out of Read in the
// order it arrived: a JSON answer at once, an event stream (text/event-stream)
// event by event, read on a thread of its own. The server's session id
// ("Mcp-Session-Id" of its answer to "initialize") and the negotiated
// protocol revision ("MCP-Protocol-Version") go with every later request.
// After the handshake a GET stream carries the server's own messages; a
// stream that drops is resumed from its last event id, at most 5 times,
// once the reconnection time its "retry" field set has passed. A
// request the server no longer knows the session of (404 with an id sent)
// fails with kErrSessionNotFound. Close ends the server's session with a
// DELETE.
//
// Before every request the token hook gives the bearer token to send; after
// a 401 or 403 the rejection hook decides: success sends the request once
// more (with a token asked for again), an error fails the request with it.
//
// Thread-safe as a Conn: one reader, any number of writers, Close from any
// thread; Close joins every stream thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mcpwire/conn.h"
#include "netclient/http.h"

namespace tw {
class Clock;
class Context;
}  // namespace tw

namespace tw::mcpwire {

// One sent request: the response, with its body still to be read, and what
// releases the exchange once the body is done with (may be empty; called
// exactly once).
struct HTTPExchange {
  netclient::Response response;
  std::function<void()> release;
};
using HTTPSender = std::function<Result<HTTPExchange>(const Context& ctx, netclient::Request req)>;

// A request the server refused with 401 or 403.
struct HTTPRejection {
  int status = 0;
  std::string authorization;                  // the "Authorization" value it carried
  std::vector<std::string> www_authenticate;  // the answer's challenges
};

struct HTTPConnOptions {
  std::string url;  // the server's endpoint, as configured
  HTTPSender send;  // every request of the connection goes through it
  // The access token to send as "Authorization: Bearer <token>"; "" sends
  // none. May be empty.
  std::function<Result<std::string>(const Context& ctx)> token;
  // After a 401 or 403. Empty: the rejection fails the request as any other
  // status.
  std::function<Error(const Context& ctx, const HTTPRejection& rejection)> rejected;
  int max_resumptions = 5;
  // The clock of the reconnection waits; RealClock when null.
  Clock* clock = nullptr;
  size_t max_message = kDefaultMaxMessageBytes;  // bytes of one JSON answer or event
};

std::shared_ptr<Conn> NewStreamableHTTPConn(HTTPConnOptions options);

}  // namespace tw::mcpwire
