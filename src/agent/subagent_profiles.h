#pragma once

// Subagent profiles: named configurations of child agents (a system prompt,
// a tool allowlist, a preferred model and effort, read-only or not), made
// from skills whose run mode is "subagent"; their resolution by name, the
// narrowing of a profile's allowlist by the tools a call asks for, and the
// precedence of model and effort choices. Pure functions; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::skill {
struct Skill;
}  // namespace tw::skill
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

struct ProfileDefinition {
  std::string Name;
  std::string Body;
  std::vector<std::string> AllowedTools;  // names or patterns with "*", "?" or "["
  std::string Model;
  std::string Effort;
  bool ReadOnly = false;
  std::string Invocation;
  bool NamedBuiltin = false;  // the trimmed name is a built-in profile name
};

// A profile by name; nullopt when there is none of that name.
using ProfileLookup = std::function<std::optional<ProfileDefinition>(const std::string&)>;

// "review", "explore", "research", "security-review", "security_review",
// compared after trimming, exactly.
bool NamedBuiltinProfile(std::string_view name);
ProfileDefinition ProfileFromSkill(const skill::Skill& skill);
Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup, std::string_view name);

// Entries trimmed, blanks and later repeats dropped, first-occurrence order.
std::vector<std::string> cleanToolList(const std::vector<std::string>& tools);
// Each entry holding "*", "?" or "[" replaced by the registered names it
// matches as a file-name pattern (in registry order), other names kept
// whether registered or not; repeats dropped. No registry: no names.
std::vector<std::string> expandToolPatterns(const tool::Registry* registry, const std::vector<std::string>& tools);
// The call's tools, in call order, that the profile allows; either list
// empty gives the other.
Result<std::vector<std::string>> IntersectToolLists(const tool::Registry* registry,
                                                    const std::vector<std::string>& profile_tools,
                                                    const std::vector<std::string>& call_tools);

// The first text that is not blank, trimmed; empty when there is none.
std::string firstNonBlank(const std::vector<std::string_view>& values);
// Configured, then call, then profile, then default; model and effort each
// on their own.
std::pair<std::string, std::string> ResolveModelEffort(std::string_view configured_model,
                                                       std::string_view configured_effort, std::string_view call_model,
                                                       std::string_view call_effort, std::string_view profile_model,
                                                       std::string_view profile_effort, std::string_view default_model,
                                                       std::string_view default_effort);

}  // namespace tw::agent
