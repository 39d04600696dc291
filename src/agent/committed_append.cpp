// Durability of the conversation: committed appends, checkpoints at the
// boundaries of a turn, the confirmation of a pending model-context commit
// and the announcement of an admitted user message.

#include "agent/agent_internal.h"
#include "agent/user_message_text.h"
#include "base/context.h"

namespace tw::agent {

// Used both when a pending commit is stored and when it is handed to the recorder, so neither the
// caller's object nor the recorder's argument is the stored one.
SessionModelContextCommit cloneSessionModelContextCommit(const SessionModelContextCommit& commit) {
  SessionModelContextCommit out;
  out.operation_id = commit.operation_id;
  out.reason = commit.reason;
  // Message holds its nested lists and raw JSON by value: a copy shares
  // nothing with the original.
  out.messages = commit.messages;
  out.maintenance = CloneSessionContextMaintenance(commit.maintenance);
  return out;
}

// Cancellation and deadline errors pass through without the save-failure text, so an ended context
// does not read as a storage problem. Other errors get the prefix and stay reachable as the cause.
Error sessionSaveFailure(const Error& err) {
  if (!err) return err;
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
  return Error::WithCauses(std::string(kSessionSaveFailureText) + ": " + err.Message(), {err});
}

// Missing identifiers are written into the caller's own list before it is copied, so the caller,
// the store and the session all know a message by the same identifier.
Error Agent::appendCommittedMessages(const Context& ctx, std::string_view reason,
                                     std::vector<provider::Message>& messages) {
  if (messages.empty()) return Error();
  mintMessageIDs(messages);
  std::vector<MessageRef> records;
  records.reserve(messages.size());
  for (const provider::Message& m : messages) records.push_back(std::make_shared<const provider::Message>(m));
  return appendCommittedRecords(ctx, reason, std::move(records));
}

Error Agent::appendCommittedMessages(const Context& ctx, std::string_view reason,
                                     std::vector<provider::Message>&& messages) {
  std::vector<provider::Message> list = std::move(messages);
  if (list.empty()) return Error();
  // The list is this call's own: its messages move into the records.
  std::vector<MessageRef> records;
  records.reserve(list.size());
  // Must come before the move: the records are const and the list's messages are emptied by it.
  mintMessageIDs(list);
  for (provider::Message& m : list) records.push_back(std::make_shared<const provider::Message>(std::move(m)));
  return appendCommittedRecords(ctx, reason, std::move(records));
}

Error Agent::appendCommittedRecords(const Context& ctx, std::string_view reason, std::vector<MessageRef> records) {
  // The loop below dereferences each record, so null ones go first; a list of nothing but nulls
  // then counts as empty.
  std::erase(records, nullptr);
  if (records.empty()) return Error();
  for (MessageRef& r : records) {
    if (!r->id.empty()) continue;
    // A record is shared and const, so one without an identifier is replaced by a named copy.
    // Other holders of the old pointer still see it unnamed.
    provider::Message named = *r;
    named.id = NewMessageID();
    r = std::make_shared<const provider::Message>(std::move(named));
  }
  // Recorded durably before the conversation holds them; the session log
  // keeps these same records where they read back equal.
  if (auto* rec = dynamic_cast<SessionEventRecorder*>(impl_->checkpointer.get())) {
    // Returning here leaves the session without the messages the store refused. With no
    // checkpointer, or one without this interface, the cast gives null and only the session is
    // written.
    if (Error err = rec->RecordSessionRecords(ctx, reason, records)) return err;
  }
  Session()->AddRecords(std::move(records));
  return Error();
}

Error Agent::checkpointSession(const Context& ctx, std::string_view boundary) {
  // A pending commit is confirmed before the checkpoint itself; if that fails, the boundary fails
  // too and the checkpoint is not attempted.
  if (boundary == kBoundaryBeforeModel) TW_TRY(confirmPendingModelContext(ctx));
  if (impl_->checkpointer) {
    if (Error err = impl_->checkpointer->CheckpointSession(ctx, boundary)) return sessionSaveFailure(err);
  }
  // An ended context is reported even when the store succeeded, so the caller stops at the
  // boundary.
  return ctx.Err();
}

Error Agent::confirmPendingModelContext(const Context& ctx) {
  Impl& im = *impl_;
  std::shared_ptr<const ContextMaintenanceReceipt> receipt;
  {
    // Held across the recorder call, so setPendingModelContextCommit cannot put in a new commit
    // that the reset below would then discard unrecorded.
    std::lock_guard lock(im.ctx.compaction_mu);
    if (!im.ctx.pending_commit) return ctx.Err();
    auto* rec = dynamic_cast<SessionModelContextRecorder*>(im.checkpointer.get());
    if (!rec) return Error::New("confirm pending model context: recorder unavailable");
    SessionModelContextCommit copy = cloneSessionModelContextCommit(*im.ctx.pending_commit);
    Error err;
    SessionModelContextCommitResult res = rec->RecordSessionModelContext(ctx, copy, &err);
    if (err) return sessionSaveFailure(Errorf("confirm pending model context: %w", err));
    // Both flags are required. On this and the earlier error returns the commit stays pending, so
    // the next confirmation sends it again.
    if (!res.accepted || !res.durable) {
      return sessionSaveFailure(Error::New("confirm pending model context: commit is not durable"));
    }
    im.ctx.pending_commit.reset();
    im.ctx.checkpoint_state = "applied";
    if (im.ctx.compaction_state.last_receipt) {
      // Copied under the lock, because the event is emitted only after the lock is released.
      receipt = std::make_shared<const ContextMaintenanceReceipt>(*im.ctx.compaction_state.last_receipt);
    }
  }
  emitContextMaintenance(receipt.get());
  return ctx.Err();
}

void Agent::setPendingModelContextCommit(const SessionModelContextCommit& commit) {
  std::lock_guard lock(impl_->ctx.compaction_mu);
  // Replaces a commit that is still unconfirmed; there is one slot, not a queue.
  impl_->ctx.pending_commit = cloneSessionModelContextCommit(commit);
  impl_->ctx.checkpoint_state = "pending";
}

std::string Agent::CheckpointState() const {
  std::lock_guard lock(impl_->ctx.compaction_mu);
  return impl_->ctx.checkpoint_state;
}

void Agent::admitUserMessage(const Context& ctx, const provider::Message& message) {
  emitAdmittedUserMessage(sink(), message);
  // The result is dropped on purpose: a failed checkpoint here does not stop the turn, and the
  // message has already been announced.
  if (impl_->checkpointer) (void)impl_->checkpointer->CheckpointSession(ctx, kBoundaryUserAdmitted);
}

std::vector<provider::Message> Agent::ModelHistorySnapshot() const {
  return modelVisibleMessages().ToVector();
}

}  // namespace tw::agent
