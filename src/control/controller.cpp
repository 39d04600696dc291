/*
 * Builds a controller and provides its sink chain, its basic session reads and its commit path.
 * New copies the options into fields and binds the initial session, then initializeOwnedResources
 * uses those fields to assemble the chain, attach the executor and bring log and conversation into
 * line. Events enter at the inbox sink, pass the turn event sink and, with extensions, the
 * front-end sink, and reach the goal usage tee. Session reads work on one binding copied under its
 * lock, and appendSessionBatch chooses between the runtime's execution authority and the plain
 * session.
 */
#include "control/controller.h"

#include <utility>

#include "agent/agent.h"
#include "agent/context_report.h"
#include "agent/coordinator.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/execution_control.h"
#include "control/frontend_sink.h"
#include "control/sinks.h"
#include "control/turn_events.h"
#include "control/weak_checkpointer.h"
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
#include "taskmonitor/recorder.h"
#include "taskmonitor/store.h"

namespace tw::control {

const Error kErrRotationTurnRunning = Error::New("cannot start a new session while a turn is running");
const Error kErrTurnAlreadyRunning = Error::New("turn already running");
// The turn pipeline's sentinels that wrap the one above (defined here, in
// its translation unit, so that they are built after it).
const Error kErrRecoveryRequired = Error::New("session recovery is required before another turn can start");
const Error kErrMaintenanceRunning = Errorf("%w: session maintenance is already running", kErrTurnAlreadyRunning);
const Error kErrMaintenanceRecovery = Errorf("%w: session maintenance requires recovery", kErrRecoveryRequired);
const Error kErrSessionNotAttached = Error::New("session runtime is not attached");

namespace {

// 26 characters of Crockford's base-32 alphabet over 130 random bits.
std::string runtimeIdentity() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const std::string bytes = RandomBytes(26);
  std::string out;
  out.reserve(26);
  // Masking keeps the low five bits, and 256 is a multiple of 32, so each character is equally
  // likely. For example, byte 42 gives index 10, the letter A.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

}  // namespace

// inboxEventSink (sinks.h).
namespace {

// What the inbox takes of an event after it went inward: steering the turn
// applied (acknowledged) or did not apply (queued again as a follow-up).
enum class inboxInterest { kNone, kApplied, kUnapplied };

// Not a pure test: a turn start is also noted for the inbox here, so each emission must call it
// exactly once. Steering without an item id yields no interest, since there is no inbox item to
// acknowledge.
inboxInterest inboxInterestOf(const event::Event& e) {
  if (e.kind == event::Kind::kTurnStarted) noteInboxTurnStarted();
  if (e.kind == event::Kind::kNotice && e.code == "unapplied_steer") return inboxInterest::kUnapplied;
  if (e.kind == event::Kind::kSteer && !e.item_id.empty()) return inboxInterest::kApplied;
  return inboxInterest::kNone;
}

void handBackToInbox(const std::weak_ptr<Controller>& weak, inboxInterest interest, const event::Event& e) {
  if (interest == inboxInterest::kNone) return;
  // The sink holds the controller weakly, so an event that arrives after the controller is gone is
  // not handed back.
  std::shared_ptr<Controller> c = weak.lock();
  if (!c) return;
  if (interest == inboxInterest::kUnapplied) {
    c->handleUnappliedSteer(e);
  } else {
    c->handleAppliedSteer(e);
  }
}

}  // namespace

void inboxEventSink::Emit(event::Event e) {
  // A plain emission stays plain: the turn event sink decides which kinds
  // wait for their commit, and merges the stream deltas.
  const inboxInterest interest = inboxInterestOf(e);
  // The event is moved into the inner sink, so a copy is taken first, but only for the few events
  // the inbox wants.
  std::optional<event::Event> kept;
  if (interest != inboxInterest::kNone) kept = e;
  if (inner_) inner_->Emit(std::move(e));
  if (kept) handBackToInbox(c_, interest, *kept);
}

// The inbox gets its event back even when the commit failed; the error is returned afterwards. An
// inner sink that cannot report errors receives a plain emission, and the call then returns no
// error.
Error inboxEventSink::EmitChecked(event::Event e) {
  const inboxInterest interest = inboxInterestOf(e);
  std::optional<event::Event> kept;
  if (interest != inboxInterest::kNone) kept = e;
  Error err;
  if (auto* checked = dynamic_cast<event::CheckedSink*>(inner_.get())) {
    err = checked->EmitChecked(std::move(e));
  } else if (inner_) {
    inner_->Emit(std::move(e));
  }
  if (kept) handBackToInbox(c_, interest, *kept);
  return err;
}

void inboxEventSink::InboxChanged(const sessioninbox::InboxSnapshot& snapshot) {
  forwardInboxChange(inner_, snapshot);
}

// The tee is built around a null sink, so sink_ is set even though no front end exists. No runtime
// is bound, which makes boundSession fall back to bare_session_.
Controller::Controller(std::shared_ptr<session::Session> session)
    : goal_usage_tee_(NewGoalUsageTee(nullptr)),
      bare_session_(std::move(session)),
      turn_events_(std::make_shared<turnEventState>()),
      runtime_state_(std::make_shared<controllerRuntimeState>()) {
  sink_ = goal_usage_tee_;
  authentication_.init({}, "", nullptr);
}

Controller::~Controller() = default;

// The wiring happens here and not in the constructor because the callbacks and sinks need a weak
// reference to the controller, which exists only once a shared pointer owns it.
std::shared_ptr<Controller> Controller::New(Options o) {
  auto c = std::make_shared<Controller>(nullptr);
  // 1. The sink: a goal usage tee around the front end's chain.
  c->goal_usage_tee_ = AsGoalUsageTee(o.sink);
  c->sink_ = c->goal_usage_tee_;
  // Without a separate runner the executor agent runs the turns itself.
  c->runner_ = o.runner ? o.runner : std::static_pointer_cast<agent::Runner>(o.executor);
  c->executor_ = o.executor;
  c->gate_ = o.gate;
  c->label_ = o.label;
  c->model_ref_ = o.model_ref;
  c->model_selection_identity_ = o.model_selection_identity;
  c->effort_ = std::string(TrimSpace(o.effort));
  c->provider_resolver_ = o.provider_resolver;
  c->base_prompt_ = o.system_prompt;
  c->initializeTurnComposition(o);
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
  c->memory_.install(o.memory);
  c->vision_ = o.vision;
  c->frozen_image_input_ = o.frozen_image_input;
  c->image_capability_changed_ = o.image_capability_changed;
  if (o.config) captureImageRoutes(*c->attachment_state_, *o.config);
  c->runtime_identity_ = runtimeIdentity();
  c->initializeRuntimeGenerations(o);
  c->on_remember_ = o.on_remember;
  c->write_access_persist_ = o.write_access_persist;
  c->memory_set_ = o.memory;
  c->guardian_ = o.guardian;
  c->subagent_gate_ = std::make_shared<SharedHeadlessGate>(c->basePolicy(), c->approval_.mode());
  // 4. The initial session runtime: kept only when its service binds it.
  {
    std::lock_guard lock(c->v3_binding_mu_);
    c->session_service_ = o.session_service;
    c->session_create_service_ = o.session_create_service;
    c->exclusive_session_ = o.exclusive_session;
    if (o.session_service && o.session_runtime) {
      // If binding fails, session_runtime_ stays null and construction goes on, so the controller
      // comes up with no bound session instead of failing.
      Result<std::shared_ptr<session::ClientBinding>> b = o.session_service->Bind(o.session_runtime);
      if (b.ok()) {
        c->session_runtime_ = o.session_runtime;
        c->session_binding_ = *b;
      }
    } else {
      // Reached when either the service or the runtime is absent. A runtime given without a
      // service is installed with no client binding.
      c->session_runtime_ = o.session_runtime;
    }
  }
  // Has to follow the binding step, since parentSessionID reads the runtime just installed; it is
  // empty when nothing was bound.
  if (c->hooks_) c->hooks_->SetSessionID(c->parentSessionID());
  // 5. Authentication.
  c->authentication_.init(o.authentication, o.model_ref, o.authentication_for_model);
  // 12. The MCP manager: the registry and the host profile.
  c->mcp_.init(o.tools, o.mcp_host_profile);
  c->mcp_default_call_timeout_ = o.mcp_default_call_timeout;
  c->mcp_configure_spec_ = o.mcp_configure_spec;
  c->capability_runtime_ = o.mcp_capability_runtime;
  c->balance_url_ = o.balance_url;
  c->balance_key_ = o.balance_key;
  c->balance_client_ = o.balance_client;
  c->extensions_ = o.extensions;
  c->startTeam(o.team_seat_view ? o.team_seat_view : TeamSeatOf(o.team_seat), o.team_link, o.team_preset_fingerprint);
  // The goals: the budget, the in-memory machine, the driver's lifetime
  // context, the usage recorder and the composer's goal.
  c->goal_token_budget_ = o.goal_token_budget > 0 ? o.goal_token_budget : 0;
  if (o.clock) c->clock_ = o.clock;
  // The configured budget and the limit in force are separate fields that start equal.
  c->goal_token_limit_ = c->goal_token_budget_;
  c->goal_round_cap_ = o.goal_round_cap > 0 ? o.goal_round_cap : 0;
  // The cap was clamped to zero or more first. Casting -1 directly would give 18446744073709551615
  // rounds instead of no cap.
  c->goal_round_cap_limit_ = static_cast<uint64_t>(c->goal_round_cap_);
  c->goals_ = std::make_unique<goalMachine>(c->goal_token_budget_);
  std::tie(c->goal_driver_ctx_, c->goal_driver_cancel_) = WithCancel(Background());
  {
    // These callbacks end up stored in objects the controller itself owns. A strong reference in
    // them would form a cycle and the controller would not be destroyed.
    std::weak_ptr<Controller> self = c;
    c->goal_usage_tee_->setLifecycleUsageRecorder([self](const event::Event& e) {
      if (std::shared_ptr<Controller> s = self.lock()) s->recordGoalLifecycleUsage(e);
    });
    c->SetComposerGoal(
        [self] {
          std::shared_ptr<Controller> s = self.lock();
          return s ? s->Goal() : std::string();
        },
        [self](const std::string& g) {
          std::shared_ptr<Controller> s = self.lock();
          return s ? s->SetGoalDurable(g) : kErrSessionNotAttached;
        });
  }
  // Comes last because it reads fields set above, among them the job manager, the extensions, the
  // executor and the session binding.
  c->initializeOwnedResources(o);
  return c;
}

// The order matters: the sink chain is complete before the executor gets its sink, and the log is
// seeded before anything is restored from it.
void Controller::initializeOwnedResources(const Options& o) {
  initializeTaskRecorder(o);
  permission_revision_.store(1);
  rebindCheckpoints();
  setActiveJobSession();
  rebindInbox();
  // The chain is closed off: inbox sink, turn event sink, goal usage tee.
  std::weak_ptr<Controller> self = weak_from_this();
  // With extensions, the front-end event sink sits behind the ledger and
  // the durable events, in front of the goal usage tee.
  event::SinkPtr front = sink_;
  if (std::shared_ptr<extension::dispatch::Dispatcher> d = loadExtensions()) {
    front = std::make_shared<frontendEventSink>(front, std::move(d));
  }
  // Built from the inside out: the turn event sink wraps the front, then the inbox sink wraps that
  // and becomes the head. An event therefore reaches the inbox sink first and the tee last.
  turn_sink_ = turnEventSink::New(self, std::move(front));
  sink_ = std::make_shared<inboxEventSink>(self, turn_sink_);
  bindExecutionControl();
  bindAttachmentService();
  rebindTurnEvents();
  if (executor_) {
    executor_->SetImageRequestResolver(newControllerImageResolver(self));
    // Set only now, so the agent's events go through the turn event sink and not straight to the
    // front end.
    executor_->SetSink(sink_);
    // A planner's coordinator reports its turns through the same chain.
    if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) coordinator->SetSink(sink_);
    // Held weakly: a controller dropped without closing is still destroyed.
    executor_->SetSessionCheckpointer(newWeakSessionCheckpointer(self));
  }
  // The log and the agent's conversation: an empty log takes the
  // conversation, then the conversation follows the log.
  binding b = v3Binding();
  // A controller without a runtime counts as having an empty log too, although the restores below
  // run only with a runtime.
  const bool empty_log = !b.runtime || b.runtime->Session()->StateSnapshot().event_sequence == 0;
  if (empty_log) {
    // A seeding failure is recorded on the ledger and not returned, because New has no way to
    // report an error.
    if (Error err = seedSessionEventsFromExecutor("session-open")) failTurnEventLedger(err);
  }
  // Must come after the seeding: a log that is still empty holds no messages to give back to the
  // agent's conversation.
  if (b.runtime) restoreExecutorFromSessionEvents();
  if (b.runtime) restoreGoalMachine(b.runtime->Session()->ExecutionSnapshot().projection.goal_state.str());
  installGoalLifecycle(b.runtime);
  installMemoryQueue();
  initializeRuntimeState();
}

