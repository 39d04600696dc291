// Rewind and file revert through the checkpoint store, and the typed
// /rewind command: every operation that changes the session holds the
// rotation guard, and every refusal leaves files, session, checkpoints and
// plan as they were.

#include <charconv>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/strings.h"
#include "checkpoint/observer.h"
#include "checkpoint/store.h"
#include "control/controller.h"
#include "control/rewind.h"

namespace tw::control {

// Built once at namespace scope and wrapped with %w in ValidateUnconfirmedRewindPlan, so a caller
// matches it with Is even though the message it shows also carries a gap count.
const Error kErrRewindNeedsConfirmation = Error::New("partial checkpoint coverage requires explicit confirmation");

namespace {

bool hasFiles(RewindScope s) {
  return s == kRewindCode || s == kRewindBoth;
}
bool hasConversation(RewindScope s) {
  return s == kRewindConversation || s == kRewindBoth;
}

// A stale plan's result: its error and one "stale_plan" conflict.
checkpoint::RewindResult stalePlan(const Error& err) {
  checkpoint::RewindResult r;
  r.error = err.Message();
  // The path stays empty because the conflict concerns the whole plan and not one file.
  checkpoint::RewindConflict c;
  c.reason = "stale_plan";
  r.conflicts.push_back(c);
  return r;
}

}  // namespace

// Rewords only the refusal caused by a running turn, so that each operation can name itself in the
// message. Other reasons beginRotation gives for refusing pass through unchanged.
Error Controller::turnRefusal(const Error& err, std::string_view text) {
  return Is(err, kErrRotationTurnRunning) ? Error::New(std::string(text)) : err;
}

// ---- /rewind ----

Result<std::pair<int64_t, checkpoint::RewindScope>> ParseRewindTarget(
    std::string_view text, const std::vector<checkpoint::Meta>& checkpoints) {
  const std::vector<std::string> fields = Fields(text);
  if (fields.empty()) {
    if (checkpoints.empty()) return Error::New("no checkpoints available");
    // The list runs from the oldest turn to the newest, so the last entry is the latest
    // checkpoint.
    return std::pair<int64_t, checkpoint::RewindScope>{checkpoints.back().turn, kRewindBoth};
  }
  int64_t turn = 0;
  const std::string& f = fields[0];
  const char* first = f.data();
  // std::from_chars takes a leading minus but no plus, so one plus is stepped over by hand: "+3"
  // parses as 3. For "+-3" the pointer stays on the plus, and the parse then fails instead of
  // yielding -3.
  if (f.size() > 1 && f[0] == '+' && f[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, f.data() + f.size(), turn);
  // All characters must be consumed. "12x" parses 12 but stops before the x, which counts as
  // invalid syntax, while a number too large for int64_t is reported as out of range.
  if (first == f.data() + f.size() || end != f.data() + f.size() || ec != std::errc()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Errorf("invalid turn: %w", Errorf("parse %q: %s", f, why));
  }
  if (fields.size() == 1) return std::pair<int64_t, checkpoint::RewindScope>{turn, kRewindBoth};
  // The scope is compared in lower case, yet the error below quotes it as typed. Fields after the
  // second are not looked at.
  const std::string word = ToLower(fields[1]);
  if (word == "both") return std::pair<int64_t, checkpoint::RewindScope>{turn, kRewindBoth};
  if (word == "code") return std::pair<int64_t, checkpoint::RewindScope>{turn, kRewindCode};
  if (word == "conversation") return std::pair<int64_t, checkpoint::RewindScope>{turn, kRewindConversation};
  return Errorf("unknown scope %q", fields[1]);
}

bool RewindPlanRequiresConfirmation(const checkpoint::RewindPlan& plan) {
  // A plan whose files cannot be restored has nothing to confirm here;
  // ValidateUnconfirmedRewindPlan refuses such a plan before it asks this question.
  if (!hasFiles(plan.scope) || !plan.can_files) return false;
  if (plan.expired_file_payload) return true;
  for (const checkpoint::CoverageGap& g : plan.coverage_gaps) {
    if (!g.reason.empty() && g.reason != "scratch") return true;
  }
  return false;
}

Error ValidateUnconfirmedRewindPlan(const checkpoint::RewindPlan& plan) {
  // Availability is checked before confirmation, since confirming could not help a plan that
  // cannot run. The count in the second refusal covers all gaps, scratch ones included: one
  // scratch gap and one shell gap give 2, and an expired payload without gaps gives 0.
  if ((hasFiles(plan.scope) && !plan.can_files) || (hasConversation(plan.scope) && !plan.can_conversation)) {
    return Errorf("rewind unavailable: %s", plan.disabled_reason);
  }
  if (RewindPlanRequiresConfirmation(plan)) {
    return Errorf("%w (%d coverage gap(s))", kErrRewindNeedsConfirmation,
                  static_cast<int64_t>(plan.coverage_gaps.size()));
  }
  return Error();
}

// Runs preview, check and in-place commit in one go. PrepareRewind and commitRewind have already
// reported their own failures through rewindFail, so only the refusal made here is wrapped;
// wrapping the others again would warn twice.
Error Controller::executeRewindCommand(int64_t turn, RewindScope scope) {
  auto [plan, err] = PrepareRewind(turn, scope);
  if (err) return err;
  if (Error invalid = ValidateUnconfirmedRewindPlan(plan)) return rewindFail(invalid);
  return commitRewind(plan.plan_id, true).second;
}

// ---- preview and commit ----

std::pair<checkpoint::RewindPlan, Error> Controller::PrepareRewind(int64_t turn, RewindScope scope) {
  if (!checkpoints_.enabled() || !executor_) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  // Only a check that no turn or session change runs.
  if (Error err = beginRotation()) return {{}, rewindFail(turnRefusal(err, "cannot rewind while a turn is running"))};
  // The guard is released at once and not held between preview and commit. A turn that runs in the
  // meantime is caught at commit, where the session revision recorded with the plan no longer
  // matches.
  endRotation();
  auto [index, known] = checkpoints_.boundary(turn);
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  // The active writers are handed over before the plan is prepared, so the store has the current
  // set while it builds the plan.
  if (std::shared_ptr<checkpoint::MutationObserver> observer = mutation_observer_.load()) {
    store->SetActiveWriters(observer->ActiveWriters());
  }
  Result<checkpoint::RewindPlan> prepared = store->PrepareRewind(turn, scope, session_revision_.load(), index, known);
  if (!prepared.ok()) return {{}, rewindFail(prepared.error())};
  checkpoint::RewindPlan plan = std::move(*prepared);
  if (hasConversation(scope)) {
    // The conversation side of every rewind is a fork, never a truncation
    // of the current session.
    store->MarkPlanConversationFork(plan.plan_id);
    plan.conversation_action = "fork";
  }
  // A rewind of both sides is all or nothing: without a conversation boundary the file side is
  // switched off too. A reason the store has already given is kept.
  if (scope == kRewindBoth && !plan.can_conversation) {
    plan.can_files = false;
    if (plan.disabled_reason.empty()) plan.disabled_reason = "conversation boundary unavailable";
  }
  return {std::move(plan), Error()};
}

// The branch is created but the controller stays on the parent session.
std::pair<checkpoint::RewindResult, Error> Controller::CommitRewind(const std::string& plan_id) {
  return commitRewind(plan_id, false);
}

// The controller moves to the new branch, so later turns continue there.
std::pair<checkpoint::RewindResult, Error> Controller::CommitRewindInPlace(const std::string& plan_id) {
  return commitRewind(plan_id, true);
}

// Shared by both public commits and the typed command. The guard is held to the end, and the
// revision check comes before the fork and the file changes, so a stale plan is refused with
// nothing touched.
std::pair<checkpoint::RewindResult, Error> Controller::commitRewind(const std::string& plan_id, bool in_place) {
  if (!checkpoints_.enabled() || !executor_) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  if (Error err = beginRotation()) return {{}, rewindFail(turnRefusal(err, "cannot rewind while a turn is running"))};
  rotationGuard guard(this);
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  if (Error err = store->ValidatePlanSessionRevision(plan_id, session_revision_.load())) {
    return {stalePlan(err), rewindFail(err)};
  }
  // The messages are captured before the fork, because an in-place fork gives the executor the
  // branch's shorter conversation. The store receives them along with the file commit.
  std::string forward;
  if (std::shared_ptr<agent::Session> conversation = executor_->Session()) {
    Result<std::string> bytes = json::Marshal(conversation->snapshotWithVersion().messages.ToVector());
    if (!bytes.ok()) return {{}, rewindFail(bytes.error())};
    forward = std::move(*bytes);
  }
  auto [res, err] = commitRewindReady(store, plan_id, forward, false, in_place);
  if (err) return {std::move(res), rewindFail(err)};
  if (res.ok) {
    // Called for its warning alone; the returned error is dropped because the branch exists and
    // the commit counts as done.
    if (res.partial)
      rewindFail(Error::New("session branch created; code was not fully restored because of a conflict"));
    if (!res.written.empty() || !res.deleted.empty()) {
      notice(Sprintf("rewound code — %d file(s) restored, %d removed", static_cast<int64_t>(res.written.size()),
                     static_cast<int64_t>(res.deleted.size())));
    }
    // An in-place fork has already announced the new session, so a second notice would repeat it.
    if (res.conversation_forked && !in_place) notice("forked conversation; parent session is unchanged");
    // Moving the revision on makes plans previewed before this commit stale: one prepared at
    // revision 4 no longer matches 5.
    session_revision_.fetch_add(1);
  }
  return {std::move(res), Error()};
}

// Needs the rotation guard held by the caller. The fork comes first and the files second: a failed
// fork returns before a file is touched, while a file failure after a successful fork becomes a
// partial result, not an error.
std::pair<checkpoint::RewindResult, Error> Controller::commitRewindReady(
    const std::shared_ptr<checkpoint::Store>& store, const std::string& plan_id, std::string_view forward,
    bool files_only, bool in_place) {
  auto [plan, held] = store->PeekPlan(plan_id);
  if (!held) {
    checkpoint::RewindResult r;
    r.error = "unknown or expired plan";
    return {r, Errorf("unknown or expired plan %q", plan_id)};
  }
  bool forked = false;
  std::string branch;
  if (!files_only && hasConversation(plan.scope)) {
    Result<std::string> child = forkNamedReady(plan.turn, "", in_place);
    if (!child.ok()) return {{}, child.error()};
    forked = true;
    branch = *child;
  }
  // There are no files to restore, so the store's commit is skipped and the plan is discarded by
  // hand. The result is ok only if the fork was made.
  if (plan.scope == kRewindConversation) {
    (void)store->DiscardPlan(plan_id);
    checkpoint::RewindResult r;
    r.ok = forked;
    r.conversation_ok = forked;
    r.conversation_forked = forked;
    r.branch = branch;
    return {r, Error()};
  }
  std::unique_ptr<checkpoint::ConversationApplier> applier = newConversationApplier();
  auto [res, err] = store->CommitRewindWithForward(plan_id, forward, applier.get());
  if (err) {
    // Without a fork there is no branch to report, so the store's error goes to the caller as it
    // is.
    if (!forked) return {std::move(res), err};
    // The branch exists; the code was not fully restored.
    res.ok = true;
    res.partial = true;
    res.conversation_ok = true;
    res.conversation_forked = true;
    res.branch = branch;
    res.error = err.Message();
    return {std::move(res), Error()};
  }
  res.conversation_forked = forked;
  res.conversation_ok = forked || res.conversation_ok;
  res.branch = branch;
  // Callers can rely on an operation id: when the store sets none, the transaction id that
  // UndoRewind takes stands in for it.
  if (res.operation_id.empty()) res.operation_id = res.transaction_id;
  return {std::move(res), Error()};
}

// Applies just the file side of a plan. With files_only set, a both-scope plan restores its files
// without creating a branch, and no forward conversation is passed.
std::pair<checkpoint::RewindResult, Error> Controller::CommitFileRewind(const std::string& plan_id) {
  if (!checkpoints_.enabled() || !executor_) return {{}, kErrCheckpointsUnavailable};
  if (Error err = beginRotation()) return {{}, rewindFail(turnRefusal(err, "cannot rewind while a turn is running"))};
  rotationGuard guard(this);
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, kErrCheckpointsUnavailable};
  return commitRewindReady(store, plan_id, "", true, false);
}

// Looks the transaction up in the store of the session bound now. After an in-place rewind that is
// the branch's store, so the caller must switch back to the parent before undoing.
std::pair<checkpoint::RewindResult, Error> Controller::UndoRewind(const std::string& transaction_id) {
  if (!checkpoints_.enabled() || !executor_) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  if (Error err = beginRotation()) {
    return {{}, rewindFail(turnRefusal(err, "cannot undo rewind while a turn is running"))};
  }
  rotationGuard guard(this);
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  std::unique_ptr<checkpoint::ConversationApplier> applier = newConversationApplier();
  auto [res, err] = store->UndoRewind(transaction_id, applier.get());
  if (err) return {std::move(res), rewindFail(err)};
  if (res.ok) {
    // An undo changes the session as much as a rewind does, so earlier previews must become stale
    // here too.
    session_revision_.fetch_add(1);
    notice("undid last rewind");
  }
  return {std::move(res), Error()};
}

// ---- single-file revert ----

std::pair<checkpoint::RewindPlan, Error> Controller::PrepareFileRevert(const std::string& path) {
  if (!checkpoints_.enabled() || !executor_) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  // A file the store has no state for is not an error: the caller gets a plan without an id, whose
  // disabled reason can be shown to the user.
  if (!store->FileState(path).second) {
    checkpoint::RewindPlan plan;
    plan.path = path;
    plan.disabled_reason = "file is not session-owned";
    return {std::move(plan), Error()};
  }
  Result<checkpoint::RewindPlan> plan = store->PrepareFileRevert(path, session_revision_.load());
  if (!plan.ok()) return {{}, plan.error()};
  return {std::move(*plan), Error()};
}

std::pair<checkpoint::RewindResult, Error> Controller::CommitFileRevert(const std::string& plan_id,
                                                                        const std::string& resolution) {
  if (!checkpoints_.enabled() || !executor_) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  if (Error err = beginRotation()) {
    return {{}, rewindFail(turnRefusal(err, "cannot revert file while a turn is running"))};
  }
  rotationGuard guard(this);
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store) return {{}, rewindFail(kErrCheckpointsUnavailable)};
  // Checked under the guard and before the store writes, so a preview made before another change
  // is refused with the file untouched.
  if (Error err = store->ValidatePlanSessionRevision(plan_id, session_revision_.load())) {
    return {stalePlan(err), rewindFail(err)};
  }
  auto [res, err] = store->CommitFileRevert(plan_id, resolution);
  if (err) return {std::move(res), rewindFail(err)};
  if (res.ok) session_revision_.fetch_add(1);
  return {std::move(res), Error()};
}

}  // namespace tw::control
