#pragma once

// JSON-RPC 2.0 as MCP speaks it: the error object a server answers with,
// carried as the payload of the error a call returns, and the decoding of
// one received message. Lean: no JSON header here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::mcpwire {

// A JSON-RPC error response; find it with As<RPCError>(err) or walk the
// causes. The error's text is the message.
struct RPCError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON; empty when absent
};
Error NewRPCError(int64_t code, std::string message, std::string data = {});

// Standard codes.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternalError = -32603;

// One received message, classified.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  std::string id;      // the id's raw JSON (requests and responses); compare with SameID
  std::string method;  // requests and notifications
  std::string params;  // raw JSON; empty when absent
  std::string result;  // raw JSON of a successful response
  std::optional<RPCError> error;
};

// The request id a response's id (raw JSON) names, compared by value as
// peers write ids: a number with an integral value in any spelling ("1",
// "1.0", "1e0"), or a string that, unescaped, is the text this client
// writes for an integer ("1", "\u0031"; not "01"). Nothing for any other
// id: the ids this client sends are integers.
std::optional<int64_t> ResponseID(std::string_view raw);
// Whether two raw ids name the same request: equal texts, or equal values
// by ResponseID.
bool SameID(std::string_view a, std::string_view b);

// The messages of one received line: one, or the members of a batch. Fails
// for text that is not JSON, and for a value that is neither a request, a
// notification nor a response (no "method" and no "id" with "result" or
// "error").
Result<std::vector<Message>> DecodeMessages(std::string_view line);

// The line texts the client writes (without the line break). params and
// result are raw JSON; empty params are left out.
std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);
std::string EncodeResult(std::string_view id, std::string_view result);
std::string EncodeError(std::string_view id, int64_t code, std::string_view message);

}  // namespace tw::mcpwire
