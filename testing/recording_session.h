/*
 * Stands in for a live chat session by keeping every scripted answer and every observation in one
 * object behind a single mutex. A test stages answers through the setters, hands the object to the
 * chat, then reads back what happened. Dialog actions become readable strings in one ordered list,
 * while prompts and queued follow-ups go to lists of their own and do not appear there. The
 * recording helper takes the mutex itself, so a method must call it before locking or after
 * unlocking. Getters return copies, so a test can inspect them while another thread goes on using
 * the session. Reads of the model settings can also be held at a gate until the test releases
 * them.
 */
#pragma once

// A composer session for tests of the chat: it records every prompt sent
// and every answer of the chat's dialogs (approvals, questions, MCP
// requests, mode changes, rewinds and forks) and answers with the history,
// workspace root, branches, checkpoints, rewind plans and running state the
// test gives it. Header-only, so that only the tests that include it need
// the control package.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/records.h"
#include "checkpoint/transaction.h"
#include "control/chat_turns.h"
#include "control/dialog_session.h"
#include "control/slash_commands.h"
#include "event/event.h"
#include "provider/message.h"

namespace tw::testing {

class RecordingSession : public control::ComposerSession,
                         public control::DialogSession,
                         public control::ChatTurnControl {
 public:
  // One call of the dialog role, in a readable form, e.g.
  // "Approve(id,1,0,0)", "AnswerQuestion(q,[a=x|y])", "SetPlanMode(0)".
  using Call = std::string;
  // Shared by sent_ and queued_; for a queued follow-up, message holds the display text.
  struct Sent {
    std::string message;
    std::string raw;
  };

  std::vector<provider::Message> History() const override {
    std::lock_guard lock(mu_);
    return history_;
  }
  std::string WorkspaceRoot() const override {
    std::lock_guard lock(mu_);
    return root_;
  }
  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  // The staged error is checked before the push, so a refused prompt leaves no entry in sent().
  // Sending does not change running_; a test that needs a running turn calls SetRunning.
  Error SendWithRaw(std::string_view message, std::string_view raw) override {
    std::lock_guard lock(mu_);
    if (send_err_) return send_err_;
    sent_.push_back(Sent{std::string(message), std::string(raw)});
    return Error();
  }
  std::vector<control::ExtensionActionView> ExtensionActions() const override {
    std::lock_guard lock(mu_);
    return actions_;
  }
  Result<std::vector<control::BranchInfo>> Branches() const override {
    std::lock_guard lock(mu_);
    return branches_;
  }
  std::vector<skill::Skill> DisabledSkills() const override { return {}; }
  std::vector<std::string> ConfiguredMCPNames() const override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() const override { return {}; }
  const memory::Set* Memory() const override { return nullptr; }

  // ---- dialog role
  void Approve(std::string_view id, bool allow, bool for_session, bool persistent) override {
    record("Approve(" + std::string(id) + "," + b(allow) + "," + b(for_session) + "," + b(persistent) + ")");
  }
  // Answers are joined with ";" and the selections within one with "|". Question a with x and y,
  // then b with z, gives "AnswerQuestion(q,[a=x|y;b=z])". An answer without selections ends at its
  // "=", and no answers at all give "[]".
  void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) override {
    std::string s = "AnswerQuestion(" + std::string(id) + ",[";
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i) s += ";";
      s += answers[i].question_id + "=";
      for (size_t j = 0; j < answers[i].selected.size(); ++j) s += (j ? "|" : "") + answers[i].selected[j];
    }
    record(s + "])");
  }
  void AnswerMCPInteraction(std::string_view id, std::string_view action,
                            const std::map<std::string, json::RawMessage>& content) override {
    std::string c = "{";
    // c starts as "{", so a size above 1 means a member has been written and a comma is due. The
    // map iterates in key order, so the text does not depend on the order of insertion: b=2 and
    // a=1 come out as {"a":1,"b":2}.
    for (const auto& [k, v] : content) c += (c.size() > 1 ? "," : "") + ("\"" + k + "\":") + v.str();
    record("AnswerMCPInteraction(" + std::string(id) + "," + std::string(action) + "," + c + "})");
  }
  std::string ToolApprovalMode() const override {
    std::lock_guard lock(mu_);
    return mode_;
  }
  void SetToolApprovalMode(std::string_view mode) override {
    {
      // This inner scope releases mu_ before record() locks it again; std::mutex is not recursive,
      // so holding it across that call could deadlock.
      std::lock_guard lock(mu_);
      mode_ = std::string(mode);
    }
    record("SetToolApprovalMode(" + std::string(mode) + ")");
  }
  void SetPlanMode(bool on) override { record("SetPlanMode(" + b(on) + ")"); }
  void ClearGoal() override { record("ClearGoal()"); }
  Result<std::vector<checkpoint::Meta>> Checkpoints() const override {
    std::lock_guard lock(mu_);
    return checkpoints_;
  }
  // The call is recorded first, then the staged plan is copied and the copy gets the requested
  // turn and scope. plan_ itself stays as staged, so it can serve further calls with other turns.
  Result<checkpoint::RewindPlan> PrepareRewind(int64_t turn, int scope) override {
    record("PrepareRewind(" + std::to_string(turn) + "," + std::to_string(scope) + ")");
    std::lock_guard lock(mu_);
    checkpoint::RewindPlan p = plan_;
    p.turn = turn;
    p.scope = scope;
    return p;
  }
  // The plan identifier is only recorded, not compared with the staged plan; a test checks it
  // through calls().
  Result<checkpoint::RewindResult> CommitRewindInPlace(std::string_view plan_id) override {
    record("CommitRewindInPlace(" + std::string(plan_id) + ")");
    std::lock_guard lock(mu_);
    return rewind_result_;
  }
  Error Fork(int64_t turn) override {
    record("Fork(" + std::to_string(turn) + ")");
    return Error();
  }
  Error ForkNamed(int64_t turn, std::string_view name) override {
    record("ForkNamed(" + std::to_string(turn) + "," + std::string(name) + ")");
    return Error();
  }
  // Only records the request: CurrentBranchID keeps its answer until the test calls
  // SetCurrentBranch.
  Error SwitchBranch(std::string_view id) override {
    record("SwitchBranch(" + std::string(id) + ")");
    return Error();
  }
  Error Branch(std::string_view name) override {
    record("Branch(" + std::string(name) + ")");
    return Error();
  }
  std::string CurrentBranchID() const override {
    std::lock_guard lock(mu_);
    return current_branch_;
  }
  // Leaves history_ and the other staged state in place, so History() answers as before.
  Error ClearSession() override {
    record("ClearSession()");
    return Error();
  }
  // The attempt is recorded before the staged error is returned, so a failed snapshot shows up in
  // calls() too.
  Error Snapshot() override {
    record("Snapshot()");
    std::lock_guard lock(mu_);
    return snapshot_err_;
  }
  Error SummarizeFrom(int64_t turn) override {
    record("SummarizeFrom(" + std::to_string(turn) + ")");
    return Error();
  }
  Error SummarizeUpTo(int64_t turn) override {
    record("SummarizeUpTo(" + std::to_string(turn) + ")");
    return Error();
  }

  // ---- ChatTurnControl
  void Cancel() override {
    record("Cancel()");
    std::lock_guard lock(mu_);
    ++cancels_;
    // Each call is counted, but the request flag is raised only during a running turn. With
    // running_ false, one Cancel gives cancels() == 1 and CancelRequested() == false. Nothing in
    // the class lowers the flag again, not even SetRunning(false).
    if (running_) cancel_requested_ = true;
  }
  bool CancelRequested() const override {
    std::lock_guard lock(mu_);
    return cancel_requested_;
  }
  control::AuthenticationState Authentication() const override {
    std::lock_guard lock(mu_);
    return auth_;
  }
  // Queues as a durable inbox would: the item's identifier, or the error set
  // with SetQueueError.
  Result<std::string> TryEnqueueFollowup(std::string_view display, std::string_view raw) override {
    std::lock_guard lock(mu_);
    // Returning before the push means a refused follow-up is not listed and uses up no number.
    if (queue_err_) return queue_err_;
    queued_.push_back(Sent{std::string(display), std::string(raw)});
    // The size is read after the push, so numbering starts at 1: "inbox-1-0123456789", then
    // "inbox-2-0123456789". Entries are not removed from queued_, which keeps the identifiers
    // distinct within one session.
    return "inbox-" + std::to_string(queued_.size()) + "-0123456789";
  }

  // ---- the test's side
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Empties only the list of recorded calls; sent prompts, queued follow-ups and the cancel count
  // carry on.
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Stages the mode without recording a call, unlike SetToolApprovalMode, so the setup does not
  // show up among the chat's own actions.
  void SetMode(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }
  void SetCurrentBranch(std::string id) {
    std::lock_guard lock(mu_);
    current_branch_ = std::move(id);
  }
  void SetSnapshotError(Error e) {
    std::lock_guard lock(mu_);
    snapshot_err_ = std::move(e);
  }
  void SetCheckpoints(std::vector<checkpoint::Meta> c) {
    std::lock_guard lock(mu_);
    checkpoints_ = std::move(c);
  }
  // The plan PrepareRewind returns (its turn and scope are the asked ones).
  void SetRewindPlan(checkpoint::RewindPlan p) {
    std::lock_guard lock(mu_);
    plan_ = std::move(p);
  }
  void SetRewindResult(checkpoint::RewindResult r) {
    std::lock_guard lock(mu_);
    rewind_result_ = std::move(r);
  }
  void SetWorkspaceRoot(std::string root) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
  }
  void SetRunning(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
  }
  // Adds a stored message of the conversation.
  void AddHistory(std::string role, std::string content) {
    std::lock_guard lock(mu_);
    provider::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    history_.push_back(std::move(m));
  }
  void SetBranches(std::vector<control::BranchInfo> b) {
    std::lock_guard lock(mu_);
    branches_ = std::move(b);
  }
  void SetExtensionActions(std::vector<control::ExtensionActionView> a) {
    std::lock_guard lock(mu_);
    actions_ = std::move(a);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Sent> queued() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  int cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  void SetAuthentication(control::AuthenticationState s) {
    std::lock_guard lock(mu_);
    auth_ = std::move(s);
  }
  void SetQueueError(Error err) {
    std::lock_guard lock(mu_);
    queue_err_ = std::move(err);
  }
  // Makes SendWithRaw fail with err (none: succeed).
  void SetSendError(Error err) {
    std::lock_guard lock(mu_);
    send_err_ = std::move(err);
  }

 private:
  static std::string b(bool v) { return v ? "1" : "0"; }
  // Takes mu_ itself, so the caller must not hold it. Calls from several threads are listed in the
  // order in which they get the lock.
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::string mode_ = "read-only";
  std::string current_branch_;
  Error snapshot_err_;
  std::vector<checkpoint::Meta> checkpoints_;
  checkpoint::RewindPlan plan_;
  checkpoint::RewindResult rewind_result_;
  std::vector<provider::Message> history_;
  std::string root_;
  bool running_ = false;
  std::vector<Sent> sent_;
  std::vector<Sent> queued_;
  int cancels_ = 0;
  bool cancel_requested_ = false;
  control::AuthenticationState auth_;
  Error queue_err_;
  Error send_err_;
  std::vector<control::ExtensionActionView> actions_;
  std::vector<control::BranchInfo> branches_;

 public:
  // --- "/new" and extension actions, recorded
  Error NewSession() override {
    record("NewSession()");
    return Error();
  }
  // Records "InvokeExtensionAction(<slash>,<name>=<value>,...)" and answers
  // with the result set by SetExtensionActionResult.
  Result<std::string> InvokeExtensionAction(const Context&, std::string_view slash,
                                            const std::map<std::string, std::string>& args) override {
    std::string call = "InvokeExtensionAction(" + std::string(slash);
    // Each argument brings its own leading comma, so a call without arguments has none after the
    // slash name. Arguments follow key order: "/x" with b=2 and a=1 is recorded as
    // "InvokeExtensionAction(/x,a=1,b=2)".
    for (const auto& [k, v] : args) call += "," + k + "=" + v;
    record(call + ")");
    std::lock_guard lock(mu_);
    return action_result_;
  }
  void SetExtensionActionResult(Result<std::string> r) {
    std::lock_guard lock(mu_);
    action_result_ = std::move(r);
  }

  // --- the settings commands and the model settings check
  bool TracksModelSettings() const override {
    std::lock_guard lock(mu_);
    return tracks_settings_;
  }
  // Waits while HoldModelSettings holds the read, then answers with the
  // revisions set by SetModelSettings.
  ModelSettingsRevisions ModelSettingsState() const override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test can watch modelSettingsReads() to learn that a reader has
    // arrived while the gate is still closed.
    ++settings_reads_;
    // Waiting releases mu_, which lets the test call SetModelSettings and HoldModelSettings
    // meanwhile. The predicate is checked again after each wake-up, including spurious ones.
    // settings_ is read only afterwards, so a held reader returns the revisions in force when it
    // gets through, not those from when it arrived.
    settings_cv_.wait(lock, [&] { return !settings_held_; });
    return settings_;
  }
  void SetModelSettings(bool tracks, ModelSettingsRevisions r) {
    std::lock_guard lock(mu_);
    tracks_settings_ = tracks;
    settings_ = std::move(r);
  }
  // A test that holds the gate must open it with false before joining a thread that reads the
  // settings, or the join waits forever. The flag changes under mu_, so a reader about to sleep
  // cannot miss the change, and notify_all wakes every waiting reader.
  void HoldModelSettings(bool hold) {
    {
      std::lock_guard lock(mu_);
      settings_held_ = hold;
    }
    settings_cv_.notify_all();
  }
  int modelSettingsReads() const {
    std::lock_guard lock(mu_);
    return settings_reads_;
  }
  std::pair<std::string, std::string> ContextReport() const override {
    std::lock_guard lock(mu_);
    return context_report_;
  }
  void SetContextReport(std::string report, std::string detail) {
    std::lock_guard lock(mu_);
    context_report_ = {std::move(report), std::move(detail)};
  }
  // Records "QuickAdd(<scope>,<note>)" and answers with SetQuickAddResult's.
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override {
    // Recorded before the staged result is returned, so a note answered with an error is listed as
    // well.
    record("QuickAdd(" + std::string(scope) + "," + std::string(note) + ")");
    std::lock_guard lock(mu_);
    return quick_add_;
  }
  void SetQuickAddResult(Result<std::string> r) {
    std::lock_guard lock(mu_);
    quick_add_ = std::move(r);
  }
  void SetResponseLanguage(std::string_view value) override {
    record("SetResponseLanguage(" + std::string(value) + ")");
  }

 private:
  Result<std::string> action_result_ = std::string();
  bool tracks_settings_ = false;
  ModelSettingsRevisions settings_;
  bool settings_held_ = false;
  mutable int settings_reads_ = 0;
  // Mutable because the const ModelSettingsState waits on it; it is used together with mu_.
  mutable std::condition_variable settings_cv_;
  std::pair<std::string, std::string> context_report_;
  Result<std::string> quick_add_ = std::string();
};

}  // namespace tw::testing
