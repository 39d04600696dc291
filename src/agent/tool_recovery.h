#pragma once

// Tool-call recovery records that nobody has resolved: carried through every
// rewrite of a conversation so that a write whose effect is unknown (or that
// the user confirmed) is never forgotten. Pure functions; any thread.

#include <vector>

#include "provider/message.h"

namespace tw::agent {

// A record whose outcome nobody knows: not superseded and in state "started",
// "running" or "unknown", or "failed" as a write with the effect summary
// "effect_unknown".
bool unresolvedToolRecord(const provider::ToolCallRecord& record);

// The replacement messages followed by one carrier message per retained call
// of the previous messages: a call with a record that is not read-only, is
// unresolved or in state "user_confirmed", and whose attempt id occurs
// neither on a record of the replacement messages nor on an earlier retained
// call. A carrier has role "tool", is local-only, has no id, content, tool
// call id or name, and holds exactly a copy of that call. Without anything
// retained the replacement list comes back as it is.
std::vector<provider::Message> retainUnresolvedToolRecords(const std::vector<provider::Message>& previous,
                                                           const std::vector<provider::Message>& replacement);
// The same under the name other packages use.
inline std::vector<provider::Message> PlanRetainedToolRecords(const std::vector<provider::Message>& previous,
                                                              const std::vector<provider::Message>& replacement) {
  return retainUnresolvedToolRecords(previous, replacement);
}

}  // namespace tw::agent
