/*
 * Builds the typed errors of a JSON-RPC line connection and turns a Payload into JSON text that
 * fits on one line. Each typed error pairs a record, which callers can inspect field by field,
 * with a display text. Encode runs the encoder stored beside the value and compacts the result if
 * a line break is found in it.
 */
#include "rpcwire/errors.h"

#include <cstring>

#include "base/humanize.h"

namespace tw::rpcwire {

const Error kErrConnectionClosed = Error::Sentinel("connection closed");
const Error kErrNotificationQueueOverflow = Error::Sentinel("notification queue overflow");
const Error kErrMessageTooLarge = Error::Sentinel("message exceeds size limit");

TW_JSON_DEFINE(ErrorObject);

Result<std::string> Payload::Encode() const {
  // A default Payload has no encoder either, so this test must come before the call through
  // encode_, a null function pointer in that case.
  if (value_ == nullptr) return std::string("null");
  TW_ASSIGN_OR_RETURN(std::string text, encode_(value_.get()));
  // Raw JSON is written as given; its line breaks (white space between
  // tokens) would split the frame.
  if (std::memchr(text.data(), '\n', text.size()) != nullptr ||
      std::memchr(text.data(), '\r', text.size()) != nullptr) {
    return json::Compact(text);
  }
  return text;
}

Error NewRPCError(int64_t code, std::string message, Payload data) {
  // Copied first, because message is moved into the record below and could not supply the text
  // afterwards.
  std::string text = message;
  return Error::Typed(RPCError{code, std::move(message), std::move(data)}, std::move(text));
}

Error NewResponseError(int64_t code, std::string message, json::RawMessage data) {
  std::string text = message;
  return Error::Typed(ResponseError{code, std::move(message), std::move(data)}, std::move(text));
}

Error NewFrameTooLargeError(std::string direction, int64_t size, int64_t limit) {
  // The text is formatted while direction still holds its value; the next statement moves it away.
  std::string text = Sprintf("rpcwire: %s frame is %d bytes; limit is %d", direction, size, limit);
  return Error::Typed(FrameTooLargeError{std::move(direction), size, limit}, std::move(text));
}

Error NewOutboundQueueFullError(int64_t limit) {
  return Error::Typed(OutboundQueueFullError{limit},
                      Sprintf("rpcwire: outbound notification queue is full (limit %d)", limit));
}

Error NewWriteStallError(std::string direction, int64_t size, Duration stall) {
  std::string text =
      Sprintf("rpcwire: %s write of %d bytes made no progress for %s", direction, size, FormatDuration(stall));
  return Error::Typed(WriteStallError{std::move(direction), size, stall}, std::move(text));
}

}  // namespace tw::rpcwire
