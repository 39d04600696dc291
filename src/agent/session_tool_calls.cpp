// Edits of a tool call inside the conversation: its diff preview and its
// resolution. The message gets a fresh copy of its call list.

#include "agent/agent.h"

namespace tw::agent {

namespace {

// Searches from the newest message back, so if an id occurs in several assistant messages the
// latest one is edited. The edit works on a copy of the list, which replaces the old one once edit
// has returned.
template <class Edit>
bool editNewestAssistantCall(std::vector<provider::Message>& messages, const std::string& id, Edit edit) {
  // An empty id would otherwise match a call that has no id.
  if (id.empty()) return false;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != provider::kRoleAssistant) continue;
    for (size_t i = 0; i < m->tool_calls.size(); ++i) {
      if (m->tool_calls[i].id != id) continue;
      std::vector<provider::ToolCall> calls = m->tool_calls;
      edit(calls[i]);
      m->tool_calls = std::move(calls);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Session::UpdateToolCallPreview(const provider::ToolCall& call) {
  std::unique_lock lock(mu_);
  bool found = editNewestAssistantCall(messages_, call.id, [&](provider::ToolCall& c) {
    c.diff = call.diff;
    c.added = call.added;
    c.removed = call.removed;
  });
  // Both versions move only when a call was changed, and still under the lock that guards the
  // messages.
  if (found) {
    ++version_;
    ++rewrite_version_;
  }
  return found;
}

bool Session::UpdateToolCallResolution(const provider::ToolCall& call) {
  // Without a set resolved_read_only nothing is changed, and the lock is not taken.
  if (!call.resolved_read_only) return false;
  std::unique_lock lock(mu_);
  bool found = editNewestAssistantCall(messages_, call.id, [&](provider::ToolCall& c) {
    c.resolved_name = call.resolved_name;
    c.capability_id = call.capability_id;
    c.resolved_read_only = call.resolved_read_only;
  });
  if (found) {
    ++version_;
    ++rewrite_version_;
  }
  return found;
}

}  // namespace tw::agent
