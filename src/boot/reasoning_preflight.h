#pragma once

// The reasoning preflight of a build: before anything starts, the model of
// every role the runtime will use (execution, planner, vision, guardian,
// subagents) must resolve and the effort that would be sent to it must be
// one the model supports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "boot/boot.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::provider {
class Resolver;
}  // namespace tw::provider

namespace tw::boot {

// An effort a role's model does not support (the payload of the build's
// error, found with As<RoleReasoningError>; the cause is the validation
// error). Its text: `<role> model "<ref>": effort="<effort>" (source=<source>,
// API=<kind>, supported=[a b c]): <cause>`.
struct RoleReasoningError {
  std::string role;    // "execution", "planner", "vision", "guardian", "subagent", "subagent[<name>]"
  std::string ref;     // canonical reference of the resolved model
  std::string effort;  // the effort that failed
  std::string source;  // where that effort came from
  std::string kind;    // the provider entry's kind
  std::vector<std::string> supported;

  std::string Text(const Error& cause) const;
};

// agent.vision_model trimmed; empty when it is "auto" in any letter case.
std::string explicitVisionModel(const config::Config& cfg);

// Checks every role of the build. A role whose model does not resolve fails
// "<role>_model "<ref>": <unknown model>", except the optional ones (vision
// and subagents), which are skipped. References served by a plug-in are left
// for the plug-in pass, which checks them once their catalogs exist.
// Entries are looked up in the resolver's catalog first (none: the options'
// provider resolver), then in the configuration.
Error preflightRoleReasoning(const config::Config& cfg, const Options& o, bool plugin_pass = false,
                             const provider::Resolver* resolver = nullptr);

// The effort subagents inherit: agent.subagent_effort, unless subagents run
// on the execution model (agent.subagent_model unset) and it does not
// support it: then `rejected` holds it and `effective` is empty.
struct InheritedEffort {
  std::string effective;
  std::string rejected;
};
InheritedEffort inheritedSubagentEffort(const config::Config& cfg, const config::ProviderEntry* execution);

// The inherited subagent effort for the execution reference; none when empty.
std::optional<std::string> preflightSubagentEffort(const config::Config& cfg, std::string_view execution_ref,
                                                   const provider::Resolver* resolver = nullptr);

// The effort subagents use by default. A rejected agent.subagent_effort is
// told once on the sink ("Subagents use the model's default effort.") and
// gives the empty effort; the configuration is left as it is.
std::string subagentEffortDefault(const config::Config& cfg, const config::ProviderEntry* execution,
                                  const event::SinkPtr& sink);

// The configuration a build lives on: the given snapshot with its provider
// keys frozen (a copy), else a fresh model-runtime snapshot of the root.
Result<std::shared_ptr<const config::Config>> resolveBuildConfiguration(
    std::string_view root, std::string_view model, const std::shared_ptr<const config::Config>& snapshot);

// The options with the session's effort override rebound to the model the
// build runs on: with `effort_model` set (the model the override was chosen
// for), the override survives only when both references name the same
// provider and model; otherwise the new model starts from its own default.
Options rebindReasoningSelection(const config::Config& cfg, Options o);

// The configuration of a build and its options with the effort rebound. A
// load error, and a compact ratio that is not finite ("compact ratio must be
// finite"), end the build before anything starts.
struct buildSelection {
  Options options;
  std::shared_ptr<const config::Config> config;
};
Result<buildSelection> resolveBuildSelection(std::string_view root, Options o);

}  // namespace tw::boot
