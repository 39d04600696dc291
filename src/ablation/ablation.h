#pragma once

// Ablation sets: whole subsystems switched off for one benchmark run, so that
// a change in success rate can be attributed to one of them. The desktop
// back-end never fills a set; there every module is on.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::ablation {

// One switchable subsystem.
using Module = std::string;

inline constexpr std::string_view kEvidence = "evidence";
inline constexpr std::string_view kPlanner = "planner";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kRetrieval = "retrieval";
inline constexpr std::string_view kCompaction = "compaction";
inline constexpr std::string_view kFullFold = "full-fold";

// The known modules in their canonical order.
const std::vector<Module>& KnownModules();

// The modules switched off for a run. A default-constructed set is empty
// (everything on). Copies share the table, which never changes once built.
class Set {
 public:
  Set() = default;

  // Whether the module is switched off.
  bool Off(std::string_view module) const;
  // Whether no module is switched off.
  bool Empty() const;
  // "full" for an empty set, else "no-<module>" joined by "+" in canonical order.
  std::string Arm() const;
  // "none" for an empty set, else the modules joined by "," in canonical order.
  std::string String() const;
  // The switched-off modules in canonical order.
  std::vector<Module> disabled() const;

  // A set switching off exactly these modules (unknown names included as given).
  static Set Of(const std::vector<Module>& modules);

 private:
  std::shared_ptr<const std::map<Module, bool, std::less<>>> off_;
};

// The modules joined by the separator.
std::string joinModules(const std::vector<Module>& modules, std::string_view sep);

// Parses the --ablate option: "", "none" (any case) → empty; "all" (any case)
// → all six; otherwise module names separated by commas and spaces.
Result<Set> Parse(std::string_view text);

}  // namespace tw::ablation
