#pragma once

// What the front ends hand the controller when a person answers a prompt,
// and the MCP elicitation the controller puts to the person on a server's
// behalf (the interaction broker's records).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "event/event.h"
#include "mcpinteraction/broker.h"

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

// An MCP server's request for input and the person's answer are the
// broker's records.
using MCPInteractionRequest = mcpinteraction::Request;
using MCPInteractionResult = mcpinteraction::Result;

}  // namespace tw::control