// The same agent becomes executor and runner, and the copy comes before the move that empties the
// argument. Unlike the path through New, nothing is installed on the agent here, neither a sink
// nor a checkpointer.
void Controller::SetAgent(std::shared_ptr<agent::Agent> agent) {
  executor_ = agent;
  runner_ = std::move(agent);
}

event::SinkPtr Controller::Sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

std::string Controller::Phase() const {
  std::lock_guard lock(mu_);
  return turns_.phase;
}

// All three fields are copied under one lock, so they belong to the same binding. The shared
// pointers keep service and runtime alive for the caller even if the controller is rebound
// meanwhile.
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

// The flag alone is not enough: an exclusive controller without a service answers false.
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

// The recorder asks for the session id through a callback, so it follows a later change of session
// without being rebuilt. The callbacks hold their owner weakly, because the controller owns the
// recorder and a strong reference back would be a cycle.
void Controller::initializeTaskRecorder(const Options& o) {
  if (!jobs_ || workspace_root_.empty()) return;
  std::shared_ptr<taskmonitor::WriteStore> store = o.task_store;
  if (!store) store = std::make_shared<taskmonitor::FileStore>(std::string(taskmonitor::kDefaultBaseDir));
  std::function<std::string()> session_id;
  if (o.background_controller) {
    std::weak_ptr<jobs::Manager> manager = jobs_;
    session_id = [manager] {
      std::shared_ptr<jobs::Manager> m = manager.lock();
      return m ? m->ActiveSessionID() : std::string();
    };
  } else {
    std::weak_ptr<Controller> self = weak_from_this();
    session_id = [self] {
      std::shared_ptr<Controller> c = self.lock();
      if (!c) return std::string();
      binding b = c->v3Binding();
      return b.runtime ? b.runtime->Ref().session_id : std::string();
    };
  }
  task_recorder_ =
      std::make_shared<taskmonitor::TaskRecorder>(std::move(store), workspace_root_, std::move(session_id));
  if (!o.background_controller) jobs_->SetTaskRecorder(task_recorder_);
}

