/*
 * Lets a test play the agent behind the server. The test sets public fields and hooks, the server
 * obtains a controller from a factory and calls it through the acp and control interfaces, and
 * accessors return copies of what was recorded. A turn's input goes into the history and then to
 * the turn function, whose events leave through the session's sink. Recorded state is guarded by a
 * mutex that is released before a sink, turn or hook runs, so these may call back in. Plain
 * configuration fields have no lock, so set them before other threads start.
 */
#pragma once

// A scripted session controller and factory for the editor-facing server's
// tests: the controller records what the server calls on it (approvals,
// answers, MCP interaction answers, close) and answers everything else
// with empty values. Its turns run a script (by default one answer,
// "Done.", streamed to the session's sink and kept in the history), and
// with a store directory it keeps its durable sessions as files there, so
// that a second process sees them. The factory hands out one such
// controller per session and keeps the parameters it was asked with. Header-only, so that only the
// tests that use it see the acp package.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acp/service.h"
#include "agent/context_report.h"
#include "agent/recovery_errors.h"
#include "base/path.h"
#include "control/session_api.h"
#include "event/event.h"
#include "event/records.h"
#include "jobs/jobs.h"
#include "provider/provider.h"
#include "sandbox/shell.h"
#include "sessioninbox/store.h"
#include "testing/wait.h"

