/*
 * Records what became of each capability in a turn and decides whether a final answer may be
 * given. Seeding adds the routed candidates, the Mark methods move their outcomes on through
 * setOutcome, and CheckFinalGate turns policies and outcomes into a verdict. The entries and the
 * two flags share one mutex. The Mark methods that go through setOutcome do not lock, since it
 * takes the lock itself.
 */
#include "capability/ledger.h"

#include "base/strings.h"
#include "capability/route.h"

namespace tw::capability {

namespace {

// "failed" is left out on purpose of the rule: a failed call may be tried again, and a preferred
// capability that failed still counts as unused at the gate.
bool terminal(std::string_view outcome) {
  return outcome == kOutcomeSucceeded || outcome == kOutcomeUnavailable || outcome == kOutcomeDeclined;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// The pointer goes into entries_, so it is valid only under the lock and until the next push_back.
LedgerEntry* Ledger::find(std::string_view capability_id) {
  for (LedgerEntry& e : entries_) {
    if (e.capability_id == capability_id) return &e;
  }
  return nullptr;
}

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
    if (LedgerEntry* found = find(c.capability_id)) {
      // Strictly greater, so among equal policies the first reason stays. The outcome is
      // untouched: a capability that already succeeded remains so when routed again.
      if (rank(c.policy) > rank(found->policy)) {
        found->policy = c.policy;
        found->reason = c.reason;
      }
      continue;
    }
    LedgerEntry e;
    e.capability_id = c.capability_id;
    e.policy = c.policy;
    e.reason = c.reason;
    e.outcome = std::string(kOutcomePending);
    entries_.push_back(std::move(e));
  }
}

void Ledger::setOutcome(std::string_view capability_id, std::string_view outcome, std::string_view failure_reason,
                        std::string_view declined_reason) {
  std::string_view id = TrimSpace(capability_id);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  LedgerEntry* e = find(id);
  if (!e) {
    LedgerEntry fresh;
    fresh.capability_id = std::string(id);
    fresh.policy = std::string(kAutoUseSuggest);
    fresh.outcome = std::string(kOutcomePending);
    entries_.push_back(std::move(fresh));
    // The new entry is the last one, and its address is taken after the push because growth may
    // move the vector.
    e = &entries_.back();
  }
  // Pending, invoked and failed accept any outcome. A declined entry that is then invoked stays
  // declined, but becomes succeeded if the call works. A succeeded entry ignores a later failure.
  if (!terminal(e->outcome) || outcome == kOutcomeSucceeded || outcome == kOutcomeUnavailable) {
    e->outcome = std::string(outcome);
  }
  // Reasons are stored even when the outcome above was refused, and a later success does not clear
  // them.
  if (!failure_reason.empty()) e->failure_reason = std::string(failure_reason);
  if (!declined_reason.empty()) e->declined_reason = std::string(declined_reason);
  if (outcome == kOutcomeInvoked || outcome == kOutcomeSucceeded || outcome == kOutcomeFailed) {
    e->invoked_at = std::chrono::system_clock::now();
  }
}

void Ledger::MarkInvoked(std::string_view capability_id) {
  setOutcome(capability_id, kOutcomeInvoked, "", "");
}

void Ledger::MarkSucceeded(std::string_view capability_id) {
  setOutcome(capability_id, kOutcomeSucceeded, "", "");
}

void Ledger::MarkFailed(std::string_view capability_id, std::string_view reason) {
  setOutcome(capability_id, kOutcomeFailed, reason, "");
}

void Ledger::MarkUnavailable(std::string_view capability_id, std::string_view detail) {
  setOutcome(capability_id, kOutcomeUnavailable, detail, "");
}

Error Ledger::MarkDeclined(std::string_view capability_id, std::string_view reason) {
  std::string_view r = TrimSpace(reason);
  // Checked before the ledger is touched, so a refused decline leaves no entry behind.
  if (r.empty()) return Error::New("decline reason must be non-empty");
  setOutcome(capability_id, kOutcomeDeclined, "", r);
  return {};
}

void Ledger::MarkReminded(std::string_view capability_id) {
  std::lock_guard lock(mu_);
  // The flag moves a preferred entry from the gate's unused group to its reminded group, where
  // prefer_remind is no longer set.
  if (LedgerEntry* e = find(capability_id)) e->reminded = true;
}

std::optional<LedgerEntry> Ledger::Get(std::string_view capability_id) const {
  std::string_view id = TrimSpace(capability_id);
  std::lock_guard lock(mu_);
  for (const LedgerEntry& e : entries_) {
    if (e.capability_id == id) return e;
  }
  return std::nullopt;
}

std::vector<LedgerEntry> Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Reports just the first non-empty group, in the order missing, unavailable, unused, reminded.
// With one required capability pending and one preferred unused, only the required one is named.
// Entries with any other policy, such as "suggest", never hold up the answer.
GateFailure Ledger::CheckFinalGate() const {
  std::vector<std::string> missing, unavailable, unused, reminded;
  {
    std::lock_guard lock(mu_);
    for (const LedgerEntry& e : entries_) {
      if (e.policy == kAutoUseRequire) {
        if (e.outcome == kOutcomeSucceeded) continue;
        if (e.outcome == kOutcomeUnavailable) {
          unavailable.push_back(e.capability_id + ": " + e.failure_reason);
        } else {
          // This takes in declined entries too: declining settles a preferred capability but not a
          // required one.
          missing.push_back(e.capability_id);
        }
      } else if (e.policy == kAutoUsePrefer) {
        if (terminal(e.outcome)) continue;
        (e.reminded ? reminded : unused).push_back(e.capability_id);
      }
    }
  }
  GateFailure g;
  if (!missing.empty()) {
    // The text must be joined before the list is moved into the result.
    g.reason = "required capabilities not successfully invoked: " + join(missing, ", ");
    g.require_ids = std::move(missing);
  } else if (!unavailable.empty()) {
    g.reason = "required capabilities unavailable (host-proven): " + join(unavailable, "; ");
    // The reason is still set, so the flag is what tells this case apart. The identifiers appear
    // in the text alone, and require_ids stays empty.
    g.unavailable_ok = true;
  } else if (!unused.empty()) {
    g.reason = "preferred capabilities not yet used; call them or use_capability(action=\"decline\", reason=...): " +
               join(unused, ", ");
    g.prefer_remind = true;
    g.prefer_ids = std::move(unused);
  } else if (!reminded.empty()) {
    g.reason = "preferred capabilities still unused after reminder; call them or decline with a non-empty reason: " +
               join(reminded, ", ");
    g.prefer_ids = std::move(reminded);
  }
  return g;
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
