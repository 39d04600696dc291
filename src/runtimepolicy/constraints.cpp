/*
 * Carries a turn's Constraints and an InheritedExecutionContext in a call context, each under its
 * own key, and hands back copies, so changing what was read leaves the context as it was.
 */
#include "runtimepolicy/constraints.h"

namespace tw::runtimepolicy {

namespace {
const ContextKey<Constraints> kConstraintsKey{"runtimepolicy.Constraints"};
const ContextKey<InheritedExecutionContext> kInheritedKey{"runtimepolicy.Inherited"};
}  // namespace

Context WithContext(const Context& ctx, Constraints constraints) {
  return WithValue(ctx, kConstraintsKey, std::move(constraints));
}

std::optional<Constraints> FromContext(const Context& ctx) {
  const Constraints* c = ctx.Value(kConstraintsKey);
  // Nothing stored is told apart from stored constraints that are all at their defaults.
  if (!c) return std::nullopt;
  return *c;
}

Context WithInherited(const Context& ctx, InheritedExecutionContext inherited) {
  return WithValue(ctx, kInheritedKey, std::move(inherited));
}

std::optional<InheritedExecutionContext> InheritedFromContext(const Context& ctx) {
  const InheritedExecutionContext* c = ctx.Value(kInheritedKey);
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace tw::runtimepolicy
