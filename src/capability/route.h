#pragma once

// Word-matching routing of a user message against the capability catalog,
// and the transient block that shows the decision to the model in front of
// the message. Both are pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "capability/ledger.h"

namespace tw::capability {

struct RouteDecision {
  std::vector<RouteCandidate> candidates;
  // Capabilities that are not ready are reached through use_capability.
  bool capability_proxy = false;
};

// The candidates for the message: every "require" and "prefer" one, then
// "suggest" ones up to five in all; capability_proxy false.
RouteDecision Route(std::string_view message, const std::vector<Entry>& entries);
// The block, or "" for a decision without candidates.
std::string RenderTransientBlock(const RouteDecision& decision);

// 3 require, 2 prefer, 1 suggest, 0 anything else.
int rank(std::string_view policy);
// Some phrase, normalised and non-empty, occurs in the normalised message.
bool triggerMatch(std::string_view message, const std::vector<std::string>& phrases);
bool negativeMatch(std::string_view message, const Entry& entry);

}  // namespace tw::capability
