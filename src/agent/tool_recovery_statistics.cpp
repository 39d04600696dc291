// The read side of tool recovery records: which calls nobody knows the
// outcome of, what the next turn is told about them, and the counts the
// front ends show. Every read works on snapshots of the conversation.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_recovery.h"
#include "agent/user_message_text.h"
#include "base/strings.h"

namespace tw::agent {

std::vector<provider::ToolCallRecord> Agent::PendingToolRecovery() const {
  std::vector<provider::ToolCallRecord> out;
  SessionPtr conv = Session();
  if (!conv) return out;
  Transcript snap = conv->snapshotWithVersion().messages;
  std::unordered_set<std::string_view> seen;
  for (size_t i = snap.size(); i-- > 0;) {
    for (const provider::ToolCall& call : snap[i].tool_calls) {
      if (!call.recovery) continue;
      if (!seen.insert(call.recovery->identity.attempt_id).second) continue;
      if (unresolvedToolRecord(*call.recovery)) out.push_back(*call.recovery);
    }
  }
  return out;
}

::tw::agent::ToolRecoveryStatistics Agent::ToolRecoveryStatistics() const {
  ::tw::agent::ToolRecoveryStatistics stats;
  SessionPtr conv = Session();
  if (!conv) return stats;
  Transcript snap = conv->snapshotWithVersion().messages;
  std::unordered_set<std::string_view> seen;
  for (const provider::Message& m : snap) {
    if (m.role == provider::kRoleTool && HasPrefix(m.content, "blocked: recovery_required:")) ++stats.blocked;
    for (const provider::ToolCall& call : m.tool_calls) {
      if (!call.recovery) continue;
      const provider::ToolCallRecord& r = *call.recovery;
      if (!seen.insert(r.identity.attempt_id).second) continue;
      if (unresolvedToolRecord(r)) ++stats.unknown;
      if (r.state == provider::kToolUserConfirmed) ++stats.confirmed;
      if (!r.superseded_by.empty()) ++stats.retried;
      if (r.resolution == "reject") ++stats.rejected;
    }
  }
  return stats;
}

std::optional<provider::InterruptedTurnRecovery> Agent::pendingInterruptedRecovery() const {
  std::optional<provider::InterruptedTurnRecovery> rec = transcriptInterruptedRecovery();
  SessionPtr conv = Session();
  if (!conv) return rec;
  // The newest record of every call.
  Transcript first = conv->snapshotWithVersion().messages;
  std::unordered_map<std::string_view, const provider::ToolCallRecord*> newest;
  for (const provider::Message& m : first) {
    for (const provider::ToolCall& call : m.tool_calls) {
      if (call.recovery) newest[call.id] = &*call.recovery;
    }
  }
  auto confirmed = [&](std::string_view id) {
    auto it = newest.find(id);
    return it != newest.end() && it->second->state == provider::kToolUserConfirmed;
  };
  std::unordered_set<std::string> remembered;
  if (rec) {
    std::erase_if(rec->unknown_tools, [&](const provider::InterruptedToolSummary& t) { return confirmed(t.id); });
    for (const provider::InterruptedToolSummary& t : rec->unknown_tools) remembered.insert(t.id);
  }
  auto ensure = [&rec] {
    if (!rec) {
      rec.emplace();
      rec->pending = true;
    }
  };
  // An unresolved call is told once: to the first message after the turn
  // that made it. The calls since the newest message the user wrote are
  // that turn's; an older one was told already.
  std::unordered_set<std::string_view> since_user;
  for (size_t i = first.size(); i > 0; --i) {
    const provider::Message& m = first[i - 1];
    if (IsUserAuthoredTurnMessage(m)) break;
    for (const provider::ToolCall& call : m.tool_calls) since_user.insert(call.id);
  }
  for (const provider::ToolCallRecord& r : PendingToolRecovery()) {
    if (remembered.count(r.identity.call_id) || !since_user.count(r.identity.call_id)) continue;
    ensure();
    rec->unknown_tools.push_back(provider::InterruptedToolSummary{r.identity.call_id, r.identity.canonical_tool});
    remembered.insert(r.identity.call_id);
  }
  // A call is listed once as user-confirmed, also when the transcript's
  // record already lists it or a carrier holds a second copy.
  std::unordered_set<std::string> listed;
  if (rec) {
    for (const provider::InterruptedToolSummary& t : rec->user_confirmed_tools) listed.insert(t.id);
  }
  Transcript fresh = conv->snapshotWithVersion().messages;
  for (const provider::Message& m : fresh) {
    for (const provider::ToolCall& call : m.tool_calls) {
      if (!call.recovery || call.recovery->state != provider::kToolUserConfirmed) continue;
      auto it = newest.find(call.id);
      if (it == newest.end() || !(*it->second == *call.recovery)) continue;
      if (!listed.insert(call.id).second) continue;
      ensure();
      rec->user_confirmed_tools.push_back(
          provider::InterruptedToolSummary{call.id, call.recovery->identity.canonical_tool});
    }
  }
  return rec;
}

bool Agent::SilentToolRecovery() const {
  std::optional<provider::InterruptedTurnRecovery> rec = transcriptInterruptedRecovery();
  return rec && rec->silent_interruption;
}

}  // namespace tw::agent
