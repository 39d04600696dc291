/*
 * Turns the error records into message texts and typed tw::Error values, and reads facts back out
 * of error chains. ToError hands over a copy of the record with its Text(), and records that hold
 * an underlying failure pass it along as a cause, so an As search can reach both. Texts that name
 * a connection get their label from ProviderDisplayLabel, which relies on ProtocolDisplayName.
 * AsQuotaError and HTTP2TransportCode go the other way, and the order in which they test record
 * types decides their answer.
 */
#include "provider/errors.h"

#include <array>

#include "base/strings.h"
#include "netclient/http.h"
#include "provider/api_errors.h"

namespace tw::provider {

std::string APIError::Text() const {
  std::string label = ProviderDisplayLabel(provider, provider_display_name, protocol);
  std::string text =
      body.empty() ? Sprintf("%s: status %d", label, status) : Sprintf("%s: status %d: %s", label, status, body);
  // Follows the body, or the status directly when there is no body, as in "status 429\ntool:
  // grep".
  if (!tool_context.empty()) text += "\n" + tool_context;
  return text;
}

tw::Error APIError::ToError() const {
  return tw::Error::Typed(*this, Text());
}

std::string QuotaError::Text() const {
  return Sprintf(
      "provider %q credits or subscription quota exhausted (HTTP %d); check account allowance before continuing",
      ProviderDisplayLabel(provider, provider_display_name, protocol), status);
}

tw::Error QuotaError::ToError() const {
  // Fields not copied keep their defaults, so a diagnosis takes status and identity from this
  // cause but no trace id or path. The quota code stays on the QuotaError alone.
  APIError api;
  api.provider = provider;
  api.provider_display_name = provider_display_name;
  api.protocol = protocol;
  api.status = status;
  return tw::Error::Typed(*this, Text(), {api.ToError()});
}

std::optional<QuotaError> AsQuotaError(const tw::Error& err) {
  // Must come before the APIError test: a QuotaError carries an APIError without a body as its
  // cause, and judging that one instead would lose the code.
  if (const QuotaError* q = As<QuotaError>(err)) return *q;
  // An answer that was not recognised as such when it arrived.
  if (const APIError* api = As<APIError>(err)) {
    return QuotaErrorFromResponseWithIdentity(api->provider, api->provider_display_name, api->protocol, api->status,
                                              api->body);
  }
  // Reached only when the chain has no APIError, since the branch above returns its verdict even
  // when that is nullopt.
  if (const AuthError* auth = As<AuthError>(err)) {
    return QuotaErrorFromResponseWithIdentity(auth->provider, auth->provider_display_name, auth->protocol, auth->status,
                                              auth->body);
  }
  return std::nullopt;
}

std::string AuthError::Text() const {
  // With no variable name but the source ".env", this reads "the API key from .env".
  std::string key = key_env.empty() ? std::string("the API key") : key_env;
  if (!key_source.empty()) key += " from " + key_source;
  return Sprintf(
      "authentication failed for provider %q (HTTP %d): %s is invalid or expired \u2014 update it (in .env or your "
      "environment) and retry, or run `tarnwick setup`",
      ProviderDisplayLabel(provider, provider_display_name, protocol), status, key);
}

tw::Error AuthError::ToError() const {
  return tw::Error::Typed(*this, Text());
}

std::string RequestFailure::Text() const {
  return Sprintf("%s: %s: %v", ProviderDisplayLabel(identity.provider, identity.display_name, identity.protocol),
                 operation, err);
}

tw::Error RequestFailure::ToError() const {
  return tw::Error::Typed(*this, Text(), {err});
}

tw::Error StreamEventError::ToError() const {
  return tw::Error::Typed(*this, Text());
}

std::string StreamInterruptedError::Text() const {
  return err ? err.Message() : std::string("stream interrupted");
}

tw::Error StreamInterruptedError::ToError() const {
  return tw::Error::Typed(*this, Text(), {err});
}

std::string RecoveryWaitExhaustedError::Text() const {
  return cause ? "recovery wait exhausted: " + cause.Message() : std::string("recovery wait exhausted");
}

tw::Error RecoveryWaitExhaustedError::ToError() const {
  return tw::Error::Typed(*this, Text(), {cause});
}

std::string ReasoningReplayError::Text() const {
  return api_error ? api_error->Text() : std::string("reasoning replay rejected");
}

tw::Error ReasoningReplayError::ToError() const {
  // Building the cause through ToError keeps the rejected answer findable as an APIError, so its
  // status and identity survive.
  return tw::Error::Typed(*this, Text(), {api_error ? api_error->ToError() : tw::Error()});
}

tw::Error HTTP2Error::ToError(std::string message) const {
  return tw::Error::Typed(*this, std::move(message));
}

std::string HTTP2TransportCode(const tw::Error& err) {
  // The index is the HTTP/2 error code, so the order is fixed: code 11 must give
  // "ENHANCE_YOUR_CALM".
  static constexpr std::array<std::string_view, 14> kNames = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  // An APIError anywhere in the chain wins, even beside an HTTP2Error: GOAWAY code 1 together with
  // a 500 answer gives "".
  if (As<APIError>(err) != nullptr) return "";
  if (const HTTP2Error* h2 = As<HTTP2Error>(err)) {
    // A code outside the table, such as 20, ends the search with "" here; the OpError below is not
    // consulted.
    return h2->code < kNames.size() ? std::string(kNames[h2->code]) : std::string();
  }
  // The HTTP client reports the code of a stream or connection error too.
  if (const netclient::OpError* op = As<netclient::OpError>(err); op != nullptr && op->http2_code >= 0) {
    // The condition above has ruled out negative codes, so the cast cannot turn one into a huge
    // index.
    return static_cast<size_t>(op->http2_code) < kNames.size() ? std::string(kNames[op->http2_code]) : std::string();
  }
  return "";
}

std::string ProtocolDisplayName(std::string_view protocol) {
  std::string_view trimmed = TrimSpace(protocol);
  std::string lower = ToLower(trimmed);
  if (lower == "openai") return "Chat Completions";
  if (lower == "anthropic") return "Anthropic Messages";
  if (lower == "responses") return "Responses";
  if (lower == "dashscope-responses") return "DashScope Responses";
  return std::string(trimmed);
}

std::string ProviderDisplayLabel(std::string_view provider, std::string_view display_name, std::string_view protocol) {
  std::string name(TrimSpace(display_name));
  if (name.empty()) name = std::string(TrimSpace(provider));
  std::string proto = ProtocolDisplayName(protocol);
  // When both parts are empty, this returns an empty label without a separator.
  if (name.empty()) return proto;
  if (proto.empty()) return name;
  return name + " \u00b7 " + proto;
}

}  // namespace tw::provider
