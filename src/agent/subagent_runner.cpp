// The subagent runner: one delegated task run end to end as a child run,
// checked, budgeted, recorded, scheduled, run and finished with its outcome.

#include <exception>

#include "agent/dispatch.h"
#include "agent/subagent_lifecycle.h"
#include "agent/subagent_progress.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_result.h"
#include "agent/subagent_scheduler.h"
#include "agent/subagent_store.h"
#include "base/strings.h"
#include "checkpoint/observer.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "memory/queue.h"
#include "planmode/planmode.h"
#include "tool/bindings.h"
#include "tool/registry.h"

namespace tw::agent {

// Stands in wherever a runner's own prompt is blank; a profile with a blank prompt is refused
// instead.
const std::string_view kDefaultSubagentSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\nUse the provided tools to "
    "investigate or act. For MCP, use the stable use_capability\nproxy (list → inspect → call); do not expect direct "
    "mcp__* tool schemas. Return a\nsingle final answer that is concise and self-contained — the parent will see "
    "only\nthat answer, not your tool calls or reasoning. If you need to ask for clarification,\nfail with a precise "
    "question instead of guessing.";

namespace {

// Set by withForcedReadOnlySpawn and read by forceReadOnlySpawn; an absent value means not forced.
const ContextKey<bool> kForcedReadOnlySpawnKey{"agent.forcedReadOnlySpawn"};

// Rethrows the exception to learn its type, so it needs a non-null pointer; callers pass
// std::current_exception() from inside a catch block.
std::string runnerPanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool runnerCallPlanMode(const Context& ctx) {
  std::optional<CallContextInfo> call = CallContext(ctx);
  // Without a call context the answer is false.
  return call && call->plan_mode;
}

}  // namespace

SubagentRunner::SubagentRunner(std::shared_ptr<tool::Registry> parent, std::shared_ptr<sandbox::WritableRootSet> roots,
                               std::shared_ptr<SubagentStore> store)
    : parent_(std::move(parent)), roots_(std::move(roots)), store_(std::move(store)) {
  // A runner built directly has the default prompt but no scheduler, so its runs start without
  // waiting for a slot. NewSubagentRunner adds one.
  opts_.sys_prompt = std::string(kDefaultSubagentSystemPrompt);
}

SubagentRunner::~SubagentRunner() = default;

std::shared_ptr<SubagentRunner> NewSubagentRunner(SubagentRunnerOptions options) {
  auto r = std::make_shared<SubagentRunner>(options.parent_reg, nullptr, nullptr);
  if (TrimSpace(options.sys_prompt).empty()) options.sys_prompt = std::string(kDefaultSubagentSystemPrompt);
  // Copied out before the options are moved into opts_ on the next line.
  r->hooks_for_session_ = options.hooks_for_session;
  r->opts_ = std::move(options);
  // This bound belongs to this runner alone. Runners that should share one limit and one writer
  // slot must be given the same scheduler through WithScheduler.
  r->scheduler_ = NewSubagentScheduler(6);
  return r;
}

SubagentRunner& SubagentRunner::WithTranscripts(std::shared_ptr<SubagentStore> store, std::string_view workspace_root,
                                                std::string_view base_model, std::string_view base_effort) {
  store_ = std::move(store);
  // Trimming makes a blank value empty, which is what effectiveIdentity and usageModelRef test
  // for.
  workspace_root_ = std::string(TrimSpace(workspace_root));
  base_model_ = std::string(TrimSpace(base_model));
  base_effort_ = std::string(TrimSpace(base_effort));
  return *this;
}
SubagentRunner& SubagentRunner::WithTranscriptIdentityResolver(
    std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)> fn) {
  // Once set, this function decides the recorded identity alone, and the base model and effort no
  // longer fill gaps in effectiveIdentity.
  identity_profile_ = std::move(fn);
  return *this;
}
SubagentRunner& SubagentRunner::WithAblation(ablation::Set set) {
  ablation_ = std::move(set);
  return *this;
}
SubagentRunner& SubagentRunner::WithWorkspaceLease(std::shared_ptr<workspacelease::Owner> lease) {
  workspace_lease_ = std::move(lease);
  return *this;
}
SubagentRunner& SubagentRunner::WithScheduler(std::shared_ptr<SubagentScheduler> scheduler) {
  // A null scheduler turns admission control off: RunProfileSpec then skips acquiring a slot.
  scheduler_ = std::move(scheduler);
  return *this;
}
SubagentRunner& SubagentRunner::WithProfileLookup(ProfileLookup lookup) {
  profile_lookup_ = std::move(lookup);
  return *this;
}
SubagentRunner& SubagentRunner::WithProfileConfigResolvers(std::function<std::string(const std::string&)> model,
                                                           std::function<std::string(const std::string&)> effort) {
  profile_config_model_ = std::move(model);
  profile_config_effort_ = std::move(effort);
  return *this;
}
SubagentRunner& SubagentRunner::WithProfileDefaults(std::string_view model, std::string_view effort) {
  profile_default_model_ = std::string(model);
  profile_default_effort_ = std::string(effort);
  // The flag, not the content, makes these defaults count. Even empty strings given here replace
  // the general subagent model and effort for profile runs.
  has_profile_defaults_ = true;
  return *this;
}
SubagentRunner& SubagentRunner::WithWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots) {
  roots_ = std::move(roots);
  return *this;
}
SubagentRunner& SubagentRunner::WithMutationObserver(std::shared_ptr<checkpoint::MutationObserver> observer) {
  mutation_observer_ = std::move(observer);
  return *this;
}
SubagentRunner& SubagentRunner::WithImageRequestResolver(std::shared_ptr<ImageRequestResolver> resolver) {
  opts_.image_resolver = std::move(resolver);
  return *this;
}

