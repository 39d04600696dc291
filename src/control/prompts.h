#pragma once

// What the front ends hand the controller when a person answers a prompt,
// and the MCP elicitation the controller puts to the person on a server's
// behalf.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "event/event.h"

namespace tw::control {

// A person's answer to one prompt; each kind reads its own fields: an
// approval Allow, Session and Persist (and, when not zero, the Generation
// and PermissionRevision it was shown under), a question Questions, an MCP
// interaction Action and Content, a plan decision Action and Feedback.
struct PromptAnswer {
  std::vector<event::AskAnswer> Questions;
  bool Allow = false;
  bool Session = false;
  bool Persist = false;
  std::string Action;
  std::string Feedback;
  std::map<std::string, json::RawMessage> Content;
  uint64_t Generation = 0;
  uint64_t PermissionRevision = 0;
};

// An MCP server's request for input in the middle of a tool call: a form
// described by a JSON schema ("form") or a web address to open ("url").
struct MCPInteractionRequest {
  std::string server;
  std::string mode;
  std::string message;
  json::RawMessage requested_schema;
  std::string url;
  std::string elicitation_id;
};

// The person's answer: "accept" (with the content), "decline" or "cancel".
struct MCPInteractionResult {
  std::string action;
  std::map<std::string, json::RawMessage> content;
};

}  // namespace tw::control
