#pragma once

// The goal usage tee: the head of a runtime's front-end sink chain. It
// passes every event and audit record on unchanged and hands each usage
// event (other than the usage of title generation) to a recorder, through
// which the controller counts the model usage of goal rounds. The recorder
// is read under the tee's lock and called outside it, so a recorder may
// take the controller's locks.

#include <functional>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "event/sink.h"

namespace tw::control {

class GoalUsageTee final : public event::Sink, public event::CheckedSink, public event::AuditForwarder {
 public:
  using Recorder = std::function<void(const event::Event&)>;

  explicit GoalUsageTee(event::SinkPtr inner) : AuditForwarder(std::move(inner)) {}

  // Counts, then forwards.
  void Emit(event::Event e) override;
  // Forwards; counts only an event the inner chain accepted.
  Error EmitChecked(event::Event e) override;

  // Replaces the usage recorder (empty: none).
  void setLifecycleUsageRecorder(Recorder recorder);

 private:
  void recordUsage(const event::Event& e);

  Mutex mu_{"controller goalUsageTee.mu", LockRank::kGoalUsageTee};  // guards lifecycle_usage_
  Recorder lifecycle_usage_;
};

// A tee around `inner` (the event package's default sink when absent).
std::shared_ptr<GoalUsageTee> NewGoalUsageTee(event::SinkPtr inner);

// `sink` itself when it already is a goal usage tee, else a new tee around it.
std::shared_ptr<GoalUsageTee> AsGoalUsageTee(event::SinkPtr sink);

}  // namespace tw::control
