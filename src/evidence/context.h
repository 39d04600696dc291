#pragma once

// The turn's evidence ledger carried in a context.

#include <memory>

#include "base/context.h"
#include "evidence/evidence.h"

namespace tw::evidence {

// A child of ctx carrying the ledger (ctx itself for a null one).
Context WithLedger(const Context& ctx, std::shared_ptr<Ledger> ledger);
// The ledger bound by WithLedger, or null.
std::shared_ptr<Ledger> FromContext(const Context& ctx);

}  // namespace tw::evidence
