// Interrupted turns and tool recovery: the cancel entry points that decide
// which messages survive a turn and hand them to a termination plan, the
// recovery status on a turn's end, the snapshot of unresolved tool calls a
// desktop tab reads, the binding of a started call to the turn's file
// checkpoint, and the log sources of a completion receipt's checks.

#include <algorithm>
#include <map>
#include <utility>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/tool_recovery.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/termination.h"
#include "event/event.h"
#include "provider/repair.h"
#include "session/session.h"

namespace tw::control {

namespace {

// Rebuilds the session after a cancelled turn and reports which tool calls were left unresolved.
// The cancel methods work on a copy of the conversation, locate where the interrupted turn began,
// and pass the messages to keep to replaceSessionAfterCancelFromScoped. The recovery methods read
// the pending calls from the executor and turn them into an event status, a snapshot with a
// revision, or a checkpoint binding. Without an executor the controller methods change nothing and
// return empty or neutral results.
std::vector<provider::Message> interruptedConversation(const std::shared_ptr<agent::Agent>& a) {
  if (!a || !a->Session()) return {};
  return a->Session()->SnapshotWithVersion().messages.ToVector();
}

}  // namespace

// Trims first, then limits the text to n bytes, not characters; n below 1 means no limit. The cut
// never splits a character of valid UTF-8.
std::string clipUTF8(std::string_view s, int64_t n) {
  std::string_view t = TrimSpace(s);
  if (n < 1 || static_cast<size_t>(n) >= t.size()) return std::string(t);
  // Steps back over continuation bytes to the start of a character. For "né" (3 bytes) and n = 2,
  // the byte at 2 is a continuation byte, so the cut moves to 1 and the result is "n".
  size_t cut = static_cast<size_t>(n);
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut));
}

// Works on a copy, since the receipt passed in is shared and const. Each verification is linked to
// the tool message that answered its call, provided there is exactly one.
std::shared_ptr<event::CompletionReceipt> bindCompletionLogSources(
    const std::shared_ptr<const event::CompletionReceipt>& receipt, const std::vector<provider::Message>& messages) {
  if (!receipt) return nullptr;
  auto out = std::make_shared<event::CompletionReceipt>(*receipt);
  std::map<std::string, std::string> by_call;
  for (const provider::Message& m : messages) {
    if (m.role != "tool" || m.tool_call_id.empty()) continue;
    auto [it, fresh] = by_call.emplace(m.tool_call_id, m.id);
    // Two tool messages for one call leave the source ambiguous, so the id is blanked. The entry
    // stays in the map so that a third message is not taken for the first.
    if (!fresh) it->second.clear();
  }
  for (event::ReceiptVerification& v : out->verifications) {
    auto it = by_call.find(v.tool_call_id);
    // Assigned even when nothing matches, so an id copied from the original receipt does not
    // survive.
    v.tool_result_id = it == by_call.end() ? std::string() : it->second;
  }
  return out;
}

// ToolRecoverySnapshot hashes this text to get its revision, so changing a key, its order or its
// format changes the revisions too.
std::string MarshalToolRecoverySnapshot(const ToolRecoverySnapshot& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("silent").Raw(s.Silent ? "true" : "false");
  w.Key("statistics").BeginObject();
  w.Key("unknown").Raw(std::to_string(s.Statistics.unknown));
  w.Key("confirmed").Raw(std::to_string(s.Statistics.confirmed));
  w.Key("retried").Raw(std::to_string(s.Statistics.retried));
  w.Key("rejected").Raw(std::to_string(s.Statistics.rejected));
  w.Key("blocked").Raw(std::to_string(s.Statistics.blocked));
  w.EndObject();
  w.Key("sessionPath").Raw(json::Quote(s.SessionPath));
  w.Key("runtimeEpoch").Raw(json::Quote(s.RuntimeEpoch));
  w.Key("revision").Raw(json::Quote(s.Revision));
  Result<std::string> calls = json::Marshal(s.Calls);
  // An empty list is written as [], so the key holds an array whether or not there are calls.
  w.Key("calls").Raw(calls.ok() && !s.Calls.empty() ? *calls : std::string("[]"));
  w.EndObject();
  return w.Take();
}

int64_t Controller::messageCount() const {
  if (!executor_ || !executor_->Session()) return 0;
  return static_cast<int64_t>(executor_->Session()->Len());
}

// Takes a fresh copy of the conversation as the list being replaced, unlike the planned cancel
// below, which passes the same copy its plan was made from.
void Controller::replaceSessionAfterCancel(const std::vector<provider::Message>& keep) {
  if (!executor_) return;
  replaceSessionAfterCancelFromScoped(interruptedConversation(executor_), keep, true);
}

