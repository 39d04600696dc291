#include "control/chat_turns.h"

#include "base/context.h"
#include "control/controller.h"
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
    const bool done = e.kind == event::Kind::kTurnDone;
    next_->Emit(std::move(e));
    if (done) done_->fetch_add(1);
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

ChatSession::~ChatSession() {
  Wait();
}

event::SinkPtr ChatSession::Observe(event::SinkPtr next) {
  sink_ = std::make_shared<observer>(std::move(next), turns_done_);
  return sink_;
}

void ChatSession::Bind(std::shared_ptr<Controller> controller) {
  controller_ = std::move(controller);
}

std::vector<provider::Message> ChatSession::History() const {
  if (!controller_) return {};
  return controller_->SessionMessages();
}

std::string ChatSession::WorkspaceRoot() const {
  return controller_ ? controller_->WorkspaceRoot() : std::string();
}

const memory::Set* ChatSession::Memory() const {
  if (!controller_) return nullptr;
  return controller_->Memory().get();
}

bool ChatSession::Running() const {
  {
    std::lock_guard lock(mu_);
    if (submitted_) return true;
  }
  if (!controller_) return false;
  const std::string phase = controller_->Phase();
  return phase == "running" || phase == "cancelling";
}

Error ChatSession::SendWithRaw(std::string_view message, std::string_view raw) {
  return SubmitUserTurn(message, raw);
}

Error ChatSession::SubmitUserTurn(std::string_view message, std::string_view /*raw*/) {
  if (!controller_) return Error::New("no session controller");
  if (Error err = AuthenticationRefusal(controller_->Authentication())) return err;
  std::unique_lock lock(mu_);
  if (submitted_) return kErrTurnAlreadyRunning;
  const std::string phase = controller_->Phase();
  if (phase == "running" || phase == "cancelling") return kErrTurnAlreadyRunning;
  if (phase == "closed") return Error::New("controller is closed");
  if (thread_.joinable()) thread_.join();
  submitted_ = true;
  thread_ = std::thread([this, prompt = std::string(message)] {
    const uint64_t before = turns_done_->load();
    Error err = controller_->Run(Background(), prompt);
    // A turn the controller refused before it began still ends for the chat.
    if (err && turns_done_->load() == before && sink_) {
      event::Event notice;
      notice.kind = event::Kind::kNotice;
      notice.level = event::kLevelWarning;
      notice.text = err.Message();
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
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void ChatSession::Cancel() {
  if (controller_) controller_->Cancel();
}

bool ChatSession::CancelRequested() const {
  return controller_ && controller_->Phase() == "cancelling";
}

AuthenticationState ChatSession::Authentication() const {
  return controller_ ? controller_->Authentication() : AuthenticationState{};
}

Result<std::string> ChatSession::TryEnqueueFollowup(std::string_view display, std::string_view raw) {
  if (!controller_) return Error::New("no session controller");
  InboxRequest req;
  req.Display = std::string(display);
  req.Raw = std::string(raw);
  req.Submit = std::string(raw);
  TW_ASSIGN_OR_RETURN(sessioninbox::InboxReceipt receipt, controller_->TryEnqueueFollowup(req));
  return receipt.item_id;
}

}  // namespace tw::control
