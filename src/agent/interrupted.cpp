// Interrupted turns: the local-only display record of a reply that was cut
// off, the lookup of the record the next turn answers, and the recovery block
// that tells the model what happened.

#include "agent/agent.h"
#include "agent/user_message_text.h"
#include "base/strings.h"
#include "provider/failure.h"

namespace tw::agent {

namespace {

constexpr std::string_view kRecoveryTag = "interrupted-turn-recovery";
// Caps the completed tools and each call list at 24 entries. A longer list ends with a line that
// counts the rest, so 30 entries show 24 and then report 6 omitted.
constexpr size_t kMaxRecoveryTools = 24;
constexpr size_t kMaxRecoveryFiles = 8;
// Checks past this limit are left out, and no line counts them.
constexpr size_t kMaxWriteChecks = 192;

// A passed deadline counts as a cancellation too, so such a turn is recorded as interrupted and
// gets no failure diagnosis.
bool isCancellation(const Error& err) {
  return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded);
}

// An empty list writes nothing, not even its label, so the block names just the categories that
// have calls.
void writeRecoveryCalls(std::string& b, std::string_view label,
                        const std::vector<provider::InterruptedToolSummary>& list) {
  if (list.empty()) return;
  b += label;
  b += ":\n";
  for (size_t i = 0; i < list.size() && i < kMaxRecoveryTools; ++i) {
    // Values are clipped before they are escaped. The limit then counts characters of the raw
    // value, and an entity such as &amp; cannot be cut in half. Escaping keeps a tool name from
    // closing the surrounding tag early.
    b += "- " + EscapeHTML(clipRecoveryValue(list[i].name)) + " id=" + EscapeHTML(clipRecoveryValue(list[i].id)) + "\n";
  }
  if (list.size() > kMaxRecoveryTools) b += "- ... " + std::to_string(list.size() - kMaxRecoveryTools) + " omitted\n";
}

void writeRecoveryChecks(std::string& b, const std::vector<provider::WriteRecoveryCheck>& checks) {
  for (size_t i = 0; i < checks.size() && i < kMaxWriteChecks; ++i) {
    b += "write_postcondition: id=" + EscapeHTML(clipRecoveryValue(checks[i].call_id)) +
         " path=" + EscapeHTML(clipRecoveryValue(checks[i].path)) +
         " state=" + EscapeHTML(clipRecoveryValue(checks[i].state)) + "\n";
  }
}

}  // namespace

// Packs the cut-off text, the reasoning and the calls into one tool-role message marked
// local_only. With pending set, transcriptInterruptedRecovery can later find the record, and
// interruptedRecoveryBlock turns it into text for the model.
provider::Message interruptedDisplayRecord(std::string_view id, std::string_view text, std::string_view reasoning,
                                           const std::vector<provider::ToolCall>& calls, bool pending,
                                           const Error& err) {
  provider::Message m;
  m.role = "tool";
  m.id = std::string(id);
  m.local_only = true;
  m.content = std::string(text);
  m.reasoning_content = std::string(reasoning);
  provider::InterruptedTurnRecovery rec;
  std::vector<std::string> seen;
  for (const provider::ToolCall& call : calls) {
    std::string name(TrimSpace(call.name));
    // The NUL between id and name keeps pairs apart that would join to the same string, such as
    // "a" with "bc" and "ab" with "c". A repeated pair is dropped, but one id with two names is
    // kept twice.
    std::string key = call.id;
    key.push_back('\0');
    key += name;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    // Id and name are copied and the arguments are not, since a partial call may hold arguments
    // that stop halfway.
    provider::ToolCall kept;
    kept.id = call.id;
    kept.name = name;
    m.tool_calls.push_back(std::move(kept));
    // A call without a name stays in tool_calls but is not listed as not started, because the
    // block would have nothing to call it by.
    if (!name.empty()) rec.not_started_tools.push_back(provider::InterruptedToolSummary{call.id, name, {}, 0, 0});
  }
  // A missing error is treated like a cancellation, so DiagnoseFailure runs just for real
  // failures.
  if (!err || isCancellation(err)) {
    rec.terminal_status = "interrupted";
  } else {
    rec.terminal_status = "failed";
    rec.failure_diagnostic = provider::DiagnoseFailure(err);
  }
  rec.pending = pending;
  // Text made of whitespace alone does not count as dropped output.
  rec.dropped_partial_text = !TrimSpace(text).empty();
  rec.dropped_partial_reasoning = !TrimSpace(reasoning).empty();
  m.interrupted_turn = std::move(rec);
  return m;
}

