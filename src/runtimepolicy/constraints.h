#pragma once

// Run-time constraints of a turn and the execution context a parent agent
// hands to nested agents, as they travel in a call context.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace tw::runtimepolicy {

struct Constraints {
  bool forbid_mutation = false;
  bool forbid_tests = false;
  std::vector<std::string> allowed_checks;
  bool forbid_external = false;
  bool allow_rebuild = false;
  std::vector<std::string> rebuild_paths;
  bool plan_mode_read_only = false;
  std::vector<std::string> notes;

  friend bool operator==(const Constraints&, const Constraints&) = default;
};

struct InheritedExecutionContext {
  Constraints constraints;
  bool plan_read_only = false;
  std::string goal_scope_id;

  friend bool operator==(const InheritedExecutionContext&, const InheritedExecutionContext&) = default;
};

Context WithContext(const Context& ctx, Constraints constraints);
// The carried constraints, or none.
std::optional<Constraints> FromContext(const Context& ctx);
Context WithInherited(const Context& ctx, InheritedExecutionContext inherited);
std::optional<InheritedExecutionContext> InheritedFromContext(const Context& ctx);

}  // namespace tw::runtimepolicy
