/*
 * Passes events to the inner sink after giving extensions a chance to change their text and
 * detail. Emit copies the dispatcher out under the lock, runs the strategy on a payload, and then
 * either drops the event, restores the original payload or keeps the rewritten one. Observers are
 * notified before the inner sink, and both get the same final text. Events without a wire name, or
 * emitted while no dispatcher is set, go straight through.
 */
#include "control/frontend_sink.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "control/inbox_state.h"
#include "event/event.h"
#include "extension/dispatch/dispatch.h"
#include "extension/dispatch/dispatcher.h"

namespace tw::control {

namespace dispatch = extension::dispatch;

frontendEventSink::frontendEventSink(event::SinkPtr inner, std::shared_ptr<dispatch::Dispatcher> d)
    : event::AuditForwarder(std::move(inner)), d_(std::move(d)) {}

void frontendEventSink::setDispatcher(std::shared_ptr<dispatch::Dispatcher> d) {
  if (!d) return;
  std::lock_guard lock(warn_mu_);
  d_ = std::move(d);
}

void frontendEventSink::InboxChanged(const sessioninbox::InboxSnapshot& snapshot) {
  forwardInboxChange(inner_, snapshot);
}

void frontendEventSink::warnOnce(const std::string& key, const std::string& message) {
  {
    // The lock covers just the insert, so logging happens outside it; a key already in the set
    // means this trouble was reported.
    std::lock_guard lock(warn_mu_);
    if (!warned_.insert(key).second) return;
  }
  log::Warn("controller: " + message);
}

void frontendEventSink::Emit(event::Event e) {
  const std::string_view wire = event::KindName(e.kind);
  std::shared_ptr<dispatch::Dispatcher> d;
  {
    // The copy keeps the dispatcher alive if it is replaced meanwhile. The lock must be released
    // before the strategy runs, because warnOnce takes the same mutex.
    std::lock_guard lock(warn_mu_);
    d = d_;
  }
  if (wire.empty() || !d) {
    if (inner_) inner_->Emit(std::move(e));
    return;
  }
  const dispatch::FrontendEventPayload original{std::string(wire), std::string(e.text.view()), e.detail};
  // The strategy works on a copy, so whatever it did to it before failing can be undone from the
  // original.
  dispatch::Payload payload = original;
  if (Error err = d->RunStrategy(Background(), dispatch::kSlotFrontendEvents, dispatch::kPointFrontendEvent, payload)) {
    if (const dispatch::BlockError* b = As<dispatch::BlockError>(err)) {
      warnOnce("block|" + b->plugin, "extension frontend event suppressed: " + b->Text());
      return;
    }
    warnOnce("failure|" + extensionFailurePlugin(err),
             "extension frontend event strategy failed; emitting the original event: " + err.Message());
    payload = original;
  } else if (std::get<dispatch::FrontendEventPayload>(payload).kind != original.kind) {
    warnOnce("kind", "extension frontend event strategy tried to change the event kind; emitting the original event");
    payload = original;
  }
  const dispatch::FrontendEventPayload& shown = std::get<dispatch::FrontendEventPayload>(payload);
  d->Event(dispatch::kPointFrontendEvent, shown);
  e.text = shown.text;
  e.detail = shown.detail;
  if (inner_) inner_->Emit(std::move(e));
}

std::string extensionFailurePlugin(const Error& err) {
  if (const dispatch::InterceptFailure* f = As<dispatch::InterceptFailure>(err); f && !f->plugin.empty()) {
    return f->plugin;
  }
  if (const dispatch::InterceptViolation* v = As<dispatch::InterceptViolation>(err); v && !v->plugin.empty()) {
    return v->plugin;
  }
  return "unknown";
}

}  // namespace tw::control
