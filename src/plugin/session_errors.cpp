/*
 * Sorts the errors of an MCP session by what they mean for it and turns them into texts fit for
 * showing and recording. The checks draw on two sources: JSON-RPC records found by walking the
 * tree of causes, and lowercased message text matched against phrase lists.
 * sdkSessionTransport::call uses the answers to choose between rebuilding the session, sending
 * again and just reporting. The cleaned texts come from cleanText, where the order of the steps
 * matters. No function here keeps state between calls.
 */
#include "plugin/session_errors.h"

#include "base/context.h"
#include "base/strings.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "plugin/spec.h"
#include "secrets/redact.h"

namespace tw::plugin {

namespace {

// Phrases in these lists must be lower case, since the text they are compared with has been
// lowered first.
constexpr std::string_view kSessionPhrases[] = {"session not found", "session missing", "session expired",
                                                "invalid session", "unknown session"};
constexpr std::string_view kAmbiguousPhrases[] = {"connection reset", "broken pipe", "connection aborted",
                                                  "connection refused", "transport is closing"};
constexpr std::string_view kAuthPhrases[] = {"unauthorized", "forbidden", "authorize again", "authentication"};
constexpr std::string_view kProtocolPhrases[] = {"protocol version", "method not found"};

template <size_t N>
bool containsAny(std::string_view lowered, const std::string_view (&phrases)[N]) {
  for (std::string_view p : phrases) {
    if (Contains(lowered, p)) return true;
  }
  return false;
}

std::string replaceAllOf(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  return ReplaceAll(text, what, with);
}

// The text cut to at most max bytes without splitting a UTF-8 character.
std::string_view cutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back. With 499 ASCII bytes before a two-byte character and max
  // 500, end goes from 500 to 499.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A run of white space is written only ahead of the next visible character, so leading and
    // trailing runs vanish: " a \n b " gives "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string cleanText(const Error& err, std::string_view session_id, const Spec* spec) {
  if (!err) return "";
  std::string text = secrets::RedactCredentials(err.Message());
  if (!session_id.empty()) text = replaceAllOf(std::move(text), session_id, "[redacted]");
  // Redaction has to come before the cut below; otherwise a value lying across byte 500 would
  // leave its first part in the text, where a whole-value match no longer finds it.
  if (spec) text = redactMCPConfigValues(text, *spec);
  text = collapseSpace(text);
  if (text.size() > 500) text = std::string(cutAtBoundary(text, 500)) + "...";
  const std::string lowered = ToLowerASCII(text);
  constexpr std::string_view kMarker = "session id:";
  if (size_t at = lowered.find(kMarker); at != std::string::npos) {
    // The offset found in the lowered copy is used on the text itself, which relies on ASCII
    // lowering keeping each byte in place.
    const size_t from = at + kMarker.size();
    if (size_t close = text.find(')', from); close != std::string::npos) {
      text = text.substr(0, from) + " [redacted]" + text.substr(close);
    }
  }
  return text;
}

}  // namespace

void visitMCPRPCErrors(const Error& err, const std::function<void(const mcpwire::RPCError&)>& visit) {
  if (!err) return;
  if (const auto* rpc = err.Payload<mcpwire::RPCError>()) visit(*rpc);
  for (const Error& cause : err.Causes()) visitMCPRPCErrors(cause, visit);
}

bool hasMCPTransportRejection(const Error& err) {
  bool found = false;
  visitMCPRPCErrors(err, [&](const mcpwire::RPCError& e) {
    if (e.code == -32005 && EqualFoldASCII(TrimSpace(e.message), "rejected by transport")) found = true;
  });
  return found;
}

bool isMCPHTTPNotFound(const Error& err) {
  if (!err) return false;
  bool rpc = false;
  visitMCPRPCErrors(err, [&](const mcpwire::RPCError&) { rpc = true; });
  // A JSON-RPC answer means the endpoint was there and replied, so "not found" in it concerns the
  // request, not the endpoint.
  if (rpc && !hasMCPTransportRejection(err)) return false;
  const std::string m = ToLowerASCII(TrimSpace(err.Message()));
  return m == "not found" || HasSuffix(m, ": not found") || Contains(m, "http 404") || Contains(m, "status 404");
}

bool isExplicitMCPSessionMissing(const Error& err) {
  if (Is(err, mcpwire::kErrSessionNotFound)) return true;
  // A session phrase alone proves nothing, as a tool may report one too; the 404 and the
  // transport's rejection must both be present.
  if (!isMCPHTTPNotFound(err) || !hasMCPTransportRejection(err)) return false;
  bool found = false;
  visitMCPRPCErrors(err, [&](const mcpwire::RPCError& e) {
    if (containsAny(ToLowerASCII(TrimSpace(e.message)), kSessionPhrases)) found = true;
  });
  return found;
}

bool isStreamableHTTPNotFound(const Spec& spec, const Error& err) {
  return canonicalMCPRuntimeTransport(spec.Type) == "streamable-http" && isMCPHTTPNotFound(err);
}

bool isTerminalSDKError(const Error& err) {
  return Is(err, mcpwire::kErrConnectionClosed);
}

bool isAmbiguousTransportError(const Error& err) {
  return err && containsAny(ToLowerASCII(err.Message()), kAmbiguousPhrases);
}

// The first match wins, so typed causes beat message text: a deadline error reading "unauthorized
// and late" is a "timeout".
SessionErrorKind classifySessionError(const Error& err) {
  if (!err) return "";
  if (isExplicitMCPSessionMissing(err)) return "session_missing";
  if (Is(err, kErrDeadlineExceeded)) return "timeout";
  if (isTerminalSDKError(err)) return "stream_closed";
  const std::string m = ToLowerASCII(err.Message());
  if (containsAny(m, kAuthPhrases)) return "auth_required";
  if (containsAny(m, kProtocolPhrases)) return "protocol";
  return "transport";
}

std::string redactMCPConfigValues(std::string_view text, const Spec& spec) {
  std::string out(text);
  auto redact = [&](std::string_view candidate) {
    std::string_view c = TrimSpace(candidate);
    // Blank values are skipped, and each replacement works on the text the one before it left.
    if (!c.empty()) out = ReplaceAll(out, c, "[redacted]");
  };
  redact(spec.WorkspaceRoot);
  redact(spec.Dir);
  for (const auto& [k, v] : spec.Headers) redact(v);
  for (const auto& [k, v] : spec.Env) redact(v);
  return out;
}

std::string safeMCPErrorText(const Error& err, std::string_view session_id) {
  return cleanText(err, session_id, nullptr);
}

std::string safeErrorText(const Spec& spec, const Error& err, std::string_view session_id) {
  return cleanText(err, session_id, &spec);
}

Error sanitizeError(const Spec& spec, const Error& err, std::string_view session_id) {
  if (!err) return Error();
  return Error::WithCauses(safeErrorText(spec, err, session_id), {err});
}

}  // namespace tw::plugin
