#include "capability/ledger.h"

namespace tw::capability {

void Ledger::Reset() {
  std::lock_guard lock(mu_);
  entries_.clear();
  closed_loop_ = false;
  capability_proxy_ = false;
}

void Ledger::SeedCandidates(const std::vector<RouteCandidate>& candidates, bool closed_loop, bool capability_proxy) {
  std::lock_guard lock(mu_);
  closed_loop_ = closed_loop;
  capability_proxy_ = capability_proxy;
  for (const RouteCandidate& c : candidates) {
    if (c.capability_id.empty()) continue;
    LedgerEntry* found = nullptr;
    for (LedgerEntry& e : entries_) {
      if (e.capability_id == c.capability_id) found = &e;
    }
    if (found) {
      if (found->policy.empty() && !c.policy.empty()) {
        found->policy = c.policy;
        found->reason = c.reason;
      }
      continue;
    }
    entries_.push_back(LedgerEntry{c.capability_id, c.policy, c.reason, "pending", "", ""});
  }
}

void Ledger::setOutcome(std::string_view capability_id, std::string_view outcome, std::string_view reason,
                        std::string_view detail) {
  if (capability_id.empty()) return;
  std::lock_guard lock(mu_);
  for (LedgerEntry& e : entries_) {
    if (e.capability_id != capability_id) continue;
    e.outcome = std::string(outcome);
    e.outcome_reason = std::string(reason);
    e.detail = std::string(detail);
    return;
  }
  LedgerEntry e;
  e.capability_id = std::string(capability_id);
  e.outcome = std::string(outcome);
  e.outcome_reason = std::string(reason);
  e.detail = std::string(detail);
  entries_.push_back(std::move(e));
}

std::vector<LedgerEntry> Ledger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<LedgerEntry> Ledger::Entry(std::string_view capability_id) const {
  std::lock_guard lock(mu_);
  for (const LedgerEntry& e : entries_) {
    if (e.capability_id == capability_id) return e;
  }
  return std::nullopt;
}

bool Ledger::ClosedLoop() const {
  std::lock_guard lock(mu_);
  return closed_loop_;
}

bool Ledger::CapabilityProxy() const {
  std::lock_guard lock(mu_);
  return capability_proxy_;
}

}  // namespace tw::capability
