#pragma once

// Model references of a runtime resolved against the configuration: the
// execution model a build uses and the provider entry of any reference, with
// the unknown-model error that names the configured providers.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config

namespace tw::boot {

// The names of the configured providers in configuration order, joined
// with "/".
std::string providerNames(const config::Config& cfg);

// The unknown-model failure of a reference as given (wraps kErrUnknownModel).
Error unknownModelError(const config::Config& cfg, std::string_view ref);

// The execution model of a build: the reference given, else the configured
// default model, else the first provider's name; empty when there is none.
std::string executionModelRef(const config::Config& cfg, std::string_view model);

// The provider entry of a reference (trimmed), or the unknown-model error.
Result<config::ProviderEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref);

// "<provider>/<model>", or the provider's name alone when it has no model.
std::string canonicalModelRef(const config::ProviderEntry& entry);

}  // namespace tw::boot
