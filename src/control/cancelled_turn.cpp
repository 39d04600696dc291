// The message policy of a cancelled visible turn: the user's message stays
// (with what composition put in front of it removed), complete tool rounds
// the model can replay stay, compaction summaries stay, and everything else
// the turn produced becomes local-only display records; the last of them
// carries what the interrupted turn did with its tool calls.

#include <algorithm>
#include <map>
#include <utility>

#include "agent/context_budget.h"
#include "agent/pinned_revision.h"
#include "agent/user_message_text.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/compose.h"
#include "control/termination.h"
#include "provider/tool_run_state.h"

namespace tw::control {

namespace {

// Rewrites the message list of a turn that was cut short. planCancelledMessages finds the start of
// the turn with resolveInterruptedTurnStart, copies what lies before it, adds the user's message
// and then walks the rest once. For each assistant message met there,
// recordInterruptedAssistantRecovery notes the state of its calls and completeToolTurnEnd tells
// whether its round is whole. One recovery record collects these facts during the walk and is
// attached to the last local-only message at the end. The constant here caps the file names kept
// for one tool call.
constexpr size_t kInterruptedSummaryFiles = 8;

bool cancelledBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

}  // namespace

// Tries three ways in turn: the first match at or after the start time, the last match with the
// same text, then the fallback position if the message there matches. The flag is false when all
// of them fail, and the index then means nothing.
std::pair<size_t, bool> resolveInterruptedTurnStart(const std::vector<provider::Message>& m, int64_t fallback,
                                                    bool strict, int64_t start_ms, const provider::Message& user) {
  const std::string wanted = agent::IsUserAuthoredTurnMessage(user) ? StripComposePrefixes(user.content) : "";
  auto matches = [&](const provider::Message& msg) {
    if (msg.role != "user" || agent::IsPinnedContextRevision(msg)) return false;
    if (!strict) return true;
    if (!agent::IsUserAuthoredTurnMessage(msg)) return false;
    // Without a wanted text any user-authored message matches, so the time and the fallback alone
    // decide.
    return wanted.empty() || StripComposePrefixes(msg.content) == wanted;
  };
  // A start time of 0 means unknown. With messages made at 100, 200 and 300 and a start of 200,
  // the second is taken.
  if (start_ms != 0) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (matches(m[i]) && m[i].created_at >= start_ms) return {i, true};
    }
  }
  if (!wanted.empty()) {
    // Runs backwards so that a text sent twice resolves to its latest use. Testing before the
    // decrement keeps the unsigned index from wrapping below zero.
    for (size_t i = m.size(); i-- > 0;) {
      if (matches(m[i])) return {i, true};
    }
  }
  // The sign is tested before the cast, since a negative fallback would turn into a huge index.
  if (fallback >= 0 && static_cast<size_t>(fallback) < m.size() && matches(m[static_cast<size_t>(fallback)])) {
    return {static_cast<size_t>(fallback), true};
  }
  return {0, false};
}

// Returns the index just after the round: an assistant message at 4 with two calls and matching
// results at 5 and 6 gives 7 and true. Otherwise it returns i and false.
std::pair<size_t, bool> completeToolTurnEnd(const std::vector<provider::Message>& m, size_t i) {
  if (i >= m.size()) return {i, false};
  const provider::Message& a = m[i];
  const size_t n = a.tool_calls.size();
  if (a.local_only || a.role != "assistant" || n == 0) return {i, false};
  size_t run = 0;
  while (i + 1 + run < m.size() && m[i + 1 + run].role == "tool" && !m[i + 1 + run].local_only) ++run;
  // Too many results disqualify the round just as too few do.
  if (run != n) return {i, false};
  for (size_t k = 0; k < n; ++k) {
    const provider::ToolCall& c = a.tool_calls[k];
    if (cancelledBlank(c.name)) return {i, false};
    // Empty arguments pass, but text that is not valid JSON, such as arguments cut off halfway,
    // does not.
    if (!c.arguments.empty() && !json::Value::Parse(c.arguments).ok()) return {i, false};
    const provider::Message& r = m[i + 1 + k];
    // Results must stand in the order of the calls; the right set in another order is not
    // accepted.
    if (r.tool_call_id != c.id || r.name != c.name) return {i, false};
  }
  return {i + n + 1, true};
}

provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call) {
  provider::InterruptedToolSummary s;
  s.id = call.id;
  s.name = std::string(TrimSpace(call.name));
  s.added = call.added;
  s.removed = call.removed;
  auto add = [&](std::string_view candidate) {
    std::string p(TrimSpace(candidate));
    if (p.empty() || p == "/dev/null") return;
    // Duplicates are dropped before the cap is tested, so the list holds the first eight distinct
    // names, those from the arguments ahead of those from the diff.
    if (std::find(s.files.begin(), s.files.end(), p) != s.files.end()) return;
    if (s.files.size() >= kInterruptedSummaryFiles) return;
    s.files.push_back(std::move(p));
  };
  if (Result<json::Value> v = json::Value::Parse(call.arguments); v.ok() && v->IsObject()) {
    for (std::string_view key : {"path", "file", "file_path", "filename"}) {
      std::optional<json::Value> f = v->Find(key);
      if (f && f->IsString()) add(f->AsString());
    }
  }
  for (std::string_view line : Split(call.diff, "\n")) {
    line = TrimSpace(line);
    // The prefixes include a/ and b/, so the two header lines of an edited src/x.cpp yield the
    // same name and one entry.
    for (std::string_view prefix : {"+++ b/", "--- a/", "*** Update File: ", "*** Add File: ", "*** Delete File: "}) {
      if (HasPrefix(line, prefix)) {
        add(line.substr(prefix.size()));
        break;
      }
    }
  }
  return s;
}

// The state of a call comes from its result if there is a real one, else from the evidence, else
// it is unknown.
void recordInterruptedAssistantRecovery(provider::InterruptedTurnRecovery& r, const std::vector<provider::Message>& m,
                                        size_t i, const std::vector<interruptedTailEvidence>& evidence) {
  if (i >= m.size()) return;
  std::map<std::pair<std::string, std::string>, const provider::Message*> results;
  for (size_t j = i + 1; j < m.size() && m[j].role == "tool" && !m[j].local_only; ++j) {
    // emplace keeps the first result when an identifier and name occur twice. The pointers stay
    // valid because m is not changed here.
    results.emplace(std::make_pair(m[j].tool_call_id, m[j].name), &m[j]);
  }
  for (const provider::ToolCall& c : m[i].tool_calls) {
    const provider::Message* result = nullptr;
    if (auto it = results.find({c.id, c.name}); it != results.end()) {
      const provider::Message* found = it->second;
      // A result with no run state and only the standard interrupted text says nothing about what
      // the call did, so the evidence is asked instead.
      const bool placeholder =
          found->tool_run_state.empty() && TrimSpace(found->content) == provider::kInterruptedToolResult;
      if (!placeholder) result = found;
    }
    std::string state;
    if (result) {
      state = provider::ToolResultRunState(*result);
    } else if (!evidence.empty() && evidence.front().states.count(c.id) > 0) {
      state = evidence.front().states.at(c.id);
    } else {
      state = "unknown";
    }
    provider::InterruptedToolSummary summary = interruptedToolSummary(c);
    // A call without a name gets no summary, but its record is still added below.
    if (!summary.name.empty()) provider::RecordToolRecovery(r, state, std::move(summary));
    provider::ToolCallRecord record;
    record.identity.call_id = c.id;
    record.identity.canonical_tool = c.name;
    // Arguments that do not parse are left out, because the field holds raw JSON.
    if (!c.arguments.empty() && json::Value::Parse(c.arguments).ok()) record.arguments = json::RawMessage(c.arguments);
    record.state = state;
    r.tool_calls.push_back(std::move(record));
  }
}

