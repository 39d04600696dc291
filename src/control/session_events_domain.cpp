// The session log and the agent's conversation beside the turn events: the
// model's context replaced by the controller, the visible history replaced
// as one "history/replace", the goal and plan
// documents written as domain state events, an empty log seeded from a
// conversation that already has messages, and the conversation restored
// from the log when the controller is built.

#include <utility>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/turn_events.h"
#include "provider/message.h"
#include "provider/repair.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

// Carries changes made beside the ordinary turn events into the attached session log, and reads
// the log back into the executor's conversation. A writer builds its payload, takes commit_mu_ and
// hands one batch to appendSessionBatch. Several methods return success without writing when
// commits are not allowed or no session is attached, so an empty error does not prove that
// something was logged. Replacing the model context is stricter: it fails without a session, and
// it may keep a prepared batch for later. Seeding and restoring run in opposite directions, the
// first writing only to a log still at sequence 0.
bool requiresRecovery(const session::Snapshot& s) {
  return s.projection.recovery && s.projection.recovery->state == event::kStatusRecoveryRequired;
}

}  // namespace

// Builds the JSON array by hand from each message's own encoding, so two messages give "[a,b]" and
// an empty vector gives "[]", not null. The first message that fails to encode fails the whole
// list.
Result<std::string> storedMessageList(const std::vector<provider::Message>& messages) {
  std::string list = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    TW_ASSIGN_OR_RETURN(std::string stored, messages[i].MarshalJSON());
    if (i > 0) list += ",";
    list += stored;
  }
  list += "]";
  return list;
}

Error Controller::replaceSessionEventProjection(const Context& ctx, std::string_view reason,
                                                const std::vector<provider::Message>& messages) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!sessionEventCommitAllowed() || !s) return Error();
  // An empty history is an empty list: the log refuses a replacement
  // whose messages are null.
  TW_ASSIGN_OR_RETURN(std::string list, storedMessageList(messages));
  session::Event e;
  e.kind = "history/replace";
  e.payload = json::RawMessage(sortedObject({{"messages", std::move(list)}, {"reason", json::Quote(reason)}}));
  // The lock comes before the snapshot, so that the sequence and turn id read here still hold when
  // the batch is appended under the same lock.
  std::lock_guard lock(commit_mu_);
  const session::Snapshot snap = s->StateSnapshot();
  session::Batch batch;
  // With reason "compact" and the log at sequence 41 the id is "context-replace:compact:42". The
  // position keeps a later replacement for the same reason from reusing the id.
  batch.operation_id = "context-replace:" + std::string(reason) + ":" + std::to_string(snap.event_sequence + 1);
  batch.turn_id = snap.projection.turn_id;
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  return c.ok() ? Error() : c.error();
}

Error Controller::replaceSessionModelContext(const Context& ctx, const std::vector<provider::Message>& messages,
                                             std::string_view reason) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return Error::New("exclusive v3 controller has no session store");
  const session::Snapshot snap = s->ExecutionSnapshot();
  // Checked before anything is built or written, so a refusal leaves both the log and the
  // conversation as they were.
  TW_TRY(checkAgentPresetLock(snap.projection));
  // This one projected list is both logged and, at the end, installed in the conversation, which
  // keeps the two equal.
  std::vector<provider::Message> projected = provider::projectMessages(messages, true, true);
  TW_ASSIGN_OR_RETURN(std::string list, storedMessageList(projected));
  session::Batch batch;
  batch.turn_id = snap.projection.turn_id;
  session::Event replace;
  replace.kind = "model/context-replace";
  // sourceSequences names the log position the replacement was based on: a snapshot at sequence 41
  // gives "[41]".
  replace.payload =
      json::RawMessage(sortedObject({{"messages", std::move(list)},
                                     {"reason", json::Quote(reason)},
                                     {"sourceSequences", "[" + std::to_string(snap.event_sequence) + "]"}}));
  batch.events.push_back(std::move(replace));
  const std::string preset = AgentPreset();
  // A preset event joins the batch only when the controller's preset differs from the logged one,
  // so the context and the preset it belongs to are committed together.
  if (preset != snap.projection.agent_preset) {
    session::Event e;
    e.kind = "session/agent-preset";
    e.payload = json::RawMessage(sortedObject({{"preset", json::Quote(preset)}}));
    batch.events.push_back(std::move(e));
  }
  if (!TrimSpace(model_ref_).empty()) batch.events.push_back(modelConfigEvent(model_ref_, model_selection_identity_));
  // The id depends on the content alone, the log position included.
  TW_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(batch.events));
  // Sixteen characters of the digest become 32 hex digits. Repeating the call with the same
  // content at the same log position gives the same id; a moved position changes sourceSequences
  // and so the id.
  batch.operation_id = "model-context:" + HexEncode(Sha256(encoded).substr(0, 16));
  {
    std::lock_guard lock(commit_mu_);
    const binding b = v3Binding();
    // Only a runtime still bound to this very session can take the waiting path; otherwise the
    // batch is appended directly.
    if (b.exclusive && b.runtime && b.runtime->Session() == s && !sessionEventCommitAllowed()) {
      // Another execution holds the runtime: the batch waits until this
      // controller's execution is activated.
      TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared, s->PrepareBatchContext(ctx, batch.operation_id, batch));
      // At most one batch waits. An earlier one is released before the new one takes its place,
      // together with the runtime it was prepared for.
      if (pending_execution_commit_) pending_execution_commit_->Release();
      pending_execution_commit_ = std::make_shared<session::PreparedBatch>(std::move(prepared));
      pending_execution_runtime_ = b.runtime;
    } else {
      Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
      if (!c.ok()) return c.error();
    }
  }
  // Reached only once the batch is appended or prepared, since each failure above returns first. A
  // failed commit therefore leaves the conversation in memory unchanged.
  if (executor_) {
    if (agent::SessionPtr conversation = executor_->Session()) conversation->Replace(std::move(projected));
  }
  return Error();
}