namespace tw::testing {

// A stand-in for a session writer runtime or service: an identity that a
// replacement must keep, never looked into.
template <class T>
std::shared_ptr<T> IdentityToken() {
  // The anchor is a real allocation, so two live tokens differ in address and can be compared. The
  // aliasing constructor makes the result share the anchor's ownership: the last release frees the
  // anchor, and no constructor or destructor of T runs. The pointer must not be dereferenced,
  // since no T lives there.
  auto anchor = std::make_shared<std::max_align_t>();
  return std::shared_ptr<T>(anchor, reinterpret_cast<T*>(anchor.get()));
}

// What the background hand-over of a scripted controller went through.
struct ScriptedBackgroundLedger {
  std::mutex mu;
  int reserved = 0;
  // A successful hand-over ends at reserved 1, committed 1, released 0; one whose commit is
  // refused and is then released ends at 1, 0, 1.
  int committed = 0;
  int released = 0;  // releases that gave the reservation back
  int activated = 0;
};

// The public fields shape the answers and the private ones record the calls. An error field left
// at its default means success. A method must not call another one that locks mu_ while it holds
// mu_ itself, because std::mutex is not recursive; this is why RunTurnWithRaw and RunInboxTurn
// close their locked blocks first.
class ScriptedACPController final : public control::SessionLifecycle,
                                    public control::ApprovalLifecycle,
                                    public acp::SessionTurns,
                                    public acp::SessionStore,
                                    public acp::SessionCommands,
                                    public acp::SessionInbox,
                                    public acp::SessionReplacement {
 public:
  // One turn: the input to run; returns the turn's error.
  using TurnFn = std::function<Error(const Context& ctx, std::string_view input, ScriptedACPController& self)>;

  // The fields keep the order of Approve's parameters, because the record is built by position;
  // swapping two of the flags would still compile and silently mix them up.
  struct Approval {
    std::string id;
    bool allow = false;
    bool session = false;
    bool persist = false;
  };
  struct Answer {
    std::string id;
    std::vector<event::AskAnswer> answers;
  };
  struct MCPAnswer {
    std::string id;
    std::string action;
    std::map<std::string, json::RawMessage> content;
  };

  std::string session_dir;
  std::string store_dir;  // empty: not bound to a session service
  TurnFn turn;

  // SessionReplacement: the session binding (none when the runtime is
  // null), the background scope and its hand-over, recorded in `ledger`.
  std::shared_ptr<session::Service> service;
  std::shared_ptr<session::Runtime> runtime;
  std::shared_ptr<jobs::SessionBackgroundScope> background;
  // Held by shared pointer because the functions of a reservation copy it and may outlive the
  // controller. A test that swaps the ledger has to do so before the reservation, since those
  // functions keep the one they copied.
  std::shared_ptr<ScriptedBackgroundLedger> ledger = std::make_shared<ScriptedBackgroundLedger>();
  std::atomic<bool> replacement_blocked{false};
  Error reserve_error;
  Error activate_error;
  Error inherit_error;
  std::vector<std::vector<provider::Message>> adopted() const {
    std::lock_guard<std::mutex> l(mu_);
    return adopted_;
  }

  Error ActivateReplacement(const acp::Controller&) override {
    // A configured failure returns before the count goes up, so activated holds successful
    // activations only.
    if (activate_error) return activate_error;
    std::lock_guard<std::mutex> l(ledger->mu);
    ++ledger->activated;
    return Error();
  }
  Binding SessionBinding() const override {
    if (!runtime) return {};
    return {service, runtime};
  }
  bool ModelReplacementBlocked() const override { return replacement_blocked.load(); }
  BackgroundReservation ReserveBackgroundReplacement() override {
    // A refusal carries no scope and no functions, and reserved stays as it was, so the caller has
    // to look at the error before using commit or release.
    if (reserve_error) return {nullptr, nullptr, nullptr, reserve_error};
    {
      std::lock_guard<std::mutex> l(ledger->mu);
      ++ledger->reserved;
    }
    // Shared by commit and release, so that release can tell whether the hand-over went through.
    // It lives on the heap because both functions outlast this call.
    auto committed = std::make_shared<std::atomic<bool>>(false);
    BackgroundReservation r;
    r.scope = background;
    r.commit = [ledger = ledger, scope = background, committed](const acp::Controller& next) -> Error {
      // Commit succeeds only if the next controller's replacement part is a scripted controller
      // holding the very same scope object. The comparison is by pointer, so two null scopes match
      // as well. On a mismatch neither the flag nor the counter changes, and release still gives
      // the reservation back.
      auto* c = dynamic_cast<ScriptedACPController*>(next.replacement.get());
      if (!c || c->background != scope) return Error::New("session factory did not preserve background ownership");
      committed->store(true);
      std::lock_guard<std::mutex> l(ledger->mu);
      ++ledger->committed;
      return Error();
    };
    r.release = [ledger = ledger, committed] {
      if (committed->load()) return;
      std::lock_guard<std::mutex> l(ledger->mu);
      ++ledger->released;
    };
    return r;
  }
  std::shared_ptr<jobs::SessionBackgroundScope> BackgroundScope() const override { return background; }
  Error InheritLifecycle(const acp::Controller&) override { return inherit_error; }
  Error AdoptRebuiltModelContext(const std::vector<provider::Message>& messages) override {
    std::lock_guard<std::mutex> l(mu_);
    adopted_.push_back(messages);
    return Error();
  }

  // The session's sink, dropped by Close (the sink holds the controller
  // for its prompts).
  void setSink(event::SinkPtr sink) {
    std::lock_guard<std::mutex> l(mu_);
    sink_ = std::move(sink);
  }

  // Sends an event to the session's sink.
  void emit(event::Event e) const {
    // The sink is copied under the lock and called without it. A sink that called back into the
    // controller, for example into Approve, would otherwise deadlock on mu_, and the copy keeps
    // the sink alive if Close drops it meanwhile. After Close the event is discarded.
    event::SinkPtr sink;
    {
      std::lock_guard<std::mutex> l(mu_);
      sink = sink_;
    }
    if (sink) sink->Emit(std::move(e));
  }
  void emitText(std::string text) const {
    event::Event e;
    e.kind = event::Kind::kText;
    e.text = SharedText(std::move(text));
    emit(std::move(e));
  }
  void addMessage(std::string_view role, std::string content) {
    provider::Message m;
    m.role = std::string(role);
    m.content = SharedText(std::move(content));
    std::lock_guard<std::mutex> l(mu_);
    history_.push_back(std::move(m));
  }
  void setGoalStatus(std::string status) {
    std::lock_guard<std::mutex> l(mu_);
    goal_status_ = std::move(status);
  }
  std::vector<std::string> turnInputs() const {
    std::lock_guard<std::mutex> l(mu_);
    return inputs_;
  }

  // The slash commands it offers (set before the session is made).
  std::vector<acp::CustomCommandView> commands;
  std::vector<acp::SlashSkillView> skills;
  std::vector<acp::MCPPromptView> prompts;
  std::vector<acp::ExtensionActionEntry> actions;
  // What an extension action was invoked with.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> invoked() const {
    std::lock_guard<std::mutex> l(mu_);
    return invoked_;
  }