// Returns no plan when there is neither a user message to add nor anything from the start position
// on.
std::optional<std::vector<provider::Message>> planCancelledMessages(
    const std::vector<provider::Message>& m, int64_t fallback, int64_t start_ms,
    const std::function<bool(const provider::Message&)>& can_replay,
    const std::optional<interruptedTailEvidence>& evidence, const provider::Message& user) {
  auto [found_at, found] = resolveInterruptedTurnStart(m, fallback, true, start_ms, user);
  int64_t start = found ? static_cast<int64_t>(found_at) : fallback;
  // A fallback can lie outside the list: with 10 messages, -1 becomes 0 and 12 becomes 10.
  start = std::clamp<int64_t>(start, 0, static_cast<int64_t>(m.size()));
  const size_t s = static_cast<size_t>(start);
  std::vector<provider::Message> out(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(s));

  bool appended_user = false;
  size_t tail = s;
  // Only the first user-authored message is kept, and the walk begins after it, so anything
  // between the start and that message is left out.
  for (size_t j = s; j < m.size(); ++j) {
    if (!agent::IsUserAuthoredTurnMessage(m[j])) continue;
    provider::Message kept = m[j];
    kept.content = StripComposePrefixes(kept.content);
    out.push_back(std::move(kept));
    appended_user = true;
    tail = j + 1;
    break;
  }
  // The list may not hold the user's message yet; the caller's copy is then used, unless nothing
  // remains once its prefixes are gone.
  if (!appended_user && agent::IsUserAuthoredTurnMessage(user)) {
    provider::Message composed = user;
    composed.content = StripComposePrefixes(composed.content);
    if (!cancelledBlank(composed.content)) {
      out.push_back(std::move(composed));
      appended_user = true;
    }
  }
  if (!appended_user && s == m.size()) return std::nullopt;

  provider::InterruptedTurnRecovery r;
  r.pending = true;
  // Positions in out rather than pointers, since out may reallocate as it grows.
  std::vector<size_t> positions;
  std::vector<interruptedTailEvidence> ev;
  if (evidence) ev.push_back(*evidence);
  auto partial = [&](const provider::Message& msg) {
    if (!cancelledBlank(msg.content)) r.dropped_partial_text = true;
    if (!cancelledBlank(msg.reasoning_content)) r.dropped_partial_reasoning = true;
  };
  auto append_list = [](std::vector<provider::InterruptedToolSummary>& to,
                        const std::vector<provider::InterruptedToolSummary>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };

  for (size_t i = tail; i < m.size();) {
    const provider::Message& msg = m[i];
    if (msg.local_only) {
      provider::Message copy = msg;
      copy.role = "tool";
      copy.tool_call_id.clear();
      copy.name.clear();
      // The recovery of an older record is merged into r below and cleared here, so that just one
      // message carries it in the end.
      copy.interrupted_turn.reset();
      partial(msg);
      if (msg.interrupted_turn) {
        const provider::InterruptedTurnRecovery& x = *msg.interrupted_turn;
        if (!x.terminal_status.empty()) {
          r.terminal_status = x.terminal_status;
          // A new status discards the diagnostic belonging to an earlier one. The record's own
          // diagnostic is stored after this, so it survives.
          r.failure_diagnostic.reset();
        }
        if (x.failure_diagnostic) r.failure_diagnostic = x.failure_diagnostic;
        append_list(r.completed_tools, x.completed_tools);
        append_list(r.not_started_tools, x.not_started_tools);
        append_list(r.unknown_tools, x.unknown_tools);
      } else {
        // Without a recovery record nothing tells how these calls ended, so they are listed as
        // unknown.
        for (const provider::ToolCall& c : msg.tool_calls) {
          provider::InterruptedToolSummary summary = interruptedToolSummary(c);
          if (!summary.name.empty()) r.unknown_tools.push_back(std::move(summary));
        }
      }
      positions.push_back(out.size());
      out.push_back(std::move(copy));
      ++i;
      continue;
    }
    // Tested before the roles, so a summary is kept unchanged whatever its role.
    if (agent::isCompactionSummary(msg)) {
      out.push_back(msg);
      ++i;
      continue;
    }
    if (msg.role == "assistant") {
      // Runs before the decision to keep the round, so r also covers the calls of replayed rounds.
      recordInterruptedAssistantRecovery(r, m, i, ev);
      auto [after, complete] = completeToolTurnEnd(m, i);
      // An empty can_replay keeps no round, however complete.
      if (complete && can_replay && can_replay(msg)) {
        out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(i),
                   m.begin() + static_cast<std::ptrdiff_t>(after));
        // Skips the results copied with the round. When a round is not kept, i moves by one and
        // its results reach the tool branch below.
        i = after;
        continue;
      }
      provider::Message copy = msg;
      copy.role = "tool";
      copy.local_only = true;
      copy.tool_call_id.clear();
      copy.name.clear();
      copy.interrupted_turn.reset();
      partial(msg);
      positions.push_back(out.size());
      out.push_back(std::move(copy));
      ++i;
      continue;
    }
    if (msg.role == "tool") {
      provider::Message copy = msg;
      copy.local_only = true;
      provider::ToolCall call;
      call.id = msg.tool_call_id;
      call.name = msg.name;
      // The call's identifier and name move into a tool call entry, because the message's own
      // fields are cleared next.
      copy.tool_calls = {std::move(call)};
      copy.tool_call_id.clear();
      copy.name.clear();
      positions.push_back(out.size());
      out.push_back(std::move(copy));
      ++i;
      continue;
    }
    ++i;  // a steer or another role: dropped
  }
  // If the walk left no local-only message, an empty one is added to carry the recovery record.
  if (positions.empty()) {
    provider::Message record;
    record.role = "tool";
    record.local_only = true;
    positions.push_back(out.size());
    out.push_back(std::move(record));
  }
  if (evidence) {
    r.cause = "runtime_restart";
    r.turn_id = evidence->turnID;
    // Reads lists and flags filled during the walk, so it has to come after it. It is true only if
    // no call was recorded and no partial text or reasoning was dropped.
    r.silent_interruption =
        r.tool_calls.empty() && r.completed_tools.empty() && !r.dropped_partial_text && !r.dropped_partial_reasoning;
  }
  out[positions.back()].interrupted_turn = std::move(r);
  return out;
}

}  // namespace tw::control
