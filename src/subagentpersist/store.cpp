#include "subagentpersist/store.h"

#include <mutex>
#include <set>
#include <utility>

#include "agent/conversation_session.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "provider/message.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/projection.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::subagentpersist {

struct Transcript::state {
  std::shared_ptr<session::Runtime> runtime;  // set once
  std::mutex mu;
  session::RuntimeOwner owner;                      // guarded by mu
  std::shared_ptr<session::ClientBinding> binding;  // guarded by mu
  uint64_t generation = 0;                          // guarded by mu
  bool closed = false;                              // guarded by mu
  Error close_err;                                  // guarded by mu
  std::function<void()> cancel;                     // guarded by mu
  std::shared_ptr<agent::Session> conversation;     // guarded by mu
  std::set<std::string> recorded;                   // ids committed so far; guarded by mu
};

namespace {

// What the runtime reaches of the transcript bound as its execution. It
// holds the transcript's state weakly: the runtime keeps it until Close.
class executionControl final : public session::ExecutionControl {
 public:
  explicit executionControl(std::weak_ptr<Transcript::state> st, std::shared_ptr<session::Runtime> runtime)
      : st_(std::move(st)), runtime_(std::move(runtime)) {}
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
  session::RuntimeSnapshot Snapshot() override {
    std::shared_ptr<session::Runtime> rt = runtime_.lock();
    return rt ? rt->activitySnapshot() : session::RuntimeSnapshot{};
  }

 private:
  std::weak_ptr<Transcript::state> st_;
  std::weak_ptr<session::Runtime> runtime_;
};

// The "message/complete" events of the messages, each {"message": ...}.
Result<std::vector<session::Event>> messageEvents(const std::vector<provider::Message>& messages) {
  std::vector<session::Event> events;
  events.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (TrimSpace(m.id).empty()) return Error::New("subagent message requires a stable id");
    TW_ASSIGN_OR_RETURN(std::string message, json::Marshal(m));
    session::Event e;
    e.kind = "message/complete";
    e.payload = json::RawMessage("{\"message\":" + message + "}");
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

}  // namespace

Store::Store(std::shared_ptr<session::Service> service) : service_(std::move(service)) {}

std::string Store::Root() const {
  if (!service_ || !service_->Persistence()) return {};
  return service_->Persistence()->Root();
}

Result<std::shared_ptr<agent::SubagentTranscript>> Store::Create(const Context& ctx, const agent::SubagentMeta& meta,
                                                                 const std::vector<provider::Message>& initial) {
  if (!service_) return Error::New("subagent session service is unavailable");
  TW_TRY(ctx.Err());
  session::CreateOptions opts;
  opts.session_id = meta.ref;
  opts.cwd = meta.workspace_root;
  opts.origin = std::string(session::kOriginNew);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Runtime> runtime, service_->Create(ctx, opts));
  auto st = std::make_shared<Transcript::state>();
  st->runtime = runtime;
  Result<session::RuntimeOwner> owner = service_->Owner(runtime);
  if (!owner.ok()) return owner.error();
  st->owner = *owner;
  Result<std::shared_ptr<session::ClientBinding>> binding = st->owner.Bind();
  if (!binding.ok()) return Join({binding.error(), ownerCloseError(st->owner.Close(ctx))});
  st->binding = *binding;
  std::shared_ptr<Transcript> transcript(new Transcript(st));

  if (!runtime->activitySnapshot().activity.empty()) {
    return Join({Errorf("subagent transcript is already running: %w", session::ErrRuntimeBusy),
                 transcript->Close(Background())});
  }
  const uint64_t generation = runtime->BindExecution(std::make_shared<executionControl>(st, runtime));
  if (generation == 0) {
    return Join({Errorf("subagent transcript is already running: %w", session::ErrRuntimeBusy),
                 transcript->Close(Background())});
  }
  {
    std::lock_guard l(st->mu);
    st->generation = generation;
  }
  runtime->NoteExecution(generation, std::string(session::kPhaseRunning), "subagent");

  if (!initial.empty()) {
    Result<std::vector<session::Event>> events = messageEvents(initial);
    if (!events.ok()) return Join({events.error(), transcript->Close(Background())});
    std::string digest_input;
    for (const session::Event& e : *events) digest_input.append(e.payload.str());
    session::Batch batch;
    batch.operation_id = "message/complete:initial-prompt:" + Sha256Hex(digest_input);
    batch.events = std::move(*events);
    Result<session::PreparedBatch> prepared =
        runtime->Session()->PrepareBatchContext(ctx, batch.operation_id, std::move(batch));
    if (!prepared.ok()) return Join({prepared.error(), transcript->Close(Background())});
    Result<session::Commit> c = runtime->CommitPreparedForExecution(generation, *prepared);
    if (!c.ok()) return Join({c.error(), transcript->Close(Background())});
  }
  return std::shared_ptr<agent::SubagentTranscript>(std::move(transcript));
}