SubagentRunner& SubagentRunner::WithMCPCapabilityRuntime(std::shared_ptr<capability::MCPCapabilityRuntime> runtime) {
  mcp_runtime_ = std::move(runtime);
  return *this;
}

std::shared_ptr<ToolHooks> SubagentRunner::sessionHooks(const std::string& id) const {
  return hooks_for_session_ ? hooks_for_session_(id) : nullptr;
}

// ---------------------------------------------------------------------------
// Context rules.

Context withForcedReadOnlySpawn(const Context& ctx) {
  return WithValue(ctx, kForcedReadOnlySpawnKey, true);
}

// Any one of the four sources is enough, and none can lift what another demands: the forced mark,
// the caller's plan mode, an active plan mode in the context, or a read-only execution ceiling.
bool forceReadOnlySpawn(const Context& ctx) {
  if (const bool* forced = ctx.Value(kForcedReadOnlySpawnKey); forced && *forced) return true;
  if (runnerCallPlanMode(ctx)) return true;
  if (planmode::Active(ctx)) return true;
  return tool::ExecutionCeiling(ctx) == "read-only";
}

bool SubagentRunner::writableRun(const ProfileExecSpec& spec) const {
  // Decides whether a run must hold the writer slot. A read-only grant alone does not settle it,
  // because the session's tool hooks may change files themselves.
  if (!spec.grant.read_only) return true;
  if (!hooks_for_session_) return false;
  std::shared_ptr<ToolHooks> hooks = hooks_for_session_("subagent:admission");
  if (!hooks) return false;
  auto* reporter = dynamic_cast<toolMutationHookReporter*>(hooks.get());
  // Hooks that cannot report whether they mutate are taken to do so, which costs some concurrency
  // but keeps writers apart.
  return !reporter || reporter->ToolMutationHooksEnabled();
}

Result<int> SubagentRunner::nextSubagentDepth(const Context& ctx) const {
  // Only one level of delegation exists: a caller at depth 0 gets a child at depth 1, and a caller
  // already at depth 1 is refused.
  if (SubagentDepth(ctx) < 1) return 1;
  return Error::New("subagents cannot delegate");
}

std::string subagentRecoveryTaskID(const Context& ctx, std::string_view ref) {
  // Prefers the run's own reference, so sa_1 gives "subagent:sa_1". An in-memory run may have none
  // and falls back to the parent call's id, then to the bare word, which is not unique between
  // runs.
  if (std::string_view r = TrimSpace(ref); !r.empty()) return "subagent:" + std::string(r);
  if (std::optional<CallContextInfo> call = CallContext(ctx)) {
    if (std::string_view id = TrimSpace(call->parent_id); !id.empty()) return "subagent:" + std::string(id);
  }
  return "subagent";
}

