#pragma once

// The model-settings readers a runtime hands its controller: what the
// workspace's model settings are now (a fingerprint to compare with the one
// the runtime was built with), and whether the running session may go on
// under them.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tw::config {
struct Config;
}  // namespace tw::config

namespace tw::boot {

// Loads a fresh model-runtime snapshot of the root on every call: its
// fingerprint for the canonical reference, or the load error.
std::function<Result<std::string>()> runtimeModelSettingsReader(std::string root, std::string canonical_ref);

// Loads a fresh snapshot on every call and checks that a session running on
// the build's configuration may go on under it. A runtime whose models come
// through an outside resolver (`external_routes`: the build was given a
// provider resolver, or extension sidecars serve providers) cannot tell and
// always fails "external model routes cannot verify continued credential
// access; apply the new settings first".
std::function<Error()> runtimeModelContinuationReader(std::string root, std::shared_ptr<const config::Config> built,
                                                      bool external_routes = false);

// Whether the inputs of the image verdicts changed since the build: the
// root's configuration, loaded read-only on every call, gives a capability
// snapshot that differs from `built_snapshot`. A load error counts as
// unchanged.
std::function<bool()> runtimeImageCapabilityReader(std::string root, std::string built_snapshot);

}  // namespace tw::boot
