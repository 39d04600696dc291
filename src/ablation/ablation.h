#pragma once

// Benchmark arms: whole parts of the agent switched off for a comparison
// run (`tarnwick run --ablate`).

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::ablation {

// The modules, in their fixed order.
inline constexpr std::string_view kModules[] = {"evidence",  "planner",    "subagent",
                                                "retrieval", "compaction", "full-fold"};

class Set {
 public:
  Set() = default;
  bool Off(std::string_view module) const { return off_.count(std::string(module)) > 0; }
  bool Empty() const { return off_.empty(); }
  // "full" for the empty set, else "no-<module>" in the fixed order joined by "+".
  std::string Arm() const;
  std::string String() const { return Arm(); }

 private:
  friend Result<Set> Parse(std::string_view text);
  std::set<std::string> off_;
};

// "" or "none": nothing; "all": every module; else modules separated by
// commas and spaces. "unknown ablation module %q (want ..., or none/all)".
Result<Set> Parse(std::string_view text);

}  // namespace tw::ablation
