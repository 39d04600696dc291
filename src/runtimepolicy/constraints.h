#pragma once

// Run-time constraints of a turn and the execution context a parent agent
// hands to nested agents, as they travel in a call context.

#include <optional>
#include <string>
#include <string_view>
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

  bool AllowsMutation() const { return !forbid_mutation && !plan_mode_read_only; }
  bool AllowsTests() const { return !forbid_tests; }
  bool AllowsExternal() const { return !forbid_external; }
  // Whether a verification command may run: never with tests forbidden;
  // otherwise any command when no check is allowed explicitly, else a command
  // equal to an allowed check or whose static words start with its words
  // (letter case ignored).
  bool AllowsCommand(std::string_view command) const;
};

struct InheritedExecutionContext {
  Constraints constraints;
  bool plan_read_only = false;
  std::string goal_scope_id;

  friend bool operator==(const InheritedExecutionContext&, const InheritedExecutionContext&) = default;
};

// The user's text without fenced blocks, inline code and double-quoted or
// corner-bracketed passages, trimmed: what is quoted is not an instruction.
std::string StripQuotedConstraints(std::string_view text);
// The constraints stated in a task text (fixed English and Chinese phrases,
// plain substring search). Callers pass StripQuotedConstraints' output.
Constraints ParseConstraints(std::string_view text);

Context WithContext(const Context& ctx, Constraints constraints);
// The carried constraints, or none.
std::optional<Constraints> FromContext(const Context& ctx);
Context WithInherited(const Context& ctx, InheritedExecutionContext inherited);
std::optional<InheritedExecutionContext> InheritedFromContext(const Context& ctx);

}  // namespace tw::runtimepolicy
