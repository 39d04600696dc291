#pragma once

// Tool-call recovery records that nobody has resolved: carried through every
// rewrite of a conversation so that a write whose effect is unknown (or that
// the user confirmed) is never forgotten. Pure functions; any thread.

#include <vector>

#include "agent/conversation_session.h"
#include "base/json.h"
#include "provider/message.h"

namespace tw::agent {

// A record whose outcome nobody knows: not superseded and in state "started",
// "running" or "unknown", or "failed" as a write with the effect summary
// "effect_unknown".
bool unresolvedToolRecord(const provider::ToolCallRecord& record);

// The recovery counts a front end shows. Every attempt counts once, however
// many messages carry a copy of its record; one attempt may count under
// several fields.
struct ToolRecoveryStatistics {
  int unknown = 0;    // unresolved attempts
  int confirmed = 0;  // attempts in state "user_confirmed"
  int retried = 0;    // attempts superseded by a later one
  int rejected = 0;   // attempts resolved as "reject"
  int blocked = 0;    // tool messages beginning "blocked: recovery_required:"

  friend bool operator==(const ToolRecoveryStatistics&, const ToolRecoveryStatistics&) = default;
};
TW_JSON_RECORD(ToolRecoveryStatistics, TW_JSON_FIELD(unknown, "unknown"), TW_JSON_FIELD(confirmed, "confirmed"),
               TW_JSON_FIELD(retried, "retried"), TW_JSON_FIELD(rejected, "rejected"),
               TW_JSON_FIELD(blocked, "blocked"));

// The replacement messages followed by one carrier message per retained call
// of the previous messages: a call with a record that is not read-only, is
// unresolved or in state "user_confirmed", and whose attempt id occurs
// neither on a record of the replacement messages nor on an earlier retained
// call. A carrier has role "tool", is local-only, has no id, content, tool
// call id or name, and holds exactly a copy of that call. Without anything
// retained the replacement list comes back as it is.
std::vector<provider::Message> retainUnresolvedToolRecords(const std::vector<provider::Message>& previous,
                                                           const std::vector<provider::Message>& replacement);
// The same over the shared records of a conversation, appending to the
// replacement list it takes over (no copy of either list).
std::vector<provider::Message> retainUnresolvedToolRecords(const Transcript& previous,
                                                           std::vector<provider::Message>&& replacement);
// The same under the name other packages use.
inline std::vector<provider::Message> PlanRetainedToolRecords(const std::vector<provider::Message>& previous,
                                                              const std::vector<provider::Message>& replacement) {
  return retainUnresolvedToolRecords(previous, replacement);
}

}  // namespace tw::agent
