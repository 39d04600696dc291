#include "control/controller.h"

#include <utility>

#include "agent/agent.h"
#include "agent/context_report.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/sinks.h"
#include "event/event.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "permission/gate.h"
#include "persistentshell/manager.h"
#include "provider/provider.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

const Error kErrRotationTurnRunning = Error::New("cannot start a new session while a turn is running");
const Error kErrTurnAlreadyRunning = Error::New("turn already running");
const Error kErrSessionNotAttached = Error::New("session runtime is not attached");

namespace {

Result<json::RawMessage> messagePayload(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
  return json::RawMessage("{\"message\":" + stored + "}");
}

session::Event durableEvent(std::string kind, std::string payload) {
  session::Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// The durable form of a tool record; the result keys only for a result.
std::string toolPayload(const event::Tool& t, bool result) {
  std::string o = "{\"args\":" + json::Quote(t.args);
  if (!t.attempt_id.empty()) o += ",\"attemptId\":" + json::Quote(t.attempt_id);
  if (t.duration_ms > 0) o += ",\"durationMs\":" + std::to_string(t.duration_ms);
  if (result) o += ",\"error\":" + json::Quote(t.err);
  o += ",\"id\":" + json::Quote(t.id) + ",\"name\":" + json::Quote(t.name);
  if (result) o += ",\"output\":" + json::Quote(t.output);
  if (t.read_only) o += ",\"readOnly\":true";
  if (!t.run_state.empty()) o += ",\"runState\":" + json::Quote(t.run_state);
  if (t.truncated) o += ",\"truncated\":true";
  return o + "}";
}

// 26 characters of Crockford's base-32 alphabet over 130 random bits.
std::string runtimeIdentity() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const std::string bytes = RandomBytes(26);
  std::string out;
  out.reserve(26);
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

}  // namespace

// turnEventSink and inboxEventSink (sinks.h).
void turnEventSink::Emit(event::Event e) {
  (void)EmitChecked(std::move(e));
}

Error turnEventSink::EmitChecked(event::Event e) {
  Error err;
  if (auto c = c_.lock()) {
    err = c->recordAgentEvent(Background(), e);
    if (e.kind == event::Kind::kTurnStarted) c->openArmedCheckpoint();
  }
  if (inner_) inner_->Emit(std::move(e));
  return err;
}

void inboxEventSink::Emit(event::Event e) {
  (void)EmitChecked(std::move(e));
}

Error inboxEventSink::EmitChecked(event::Event e) {
  if (auto* checked = dynamic_cast<event::CheckedSink*>(inner_.get())) return checked->EmitChecked(std::move(e));
  if (inner_) inner_->Emit(std::move(e));
  return Error();
}

// The runtime's view of the controller as its bound execution.
class Controller::executionControl : public session::ExecutionControl {
 public:
  explicit executionControl(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  bool Cancel() override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return false;
    {
      std::lock_guard lock(c->mu_);
      if (!c->turns_.cancel) return false;
    }
    c->Cancel();
    return true;
  }
  session::RuntimeSnapshot Snapshot() override {
    session::RuntimeSnapshot s;
    if (std::shared_ptr<Controller> c = c_.lock()) s.phase = c->Phase();
    return s;
  }