std::string Controller::TaskRuntimeOwnerID() const {
  return jobs_ ? jobs_->TaskRuntimeOwnerID() : std::string();
}

// Needs a bound runtime, so jobs of a bare session cannot be cancelled here, although Jobs lists
// them through parentSessionID. Passing the session id keeps one session from killing another's
// job.
bool Controller::CancelJob(const std::string& job_id) {
  if (!jobs_) return false;
  binding b = v3Binding();
  if (!b.runtime) return false;
  return jobs_->KillForSession(b.runtime->Ref().session_id, job_id);
}

std::vector<jobs::View> Controller::Jobs() const {
  const std::string id = parentSessionID();
  if (!jobs_ || id.empty()) return {};
  return jobs_->RunningForSession(id);
}

std::vector<provider::Descriptor> Controller::ProviderCatalog() const {
  std::shared_ptr<provider::Resolver> r;
  {
    // Only the pointer is copied under mu_; the catalog is built after the lock is released, so a
    // slow resolver does not block the turn loop.
    std::lock_guard lock(mu_);
    r = provider_resolver_;
  }
  return r ? r->Catalog() : std::vector<provider::Descriptor>{};
}

agent::ContextMaintenanceSnapshot Controller::ContextMaintenanceSnapshot() const {
  return executor_ ? executor_->ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

std::vector<std::string> Controller::pendingHookContexts() const {
  std::lock_guard lock(mu_);
  return hook_contexts_;
}

// Texts are stored trimmed and blank ones are dropped, so a hook that printed only spaces adds
// nothing to the next prompt.
void Controller::enqueueHookContexts(const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  for (const std::string& t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) hook_contexts_.emplace_back(trimmed);
  }
}

