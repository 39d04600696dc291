// Recording the conversation and the model context: the agent's finished
// messages, its in-place edits and its installed compaction projections
// become durable session events under the commit lock.

#include <utility>

#include "base/strings.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/turn_events.h"
#include "provider/message.h"
#include "provider/repair.h"
#include "session/errors.h"
#include "session/projection.h"
#include "session/session.h"

namespace tw::control {

namespace {

// Turns the agent's messages, edits and model context into batches on the attached session log,
// and flushes that log. The recorders check their input, take commit_mu_, ask
// messageCommitAllowedLocked and append. Appending and durability are separate steps: the message
// recorders return after the append, while the model context recorder also flushes and compares
// sequences. CheckpointSession flushes at two named boundaries. The variants taking shared
// pointers hold a MessageOffer during the call and delegate the recording.
bool snapshotRequiresRecovery(const session::Snapshot& s) {
  return s.projection.recovery && s.projection.recovery->state == event::kStatusRecoveryRequired;
}

}  // namespace

// Appends the messages as one batch, so they share one operation id and turn id. When recording is
// not allowed at the moment it returns success and writes nothing.
Error Controller::RecordSessionMessages(const Context& ctx, std::string_view scope,
                                        const std::vector<provider::Message>& messages) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!sessionEventCommitAllowed() || !s || messages.empty()) return Error();
  if (snapshotRequiresRecovery(s->StateSnapshot())) return Error();
  std::lock_guard lock(commit_mu_);
  if (!messageCommitAllowedLocked(ctx, s)) return Error();
  std::vector<session::Event> events;
  events.reserve(messages.size());
  // Ids are checked in a pass of their own, so one blank id refuses the whole call before any
  // event is built.
  for (const provider::Message& m : messages) {
    if (TrimSpace(m.id).empty()) return Error::New("record session message: missing stable message id");
  }
  for (const provider::Message& m : messages) {
    // A tool result's message is committed with its tool/result event; the
    // agent's own record of it afterwards has nothing left to write.
    if (turn_events_->turnMessageIDs && turn_events_->turnMessageIDs->contains(m.id)) continue;
    Result<session::Event> e = messageEvent("message/complete", m);
    if (!e.ok()) return e.error().Wrap("record session message");
    events.push_back(std::move(*e));
  }
  // Every message may have been skipped above, and then there is no batch to append.
  if (events.empty()) return Error();
  const session::Snapshot snap = s->StateSnapshot();
  session::Batch batch;
  // Three messages recorded at sequence 10 form one batch whose id ends in ":11", whatever their
  // number.
  batch.operation_id = "messages:" + std::string(scope) + ":" + std::to_string(snap.event_sequence + 1);
  batch.turn_id = snap.projection.turn_id;
  batch.events = std::move(events);
  Result<session::Commit> c = appendSessionBatch(ctx, s, std::move(batch));
  if (!c.ok()) return c.error();
  // Runs only after a successful append and while commit_mu_ is still held, on the events the
  // commit returned rather than those offered.
  noteCommittedMessagesLocked(c->events);
  return Error();
}

// Records an edit of a single message. Unlike RecordSessionMessages it does not skip ids already
// committed in the turn, since an edit is expected to name an existing message.
Error Controller::RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                             const provider::Message& message) {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!sessionEventCommitAllowed() || !s) return Error();
  if (TrimSpace(message.id).empty()) return Error::New("record session message upsert: missing stable message id");
  Result<session::Event> e = messageEvent("message/upsert", message);
  if (!e.ok()) return e.error().Wrap("record session message upsert");
  std::lock_guard lock(commit_mu_);
  if (!messageCommitAllowedLocked(ctx, s)) return Error();
  const session::Snapshot snap = s->StateSnapshot();
  session::Batch batch;
  // The message id alone would make two edits of one message collide. With the position added,
  // "m1" edited at sequence 20 and again at 21 ends in "m1:21" and then "m1:22".
  batch.operation_id =
      "message-upsert:" + std::string(scope) + ":" + message.id + ":" + std::to_string(snap.event_sequence + 1);
  batch.turn_id = snap.projection.turn_id;
  batch.events.push_back(std::move(*e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, std::move(batch));
  return c.ok() ? Error() : c.error();
}

