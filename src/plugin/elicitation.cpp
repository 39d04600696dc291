/*
 * Turns a server's elicitation parameters into a broker request and the broker's answer into the
 * JSON reply. handleElicitation looks for a broker before it parses, so without one even malformed
 * parameters yield "cancel" and not an error. The rule on content is kept twice: the handler
 * clears it, and MarshalElicitationResult tests the action again for results built elsewhere.
 */
#include "plugin/elicitation.h"

#include "base/context.h"
#include "mcpinteraction/broker.h"

namespace tw::plugin {

namespace {

// A missing member and one of another type both read as empty, so "mode":5 counts as no mode and
// becomes a form.
std::string stringMember(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.Find(key);
  return m && m->IsString() ? std::string(m->AsString()) : std::string();
}

}  // namespace

std::string MarshalElicitationResult(const ElicitationResult& r) {
  std::string out = "{\"action\":" + json::Quote(r.action);
  // The form's answers go back only with "accept": a person who declined or
  // cancelled has not agreed to hand over what the form holds.
  if (r.action == "accept" && !r.content.empty()) {
    out += ",\"content\":{";
    bool first = true;
    for (const auto& [k, v] : r.content) {
      if (!first) out += ",";
      first = false;
      // Values are raw JSON and go in unquoted; an empty one would leave nothing after the colon,
      // so it becomes null.
      out += json::Quote(k) + ":" + (v.empty() ? std::string("null") : v.str());
    }
    out += "}";
  }
  return out + "}";
}

Result<ElicitationResult> handleElicitation(const Context& ctx, std::string_view server, std::string_view params) {
  const ElicitationResult cancel{"cancel", {}};
  std::shared_ptr<mcpinteraction::Broker> broker = mcpinteraction::FromContext(ctx);
  if (!broker) return cancel;
  tw::Result<json::Value> v = json::Value::Parse(params);
  if (!v.ok()) return Errorf("decode elicitation request: %w", {v.error()});
  if (!v->IsObject()) return Error::New("decode elicitation request: parameters are not an object");
  mcpinteraction::Request req;
  req.Server = std::string(server);
  req.Mode = stringMember(*v, "mode");
  // A request without a mode is a form (MCP's default).
  if (req.Mode.empty()) req.Mode = "form";
  req.Message = stringMember(*v, "message");
  req.URL = stringMember(*v, "url");
  req.ElicitationID = stringMember(*v, "elicitationId");
  // An explicit null leaves RequestedSchema unset, the same as a missing member.
  if (std::optional<json::Value> schema = v->Find("requestedSchema"); schema && !schema->IsNull()) {
    req.RequestedSchema = json::RawMessage(std::string(schema->Raw()));
  }
  if (!mcpinteraction::SanitizeURLMode(req)) return cancel;
  auto [answer, err] = broker->Interact(ctx, req);
  if (err) return err;
  if (answer.Action != "accept" && answer.Action != "decline" && answer.Action != "cancel") {
    return Errorf("invalid elicitation action %q", {answer.Action});
  }
  if (answer.Action != "accept") answer.Content.clear();
  return ElicitationResult{answer.Action, std::move(answer.Content)};
}

}  // namespace tw::plugin
