#pragma once

// Plain functions of the provider, permission and skill edits; the edits
// themselves are operations of Config (config.h).

#include <string>
#include <string_view>

#include "config/config.h"

namespace tw::config {

// Whether the reference names the provider: equal to its name, or its name
// before the first "/" (both trimmed; false when either is empty).
bool ModelRefsProvider(std::string_view ref, std::string_view provider);
// "provider: name is required", "provider %q: kind is required", ...
Error validateProvider(const ProviderEntry& entry);
bool providerHasAnyModel(const ProviderEntry& entry);
// One comparable form of a skill directory: ${VAR} and "~" expanded, made
// absolute, symbolic links resolved when possible, cleaned. Never fails.
std::string CanonicalSkillPath(std::string_view path);

}  // namespace tw::config