 private:
  std::weak_ptr<Controller> c_;
};

std::shared_ptr<session::ExecutionControl> Controller::newExecutionControl() {
  return std::make_shared<executionControl>(weak_from_this());
}

Controller::Controller(std::shared_ptr<session::Session> session)
    : goal_usage_tee_(NewGoalUsageTee(nullptr)), bare_session_(std::move(session)) {
  sink_ = goal_usage_tee_;
  authentication_.init({}, "", nullptr);
}

Controller::~Controller() = default;

std::shared_ptr<Controller> Controller::New(Options o) {
  auto c = std::make_shared<Controller>(nullptr);
  // 1. The sink: a goal usage tee around the front end's chain.
  c->goal_usage_tee_ = AsGoalUsageTee(o.sink);
  c->sink_ = c->goal_usage_tee_;
  c->runner_ = o.runner ? o.runner : std::static_pointer_cast<agent::Runner>(o.executor);
  c->executor_ = o.executor;
  c->gate_ = o.gate;
  c->label_ = o.label;
  c->model_ref_ = o.model_ref;
  c->model_selection_identity_ = o.model_selection_identity;
  c->provider_resolver_ = o.provider_resolver;
  c->base_prompt_ = o.system_prompt;
  c->agent_preset_ = o.agent_preset;
  c->session_dir_ = o.session_dir;
  c->hooks_ = o.hooks;
  c->cleanup_ = o.cleanup;
  c->background_ = o.background;
  c->session_temp_ = o.session_temp;
  c->session_temp_.Retain();
  c->persistent_shell_ = o.persistent_shell;
  if (c->persistent_shell_) c->persistent_shell_->Retain();
  if (c->background_) c->jobs_ = c->background_->manager();
  c->workspace_root_ = o.workspace_root;
  c->session_context_ = o.session_context;
  c->disable_runtime_context_ = o.disable_runtime_context;
  c->shell_ = o.shell;
  c->writable_roots_ = o.writable_roots;
  c->bash_sandbox_enforced_ = o.bash_sandbox_enforced;
  c->on_session_rotation_ = o.on_session_rotation;
  c->runtime_identity_ = runtimeIdentity();
  // 4. The initial session runtime: kept only when its service binds it.
  {
    std::lock_guard lock(c->v3_binding_mu_);
    c->session_service_ = o.session_service;
    c->session_create_service_ = o.session_create_service;
    c->exclusive_session_ = o.exclusive_session;
    if (o.session_service && o.session_runtime) {
      Result<std::shared_ptr<session::ClientBinding>> b = o.session_service->Bind(o.session_runtime);
      if (b.ok()) {
        c->session_runtime_ = o.session_runtime;
        c->session_binding_ = *b;
      }
    } else {
      c->session_runtime_ = o.session_runtime;
    }
  }
  if (c->hooks_) c->hooks_->SetSessionID(c->parentSessionID());
  // 5. Authentication.
  c->authentication_.init(o.authentication, o.model_ref, o.authentication_for_model);
  // 12. The MCP host profile.
  if (o.mcp_host_profile == "interactive-v1" || o.mcp_host_profile == "desktop-apps-2026-01-26-v1") {
    c->mcp_host_profile_ = o.mcp_host_profile;
  }
  c->initializeOwnedResources(o);
  return c;
}

void Controller::initializeOwnedResources(const Options& o) {
  (void)o;
  permission_revision_.store(1);
  setActiveJobSession();
  // The chain is closed off: inbox sink, turn event sink, goal usage tee.
  std::weak_ptr<Controller> self = weak_from_this();
  sink_ = std::make_shared<inboxEventSink>(self, std::make_shared<turnEventSink>(self, sink_));
  bindExecutionControl();
  if (executor_) {
    executor_->SetSink(sink_);
    executor_->SetSessionCheckpointer(shared_from_this());
    if (binding b = v3Binding(); b.runtime) {
      std::vector<provider::Message> messages;
      for (const session::MessagePtr& m : b.runtime->Session()->ExecutionSnapshot().projection.model_messages) {
        if (m) messages.push_back(*m);
      }
      executor_->SetSession(std::make_shared<agent::Session>(std::move(messages)));
    }
  }
  rebindCheckpoints();
  refreshRuntimeState();
}

void Controller::SetAgent(std::shared_ptr<agent::Agent> agent) {
  executor_ = agent;
  runner_ = std::move(agent);
}

event::SinkPtr Controller::Sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void Controller::ApplyHeadlessApprovalMode(std::string_view mode) {
  approval_.setMode(std::string(mode));
}

std::string Controller::Phase() const {
  std::lock_guard lock(mu_);
  return turns_.phase;
}

Controller::binding Controller::v3Binding() const {
  std::shared_lock lock(v3_binding_mu_);
  return binding{session_service_, session_runtime_, exclusive_session_};
}

std::shared_ptr<session::Session> Controller::boundSession() const {
  if (binding b = v3Binding(); b.runtime) return b.runtime->Session();
  return bare_session_;
}

std::shared_ptr<session::Service> Controller::SessionService() const {
  return v3Binding().service;
}

std::shared_ptr<session::Service> Controller::SessionCreationService() const {
  std::shared_lock lock(v3_binding_mu_);
  return session_create_service_ ? session_create_service_ : session_service_;
}

bool Controller::UsesExclusiveSession() const {
  binding b = v3Binding();
  return b.exclusive && b.service;
}

std::pair<session::SessionRef, bool> Controller::SessionRef() const {
  if (binding b = v3Binding(); b.runtime) return {b.runtime->Ref(), true};
  return {session::SessionRef{}, false};
}

std::string Controller::parentSessionID() const {
  if (binding b = v3Binding(); b.runtime) return b.runtime->Ref().session_id;
  return bare_session_ ? bare_session_->ID() : std::string();
}

std::string Controller::SessionRoute() const {
  binding b = v3Binding();
  return b.runtime ? "session-id:" + b.runtime->Ref().session_id : std::string();
}

std::vector<jobs::View> Controller::Jobs() const {
  const std::string id = parentSessionID();
  if (!jobs_ || id.empty()) return {};
  return jobs_->RunningForSession(id);
}

std::vector<provider::Descriptor> Controller::ProviderCatalog() const {
  std::shared_ptr<provider::Resolver> r;
  {
    std::lock_guard lock(mu_);
    r = provider_resolver_;
  }
  return r ? r->Catalog() : std::vector<provider::Descriptor>{};
}

agent::ContextMaintenanceSnapshot Controller::ContextMaintenanceSnapshot() const {
  return executor_ ? executor_->ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

void Controller::QueueMemory(std::string_view note) {
  // The note itself is not kept; the session's memory set is reloaded by
  // the memory part once it exists.
  (void)note;
}

bool Controller::ClaimAutoMemoryWrite(std::string_view args) {
  return memory_.claimAutoWrite(args);
}

event::RuntimeStateSnapshot Controller::RuntimeStateSnapshot() {
  refreshRuntimeState();
  return PublishedRuntimeStateSnapshot();
}

event::RuntimeStateSnapshot Controller::PublishedRuntimeStateSnapshot() const {
  std::shared_ptr<const event::RuntimeStateSnapshot> p = published_.load();
  return p ? *p : event::RuntimeStateSnapshot{};
}

void Controller::refreshRuntimeState() {
  auto s = std::make_shared<event::RuntimeStateSnapshot>();
  s->schema_version = 1;
  if (binding b = v3Binding(); b.runtime) {
    s->host_id = b.runtime->Ref().host_id;
    s->session_id = b.runtime->Ref().session_id;
    s->runtime_epoch = b.runtime->Epoch();
    s->persistence = "ready";
  } else {
    s->persistence = "unavailable";
  }
  event::SinkPtr sink;
  {
    std::lock_guard lock(mu_);
    s->phase = turns_.phase;
    s->running = turns_.done != nullptr;
    s->turn_id = turns_.turnID;
    s->cancel_requested = turns_.cancelRequested;
    s->cancellable = turns_.cancel != nullptr;
    sink = goal_usage_tee_;
  }
  if (std::shared_ptr<const event::RuntimeStateSnapshot> prev = published_.load()) s->revision = prev->revision + 1;
  published_.store(s);
  event::PublishRuntimeState(sink, *s);
}

std::vector<std::string> Controller::pendingHookContexts() const {
  std::lock_guard lock(mu_);
  return hook_contexts_;
}

void Controller::enqueueHookContexts(const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  for (const std::string& t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) hook_contexts_.emplace_back(trimmed);
  }
}

std::vector<std::string> Controller::takeHookContexts() {
  std::lock_guard lock(mu_);
  return std::exchange(hook_contexts_, {});
}

std::string Controller::basePrompt() const {
  std::lock_guard lock(mu_);
  return base_prompt_;
}

// The one commit path: under the execution authority for the bound
// runtime's session, straight to the session otherwise.
Result<session::Commit> Controller::appendSessionBatch(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                                       const session::Batch& batch) {
  if (!s) return kErrSessionNotAttached;
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared, s->PrepareBatchContext(ctx, batch.operation_id, batch));
  binding b = v3Binding();
  if (b.exclusive && b.runtime && b.runtime->Session() == s) {
    Result<session::Commit> c = b.runtime->CommitPreparedForExecution(execution_generation_.load(), prepared);
    if (!c.ok()) prepared.Release();
    return c;
  }
  return s->CommitPrepared(prepared);
}

