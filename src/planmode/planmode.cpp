#include "planmode/planmode.h"

namespace tw::planmode {
namespace {
const ContextKey<bool> kActiveKey{"planmode.active"};
}  // namespace

Context WithActive(const Context& ctx, bool active) {
  return WithValue(ctx, kActiveKey, active);
}

bool Active(const Context& ctx) {
  const bool* v = ctx.Value(kActiveKey);
  return v != nullptr && *v;
}

}  // namespace tw::planmode
