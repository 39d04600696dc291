#pragma once

// Desktop notifications for the moments that need the user: a tool approval
// is waiting, the model asked a question, a turn ended. Sink passes every
// event on and then, by the configuration's [notifications] switches, sends
// a short notification through a Sender; SendEvent is that decision on its
// own. PlatformSender shows it with the system's notifier: "notify-send"
// on Linux, the AppleScript interpreter "osascript" on macOS. Both are run
// as a program with arguments (never through a shell), with the child
// environment of package secrets, no input and their output discarded.
//
// Best effort throughout: a missing or failing notifier loses the
// notification without a report, and the events never wait for it. Emit and
// SendEvent keep no state and take no lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/sink.h"

namespace tw::event {
struct Event;
}

namespace tw::notify {

struct Message {
  std::string Title;
  std::string Body;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(const Message& m) = 0;
};

// Starts the platform's notifier and returns without waiting for it; a
// thread of the process reaps it. Fails only when it cannot be started.
class PlatformSender final : public Sender {
 public:
  Error Send(const Message& m) override;
};

// The four switches of the [notifications] section, in this order.
struct Switches {
  bool Enabled = false;
  bool TurnDone = false;
  bool ApprovalRequest = false;
  bool AskRequest = false;
};

// Sends at most one notification for the event: nothing unless enabled
// and a sender exists, nothing for a replayed event; "Approval needed",
// "Question needs your answer", "Turn failed" or "Turn finished" under the
// title "Tarnwick", each behind its switch. The sender's error is ignored.
void SendEvent(Sender* sender, bool enabled, bool turn_done, bool approval_request, bool ask_request,
               const event::Event& e);

// The event sink decorator: inner receives every event (and every audit
// call, through the forwarder), then SendEvent runs.
class Sink final : public event::Sink, public event::AuditForwarder {
 public:
  Sink(event::SinkPtr inner, std::shared_ptr<Sender> sender, Switches cfg)
      : AuditForwarder(std::move(inner)), sender_(std::move(sender)), cfg_(cfg) {}
  void Emit(event::Event e) override;

 private:
  std::shared_ptr<Sender> sender_;
  Switches cfg_;
};

// The text escaped for the inside of an AppleScript string literal: every
// backslash doubled, then every double quote preceded by a backslash.
std::string appleScriptString(std::string_view text);
// display notification "<body>" with title "<title>", both escaped.
std::string appleScript(const Message& m);

namespace internal {
// Starts program (searched on PATH) with args, the child environment of
// package secrets, no input and output discarded, and hands the child to a
// thread that reaps it. The start's error is returned.
Error startNotifier(std::string program, std::vector<std::string> args);
}  // namespace internal

}  // namespace tw::notify
