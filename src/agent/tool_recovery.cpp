/*
 * Decides which tool-call records still matter and keeps them alive when a message list is
 * replaced. Both public overloads collect carriers through one template, which first notes the
 * attempt ids already in the replacement and then scans the previous messages in order. They
 * differ only in whether the replacement is copied or extended in place.
 */
#include "agent/tool_recovery.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace tw::agent {

bool unresolvedToolRecord(const provider::ToolCallRecord& record) {
  // Tested first, so a superseded record counts as resolved even while its state is still
  // "running".
  if (!record.superseded_by.empty()) return false;
  if (record.state == provider::kToolStarted || record.state == provider::kToolRunning ||
      record.state == provider::kToolUnknown)
    return true;
  return record.state == provider::kToolFailed && !record.read_only && record.effect_summary == "effect_unknown";
}

namespace {

// The carriers of the calls of `previous` to retain beside `replacement`.
template <class Messages>
std::vector<provider::Message> carriersFor(const Messages& previous,
                                           const std::vector<provider::Message>& replacement) {
  // The views point into the records of both lists, so neither list may change while this set is
  // in use.
  std::unordered_set<std::string_view> attempts;
  for (const provider::Message& m : replacement) {
    for (const provider::ToolCall& call : m.tool_calls) {
      if (call.recovery) attempts.insert(call.recovery->identity.attempt_id);
    }
  }
  std::vector<provider::Message> carriers;
  for (const provider::Message& m : previous) {
    for (const provider::ToolCall& call : m.tool_calls) {
      if (!call.recovery || call.recovery->read_only) continue;
      const provider::ToolCallRecord& record = *call.recovery;
      if (!unresolvedToolRecord(record) && record.state != provider::kToolUserConfirmed) continue;
      // One insert covers both duplicates: ids in the replacement and ids already retained. It
      // must follow the filters: if a completed copy of attempt A precedes a "running" copy, the
      // completed one is skipped without claiming A, and the running one is kept.
      if (!attempts.insert(record.identity.attempt_id).second) continue;
      provider::Message carrier;
      carrier.role = provider::kRoleTool;
      carrier.local_only = true;
      carrier.tool_calls.push_back(call);
      carriers.push_back(std::move(carrier));
    }
  }
  return carriers;
}

}  // namespace

std::vector<provider::Message> retainUnresolvedToolRecords(const std::vector<provider::Message>& previous,
                                                           const std::vector<provider::Message>& replacement) {
  std::vector<provider::Message> carriers = carriersFor(previous, replacement);
  if (carriers.empty()) return replacement;
  std::vector<provider::Message> out;
  out.reserve(replacement.size() + carriers.size());
  out.insert(out.end(), replacement.begin(), replacement.end());
  for (provider::Message& c : carriers) out.push_back(std::move(c));
  return out;
}

std::vector<provider::Message> retainUnresolvedToolRecords(const Transcript& previous,
                                                           std::vector<provider::Message>&& replacement) {
  // Collecting finishes before the first append, which may reallocate the list being scanned.
  std::vector<provider::Message> carriers = carriersFor(previous, replacement);
  for (provider::Message& c : carriers) replacement.push_back(std::move(c));
  return std::move(replacement);
}

TW_JSON_DEFINE(ToolRecoveryStatistics);

}  // namespace tw::agent
