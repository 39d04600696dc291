#pragma once

// Whether a rebuild may keep the running runtime: the configuration
// fingerprint, a keyed digest over every configuration value the assembled
// runtime depends on (the compact ratio left out: it is applied in place),
// and the check that compares it and the runtime selection with the ones a
// runtime was built with.
//
// The key is 32 random bytes drawn once per process (the process stops when
// they cannot be drawn), so fingerprints compare only within one process and
// are never stored.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "boot/boot.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::extension {
struct RuntimePlan;
}  // namespace tw::extension

namespace tw::boot {

// The projection that is fingerprinted, as JSON in its fixed field order
// (the system prompt and model access given by the caller).
std::string projectRuntimeConfig(const config::Config& cfg, std::string_view root, std::string_view system_prompt,
                                 std::string_view model_access);

// 64 lower-case hex digits of HMAC-SHA256 over the projection; empty
// without a configuration or when the prompt or the model-runtime
// fingerprint cannot be had. Only the first root is used ("." for none).
std::string runtimeConfigFingerprint(const config::Config* cfg, const std::vector<std::string>& roots);

// The configuration a rebuild would build with, and whether the previous
// runtime can stand for it: equal selection and an equal, non-empty
// fingerprint. The loader's error is the rebuild's.
struct reusableConfiguration {
  std::shared_ptr<const config::Config> config;
  bool reusable = false;
};
Result<reusableConfiguration> reusableRuntimeConfiguration(const BuildResult* previous, const Options& o);

// Whether the composed prompt and the sidecars' prompt strategy can stand
// for a plan: none, false; no component added, removed or reloaded, true;
// otherwise only when it changed interceptors or UI contributions alone.
bool shouldReuseSnapshot(const extension::RuntimePlan* plan);

// Whether a build may take over the hooks and commands of the reload's
// reused assembly: one is carried with a plan of at most MCP changes (no
// mixed or full change).
bool reusesAssembly(const Options::RuntimeReload& reload);
// The same for its skills and composed prompt, which also need implicit
// skill invocation to be what it was.
bool reusesSkills(const Options::RuntimeReload& reload, bool implicit_skill_invocation);

}  // namespace tw::boot
