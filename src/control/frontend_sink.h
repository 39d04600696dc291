#pragma once

// The front-end event sink: the link of the controller's chain, behind the
// turn-event ledger and the durable session events, where extensions see
// what the user is about to be shown and may rewrite or suppress it. It is
// in the chain only when the controller has an extension dispatcher.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "event/sink.h"
#include "sessioninbox/records.h"

namespace tw::extension::dispatch {
class Dispatcher;
}  // namespace tw::extension::dispatch

namespace tw::control {

// Every event with a wire name is offered (kind, text, detail) to the owner
// of the "frontend_events" strategy slot and notified to the observers of
// "frontend.event" before it goes on. Extension trouble never fails the
// emitter: a failing strategy falls back to the event as it was, a blocking
// one drops that event, and each kind of trouble is logged once per
// plug-in. Thread-safe: Emit runs on any emitting task.
class frontendEventSink final : public event::Sink, public event::AuditForwarder {
 public:
  frontendEventSink(event::SinkPtr inner, std::shared_ptr<extension::dispatch::Dispatcher> d);

  void Emit(event::Event e) override;
  // An absent dispatcher is ignored, so a present one never goes away.
  void setDispatcher(std::shared_ptr<extension::dispatch::Dispatcher> d);
  // Passed to the inner sink when it takes inbox snapshots.
  void InboxChanged(const sessioninbox::InboxSnapshot& snapshot);

 private:
  void warnOnce(const std::string& key, const std::string& message);

  mutable Mutex warn_mu_{"controller frontendEventSink warnMu"};
  std::shared_ptr<extension::dispatch::Dispatcher> d_;  // guarded by warn_mu_
  std::set<std::string> warned_;                        // guarded by warn_mu_
};

// The plug-in an extension failure or contract violation names; "unknown"
// when the error carries neither.
std::string extensionFailurePlugin(const Error& err);

}  // namespace tw::control
