/*
 * Keeps the lifecycle state of a generation's components behind a mutex and writes status reports
 * as JSON. Transition checks changes against LegalTransition and records time and detail; Fail
 * goes through it, while Ensure only adds missing entries. Readers get copies, which StatusReport
 * joins with the plan and receipts for WriteJson to write.
 */
#include "extension/lifecycle.h"

#include <mutex>
#include <utility>

namespace tw::extension {

namespace {

// Converted to UTC so that the text does not depend on the zone the time carries.
std::string statusTimeText(const Time& t) {
  return t.In(Zone::UTC()).FormatRFC3339Nano();
}

struct statusJSON {
  std::string id;
  std::string state;
  uint64_t generation = 0;
  std::string epoch;
  std::string error;
  std::vector<std::string> diagnostics;
  std::string updated_at;
};
// An empty epoch, error or diagnostics list is left out; the other fields are written even when
// empty or zero.
TW_JSON_FIELDS(statusJSON, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(state, "state"),
               TW_JSON_FIELD(generation, "generation"), TW_JSON_FIELD(epoch, "epoch", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty),
               TW_JSON_FIELD(diagnostics, "diagnostics", json::OmitEmpty), TW_JSON_FIELD(updated_at, "updatedAt"));

}  // namespace

void WriteJson(json::Writer& w, const ComponentStatus& s) {
  // The values are matched by position, so their order must follow statusJSON; swapping two
  // neighbouring strings would still compile.
  w.Write(statusJSON{s.id, s.state, s.generation, s.epoch, s.error, s.diagnostics, statusTimeText(s.updated_at)});
}

// components is written even when empty, as [], while plan and receipts appear only when there is
// something to show.
void WriteJson(json::Writer& w, const RuntimeStatus& s) {
  w.BeginObject();
  w.Key("publishedGeneration");
  w.Write(s.published_generation);
  w.Key("components");
  w.BeginArray();
  for (const ComponentStatus& c : s.components) WriteJson(w, c);
  w.EndArray();
  if (s.plan) {
    w.Key("plan");
    w.Write(*s.plan);
  }
  if (!s.receipts.empty()) {
    w.Key("receipts");
    w.BeginArray();
    for (const EffectReceipt& r : s.receipts) WriteJson(w, r);
    w.EndArray();
  }
  w.EndObject();
}

// The target must be a known state, even when it equals the current one. Staying in a state is
// legal, but active cannot go straight to inactive: it has to pass through draining or failed.
bool LegalTransition(std::string_view from, std::string_view to) {
  auto known = [](std::string_view s) {
    return s == kStateInactive || s == kStatePreparing || s == kStateActive || s == kStateDraining || s == kStateFailed;
  };
  if (!known(to)) return false;
  if (from == to) return true;
  if (from == kStateInactive) return to == kStatePreparing || to == kStateFailed;
  if (from == kStatePreparing) return to == kStateActive || to == kStateFailed || to == kStateInactive;
  if (from == kStateActive) return to == kStateDraining || to == kStateFailed;
  if (from == kStateDraining) return to == kStateInactive || to == kStateFailed;
  if (from == kStateFailed) return to == kStateInactive || to == kStatePreparing;
  return false;
}

// A null clock selects the real one. Only the pointer is kept, so a clock passed in must outlive
// the registry.
LifecycleRegistry::LifecycleRegistry(uint64_t generation, const Clock* clock)
    : generation_(generation), clock_(clock ? clock : &RealClock()) {}

Time LifecycleRegistry::now() const {
  return Time::FromWallTime(clock_->Now());
}

void LifecycleRegistry::Ensure(const ComponentID& id) {
  if (id.empty()) return;
  const Time at = now();
  std::lock_guard lock(mu_);
  // A component already known keeps its state and history, so calling this again does not reset
  // it.
  if (states_.contains(id)) return;
  ComponentStatus s;
  s.id = id;
  s.state = std::string(kStateInactive);
  s.generation = generation_;
  s.updated_at = at;
  states_.emplace(id, std::move(s));
}

// An unknown id is first entered as inactive and then judged like the others, so a new id can go
// to preparing but not to active. The entry remains even when the change is refused.
Error LifecycleRegistry::Transition(const ComponentID& id, std::string_view target, std::string_view detail) {
  const Time at = now();
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) {
    ComponentStatus s;
    s.id = id;
    s.state = std::string(kStateInactive);
    s.generation = generation_;
    it = states_.emplace(id, std::move(s)).first;
  }
  ComponentStatus& s = it->second;
  // Checked before anything is written, so a refusal leaves state, time and diagnostics as they
  // were.
  if (!LegalTransition(s.state, target)) {
    return Errorf("extension: illegal lifecycle transition %s: %s -> %s", id, s.state, target);
  }
  s.state = std::string(target);
  s.updated_at = at;
  // Details add up across transitions; only a change to failed also copies its detail into error.
  if (!detail.empty()) {
    s.diagnostics.emplace_back(detail);
    if (target == kStateFailed) s.error = std::string(detail);
  }
  return Error();
}

// Each known state may move to failed, so there is no refusal to report. Without an error the
// detail is empty and no diagnostic is added.
void LifecycleRegistry::Fail(const ComponentID& id, const Error& err) {
  (void)Transition(id, kStateFailed, err ? err.Message() : std::string());
}

std::optional<ComponentStatus> LifecycleRegistry::Status(const ComponentID& id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::vector<ComponentStatus> LifecycleRegistry::All() const {
  std::lock_guard lock(mu_);
  std::vector<ComponentStatus> out;
  out.reserve(states_.size());
  for (const auto& [id, s] : states_) out.push_back(s);
  return out;
}

RuntimeStatus LifecycleRegistry::StatusReport(const RuntimePlan* plan, std::vector<EffectReceipt> receipts) const {
  RuntimeStatus out;
  out.published_generation = generation_;
  // All takes the lock itself; holding mu_ here as well would lock the same mutex twice.
  out.components = All();
  out.plan = PlanView(plan);
  out.receipts = std::move(receipts);
  return out;
}

}  // namespace tw::extension
