/*
 * Carries the turn's ledger through a context under a single file-local key, which both functions
 * share so that what one binds the other finds.
 */
#include "evidence/context.h"

namespace tw::evidence {

namespace {
const ContextKey<std::shared_ptr<Ledger>> kLedgerKey{"evidence.Ledger"};
}  // namespace

Context WithLedger(const Context& ctx, std::shared_ptr<Ledger> ledger) {
  if (!ledger) return ctx;
  return WithValue(ctx, kLedgerKey, std::move(ledger));
}

std::shared_ptr<Ledger> FromContext(const Context& ctx) {
  const std::shared_ptr<Ledger>* ledger = ctx.Value(kLedgerKey);
  return ledger ? *ledger : nullptr;
}

}  // namespace tw::evidence
