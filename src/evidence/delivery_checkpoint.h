#pragma once

// What a delivery scope (one piece of goal work that may span several turns)
// has observed so far. The controller stores it in its goal state under
// "deliveryCheckpoint" and hands it back to the agent when the goal resumes.

#include <string>

#include "base/json.h"

namespace tw::evidence {

struct DeliveryCheckpoint {
  std::string scope_id;               // "scopeID"
  bool criteria_established = false;  // "criteriaEstablished"
  bool work_observed = false;         // "workObserved": a successful receipt of real work
  bool mutation_observed = false;     // "mutationObserved": a successful state-changing receipt
  bool pending_mutation = false;      // "pendingMutation"

  friend bool operator==(const DeliveryCheckpoint&, const DeliveryCheckpoint&) = default;
};
TW_JSON_RECORD(DeliveryCheckpoint, TW_JSON_FIELD(scope_id, "scopeID", json::OmitEmpty),
               TW_JSON_FIELD(criteria_established, "criteriaEstablished", json::OmitEmpty),
               TW_JSON_FIELD(work_observed, "workObserved", json::OmitEmpty),
               TW_JSON_FIELD(mutation_observed, "mutationObserved", json::OmitEmpty),
               TW_JSON_FIELD(pending_mutation, "pendingMutation", json::OmitEmpty));

}  // namespace tw::evidence
