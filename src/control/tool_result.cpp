/*
 * Finds what a front end shows for a tool call by scanning a conversation from its newest message
 * back. Tool messages are tried first, over the whole list, and searches run by the provider only
 * after that, so a tool message wins over a search with the same id even when it is older. One
 * template serves both a plain vector and the agent's transcript snapshot.
 */
#include "control/tool_result.h"

#include "agent/agent.h"
#include "control/controller.h"
#include "provider/server_search.h"

namespace tw::control {

TW_JSON_DEFINE(ToolResultData);

namespace {

// Over any list of messages with size() and operator[] (the conversation's
// transcript is read without copying it).
template <class List>
std::optional<ToolResultData> lookupIn(const List& messages, std::string_view id) {
  // Without this an empty id would match a tool message that carries no call id.
  if (id.empty()) return std::nullopt;
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.role != provider::kRoleTool || m.tool_call_id != id) continue;
    ToolResultData out;
    out.Name = m.name;
    out.Output = m.content;
    out.Execution = m.tool_execution;
    out.MCPApp = m.mcp_app;
    if (m.presented_files && m.presented_files->version == 1) out.PresentedFiles = m.presented_files->files;
    // Starting at i + 1 with the decrement in the test makes i the first index visited and lets
    // the loop end after 0 without wrapping the unsigned counter.
    for (size_t j = i + 1; j-- > 0 && out.Args.empty();) {
      if (messages[j].role != provider::kRoleAssistant) continue;
      bool found = false;
      for (const provider::ToolCall& call : messages[j].tool_calls) {
        if (call.id == id) {
          out.Args = call.arguments;
          found = true;
          break;
        }
      }
      // Needed besides the loop condition: a call with empty arguments still ends the search.
      if (found) break;
    }
    return out;
  }
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.role != provider::kRoleAssistant) continue;
    for (const provider::ServerSearchCall& call : m.server_search) {
      if (call.id != id) continue;
      ToolResultData out;
      out.Args = provider::FormatServerSearchArgs(call.query);
      out.Output = call.sources_status == provider::kSourcesNotProvided
                       ? std::string(R"({"sources":[],"sources_status":"not_provided"})")
                       : provider::FormatServerSearchOutput(call.results);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolResultData> lookupToolResult(const std::vector<provider::Message>& messages, std::string_view id) {
  return lookupIn(messages, id);
}

std::optional<ToolResultData> Controller::ToolResult(const std::string& tool_call_id) const {
  if (!executor_) return std::nullopt;
  agent::SessionPtr conversation = executor_->Session();
  if (!conversation) return std::nullopt;
  return lookupIn(conversation->Snapshot(), tool_call_id);
}

}  // namespace tw::control
