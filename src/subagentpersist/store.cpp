/*
 * Keeps the transcript of a subagent run as a child session that one execution at a time may write
 * to. Create and Open obtain a runtime, its owner and a client binding, and bindExecution turns
 * them into the shared state behind a Transcript, with the generation number that later commits
 * present. Recorded messages become JSON events, get an operation id hashed from their content and
 * pass through commitLocked under the state's mutex; the context records also flush before they
 * return. Close gives everything back, after which commits and flushes fail as stale. Read, Delete
 * and TranscriptStamp work from a reference without a Transcript.
 */
#include "subagentpersist/store.h"

#include <mutex>
#include <set>
#include <utility>

#include "agent/conversation_session.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "provider/message.h"
#include "provider/repair.h"
#include "session/commit.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/projection.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::subagentpersist {

// A separate shared object, because the runtime's execution handle needs it as well as the
// transcript. The runtime pointer is set before the state is shared and is not replaced, so it is
// read without the lock.
struct Transcript::state {
  std::shared_ptr<session::Runtime> runtime;  // set once
  Mutex mu{"subagentpersist.transcript", LockRank::kSubagentTranscript};
  session::RuntimeOwner owner;                      // guarded by mu
  std::shared_ptr<session::ClientBinding> binding;  // guarded by mu
  // Zero until the runtime grants one. Zero is also how BindExecution reports a refusal, so a
  // bound transcript has a nonzero value.
  uint64_t generation = 0;                          // guarded by mu
  bool closed = false;                              // guarded by mu
  Error close_err;                                  // guarded by mu
  std::function<void()> cancel;                     // guarded by mu
  std::shared_ptr<agent::Session> conversation;     // guarded by mu
  // Lets CheckpointSession tell which messages of the conversation are still to be committed. Ids
  // enter after a successful commit or when a conversation is bound.
  std::set<std::string> recorded;                   // ids committed so far; guarded by mu
};

namespace {

constexpr std::string_view kActivity = "subagent";

// What the runtime reaches of the transcript bound as its execution. It
// holds the transcript's state weakly: the runtime keeps it until Close.
class executionControl final : public session::ExecutionControl {
 public:
  // The state owns the runtime and the runtime holds this control, so a strong pointer here would
  // close a reference cycle for as long as the execution is bound.
  executionControl(std::weak_ptr<Transcript::state> st, session::SessionRef ref)
      : st_(std::move(st)), ref_(std::move(ref)) {}
  // Answers false when the transcript is gone, closed or has no cancel step. The step is copied
  // under the lock and called after the lock is dropped, because it may call back into the
  // transcript, for instance to clear itself with SetCancellation.
  bool Cancel() override {
    std::shared_ptr<Transcript::state> st = st_.lock();
    if (!st) return false;
    std::function<void()> cancel;
    {
      std::lock_guard l(st->mu);
      if (st->closed) return false;
      cancel = st->cancel;
    }
    if (!cancel) return false;
    cancel();
    return true;
  }
  // Uses only the constant ref_ and fixed strings, so it takes no lock and can answer while a
  // commit or flush holds mu.
  session::RuntimeSnapshot Snapshot() override {
    session::RuntimeSnapshot s;
    s.ref = ref_;
    s.phase = std::string(session::kPhaseRunning);
    s.activity = std::string(kActivity);
    return s;
  }

