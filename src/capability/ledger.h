#pragma once

// The per-turn capability ledger: the capabilities the router offered for a
// turn (each with its policy and reason) and what became of each one
// ("pending", "succeeded", "failed"). The tool-call pipeline notes every
// invocation of a skill, a proxied capability or an MCP tool here, also one
// that was not routed. Thread-safe; every operation takes the ledger's lock.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One capability's line in the ledger.
struct LedgerEntry {
  std::string capability_id;
  std::string policy;
  std::string reason;
  std::string outcome;  // "pending", "succeeded", "failed"
  std::string outcome_reason;
  std::string detail;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

class Ledger {
 public:
  // Forgets every entry and both flags.
  void Reset();
  // Adds each candidate as "pending" with its policy and reason; a repeated
  // identifier keeps its first entry unless that one had no policy.
  void SeedCandidates(const std::vector<RouteCandidate>& candidates, bool closed_loop, bool capability_proxy);
  // Sets the outcome of an identifier, adding an entry when it was not routed.
  void setOutcome(std::string_view capability_id, std::string_view outcome, std::string_view reason,
                  std::string_view detail);

  // Copies, in the order the identifiers first appeared.
  std::vector<LedgerEntry> Entries() const;
  std::optional<LedgerEntry> Entry(std::string_view capability_id) const;
  bool ClosedLoop() const;
  bool CapabilityProxy() const;

 private:
  mutable std::mutex mu_;
  std::vector<LedgerEntry> entries_;  // guarded by mu_
  bool closed_loop_ = false;          // guarded by mu_
  bool capability_proxy_ = false;     // guarded by mu_
};

}  // namespace tw::capability