  // SessionCommands: a custom command's body is "ran <name> <args>", a
  // skill's text "skill <name>", an action's output "action output".
  std::vector<acp::CustomCommandView> Commands() const override { return commands; }
  std::vector<acp::SlashSkillView> SlashSkills() const override { return skills; }
  std::vector<acp::MCPPromptView> Prompts() const override { return prompts; }
  std::vector<acp::ExtensionActionEntry> ExtensionActions() const override { return actions; }
  // For the command "fix" with arguments "a" and "b" the body is "ran fix a b". The name must
  // match exactly, and an unknown one gives nullopt rather than an error.
  std::optional<std::string> CustomCommand(std::string_view name, const std::vector<std::string>& args) override {
    for (const auto& c : commands) {
      if (c.name != name) continue;
      std::string body = "ran " + c.name;
      for (const std::string& a : args) body += " " + a;
      return body;
    }
    return std::nullopt;
  }
  std::optional<acp::SkillInvocation> RunSkillWithName(std::string_view name, std::string_view) override {
    for (const auto& s : skills) {
      if (s.slash_name == name) return acp::SkillInvocation{"skill " + s.slash_name, s.slash_name};
    }
    return std::nullopt;
  }
  // The two layers of the result differ in meaning: nullopt says that there is no such prompt,
  // while the inner Result has room for the failure of a known one, which this controller does not
  // produce.
  std::optional<Result<std::string>> MCPPrompt(const Context&, std::string_view name, std::string_view) override {
    for (const auto& p : prompts) {
      if (p.name == name) return Result<std::string>("prompt " + p.name);
    }
    return std::nullopt;
  }
  Result<std::string> InvokeExtensionAction(const Context&, std::string_view slash,
                                            const std::map<std::string, std::string>& args) override {
    // The slash name is not checked against actions, so a call for an unlisted action is recorded
    // and succeeds too.
    std::lock_guard<std::mutex> l(mu_);
    invoked_.emplace_back(std::string(slash), args);
    return std::string("action output");
  }

