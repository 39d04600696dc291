/*
 * Passes events on to an inner sink and reports usage events, except those from the source
 * "title", to a recorder that can be replaced at run time.
 */
#include "control/goal_usage_tee.h"

#include "event/event.h"

namespace tw::control {

void GoalUsageTee::recordUsage(const event::Event& e) {
  if (e.kind != event::Kind::kUsage || !e.usage || e.usage_source == "title") return;
  // The recorder is copied under the lock and called outside it, so it may itself replace the
  // recorder without a deadlock.
  Recorder rec;
  {
    std::lock_guard lock(mu_);
    rec = lifecycle_usage_;
  }
  if (rec) rec(e);
}

void GoalUsageTee::Emit(event::Event e) {
  recordUsage(e);
  if (inner_ && !inner_->IsNil()) inner_->Emit(std::move(e));
}

Error GoalUsageTee::EmitChecked(event::Event e) {
  // The copy is only taken for a usage event, the one kind that is counted.
  std::optional<event::Event> counted;
  if (e.kind == event::Kind::kUsage) counted = e;
  // An event the sink refuses returns here and is not counted, whereas Emit counts before it
  // delivers.
  TW_TRY(event::EmitChecked(inner_, std::move(e)));
  if (counted) recordUsage(*counted);
  return Error();
}

void GoalUsageTee::setLifecycleUsageRecorder(Recorder recorder) {
  std::lock_guard lock(mu_);
  lifecycle_usage_ = std::move(recorder);
}

std::shared_ptr<GoalUsageTee> NewGoalUsageTee(event::SinkPtr inner) {
  if (!inner) inner = event::DiscardSink;
  return std::make_shared<GoalUsageTee>(std::move(inner));
}

std::shared_ptr<GoalUsageTee> AsGoalUsageTee(event::SinkPtr sink) {
  if (auto tee = std::dynamic_pointer_cast<GoalUsageTee>(sink)) return tee;
  return NewGoalUsageTee(std::move(sink));
}

}  // namespace tw::control
