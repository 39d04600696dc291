#pragma once

// Read-only views of the agent's context window for the front ends and the
// controller: the figures of the "/context" report, the maintenance
// snapshot, and the cached estimate of the model-visible request. Plain
// values; the Agent operations that fill them are in agent.h.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/context_maintenance.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

class Session;
struct promptTokenCalibration;

// The figures behind the "/context" report. The soft, snip and force
// thresholds are for the renderer: snip and soft are the fold trigger (where
// pruning runs), force is the hard input ceiling (where a fold is forced).
struct ContextReport {
  int64_t Window = 0;        // the configured context window
  int64_t HardCeiling = 0;   // the hard input ceiling
  int64_t OutputBudget = 0;  // the configured maximum output tokens
  int64_t LatestPrompt = 0;  // prompt tokens of the last usage; 0 before the first
  int64_t CanonicalTokens = 0;
  int64_t ProjectionTokens = 0;
  bool Projected = false;
  int64_t SoftThreshold = 0;
  int64_t SnipThreshold = 0;
  int64_t FoldThreshold = 0;  // the fold trigger when Window is positive, else 0
  int64_t ForceThreshold = 0;
  std::string LastTrigger;  // of the last applied maintenance
  std::string LastMode;     // "summarized" for a summary, else its action
  int64_t LastSource = 0;
  int64_t LastResult = 0;
  std::string CacheState;     // always "unknown"
  std::string BlockedReason;  // of a blocked or failed last receipt
};

// The output-budget admission worth showing (the admission record less
// whether it applied its maximum).
struct ContextBudgetSnapshot {
  std::string WindowMode;
  std::string LimitMode;
  std::string Source;
  int64_t WindowTokens = 0;
  int64_t PromptTokens = 0;
  int64_t AutoOutputTokens = 0;
  int64_t MaxOutputTokens = 0;
  int64_t RequestedOutputTokens = 0;
  int64_t EffectiveOutputTokens = 0;
  int64_t ReserveTokens = 0;
  int64_t PhysicalRemaining = 0;
  bool Clipped = false;
  std::string LastRecovery;
  int64_t ObservedWindow = 0;
  int64_t ObservedPrompt = 0;
  int64_t ObservedCompletion = 0;
};

// The maintenance state the controller shows and records around its
// compaction operations.
struct ContextMaintenanceSnapshot {
  int64_t CanonicalTokens = 0;  // request estimate of the whole transcript
  int64_t ProjectedTokens = 0;  // request estimate of the projected view
  int64_t SummaryTokens = 0;    // prompt estimate of the view's summary messages
  int64_t LastSavedTokens = 0;  // of an applied prune or summary
  int64_t TriggerTokens = 0;    // the fold trigger
  std::string CheckpointState;  // "none", "applied" or "restored"
  int64_t HardInputCeiling = 0;
  int64_t Headroom = 0;  // ceiling less projected tokens, never negative
  uint64_t ProjectionVersion = 0;
  bool Blocked = false;
  std::shared_ptr<ContextMaintenanceReceipt> LastReceipt;  // an independent copy
  std::shared_ptr<ContextBudgetSnapshot> ContextBudget;    // absent when nothing is worth showing
};

// The cache of ContextUsedTokens and everything it was computed for.
struct contextUsage {
  std::weak_ptr<Session> session;
  uint64_t transcriptVersion = 0;
  uint64_t projectionVersion = 0;
  std::shared_ptr<const promptTokenCalibration> calibration;
  std::weak_ptr<tool::Registry> tools;
  uint64_t toolSchemaRevision = 0;
  int64_t tokens = 0;
};

}  // namespace tw::agent