  // SessionTurns.
  Error RunTurnWithRaw(const Context& ctx, std::string_view input, std::string_view, std::string_view skill) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      inputs_.emplace_back(input);
      skills_.emplace_back(skill);
    }
    addMessage(provider::kRoleUser, std::string(input));
    running_turn_ = true;
    // Clears the flag on every way out, including an exception from the turn function. If it
    // stayed set, Running would go on answering true and Enqueue would mark later steers as
    // consumed with no turn to receive them.
    struct ending {
      std::atomic<bool>& running;
      ~ending() { running = false; }
    } end{running_turn_};
    // A custom turn replaces the default whole: the user message is already in the history, but
    // the function has to stream its own text and add its own assistant message. Its error becomes
    // the result of the call.
    if (turn) return turn(ctx, input, *this);
    emitText("Done.");
    addMessage(provider::kRoleAssistant, "Done.");
    return Error();
  }

  // SessionInbox: items in memory; a steer is taken while a turn runs, a
  // follow-up runs as a turn of its own.
  Error EnsureBound(const Context&) override { return Error(); }
  bool Running() const override { return running_turn_; }
  Result<sessioninbox::InboxReceipt> Enqueue(std::string_view intent, std::string_view text, std::string_view,
                                             std::string_view source) override {
    std::lock_guard<std::mutex> l(mu_);
    sessioninbox::InboxReceipt r;
    sessioninbox::InboxItemMeta item;
    item.id = "item-" + std::to_string(inbox_.size() + 1);
    item.intent = std::string(intent);
    item.source = std::string(source);
    item.preview = std::string(text);
    // A steer counts as consumed only while a turn runs; otherwise it is queued like a follow-up.
    // On an empty inbox, a steer sent when idle becomes "item-1" at position 0 with state "queued"
    // and disposition "queued_followup". A consumed item still goes into the list, but
    // RunInboxTurn refuses it because it is not "queued".
    const bool steered = intent == "steer" && running_turn_;
    item.state = steered ? "consumed" : "queued";
    r.item_id = item.id;
    r.disposition = steered ? "steer_accepted" : "queued_followup";
    r.paused = inbox_paused_;
    r.position = static_cast<int>(inbox_.size());
    inbox_.push_back(std::move(item));
    return r;
  }
  sessioninbox::InboxSnapshot InboxState() override {
    std::lock_guard<std::mutex> l(mu_);
    sessioninbox::InboxSnapshot snap;
    snap.paused = inbox_paused_;
    snap.items = inbox_;
    return snap;
  }
  Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> Read(std::string_view id) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& item : inbox_) {
      if (item.id == id) return std::make_pair(item, sessioninbox::PromptEnvelope{});
    }
    return sessioninbox::kErrItemNotFound;
  }
  Result<sessioninbox::InboxItemMeta> Update(std::string_view id, std::string_view text) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& item : inbox_) {
      if (item.id == id) {
        // The preview doubles as the text that RunInboxTurn runs, so an edit made before the item
        // starts changes the turn's input. The item's state is not looked at.
        item.preview = std::string(text);
        return item;
      }
    }
    return sessioninbox::kErrItemNotFound;
  }
  Error Delete(std::string_view id) override {
    std::lock_guard<std::mutex> l(mu_);
    // Deleting an unknown id succeeds, unlike Read and Update, which answer kErrItemNotFound.
    std::erase_if(inbox_, [&](const sessioninbox::InboxItemMeta& i) { return i.id == id; });
    return Error();
  }
  Error Move(std::string_view, int) override { return Error(); }
  Error SetPaused(bool paused) override {
    std::lock_guard<std::mutex> l(mu_);
    // The flag is only reported, in receipts and snapshots. RunInboxTurn does not look at it, so
    // honouring the pause is up to the caller.
    inbox_paused_ = paused;
    return Error();
  }
  Error Retry(std::string_view) override { return Error(); }
  Error Refresh(std::string_view) override { return Error(); }
  // Marks an item; "blocked" keeps the drain from running it.
  void setItemState(std::string_view id, std::string state) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& item : inbox_) {
      if (item.id == id) item.state = state;
    }
  }
  Error RunInboxTurn(const Context& ctx, std::string_view id) override {
    std::string text;
    {
      // Finding, checking and claiming the item happen under one lock, so of two calls for the
      // same queued item one runs it and the other receives kErrStateNotAllowed. The text is
      // copied because the item may be edited or deleted once the lock is released.
      std::lock_guard<std::mutex> l(mu_);
      auto it = std::find_if(inbox_.begin(), inbox_.end(), [&](const auto& i) { return i.id == id; });
      if (it == inbox_.end()) return sessioninbox::kErrItemNotFound;
      if (it->state != "queued") return sessioninbox::kErrStateNotAllowed;
      it->state = "running";
      text = it->preview;
    }
    // Runs without the lock, which RunTurnWithRaw takes for itself. The state is then set by id
    // and not through the iterator, which an Enqueue or Delete during the turn may have
    // invalidated; if the item is gone, setItemState does nothing.
    Error err = RunTurnWithRaw(ctx, text, text, "");
    setItemState(id, err ? "failed" : "completed");
    return err;
  }
  std::optional<provider::ProtocolRecoveryAction> PendingProtocolRecovery() const override { return std::nullopt; }
  Error RunProtocolRecoveryWithAdmission(const Context&, std::string_view, std::string_view,
                                         const std::function<Error()>&) override {
    return agent::ErrProtocolRecoveryUnavailable;
  }
  std::vector<provider::Message> History() const override {
    std::lock_guard<std::mutex> l(mu_);
    return history_;
  }
  std::string Goal() const override {
    std::lock_guard<std::mutex> l(mu_);
    return goal_;
  }
  std::string GoalStatus() const override {
    std::lock_guard<std::mutex> l(mu_);
    return goal_status_;
  }
  control::GoalRuntimeView GoalRuntime() const override { return {}; }
  Error SetGoalDurable(std::string_view objective) override {
    std::lock_guard<std::mutex> l(mu_);
    goal_ = std::string(objective);
    return Error();
  }
  bool PlanMode() const override {
    std::lock_guard<std::mutex> l(mu_);
    return plan_mode_;
  }
  void SetPlanMode(bool on) override {
    std::lock_guard<std::mutex> l(mu_);
    plan_mode_ = on;
  }

  // SessionStore: one file per durable session in store_dir.
  bool HasSessionService() const override { return !store_dir.empty(); }
  Error BindFreshSession(const Context&, const std::string& session_id) override {
    // This error code is not examined: if the directory cannot be made, fopen fails and its errno
    // is reported. The file's existence is the whole record, and an existing file is truncated, so
    // binding the same id twice succeeds.
    std::error_code ec;
    std::filesystem::create_directories(store_dir, ec);
    const std::string path = JoinPath(store_dir, session_id);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return ErrnoError("create", path, errno);
    std::fclose(f);
    return Error();
  }
  Error DeleteStoredSession(const Context&, const std::string& session_id) override {
    const std::string path = JoinPath(store_dir, session_id);
    // A file that is already gone counts as deleted, so repeating the call succeeds. Other
    // failures are returned with the path and errno.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
    return Error();
  }
  Result<bool> StoredSessionExists(const Context&, const std::string& session_id) override {
    return !store_dir.empty() && ::access(JoinPath(store_dir, session_id).c_str(), F_OK) == 0;
  }
  Error OpenStoredSession(const Context&, const std::string& session_id) override {
    std::lock_guard<std::mutex> l(mu_);
    // Only the id is noted, for opened(). Neither the file nor the history is read, so a missing
    // session is not noticed here; StoredSessionExists answers that.
    opened_ = session_id;
    return Error();
  }
  std::string opened() const {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }

  std::vector<Approval> approvals() const {
    std::lock_guard<std::mutex> l(mu_);
    return approvals_;
  }
  std::vector<Answer> answers() const {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  std::vector<MCPAnswer> mcpAnswers() const {
    std::lock_guard<std::mutex> l(mu_);
    return mcp_answers_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Waits (up to the shared limit) until the controller has received n
  // answers of any kind in total.
  bool WaitForCalls(size_t n) const {
    // The predicate takes the lock anew at each check, so the server's threads can record answers
    // in between. The three lists are added up: one approval and one question answer satisfy n =
    // 2.
    return Eventually([&] {
      std::lock_guard<std::mutex> l(mu_);
      return approvals_.size() + answers_.size() + mcp_answers_.size() >= n;
    });
  }

  // ApprovalLifecycle.
  void AnswerMCPInteraction(const std::string& id, const std::string& action,
                            const std::map<std::string, json::RawMessage>& content) override {
    (void)AnswerMCPInteractionChecked(id, action, content);
  }
  Error AnswerMCPInteractionChecked(const std::string& id, const std::string& action,
                                    const std::map<std::string, json::RawMessage>& content) override {
    std::lock_guard<std::mutex> l(mu_);
    mcp_answers_.push_back({id, action, content});
    return Error();
  }
  void AnswerQuestion(const std::string& id, const std::vector<event::AskAnswer>& answers) override {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back({id, answers});
  }
  Error AnswerQuestionChecked(const std::string& id, const std::vector<event::AskAnswer>& answers) override {
    AnswerQuestion(id, answers);
    return Error();
  }
  Result<std::vector<std::string>> ApplyComposerProfile(bool, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  void Approve(const std::string& id, bool allow, bool session, bool persist) override {
    std::lock_guard<std::mutex> l(mu_);
    approvals_.push_back({id, allow, session, persist});
  }
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>&) override {
    return std::vector<event::AskAnswer>{};
  }
  bool AutoApproveTools() const override { return false; }
  void EnableInteractiveApproval() override {}
  void ReplayPendingPrompts() override {}
  void ReplayPendingPromptsTo(const std::shared_ptr<event::Sink>&) override {}
  void ReplayPendingPromptsWith(const std::function<std::shared_ptr<event::Sink>()>&) override {}
  // Not recorded, so it does not count for WaitForCalls; decisions given through Approve do.
  Error ResolveApproval(const std::string&, bool, std::string_view) override { return Error(); }
  void SetToolApprovalMode(std::string_view mode) override {
    std::lock_guard<std::mutex> l(mu_);
    approval_mode_ = std::string(mode);
  }
  std::string ToolApprovalMode() const override {
    std::lock_guard<std::mutex> l(mu_);
    return approval_mode_;
  }

  // SessionLifecycle.
  control::SessionDestroyHandle BeginDestroySession(const std::string&) override { return {}; }
  sandbox::Shell BoundShell() const override { return {}; }
  Error ClearSession() override { return Error(); }
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    // Dropping the sink breaks the reference cycle with the controller; while the cycle lasts,
    // neither object can be freed. The recorded calls stay readable after closing, and a second
    // Close changes nothing.
    sink_.reset();
  }
  void CloseAfterDestroy() override { Close(); }
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const override { return {}; }
  Result<session::SessionRef> EnsureSession(const Context&, const session::CreateOptions&) override {
    return session::SessionRef{};
  }
  bool ImageInputEnabled() const override { return false; }
  std::vector<jobs::View> Jobs() const override { return {}; }
  std::string Label() const override { return "scripted"; }
  std::string ModelRef() const override { return "scripted/model"; }
  Error NewSession() override { return Error(); }
  std::vector<provider::Descriptor> ProviderCatalog() const override { return {}; }
  void ReleaseResources() override {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
  }
  bool released() const {
    std::lock_guard<std::mutex> l(mu_);
    return released_;
  }
  event::RuntimeStateSnapshot RuntimeStateSnapshot() override {
    std::lock_guard<std::mutex> l(mu_);
    return runtime_state_;
  }
  // What RuntimeStateSnapshot answers from now on.
  void setRuntimeState(event::RuntimeStateSnapshot st) {
    std::lock_guard<std::mutex> l(mu_);
    runtime_state_ = std::move(st);
  }
  std::string SessionDir() const override { return session_dir; }
  std::string SessionRoute() const override { return ""; }
  Error Snapshot() override { return Error(); }
  std::optional<control::ToolResultData> ToolResult(const std::string&) const override { return std::nullopt; }
  std::string WorkspaceRoot() const override { return ""; }

 private:
  // Guards the recorded members below except running_turn_, which is atomic so that Running can
  // answer without the lock. It does not cover the public configuration fields.
  mutable std::mutex mu_;
  event::SinkPtr sink_;
  std::vector<provider::Message> history_;
  std::vector<std::string> inputs_;
  std::vector<std::string> skills_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> invoked_;
  std::string goal_;
  std::string goal_status_;
  bool plan_mode_ = false;
  std::vector<Approval> approvals_;
  std::vector<Answer> answers_;
  std::vector<MCPAnswer> mcp_answers_;
  bool closed_ = false;
  std::string opened_;
  std::vector<sessioninbox::InboxItemMeta> inbox_;
  bool inbox_paused_ = false;
  std::atomic<bool> running_turn_{false};
  std::string approval_mode_ = "workspace-write";
  bool released_ = false;
  event::RuntimeStateSnapshot runtime_state_;
  std::vector<std::vector<provider::Message>> adopted_;
};

