#pragma once

// The controller's own sinks, innermost last: the inbox event sink (the
// head of the chain), the turn event sink (durable session events first,
// then the inner chain). Both hold the controller weakly, so that a sink
// kept by the agent or the job manager never keeps a closed controller.

#include <memory>

#include "event/sink.h"

namespace tw::control {

class Controller;

class turnEventSink final : public event::Sink, public event::CheckedSink {
 public:
  turnEventSink(std::weak_ptr<Controller> c, event::SinkPtr inner) : c_(std::move(c)), inner_(std::move(inner)) {}
  void Emit(event::Event e) override;
  // The recording error of the event (the event passes on in any case).
  Error EmitChecked(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  std::weak_ptr<Controller> c_;
  event::SinkPtr inner_;
};

class inboxEventSink final : public event::Sink, public event::CheckedSink {
 public:
  inboxEventSink(std::weak_ptr<Controller> c, event::SinkPtr inner) : c_(std::move(c)), inner_(std::move(inner)) {}
  void Emit(event::Event e) override;
  Error EmitChecked(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  std::weak_ptr<Controller> c_;
  event::SinkPtr inner_;
};

}  // namespace tw::control
