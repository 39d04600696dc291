#pragma once

// The lifecycle registry of one runtime generation: for every component of
// its dependency graph the current state ("Inactive", "Preparing", "Active",
// "Draining", "Failed"), the last failure text and the details gathered on
// the way. A fixed transition table refuses impossible changes. With the
// generation's plan and receipts it forms the runtime status that
// diagnostics show.
//
// Threads: thread-safe; one lock per registry, nothing called under it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "extension/graph.h"
#include "extension/plan.h"
#include "extension/receipts.h"

namespace tw::extension {

// One of "Inactive", "Preparing", "Active", "Draining", "Failed", compared
// exactly (case included).
using ComponentState = std::string;
inline constexpr std::string_view kStateInactive = "Inactive";
inline constexpr std::string_view kStatePreparing = "Preparing";
inline constexpr std::string_view kStateActive = "Active";
inline constexpr std::string_view kStateDraining = "Draining";
inline constexpr std::string_view kStateFailed = "Failed";

struct ComponentStatus {
  ComponentID id;
  ComponentState state;
  uint64_t generation = 0;
  std::string epoch;  // not filled by the registry
  // The detail of the latest transition to "Failed" that had one.
  std::string error;
  // Every non-empty detail of an accepted transition, oldest first.
  std::vector<std::string> diagnostics;
  // Creation by Ensure or the latest accepted transition; zero for a status
  // that a refused transition created.
  Time updated_at;
};
// "id", "state", "generation", "epoch" / "error" / "diagnostics" (left out
// when empty), "updatedAt" (RFC 3339 UTC with fraction digits).
void WriteJson(json::Writer& w, const ComponentStatus& s);

struct RuntimeStatus {
  uint64_t published_generation = 0;        // "publishedGeneration"
  std::vector<ComponentStatus> components;  // "components"
  std::optional<RuntimePlanView> plan;      // "plan", left out when absent
  std::vector<EffectReceipt> receipts;      // "receipts", left out when empty
};
void WriteJson(json::Writer& w, const RuntimeStatus& s);

// Whether a component may move from one state to another.
bool LegalTransition(std::string_view from, std::string_view to);

class LifecycleRegistry {
 public:
  // clock: null means the real clock.
  explicit LifecycleRegistry(uint64_t generation, const Clock* clock = nullptr);

  uint64_t Generation() const { return generation_; }
  // Creates an "Inactive" status for an unknown, non-empty id.
  void Ensure(const ComponentID& id);
  // "extension: illegal lifecycle transition <id>: <from> -> <to>" when the
  // table refuses the change, which then changes nothing.
  Error Transition(const ComponentID& id, std::string_view target, std::string_view detail = "");
  // Transition to "Failed" with the error's text; a refusal is dropped.
  void Fail(const ComponentID& id, const Error& err);
  std::optional<ComponentStatus> Status(const ComponentID& id) const;
  // Every status, in id order.
  std::vector<ComponentStatus> All() const;
  // The generation, All, the plan's view (absent without a plan) and the
  // receipts given.
  RuntimeStatus StatusReport(const RuntimePlan* plan, std::vector<EffectReceipt> receipts) const;

 private:
  Time now() const;

  const uint64_t generation_;
  const Clock* const clock_;
  mutable Mutex mu_{"extension.LifecycleRegistry", LockRank::kExtensionLifecycle};
  std::map<ComponentID, ComponentStatus> states_;  // guarded by mu_
};

}  // namespace tw::extension