void Controller::stripTurnMessagesAfter(int64_t n) {
  if (!executor_) return;
  std::vector<provider::Message> m = interruptedConversation(executor_);
  // With 5 messages, n = 3 keeps the first 3, while n = -1 or n = 7 keeps all 5. The session is
  // replaced in either case.
  if (n >= 0 && static_cast<size_t>(n) < m.size()) m.resize(static_cast<size_t>(n));
  replaceSessionAfterCancel(m);
}

void Controller::stripInterruptedSyntheticTurnMessagesAfter(int64_t n, int64_t start_ms) {
  if (!executor_) return;
  auto [p, found] =
      resolveInterruptedTurnStart(interruptedConversation(executor_), n, false, start_ms, provider::Message{});
  // A start found in the conversation takes precedence over n, which serves only as the fallback.
  stripTurnMessagesAfter(found ? static_cast<int64_t>(p) : n);
}

void Controller::stripCancelledVisibleTurnMessagesAfterWithFallbackAt(int64_t n, int64_t start_ms,
                                                                      const provider::Message& user) {
  if (!executor_) return;
  const std::vector<provider::Message> m = interruptedConversation(executor_);
  // The callback holds its own reference, so the agent stays alive while the plan is made.
  std::shared_ptr<agent::Agent> a = executor_;
  std::optional<std::vector<provider::Message>> planned = planCancelledMessages(
      m, n, start_ms, [a](const provider::Message& msg) { return a->CanReplayAssistantMessage(msg); },
      currentToolRecoveryEvidence(), user);
  // No plan means the session is left untouched, which differs from a plan with an empty list:
  // that one still replaces the conversation.
  if (planned) replaceSessionAfterCancelFromScoped(m, std::move(*planned), false);
}

bool Controller::hasInterruptedDisplayAfter(int64_t n, int64_t start_ms, const provider::Message& user) {
  if (!executor_) return false;
  const std::vector<provider::Message> m = interruptedConversation(executor_);
  auto [at, found] = resolveInterruptedTurnStart(m, n, true, start_ms, user);
  int64_t p = found ? static_cast<int64_t>(at) : n;
  // Clamps the start to the conversation. With 4 messages, a start of 9 becomes 4 and nothing is
  // scanned; a start of -1 becomes 0 and the scan covers the whole list.
  p = std::min<int64_t>(p, static_cast<int64_t>(m.size()));
  if (p < 1) p = 0;
  for (size_t i = static_cast<size_t>(p); i < m.size(); ++i) {
    if (m[i].local_only && m[i].interrupted_turn) return true;
  }
  return false;
}

std::optional<interruptedTailEvidence> Controller::currentToolRecoveryEvidence() const {
  auto [snap, ok] = sessionStateSnapshot();
  // Returns no evidence at all rather than an empty record, so the planner can tell a missing
  // session state from a turn without active tools.
  if (!ok) return std::nullopt;
  interruptedTailEvidence ev;
  ev.turnID = snap.projection.turn_id;
  for (const auto& [id, name] : snap.projection.active_tools) {
    auto it = snap.projection.started_tools.find(id);
    // A tool that started may already have had an effect, so its result is unknown. An active tool
    // that is absent from started_tools, or marked false there, is not_started.
    ev.states[id] = it != snap.projection.started_tools.end() && it->second ? "unknown" : "not_started";
  }
  return ev;
}

// Silent means that the turn left no assistant or tool output after its checkpoint. Without a
// completion or checkpoint the answer is false, so silence is not claimed on missing data.
bool Controller::cancelledTurnWasSilent(const guardedTurnCompletion* completion) {
  if (!executor_ || !completion || !completion->checkpoint) return false;
  const std::vector<provider::Message> m = terminationMessages();
  const int64_t from = completion->checkpoint->messageIndex;
  // The negative test must come first, because the cast would turn -1 into a huge index. A start
  // equal to the size is valid: nothing was added, so the turn was silent.
  if (from < 0 || static_cast<size_t>(from) > m.size()) return false;
  for (size_t i = static_cast<size_t>(from); i < m.size(); ++i) {
    const provider::Message& msg = m[i];
    if (msg.local_only || msg.role == "user" || msg.role == "system") continue;
    // Reasoning or a tool call alone already counts as output, even with no visible text.
    if (msg.role == "assistant" &&
        (!msg.content.empty() || !msg.reasoning_content.empty() || !msg.tool_calls.empty())) {
      return false;
    }
    if (msg.role == "tool" && !msg.content.empty()) return false;
  }
  return true;
}

