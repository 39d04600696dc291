/*
 * Turns skill and MCP server data into a flat list of warning sentences. Tool references and MCP
 * requirements are checked by the skill library, while descriptions, triggers and profiles are
 * checked here, skill by skill. Conflicts between skills can be reported only after that loop,
 * once the groups are complete.
 */
#include "doctor/skill_health.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/strings.h"
#include "skill/diagnostics.h"

namespace tw::doctor {

namespace {

std::string lowerTrim(std::string_view s) {
  return ToLower(TrimSpace(s));
}

}  // namespace

// Sorting makes the order of declaration irrelevant; blank triggers are dropped and duplicates
// kept.
std::vector<std::string> normalizedTriggers(const std::vector<std::string>& triggers) {
  std::vector<std::string> out;
  for (const std::string& t : triggers) {
    std::string n = lowerTrim(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CollectSkillHealthWarnings(const SkillHealthInput& in) {
  std::vector<std::string> out;
  for (const auto& d : skill::CheckToolReferences(in.skills, tool::KnownToolNames(), in.tools, in.bindings)) {
    out.push_back(d.message);
  }
  for (const auto& d : skill::CheckMCPRequirements(in.skills, in.mcp_servers, in.host_failures)) {
    out.push_back(d.message);
  }
  // Maps a normalized trigger list to the skills that use it; the ordered map keeps the warning
  // order stable.
  std::map<std::string, std::vector<std::string>> groups;
  for (const skill::Skill& s : in.skills) {
    const std::string_view desc = TrimSpace(s.Description);
    if (desc.empty() || desc.find("no description") != std::string_view::npos) {
      out.push_back("skill " + Quote(s.Name) + " has a missing or placeholder description");
    }
    // Both sides are trimmed and lowercased, so " Test" conflicts with "test"; the message quotes
    // the original spelling.
    std::set<std::string> negative;
    for (const std::string& n : s.NegativeTriggers) negative.insert(lowerTrim(n));
    for (const std::string& t : s.Triggers) {
      if (negative.count(lowerTrim(t))) {
        out.push_back("skill " + Quote(s.Name) + " trigger " + Quote(t) + " also appears in negative-triggers");
      }
    }
    if (ToLower(s.AutoUse) == "require") {
      // Triggers "Test" and " build" give the key "build|test". Skills without triggers are left
      // out, or they would all share the empty key and be reported as clashing.
      const std::string key = Join(normalizedTriggers(s.Triggers), "|");
      if (!key.empty()) groups[key].push_back(s.Name);
    }
    for (const std::string& p : s.InvalidProfiles) {
      out.push_back("skill " + Quote(s.Name) + " has illegal profiles value " + Quote(p) +
                    " (valid: economy, balanced, delivery)");
    }
  }
  for (const auto& [key, names] : groups) {
    if (names.size() > 1) {
      out.push_back("multiple require skills share identical triggers [" + key + "]: " + Join(names, ", "));
    }
  }
  for (const std::string& name : in.fingerprint_mismatches) {
    out.push_back("MCP server " + Quote(name) +
                  " schema cache fingerprint mismatched; tools may be stale until reconnect");
  }
  for (const auto& [name, failure] : in.host_failures) {
    out.push_back("MCP server " + Quote(name) + " is in a host-failed state: " + failure);
  }
  return out;
}

}  // namespace tw::doctor
