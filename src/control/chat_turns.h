#pragma once

// The turn operations of the interactive chat on top of a Controller:
// submitting a user turn without waiting for it, cancelling it, asking
// whether one runs or a cancel is pending, the authentication state, and
// queueing a follow-up. ChatSession is what the chat holds as its session.
//
// A submitted turn runs on a thread of the ChatSession; Wait (and the
// destructor) join it. Every turn the chat submits ends with a "turn_done"
// event on the controller's sink, also when the controller refused it before
// it started (the refusal is then emitted as a warning notice first).
//
// Threads: every operation may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "control/owners.h"
#include "control/slash_commands.h"
#include "event/records.h"
#include "event/sink.h"

namespace tw::control {

class Controller;

// The chat's view of the session inbox: one item of a snapshot.
struct ChatInboxItem {
  std::string id;
  std::string intent;  // "followup" or "steer"
  std::string state;   // "queued", "blocked", "running", "uncertain", "steer_accepted", "steer_consumed"
  std::string preview;
};
struct ChatInboxSnapshot {
  uint64_t revision = 0;
  bool paused = false;
  bool recovered = false;
  int recoveredN = 0;
  std::vector<ChatInboxItem> items;
};
// What an enqueue did: the item and its disposition ("steer_accepted",
// "queued_followup", ...).
struct ChatInboxReceipt {
  std::string id;
  std::string disposition;
};

// The refusal of an operation this build does not offer yet.
Error NotAvailableYet(std::string_view what);

// What the chat asks of its session beyond the composer's needs.
class ChatTurnControl {
 public:
  virtual ~ChatTurnControl() = default;
  // Interrupts the running turn; nothing when none runs.
  virtual void Cancel() = 0;
  // A cancel was asked for and the turn has not ended yet.
  virtual bool CancelRequested() const = 0;
  // An empty status counts as "ready".
  virtual AuthenticationState Authentication() const = 0;
  // Queues a durable follow-up that runs when the session is idle; returns
  // the queued item's identifier.
  virtual Result<std::string> TryEnqueueFollowup(std::string_view display, std::string_view raw) = 0;

  // --- session operations, the runtime state and the inbox (chat_session_ops.cpp)
  // Every operation here has a default that refuses with "<what> is not
  // available in this build yet" (or reports nothing), so implementations
  // add what they offer.
  virtual event::RuntimeStateSnapshot RuntimeState() { return {}; }
  // Persists the session durably.
  virtual Error Snapshot() { return Error(); }
  virtual Error NewSession();
  virtual Error ClearSession();
  virtual std::string ToolApprovalMode() const { return ""; }
  virtual Result<ChatInboxSnapshot> InboxSnapshot() const;
  virtual Result<ChatInboxReceipt> TryEnqueueAndSteer(std::string_view display, std::string_view raw);
  // The item's full submit text.
  virtual Result<std::string> ReadInboxItem(std::string_view id) const;
  virtual Error UpdateInboxItem(std::string_view id, std::string_view display, std::string_view raw,
                                std::string_view submit);
  virtual Error DeleteInboxItem(std::string_view id);
  // Moves the item to the 0-based index.
  virtual Error MoveInboxItem(std::string_view id, int to);
  virtual Error RetryInboxItem(std::string_view id);
  virtual Error RefreshInboxReferences(std::string_view id);
  virtual Error SetInboxPaused(bool paused);

  // --- commands the controller answers in place (chat_session_ops.cpp)
  // Submits a typed command line such as "/goal Ship it": nothing of it
  // reaches the model; its outcome comes back as notices on the
  // controller's sink, and a turn it starts reports as every turn does.
  virtual Error SubmitCommand(std::string_view line);

  // --- settings commands and the model settings check (chat_session_ops.cpp)
  // Whether the runtime was built with a reader of the saved model
  // settings; without one turns start at once.
  virtual bool TracksModelSettings() const { return false; }
  struct ModelSettingsRevisions {
    std::string built;    // the revision the runtime was built with
    std::string current;  // the revision of the saved settings now
    Error err;
  };
  // Reads the saved settings: call it away from a UI loop.
  virtual ModelSettingsRevisions ModelSettingsState() const { return {}; }
  // The "/context" report: (report, detail).
  virtual std::pair<std::string, std::string> ContextReport() const;
  // Appends a note to the memory of the scope; the path of the document
  // that received it ("" when the session has no memory).
  virtual Result<std::string> QuickAdd(std::string_view scope, std::string_view note);
  // The language the agent answers in: "zh", "en" or "" (auto).
  virtual void SetResponseLanguage(std::string_view) {}