Error Store::Delete(const Context& ctx, std::string_view ref) {
  if (!service_) return Error::New("subagent session service is unavailable");
  Error err = service_->Delete(ctx, session::SessionRef{service_->HostID(), std::string(ref)});
  if (err && !Is(err, session::ErrSessionNotFound)) return err;
  return {};
}

Result<std::vector<provider::Message>> Store::Read(const Context& ctx, std::string_view ref_arg) {
  if (!service_) return Error::New("subagent session service is unavailable");
  const std::string ref(ref_arg);
  std::shared_ptr<session::Runtime> runtime = service_->Runtime(service_->HostID(), ref);
  std::shared_ptr<session::ClientBinding> binding;
  if (!runtime) {
    TW_ASSIGN_OR_RETURN(binding, service_->Open(ctx, service_->HostID(), ref));
    runtime = binding->Runtime();
  }
  const session::Snapshot snap = runtime->Session()->Snapshot();
  std::vector<provider::Message> out;
  out.reserve(snap.projection.messages.size());
  for (const session::MessagePtr& m : snap.projection.messages) {
    if (m) out.push_back(*m);
  }
  if (binding) TW_TRY(binding->Release(ctx));
  return out;
}

std::string Store::TranscriptStamp(std::string_view ref) const {
  const std::string root = Root();
  if (root.empty() || !agent::validSubagentRef(ref)) return {};
  return agent::subagentFileStamp(JoinPath(root, std::string(ref), std::string(session::kLogFile)));
}

// ---------------------------------------------------------------------------
// The transcript.

Transcript::Transcript(std::shared_ptr<state> st) : st_(std::move(st)) {}

Transcript::~Transcript() {
  // A transcript dropped without Close still lets its session go.
  (void)Close(Background());
}

Error Transcript::Flush(const Context& ctx) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return session::ErrStaleExecutionGeneration;
  return st_->runtime->Session()->Flush(ctx).error;
}

Error Transcript::Close(const Context& ctx) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return st_->close_err;
  st_->closed = true;
  st_->cancel = nullptr;
  Error flush = st_->runtime->Session()->Flush(ctx).error;
  if (st_->generation != 0) {
    st_->runtime->NoteExecution(st_->generation, std::string(session::kPhaseIdle), "");
    st_->runtime->UnbindExecution(st_->generation);
  }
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
    cancel = st_->cancel;
  }
  cancel();
  return true;
}

Error Transcript::RecordSessionMessages(const Context& ctx, std::string_view reason,
                                        const std::vector<provider::Message>& all) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return session::ErrStaleExecutionGeneration;
  // A message is committed once, whichever of the conversation's
  // checkpoints and the agent's own records reaches it first.
  std::vector<provider::Message> messages;
  for (const provider::Message& m : all) {
    if (!st_->recorded.contains(m.id)) messages.push_back(m);
  }
  if (messages.empty()) return {};
  TW_ASSIGN_OR_RETURN(std::vector<session::Event> events, messageEvents(messages));
  const std::shared_ptr<session::Session> s = st_->runtime->Session();
  session::Batch batch;
  batch.operation_id = "messages:" + std::string(reason) + ":" + std::to_string(s->EventSequence() + 1);
  batch.events = std::move(events);
  const std::string op = batch.operation_id;
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared, s->PrepareBatchContext(ctx, op, std::move(batch)));
  Result<session::Commit> c = st_->runtime->CommitPreparedForExecution(st_->generation, prepared);
  if (!c.ok()) return c.error();
  for (const provider::Message& m : messages) st_->recorded.insert(m.id);
  return {};
}

}  // namespace tw::subagentpersist

namespace tw::subagentpersist {

void Transcript::BindConversation(std::shared_ptr<agent::Session> conversation) {
  std::lock_guard l(st_->mu);
  if (st_->closed) return;
  st_->conversation = std::move(conversation);
  // The initial messages were committed when the child session was made.
  if (st_->conversation) {
    for (const provider::Message& m : st_->conversation->Snapshot()) st_->recorded.insert(m.id);
  }
}

Error Transcript::CheckpointSession(const Context& ctx, std::string_view boundary) {
  std::vector<provider::Message> fresh;
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) return session::ErrStaleExecutionGeneration;
    if (!st_->conversation) return {};
    for (const provider::Message& m : st_->conversation->Snapshot()) {
      // Messages without a stable id stay in memory only.
      if (TrimSpace(m.id).empty() || st_->recorded.contains(m.id)) continue;
      fresh.push_back(m);
    }
  }
  if (fresh.empty()) return {};
  return RecordSessionMessages(ctx, boundary.empty() ? std::string_view("checkpoint") : boundary, fresh);
}

}  // namespace tw::subagentpersist
