#pragma once

// The state one turn's rounds and the parallel calls of a round share: the
// dispatch class of each call of the current round and the answers to "ask"
// questions the user accepted earlier in the turn. Every operation takes the
// state's mutex for its whole duration.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool/tool.h"

namespace tw::agent {

struct decisionAmbiguity {
  std::set<std::string> headers;
  std::set<std::string> options;
  std::set<std::string> terms;
};

struct acceptedDecision {
  std::string id;
  std::string question;
  std::string answer;
  decisionAmbiguity ambiguity;
};

class turnLoopState {
 public:
  void setDispatchClasses(std::map<std::string, tool::CallClass> classes);
  std::optional<tool::CallClass> dispatchClass(const std::string& call_id) const;
  void rememberDecisionAmbiguity(const std::string& id, std::string question, std::string answer,
                                 std::set<std::string> headers, std::set<std::string> options,
                                 std::set<std::string> terms);
  std::optional<acceptedDecision> decision(const std::string& id) const;
  // All stored decisions in ascending byte order of their ids.
  std::vector<acceptedDecision> snapshotDecisions() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, tool::CallClass> dispatch_classes_;     // guarded by mu_
  std::map<std::string, acceptedDecision> accepted_decisions_;  // guarded by mu_
  std::set<std::string> previous_error_categories_;             // guarded by mu_
};

}  // namespace tw::agent
