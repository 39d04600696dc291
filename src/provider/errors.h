#pragma once

// The error records of model requests. Each is a plain struct carried as the
// payload of a tw::Error (build one with ToError()); callers find them in an
// error chain with tw::As<T>(err). Text() is the error's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tw::provider {

// The non-success HTTP answer of a model interface.
struct APIError {
  Duration retry_after{};             // wait the server asked for; 0 when none
  std::string should_retry;           // the "x-should-retry" header as received
  std::string provider;               // connection name
  std::string provider_display_name;  // connection name for people
  std::string protocol;               // connection kind
  int status = 0;
  std::string body;          // start of the body, trimmed
  std::string trace_id;      // the server's trace identifier
  std::string request_path;  // escaped request path, at most 512 bytes
  std::string tool_context;  // lines naming the tool a schema rejection concerns

  // "<label>: status <status>[: <body>]" and, when set, a line break and the
  // tool context; the label is ProviderDisplayLabel of the identity.
  std::string Text() const;
  tw::Error ToError() const;
};

// Credits, balance or subscription exhausted.
struct QuotaError {
  std::string provider;
  std::string provider_display_name;
  std::string protocol;
  int status = 0;
  std::string code;  // the body's error code, or its type

  // "provider %q credits or subscription quota exhausted (HTTP %d); check
  // account allowance before continuing".
  std::string Text() const;
  // Carries, as its cause, an APIError with the same identity and status and
  // no body, so that a search for an APIError finds the status too.
  tw::Error ToError() const;
};

// The QuotaError that err is or implies: one in its chain, else an APIError
// or AuthError in its chain whose status and body show an exhausted quota.
std::optional<QuotaError> AsQuotaError(const tw::Error& err);

// The provider refused the key (HTTP 401 or 403).
struct AuthError {
  std::string model_ref;
  std::string provider;
  std::string provider_display_name;
  std::string protocol;
  std::string key_env;     // the variable that holds the key
  std::string key_source;  // where that variable was found
  int status = 0;
  bool has_key = false;
  std::string body;  // the trimmed answer body

  // "authentication failed for provider %q (HTTP %d): <key> is invalid or
  // expired — update it (in .env or your environment) and retry, or run
  // `tarnwick setup`".
  std::string Text() const;
  tw::Error ToError() const;
};

// The identity of a provider connection, as request failures carry it.
struct RequestIdentity {
  std::string provider;
  std::string display_name;
  std::string protocol;
};

// A transport-level failure of one request.
struct RequestFailure {
  RequestIdentity identity;
  std::string operation;  // "build request" or "request failed"
  tw::Error err;          // the underlying failure, kept as the cause

  // "<label>: <operation>: <err>".
  std::string Text() const;
  tw::Error ToError() const;
};

// A streamed response that broke off.
struct StreamInterruptedError {
  tw::Error err;       // the underlying failure, kept as the cause
  std::string reason;  // "idle_timeout", "premature_eof", "connection_reset", "unexpected_eof", ...

  // The text of err, or "stream interrupted".
  std::string Text() const;
  tw::Error ToError() const;
};

// An error that the provider reported in an event of a response stream
// after its answer had begun (an "error" event), with the code and type it
// gave, so that recovery can tell an overload from a refused request.
struct StreamEventError {
  std::string text;  // the whole message: "<connection>: <provider's message>"
  std::string code;  // the provider's error code, as text; may be empty
  std::string type;  // the provider's error type ("overloaded_error", "server_error"); may be empty

  std::string Text() const { return text; }
  tw::Error ToError() const;
};

// The caller's waiting for recovery gave up.
struct RecoveryWaitExhaustedError {
  Duration waited{};  // how long it waited
  tw::Error cause;    // the last failure, kept as the cause

  // "recovery wait exhausted: <cause>", or without the cause when none.
  std::string Text() const;
  tw::Error ToError() const;
};

// The provider rejected replayed reasoning.
struct ReasoningReplayError {
  std::optional<APIError> api_error;  // the rejected answer, kept as the cause

  // The APIError's text, or "reasoning replay rejected".
  std::string Text() const;
  tw::Error ToError() const;
};

// An HTTP/2 connection error, stream reset or GOAWAY raised by a transport.
struct HTTP2Error {
  enum class Type { kConnection, kStream, kGoAway };
  Type type = Type::kConnection;
  uint32_t code = 0;  // the HTTP/2 error code

  tw::Error ToError(std::string message) const;
};

// The HTTP/2 error code name ("PROTOCOL_ERROR", ...) of the first HTTP2Error in
// err's chain; empty when there is none, when its code is not one of 0..13,
// or when the chain holds an APIError (the server answered).
std::string HTTP2TransportCode(const tw::Error& err);

// "Chat Completions", "Anthropic Messages", "Responses" or "DashScope
// Responses" for the four protocol kinds (trimmed, any case); any other text
// trimmed with its case kept.
std::string ProtocolDisplayName(std::string_view protocol);

// "<name> · <protocol>" where the name is the display name, or the provider
// identifier when that is blank; either part alone when the other is empty.
std::string ProviderDisplayLabel(std::string_view provider, std::string_view display_name, std::string_view protocol);

}  // namespace tw::provider
