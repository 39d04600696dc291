#pragma once

// How an MCP server's request for input reaches the person: the broker that
// puts an elicitation to the user (a form described by a JSON schema, or a
// web address to open) and waits for the answer, its request and result
// records, and the rule for which addresses may be offered at all.
//
// Whoever can ask the user puts its broker into the context of the MCP calls
// it makes (WithBroker); the MCP client finds it there (FromContext) when a
// server asks for input in the middle of that call.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpinteraction {

// One elicitation as the broker receives it.
struct Request {
  std::string ID;      // empty when made by the client; the broker gives it
  std::string Server;  // the MCP server's name
  std::string Mode;    // as the server sent it: "form" or "url"
  std::string Message;
  json::RawMessage RequestedSchema;  // the form's JSON Schema; empty when none
  std::string URL;                   // the page to open in mode "url"
  std::string ElicitationID;         // the server's elicitation id
};

// The person's answer: "accept", "decline" or "cancel", with the form's
// answers.
struct Result {
  std::string Action;
  std::map<std::string, json::RawMessage> Content;
};

// Puts an elicitation to the user and waits for the answer or the end of
// ctx. A failure comes back with the action "cancel".
class Broker {
 public:
  virtual ~Broker() = default;
  virtual std::pair<Result, Error> Interact(const Context& ctx, const Request& request) = 0;
};

// A context that carries the broker (a null broker carries none).
Context WithBroker(const Context& ctx, std::shared_ptr<Broker> broker);
// The broker the context carries; null when there is none.
std::shared_ptr<Broker> FromContext(const Context& ctx);

// Whether the request may be put before the user: a request in mode "url"
// only when allowedURL accepts its address; every other request passes.
bool SanitizeURLMode(const Request& request);
// An address that may be offered: not blank, parses, scheme "http" or
// "https", a host, no user information, and no "password=" in its query (in
// any case).
bool allowedURL(std::string_view url);

}  // namespace tw::mcpinteraction