 private:
  std::weak_ptr<Transcript::state> st_;
  const session::SessionRef ref_;
};

// One event of `kind` per message, each {"message": <stored message>}.
Result<std::vector<session::Event>> messageEvents(std::string_view kind,
                                                  const std::vector<provider::Message>& messages) {
  // Ids are checked for the whole list before anything is encoded, so one blank id, even one made
  // of spaces, refuses the list as a unit.
  for (const provider::Message& m : messages) {
    if (TrimSpace(m.id).empty()) return Error::New("subagent message requires a stable id");
  }
  std::vector<session::Event> events;
  events.reserve(messages.size());
  for (const provider::Message& m : messages) {
    TW_ASSIGN_OR_RETURN(std::string message, m.MarshalJSON());
    // The event's id and sequence stay at their defaults. batchOperationID hashes both, so setting
    // something unique here would give repeated messages a new operation id and they would no
    // longer count as a repetition.
    session::Event e;
    e.kind = std::string(kind);
    std::string payload;
    // The twelve extra bytes are the wrapper: eleven for the opening text up to the colon and one
    // for the closing brace.
    payload.reserve(message.size() + 12);
    payload.append("{\"message\":").append(message).push_back('}');
    e.payload = json::RawMessage(std::move(payload));
    events.push_back(std::move(e));
  }
  return events;
}

// An owner close that finds the runtime still bound or already gone is no
// failure of the transcript.
Error ownerCloseError(Error err) {
  if (Is(err, session::ErrRuntimeBound) || Is(err, session::ErrRuntimeNotAttached)) return {};
  return err;
}

// The transcript over a bound client: bound as the runtime's execution and
// noted running, or refused (the binding released) while the runtime is
// closed, needs recovery or has an execution already.
Result<std::shared_ptr<Transcript::state>> bindExecution(session::RuntimeOwner owner,
                                                         std::shared_ptr<session::ClientBinding> binding) {
  std::shared_ptr<session::Runtime> runtime = binding->Runtime();
  auto st = std::make_shared<Transcript::state>();
  st->runtime = runtime;
  st->owner = std::move(owner);
  st->binding = binding;
  const uint64_t generation = runtime->BindExecution(std::make_shared<executionControl>(st, runtime->Ref()));
  // Without the release a refused caller would stay a client of a runtime that it may not execute.
  if (generation == 0) {
    return Join({Errorf("subagent transcript is already running: %w", session::ErrRuntimeBusy),
                 binding->Release(Background())});
  }
  {
    // The runtime can already reach the state through the control, so the generation is written
    // under the lock even though no Transcript exists yet.
    std::lock_guard l(st->mu);
    st->generation = generation;
  }
  runtime->NoteExecution(generation, std::string(session::kPhaseRunning), std::string(kActivity));
  return st;
}

}  // namespace

Result<std::string> batchOperationID(std::string_view kind, std::string_view label,
                                     const std::vector<session::Event>& events) {
  // The key order is fixed, since a change of order, key or spacing would change the hash and the
  // same messages would get another identifier. The payload goes in as raw JSON, not as a quoted
  // string.
  json::Writer w;
  w.BeginArray();
  for (const session::Event& e : events) {
    w.BeginObject();
    w.Key("id").String(e.id);
    w.Key("seq").Uint(e.sequence);
    w.Key("kind").String(e.kind);
    w.Key("payload").Raw(e.payload.str());
    w.EndObject();
  }
  w.EndArray();
  if (w.error()) return w.error();
  const std::string encoded = w.Take();
  std::string id;
  // Room for two colons and 64 hexadecimal digits, 66 in all. Kind "message/complete" with label
  // "answer" gives 16 + 6 + 66 = 88 characters.
  id.reserve(kind.size() + label.size() + 66);
  id.append(kind).push_back(':');
  id.append(label).push_back(':');
  id.append(Sha256Hex(encoded));
  return id;
}

Store::Store(std::shared_ptr<session::Service> service) : service_(std::move(service)) {}

// An empty result also makes TranscriptStamp empty, since that builds its path from this one.
std::string Store::Root() const {
  if (!service_ || !service_->Query() || !service_->Persistence()) return {};
  return service_->Persistence()->Root();
}

// Acquires runtime, owner, binding and execution in that order, then commits the initial messages
// through the new transcript. The list is encoded up front only for its checks; recordMessages
// encodes it again.
Result<std::shared_ptr<agent::SubagentTranscript>> Store::Create(const Context& ctx, const agent::SubagentMeta& meta,
                                                                 const std::vector<provider::Message>& initial) {
  if (!service_) return Error::New("subagent session service is unavailable");
  TW_TRY(ctx.Err());
  // A list that cannot be recorded creates no session.
  if (!initial.empty()) TW_TRY(messageEvents("message/complete", initial).error());
  session::CreateOptions opts;
  opts.session_id = meta.ref;
  opts.cwd = meta.workspace_root;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Runtime> runtime, service_->Create(ctx, opts));
  TW_ASSIGN_OR_RETURN(session::RuntimeOwner owner, service_->Owner(runtime));
  Result<std::shared_ptr<session::ClientBinding>> binding = owner.Bind();
  // Cleanup uses Background() instead of ctx, so a cancelled caller does not cancel the release as
  // well.
  if (!binding.ok()) return Join({binding.error(), ownerCloseError(owner.Close(Background()))});
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transcript::state> st, bindExecution(owner, *binding));
  std::shared_ptr<Transcript> transcript(new Transcript(std::move(st)));
  // With no initial messages this commits nothing but still reports a cancelled ctx, and then the
  // new transcript is closed again.
  if (Error err = transcript->recordMessages(ctx, "message/complete", "initial-prompt", initial)) {
    return Join({err, transcript->Close(Background())});
  }
  return std::shared_ptr<agent::SubagentTranscript>(std::move(transcript));
}

