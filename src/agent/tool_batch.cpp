// The tool calls of one model round. Every call's dispatch is made durable
// first, in call order; the list is cut into batches (a run of consecutive
// read-only, parallel-safe calls runs side by side, at most 8 at a time;
// every other call runs alone); each call goes through the one-call
// pipeline; then every call is finished strictly in call order (repeat
// reminder, resolution and recovery records, the tool-result message and
// event, the append to the conversation). Every call of a round, also a
// cancelled one, ends with exactly one tool-result message.
//
// Parallel calls run on their own threads and own what they use (their
// fork of the slots, a copy of the call, the turn data and the context), so
// a call that outlives its batch (a straggler) never writes into the round.

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "agent/subagent_outcome.h"
#include "agent/tool_call.h"
#include "agent/tool_output_truncation.h"
#include "agent/tool_result_capability.h"
#include "agent/tool_result_output.h"
#include "agent/write_coordination.h"
#include "base/json.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "event/event.h"
#include "evidence/receipt.h"
#include "secrets/mask.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

constexpr int kMaxParallelCalls = 8;
// Applies when the configured grace is zero or negative.
constexpr Duration kDefaultCancelGrace = std::chrono::seconds(15);

// Given to calls that were not started, so the model can tell them from an interrupted call, which
// started and may have had an effect.
constexpr std::string_view kCancelledBeforeExecution = "cancelled: context cancelled before execution";
constexpr std::string_view kInterrupted =
    "interrupted: the tool did not stop after cancellation; its effect is unknown";

// One slot per call index of the round. Flags are bytes so that the calls
// of a parallel batch may write their own entries at the same time.
struct batchSlots {
  // Must stay the first member: the other vectors take their length from calls.size(), and members
  // are initialised in declaration order.
  std::vector<provider::ToolCall> calls;
  std::vector<toolOutcome> outcomes;
  std::vector<int64_t> durations;
  std::vector<int64_t> started_at;
  std::vector<uint8_t> surface_writers;

  explicit batchSlots(std::vector<provider::ToolCall> c)
      : calls(std::move(c)),
        outcomes(calls.size()),
        durations(calls.size()),
        started_at(calls.size()),
        surface_writers(calls.size()) {}
};

// What the run steps of one execution share with the finish steps: the
// first error (kept once) and whether a writer has been finished.
struct batchShared {
  std::mutex mu;
  Error first;  // guarded by mu
  // Set by a finish step and read by later run steps, which then refresh a writer's preview
  // because the files may have changed.
  std::atomic<bool> writer_ran{false};

  // Only the first error is kept. Once one is recorded, executeBatch starts no further batch and
  // cancels the remaining calls.
  void record(Error err) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(err);
  }
  Error firstError() {
    std::lock_guard lock(mu);
    return first;
  }
};