Context childToolIdentityContext(const Context& ctx) {
  // The schemas hashed into a run's identity are taken for this context, so the parent's goal
  // lifecycle, memory queue and job manager are removed first. Plan mode is set from the caller's
  // call context.
  Context c = tool::WithoutGoalLifecycle(ctx);
  c = memory::WithoutQueue(c);
  c = jobs::WithoutManager(c);
  return planmode::WithActive(c, runnerCallPlanMode(ctx));
}

event::SinkPtr subSink(const Context& ctx) {
  std::optional<CallContextInfo> call = CallContext(ctx);
  // Without a usable sink the events are dropped, so callers never have to handle a null sink.
  if (!call || event::IsNilSink(call->sink)) return event::DiscardSink;
  // A call context whose sink already nests under this very id (a
  // spawn_agents task's) is not nested a second time.
  if (auto* nested = dynamic_cast<nestedSink*>(call->sink.get()); nested && nested->parentID() == call->parent_id) {
    return call->sink;
  }
  // Tags the child's events with the parent call's id on their way to the parent's sink.
  return std::make_shared<nestedSink>(call->parent_id, call->sink);
}

// ---------------------------------------------------------------------------
// Identity.

std::pair<std::string, std::string> SubagentRunner::effectiveIdentity(const std::string& model,
                                                                      const std::string& effort) const {
  // The resolver's answer is final: an empty model or effort from it is not replaced by the base
  // values.
  if (identity_profile_) {
    auto [m, e] = identity_profile_(model, effort);
    return {std::string(TrimSpace(m)), std::string(TrimSpace(e))};
  }
  std::string m(TrimSpace(model));
  if (m.empty()) m = base_model_;
  std::string e(TrimSpace(effort));
  if (e.empty()) e = base_effort_;
  return {m, e};
}

std::string SubagentRunner::usageModelRef(const std::string& model, const std::string& effort) const {
  auto [m, e] = effectiveIdentity(model, effort);
  if (!m.empty()) return m;
  // Reached only when the effective model is empty. Without a resolver that already means both
  // model and base_model_ are blank, leaving subagent_model; with a resolver the earlier two can
  // still supply a name. The result is empty if all three are blank.
  for (const std::string* v : {&model, &base_model_, &opts_.subagent_model}) {
    if (!TrimSpace(*v).empty()) return *v;
  }
  return {};
}

