#pragma once

// The contract of a connected bot account and the HTTP calls every platform
// adapter makes. The bot channel runtime runs, retries and stops any
// connection through `Adapter`; `NewAdapter` picks the adapter of a
// connection's provider.
//
// Nothing here logs: a bot URL can hold the token (Telegram's is in the
// path), so no URL, header or body of the bot client is ever written out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/botchannels/store.h"
#include "netclient/http.h"

namespace tw::desktop::botchannels {

// One message accepted from a platform.
struct Incoming {
  std::string id;             // the platform's message identifier (de-duplication)
  std::string chat_id;        // in the form of a connection's chatId
  std::string sender_id;      // in the form of a connection's senderId
  std::string text;           // may be empty
  std::string context_token;  // Weixin's reply context; empty elsewhere
};

// Takes one message; an error stops a polling adapter's Run (the message is
// offered again by the next Run) and is handed back to Feishu/Lark.
using MessageHandler = std::function<Error(const Incoming&)>;
// Takes "connected" or "reconnecting".
using StatusHandler = std::function<void(std::string_view)>;

inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";

// A connected bot account.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Connects and delivers messages until ctx ends (its error, or none) or a
  // failure stops it: a temporary error (see IsTemporary), after which the
  // runtime calls Run again on the same adapter, or a final one. Messages
  // sent before the adapter's first Run are never delivered.
  virtual Error Run(const Context& ctx, const MessageHandler& on_message, const StatusHandler& on_status) = 0;
  // Sends text to the connection's chat in chunks of at most 1,800 code
  // points, stopping at the first failed chunk. An empty text sends nothing.
  // May run while Run runs, on another thread.
  virtual Error Send(const Context& ctx, std::string_view text) = 0;
};

// The platforms' base URLs. The defaults are the public HTTPS origins; only
// tests replace them.
struct Endpoints {
  std::string feishu = "https://open.feishu.cn";
  std::string lark = "https://open.larksuite.com";
  std::string telegram = "https://api.telegram.org";
  std::string weixin = "https://ilinkai.weixin.qq.com";
};

// The payload of a failure worth retrying: transport failures, HTTP 429 and
// 5xx, interrupted bodies. Its message is the error's text.
struct TemporaryError {
  std::string message;
};
Error NewTemporaryError(std::string message);
// Whether err, or an error it wraps, is a temporary error.
bool IsTemporary(const Error& err);

// The bot HTTP client: follows the proxy settings ("invalid bot proxy
// configuration" when they cannot be used), a 45-second limit on every
// whole request, never follows redirects. The Feishu/Lark event connection
// dials through the same proxy settings.
struct BotClient {
  netclient::Client http;
  netclient::ProxySpec proxy;
};
Result<BotClient> HTTPClient(const netclient::ProxySpec& proxy);

// One JSON call: POST with `body` (already JSON) when given, else GET; the
// header Content-Type "application/json" always, then `headers`. Failures:
// transport "provider connection failed" (temporary); a status outside
// 200-299 "provider HTTP <status>" (temporary for 429 and 5xx; the body is
// not read); a broken body "provider response interrupted" (temporary);
// over 2 MiB "provider response exceeded limit"; not JSON "invalid provider
// response".
Result<json::Value> RequestJSON(const Context& ctx, const netclient::Client& client, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::optional<std::string>& body);

// RequestJSON decoded into a record; a record that does not read is
// "invalid provider response".
template <class T>
Error Request(const Context& ctx, const netclient::Client& client, const std::string& url,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<std::string>& body,
              T& out) {
  TW_ASSIGN_OR_RETURN(json::Value v, RequestJSON(ctx, client, url, headers, body));
  if (!v.IsObject() || json::UnmarshalValue(v, out)) return Error::New("invalid provider response");
  return Error();
}

// Splits text into pieces of at most `max` code points, in order. An
// invalid byte counts as one code point; a valid sequence is never split.
std::vector<std::string_view> SplitChunks(std::string_view text, size_t max = 1800);

// The adapter of the connection's provider: "telegram", "weixin", else
// Feishu/Lark ("lark" on the Lark origin). The adapter keeps its own copy of
// the connection and the client; `clock` gives the time of its first Run and
// of the token cache, and must outlive the adapter.
std::unique_ptr<Adapter> NewAdapter(const BotClient& client, const Saved& connection, const Endpoints& endpoints = {},
                                    Clock* clock = nullptr);

}  // namespace tw::desktop::botchannels
