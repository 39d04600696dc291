// Session maintenance: the person's compaction and summaries run as one
// operation at a time, never beside a turn. Each operation reports
// "session_operation" events under one operation id whose revision rises by
// one per report, and ends with one terminal report: "completed",
// "partially_completed", "cancelled", "failed" ("summary_failed"), "noop"
// ("no_history"), or "recovery_required" when its result could not be saved
// ("save_failed") or its report could not be persisted
// ("operation_persist_failed"). The "/context" report is rendered here too.

#include <cmath>
#include <mutex>

#include "agent/agent.h"
#include "agent/context_report.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "control/sinks.h"
#include "control/submissions.h"
#include "event/event.h"
#include "session/runtime.h"

namespace tw::control {

// One operation's state, shared by the thread that runs it, a caller that cancels it and the
// runtime state. The id, kind, context and cancel function are set before the run is published in
// maintenance_ and stay fixed after that. The two baseline fields are written after publication,
// but only the running thread uses them. The atomics may be touched without mu_.
struct Controller::maintenanceRun {
  std::string id;
  std::string kind;  // "compact", "summarize_from", "summarize_up_to"
  Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<Notification> done = std::make_shared<Notification>();
  agent::ContextMaintenanceSnapshot before;
  std::string summary_before;
  // Holds the last revision handed out. It starts at 0 and is raised before use, so the first
  // report carries 1.
  std::atomic<uint64_t> revision{0};
  std::atomic<bool> cancel_requested{false};
  // The last report, as the runtime state shows it. Guarded by mu_.
  event::SessionOperationInfo reported;
};

namespace {

std::string thousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// A whole of zero or less gives "0%" instead of a division by zero. Halves round away from zero,
// so 1 of 200 (0.5) gives "1%", while 499 of 128000 (0.39) gives "0%". The result is not capped
// and can pass 100%.
std::string percentOf(int64_t part, int64_t whole) {
  if (whole <= 0) return "0%";
  return std::to_string(std::llround(static_cast<double>(part) * 100.0 / static_cast<double>(whole))) + "%";
}

// The label left-aligned in 18 columns, then the value.
std::string line(std::string_view label, std::string_view value) {
  std::string out(label);
  // "canonical" has 9 characters and gets 9 spaces. A label of 18 or more gets none, and its value
  // follows directly.
  if (out.size() < 18) out.append(18 - out.size(), ' ');
  return out + std::string(value);
}

}  // namespace

// Stays true through the terminal report, because the slot is cleared only in
// finishMaintenanceOperation.
bool Controller::MaintenanceRunning() const {
  std::lock_guard lock(mu_);
  return maintenance_ != nullptr;
}

std::string Controller::MaintenanceOperationID() const {
  std::lock_guard lock(mu_);
  return maintenance_ ? maintenance_->id : "";
}

// Both flags are read under one lock, so the answer describes a single moment.
bool Controller::replacementSourceChanging() const {
  std::lock_guard lock(mu_);
  return rotating_ || maintenance_ != nullptr;
}

// Asks the running operation to stop and returns without waiting for it; false means there was
// none. The shared pointer is copied under mu_, so the run stays alive even if it finishes and
// leaves the slot meanwhile, and the calls below run with the lock released.
bool Controller::cancelMaintenanceOperation() {
  std::shared_ptr<maintenanceRun> run;
  {
    std::lock_guard lock(mu_);
    run = maintenance_;
  }
  if (!run) return false;
  // Must come before cancel(): the body may return as soon as its context ends, and
  // executeMaintenance would report "failed" instead of "cancelled" if the flag were not yet set.
  run->cancel_requested.store(true);
  run->cancel();
  refreshRuntimeState();
  return true;
}

// Admits one operation and sends its first report. The refusal checks and the claim of
// maintenance_ share one locked section, so two callers cannot both get in. A refused caller
// leaves no report behind. A run that is returned still holds the slot, which executeMaintenance
// gives up at its end.
Result<std::shared_ptr<Controller::maintenanceRun>> Controller::beginMaintenance(const Context& ctx,
                                                                                 std::string_view kind) {
  auto run = std::make_shared<maintenanceRun>();
  run->id = "op-" + RandomHex(8);
  run->kind = std::string(kind);
  // Derived from the caller's context, so the work stops when either the caller's context ends or
  // cancelMaintenanceOperation is called.
  auto [run_ctx, cancel] = WithCancel(ctx);
  run->ctx = run_ctx;
  run->cancel = cancel;
  {
    std::lock_guard lock(mu_);
    Error refused;
    if (closed_) {
      refused = Error::New("controller is closed");
    } else if (rotating_) {
      refused = Error::New("cannot start session maintenance while the session is being replaced");
    } else if (turns_.phase == "recovery_required") {
      refused = kErrMaintenanceRecovery;
    } else if (turns_.done || maintenance_) {
      // A turn in progress and another maintenance operation are refused with the same error.
      refused = kErrMaintenanceRunning;
    }
    if (refused) {
      // The derived context was made before the checks, so a refusal has to release it here; the
      // run itself was not published.
      cancel();
      return refused;
    }
    maintenance_ = run;
  }
  if (executor_) {
    // The baseline executeMaintenance compares with later to tell whether the work changed
    // anything. It is taken once the slot is held.
    run->before = executor_->ContextMaintenanceSnapshot();
    run->summary_before = executor_->LastCompactionSummary();
  }
  refreshRuntimeState();
  event::SessionOperationInfo info;
  info.activity = "starting";
  info.status = "running";
  if (Error err = emitMaintenanceOperation(run, std::move(info))) {
    // Without this the slot would stay taken and later operations would be refused as already
    // running.
    finishMaintenanceOperation(run);
    return err.Wrap("report session maintenance");
  }
  return run;
}

// Stamps the identity fields and sends the report. Callers fill in only activity, status and
// results; id, revision, kind and epoch are overwritten here. The returned error tells whether the
// checked emission failed, which executeMaintenance treats as a lost report.
Error Controller::emitMaintenanceOperation(const std::shared_ptr<maintenanceRun>& run,
                                           event::SessionOperationInfo info) {
  info.operation_id = run->id;
  info.operation_revision = run->revision.fetch_add(1) + 1;
  info.kind = run->kind;
  info.runtime_epoch = PromptRuntimeEpoch();
  {
    std::lock_guard lock(mu_);
    // Copied before info is moved into the event below, and before sending, so the runtime state
    // shows this report even when the emission fails.
    run->reported = info;
  }
  event::Event e;
  e.kind = event::Kind::kSessionOperation;
  e.session_id = parentSessionID();
  e.session_operation = std::make_shared<const event::SessionOperationInfo>(std::move(info));
  return emitTurnEventChecked(std::move(e));
}

// The caller must hold mu_, since both maintenance_ and the run's last report are read here.
// Returns nothing when no operation holds the slot.
std::optional<event::MaintenanceState> Controller::maintenanceStateLocked() const {
  if (!maintenance_) return std::nullopt;
  const maintenanceRun& run = *maintenance_;
  const event::SessionOperationInfo& r = run.reported;
  event::MaintenanceState m;
  m.operation_id = run.id;
  m.operation_revision = r.operation_revision;
  m.runtime_epoch = r.runtime_epoch;
  m.kind = run.kind;
  // Until the first report is stored the activity is empty, because the run is published before
  // beginMaintenance emits; "starting" covers that gap.
  m.activity = r.activity.empty() ? std::string("starting") : r.activity;
  // A cancel asked of work still under way shows at once; a result being
  // saved or needing recovery keeps its activity.
  if (run.cancel_requested.load() && m.activity != "finalizing" && m.activity != "recovery_required") {
    m.activity = "cancelling";
  }
  // Only the activity is overridden by a cancel request. The status remains that of the last
  // report, so a run being cancelled can show "cancelling" with status "running".
  m.status = r.status;
  m.error_code = r.error_code;
  m.detail = r.detail;
  m.applied = r.applied;
  m.input_tokens = r.input_tokens;
  m.result_tokens = r.result_tokens;
  m.messages = r.messages;
  return m;
}

// Carries an admitted run to its end: report "running", call the body, compare the executor with
// the baseline, pick a terminal status, report it and free the slot. There is no early return, so
// finishMaintenanceOperation is reached whatever the body returns. If the "running" report fails,
// the body is skipped and the error is handled like one from the body.
Error Controller::executeMaintenance(const std::shared_ptr<maintenanceRun>& run,
                                     const std::function<Error(const Context&)>& body) {
  event::SessionOperationInfo running;
  running.activity = "running";
  running.status = "running";
  Error err = emitMaintenanceOperation(run, running);
  if (!err) err = body(run->ctx);
  // Both conditions count. If the caller's own context ends without a request through
  // cancelMaintenanceOperation, the operation is reported as "failed", not "cancelled".
  const bool cancelled = run->cancel_requested.load() && run->ctx.Err();
  agent::ContextMaintenanceSnapshot after;
  std::string summary;
  if (executor_) {
    after = executor_->ContextMaintenanceSnapshot();
    summary = executor_->LastCompactionSummary();
  }
  // Success of the body is not taken as proof of work. A new projection version or a different
  // summary text is, and either one is enough.
  const bool changed = after.ProjectionVersion != run->before.ProjectionVersion || summary != run->summary_before;

  event::SessionOperationInfo final_info;
  final_info.activity = "finalizing";
  Error result;
  if (err && cancelled) {
    // A cancel can arrive after the body has already altered the conversation; the status then
    // says so instead of claiming nothing happened.
    final_info.status = changed ? "partially_completed" : "cancelled";
    final_info.applied = changed;
    result = err;
  } else if (err) {
    final_info.status = "failed";
    final_info.error_code = "summary_failed";
    final_info.detail = err.Message();
    result = err;
  } else if (!changed) {
    // Not an error for the caller: result stays empty and only the report tells that nothing was
    // done.
    final_info.status = "noop";
    final_info.error_code = "no_history";
  } else {
    // An extra, non-terminal report sent before saving. If it cannot be sent, the snapshot is not
    // attempted and the outcome is "save_failed" as well.
    event::SessionOperationInfo saving;
    saving.activity = "finalizing";
    saving.status = "finalizing";
    Error saved = emitMaintenanceOperation(run, saving);
    if (!saved) saved = snapshotWithDurability().error();
    if (saved) {
      final_info.status = "recovery_required";
      final_info.activity = "recovery_required";
      final_info.error_code = "save_failed";
      final_info.detail = saved.Message();
      result = saved.Wrap("save compaction result");
    } else {
      final_info.status = "completed";
      final_info.applied = true;
      // Projected sizes before and after the work, so the pair shows what the compaction gained.
      final_info.input_tokens = run->before.ProjectedTokens;
      final_info.result_tokens = after.ProjectedTokens;
      final_info.summary = summary;
    }
  }
  // Recovery is entered before the terminal report goes out, so it is already in force when that
  // report is sent.
  if (final_info.status == "recovery_required") {
    std::lock_guard lock(mu_);
    enterRecoveryLocked("maintenance_save_failed");
  }
  if (Error persist = emitMaintenanceOperation(run, final_info)) {
    // The report could not be made durable: the session needs recovery, and
    // the front end hears of it straight from the chain behind the ledger.
    log::Error("controller: persist session maintenance", {{"err", persist.Message()}, {"id", run->id}});
    {
      std::lock_guard lock(mu_);
      enterRecoveryLocked("maintenance_persist_failed");
    }
    event::SessionOperationInfo recovery;
    // Built by hand because emitMaintenanceOperation would take the same path that just failed. It
    // still draws the next revision: after "starting" 1, "running" 2 and a lost "cancelled" 3,
    // this report is 4.
    recovery.operation_id = run->id;
    recovery.operation_revision = run->revision.fetch_add(1) + 1;
    recovery.kind = run->kind;
    recovery.runtime_epoch = PromptRuntimeEpoch();
    recovery.activity = "recovery_required";
    recovery.status = "recovery_required";
    recovery.error_code = "operation_persist_failed";
    recovery.detail = persist.Message();
    {
      std::lock_guard lock(mu_);
      run->reported = recovery;
    }
    event::Event e;
    e.kind = event::Kind::kSessionOperation;
    e.session_id = parentSessionID();
    e.session_operation = std::make_shared<const event::SessionOperationInfo>(std::move(recovery));
    if (turn_sink_) {
      if (event::SinkPtr inner = turn_sink_->innerSnapshot()) inner->Emit(std::move(e));
    }
    // An earlier error from the body or the save is kept; the persistence error is returned only
    // when there was none.
    if (!result) result = persist.Wrap("persist session maintenance");
  }
  finishMaintenanceOperation(run);
  return result;
}

// Frees the slot, then wakes those waiting on done. The slot is cleared only if it still holds
// this very run. If the controller was closed while the operation ran, the close is completed from
// here, with mu_ released.
void Controller::finishMaintenanceOperation(const std::shared_ptr<maintenanceRun>& run) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    if (maintenance_ == run) maintenance_.reset();
    closed = closed_;
    if (closed && !turns_.done) turns_.phase = "closed";
  }
  // Also needed after a normal end, to release the derived context.
  run->cancel();
  run->done->Notify();
  if (closed) finalizeControllerClose();
  refreshRuntimeState();
}

