// Agent construction, setters, the turn start (Run, beginRunTurn), committed
// appends and turn phases.

#include "agent/agent.h"

#include <thread>

#include "agent/agent_internal.h"
#include "agent/response_language.h"
#include "agent/user_message_text.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "imageinput/imageinput.h"
#include "jobs/jobs.h"
#include "memory/queue.h"
#include "planmode/planmode.h"
#include "provider/opencode_go.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::agent {

namespace {

// Runs fn when it leaves scope.
class onExit {
 public:
  explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~onExit() {
    if (fn_) fn_();
  }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> fn_;
};

int64_t unixMillis(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

Agent::Agent() : impl_(std::make_unique<Impl>()) {}
Agent::~Agent() = default;

std::shared_ptr<Agent> Agent::New(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tool::Registry> tools,
                                  SessionPtr session, event::SinkPtr sink, AgentOptions options) {
  std::shared_ptr<Agent> a(new Agent());
  Impl& im = *a->impl_;
  if (options.compact_ratio <= 0) options.compact_ratio = 0.8;
  if (TrimSpace(options.max_steps_key).empty()) options.max_steps_key = "max_steps";
  if (options.reasoning_byte_limit == 0) options.reasoning_byte_limit = 8 * 1024 * 1024;
  if (options.task_budget.cost < 0) options.task_budget.cost = 0;
  if (options.task_budget.wall < Duration::zero()) options.task_budget.wall = Duration::zero();
  if (options.task_budget.tokens < 0) options.task_budget.tokens = 0;
  options.usage_source = std::string(TrimSpace(options.usage_source));
  if (options.usage_source.empty()) options.usage_source = "executor";
  options.model_ref = std::string(TrimSpace(options.model_ref));
  options.workspace_id = std::string(TrimSpace(options.workspace_id));
  options.workspace_root = std::string(TrimSpace(options.workspace_root));
  options.home_dir = std::string(TrimSpace(options.home_dir));
  options.state_root = std::string(TrimSpace(options.state_root));
  if (options.subagent_depth < 0) options.subagent_depth = 0;
  im.prov = std::move(prov);
  im.tools = std::move(tools);
  im.sink = event::IsNilSink(sink) ? event::DiscardSink : std::move(sink);
  im.gate = options.gate;
  im.checkpointer = options.session_checkpointer;
  im.clock = options.clock ? options.clock : &RealClock();
  im.conversation = session ? std::move(session) : std::make_shared<agent::Session>();
  im.ledger = std::make_shared<evidence::Ledger>();
  im.warn_state = missingReasoningWarnStateFor(options.missing_reasoning_state_dir);
  im.task_budget.limit = options.task_budget;
  if (options.image_input) {
    imageinput::Config ic = *options.image_input;
    im.image_service = imageinput::New(std::move(ic));
  }
  im.native_images = supportsNativeImages(im.prov.get());
  im.capability_ledger = options.capability_ledger;
  im.cfg = std::move(options);
  a->SetResponseLanguage(im.cfg.response_language);
  a->SetReasoningLanguage(im.cfg.reasoning_language);
  a->RestoreSessionContextMaintenance();
  a->bindCapabilityObservers();
  return a;
}

SessionPtr Agent::Session() const {
  std::lock_guard lock(impl_->sess_mu);
  return impl_->conversation;
}

std::shared_ptr<provider::Provider> Agent::ModelProvider() const {
  return impl_->prov;
}

std::shared_ptr<tool::Registry> Agent::Tools() const {
  return impl_->tools;
}

void Agent::SetSession(SessionPtr session) {
  {
    std::lock_guard lock(impl_->sess_mu);
    impl_->conversation = session ? std::move(session) : std::make_shared<agent::Session>();
    impl_->last_usage.reset();
  }
  impl_->ctx.reasoning_replay_strong_projection = 0;
  impl_->ctx.reasoning_replay_strong_projection_anchor.clear();
  {
    std::lock_guard lock(impl_->ctx.compaction_mu);
    impl_->ctx.compaction_state = CompactionState();
    impl_->ctx.checkpoint_state = "none";
    impl_->ctx.pending_commit.reset();
  }
  resetPinnedContextState();
  impl_->watch = missingReasoningWatch{};
  impl_->budget.output.reset();
  RestoreSessionContextMaintenance();
}

void Agent::SetTools(std::shared_ptr<tool::Registry> tools) {
  impl_->tools = std::move(tools);
  bindCapabilityObservers();
}

void Agent::SetGate(std::shared_ptr<Gate> gate) {
  std::unique_lock lock(impl_->gate_mu);
  impl_->gate = std::move(gate);
}

void Agent::SetSink(event::SinkPtr sink) {
  impl_->sink = event::IsNilSink(sink) ? event::DiscardSink : std::move(sink);
}

void Agent::SetSessionCheckpointer(std::shared_ptr<SessionCheckpointer> checkpointer) {
  impl_->checkpointer = std::move(checkpointer);
  RestoreSessionContextMaintenance();
}

void Agent::SetMutationObserver(std::shared_ptr<checkpoint::MutationObserver> observer) {
  std::lock_guard lock(impl_->observer_mu);
  impl_->cfg.mutation_observer = std::move(observer);
}

std::shared_ptr<checkpoint::MutationObserver> Agent::MutationObserver() const {
  std::lock_guard lock(impl_->observer_mu);
  return impl_->cfg.mutation_observer;
}

void Agent::SetMemoryQueue(std::shared_ptr<memory::Queue> queue) {
  impl_->cfg.memory_queue = std::move(queue);
}

void Agent::SetPlanContract(const plancontract::Plan* plan) {
  std::lock_guard lock(impl_->sess_mu);
  if (plan) {
    impl_->plan_contract = *plan;
  } else {
    impl_->plan_contract.reset();
  }
}

std::shared_ptr<evidence::Ledger> Agent::Ledger() const {
  std::lock_guard lock(impl_->ledger_mu);
  return impl_->ledger;
}

void Agent::RestartLedger() {
  std::lock_guard lock(impl_->ledger_mu);
  impl_->ledger = std::make_shared<evidence::Ledger>();
}

std::optional<provider::Usage> Agent::LastUsage() const {
  std::lock_guard lock(impl_->sess_mu);
  return impl_->last_usage;
}

std::pair<int64_t, int64_t> Agent::SessionCache() const {
  std::lock_guard lock(impl_->sess_mu);
  return {impl_->session_hit.load(), impl_->session_miss.load()};
}

std::string Agent::withTurnPreferences(std::string_view text) const {
  std::string response;
  std::string reasoning;
  {
    std::lock_guard lock(impl_->lang_mu);
    response = impl_->response_language;
    reasoning = impl_->reasoning_language;
  }
  std::string wrapped = WithResponseLanguage(text, response);
  return WithReasoningLanguageForSource(wrapped, reasoning, wrapped);
}

Context Agent::withLanguagePreferences(const Context& ctx) const {
  std::lock_guard lock(impl_->lang_mu);
  return WithReasoningLanguagePreference(WithResponseLanguagePreference(ctx, impl_->response_language),
                                         impl_->reasoning_language);
}

void Agent::SetResponseLanguage(std::string_view language) {
  std::lock_guard lock(impl_->lang_mu);
  impl_->response_language = NormalizeResponseLanguage(language);
}

void Agent::SetReasoningLanguage(std::string_view language) {
  std::lock_guard lock(impl_->lang_mu);
  impl_->reasoning_language = NormalizeReasoningLanguage(language);
}

event::SinkPtr Agent::sink() const {
  return impl_->sink;
}

Context Agent::withAgentContext(const Context& ctx) const {
  Context c = impl_->cfg.jobs ? jobs::WithManager(ctx, impl_->cfg.jobs) : jobs::WithoutManager(ctx);
  c = impl_->cfg.memory_queue ? memory::WithQueue(c, impl_->cfg.memory_queue) : memory::WithoutQueue(c);
  return planmode::WithActive(c, plan_mode_.load());
}

// ---------------------------------------------------------------------------
// Turn phases.

void Agent::emitTurnPhase(std::string_view name) {
  if (name.empty()) return;
  MonoTime now = impl_->clock->Monotonic();
  recordOpenPhase(now);
  impl_->turn.phase.last = std::string(name);
  impl_->turn.phase.at = now;
  event::Event e;
  e.kind = event::Kind::kTurnPhase;
  e.phase_name = std::string(name);
  e.text = std::string(name);
  sink()->Emit(std::move(e));
}

void Agent::recordOpenPhase(MonoTime now) {
  auto& ph = impl_->turn.phase;
  if (!ph.at || !impl_->cfg.capability_audit) return;
  std::string_view audit;
  if (ph.last == "working") {
    audit = "provider";
  } else if (ph.last == "checking" || ph.last == "verifying") {
    audit = "tool";
  } else if (ph.last == "reviewing") {
    audit = "review";
  }
  if (audit.empty()) return;
  impl_->cfg.capability_audit->RecordPhaseMs(
      audit, std::chrono::duration_cast<std::chrono::milliseconds>(now - *ph.at).count());
}

void Agent::closeTurnPhase() {
  recordOpenPhase(impl_->clock->Monotonic());
  impl_->turn.phase.last.clear();
  impl_->turn.phase.at.reset();
}

// ---------------------------------------------------------------------------
// Run.

Error Agent::Run(const Context& ctx, std::string_view input) {
  return runImpl(ctx, input);
}

Error Agent::runImpl(const Context& parent, std::string_view input) {
  Impl& im = *impl_;
  // A recovery turn whose record is gone or stale ends before anything is
  // appended.
  if (Error err = prepareProtocolRecovery(parent)) return err;
  restoreProtocolProjection();
  Context ctx = withProviderCacheSession(parent);
  // The pinned files staged for this turn become at most one revision,
  // committed with the user's message.
  Result<pinnedRevisionPlan> plan = preparePinnedRevision();
  if (!plan.ok()) return plan.error();
  im.ctx.turn_plan = std::move(*plan);
  im.ctx.session_context = turnContextDiagnostics{};
  protocol_run_seq_.fetch_add(1);
  // Guidance still queued when the run ends, in any way, is recorded.
  onExit flush_steers([this] { flushSteerQueue(); });
  openSteerIntake();

  std::optional<onExit> end_run;
  if (im.cfg.workspace_lease) {
    im.cfg.workspace_lease->BeginRun();
    end_run.emplace([lease = im.cfg.workspace_lease] { lease->EndRun(); });
  }
  MonoTime start = im.clock->Monotonic();
  Clock* clock = im.clock;
  auto work_ms = [clock, start]() -> int64_t {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Monotonic() - start).count();
    return ms < 1 ? 1 : ms;
  };

  Error result;
  // Background job evidence is committed only after a turn without error.
  // A flag, not `result`: a returned local may already have been moved
  // from when the exit handlers run.
  bool succeeded = false;
  onExit commit_jobs([this, &succeeded] {
    if (!succeeded || !impl_->cfg.jobs) return;
    for (const evidence::BackgroundLease& l : Ledger()->BackgroundLeases()) {
      impl_->cfg.jobs->CommitEvidenceForSession(l.session, l.job_id);
    }
  });
  onExit clear_active([this] { active_turn_created_at_.store(0); });
  onExit delivery_checkpoint([this] { updateDeliveryCheckpoint(); });

  std::string raw;
  if ((result = interceptAgentStart(ctx))) return result;
  if ((result = beginRunTurn(ctx, input, &raw))) return result;
  im.turn.run_max_steps = im.cfg.max_steps;
  im.turn.run_max_steps_key = im.cfg.max_steps_key;
  im.turn.work_duration_ms = work_ms;

  Context turn_ctx = runtimepolicy::WithContext(ctx, im.turn.constraints);
  runtimepolicy::InheritedExecutionContext inherited;
  inherited.constraints = im.turn.constraints;
  inherited.plan_read_only = plan_mode_.load() || im.cfg.read_only_execution;
  turn_ctx = runtimepolicy::WithInherited(turn_ctx, std::move(inherited));
  // Tool-list changes servers announce during the loop reach this agent.
  onExit end_mcp_observer(activateMCPListObserver());
  result = runToolLoop(turn_ctx);
  succeeded = !result;
  if (const int64_t skipped = im.turn.skipped_stream_events; skipped > 0) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = skipped == 1 ? std::string("the provider sent 1 malformed stream event; it was skipped")
                          : Sprintf("the provider sent %d malformed stream events; they were skipped",
                                    static_cast<long long>(skipped));
    sink()->Emit(std::move(e));
  }
  return result;
}