void Controller::applyToolRecoveryTurnStatus(event::Event& e, const guardedTurnCompletion* completion) {
  if (!executor_) return;
  // Unconfirmed tool effects outrank a silent interruption: when both hold, only the unknown state
  // is reported.
  if (!executor_->PendingToolRecovery().empty()) {
    auto r = std::make_shared<event::RecoveryStatus>();
    r->state = "unknown";
    r->reason = "tool_effect_unconfirmed";
    e.recovery = std::move(r);
    return;
  }
  std::optional<provider::InterruptedTurnRecovery> newest = executor_->transcriptInterruptedRecovery();
  // Either source is enough: the newest recorded recovery, or a scan of the messages added since
  // the checkpoint.
  if ((newest && newest->silent_interruption) || cancelledTurnWasSilent(completion)) {
    auto r = std::make_shared<event::RecoveryStatus>();
    r->state = "interrupted";
    r->reason = "silent_interruption";
    e.recovery = std::move(r);
  }
}

control::ToolRecoverySnapshot Controller::ToolRecoverySnapshot() {
  control::ToolRecoverySnapshot s;
  s.SessionPath = SessionRoute();
  s.RuntimeEpoch = RuntimeStateSnapshot().runtime_epoch;
  if (executor_) {
    s.Calls = executor_->PendingToolRecovery();
    const agent::ToolRecoveryStatistics st = executor_->ToolRecoveryStatistics();
    s.Statistics = {st.unknown, st.confirmed, st.retried, st.rejected, st.blocked};
    std::optional<provider::InterruptedTurnRecovery> newest = executor_->transcriptInterruptedRecovery();
    s.Silent = newest && newest->silent_interruption;
  }
  // Arguments are removed before the hash, so neither the snapshot nor its revision depends on
  // them.
  for (provider::ToolCallRecord& c : s.Calls) c.arguments = json::RawMessage();
  // Revision is still empty while it is being computed, so the hash covers the other written
  // fields. Equal state gives an equal revision, and a new runtime epoch changes it.
  s.Revision = Sha256Hex(MarshalToolRecoverySnapshot(s));
  return s;
}

// Finds the pending call with this attempt id and binds its identity to the checkpoint store.
// Having nothing to bind (no executor, id, matching call or store) is success, not an error.
Error Controller::stampToolRecoveryCheckpoint(std::string_view attempt_id) {
  if (!executor_ || attempt_id.empty()) return Error();
  std::optional<provider::ToolCallRecord> call;
  for (provider::ToolCallRecord& r : executor_->PendingToolRecovery()) {
    // A read-only call is passed over, so it gets no binding.
    if (r.identity.attempt_id == attempt_id && !r.read_only) {
      call = std::move(r);
      break;
    }
  }
  if (!call) return Error();
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return Error();
  // The digest of the projected conversation's stored list ("[" messages
  // joined by "," "]"), hashed as it is encoded: the list itself is never
  // built, and no message is copied.
  const agent::Transcript messages =
      executor_->Session() ? executor_->Session()->SnapshotWithVersion().messages : agent::Transcript();
  bool project = false;
  // Decided once for the whole list: if one message needs projection, the adjustment applies to
  // the full pass and local-only messages are dropped.
  for (const provider::Message& m : messages) project = project || provider::messageNeedsProjection(m, true, true);
  const std::function<void(provider::Message&)> adjust =
      project ? [](provider::Message& m) { provider::projectMessageInPlace(m, true, true); }
              : std::function<void(provider::Message&)>();
  Sha256Hasher hasher;
  hasher.Update("[");
  bool first = true;
  for (const provider::Message& m : messages) {
    if (project && m.local_only) continue;
    // Tracks what was written rather than the index, since leading messages may be skipped. A
    // local-only message followed by A and B hashes as [A,B], with no stray comma.
    if (!first) hasher.Update(",");
    first = false;
    // The pieces are only views, so they are hashed inside the callback. An encoding failure
    // returns before anything is bound.
    TW_TRY(storedMessagePieces(m, adjust, [&](const std::vector<std::string_view>& pieces) {
      for (std::string_view p : pieces) hasher.Update(p);
    }));
  }
  hasher.Update("]");
  const provider::ActionIdentity& id = call->identity;
  return store->BindRecoveryIdentity(id.session_id, id.turn_id, id.attempt_id, id.call_id, id.canonical_tool,
                                     id.argument_digest, id.resource_scope, HexEncode(hasher.Finish()));
}

}  // namespace tw::control