// Missing agent and failed authentication are refused before the slot is taken, so neither
// produces a report. The call blocks until the operation has ended.
Error Controller::Compact(const Context& ctx, std::string_view instructions) {
  if (!executor_) return Error::New("compaction is unavailable without an agent");
  TW_TRY(authentication_.admissionError());
  TW_ASSIGN_OR_RETURN(std::shared_ptr<maintenanceRun> run, beginMaintenance(ctx, "compact"));
  const std::string focus(instructions);
  return executeMaintenance(run, [this, focus](const Context& c) { return executor_->CompactNow(c, focus); });
}

Error Controller::summarizeAt(const Context& ctx, int64_t turn, bool from) {
  if (!executor_) return rewindFail(kErrCheckpointsUnavailable);
  // The turn is resolved to a message index before an operation starts, so an unknown turn is
  // refused without any operation report.
  auto [index, ok] = checkpoints_.boundary(turn);
  if (!ok) return rewindFail(Errorf("summarize unavailable for turn %d (resumed session)", turn));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<maintenanceRun> run,
                      beginMaintenance(ctx, from ? "summarize_from" : "summarize_up_to"));
  return executeMaintenance(run, [this, index, from](const Context& c) {
    return from ? executor_->SummarizeFrom(c, index) : executor_->SummarizeUpTo(c, index);
  });
}

