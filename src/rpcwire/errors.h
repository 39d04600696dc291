#pragma once

// The error values of a JSON-RPC line connection (conn.h) and Payload, a
// value that is encoded as JSON only when the frame that carries it is
// written.
//
// Each typed error is found with As<T>(err) and shows the text given at its
// declaration; the sentinels are matched with Is(err, ...). Texts that name
// the connection begin with its Name (Options::name): a sidecar's connection
// is named "extension:" and the plug-in identifier, so its end reads
// "extension:acme: connection closed". Wrapping an error in an extension
// protocol reason is the caller's work (the extension protocol package);
// nothing here knows the reasons.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::rpcwire {

// Every end of a connection that no failure caused (input ended, a read
// failed, the context of Serve ended), and every operation tried after it:
// "<name>: connection closed" carries this sentinel ("connection closed").
extern const Error kErrConnectionClosed;
// The peer sent notifications faster than they were handled and the queue
// of incoming notifications was full: "<name>: notification queue overflow"
// carries this sentinel ("notification queue overflow").
extern const Error kErrNotificationQueueOverflow;
// An incoming line over the inbound limit: Serve returns
// "<name>: message exceeds size limit: <FrameTooLargeError text>", which
// carries this sentinel ("message exceeds size limit") and the
// FrameTooLargeError.
extern const Error kErrMessageTooLarge;

// An outgoing value: anything the JSON writer of base/json.h writes (records,
// strings, numbers, json::RawMessage for JSON already encoded), encoded
// when the frame is built, with "<", ">" and "&" left as they are. An empty
// Payload is sent as null. Cheap to copy; the value is shared, never copied.
class Payload {
 public:
  Payload() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Payload> && !std::is_same_v<std::remove_cvref_t<T>, Error>)
  Payload(T&& value)  // NOLINT(google-explicit-constructor)
      : value_(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(value))),
        encode_(&encodeAs<std::remove_cvref_t<T>>) {}

  bool empty() const { return value_ == nullptr; }
  // The compact JSON text of the value ("null" for an empty Payload); fails
  // with the writer's error for a value it cannot write (NaN, invalid raw
  // JSON).
  Result<std::string> Encode() const;

 private:
  template <class T>
  static Result<std::string> encodeAs(const void* v) {
    json::WriteOptions options;
    options.escape_html = false;
    return json::Marshal(*static_cast<const T*>(v), options);
  }

  std::shared_ptr<const void> value_;
  Result<std::string> (*encode_)(const void*) = nullptr;
};

// The JSON-RPC error member of a frame: {"code":..,"message":..,"data":..},
// data left out when empty.
struct ErrorObject {
  int64_t code = 0;
  std::string message;
  json::RawMessage data;  // raw JSON; empty when absent
};
TW_JSON_RECORD(ErrorObject, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(data, "data", json::OmitEmpty));

// What a handler returns (as the payload of its error, NewRPCError) to
// choose the code, message and data of its error answer; any other handler
// error is answered -32603 with the error's text. The error's text is
// `message`.
struct RPCError {
  int64_t code = 0;
  std::string message;
  Payload data;  // left out of the answer when empty or encoding to null
};
Error NewRPCError(int64_t code, std::string message, Payload data = {});

// What Request returns when the peer answered with an error: the peer's
// code, message and raw data. The error's text is `message`.
struct ResponseError {
  int64_t code = 0;
  std::string message;
  json::RawMessage data;  // raw JSON; empty when absent
};
Error NewResponseError(int64_t code, std::string message, json::RawMessage data = {});

// A frame over a limit of the connection:
// "rpcwire: <direction> frame is <size> bytes; limit is <limit>".
struct FrameTooLargeError {
  std::string direction;  // "inbound" or "outbound"
  int64_t size = 0;
  int64_t limit = 0;
};
Error NewFrameTooLargeError(std::string direction, int64_t size, int64_t limit);

// TryNotify found no room: "rpcwire: outbound notification queue is full
// (limit <limit>)". The connection stays up.
struct OutboundQueueFullError {
  int64_t limit = 0;
};
Error NewOutboundQueueFullError(int64_t limit);

// One write call to the output made no progress for longer than the
// connection's bound: "rpcwire: <direction> write of <size> bytes made no
// progress for <stall>", the duration as Go prints one ("30s", "1m30s",
// "100ms").
struct WriteStallError {
  std::string direction;  // "outbound"
  int64_t size = 0;
  Duration stall{};
};
Error NewWriteStallError(std::string direction, int64_t size, Duration stall);

// The standard codes the connection answers with.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInternalError = -32603;
inline constexpr int64_t kCodeServerBusy = -32099;

}  // namespace tw::rpcwire