  // --- custom commands (chat_session_ops.cpp)
  // Loads the custom commands afresh (the partial list is installed even
  // when the load error is returned).
  virtual Error ReloadCommands(const Context& ctx);
  // The loaded custom commands.
  virtual std::vector<command::Command> Commands() const;
  // The expansion of a typed custom command; not found for any other text.
  virtual std::pair<std::string, bool> CustomCommand(std::string_view input) const;
};

// The refusal for an authentication state that is not ready ("" when ready).
Error AuthenticationRefusal(const AuthenticationState& state);

class ChatSession : public ComposerSession, public ChatTurnControl {
 public:
  ChatSession();
  ~ChatSession() override;
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // Wraps the sink the controller is built with, so that the session sees
  // which turns ended. Call once, before the controller is built.
  event::SinkPtr Observe(event::SinkPtr next);
  // The controller the turns run on. A rebuilt runtime's controller is
  // bound in place of the old one while no turn runs; Cancel, CancelRequested
  // and RuntimeState may run on other threads meanwhile.
  void Bind(std::shared_ptr<Controller> controller);
  const std::shared_ptr<Controller>& controller() const { return controller_; }

  // Starts a user turn: `message` goes to the model, `raw` is the input as
  // typed. Fails at once when a turn runs, the controller is closed or its
  // credentials are not ready.
  Error SubmitUserTurn(std::string_view message, std::string_view raw);
  // Waits until the submitted turn (if any) has returned.
  void Wait();

  // ---- ComposerSession
  std::vector<provider::Message> History() const override;
  std::vector<std::shared_ptr<const provider::Message>> HistoryRecords() const override;
  std::string WorkspaceRoot() const override;
  bool Running() const override;
  Error SendWithRaw(std::string_view message, std::string_view raw) override;
  // The actions the extensions of the bound runtime declared (none without
  // an extension UI hub), and one of them run (extension_actions.cpp).
  std::vector<ExtensionActionView> ExtensionActions() const override;
  Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view slash,
                                            const std::map<std::string, std::string>& args) override;
  Result<std::vector<BranchInfo>> Branches() const override { return std::vector<BranchInfo>{}; }
  std::vector<skill::Skill> DisabledSkills() const override;
  std::vector<std::string> ConfiguredMCPNames() const override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() const override { return {}; }
  const memory::Set* Memory() const override;

  // ---- ChatTurnControl
  void Cancel() override;
  bool CancelRequested() const override;
  AuthenticationState Authentication() const override;
  Result<std::string> TryEnqueueFollowup(std::string_view display, std::string_view raw) override;
  Error SubmitCommand(std::string_view line) override;
  // The queue operations over the controller's durable inbox.
  Result<ChatInboxSnapshot> InboxSnapshot() const override;
  Result<ChatInboxReceipt> TryEnqueueAndSteer(std::string_view display, std::string_view raw) override;
  Result<std::string> ReadInboxItem(std::string_view id) const override;
  Error UpdateInboxItem(std::string_view id, std::string_view display, std::string_view raw,
                        std::string_view submit) override;
  Error DeleteInboxItem(std::string_view id) override;
  Error MoveInboxItem(std::string_view id, int to) override;
  Error RetryInboxItem(std::string_view id) override;
  Error RefreshInboxReferences(std::string_view id) override;
  Error SetInboxPaused(bool paused) override;
  event::RuntimeStateSnapshot RuntimeState() override;
  Error Snapshot() override;
  Error NewSession() override;
  Error ClearSession() override;
  std::string ToolApprovalMode() const override;
  bool TracksModelSettings() const override;
  ModelSettingsRevisions ModelSettingsState() const override;
  std::pair<std::string, std::string> ContextReport() const override;
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override;
  void SetResponseLanguage(std::string_view value) override;
  Error ReloadCommands(const Context& ctx) override;
  std::vector<command::Command> Commands() const override;
  std::pair<std::string, bool> CustomCommand(std::string_view input) const override;

 private:
  class observer;
  // The bound controller, for the operations that other threads call.
  std::shared_ptr<Controller> current() const;
  mutable std::mutex bind_mu_;
  std::shared_ptr<Controller> controller_;  // written under bind_mu_
  event::SinkPtr sink_;                     // the observed sink, for refusals
  std::shared_ptr<std::atomic<uint64_t>> turns_done_ = std::make_shared<std::atomic<uint64_t>>(0);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool submitted_ = false;       // guarded by mu_: a submitted turn has not returned yet
  uint64_t done_at_submit_ = 0;  // guarded by mu_: turn_done events seen when it was submitted
  std::thread thread_;           // guarded by mu_
};

}  // namespace tw::control
