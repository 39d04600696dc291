/*
 * Runs a user turn through two agents, a planner that submits a plan and an executor that carries
 * it out. Run announces the turn, lets the policy choose a route and either hands the input
 * straight to the executor or calls plan and then deliverPlan. From there the plan is executed,
 * put to the approver, or written into the executor's conversation with a note that nothing was
 * started. The planner keeps its own conversation, which planner_mu_ guards against a reset during
 * a planner run. The setters pass their value to whichever of the two agents exist.
 */
#include "agent/coordinator.h"

#include <vector>

#include "agent/context_budget.h"
#include "agent/planner_prompt.h"
#include "agent/subagent_registry.h"
#include "agent/submit_plan.h"
#include "agent/turn_context.h"
#include "attachment/types.h"
#include "base/clock.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tool/bindings.h"

namespace tw::agent {

namespace {

// Returned both when there is no planner agent and when its run ends without a submitted plan.
constexpr std::string_view kProtocolFailure =
    "planner protocol error: the planner finished without calling submit_plan";

// The planner agent's sink: its own turn framing is dropped (the coordinator
// reports the turn), everything else reaches the coordinator's sink marked
// "planner"; audit records pass through unchanged.
class plannerEventSink final : public event::Sink, public event::AuditForwarder {
 public:
  explicit plannerEventSink(event::SinkPtr inner) : event::AuditForwarder(std::move(inner)) {}
  void Emit(event::Event e) override {
    if (e.kind == event::Kind::kTurnStarted || e.kind == event::Kind::kTurnDone ||
        e.kind == event::Kind::kUserMessage) {
      return;
    }
    // A source that is already set is kept, so events labelled further down do not turn into
    // planner events.
    if (e.source.empty()) e.source = "planner";
    if (inner_) inner_->Emit(std::move(e));
  }
};

bool validRoute(std::string_view route) {
  return route == kRoutePlanOnly || route == kRouteExecutorOnly || route == kRoutePlanAndExecute ||
         route == kRoutePlanForApproval;
}

// Takes the first system message wherever it stands, and gives an empty string for a null session
// or one without such a message. The text is copied because the snapshot lives only as long as the
// loop.
std::string sessionSystemPrompt(const SessionPtr& session) {
  if (!session) return "";
  for (const provider::Message& m : session->Snapshot()) {
    if (m.role == "system") return std::string(m.content);
  }
  return "";
}

// The trailing part of a planner turn in a conversation rewritten during the
// turn: tool-calling or blank assistant messages and user messages that are
// not compaction summaries go, back to the first message of any other kind.
std::vector<provider::Message> trimFailedPlannerTail(std::vector<provider::Message> messages) {
  // For example, a compaction summary followed by a user message and an assistant message with a
  // tool call loses the last two, and the summary ends the loop.
  while (!messages.empty()) {
    const provider::Message& m = messages.back();
    const bool drop = (m.role == "assistant" && (!m.tool_calls.empty() || TrimSpace(m.content).empty())) ||
                      (m.role == "user" && !isCompactionSummary(m));
    if (!drop) break;
    messages.pop_back();
  }
  return messages;
}

}  // namespace

// A route other than the four constants becomes kRouteExecutorOnly, so a policy that answers with
// an unknown name skips planning and does not fail the turn. A blank reason becomes "default",
// which keeps the phase detail readable.
PlannerDecision normalizePlannerDecision(std::string_view route, std::string_view reason) {
  PlannerDecision d;
  d.Route = validRoute(route) ? std::string(route) : std::string(kRouteExecutorOnly);
  d.Reason = std::string(TrimSpace(reason));
  if (d.Reason.empty()) d.Reason = "default";
  return d;
}

std::shared_ptr<Agent> NewPlannerAgent(std::shared_ptr<provider::Provider> prov,
                                       std::shared_ptr<tool::Registry> registry, SessionPtr conversation,
                                       event::SinkPtr sink, AgentOptions options) {
  // These three are set after the caller's options arrive, so no caller can switch them off for a
  // planner. The agent also gets the registry that plannerExecutionRegistry returns, not the one
  // passed in.
  options.require_visible_final = true;
  options.read_only_execution = true;
  options.planner_mcp_execution = true;
  return Agent::New(std::move(prov), plannerExecutionRegistry(registry.get()), std::move(conversation), std::move(sink),
                    std::move(options));
}

std::shared_ptr<Coordinator> NewCoordinatorWithPlannerPolicy(std::shared_ptr<provider::Provider> planner,
                                                             SessionPtr planner_session,
                                                             std::shared_ptr<const provider::Pricing> planner_pricing,
                                                             std::shared_ptr<tool::Registry> planner_tools,
                                                             std::shared_ptr<Agent> executor, event::SinkPtr sink,
                                                             PlannerPolicy policy, double temperature,
                                                             AgentOptions settings) {
  auto c = std::make_shared<Coordinator>();
  // sink_ must not be null from here on, because the coordinator calls Emit on it without a check.
  c->sink_ = event::IsNilSink(sink) ? event::DiscardSink : std::move(sink);
  if (!planner_session) planner_session = NewSession("");
  // The prompt is remembered now so that ResetPlannerSession can start a new conversation with it
  // later.
  c->planner_system_ = sessionSystemPrompt(planner_session);
  // The planner, its pricing and its session are copied into the coordinator here because the
  // block below moves the same variables into the agent.
  c->planner_ = planner;
  c->planner_pricing_ = planner_pricing;
  c->executor_ = std::move(executor);
  c->temperature_ = temperature;
  c->policy_ = std::move(policy);
  c->planner_model_ref_ = std::string(TrimSpace(settings.model_ref));
  c->planner_session_ = planner_session;
  // Without planner tools no planner agent is made, and each route that needs a plan then ends
  // with kProtocolFailure.
  if (planner_tools) {
    settings.temperature = temperature;
    settings.pricing = std::move(planner_pricing);
    settings.usage_source = "planner";
    c->planner_agent_ = NewPlannerAgent(std::move(planner), std::move(planner_tools), std::move(planner_session),
                                        std::make_shared<plannerEventSink>(c->sink_), std::move(settings));
  }
  return c;
}

std::string Coordinator::providerName(const std::shared_ptr<provider::Provider>& prov) const {
  return prov ? prov->Name() : std::string();
}

void Coordinator::emitPhase(std::string_view text, std::string_view detail, std::string_view source) {
  event::Event e;
  e.kind = event::Kind::kPhase;
  e.text = std::string(text);
  e.detail = std::string(detail);
  e.source = std::string(source);
  sink_->Emit(std::move(e));
}

Error Coordinator::Run(const Context& parent, std::string_view input) {
  {
    event::Event e;
    e.kind = event::Kind::kTurnStarted;
    sink_->Emit(std::move(e));
  }
  Context ctx = parent;
  if (executor_) {
    SessionPtr conversation = executor_->Session();
    // The message id is fixed in the context before anything is announced, so that the later calls
    // of turnUserMessageID, here and in persistExecutorNoOp, work from the same identity.
    ctx = WithUserMessageIdentity(ctx, conversation, turnUserMessageID(ctx, conversation));
  }
  // A turn that the host started itself is not shown as a user message.
  if (inputMessageOrigin(ctx) != "host") {
    event::Event e;
    e.kind = event::Kind::kUserMessage;
    e.message_id = executor_ ? turnUserMessageID(ctx, executor_->Session()) : NewMessageID();
    e.text = RawUserInput(ctx, input);
    e.source = "executor";
    sink_->Emit(std::move(e));
  }
  // Drops the contract of an earlier turn, which would otherwise still be set when this turn goes
  // straight to the executor. execute sets the new one.
  if (executor_) executor_->SetPlanContract(nullptr);

  PlannerDecision decision;
  if (policy_) {
    PlannerDecision raw = policy_(ctx, input);
    decision = normalizePlannerDecision(raw.Route, raw.Reason);
  } else {
    decision.Route = std::string(kRoutePlanAndExecute);
    decision.Reason = "always_plan";
  }
  const std::string detail = Sprintf("planner route=%s reason=%s", decision.Route, decision.Reason);

  if (decision.Route == kRouteExecutorOnly) {
    emitPhase(providerName(executor_ ? executor_->ModelProvider() : nullptr) + " · executing", detail, "executor");
    if (!executor_) return Error::New("planner: no executor");
    return executor_->Run(ctx, input);
  }

  emitPhase(providerName(planner_) + " · planning", detail, "planner");
  // Only the planner runs without the goal lifecycle; deliverPlan gets the full context.
  const Context planner_ctx = tool::WithoutGoalLifecycle(ctx);
  Result<plannerOutcome> outcome = plan(planner_ctx, plannerTurnInput(input, decision.Route, decision.Reason));
  if (!outcome.ok()) {
    // The pause is replaced by a new error and not wrapped, so a caller does not take it for a
    // pause of the executor. Other errors stay wrapped and can still be inspected.
    if (isToolLoopPause(outcome.error())) {
      return Error::New("planner could not finalize before a safety boundary; no execution was started");
    }
    return Errorf("planner: %w", outcome.error());
  }
  return deliverPlan(ctx, input, decision.Route, *outcome);
}

Result<Coordinator::plannerOutcome> Coordinator::plan(const Context& parent, std::string_view planner_input) {
  // Held for the whole planner run, so ResetPlannerSession waits and cannot swap the conversation
  // between the snapshot and a rollback. The text event at the end is emitted under the lock too.
  std::lock_guard lock(planner_mu_);
  const Context marked = withPlannerTurnContext(parent);
  if (!planner_agent_) return Error::New(std::string(kProtocolFailure));
  SessionPtr conversation = planner_agent_->Session();
  const Session::Versioned before = conversation->snapshotWithVersion();
  // Undoes a failed turn. If the rewrite version has not moved, the snapshot from before the turn
  // is put back. If it has, the snapshot is out of date and restoring it would undo the rewrite,
  // so only the tail left by the failed turn is cut off.
  auto rollback = [&] {
    if (conversation->RewriteVersion() == before.rewrite_version) {
      conversation->Replace(before.messages.ToVector());
      return;
    }
    conversation->Replace(trimFailedPlannerTail(conversation->Snapshot().ToVector()));
  };
  // A fresh submission for each run means that a plan from an earlier turn cannot be mistaken for
  // this one. It travels to the planner's tools in the context and is read back after the run.
  auto submission = std::make_shared<PlanSubmission>();
  const Context ctx = WithPlanSubmission(marked, submission);
  if (Error err = planner_agent_->Run(ctx, planner_input)) {
    rollback();
    return err;
  }
  auto [recorded, present] = PlanSubmission::Plan(submission.get());
  // A run that ends without an error but also without a plan is a failure, whatever text the
  // planner wrote.
  if (!present) {
    rollback();
    return Error::New(std::string(kProtocolFailure));
  }
  const Transcript now = conversation->Snapshot();
  // The run may stop right after the submission, with a tool result or a tool call as the last
  // record. A plain assistant message then closes the turn, so the next planner input does not
  // follow an open one.
  if (now.empty() || now.back().role != "assistant" || !now.back().tool_calls.empty()) {
    provider::Message m;
    m.role = "assistant";
    m.content = "Plan submitted to the host.";
    if (Error err = planner_agent_->appendCommittedMessages(ctx, "planner-plan-submitted", {std::move(m)})) {
      rollback();
      return err;
    }
  }
  plannerOutcome out;
  // The text is rendered before the plan is moved out of recorded. Its message id is used for the
  // event below and again for the assistant message that noOpEnding stores.
  out.text = plancontract::Render(recorded);
  out.message_id = NewMessageID();
  out.plan = std::move(recorded);
  event::Event e;
  e.kind = event::Kind::kText;
  e.message_id = out.message_id;
  e.text = out.text;
  e.source = "planner";
  sink_->Emit(std::move(e));
  return out;
}

Error Coordinator::deliverPlan(const Context& ctx, std::string_view input, std::string_view route,
                               const plannerOutcome& outcome) {
  if (route == kRoutePlanOnly) {
    return noOpEnding(ctx, input, outcome,
                      "(The user explicitly requested a plan without execution; no action was started.)",
                      "Plan ready; the request explicitly excluded execution.");
  }
  // Either side can ask for approval: the route, or the plan itself through RequiresApproval. Only
  // when neither does is the plan executed at once.
  if (route != kRoutePlanForApproval && !outcome.plan.RequiresApproval) return execute(ctx, input, outcome);
  if (!approver_) {
    return noOpEnding(ctx, input, outcome,
                      "(The user requested planning before execution; no action was started without host approval.)",
                      "Plan ready; execution was not started without approval.");
  }
  // Tells a refusal from a finished execution, since both can come back without an error. The
  // callback captures locals by reference, so the approver has to call it before it returns.
  bool ran = false;
  Error err = approver_->RunWithPlannerApproval(ctx, outcome.text, [&](const Context& run_ctx) {
    ran = true;
    return execute(run_ctx, input, outcome);
  });
  // A cancelled turn also returns here, so it is not recorded as a plan that the user refused.
  if (err || ran || ctx.Done()) return err;
  return noOpEnding(ctx, input, outcome, "(The user did not approve this plan; execution was not started.)",
                    "Plan not approved; nothing was executed. Reply to continue.");
}

Error Coordinator::noOpEnding(const Context& ctx, std::string_view input, const plannerOutcome& outcome,
                              std::string_view note, std::string_view notice) {
  // The record comes first, so the notice appears only once the plan and its note are stored. The
  // note tells the executor in later turns that nothing was done.
  if (Error err = persistExecutorNoOp(ctx, input, outcome.text + "\n\n" + std::string(note), outcome.message_id)) {
    return err;
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = std::string(notice);
  e.source = "planner";
  sink_->Emit(std::move(e));
  return Error();
}

Error Coordinator::execute(const Context& ctx, std::string_view input, const plannerOutcome& outcome) {
  if (!executor_) return Error();
  // The contract has to be set before Run, which works under it. The phase carries no detail
  // because the planning phase has already reported the route and reason.
  executor_->SetPlanContract(&outcome.plan);
  emitPhase(providerName(executor_->ModelProvider()) + " · executing", "", "executor");
  const std::string tools = executorToolHandoffContext(executor_.get());
  return executor_->Run(ctx, formatHandoffWithDecision(input, outcome.text, "", "", {tools}));
}

// Writes the turn into the executor's conversation as a user and an assistant message without
// calling the model, so later turns can refer to the plan. Without an executor or a session there
// is nothing to write, and that counts as success.
Error Coordinator::persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view assistant_text,
                                       std::string_view message_id) {
  if (!executor_ || !executor_->Session()) return Error();
  provider::Message user;
  user.role = "user";
  user.id = turnUserMessageID(ctx, executor_->Session());
  user.origin = inputMessageOrigin(ctx);
  const std::string content = executor_->withTurnPreferences(input);
  const std::string raw = RawUserInput(ctx, input);
  user.content = content;
  // The raw text is stored only when the turn preferences or the context made the content differ
  // from what the user typed.
  if (raw != content) user.raw_content = raw;
  if (const std::vector<std::string>* images = UserImages(ctx)) user.images = *images;
  if (const std::vector<attachment::ImageInput>* inputs = UserImageInputs(ctx)) {
    user.image_inputs = attachment::CloneImageInputs(*inputs);
  }
  user.created_at = UnixMillis(RealClock().Now());
  // The user message goes in first; if that fails, no assistant message is written that would
  // answer nothing.
  Result<bool> appended = executor_->AppendTurnContextAndUserChecked(ctx, std::move(user));
  if (!appended.ok()) return appended.error();
  provider::Message assistant;
  assistant.role = "assistant";
  assistant.id = std::string(message_id);
  assistant.content = std::string(assistant_text);
  return executor_->appendCommittedMessages(ctx, "planner-noop-assistant", {std::move(assistant)});
}

void Coordinator::ResetPlannerSession() {
  std::lock_guard lock(planner_mu_);
  SessionPtr current = planner_agent_ ? planner_agent_->Session() : planner_session_;
  // The remembered prompt wins; the current conversation is searched only if that prompt is empty.
  // The coordinator and the agent must then hold the same new session.
  const std::string system = planner_system_.empty() ? sessionSystemPrompt(current) : planner_system_;
  planner_session_ = NewSession(system);
  if (planner_agent_) planner_agent_->SetSession(planner_session_);
}

void Coordinator::SetSink(event::SinkPtr sink) {
  // A null sink becomes the discarding one, as in the constructor function, and the executor gets
  // the sink without the planner's filter.
  sink_ = event::IsNilSink(sink) ? event::DiscardSink : std::move(sink);
  if (executor_) executor_->SetSink(sink_);
  // The planner keeps its filter, now over the new sink.
  if (planner_agent_) planner_agent_->SetSink(std::make_shared<plannerEventSink>(sink_));
}

void Coordinator::SetReasoningLanguage(std::string_view language) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetReasoningLanguage(language);
  }
}

void Coordinator::SetResponseLanguage(std::string_view language) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetResponseLanguage(language);
  }
}

void Coordinator::SetPlanMode(bool on) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetPlanMode(on);
  }
}

void Coordinator::SetConfigWriteApprover(std::shared_ptr<const tool::ConfigWriteApprover> approver) {
  // The pointer is copied for each agent and not moved, because a move would leave the second
  // agent with null.
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetConfigWriteApprover(approver);
  }
}

void Coordinator::SetAsker(std::shared_ptr<Asker> asker) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetAsker(asker);
  }
}

void Coordinator::SetWriteAccessGate(std::shared_ptr<WriteAccessGate> gate) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetWriteAccessGate(gate);
  }
}

void Coordinator::SetWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetWriteRoots(roots);
  }
}

void Coordinator::SetPermissionPresetProvider(std::function<std::string()> provider) {
  for (Agent* a : {planner_agent_.get(), executor_.get()}) {
    if (a) a->SetPermissionPresetProvider(provider);
  }
}

void Coordinator::SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver) {
  // Kept by the coordinator alone and read in deliverPlan. With null, a plan that needs approval
  // ends without execution.
  approver_ = std::move(approver);
}

}  // namespace tw::agent
