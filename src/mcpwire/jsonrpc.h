#pragma once

// JSON-RPC 2.0 as MCP speaks it: the error object a server answers with,
// carried as the payload of the error a call returns, and the decoding of
// one received message. Lean: no JSON header here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tw::mcpwire