std::vector<std::string> Controller::takeHookContexts() {
  std::lock_guard lock(mu_);
  // Reading and emptying are one step under the lock, so each text goes to a single taker and one
  // queued at the same time waits for the next call.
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
  // Copies the batch so the caller's stays intact. A caller that no longer needs a large batch can
  // move it into the other overload and avoid the copy.
  return appendSessionBatch(ctx, s, session::Batch(batch));
}

Result<session::Commit> Controller::appendSessionBatch(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                                       session::Batch&& batch) {
  // A null session and an ended context are both refused before anything is prepared, so these
  // failures leave nothing to release.
  if (!s) return kErrSessionNotAttached;
  TW_TRY(ctx.Err());
  // Copied out first because the same call below moves the batch away, and a reference into it
  // could then read an emptied string.
  const std::string operation_id = batch.operation_id;
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared, s->PrepareBatchContext(ctx, operation_id, std::move(batch)));
  binding b = v3Binding();
  // The session is compared too: a batch for a session other than the bound runtime's must not be
  // committed under that runtime's authority.
  if (b.exclusive && b.runtime && b.runtime->Session() == s) {
    // The generation is read at commit time, not when the batch was prepared, so a takeover in
    // between is taken into account.
    Result<session::Commit> c = b.runtime->CommitPreparedForExecution(execution_generation_.load(), prepared);
    // A refused commit leaves the prepared batch in our hands, so it is released before the error
    // is returned.
    if (!c.ok()) prepared.Release();
    return c;
  }
  return s->CommitPrepared(prepared);
}

