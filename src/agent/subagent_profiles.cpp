/*
 * Turns skills into profiles, finds profiles by name, and settles which tools and which model and
 * effort a child run gets. Tool lists are cleaned first, then patterns are expanded against the
 * registry, and after that the profile's and the call's lists are compared by exact name. An empty
 * list means no restriction from that side, so a list of blanks or an empty overlap is an error
 * instead. Nothing is kept between calls.
 */
#include "agent/subagent_profiles.h"

#include <algorithm>
#include <set>

#include "base/glob.h"
#include "base/strings.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::agent {

bool NamedBuiltinProfile(std::string_view name_arg) {
  const std::string_view name = TrimSpace(name_arg);
  return name == "review" || name == "explore" || name == "research" || name == "security-review" ||
         name == "security_review";
}

// The name is copied untrimmed while the built-in check trims it, so " review " keeps its spaces
// and still counts as built in.
ProfileDefinition ProfileFromSkill(const skill::Skill& s) {
  ProfileDefinition d;
  d.Name = s.Name;
  d.Body = s.Body;
  d.AllowedTools = s.AllowedTools;
  d.Model = s.Model;
  d.Effort = s.Effort;
  d.ReadOnly = s.ReadOnly;
  d.Invocation = s.Invocation;
  d.NamedBuiltin = NamedBuiltinProfile(s.Name);
  return d;
}

Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup, std::string_view name_arg) {
  const std::string name(TrimSpace(name_arg));
  if (name.empty()) return Error::New("profile name is required");
  if (!lookup) return Error::New("profile resolution is not configured in this session");
  std::optional<ProfileDefinition> found = lookup(name);
  if (!found) return Errorf("unknown profile %q", name);
  // A lookup may leave the name blank; the trimmed name asked for then stands in.
  if (TrimSpace(found->Name).empty()) found->Name = name;
  return *found;
}

std::vector<std::string> cleanToolList(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& t : tools) {
    std::string name(TrimSpace(t));
    // insert copies the name, so moving it into out afterwards leaves the set intact.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> expandToolPatterns(const tool::Registry* registry, const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  if (registry == nullptr) return out;
  std::set<std::string, std::less<>> seen;
  const std::vector<std::string> registered = registry->Names();
  auto add = [&](const std::string& name) {
    // With grep and glob registered in that order, {"g*", "grep"} gives grep, glob: the later
    // plain name is a repeat.
    if (seen.insert(name).second) out.push_back(name);
  };
  for (const std::string& t : tools) {
    if (t.find_first_of("*?[") == std::string::npos) {
      add(t);
      continue;
    }
    auto pattern = glob::Pattern::Compile(t);
    if (!pattern.ok()) continue;  // a broken pattern matches nothing
    for (const std::string& name : registered) {
      if (pattern->Match(name)) add(name);
    }
  }
  return out;
}

Result<std::vector<std::string>> IntersectToolLists(const tool::Registry* registry,
                                                    const std::vector<std::string>& profile_tools,
                                                    const std::vector<std::string>& call_tools) {
  std::vector<std::string> profile = cleanToolList(profile_tools);
  std::vector<std::string> call = cleanToolList(call_tools);
  // The raw list is compared with the cleaned one: {} means no restriction, but {" "} would clean
  // to the same empty list and lift the limit, so it is an error.
  if (!profile_tools.empty() && profile.empty()) return Error::New("profile tools must not be blank");
  if (!call_tools.empty() && call.empty()) return Error::New("call tools must not be blank");
  // A single list is returned cleaned but with its patterns unexpanded.
  if (profile.empty()) return call;
  if (call.empty()) return profile;
  // Without a registry patterns stay literal text, so "*" equals only another "*".
  if (registry != nullptr) {
    profile = expandToolPatterns(registry, profile);
    call = expandToolPatterns(registry, call);
  }
  std::vector<std::string> out;
  for (const std::string& name : call) {
    if (std::find(profile.begin(), profile.end(), name) != profile.end() &&
        std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  // Returned as an error because an empty input list stands for no limit in this function.
  if (out.empty()) return Error::New("tools intersection is empty: call tools are not within the profile allowlist");
  return out;
}

std::string firstNonBlank(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    const std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::pair<std::string, std::string> ResolveModelEffort(std::string_view configured_model,
                                                       std::string_view configured_effort, std::string_view call_model,
                                                       std::string_view call_effort, std::string_view profile_model,
                                                       std::string_view profile_effort, std::string_view default_model,
                                                       std::string_view default_effort) {
  return {firstNonBlank({configured_model, call_model, profile_model, default_model}),
          firstNonBlank({configured_effort, call_effort, profile_effort, default_effort})};
}

}  // namespace tw::agent
