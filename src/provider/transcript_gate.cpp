/*
 * Refuses a conversation whose tool calls and results do not pair up. The model variant projects
 * the messages, checks the arguments, normalises, and hands the result to the plain check, which
 * walks the list once with a map of calls still awaiting a result.
 */
#include "provider/transcript_gate.h"

#include <map>

#include "base/strings.h"
#include "provider/argument_check.h"
#include "provider/normalize.h"
#include "provider/projection.h"

namespace tw::provider {

Error ValidateModelTranscript(const MessageList& messages) {
  MessageList projected = ModelMessages(messages);
  // Runs before normalising, which can add placeholder results and so shift positions.
  for (size_t i = 0; i < projected.size(); ++i) {
    for (const ToolCall& c : projected[i].tool_calls) {
      if (!JSONObjectArguments(c.arguments)) {
        return Errorf("transcript gate: tool arguments must be a JSON object at message %d", static_cast<int>(i));
      }
    }
  }
  return ValidateTranscript(NormalizeMessages(projected));
}

Error ValidateTranscript(const MessageList& messages) {
  std::map<std::string, std::string, std::less<>> open;  // call id -> name
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    int at = static_cast<int>(i);
    // Tested before this message's own calls are opened, so results may come in any order but no
    // other message may come between.
    if (m.role != kRoleTool && !open.empty()) {
      return Errorf("transcript gate: unanswered tool calls before message %d", at);
    }
    for (const ToolCall& c : m.tool_calls) {
      if (m.role != kRoleAssistant || TrimSpace(c.id).empty() || TrimSpace(c.name).empty()) {
        return Errorf("transcript gate: invalid tool identity at message %d", at);
      }
      if (open.count(c.id) != 0) return Errorf("transcript gate: duplicate call ID at message %d", at);
      if (!JSONObjectArguments(c.arguments)) {
        return Errorf("transcript gate: tool arguments must be a JSON object at message %d", at);
      }
      open.emplace(c.id, c.name);
    }
    if (m.role == kRoleTool) {
      auto it = open.find(m.tool_call_id);
      if (it == open.end() || (!m.name.empty() && m.name != it->second)) {
        return Errorf("transcript gate: orphan or mismatched result at message %d", at);
      }
      // Frees the id for reuse by a later message, and makes a second result for it an orphan.
      open.erase(it);
    }
  }
  // Calls of the last message have no successor to trigger the check in the loop.
  if (!open.empty()) return Error::New("transcript gate: unanswered tool calls");
  return Error();
}

}  // namespace tw::provider
