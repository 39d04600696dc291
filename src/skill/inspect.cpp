/*
 * Lists the skills a store can find, with the reason why each one is or is not in effect. Inspect
 * walks the roots in order, then the built-ins, and the first enabled skill of a name wins;
 * classifyCandidate labels each against the winners so far. DiagnosticStore prepares a silent
 * store from the configuration, using ApplyConfigPaths for the paths and the depth.
 */
#include "skill/inspect.h"

#include <algorithm>
#include <set>

#include "config/config.h"
#include "skill/builtin.h"

namespace tw::skill {

namespace {

int statusOrder(std::string_view status) {
  if (status == kCandidateWinner) return 0;
  if (status == kCandidateDisabled) return 1;
  return 2;
}

}  // namespace

std::vector<Candidate> classifyCandidate(bool disabled, const std::map<std::string, std::string, std::less<>>& winners,
                                         const Skill& s) {
  Candidate c;
  c.Name = s.Name;
  c.Description = s.Description;
  c.Scope = s.Scope;
  c.Path = s.Path;
  c.RunAs = s.RunAs;
  // Tested before the winners, so a disabled skill is never reported as shadowed.
  if (disabled) {
    c.Status = std::string(kCandidateDisabled);
  } else if (auto it = winners.find(s.Name); it != winners.end()) {
    c.Status = std::string(kCandidateShadowed);
    c.WinnerPath = it->second;
  } else {
    c.Status = std::string(kCandidateWinner);
  }
  return {std::move(c)};
}

Inspection Store::Inspect() {
  Inspection out;
  if (disableDiscovery_) return out;
  // The scan's missing-description warnings are not the reader's business.
  struct restore {
    std::function<void(std::string_view)>& slot;
    std::function<void(std::string_view)> saved;
    // Puts the saved sink back on every way out, including an exception during the scan.
    ~restore() { slot = std::move(saved); }
  } keep{stderr_, std::move(stderr_)};
  stderr_ = [](std::string_view) {};

  const std::vector<discoveryRoot> all = roots();
  for (const discoveryRoot& r : all) out.Roots.push_back(r.root);
  std::map<std::string, std::string, std::less<>> winners;
  auto add = [&](const Skill& s) {
    const bool disabled = isDisabled(s.Name);
    for (skill::Candidate& c : classifyCandidate(disabled, winners, s)) out.Candidates.push_back(std::move(c));
    // Must follow the classification, or a skill would shadow itself. emplace leaves an existing
    // winner in place.
    if (!disabled) winners.emplace(s.Name, s.Path);
  };
  // As in the catalog: a found skill of an enabled built-in's name stands
  // under its qualified name, so the built-in is never shadowed.
  std::vector<Skill> builtin_list;
  std::set<std::string, std::less<>> builtin_names;
  if (!disableBuiltins_) {
    builtin_list = builtinSkills();
    for (const Skill& s : builtin_list) {
      // A disabled built-in does not reserve its name, so a found skill can keep it.
      if (!isDisabled(s.Name)) builtin_names.insert(s.Name);
    }
  }
  for (const discoveryRoot& r : all) {
    // Such a root still appears in Roots, with its status, but is not scanned.
    if (r.root.Status != "ok") continue;
    for (Skill& s : discoverRoot(Background(), r)) {
      // Named as the catalog names the first owner's copy.
      if (!r.plugins.empty()) {
        s.Plugin = r.plugins.front();
        if (r.forceSubagent) s.SlashPrefix = s.Plugin + ":agent";
      }
      // Has to come before add, which classifies and records the skill by its name.
      if (!isDisabled(s.Name)) qualifyBuiltinShadow(s, builtin_names);
      add(s);
    }
  }
  for (const Skill& s : builtin_list) add(s);
  // Stable, so shadowed copies of one name stay in the order they were found.
  std::stable_sort(out.Candidates.begin(), out.Candidates.end(),
                   [](const skill::Candidate& a, const skill::Candidate& b) {
                     if (a.Name != b.Name) return a.Name < b.Name;
                     return statusOrder(a.Status) < statusOrder(b.Status);
                   });
  return out;
}

void ApplyConfigPaths(Options& o, const config::Config& cfg) {
  o.CustomPaths = cfg.SkillCustomPaths();
  o.ExcludedPaths = cfg.SkillExcludedPaths();
  // Without owners the option keeps the value it had.
  if (auto owners = cfg.PluginPackageSkillOwners()) o.PluginPaths = std::move(*owners);
  if (auto owners = cfg.PluginPackageAgentOwners()) o.PluginAgentPaths = std::move(*owners);
  o.MaxDepth = cfg.skills.max_depth;
}

std::shared_ptr<Store> DiagnosticStore(std::string_view project_root, std::string_view home_dir,
                                       std::string_view data_home, const config::Config* cfg) {
  Options o;
  o.ProjectRoot = std::string(project_root);
  o.HomeDir = std::string(home_dir);
  o.DataHome = std::string(data_home);
  // Holds only without a configuration; ApplyConfigPaths overwrites it.
  o.MaxDepth = 3;
  if (cfg) {
    ApplyConfigPaths(o, *cfg);
    o.DisabledSkills = cfg->DisabledSkillNames();
  }
  o.Stderr = [](std::string_view) {};
  return Store::New(std::move(o));
}

}  // namespace tw::skill
