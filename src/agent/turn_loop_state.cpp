/*
 * Keeps the call classes of the current round and the decisions accepted during the turn behind
 * one mutex. Lookups hand out copies, so a caller's result stays valid after the lock is released,
 * even if another thread replaces the entry.
 */
#include "agent/turn_loop_state.h"

namespace tw::agent {

// Replaces the whole map instead of merging, so ids from the previous round stop resolving once
// the next round's classes are set.
void turnLoopState::setDispatchClasses(std::map<std::string, tool::CallClass> classes) {
  std::lock_guard lock(mu_);
  dispatch_classes_ = std::move(classes);
}

std::optional<tool::CallClass> turnLoopState::dispatchClass(const std::string& call_id) const {
  std::lock_guard lock(mu_);
  auto it = dispatch_classes_.find(call_id);
  if (it == dispatch_classes_.end()) return std::nullopt;
  return it->second;
}

void turnLoopState::rememberDecisionAmbiguity(const std::string& id, std::string question, std::string answer,
                                              std::set<std::string> headers, std::set<std::string> options,
                                              std::set<std::string> terms) {
  std::lock_guard lock(mu_);
  // Assignment by id means a repeated id overwrites the earlier decision.
  accepted_decisions_[id] =
      acceptedDecision{id, std::move(question), std::move(answer),
                       decisionAmbiguity{std::move(headers), std::move(options), std::move(terms)}};
}

std::optional<acceptedDecision> turnLoopState::decision(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = accepted_decisions_.find(id);
  if (it == accepted_decisions_.end()) return std::nullopt;
  return it->second;
}

std::vector<acceptedDecision> turnLoopState::snapshotDecisions() const {
  std::lock_guard lock(mu_);
  std::vector<acceptedDecision> out;
  out.reserve(accepted_decisions_.size());
  for (const auto& [id, d] : accepted_decisions_) out.push_back(d);
  return out;
}

}  // namespace tw::agent