// These tools run alone even if they report themselves as read-only.
bool excludedFromParallel(std::string_view name) {
  for (std::string_view n : {"compress", "get_goal", "job_output", "todo_write", "create_goal", "update_goal"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Partition.

bool parallelisableCall(const tool::Registry* registry, const provider::ToolCall& call) {
  // Unknown and ambiguous names run alone. A classifier that judges the actual arguments has the
  // last word; without one, a tool that resolves its calls to something else can't be judged up
  // front and runs alone, and any other tool goes by its own read-only flag.
  if (excludedFromParallel(call.name) || !registry) return false;
  tool::ResolvedName r = registry->ResolveCall(call.name);
  if (!r.tool || !r.candidates.empty()) return false;
  if (auto* classifier = tool::Ability<tool::BatchClassifier>(r.tool)) {
    tool::CallClass c = classifier->ClassifyCall(call.arguments);
    return c.known && c.read_only && c.parallel_safe;
  }
  if (tool::Ability<tool::CallResolver>(r.tool)) return false;
  return r.tool->ReadOnly();
}

// Cuts the list into half-open index ranges that cover it in order without gaps. For calls R R W
// R, with R parallelisable and W not, the result is [0,2) parallel, [2,3) alone and [3,4)
// parallel.
std::vector<toolCallBatch> partitionToolCalls(const tool::Registry* registry,
                                              const std::vector<provider::ToolCall>& calls) {
  std::vector<toolCallBatch> out;
  const int n = static_cast<int>(calls.size());
  for (int i = 0; i < n;) {
    if (!parallelisableCall(registry, calls[static_cast<size_t>(i)])) {
      out.push_back({i, i + 1, false});
      ++i;
      continue;
    }
    int j = i + 1;
    while (j < n && parallelisableCall(registry, calls[static_cast<size_t>(j)])) ++j;
    out.push_back({i, j, true});
    i = j;
  }
  return out;
}

// Active hooks make every batch sequential. Hooks that can't report whether mutation hooks are
// enabled are taken as active. Only the flag is cleared: a range may still hold several calls,
// which executeBatch then runs one after another.
std::vector<toolCallBatch> Agent::toolCallBatches(const std::vector<provider::ToolCall>& calls) const {
  std::vector<toolCallBatch> batches = partitionToolCalls(impl_->tools.get(), calls);
  if (std::shared_ptr<ToolHooks> hooks = toolHooks()) {
    auto* reporter = dynamic_cast<toolMutationHookReporter*>(hooks.get());
    if (!reporter || reporter->ToolMutationHooksEnabled()) {
      for (toolCallBatch& b : batches) b.parallel = false;
    }
  }
  return batches;
}

// ---------------------------------------------------------------------------
// Running side by side.

std::pair<int, std::vector<bool>> runParallel(const Context& ctx, int start, int end, std::function<void(int)> run,
                                              Duration grace) {
  // Threads hold this state through a shared pointer because they may still be running after
  // runParallel has returned. The function returns the first index it did not start, or end, and a
  // flag for each index whose run came back in time.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int free = kMaxParallelCalls;  // guarded by mu
    int running = 0;               // guarded by mu
    std::set<int> finished;        // guarded by mu
  };
  auto st = std::make_shared<state>();
  constexpr auto kPoll = std::chrono::milliseconds(5);
  int first_not_started = end;
  for (int i = start; i < end; ++i) {
    // Cancellation does not signal the condition variable, so the wait wakes every 5 ms to look at
    // the context. Cancellation is checked again after the wait, so a place freed at the same
    // moment is not used for a new call.
    std::unique_lock lock(st->mu);
    while (st->free == 0 && !ctx.Done()) st->cv.wait_for(lock, kPoll);
    if (ctx.Done()) {
      first_not_started = i;
      break;
    }
    --st->free;
    ++st->running;
    lock.unlock();
    GoProcessThread([st, run, i] {
      // The destructor gives the place back and wakes the waiters however the thread's function is
      // left. The index counts as finished only if run(i) returned normally, which is why the flag
      // is set after it.
      struct done {
        std::shared_ptr<state> st;
        int i;
        bool returned = false;
        ~done() {
          std::lock_guard lock(st->mu);
          if (returned) st->finished.insert(i);
          ++st->free;
          --st->running;
          st->cv.notify_all();
        }
      } leave{st, i};
      run(i);
      leave.returned = true;
    });
  }
  {
    // Waits without a time limit until all threads are done or the context is cancelled. After a
    // cancellation the grace applies once to the whole batch, not to each call.
    std::unique_lock lock(st->mu);
    while (st->running > 0 && !ctx.Done()) st->cv.wait_for(lock, kPoll);
    if (st->running > 0) st->cv.wait_for(lock, grace, [&] { return st->running == 0; });
  }
  // Indexed by the call's position in the round, so entries before start stay false. They are
  // filled under the lock because a late thread may still add itself; a call that finishes after
  // this point counts as not returned.
  std::vector<bool> flags(static_cast<size_t>(end), false);
  std::lock_guard lock(st->mu);
  for (int i : st->finished) flags[static_cast<size_t>(i)] = true;
  return {first_not_started, flags};
}

// ---------------------------------------------------------------------------
// Results for the model.

visibleResult Agent::boundProviderVisibleResult(std::string_view raw, std::string_view tool_name,
                                                std::string_view call_id) const {
  // The reference of the masked output is worked out while it is masked;
  // a marker names the stored complete result by it, also when the model
  // sees a summary of a CI log.
  secrets::Mask mask = secrets::Masker();
  // Masking comes first, so the summary and the truncation see only masked text, and so does the
  // raw copy kept below.
  maskedToolOutput masked = maskToolOutput(mask, raw, call_id);
  std::string summary = summarizeCIOutput(masked.text);
  auto [visible, notice] = truncateToolOutputFor(summary, tool_name, call_id, masked.ref);
  visibleResult v;
  v.visible = std::move(visible);
  v.notice = std::move(notice);
  v.mask = std::move(mask);
  // The complete masked text is kept only when the model sees less than all of it: a summary that
  // changed the text, or a truncation that left a notice.
  if (summary != masked.text || !v.notice.empty()) {
    v.raw = std::move(masked.text);
    v.raw_ref = std::move(masked.ref);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Preparation and the dispatch-class gate.

void Agent::snapshotDispatchClasses(turnRuntime* rt, const std::vector<provider::ToolCall>& calls) {
  // Records how each call is classified before any of them runs, keyed by call id. Names that
  // don't resolve to one tool and tools without a classifier get no entry, and
  // applyDispatchGenerationGate lets calls without an entry pass.
  if (!rt || calls.empty() || !impl_->tools) return;
  std::map<std::string, tool::CallClass> classes;
  for (const provider::ToolCall& c : calls) {
    tool::ResolvedName r = impl_->tools->ResolveCall(c.name);
    if (!r.tool || !r.candidates.empty()) continue;
    if (auto* classifier = tool::Ability<tool::BatchClassifier>(r.tool)) {
      classes[c.id] = classifier->ClassifyCall(c.arguments);
    }
  }
  rt->loop->setDispatchClasses(std::move(classes));
}

// Classifies the call again just before it runs and stops it if the generation or either flag
// differs from the snapshot. The call may have been scheduled beside others on the strength of the
// old class. An empty generation in the snapshot switches the check off.
stageResult Agent::applyDispatchGenerationGate(turnRuntime* rt, const toolCallPlan& plan) {
  if (!rt || !plan.exec_tool) return {};
  std::optional<tool::CallClass> before = rt->loop->dispatchClass(plan.call.id);
  if (!before || before->generation.empty()) return {};
  auto* classifier = tool::Ability<tool::BatchClassifier>(plan.exec_tool);
  if (!classifier) return {};
  tool::CallClass now = classifier->ClassifyCall(plan.exec_args);
  if (now.generation == before->generation && now.read_only == before->read_only &&
      now.parallel_safe == before->parallel_safe) {
    return {};
  }
  stageResult r;
  r.stop = true;
  r.outcome.output =
      "blocked: tool safety or schema generation changed after scheduling; the call was not dispatched with a stale "
      "read-only classification. Retry so Tarnwick can apply the current contract.";
  r.outcome.blocked = true;
  // The error text is the first line of the output, so both tell the same reason.
  r.outcome.err_msg = firstLine(r.outcome.output);
  return r;
}

// Takes the class snapshot, then emits every dispatch. The first failure ends the loop, and
// executeBatch returns that error before running any call, so no tool runs without a persisted
// dispatch.
Error Agent::prepareToolBatch(const Context& ctx, turnRuntime* rt, const std::vector<provider::ToolCall>& calls) {
  snapshotDispatchClasses(rt, calls);
  for (const provider::ToolCall& c : calls) {
    if (Error err = emitFullToolDispatch(ctx, false, c)) return Errorf("persist tool dispatch %s: %w", c.id, err);
  }
  return Error();
}

// Stores what the call resolved to and tells the sink. A call without a resolution is left alone,
// and the event goes out only once the record has succeeded.
Error Agent::commitBatchCallResolution(const Context& ctx, const provider::ToolCall& call) {
  if (!call.resolved_read_only) return Error();
  Error err;
  {
    // The update of the session and its record stay under one lock so that another metadata change
    // can't come between them. The record ignores cancellation, since the call has already run.
    std::lock_guard lock(impl_->tool_metadata_mu);
    Session()->UpdateToolCallResolution(call);
    err = recordToolMetadata(WithoutCancel(ctx), call.id, "tool-resolution");
  }
  if (err) return err;
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.message_id = MessageIdentity(ctx);
  e.tool.id = call.id;
  e.tool.name = call.name;
  e.tool.args = call.arguments;
  e.tool.resolved_name = call.resolved_name;
  e.tool.capability_id = call.capability_id;
  e.tool.read_only = *call.resolved_read_only;
  e.tool.file_diff.diff = call.diff;
  e.tool.file_diff.added = call.added;
  e.tool.file_diff.removed = call.removed;
  sink()->Emit(std::move(e));
  return Error();
}

// ---------------------------------------------------------------------------
// The tool-result message and event.

provider::Message Agent::buildBatchToolResult(const Context& ctx, const provider::ToolCall& call,
                                              const toolOutcome& outcome) {
  // Builds the message the model reads in later requests. Only one diagnostic fits, and the first
  // one set stays: a failed image save, then the outcome's own, then the hint about a partial
  // read.
  provider::Message m;
  m.role = std::string(provider::kRoleTool);
  // The conversation keeps the output for the rest of the session but reads
  // it only to build requests: a long one waits in the spill file.
  m.content = SpillText(outcome.output);
  m.images = outcome.images;
  m.tool_call_id = call.id;
  m.name = call.name;
  if (outcome.execution) {
    const event::ShellExecution& x = *outcome.execution;
    provider::ToolExecution te;
    te.kind = x.kind;
    te.shell = x.shell;
    te.shell_version = x.shell_version;
    te.platform = x.platform;
    te.supports_and_and = x.supports_and_and;
    te.state = x.state;
    te.failure_phase = x.failure_phase;
    if (x.exit_code) te.exit_code = static_cast<int>(*x.exit_code);
    te.output_tail = x.output_tail;
    te.mutation_risk = x.mutation_risk;
    te.verification = x.verification;
    te.duration_ms = x.duration_ms;
    m.tool_execution = std::move(te);
  }
  m.tool_run_state = outcomeRunState(outcome);
  if (!outcome.presented_files.empty())
    m.presented_files = provider::PresentedFilesMetadata{1, outcome.presented_files};
  m.mcp_app = outcome.mcp_app;
  m.vision_summary = outcome.vision_summary;
  if (!outcome.images.empty()) {
    std::shared_ptr<ImageRequestResolver> resolver;
    {
      // The resolver is copied out under the lock and used after it, so saving images doesn't hold
      // up other users of the lock.
      std::lock_guard lock(impl_->image_mu);
      resolver = impl_->image_resolver;
    }
    if (resolver) {
      Result<std::vector<attachment::ImageInput>> refs = resolver->PersistToolImages(ctx, outcome.images);
      // A failed save drops the images but keeps the text, and tells the model not to repeat an
      // action that has already happened. On success references replace the images; if no
      // references come back, the images stay in the message.
      if (!refs.ok()) {
        m.images.clear();
        m.content +=
            "\n[Image persistence failed. The tool already executed; its text result remains valid. Do not repeat "
            "the original action to retry image processing.]";
        m.tool_diagnostic = json::RawMessage(
            R"({"code":"image_persistence_failed","message":"Image persistence failed; completed tool text was )"
            R"(preserved."})");
      } else if (!refs->empty()) {
        m.image_inputs = std::move(*refs);
        m.images.clear();
      }
    }
  }
  if (outcome.diagnostic && m.tool_diagnostic.empty()) {
    if (Result<std::string> d = json::Marshal(*outcome.diagnostic); d.ok()) m.tool_diagnostic = json::RawMessage(*d);
  }
  // The raw text is stored only when it says more than the visible output.
  if (!outcome.raw_output.empty() && outcome.raw_output != outcome.output)
    m.raw_content = SpillText(outcome.raw_output);
  if (std::optional<tool::ReadResultEnvelope> env = readResultEnvelopeFor(ctx, call, outcome)) {
    if (env->has_more && m.tool_diagnostic.empty()) {
      tool::OperationDiagnostic d;
      d.code = "READ_PARTIAL";
      d.path = env->source.canonical_path;
      d.operation_id = call.id;
      d.actual_snapshot = env->source.snapshot;
      d.required_ranges = env->delivered_ranges;
      d.recovery = "continue with the next window only if the task requires more coverage";
      if (Result<std::string> j = json::Marshal(d); j.ok()) m.tool_diagnostic = json::RawMessage(*j);
    }
    if (Result<std::string> r = json::Marshal(*env); r.ok()) m.read_result = json::RawMessage(*r);
  }
  m.id = NewMessageID();
  return m;
}

Error Agent::emitBatchToolResult(const Context& ctx, int64_t duration_ms, int64_t start_ms, bool parallel,
                                 int64_t batch_start_ms, const provider::ToolCall& call, const toolOutcome& outcome,
                                 const MessageRef& message) {
  // A call that was never resolved falls back to what its tool name says.
  bool read_only = call.resolved_read_only ? *call.resolved_read_only : toolReadOnly(call.name);
  event::Event e;
  e.kind = event::Kind::kToolResult;
  e.message_id = MessageIdentity(ctx);
  event::Tool& t = e.tool;
  t.run_state = outcomeRunState(outcome);
  if (outcome.diagnostic) {
    if (Result<std::string> d = json::Marshal(*outcome.diagnostic); d.ok()) t.diagnostic = json::RawMessage(*d);
  }
  t.id = call.id;
  t.name = call.name;
  t.args = call.arguments;
  t.resolved_name = call.resolved_name;
  t.capability_id = call.capability_id;
  t.output = outcome.output;
  t.err = outcome.err_msg;
  t.presented_files = outcome.presented_files;
  t.read_only = read_only;
  t.truncated = outcome.truncated;
  t.duration_ms = duration_ms;
  // A start of zero means the call never ran, as after a cancellation; such a result carries no
  // start or end time.
  if (start_ms > 0) {
    t.started_at = start_ms;
    t.ended_at = start_ms + duration_ms;
  }
  std::optional<SubagentOutcome> sub = outcome.subagent_outcome;
  // If the outcome carries no structured subagent result, it is read back from the output text.
  if (!sub && isSubagentToolCall(call)) {
    if (auto [parsed, found] = ParseSubagentOutcome(outcome.output); found) sub = std::move(parsed);
  }
  if (sub) {
    t.subagent_ref = sub->ref;
    t.subagent_status = sub->status;
    t.subagent_error_code = sub->error_code;
    t.subagent_retryable = sub->retryable;
  }
  if (call.name == "todo_write" && outcome.err_msg.empty() && !outcome.blocked) {
    evidence::Receipt r = evidence::ReceiptFromToolCall("todo_write", json::RawMessage(call.arguments), true, true);
    for (const evidence::TodoItem& item : r.todos) {
      t.todos.push_back(event::Todo{std::string(TrimSpace(item.content)), item.status});
    }
    t.todo_written = true;
  }
  if (outcome.execution) {
    // The event gets its own copy, so filling in a missing duration leaves the outcome unchanged.
    auto x = std::make_shared<event::ShellExecution>(*outcome.execution);
    if (x->duration_ms == 0 && duration_ms > 0) x->duration_ms = duration_ms;
    t.execution = std::move(x);
  }
  if (start_ms > 0 && outcome.workspace_mutation) {
    t.workspace_mutation = true;
    t.workspace_paths = outcome.workspace_mutation->paths;
    t.workspace_all_paths = outcome.workspace_mutation->all_paths;
  }
  // The event carries the record the conversation appends next, not a copy.
  e.committed_message = message;
  // If the result event fails, the error goes back at once, without the truncation notice and
  // without an audit entry.
  if (Error err = event::EmitChecked(sink(), std::move(e))) return err;
  if (outcome.truncated && !outcome.trunc_msg.empty()) {
    event::Event n;
    n.kind = event::Kind::kNotice;
    n.text = outcome.trunc_msg;
    sink()->Emit(std::move(n));
  }
  recordToolExecutionAudit(read_only, parallel, start_ms, duration_ms, batch_start_ms, outcome);
  return Error();
}

void Agent::recordToolExecutionAudit(bool read_only, bool parallel, int64_t start_ms, int64_t duration_ms,
                                     int64_t batch_start_ms, const toolOutcome& outcome) {
  capability::Audit* audit = impl_->cfg.capability_audit.get();
  if (!audit || start_ms <= 0) return;
  // The time from batch_start_ms to the call's start: 1000 and 1250 give 250 ms. executeBatch
  // passes the start of the whole round, so a later call's wait includes the calls before it. Both
  // are wall-clock times, and a clock set back would make the difference negative, hence the zero.
  int64_t queue = std::max<int64_t>(0, start_ms - batch_start_ms);
  // An empty raw output means nothing was kept apart from the visible text, so both sizes are then
  // equal.
  int64_t raw = static_cast<int64_t>(outcome.raw_output.empty() ? outcome.output.size() : outcome.raw_output.size());
  audit->RecordToolExecution(read_only, parallel, queue, duration_ms, raw, static_cast<int64_t>(outcome.output.size()));
}

// ---------------------------------------------------------------------------
// The round.

namespace {

// Checks that result i exists, has the tool role and names call i, so each call is answered by its
// own result in order.
Error validateBatchToolResultCorrespondence(const std::vector<provider::ToolCall>& calls,
                                            const std::vector<MessageRef>& messages,
                                            const std::vector<uint8_t>& committed) {
  if (calls.size() != messages.size() || calls.size() != committed.size()) {
    return Errorf("tool result correspondence: %d calls, %d results, %d commit markers", calls.size(), messages.size(),
                  committed.size());
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!committed[i]) return Errorf("tool result correspondence: call %q at index %d has no result", calls[i].id, i);
    if (!messages[i] || messages[i]->role != provider::kRoleTool || messages[i]->tool_call_id != calls[i].id) {
      // A missing message is reported through an empty one, so the error text can be built without
      // following a null pointer.
      const provider::Message none;
      const provider::Message& m = messages[i] ? *messages[i] : none;
      return Errorf("tool result correspondence: call %q at index %d got role=%q call_id=%q", calls[i].id, i, m.role,
                    m.tool_call_id);
    }
  }
  return Error();
}

}  // namespace

// Runs one round: dispatches first, then the batches in order, then a last pass over all calls.
// Each call goes through runStep, which executes it and fills its slot, and finishStep, which
// publishes the result. Sequential calls alternate the two; a parallel batch does all its run
// steps before the first finish step. Outcomes are returned even when an error is set, except when
// the preparation fails.
batchExecution Agent::executeBatch(const Context& ctx, turnRuntime* rt, const std::vector<provider::ToolCall>& input) {
  Impl& im = *impl_;
  batchExecution out;
  // This copy stays as the model sent it and serves for the partition and the final check, while
  // the copies in the slots take on previews and resolutions.
  std::vector<provider::ToolCall> calls = input;
  if (Error err = prepareToolBatch(ctx, rt, calls)) {
    out.err = std::move(err);
    return out;
  }
  const size_t n = calls.size();
  batchSlots slots(calls);
  std::vector<uint8_t> committed(n), parallel_flags(n);
  std::vector<MessageRef> messages(n);
  const int64_t batch_start = UnixMillis(im.clock->Now());
  auto shared = std::make_shared<batchShared>();
  bool stopped = false;
  const Duration grace = im.cfg.tool_cancel_grace > Duration::zero() ? im.cfg.tool_cancel_grace : kDefaultCancelGrace;

  // What a parallel call's thread owns: the agent, a copy of the turn data.
  std::shared_ptr<Agent> self = shared_from_this();
  // Copied once before any call runs and shared by the parallel calls of the round; sequential
  // calls use the caller's turn data directly.
  std::shared_ptr<turnRuntime> rt_copy = rt ? std::make_shared<turnRuntime>(*rt) : nullptr;

  // Only fills in the outcomes from index k on. Their messages and events come from the final
  // finish pass. Durations and start times stay zero, which marks them as not run.
  auto cancelFrom = [&](size_t k) {
    Error cerr = ctx.Err();
    std::string err_text = cerr ? cerr.Message() : std::string("context canceled");
    for (size_t i = k; i < n; ++i) {
      toolOutcome o;
      o.output = std::string(kCancelledBeforeExecution);
      o.err_msg = err_text;
      slots.outcomes[i] = std::move(o);
    }
    stopped = true;
  };

  // The run step, on one set of slots; `agent` and `rtp` are the owners the
  // calling thread holds.
  auto runStep = [](Agent* agent, const Context& c, turnRuntime* rtp, batchSlots& s, batchShared& sh, size_t i) {
    Impl& m = *agent->impl_;
    provider::ToolCall& call = s.calls[i];
    tool::ResolvedName r;
    if (m.tools) r = m.tools->ResolveCall(call.name);
    const bool writer = r.tool && r.candidates.empty() && !r.tool->ReadOnly();
    // A first guess from the tool's own flag. After the run it is replaced by whether the call
    // really changed the workspace, and then, for a resolved call, by the resolution.
    s.surface_writers[i] = writer;
    const bool planning = agent->plan_mode_.load() || (rtp && rtp->constraints.plan_mode_read_only);
    // An earlier writer may have changed the file this call's diff was computed from, so the
    // preview is worked out again and sent if it differs. In plan mode a call that the boundary
    // refuses gets no new preview.
    if (sh.writer_ran.load() && writer &&
        !(planning && planBoundaryRefuses(r.tool, call.name, call.arguments.view()))) {
      if (std::optional<diff::Change> change = tool::PreviewChange(c, r.tool, call.arguments);
          change && (change->diff != call.diff || change->added != call.added || change->removed != call.removed)) {
        call.diff = change->diff;
        call.added = change->added;
        call.removed = change->removed;
        agent->Session()->UpdateToolCallPreview(call);
        if (Error err = agent->emitFullToolDispatch(c, true, call)) {
          Error wrapped = Errorf("persist refreshed tool dispatch %s: %w", call.id, err);
          sh.record(wrapped);
          // The call is not executed when its refreshed dispatch could not be persisted; the
          // recorded error also stops the batches after it.
          toolOutcome o;
          o.output = "cancelled: tool dispatch was not durable";
          o.err_msg = wrapped.Message();
          s.outcomes[i] = std::move(o);
          return;
        }
      }
    }
    // The duration comes from the monotonic clock and so is immune to clock changes; the start is
    // wall-clock time for the event.
    MonoTime began = m.clock->Monotonic();
    s.started_at[i] = UnixMillis(m.clock->Now());
    toolOutcome o = agent->executeOne(c, rtp, call);
    recordWorkspaceMutation(agent->sink(), o.workspace_mutation);
    if (o.executed) s.surface_writers[i] = o.workspace_mutation != nullptr;
    if (o.resolved) {
      call.resolved_name = o.resolved_name;
      call.capability_id = o.capability_id;
      call.resolved_read_only = o.resolved_read_only;
      s.surface_writers[i] = !o.resolved_read_only;
    }
    s.durations[i] = std::chrono::duration_cast<std::chrono::milliseconds>(m.clock->Monotonic() - began).count();
    s.outcomes[i] = std::move(o);
  };

  // Runs on the round's own thread only. The marker at the top makes a second visit harmless,
  // which lets the last pass go over every call. A failure here is recorded and doesn't keep the
  // later steps from producing the message.
  auto finishStep = [&](size_t i) {
    if (committed[i]) return;
    committed[i] = 1;
    provider::ToolCall& call = slots.calls[i];
    toolOutcome& o = slots.outcomes[i];
    // Must come before the message is built, because the message and the event both take the
    // output from this outcome.
    applyRepeatReminder(rt, call, o.output, std::move(o.canonical_arguments));
    if (Error err = commitBatchCallResolution(ctx, call)) {
      shared->record(Errorf("persist tool resolution %s: %w", call.id, err));
    }
    if (Error err = finishToolRecovery(ctx, call, o)) {
      shared->record(Errorf("persist tool recovery %s: %w", call.id, err));
    }
    // One immutable record serves the result event, the session log's
    // decoded message and the conversation.
    messages[i] = std::make_shared<const provider::Message>(buildBatchToolResult(ctx, call, o));
    // The event goes first, and the append to the conversation happens only if it succeeded. The
    // append ignores cancellation, so a finished call still gets its result.
    Error err = emitBatchToolResult(ctx, slots.durations[i], slots.started_at[i], parallel_flags[i], batch_start, call,
                                    o, messages[i]);
    if (!err) err = appendCommittedRecords(WithoutCancel(ctx), "tool-result", {messages[i]});
    if (err) shared->record(Errorf("persist tool result %s: %w", call.id, err));
    // The reference is tied to the message id only after the append, and only if the message
    // really holds a raw copy.
    if (!err && !messages[i]->raw_content.empty() && !o.raw_output_ref.empty()) {
      keepToolResultRef(*Session(), messages[i]->id, o.raw_output_ref);
    }
    // A written todo list becomes the turn's todo state after its result.
    if (!err && TrimSpace(call.name) == "todo_write" && o.err_msg.empty() && !o.blocked) {
      std::vector<evidence::TodoItem> todos =
          evidence::ReceiptFromToolCall("todo_write", json::RawMessage(call.arguments), true, true).todos;
      for (evidence::TodoItem& t : todos) t.content = std::string(TrimSpace(t.content));
      setTodoState(todos);
    }
    if (slots.surface_writers[i] || (o.resolved && !o.resolved_read_only)) shared->writer_ran.store(true);
  };

  for (const toolCallBatch& b : toolCallBatches(calls)) {
    // Also catches an error that a finish step of the previous batch recorded; everything from
    // this batch on is then cancelled.
    if (ctx.Done() || shared->firstError()) {
      cancelFrom(static_cast<size_t>(b.start));
      break;
    }
    // A parallel batch with a single call gains nothing from a thread, so it takes this path, as
    // do the ranges whose flag was cleared because of hooks.
    if (!b.parallel || b.end - b.start < 2) {
      for (int i = b.start; i < b.end; ++i) {
        if (ctx.Done() || shared->firstError()) {
          cancelFrom(static_cast<size_t>(i));
          break;
        }
        runStep(this, ctx, rt, slots, *shared, static_cast<size_t>(i));
        finishStep(static_cast<size_t>(i));
        // This call has already been finished, so cancelling starts with the next one. After the
        // last call nothing is left to fill, but the stop flag still ends the outer loop.
        if (ctx.Done()) {
          cancelFrom(static_cast<size_t>(i) + 1);
          break;
        }
      }
      if (stopped) break;
      continue;
    }
    // The fork starts from the current slots and has one entry for each call of the round, so
    // threads use the same indexes as the rest of the code.
    auto fork = std::make_shared<batchSlots>(slots.calls);
    auto run = [self, rt_copy, fork, shared, ctx, runStep](int i) {
      // Counts the threads at work on parallel calls; the guard takes this one off the count again
      // however the step ends.
      self->impl_->stragglers.fetch_add(1);
      struct leave {
        Agent* a;
        ~leave() { a->impl_->stragglers.fetch_sub(1); }
      } guard{self.get()};
      runStep(self.get(), ctx, rt_copy.get(), *fork, *shared, static_cast<size_t>(i));
    };
    // Results are finished only after this returns, in call order, whatever order the threads
    // ended in.
    auto [not_started, returned] = runParallel(ctx, b.start, b.end, run, grace);
    for (int i = b.start; i < not_started; ++i) {
      size_t k = static_cast<size_t>(i);
      if (returned[k]) {
        // Its step has returned and nothing touches its slot of the fork
        // again (a straggler works on its own slot): the call and outcome
        // move over instead of being held twice until the fork goes.
        slots.calls[k] = std::move(fork->calls[k]);
        slots.outcomes[k] = std::move(fork->outcomes[k]);
        slots.durations[k] = fork->durations[k];
        slots.started_at[k] = fork->started_at[k];
        slots.surface_writers[k] = fork->surface_writers[k];
      } else {
        // Its effect is unknown: reported as such, and the record this
        // round's attempt left (if it got that far) is finished as unknown.
        toolOutcome o;
        o.output = std::string(kInterrupted);
        o.err_msg = std::string(kInterrupted);
        o.executed = true;
        o.run_state = std::string(provider::kToolUnknown);
        // The attempt id is taken only from a record still marked as started and begun no earlier
        // than this round, so an older attempt under the same call id is not closed by mistake.
        if (std::optional<provider::ToolCallRecord> rec = Session()->toolRecoveryRecord(slots.calls[k].id);
            rec && rec->state == provider::kToolStarted && rec->started_at >= batch_start) {
          o.recovery_attempt_id = rec->identity.attempt_id;
        }
        slots.outcomes[k] = std::move(o);
      }
      parallel_flags[k] = 1;
      finishStep(k);
    }
    if (ctx.Done()) {
      // Calls of this batch that got no thread and all later batches are marked as cancelled. If
      // the whole batch was started, not_started equals its end and only later batches are
      // affected.
      cancelFrom(static_cast<size_t>(not_started));
      break;
    }
  }
  // Publishes the results of cancelled calls; those already finished are skipped. After this pass
  // every call has its message, as the check below requires.
  for (size_t i = 0; i < n; ++i) finishStep(i);

  // The slots are this call's alone (parallel steps that outlive their
  // grace work on copies): their outcomes move out rather than being held
  // twice at the batch's end.
  out.outcomes = std::move(slots.outcomes);
  // The first recorded failure wins, then a mismatch between calls and results, and last the
  // context's own error, so a plain cancellation doesn't hide a persistence failure.
  out.err = shared->firstError();
  if (!out.err) out.err = validateBatchToolResultCorrespondence(calls, messages, committed);
  if (!out.err) out.err = ctx.Err();
  return out;
}

}  // namespace tw::agent