// Hands out a new scripted controller per session and keeps every one
// together with the parameters it was built with.
class ScriptedACPFactory final : public acp::Factory, public acp::SessionDirProvider {
 public:
  // With a sessions directory, controllers keep their durable sessions in
  // its subdirectory "store".
  std::string sessions_dir;
  // Copied into each controller as it is made, so a later change reaches only later sessions.
  ScriptedACPController::TurnFn turn;
  // Run on every new controller before it is handed out.
  std::function<void(ScriptedACPController&)> setup;
  // Whether controllers are bound to a session runtime: a new one for a
  // new session, the given one for a replacement, as the command's
  // factory binds them.
  bool bind_runtimes = true;
  // One token per factory, so the controllers it binds share a service identity while their
  // runtimes may differ.
  const std::shared_ptr<session::Service> service = IdentityToken<session::Service>();

  std::string SessionDir() const override { return sessions_dir; }

  Result<acp::Controller> NewSession(const Context&, const acp::SessionParams& params) override {
    auto ctrl = std::make_shared<ScriptedACPController>();
    if (!sessions_dir.empty()) ctrl->store_dir = JoinPath(sessions_dir, "store");
    if (bind_runtimes) {
      ctrl->service = service;
      // A replacement passes the runtime of the session it takes over, and reusing that pointer
      // keeps the binding identical. Parameters without a runtime get a new token, distinct from
      // those still in use.
      ctrl->runtime = params.session_runtime ? params.session_runtime : IdentityToken<session::Runtime>();
    }
    ctrl->background = params.background_scope;
    ctrl->setSink(params.sink);
    ctrl->turn = turn;
    // Runs after the fields above are filled, so the hook can override them, and before mu_ is
    // taken, so it may call controllers() or params(), which do not list the new controller yet.
    if (setup) setup(*ctrl);
    std::lock_guard<std::mutex> l(mu_);
    // Both lists grow under the same lock, so index i in controllers() and in params() belongs to
    // one session.
    controllers_.push_back(ctrl);
    params_.push_back(params);
    return acp::Controller::Of(ctrl);
  }
  std::vector<std::shared_ptr<ScriptedACPController>> controllers() const {
    std::lock_guard<std::mutex> l(mu_);
    return controllers_;
  }
  std::vector<acp::SessionParams> params() const {
    std::lock_guard<std::mutex> l(mu_);
    return params_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedACPController>> controllers_;
  std::vector<acp::SessionParams> params_;
};

// The scripted factory with a configuration state: the options the state
// function answers (model, effort), as a factory of the command would.
class ScriptedConfigACPFactory : public acp::Factory,
                                 public acp::SessionDirProvider,
                                 public acp::SessionConfigStateProvider {
 public:
  using StateFn = std::function<Result<acp::SessionConfigState>(const acp::SessionConfigStateParams&)>;
  // The function must not be empty, since calling an empty std::function throws
  // std::bad_function_call.
  explicit ScriptedConfigACPFactory(StateFn state) : state_(std::move(state)) {}

  // Public so that a test can set turn, setup or sessions_dir on it and read its controllers; new
  // sessions and rebuilt ones both come from here.
  ScriptedACPFactory inner;

  std::string SessionDir() const override { return inner.SessionDir(); }
  Result<acp::Controller> NewSession(const Context& ctx, const acp::SessionParams& params) override {
    return inner.NewSession(ctx, params);
  }
  Result<acp::SessionConfigState> GetSessionConfigState(const Context&,
                                                        const acp::SessionConfigStateParams& params) override {
    {
      // The query is recorded before the state function runs, so one that fails shows up in
      // asked() too. The lock is released first, which lets the function call asked() itself.
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(params);
    }
    return state_(params);
  }
  std::vector<acp::SessionConfigStateParams> asked() const {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  StateFn state_;
  mutable std::mutex mu_;
  std::vector<acp::SessionConfigStateParams> asked_;
};

// The same with a rebuilder: a replacement is a fresh scripted controller
// (the test's `rebuild` hook may refuse it or change it).
class ScriptedRebuildingACPFactory final : public ScriptedConfigACPFactory, public acp::SessionRebuilder {
 public:
  using ScriptedConfigACPFactory::ScriptedConfigACPFactory;
  std::function<Error(const acp::SessionParams&, const acp::Controller& current)> rebuild;

  Result<acp::Controller> RebuildSession(const Context& ctx, const acp::SessionParams& params,
                                         const acp::Controller& current) override {
    // An error from the hook ends the rebuild before a controller is made, so inner.controllers()
    // does not grow. Otherwise the replacement keeps the session's runtime if params carries it,
    // as in any NewSession call.
    if (rebuild) {
      if (Error err = rebuild(params, current)) return err;
    }
    return inner.NewSession(ctx, params);
  }
};

}  // namespace tw::testing