Error Controller::RecordSessionRecords(const Context& ctx, std::string_view scope,
                                       const std::vector<std::shared_ptr<const provider::Message>>& records) {
  // The offer needs a name: a temporary would be gone before the next line, while this one lasts
  // until the recording returns.
  const session::MessageOffer offer(records);
  return agent::SessionEventRecorder::RecordSessionRecords(ctx, scope, records);
}

Error Controller::RecordSessionMessageUpsertShared(const Context& ctx, std::string_view scope,
                                                   const std::shared_ptr<const provider::Message>& message) {
  const session::MessageOffer offer(message);
  // The pointer is dereferenced without a check, so callers must pass a message.
  return RecordSessionMessageUpsert(ctx, scope, *message);
}

// Reports progress in two flags: accepted once the batch is appended, durable once the flush has
// covered it. Accepted without durable means the context is in the log but its durability is not
// confirmed.
agent::SessionModelContextCommitResult Controller::RecordSessionModelContext(
    const Context& ctx, const agent::SessionModelContextCommit& commit, Error* err) {
  agent::SessionModelContextCommitResult res;
  // Returns the result as it stands at that moment, so a failure after the append still shows
  // accepted as true. The error goes to err if the caller gave one.
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return res;
  };
  if (!sessionEventCommitAllowed()) return fail(session::ErrStaleExecutionGeneration);
  std::shared_ptr<session::Session> s = attachedSession();
  // Having no session sets neither flag and leaves err untouched, so callers must look at accepted
  // and not only at the error.
  if (!s) return res;
  const std::string operation_id(TrimSpace(commit.operation_id));
  if (operation_id.empty()) return fail(Error::New("record session model context: missing operation id"));
  std::vector<provider::Message> projected = provider::projectMessages(commit.messages, true, true);
  Result<std::string> list = storedMessageList(projected);
  if (!list.ok()) return fail(list.error().Wrap("record session model context"));
  session::Batch batch;
  // The id comes from the caller's operation id and has no log position in it, so repeating the
  // same operation presents the same batch id.
  batch.operation_id = "model-context-maintenance:" + operation_id;
  session::Event replace;
  replace.kind = "model/context-replace";
  replace.payload = json::RawMessage(
      sortedObject({{"messages", std::move(*list)}, {"reason", json::Quote(TrimSpace(commit.reason))}}));
  batch.events.push_back(std::move(replace));
  // The maintenance record travels in the same batch as the replacement it belongs to, after it in
  // order.
  if (commit.maintenance) {
    Result<std::string> m = json::Marshal(*commit.maintenance);
    if (!m.ok()) return fail(m.error().Wrap("record session model context"));
    session::Event record;
    record.kind = "context/maintenance";
    record.payload = json::RawMessage(std::move(*m));
    batch.events.push_back(std::move(record));
  }
  // Starts as an empty commit so that the result can be assigned inside the locked scope and read
  // after it.
  Result<session::Commit> c = session::Commit{};
  {
    std::lock_guard lock(commit_mu_);
    if (!messageCommitAllowedLocked(ctx, s)) return fail(session::ErrStaleExecutionGeneration);
    c = appendSessionBatch(ctx, s, batch);
  }
  if (!c.ok()) return fail(c.error());
  res.accepted = true;
  // The flush runs after commit_mu_ is released, so other commits need not wait for storage.
  session::DurableResult d = s->Flush(ctx);
  if (d.error) return fail(d.error);
  const uint64_t last = commitLastSequence(*c);
  // A flush without an error is not enough. If the commit ends at sequence 12, a durable position
  // of 10 fails and 12 or more passes.
  if (d.durable < last) {
    return fail(Errorf("record session model context: durable sequence %d is before commit %d", d.durable, last));
  }
  res.durable = true;
  return res;
}

Error Controller::CheckpointSession(const Context& ctx, std::string_view boundary) {
  // Other boundary names are accepted and ignored, so success does not always mean that a flush
  // took place.
  if (boundary != "before_top_level_tool" && boundary != "before_model") return Error();
  Result<uint64_t> d = flushSessionEvents(ctx);
  return d.ok() ? Error() : d.error();
}

Result<uint64_t> Controller::flushSessionEvents(const Context& ctx) {
  std::shared_ptr<session::Session> s = attachedSession();
  // No session counts as nothing to flush: the durable sequence is 0 and there is no error.
  if (!s) return uint64_t{0};
  session::DurableResult r = s->Flush(ctx);
  if (r.error) return r.error;
  return r.durable;
}

}  // namespace tw::control