std::string Controller::ProviderCacheSessionIdentity() {
  binding b = v3Binding();
  if (b.exclusive && b.runtime) {
    const session::SessionRef ref = b.runtime->Ref();
    // The zero bytes keep the parts apart: host "ab" with session "c" would otherwise equal host
    // "a" with session "bc". A new storage generation changes the identity even when the session
    // id stays the same.
    return std::string("session") + '\0' + ref.host_id + '\0' + ref.session_id + '\0' +
           b.runtime->Session()->StorageGeneration();
  }
  return bare_session_ ? bare_session_->ID() : std::string();
}

std::vector<std::shared_ptr<const provider::Message>> Controller::SessionMessageRecords() const {
  std::vector<std::shared_ptr<const provider::Message>> out;
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return out;
  // Moves the pointers into the result, so the messages themselves are shared and must not be
  // changed. Null entries are skipped.
  for (session::MessagePtr& m : s->ResumedConversation(s->DeriveMessages())) {
    if (m) out.push_back(std::move(m));
  }
  return out;
}

std::vector<provider::Message> Controller::SessionMessages() const {
  std::vector<provider::Message> out;
  std::shared_ptr<session::Session> s = boundSession();
  if (!s) return out;
  // Copies every message, unlike SessionMessageRecords, so the caller may change the result, at
  // the cost of duplicating a long history.
  for (const session::MessagePtr& m : s->ResumedConversation(s->DeriveMessages())) {
    if (m) out.push_back(*m);
  }
  return out;
}

}  // namespace tw::control
