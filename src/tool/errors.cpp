/*
 * Each payload puts a copy of itself into the Error it builds, so callers can read the text or the
 * typed fields.
 */
#include "tool/errors.h"

namespace tw::tool {

Error Refusal::ToError() const {
  return Error::Typed(*this, code + ": " + message);
}

Error BlockedError::ToError() const {
  return Error::Typed(*this, message);
}

Error Blocked(std::string message) {
  return BlockedError{std::move(message)}.ToError();
}

std::optional<std::string> BlockedMessage(const Error& err) {
  if (const BlockedError* b = As<BlockedError>(err)) return b->message;
  return std::nullopt;
}

Error OperationError::ToError() const {
  // Code "X", cause "gone" and recovery "reread" give "X: gone; reread".
  std::string text = diagnostic.code + ": " + cause.Message() + "; " + diagnostic.recovery;
  return Error::Typed(*this, std::move(text), {cause});
}

TW_JSON_DEFINE(OperationDiagnostic);

}  // namespace tw::tool
