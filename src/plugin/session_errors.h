#pragma once

// What an error of an MCP session means for the session (the server lost
// it, the endpoint answered HTTP 404, the connection is gone or may be, or
// the live server answered with an error), the kinds recorded for
// diagnostics, and the cleaning of error texts: credentials, the MCP session
// ID, the workspace paths and the values of the server's headers and
// environment never appear in a returned or recorded text. None of these
// fails; all are thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::mcpwire {
struct RPCError;
}  // namespace tw::mcpwire

namespace tw::plugin {

struct Spec;

// "", "session_missing", "timeout", "stream_closed", "auth_required",
// "protocol" or "transport".
using SessionErrorKind = std::string;

// Calls visit with every JSON-RPC error record in err's tree, depth first.
void visitMCPRPCErrors(const Error& err, const std::function<void(const mcpwire::RPCError&)>& visit);
// Some record has code -32005 and the message "rejected by transport".
bool hasMCPTransportRejection(const Error& err);
// The endpoint answered HTTP 404: the text is "not found", ends in
// ": not found" or holds "http 404" or "status 404", and no JSON-RPC answer
// is in the tree (unless the transport rejected it).
bool isMCPHTTPNotFound(const Error& err);
// The library's session-not-found error, or a rejected 404 whose JSON-RPC
// message names a missing, expired, invalid or unknown session.
bool isExplicitMCPSessionMissing(const Error& err);
// isMCPHTTPNotFound for a streamable-HTTP server.
bool isStreamableHTTPNotFound(const Spec& spec, const Error& err);
// The connection has certainly ended ("connection closed").
bool isTerminalSDKError(const Error& err);
// The connection may have ended (reset, broken pipe, aborted, refused,
// closing).
bool isAmbiguousTransportError(const Error& err);
SessionErrorKind classifySessionError(const Error& err);

// The error's text with credentials masked, the session ID (when not empty)
// and the text after "session id:" up to the next ")" redacted, white space
// collapsed and the whole cut to 500 bytes (at a character boundary) and
// "...". safeErrorText also redacts the spec's values (redactMCPConfigValues).
std::string safeMCPErrorText(const Error& err, std::string_view session_id);
std::string safeErrorText(const Spec& spec, const Error& err, std::string_view session_id);
// Every occurrence of the trimmed workspace root, working directory, header
// values and environment values of the spec replaced by "[redacted]".
std::string redactMCPConfigValues(std::string_view text, const Spec& spec);
// An error whose text is safeErrorText and whose cause is err (so Is and As
// still see the underlying error); success stays success.
Error sanitizeError(const Spec& spec, const Error& err, std::string_view session_id);

}  // namespace tw::plugin
