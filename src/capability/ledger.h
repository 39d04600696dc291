#pragma once

// The per-turn capability ledger: the capabilities the router offered for a
// turn (each with its strongest policy and reason) and what became of each
// one, and the final gate that says what still stands in the way of a final
// answer. The tool-call pipeline notes every invocation of a skill, a
// proxied capability or an MCP tool here, also one that was not routed.
// Thread-safe; every operation takes the ledger's lock for its whole work
// and returns copies.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "capability/catalog.h"

namespace tw::capability {

// One capability the router offered for a turn: its identifier (the
// entry's), the policy and the reason shown to the model, and a copy of the
// catalog entry.
struct RouteCandidate {
  std::string capability_id;
  std::string policy;
  std::string reason;
  Entry entry;
};

// Outcomes; "succeeded", "unavailable" and "declined" are terminal.
inline constexpr std::string_view kOutcomePending = "pending";
inline constexpr std::string_view kOutcomeInvoked = "invoked";
inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeUnavailable = "unavailable";
inline constexpr std::string_view kOutcomeDeclined = "declined";

// One capability's line in the ledger.
struct LedgerEntry {
  std::string capability_id;
  std::string policy;
  std::string reason;
  std::string outcome;
  std::string failure_reason;
  std::string declined_reason;
  std::chrono::system_clock::time_point invoked_at{};  // zero when never
  bool reminded = false;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The verdict of the final gate; an empty reason means it passes.
struct GateFailure {
  std::string reason;
  bool prefer_remind = false;
  std::vector<std::string> prefer_ids;
  std::vector<std::string> require_ids;
  bool unavailable_ok = false;

  friend bool operator==(const GateFailure&, const GateFailure&) = default;
};

class Ledger {
 public:
  // Forgets every entry and both flags.
  void Reset();
  // Adds each candidate as "pending" with its policy and reason; a known
  // identifier takes a strictly stronger policy (and its reason) and keeps
  // its outcome.
  void SeedCandidates(const std::vector<RouteCandidate>& candidates, bool closed_loop, bool capability_proxy);

  void MarkInvoked(std::string_view capability_id);
  void MarkSucceeded(std::string_view capability_id);
  void MarkFailed(std::string_view capability_id, std::string_view reason);
  void MarkUnavailable(std::string_view capability_id, std::string_view detail);
  // Refuses a blank reason ("decline reason must be non-empty").
  Error MarkDeclined(std::string_view capability_id, std::string_view reason);
  // Marks the entry of exactly this identifier; unknown ones are ignored.
  void MarkReminded(std::string_view capability_id);
  // Records an outcome (a terminal one yields only to "succeeded" and
  // "unavailable"), creating a "suggest" entry for an identifier that was
  // not routed; non-empty reasons replace the recorded ones.
  void setOutcome(std::string_view capability_id, std::string_view outcome, std::string_view failure_reason,
                  std::string_view declined_reason);

  // The entry of the trimmed identifier.
  std::optional<LedgerEntry> Get(std::string_view capability_id) const;
  // Copies, in the order the identifiers first appeared.
  std::vector<LedgerEntry> Snapshot() const;
  GateFailure CheckFinalGate() const;

  std::vector<LedgerEntry> Entries() const { return Snapshot(); }
  std::optional<LedgerEntry> Entry(std::string_view capability_id) const { return Get(capability_id); }
  bool ClosedLoop() const;
  bool CapabilityProxy() const;

 private:
  LedgerEntry* find(std::string_view capability_id);  // mu_ held

  mutable Mutex mu_{"capability.Ledger.mu", LockRank::kCapabilityLedger};
  std::vector<LedgerEntry> entries_;  // guarded by mu_; first-seen order
  bool closed_loop_ = false;          // guarded by mu_
  bool capability_proxy_ = false;     // guarded by mu_
};

}  // namespace tw::capability