// Works the other way round from Create: the service hands out a binding first, and the owner is
// looked up from its runtime. The recorded set starts empty, so the stored messages count as
// recorded only once a conversation holding them is bound.
Result<std::shared_ptr<agent::SubagentTranscript>> Store::Open(const Context& ctx, std::string_view ref) {
  if (!service_ || !service_->Query()) return Error::New("subagent session service is unavailable");
  TW_ASSIGN_OR_RETURN(session::SessionRef resolved, service_->Query()->ResolveSessionID(ctx, ref));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::ClientBinding> binding,
                      service_->Open(ctx, resolved.host_id, resolved.session_id));
  Result<session::RuntimeOwner> owner = service_->Owner(binding->Runtime());
  if (!owner.ok()) return Join({owner.error(), binding->Release(Background())});
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transcript::state> st, bindExecution(*owner, binding));
  return std::shared_ptr<agent::SubagentTranscript>(new Transcript(std::move(st)));
}

// Not found is accepted at both steps, because the session can disappear between resolving the
// reference and deleting it. Other errors are passed on.
Error Store::Delete(const Context& ctx, std::string_view ref) {
  if (!service_ || !service_->Query()) return Error::New("subagent session service is unavailable");
  Result<session::SessionRef> resolved = service_->Query()->ResolveSessionID(ctx, ref);
  if (!resolved.ok()) return Is(resolved.error(), session::ErrSessionNotFound) ? Error{} : resolved.error();
  Error err = service_->Delete(ctx, *resolved);
  if (err && !Is(err, session::ErrSessionNotFound)) return err;
  return {};
}

// Copies the projection's messages, whereas Transcript::Messages copies its model messages; the
// two lists can differ once a model context has been replaced.
Result<std::vector<provider::Message>> Store::Read(const Context& ctx, std::string_view ref) {
  if (!service_ || !service_->Query()) return Error::New("subagent session service is unavailable");
  TW_ASSIGN_OR_RETURN(session::SessionRef resolved, service_->Query()->ResolveSessionID(ctx, ref));
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, service_->Query()->Snapshot(ctx, resolved.host_id, resolved.session_id));
  std::vector<provider::Message> out;
  out.reserve(snap.projection.messages.size());
  for (const session::MessagePtr& m : snap.projection.messages) {
    if (m) out.push_back(*m);
  }
  return out;
}

std::string Store::TranscriptStamp(std::string_view ref) const {
  const std::string root = Root();
  // The reference becomes a path component, so its form is checked before the path is built. A
  // malformed one yields the same empty stamp as a missing root.
  if (root.empty() || !agent::validSubagentRef(ref)) return {};
  return agent::subagentFileStamp(JoinPath(root, std::string(ref), std::string(session::kLogFile)));
}

// ---------------------------------------------------------------------------
// The transcript.

namespace {

// Prepares and commits the batch under the transcript's generation; the
// caller holds st.mu.
Result<session::Commit> commitLocked(const Context& ctx, Transcript::state& st, std::string operation_id,
                                     std::vector<session::Event> events) {
  // Checked under the lock at the point of commit, so a Close that came in while the caller was
  // still encoding is noticed.
  if (st.closed) return session::ErrStaleExecutionGeneration;
  session::Batch batch;
  batch.operation_id = std::move(operation_id);
  batch.events = std::move(events);
  // Copied because the batch is moved in the same call that takes the id, and the order in which
  // arguments are evaluated is not fixed.
  const std::string op = batch.operation_id;
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared,
                      st.runtime->Session()->PrepareBatchContext(ctx, op, std::move(batch)));
  return st.runtime->CommitPreparedForExecution(st.generation, prepared);
}