Result<subSessionRuntime> SubagentRunner::resolveSubSessionRuntime(const std::string& model,
                                                                   const std::string& effort) const {
  // Starts from the parent's provider, pricing and context window. They are replaced only when a
  // model or effort is named and a resolver exists; a resolver error ends the call instead of
  // falling back to the parent's provider.
  subSessionRuntime out{opts_.prov, opts_.pricing, opts_.context_window};
  if (opts_.resolve_provider && (!model.empty() || !effort.empty())) {
    TW_ASSIGN_OR_RETURN(out, opts_.resolve_provider(model, effort));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Specs.

Result<ProfileExecSpec> SubagentRunner::buildTaskSpec(const Context& ctx, std::string_view objective,
                                                      std::string_view description, std::string_view profile,
                                                      const taskRequest& request) const {
  // Combines the call's arguments with an optional profile. The plain task settings are written
  // first and a profile then overwrites the name, kind and prompt. Its tool list is kept apart
  // from the call's, since RunProfileSpec intersects the two.
  ProfileExecSpec spec;
  spec.worker.kind = "task";
  spec.worker.name = "task";
  spec.task.objective = std::string(objective);
  spec.task.description = std::string(description);
  spec.worker.system_prompt = opts_.sys_prompt;
  spec.grant.call_tools = request.tools;
  spec.context.continue_from = std::string(TrimSpace(request.continue_from));
  spec.sched.max_steps = request.max_steps;
  spec.sched.run_in_background = request.run_in_background;
  // A nested spec is still built here; the depth check or the scheduler refuses it when it runs.
  spec.sched.nested = SubagentDepth(ctx) > 0;
  // Read-only restrictions add up: the request, plan mode or the profile can each impose one, and
  // none can remove it.
  bool read_only = request.read_only || runnerCallPlanMode(ctx);
  std::optional<ProfileDefinition> def;
  const std::string name(TrimSpace(profile));
  if (!name.empty()) {
    TW_ASSIGN_OR_RETURN(ProfileDefinition d, ResolveProfileDefinition(profile_lookup_, name));
    spec.worker.name = d.Name;
    spec.worker.profile = d.Name;
    spec.worker.kind = "skill";
    spec.worker.system_prompt = d.Body;
    // Marks the prompt as the profile's own, so RunProfileSpec reports a blank body as an error
    // rather than quietly running with the default prompt.
    spec.worker.use_profile_prompt = true;
    spec.grant.profile_tools = d.AllowedTools;
    read_only = read_only || d.ReadOnly;
    def = std::move(d);
  }
  const std::string configured_model = (!name.empty() && profile_config_model_) ? profile_config_model_(name) : "";
  const std::string configured_effort = (!name.empty() && profile_config_effort_) ? profile_config_effort_(name) : "";
  // Profile defaults apply only to a run that names a profile; a plain task uses the general
  // subagent defaults even when profile defaults are set.
  const bool profile_run = !name.empty() && has_profile_defaults_;
  const std::string& default_model = profile_run ? profile_default_model_ : opts_.subagent_model;
  const std::string& default_effort = profile_run ? profile_default_effort_ : opts_.subagent_effort;
  // Four sources are offered for each value: the configuration for this profile name, the request,
  // the profile definition and the default chosen above.
  auto [model, effort] =
      ResolveModelEffort(configured_model, configured_effort, request.model, request.effort, def ? def->Model : "",
                         def ? def->Effort : "", default_model, default_effort);
  spec.worker.model = std::move(model);
  spec.worker.effort = std::move(effort);
  if (!request.write_paths.empty()) return Error::New("write_paths is retired; writable subagents run serially");
  spec.grant.read_only = read_only;
  // A writable run is granted the whole workspace, while a read-only one keeps the empty default
  // set.
  if (!read_only) spec.grant.write_paths = WritePathSet{true, workspace_root_};
  return spec;
}

Result<std::unique_ptr<SubagentRun>> SubagentRunner::prepareTranscriptRunWithPrompt(
    const Context& ctx, const std::shared_ptr<tool::Registry>& registry, const std::string& model,
    const std::string& effort, const std::string& parent_session_arg, const std::string& parent_tool_call_id,
    const std::string& continue_from_arg, const std::string& system_prompt, const std::string& kind,
    const std::string& name) const {
  const std::string continue_from(TrimSpace(continue_from_arg));
  const std::string parent_session(TrimSpace(parent_session_arg));
  const std::string prompt = !system_prompt.empty() ? system_prompt : opts_.sys_prompt;
  // No parent session means there is nothing to attach a stored record to, so the run lives in
  // memory only and needs no store. RunProfileSpec uses this for ephemeral specs by passing an
  // empty session.
  if (parent_session.empty()) {
    if (!continue_from.empty()) {
      return Error::New("subagent continuation requires a persisted session; none is active in this run");
    }
    return SubagentRun::InMemory(NewSession(prompt));
  }
  if (!store_) return Error::New("subagent transcript store is required");
  auto [m, e] = effectiveIdentity(model, effort);
  if (!continue_from.empty()) return Error::New("continue_from is retired; start a fresh subagent");
  SubagentSpec s;
  s.Kind = kind.empty() ? "task" : kind;
  s.Name = name.empty() ? "task" : name;
  s.WorkspaceRoot = workspace_root_;
  s.ParentSession = parent_session;
  s.ParentToolCallID = parent_tool_call_id;
  s.SystemPrompt = prompt;
  s.Registry = registry;
  // The tool hash is taken for the child's view of the context, not the parent's, so it does not
  // depend on parent-only services.
  s.ToolContext = childToolIdentityContext(ctx);
  s.Model = m;
  s.Effort = e;
  s.ResumedFrom = continue_from;
  return store_->PrepareFresh(s);
}

// ---------------------------------------------------------------------------
// A run.

std::pair<std::string, Error> SubagentRunner::RunProfileSpec(const Context& ctx, ProfileExecSpec spec) const {
  // Refused before the tracker exists, so such a call reports no progress at all.
  if (spec.sched.run_in_background || !spec.context.continue_from.empty()) {
    return {"", Error::New("background and continuation are retired; use spawn_agents")};
  }
  // Can only tighten the grant; a spec that is already read-only stays so in any context.
  if (forceReadOnlySpawn(ctx)) spec.grant.read_only = true;

  std::shared_ptr<subagentProgressTracker> tracker = subagentProgressTracker::New(ctx, subSink(ctx));
  std::string text;
  Error err;
  try {
    tracker->queued();
    // The lambda turns each early return into one text and error pair, so every outcome, including
    // a refusal before the run exists, reaches tracker->finish below.
    std::tie(text, err) = [&]() -> std::pair<std::string, Error> {
      if (TrimSpace(spec.task.objective).empty()) return {"", Error::New("prompt is required")};
      if (TrimSpace(spec.worker.system_prompt).empty()) {
        if (spec.worker.use_profile_prompt) return {"", Error::New("profile system prompt is empty")};
        spec.worker.system_prompt = opts_.sys_prompt;
      }
      // Takes the spec by pointer and returns the context that the rest of the run must use in
      // place of ctx.
      auto [run_ctx_base, max_steps] = childMaxStepsForSpec(ctx, &spec);
      Result<int> depth = nextSubagentDepth(run_ctx_base);
      if (!depth.ok()) return {"", depth.error()};
      Result<std::vector<std::string>> allowed =
          IntersectToolLists(parent_.get(), spec.grant.profile_tools, spec.grant.call_tools);
      if (!allowed.ok()) return {"", allowed.error()};
      Result<childTools> tools = buildSubagentRegistry(*allowed, *depth, spec);
      if (!tools.ok()) return {"", tools.error()};
      const std::string model_ref = usageModelRef(spec.worker.model, spec.worker.effort);
      std::optional<CallContextInfo> call = CallContext(run_ctx_base);
      const std::string parent_call = call ? call->parent_id : std::string();
      event::SinkPtr parent_sink = call ? call->sink : nullptr;
      // An ephemeral spec hides the parent session, which makes prepareTranscriptRunWithPrompt
      // choose an in-memory run.
      const std::string parent_session = spec.context.ephemeral ? std::string() : ParentSession(run_ctx_base);
      Result<std::unique_ptr<SubagentRun>> prepared = prepareTranscriptRunWithPrompt(
          run_ctx_base, tools->registry, spec.worker.model, spec.worker.effort, parent_session, parent_call,
          spec.context.continue_from, spec.worker.system_prompt, spec.worker.kind, spec.worker.name);
      if (!prepared.ok()) return {"", prepared.error()};
      std::unique_ptr<SubagentRun> run = std::move(*prepared);
      // From here on the run can be cancelled by itself; release_run_ctx must be called once it
      // has ended.
      auto [run_ctx, release_run_ctx] = run->CancellableContext(run_ctx_base);

      // The finishing step: the outcome persisted, the terminal lifecycle
      // record, the run context and the slot released, on every path.
      std::function<void()> release_slot = [] {};
      std::string answer;
      Error child_err;
      // Past this point a run exists and has to be finished, so failures are collected in
      // child_err rather than returned from the outer lambda.
      try {
        child_err = [&]() -> Error {
          // Resolved before child_created is emitted and before a slot is taken, so an unusable
          // model fails without waiting in the queue.
          Result<subSessionRuntime> rt = resolveSubSessionRuntime(spec.worker.model, spec.worker.effort);
          if (!rt.ok()) return Errorf("sub-agent profile: %w", rt.error());
          emitSubagentLifecycle(parent_sink, "child_created", parent_call, spec.worker.name, run.get(), model_ref,
                                spec.worker.effort, nullptr);
          const bool writer = writableRun(spec);
          std::string label = spec.task.description;
          if (TrimSpace(label).empty()) label = spec.worker.name;
          if (TrimSpace(label).empty()) label = "task";
          const std::string recovery_id = subagentRecoveryTaskID(run_ctx, run->Ref);
          std::shared_ptr<checkpoint::MutationObserver> observer;
          // The child gets its own observer, bound to its recovery id and the parent's ownership
          // turn.
          if (mutation_observer_) {
            observer = mutation_observer_->CloneForSubagent(recovery_id, mutation_observer_->OwnershipTurn(), false);
          }
          // Waits for the earlier writer before queuing. Holding a slot during this wait could
          // starve the very run being waited for.
          if (spec.sched.after_writer) TW_TRY(spec.sched.after_writer->Wait(run_ctx));
          if (scheduler_) {
            SubagentScheduler::AcquireRequest req;
            req.writer = writer;
            req.write_paths = spec.grant.write_paths;
            req.nested = spec.sched.nested;
            req.label = label;
            Result<SubagentScheduler::Claim> claim = scheduler_->AcquireWithID(run_ctx, req);
            if (!claim.ok()) return claim.error();
            // Stored at once, because everything after it may fail or throw and the slot is given
            // back only through this function.
            release_slot = claim->release;
          }
          // Reported after admission, so a run waiting for a slot still shows as queued.
          tracker->running();
          emitSubagentLifecycle(parent_sink, "child_running", parent_call, spec.worker.name, run.get(), model_ref,
                                spec.worker.effort, nullptr);
          subSessionParams p;
          p.runtime = *rt;
          // A borrowed pointer: run is owned by the enclosing lambda and outlives the sub-session
          // call.
          p.run = run.get();
          p.depth = *depth;
          p.recovery_task_id = recovery_id;
          p.model_ref = model_ref;
          p.mutation_observer = observer;
          p.write_roots = tools->roots;
          const std::string prompt = composeChildTaskPrompt(spec);
          Result<std::string> out = [&]() -> Result<std::string> {
            try {
              if (spec.grant.read_only) {
                return runReadOnlySubSession(run_ctx, prompt, tools->registry, tracker->wrap(), max_steps, p);
              }
              return runSubSession(run_ctx, prompt, tools->registry, tracker->wrap(), max_steps, p);
            } catch (...) {
              return Errorf("subagent panic: %s", runnerPanicText(std::current_exception()));
            }
          }();
          if (!out.ok()) return out.error();
          // Assigned only on success, so after a failure finishSubagentRun receives an empty
          // answer together with the error.
          answer = std::move(*out);
          return {};
        }();
      } catch (...) {
        child_err = Errorf("subagent panic: %s", runnerPanicText(std::current_exception()));
      }
      std::pair<std::string, Error> result;
      try {
        // Called on success and failure alike. It has its own catch, so that an exception while
        // recording the outcome cannot skip the terminal event and the two releases below.
        result = finishSubagentRun(run.get(), answer, child_err);
      } catch (...) {
        result = {"", Errorf("subagent panic: %s", runnerPanicText(std::current_exception()))};
      }
      auto [phase, outcome] = terminalSubagentLifecycle(result.second);
      // The event carries the child's bare answer, while the caller gets the text with the
      // reference and outcome lines.
      if (!result.second) outcome.final_answer = answer;
      emitSubagentLifecycle(parent_sink, phase, parent_call, spec.worker.name, run.get(), model_ref, spec.worker.effort,
                            &outcome);
      release_run_ctx();
      // Released last, so a queued run that takes this slot starts after this one's outcome has
      // been recorded and announced. Without a scheduler, or when admission failed, this is the
      // empty function.
      release_slot();
      return result;
    }();
  } catch (...) {
    err = Errorf("subagent panic: %s", runnerPanicText(std::current_exception()));
  }
  // Uses the caller's ctx rather than the run's own, so the tracker can tell a cancelled caller
  // from a child that failed by itself.
  tracker->finish(ctx.Err(), err);
  return {std::move(text), std::move(err)};
}

}  // namespace tw::agent
