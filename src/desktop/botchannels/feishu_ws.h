#pragma once

// The event connection of the Feishu/Lark open platform: the endpoint call,
// the WebSocket with its binary frames (feishu_frame.h), pings, split
// payloads, acknowledgements and reconnects as the platform's client
// configuration asks. The WebSocket itself lives in feishu_ws.cpp alone.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "desktop/botchannels/adapter.h"

namespace tw::desktop::botchannels {

struct LongConnection {
  std::string base;  // the open platform's origin
  std::string app_id;
  std::string app_secret;
  BotClient client;  // the endpoint call, and the proxy the socket is dialled through
  Clock* clock = nullptr;
};

struct LongConnectionEvents {
  std::function<void()> ready;         // the first connection is up
  std::function<void()> reconnecting;  // a lost connection is being made again
  std::function<void()> reconnected;
  std::function<void()> disconnected;
  std::function<void()> error;
  // One whole event (its JSON text); an error is acknowledged as a failure.
  std::function<Error(std::string_view payload)> event;
};

// The socket URL of an endpoint answer, checked: it must be wss, except ws
// when the platform's base itself is plain http (a local test server).
// Fails with "event connection: the socket URL must be wss" or
// "event connection: invalid socket URL".
Result<url::URL> CheckSocketURL(std::string_view base, std::string_view socket_url);

// Connects and serves events until ctx ends (no error) or the connection
// cannot go on (an error: the first connection failed, the platform
// refused, or the reconnects ran out). Every thread it starts has ended and
// every socket is closed when it returns.
Error RunLongConnection(const Context& ctx, const LongConnection& conn, const LongConnectionEvents& events);

}  // namespace tw::desktop::botchannels