Error Controller::recordAgentEvent(const Context& ctx, const event::Event& e) {
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return Error();
  std::vector<session::Event> events;
  switch (e.kind) {
    case event::Kind::kTurnStarted: {
      std::lock_guard lock(commit_mu_);
      turn_id_ = agent::NewMessageID();
    }
      events.push_back(durableEvent("turn/start", "{\"status\":\"in_progress\"}"));
      break;
    case event::Kind::kToolDispatch:
      if (e.tool.partial) return Error();
      events.push_back(durableEvent("tool/call", toolPayload(e.tool, false)));
      break;
    case event::Kind::kToolResult:
      events.push_back(durableEvent("tool/result", toolPayload(e.tool, true)));
      break;
    case event::Kind::kStreamAttempt:
      events.push_back(durableEvent(
          "assistant/attempt",
          "{\"action\":" + json::Quote(e.stream_attempt.action) + ",\"attempt\":" +
              std::to_string(e.stream_attempt.attempt) + ",\"id\":" + json::Quote(e.stream_attempt.id) +
              ",\"max\":" + std::to_string(e.stream_attempt.max) + ",\"messageId\":" + json::Quote(e.message_id) +
              ",\"reason\":" + json::Quote(e.stream_attempt.reason) + "}"));
      break;
    case event::Kind::kToolStarted:
      events.push_back(durableEvent(
          "tool/start", "{\"id\":" + json::Quote(e.tool.id) + ",\"name\":" + json::Quote(e.tool.name) + "}"));
      break;
    case event::Kind::kNotice:
      // The recovery barrier's record must be on disk before the tool acts.
      if (e.recovery_checkpoint) return CheckpointSession(ctx, "before_top_level_tool");
      return Error();
    default:
      return Error();
  }
  {
    std::lock_guard lock(commit_mu_);
    session::Batch batch;
    batch.turn_id = turn_id_;
    batch.operation_id = "runtime:" + turn_id_ + ":" + std::to_string(s->EventSequence() + 1) + ":" +
                         std::to_string(static_cast<int>(e.kind));
    batch.events = std::move(events);
    Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
    if (!c.ok()) {
      Error err = c.error().Wrap("record session event");
      if (!record_err_) record_err_ = err;
      return err;
    }
  }
  // The start of a writing call's attempt is made durable before it acts.
  if (e.kind == event::Kind::kToolStarted && !e.tool.read_only && !e.tool.attempt_id.empty()) {
    return CheckpointSession(ctx, "before_top_level_tool");
  }
  return Error();
}

