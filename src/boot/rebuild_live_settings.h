#pragma once

// What a built runtime was selected with, which a rebuild compares to tell
// whether the runtime can be reused, and the settings a reusing rebuild may
// change in place (the compact ratio, read live by the agent).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset
namespace tw::config {
struct Config;
}  // namespace tw::config

namespace tw::boot {

struct Options;
struct BuildResult;

// The selection of a runtime. Two are equal when every field is.
struct runtimeSelection {
  std::string model;         // canonical reference of the execution model
  std::string effort;        // the session effort override
  bool has_effort = false;   // whether one was given
  std::string agent_preset;  // agentPresetIdentity of the resolved preset

  bool operator==(const runtimeSelection&) const = default;
};

// The preset's id, one NUL byte, then the preset rendered back to Markdown
// with its icon, icon image and icon colour cleared: a new icon alone is the
// same preset.
std::string agentPresetIdentity(const agentpreset::Preset& preset);

// The selection of a runtime built with the options: the options' model as
// its canonical reference (the configuration's new-session model when the
// options name none), their effort override and the preset they resolve to
// (resolved quietly). A model served by the previous build's resolver
// resolves through it. The resolution error comes back beside the
// selection.
std::pair<runtimeSelection, Error> runtimeSelectionForConfig(const BuildResult* previous, const config::Config& cfg,
                                                             const std::string& root, const Options& o);

// The compact ratio of a running runtime: one atomic word, written by the
// build and by a reusing rebuild, read without a lock by every task.
class liveRuntimeSettings {
 public:
  explicit liveRuntimeSettings(double compact_ratio) { apply(compact_ratio); }
  void apply(double compact_ratio);
  double compactRatio() const;

 private:
  std::atomic<uint64_t> compact_ratio_bits_{0};
};
std::shared_ptr<liveRuntimeSettings> newLiveRuntimeSettings(double compact_ratio);

// "compact ratio must be finite" for a NaN or an infinite ratio.
Error validateLiveCompactRatio(double ratio);

}  // namespace tw::boot
