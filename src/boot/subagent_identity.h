#pragma once

// Which model and effort a subagent runs on, and under which model label it
// is shown: a skill's own profile pair, the selection of a child's model
// and provider entry, and the display identity of a child.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "config/config.h"

namespace tw::event {
struct Profile;
}  // namespace tw::event
namespace tw::provider {
class Resolver;
}  // namespace tw::provider
namespace tw::skill {
struct Skill;
}  // namespace tw::skill

namespace tw::boot {

// The model of a skill run as a subagent, first match wins: the
// agent.subagent_models entry of the skill name's keys, the skill's own
// model, agent.subagent_model; else empty.
std::string subagentModelRef(const config::Config& cfg, const skill::Skill& s);
// Its effort: the agent.subagent_efforts entry of the keys, the skill's own
// effort, else `fallback` (the default subagent effort).
std::string subagentEffortRef(const config::Config& cfg, std::string_view fallback, const skill::Skill& s);
// The pair as the skill's profile; none when both are empty.
std::shared_ptr<const event::Profile> skillProfile(const config::Config& cfg, std::string_view default_effort,
                                                   const skill::Skill& s);

// A child's model label and provider entry. A blank reference runs on the
// parent's entry (label "<parent>/<model>"); any other is qualified by the
// parent (childModelRef) and resolved against the configuration. One the
// configuration does not know fails "unknown model %q" (the qualified
// reference) without a resolver; with one it runs under the entry the
// resolver's catalog describes, labelled with the qualified reference.
struct subagentSelection {
  std::string label;
  config::ProviderEntry entry;
};
Result<subagentSelection> subagentModelSelection(const config::Config* cfg, const provider::Resolver* resolver,
                                                 const config::ProviderEntry* parent, std::string_view ref);

// The label and effective effort a child is shown with: the child's
// reference qualified by the parent (or the parent's own reference when
// blank), resolved where the configuration (or the resolver's catalog) can,
// with the effort normalised for that entry (a rejected one is kept as
// given). Never fails.
std::pair<std::string, std::string> subagentEffectiveIdentity(const config::Config* cfg,
                                                              const provider::Resolver* resolver,
                                                              std::string_view parent_ref,
                                                              const config::ProviderEntry* parent,
                                                              std::string_view child_ref, std::string_view effort);

}  // namespace tw::boot
