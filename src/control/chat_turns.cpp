/*
 * Runs the chat's user turns on a thread of the session and tells from counted events when a turn
 * has ended. SubmitUserTurn notes the current count of "turn_done" events and starts the thread;
 * the sink made by Observe raises the count as events pass through it. While the count is
 * unchanged the turn is running; once it is higher, only the thread is still returning. Wait and
 * the destructor join that thread.
 */
#include "control/chat_turns.h"

#include "base/context.h"
#include "control/controller.h"
#include "control/explain.h"
#include "event/event.h"
#include "memory/set.h"
#include "provider/message.h"

namespace tw::control {

// Counts the "turn_done" events on their way to the next sink.
class ChatSession::observer : public event::Sink {
 public:
  observer(event::SinkPtr next, std::shared_ptr<std::atomic<uint64_t>> done)
      : next_(std::move(next)), done_(std::move(done)) {}
  void Emit(event::Event e) override {
    // Counted before it is passed on, so that whoever reads the event sees
    // the turn as ended.
    if (e.kind == event::Kind::kTurnDone) done_->fetch_add(1);
    next_->Emit(std::move(e));
  }

 private:
  event::SinkPtr next_;
  std::shared_ptr<std::atomic<uint64_t>> done_;
};

Error AuthenticationRefusal(const AuthenticationState& state) {
  if (state.status.empty() || state.status == "ready") return Error();
  return NewAuthenticationError(state);
}

ChatSession::ChatSession() = default;

// The turn's thread uses mu_, cv_ and sink_ through `this`, so it has to end before the members
// go. Destroying a joinable std::thread would also terminate the program.
ChatSession::~ChatSession() {
  Wait();
}

// The counter is shared with the observer, so a controller that keeps the sink longer than this
// session lives can still emit into it.
event::SinkPtr ChatSession::Observe(event::SinkPtr next) {
  sink_ = std::make_shared<observer>(std::move(next), turns_done_);
  return sink_;
}

void ChatSession::Bind(std::shared_ptr<Controller> controller) {
  std::lock_guard lock(bind_mu_);
  controller_ = std::move(controller);
}

std::shared_ptr<Controller> ChatSession::current() const {
  std::lock_guard lock(bind_mu_);
  return controller_;
}

std::vector<provider::Message> ChatSession::History() const {
  if (!controller_) return {};
  return controller_->SessionMessages();
}

// History returns its own copy, so the messages can be moved into the records.
std::vector<std::shared_ptr<const provider::Message>> ComposerSession::HistoryRecords() const {
  std::vector<std::shared_ptr<const provider::Message>> out;
  for (provider::Message& m : History()) out.push_back(std::make_shared<const provider::Message>(std::move(m)));
  return out;
}

std::vector<std::shared_ptr<const provider::Message>> ChatSession::HistoryRecords() const {
  if (!controller_) return {};
  return controller_->SessionMessageRecords();
}

std::string ChatSession::WorkspaceRoot() const {
  return controller_ ? controller_->WorkspaceRoot() : std::string();
}

// The raw pointer owns nothing: the caller must not delete it, and holding it does not keep the
// set alive.
const memory::Set* ChatSession::Memory() const {
  if (!controller_) return nullptr;
  return controller_->Memory().get();
}

bool ChatSession::Running() const {
  {
    std::lock_guard lock(mu_);
    // A submitted turn counts until its "turn_done" passed on the way to the
    // chat; the thread that ran it may still be returning.
    if (submitted_) return turns_done_->load() == done_at_submit_;
  }
  if (!controller_) return false;
  // Reached when no submitted turn is pending. A turn that was started in another way, such as by
  // a command, shows only in the controller's phase.
  const std::string phase = controller_->Phase();
  return phase == "running" || phase == "cancelling";
}

Error ChatSession::SendWithRaw(std::string_view message, std::string_view raw) {
  return SubmitUserTurn(message, raw);
}

Error ChatSession::SubmitUserTurn(std::string_view message, std::string_view /*raw*/) {
  if (!controller_) return Error::New("no session controller");
  if (Error err = AuthenticationRefusal(controller_->Authentication())) return err;
  // A unique_lock, because the wait below must release mu_: the ending thread needs it to clear
  // submitted_.
  std::unique_lock lock(mu_);
  if (submitted_) {
    if (turns_done_->load() == done_at_submit_) return kErrTurnAlreadyRunning;
    // The last turn has ended; its thread is returning from the controller.
    cv_.wait(lock, [&] { return !submitted_; });
  }
  const std::string phase = controller_->Phase();
  if (phase == "running" || phase == "cancelling") return kErrTurnAlreadyRunning;
  if (phase == "closed") return Error::New("controller is closed");
  // submitted_ is false, so the old thread has finished its locked part and the join is short.
  // Assigning to a thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.join();
  submitted_ = true;
  // With 4 events counted here, Running returns true while the count is 4 and false once it is 5.
  done_at_submit_ = turns_done_->load();
  // The prompt is copied because the caller's view may be gone before the thread reads it. mu_ is
  // not held during Run and Emit, so a receiver of the events may call Running.
  thread_ = std::thread([this, prompt = std::string(message), before = done_at_submit_] {
    Error err = controller_->Run(Background(), prompt);
    // A turn the controller refused before it began still ends for the chat.
    if (err && turns_done_->load() == before && sink_) {
      event::Event notice;
      notice.kind = event::Kind::kNotice;
      notice.level = event::kLevelWarning;
      // A session that needs recovery says how to go on.
      notice.text = Is(err, kErrRecoveryRequired) ? explainError(err).Message() : err.Message();
      sink_->Emit(std::move(notice));
      event::Event done;
      done.kind = event::Kind::kTurnDone;
      done.err = err;
      sink_->Emit(std::move(done));
    }
    std::lock_guard l(mu_);
    submitted_ = false;
    cv_.notify_all();
  });
  return Error();
}

void ChatSession::Wait() {
  std::thread t;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !submitted_; });
    // Moved out under the lock and joined after its release, so mu_ stays free meanwhile. A second
    // Wait finds an empty thread and returns.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void ChatSession::Cancel() {
  if (std::shared_ptr<Controller> c = current()) c->Cancel();
}

bool ChatSession::CancelRequested() const {
  std::shared_ptr<Controller> c = current();
  return c && c->Phase() == "cancelling";
}

AuthenticationState ChatSession::Authentication() const {
  return controller_ ? controller_->Authentication() : AuthenticationState{};
}

Result<std::string> ChatSession::TryEnqueueFollowup(std::string_view display, std::string_view raw) {
  std::shared_ptr<Controller> c = current();
  if (!c) return Error::New("no session controller");
  InboxRequest req;
  req.Display = std::string(display);
  req.Raw = std::string(raw);
  req.Submit = std::string(raw);
  TW_ASSIGN_OR_RETURN(sessioninbox::InboxReceipt receipt, c->TryEnqueueFollowup(req));
  return receipt.item_id;
}

}  // namespace tw::control