Error Controller::SummarizeFrom(const Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, true);
}

Error Controller::SummarizeUpTo(const Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, false);
}

// Returns a one-line title and a multi-line body. The body is empty without an agent, and holds
// just two lines when the window is 0, which also keeps the percentages below from being computed
// on a zero window.
std::pair<std::string, std::string> Controller::ContextReport() const {
  if (!executor_) return {"context: unavailable", ""};
  const agent::ContextReport r = executor_->ContextReport();
  if (r.Window == 0) {
    std::string body =
        line("latest prompt", thousands(r.LatestPrompt)) + "\n" + line("canonical", thousands(r.CanonicalTokens));
    return {"context: maintenance disabled (context_window = 0)", body};
  }
  std::vector<std::string> lines;
  std::string window = thousands(r.Window);
  // The ceiling is mentioned only when it is tighter than the window itself.
  if (r.HardCeiling > 0 && r.HardCeiling < r.Window) {
    window += Sprintf("  (usable %s after output reserve)", {thousands(r.HardCeiling)});
  }
  lines.push_back(line("window", window));
  lines.push_back(line("latest prompt", Sprintf("%s  (%s of window)",
                                                {thousands(r.LatestPrompt), percentOf(r.LatestPrompt, r.Window)})));
  lines.push_back(line("canonical", thousands(r.CanonicalTokens)));
  std::string visible = thousands(r.ProjectionTokens);
  if (r.Projected) visible += "  (projected)";
  lines.push_back(line("model-visible", visible));
  lines.push_back(line("thresholds",
                       Sprintf("snip %s · fold %s · force %s",
                               {thousands(r.SnipThreshold), thousands(r.FoldThreshold), thousands(r.ForceThreshold)})));
  std::string last = "none this session";
  if (!r.LastMode.empty()) {
    last = r.LastMode;
    if (!r.LastTrigger.empty()) last += " · " + r.LastTrigger;
    // Sizes are left out when both are zero; one non-zero value is enough to show the pair.
    if (r.LastSource != 0 || r.LastResult != 0) {
      last += Sprintf(" · %s -> %s", {thousands(r.LastSource), thousands(r.LastResult)});
    }
  }
  lines.push_back(line("last maintenance", last));
  if (!r.CacheState.empty()) lines.push_back(line("cache", r.CacheState));
  if (!r.BlockedReason.empty()) lines.push_back(line("blocked", r.BlockedReason));

  // The model sees the projection when one is installed.
  const int64_t used = r.Projected ? r.ProjectionTokens : r.CanonicalTokens;
  // Thresholds are tried in the order snip, fold, force, and the first one still above the used
  // size wins. With 100, 200 and 300, a size of 150 gives "fold at 200", and exactly 200 gives
  // "force at 300", since reaching a threshold counts as passing it. A threshold of 0 is skipped,
  // and "force now" remains when none is left ahead.
  std::string next = "force now";
  if (r.SnipThreshold > 0 && used < r.SnipThreshold) {
    next = "snip at " + thousands(r.SnipThreshold);
  } else if (r.FoldThreshold > 0 && used < r.FoldThreshold) {
    next = "fold at " + thousands(r.FoldThreshold);
  } else if (r.ForceThreshold > 0 && used < r.ForceThreshold) {
    next = "force at " + thousands(r.ForceThreshold);
  }
  std::string title = Sprintf("context %s / %s (%s) · next: %s",
                              {thousands(used), thousands(r.Window), percentOf(used, r.Window), next});
  if (!r.BlockedReason.empty()) title += " · maintenance blocked";
  return {title, Join(lines, "\n")};
}

}  // namespace tw::control
