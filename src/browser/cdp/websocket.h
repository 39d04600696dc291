#pragma once

// The one WebSocket the DevTools connection needs: a client of a browser's
// DevTools endpoint. The implementation (ws_beast.cpp, the only file of the
// package that includes Beast) runs every read and write on one I/O thread
// of its own: messages are handed to the reader function on that thread in
// arrival order, writes are posted to it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::browser::cdp {

class WebSocket {
 public:
  // Called on the socket's thread: with every message, then once with the
  // error that ended the reading (a closed socket included).
  using MessageFunc = std::function<void(std::string message)>;
  using EndFunc = std::function<void(Error err)>;

  virtual ~WebSocket() = default;
  // Starts reading; called once.
  virtual void Start(MessageFunc on_message, EndFunc on_end) = 0;
  // Sends text as one text frame, waiting at most `deadline` for it to be
  // written. A write that did not start by then is dropped.
  virtual Error Write(std::string text, Duration deadline) = 0;
  // Closes the socket at once (no close frame is sent); the reading ends
  // with an error. Idempotent; may be called from the socket's own thread.
  virtual void Close() = 0;
};

struct DialOptions {
  Duration handshake_timeout = std::chrono::seconds(20);
  size_t read_message_max = 96u * 1024 * 1024;
};

// The payload of a dial error whose server answered the upgrade request
// with an HTTP response other than the switch of protocols.
struct HandshakeStatus {
  int status = 0;
};

// Opens a WebSocket to url (ws:// only: DevTools endpoints are local
// sockets) with no proxy, compression, subprotocol, cookies or extra
// headers. ctx and the handshake time-out bound the opening only.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const DialOptions& options = {});

}  // namespace tw::browser::cdp