// Trims the value and keeps at most 240 code points, counting each UTF-8 character once by
// skipping its continuation bytes. A value of exactly 240 comes back whole; the 241st character
// triggers the cut.
std::string clipRecoveryValue(std::string_view value) {
  std::string_view t = TrimSpace(value);
  size_t count = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // Here i is at the first byte of a character, so the cut cannot split one.
    if (count == 240) return std::string(t.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(t);
}

// Without a record the result is an empty string, with no tags around it.
std::string interruptedRecoveryBlock(const std::optional<provider::InterruptedTurnRecovery>& record) {
  if (!record) return "";
  const provider::InterruptedTurnRecovery& r = *record;
  std::string b = "<" + std::string(kRecoveryTag) + ">\n";
  // One user-confirmed tool is enough to change the opening sentence, because the facts below are
  // then no longer all verified by the host.
  if (!r.user_confirmed_tools.empty()) {
    b += "The previous turn was interrupted. Preserve the stated provenance: user-confirmed effects are "
         "attestations, not tool results.\n";
  } else {
    b += "The previous turn was interrupted. Treat these as host-verified recovery facts, not as a new task.\n";
  }
  if (r.completed_tools.empty()) {
    b += "completed_tools: none\n";
  } else {
    b += "completed_tools:\n";
    for (size_t i = 0; i < r.completed_tools.size() && i < kMaxRecoveryTools; ++i) {
      const provider::InterruptedToolSummary& t = r.completed_tools[i];
      b += "- " + EscapeHTML(TrimSpace(t.name));
      if (!t.files.empty()) {
        b += " files=";
        // Files past the eighth are dropped without a count.
        for (size_t f = 0; f < t.files.size() && f < kMaxRecoveryFiles; ++f) {
          if (f > 0) b += ",";
          b += EscapeHTML(clipRecoveryValue(t.files[f]));
        }
      }
      // Left out when both numbers are zero; 3 added and 0 removed gives "diff=+3/-0".
      if (t.added != 0 || t.removed != 0) b += " diff=+" + std::to_string(t.added) + "/-" + std::to_string(t.removed);
      b += "\n";
    }
    if (r.completed_tools.size() > kMaxRecoveryTools) {
      b += "- ... " + std::to_string(r.completed_tools.size() - kMaxRecoveryTools) +
           " additional completed tool pair(s) omitted\n";
    }
  }
  writeRecoveryChecks(b, r.write_checks);
  writeRecoveryCalls(b, "write_postconditions_satisfied_do_not_repeat", r.satisfied_writes);
  writeRecoveryCalls(b, "not_started_tools", r.not_started_tools);
  writeRecoveryCalls(b, "outcome_unknown_tools", r.unknown_tools);
  writeRecoveryCalls(b, "failed_tools", r.failed_tools);
  writeRecoveryCalls(b, "user_confirmed_effects_do_not_repeat", r.user_confirmed_tools);
  // The block says what kind of output was dropped but does not quote it, so the partial text
  // stays out of the model's context.
  if (r.dropped_partial_text || r.dropped_partial_reasoning) {
    b += "unsafe_partial_output: excluded from model context";
    if (r.dropped_partial_text && r.dropped_partial_reasoning) {
      b += " (assistant text and reasoning)\n";
    } else if (r.dropped_partial_reasoning) {
      b += " (reasoning)\n";
    } else {
      b += " (assistant text)\n";
    }
  }
  b += "Use these facts when deciding the next action. Read-only or idempotent calls may be retried when useful. "
       "For outcome-unknown calls, inspect workspace or external state before retrying operations with side "
       "effects, and ask the user when the safe action cannot be inferred. Calls marked not_started may be planned "
       "again with complete arguments. The user's new message takes precedence. If it is unrelated to the "
       "interrupted task, do not resume that task.\n";
  b += "</" + std::string(kRecoveryTag) + ">";
  return b;
}

// Walks from the newest message back and returns the first pending record. A message written by
// the user ends the search, so the lookup has to happen before the new user message joins the
// session; afterwards that message would hide the record.
std::optional<provider::InterruptedTurnRecovery> Agent::transcriptInterruptedRecovery() const {
  SessionPtr conv = Session();
  if (!conv) return std::nullopt;
  // The shared records are searched in place, not copied.
  const Transcript msgs = conv->Snapshot();
  for (size_t i = msgs.size(); i > 0; --i) {
    const provider::Message& m = msgs[i - 1];
    if (m.local_only && m.interrupted_turn && m.interrupted_turn->pending) return *m.interrupted_turn;
    if (IsUserAuthoredTurnMessage(m)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tw::agent