Error Controller::RecordSessionMessages(const Context& ctx, std::string_view scope,
                                        const std::vector<provider::Message>& messages) {
  std::shared_ptr<session::Session> s = boundSession();
  if (!s || messages.empty()) return Error();
  std::vector<session::Event> events;
  events.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (TrimSpace(m.id).empty()) return Error::New("record session message: missing stable message id");
    Result<json::RawMessage> payload = messagePayload(m);
    if (!payload.ok()) return payload.error().Wrap("record session message");
    session::Event e;
    e.kind = "message/complete";
    e.payload = std::move(*payload);
    events.push_back(std::move(e));
  }
  std::lock_guard lock(commit_mu_);
  session::Batch batch;
  batch.operation_id = "messages:" + std::string(scope) + ":" + std::to_string(s->EventSequence() + 1);
  batch.events = std::move(events);
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  return c.ok() ? Error() : c.error();
}

Error Controller::RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                             const provider::Message& message) {
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return Error();
  if (TrimSpace(message.id).empty()) return Error::New("record session message upsert: missing stable message id");
  Result<json::RawMessage> payload = messagePayload(message);
  if (!payload.ok()) return payload.error().Wrap("record session message upsert");
  std::lock_guard lock(commit_mu_);
  session::Batch batch;
  batch.operation_id =
      "message-upsert:" + std::string(scope) + ":" + message.id + ":" + std::to_string(s->EventSequence() + 1);
  session::Event e;
  e.kind = "message/upsert";
  e.payload = std::move(*payload);
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  return c.ok() ? Error() : c.error();
}

Error Controller::CheckpointSession(const Context& ctx, std::string_view boundary) {
  if (boundary != "before_top_level_tool" && boundary != "before_model") return Error();
  Result<uint64_t> d = flushSessionEvents(ctx);
  return d.ok() ? Error() : d.error();
}

std::string Controller::ProviderCacheSessionIdentity() {
  binding b = v3Binding();
  if (b.exclusive && b.runtime) {
    const session::SessionRef ref = b.runtime->Ref();
    return std::string("session") + '\0' + ref.host_id + '\0' + ref.session_id + '\0' +
           b.runtime->Session()->StorageGeneration();
  }
  return bare_session_ ? bare_session_->ID() : std::string();
}

Result<uint64_t> Controller::flushSessionEvents(const Context& ctx) {
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return uint64_t{0};
  session::DurableResult r = s->Flush(ctx);
  if (r.error) return r.error;
  return r.durable;
}

std::vector<provider::Message> Controller::SessionMessages() const {
  std::vector<provider::Message> out;
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return out;
  for (const session::MessagePtr& m : s->DeriveMessages()) {
    if (m) out.push_back(*m);
  }
  return out;
}

}  // namespace tw::control