// Commits a batch that must be durable when the call returns.
agent::SessionModelContextCommitResult commitDurable(const Context& ctx, Transcript::state& st,
                                                     std::string operation_id, std::vector<session::Event> events,
                                                     std::string_view not_durable, Error* err) {
  agent::SessionModelContextCommitResult res;
  // Returns the result as filled in so far. After a failed flush the caller sees accepted true and
  // durable false: the batch is committed but not known to be durable.
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return res;
  };
  std::lock_guard l(st.mu);
  Result<session::Commit> c = commitLocked(ctx, st, std::move(operation_id), std::move(events));
  if (!c.ok()) return fail(c.error());
  res.accepted = true;
  session::DurableResult d = st.runtime->Session()->Flush(ctx);
  if (d.error) return fail(d.error);
  // A flush can return no error and still stop short of this batch. If the batch ends at sequence
  // 12 and the flush reports 11, the result stays not durable; 12 or more makes it durable.
  if (d.durable < c->LastSequence()) return fail(Error::New(std::string(not_durable)));
  res.durable = true;
  return res;
}

}  // namespace

Transcript::Transcript(std::shared_ptr<state> st) : st_(std::move(st)) {}

// After an explicit Close this only fetches the stored result. A destructor cannot return an
// error, so it is dropped.
Transcript::~Transcript() {
  // A transcript dropped without Close still lets its session go.
  (void)Close(Background());
}

Error Transcript::recordMessages(const Context& ctx, std::string_view kind, std::string_view label,
                                 const std::vector<provider::Message>& messages) {
  if (messages.empty()) return ctx.Err();
  TW_ASSIGN_OR_RETURN(std::vector<session::Event> events, messageEvents(kind, messages));
  TW_ASSIGN_OR_RETURN(std::string op, batchOperationID(kind, label, events));
  std::lock_guard l(st_->mu);
  TW_TRY(commitLocked(ctx, *st_, std::move(op), std::move(events)).error());
  // Reached only after a successful commit, so a failed batch stays eligible for the next
  // checkpoint. Upserts pass here too, which keeps a checkpoint from committing the edited message
  // again.
  for (const provider::Message& m : messages) st_->recorded.insert(m.id);
  return {};
}

Error Transcript::RecordSessionMessages(const Context& ctx, std::string_view label,
                                        const std::vector<provider::Message>& messages) {
  return recordMessages(ctx, "message/complete", label, messages);
}

Error Transcript::RecordSessionMessageUpsert(const Context& ctx, std::string_view label,
                                             const provider::Message& message) {
  return recordMessages(ctx, "message/upsert", label, {message});
}

agent::SessionModelContextCommitResult Transcript::RecordSessionModelContext(
    const Context& ctx, const agent::SessionModelContextCommit& commit, Error* err) {
  // Unlike the helper in commitDurable this returns an empty result, since these failures come
  // before anything is committed.
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return agent::SessionModelContextCommitResult{};
  };
  // Here the caller's id names the batch instead of a hash of the content, so a retry has to pass
  // the same id. Surrounding spaces do not make it a different one.
  const std::string operation_id(TrimSpace(commit.operation_id));
  if (operation_id.empty()) return fail(Error::New("subagent context commit requires an operation id"));
  const std::vector<provider::Message> projected = provider::projectMessages(commit.messages, false, false);
  json::Writer w;
  w.BeginObject();
  w.Key("messages").BeginArray();
  for (const provider::Message& m : projected) {
    Result<std::string> stored = m.MarshalJSON();
    if (!stored.ok()) return fail(stored.error());
    w.Raw(*stored);
  }
  w.EndArray();
  w.Key("reason").String(commit.reason);
  w.EndObject();
  if (w.error()) return fail(w.error());
  // Both events travel in one batch, so the new context and its maintenance record share one
  // operation id.
  std::vector<session::Event> events(1);
  events[0].kind = "model/context-replace";
  events[0].payload = json::RawMessage(w.Take());
  if (commit.maintenance) {
    Result<std::string> m = json::Marshal(*commit.maintenance);
    if (!m.ok()) return fail(m.error());
    session::Event e;
    e.kind = "context/maintenance";
    e.payload = json::RawMessage(std::move(*m));
    events.push_back(std::move(e));
  }
  return commitDurable(ctx, *st_, "model-context-maintenance:" + operation_id, std::move(events),
                       "subagent context commit was not made durable", err);
}

