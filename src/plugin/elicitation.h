#pragma once

// A server's request for input ("elicitation/create") in the middle of an
// MCP call, answered by the interaction broker the call's context carries.
// Without a broker, and for an address that may not be offered, the server
// is told "cancel" and nobody is asked.

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::plugin {

// What the server is answered: "accept", "decline" or "cancel"; the form's
// content goes only with "accept".
struct ElicitationResult {
  std::string action;
  std::map<std::string, json::RawMessage> content;
};
// {"action": ..., "content": {...}} (content only with "accept" and when not
// empty).
std::string MarshalElicitationResult(const ElicitationResult& r);

// The session transport's elicitation handler: params is the request's
// parameters object (mode, message, requestedSchema, url, elicitationId) as
// the server sent it; server is the server's name. Blocks until the broker
// answers or ctx ends. Errors: "decode elicitation request: ..." for
// parameters that are not an object, the broker's error, and "invalid
// elicitation action %q" for an answer outside the three actions.
Result<ElicitationResult> handleElicitation(const Context& ctx, std::string_view server, std::string_view params);

}  // namespace tw::plugin