// Appends one state document as a single event. The key appears only in the operation id, not in
// the event, and an empty payload is skipped as success.
Error Controller::appendDomainState(std::string_view kind, std::string_view payload, std::string_view key) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!sessionEventCommitAllowed() || !s || payload.empty()) return Error();
  if (requiresRecovery(s->StateSnapshot())) return Error();
  std::lock_guard lock(commit_mu_);
  const Context ctx = Background();
  // Permission is asked again under the lock, because the checks above ran before it was taken and
  // may no longer hold.
  if (!messageCommitAllowedLocked(ctx, s)) return Error();
  const session::Snapshot snap = s->StateSnapshot();
  session::Event e;
  e.kind = std::string(kind);
  e.payload = json::RawMessage(std::string(payload));
  session::Batch batch;
  batch.operation_id =
      "domain:" + std::string(kind) + ":" + std::string(key) + ":" + std::to_string(snap.event_sequence + 1);
  batch.turn_id = snap.projection.turn_id;
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  // Both errors are wrapped, so a caller can match the general ledger failure as well as its
  // cause.
  if (!c.ok()) return Errorf("%w: %w", kErrTurnEventLedgerUnavailable, c.error());
  return Error();
}

Error Controller::seedSessionEventsFromExecutor(std::string_view scope) {
  if (!sessionEventCommitAllowed() || !executor_) return Error();
  std::shared_ptr<session::Session> s = attachedSession();
  // Any event already in the log stops the seeding, which makes a repeated call harmless to
  // existing history.
  if (!s || s->StateSnapshot().event_sequence != 0) return Error();
  agent::SessionPtr conversation = executor_->Session();
  if (!conversation) return Error();
  std::vector<provider::Message> messages = conversation->Snapshot().ToVector();
  for (provider::Message& m : messages) {
    // RecordSessionMessages rejects a batch with a blank id, so missing ones are filled in first.
    // They are set on this local copy of the messages.
    if (TrimSpace(m.id).empty()) m.id = agent::NewMessageID();
  }
  return RecordSessionMessages(Background(), scope, messages);
}

// Makes the conversation match the model messages in the log. A log without model messages leaves
// the conversation alone.
void Controller::restoreExecutorFromSessionEvents() {
  if (!executor_) return;
  if (std::shared_ptr<session::Session> s = attachedSession()) {
    const session::Snapshot snap = s->ExecutionSnapshot();
    if (!snap.projection.model_messages.empty()) {
      std::vector<provider::Message> logged;
      for (const session::MessagePtr& m : s->ResumedConversation(snap.projection.model_messages.items())) {
        if (m) logged.push_back(*m);
      }
      agent::SessionPtr conversation = executor_->Session();
      if (!conversation) {
        executor_->SetSession(std::make_shared<agent::Session>(std::move(logged)));
      } else if (conversation->Snapshot().ToVector() != logged) {
        conversation->Replace(std::move(logged));
      }
    }
  }
  // Runs after the conversation is settled, and also when there was no session or nothing to
  // restore.
  executor_->RestoreSessionContextMaintenance();
}

}  // namespace tw::control
