/*
 * Provides the JSON definitions for the two evidence audit records.
 */
#include "evidence/audit.h"

namespace tw::evidence {

TW_JSON_DEFINE(DelegationAudit);
TW_JSON_DEFINE(OutcomeSample);

}  // namespace tw::evidence