agent::SessionModelContextCommitResult Transcript::RecordSessionContextMaintenance(
    const Context& ctx, const agent::SessionContextMaintenance& m, Error* err) {
  Result<std::string> payload = json::Marshal(m);
  if (!payload.ok()) {
    if (err) *err = payload.error();
    return {};
  }
  std::vector<session::Event> events(1);
  events[0].kind = "context/maintenance";
  // The hash is taken before the next line moves the payload away.
  std::string op = "context-maintenance:" + Sha256Hex(*payload);
  events[0].payload = json::RawMessage(std::move(*payload));
  return commitDurable(ctx, *st_, std::move(op), std::move(events), "context maintenance is not durable", err);
}

std::optional<agent::SessionContextMaintenance> Transcript::SessionContextMaintenance() {
  return st_->runtime->Session()->StateSnapshot().projection.context_maintenance;
}

// The NUL bytes keep the parts apart: host "ab" with session "c" and host "a" with session "bc"
// would otherwise run together.
std::string Transcript::ProviderCacheSessionIdentity() {
  const session::SessionRef ref = st_->runtime->Ref();
  std::string id = "subagent";
  id.push_back('\0');
  id.append(ref.host_id).push_back('\0');
  id.append(ref.session_id).push_back('\0');
  id.append(st_->runtime->Session()->StorageGeneration());
  return id;
}

std::vector<provider::Message> Transcript::Messages() {
  const session::Snapshot snap = st_->runtime->Session()->ExecutionSnapshot();
  std::vector<provider::Message> out;
  out.reserve(snap.projection.model_messages.size());
  for (const session::MessagePtr& m : snap.projection.model_messages) {
    if (m) out.push_back(*m);
  }
  return out;
}

Error Transcript::Flush(const Context& ctx) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return session::ErrStaleExecutionGeneration;
  return st_->runtime->Session()->Flush(ctx).error;
}

// Collects the unrecorded messages under the lock, then drops it, since RecordSessionMessages and
// Flush take it themselves. With ids a, b and c in the conversation and a and b recorded, only c
// is committed. Without a bound conversation this is a plain flush.
Error Transcript::CheckpointSession(const Context& ctx, std::string_view boundary) {
  std::vector<provider::Message> fresh;
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) return session::ErrStaleExecutionGeneration;
    if (st_->conversation) {
      for (const provider::Message& m : st_->conversation->Snapshot()) {
        // Messages without a stable id stay in memory only.
        if (TrimSpace(m.id).empty() || st_->recorded.contains(m.id)) continue;
        fresh.push_back(m);
      }
    }
  }
  if (!fresh.empty()) {
    TW_TRY(RecordSessionMessages(ctx, boundary.empty() ? std::string_view("checkpoint") : boundary, fresh));
  }
  return Flush(ctx);
}

// The order matters: the flush comes while the execution is still bound, the idle note needs the
// generation that unbinding gives up, and the owner is closed after this transcript's own binding
// is released. A failed step does not stop the later ones. Because closed is set first, a failed
// Close is not retried.
Error Transcript::Close(const Context& ctx) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return st_->close_err;
  st_->closed = true;
  Error flush = st_->runtime->Session()->Flush(ctx).error;
  st_->runtime->NoteExecution(st_->generation, std::string(session::kPhaseIdle), "");
  st_->runtime->UnbindExecution(st_->generation);
  Error release = st_->binding ? st_->binding->Release(ctx) : Error{};
  Error owner = ownerCloseError(st_->owner.Close(ctx));
  st_->close_err = Join({flush, release, owner});
  return st_->close_err;
}

void Transcript::SetCancellation(std::function<void()> cancel) {
  std::lock_guard l(st_->mu);
  if (!st_->closed) st_->cancel = std::move(cancel);
}

bool Transcript::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard l(st_->mu);
    if (st_->closed || !st_->cancel) return false;
    // The copy also keeps the callable alive if it replaces the stored one while it runs.
    cancel = st_->cancel;
  }
  cancel();
  return true;
}

// A message already in the conversation when it is bound counts as recorded, so a checkpoint
// commits only what is added later. Binding another conversation leaves the earlier ids in the
// set.
void Transcript::BindConversation(std::shared_ptr<agent::Session> conversation) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return;
  st_->conversation = std::move(conversation);
  // The initial messages were committed when the child session was made.
  if (st_->conversation) {
    for (const provider::Message& m : st_->conversation->Snapshot()) st_->recorded.insert(m.id);
  }
}

}  // namespace tw::subagentpersist
