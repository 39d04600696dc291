#include "mcpwire/jsonrpc.h"

namespace tw::mcpwire {

Error NewRPCError(int64_t code, std::string message, std::string data) {
  std::string text = message;
  return Error::Typed(RPCError{code, std::move(message), std::move(data)}, std::move(text));
}

}  // namespace tw::mcpwire
