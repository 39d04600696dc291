#pragma once

// What the skill roots hold, for diagnostics: every root with its status and
// every skill file found (and every built-in skill), marked as the winner of
// its name, shadowed by a winner of higher priority, or disabled; and the
// store that diagnostics build from a configuration.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skill/store.h"

namespace tw::config {
struct Config;
}  // namespace tw::config

namespace tw::skill {

inline constexpr std::string_view kCandidateWinner = "winner";
inline constexpr std::string_view kCandidateShadowed = "shadowed";
inline constexpr std::string_view kCandidateDisabled = "disabled";

struct Candidate {
  std::string Name;
  std::string Description;
  std::string Scope;       // of the root, or "builtin"
  std::string Path;        // the skill file, or the built-in path
  std::string Status;      // kCandidateWinner, kCandidateShadowed or kCandidateDisabled
  std::string WinnerPath;  // for "shadowed": the winner's Path
  std::string RunAs;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Inspection {
  std::vector<Root> Roots;            // in priority order
  std::vector<Candidate> Candidates;  // by name; winner, then disabled, then shadowed
};

// The candidate of one skill found: disabled when the flag is set, else
// shadowed when winners (by exact name: the winner's Path) holds the name,
// else the winner.
std::vector<Candidate> classifyCandidate(bool disabled, const std::map<std::string, std::string, std::less<>>& winners,
                                         const Skill& s);

// The configuration's skill paths, excluded paths, plug-in skill and agent
// roots and depth, set on o (its disabled names are the caller's choice).
void ApplyConfigPaths(Options& o, const config::Config& cfg);

// The store the diagnostics inspect: the configuration's skill paths,
// excluded paths, plug-in roots, disabled names and depth (3 without a
// configuration), built-ins and discovery on, no watching, warnings
// discarded. cfg may be null.
std::shared_ptr<Store> DiagnosticStore(std::string_view project_root, std::string_view home_dir,
                                       std::string_view data_home, const config::Config* cfg);

}  // namespace tw::skill