std::string boundedRecoveryTaskSummary(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (count == 800) return std::string(t.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(t);
}

Error Agent::beginRunTurn(const Context& ctx, std::string_view input, std::string* raw_out) {
  Impl& im = *impl_;
  std::string raw = RawUserInput(ctx, input);
  *raw_out = raw;

  // Parallel calls of the previous turn: wait up to 15 s for them.
  if (im.stragglers.load() != 0) {
    MonoTime until = im.clock->Monotonic() + std::chrono::seconds(15);
    while (im.stragglers.load() > 0 && im.clock->Monotonic() < until && !ctx.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  im.turn = turnRuntime{};
  beginReadRun();
  im.task.report.reset();
  im.turn.budget.started = im.clock->Now();
  // Every turn starts a new task, and with it a fresh task budget, except
  // a further turn of the delivery scope the task already runs.
  if (auto [scope, in_scope] = DeliveryExecutionScopeFromContext(ctx); !in_scope || scope.id != im.task.scope_id) {
    ResetTaskBudget();
  }

  beginDeliveryScope(ctx);
  leasePendingBackgroundEvidence(ctx);

  im.turn.turn_input = im.cfg.classifier_task_text;
  if (TrimSpace(im.turn.turn_input).empty()) im.turn.turn_input = raw;
  if (auto [scope, in_scope] = DeliveryExecutionScopeFromContext(ctx);
      in_scope && !TrimSpace(scope.task_text).empty()) {
    im.turn.turn_input = scope.task_text;
  }
  im.turn.recovery_task_summary = boundedRecoveryTaskSummary(im.turn.turn_input);

  if (std::optional<runtimepolicy::Constraints> c = runtimepolicy::FromContext(ctx)) {
    im.turn.constraints = *c;
  } else {
    im.turn.constraints = runtimepolicy::ParseConstraints(runtimepolicy::StripQuotedConstraints(im.turn.turn_input));
    if (plan_mode_.load()) {
      im.turn.constraints.plan_mode_read_only = true;
      im.turn.constraints.forbid_mutation = true;
    }
  }
  if (!im.cfg.read_only_execution) {
    std::optional<runtimepolicy::InheritedExecutionContext> inh = runtimepolicy::InheritedFromContext(ctx);
    if (!inh) inh = im.cfg.inherited_execution;
    if (inh) {
      runtimepolicy::Constraints& c = im.turn.constraints;
      const runtimepolicy::Constraints& p = inh->constraints;
      c.forbid_mutation = c.forbid_mutation || p.forbid_mutation;
      c.forbid_tests = c.forbid_tests || p.forbid_tests;
      c.forbid_external = c.forbid_external || p.forbid_external;
      if (p.plan_mode_read_only || inh->plan_read_only) c.plan_mode_read_only = c.forbid_mutation = true;
      if (c.allowed_checks.empty() && !p.allowed_checks.empty()) c.allowed_checks = p.allowed_checks;
      if (c.rebuild_paths.empty() && !p.rebuild_paths.empty()) c.rebuild_paths = p.rebuild_paths;
    }
  }
  im.turn.engine = runtimepolicy::NewTurnEngine(im.turn.constraints);

  ensureUnreplayableHistoryRecovery();
  std::string text(input);
  if (std::optional<provider::InterruptedTurnRecovery> rec = pendingInterruptedRecovery()) {
    text = interruptedRecoveryBlock(rec) + "\n\n" + text;
  }

  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  sink()->Emit(std::move(started));
  emitTurnPhase("working");

  std::string wrapped = withTurnPreferences(text);
  int64_t created = unixMillis(*im.clock);
  active_turn_created_at_.store(created);

  provider::Message user;
  user.role = "user";
  user.id = turnUserMessageID(ctx, Session());
  user.origin = inputMessageOrigin(ctx);
  user.content = wrapped;
  user.raw_content = raw.empty() ? im.turn.turn_input : raw;
  user.created_at = created;
  // The turn's images: stored inputs take the place of image values.
  if (const std::vector<attachment::ImageInput>* inputs = UserImageInputs(ctx); inputs && !inputs->empty()) {
    user.image_inputs = attachment::CloneImageInputs(*inputs);
  } else if (const std::vector<std::string>* images = UserImages(ctx)) {
    user.images = *images;
  }
  if (const provider::VisionSummary* summary = VisionSummaryOf(ctx)) user.vision_summary = *summary;
  if (Error err = user.ValidateImageFields()) return err;
  provider::Message admitted = user;
  pinnedRevisionPlan plan = im.ctx.turn_plan ? std::move(*im.ctx.turn_plan) : pinnedRevisionPlan{};
  im.ctx.turn_plan.reset();
  if (Error err = appendPinnedRevisionAndUser(ctx, plan, std::move(user))) return err;
  admitUserMessage(ctx, admitted);
  im.turn.input = wrapped;
  return Error();
}

}  // namespace tw::agent
