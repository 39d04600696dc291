#pragma once

// The reasoning capability of a configured connection: the efforts declared
// in its settings, the capability function each adapter kind registered
// (RegisterReasoning, provider.h), and the effort to ask a provider for.

#include <string>
#include <string_view>

#include "provider/provider.h"
#include "provider/reasoning.h"

namespace tw::provider {

// The capability declared by the "supported_efforts" (a list of texts) and
// "default_effort" settings of config, else fallback. Kept entries are those
// that, trimmed, are neither empty nor "auto", without exact repeats, as
// written; the first is the default unless "default_effort" is a non-empty
// text, which replaces the default in any case.
ReasoningCapability DeclaredReasoning(const ReasoningCapability& fallback, const Config& config);

// The capability the adapter of `kind` computes for config, with a fresh
// option list. A kind without a registered function gives an empty option
// list, no default and unknown set.
ReasoningCapability ReasoningForConfig(std::string_view kind, const Config& config);

// effort when the provider exposes a reasoning capability that accepts it
// (validated with an empty model name); otherwise empty, which lets the
// provider use its own default. Auxiliary requests ask for "low" this way.
std::string PreferredReasoning(const Provider* provider, std::string_view effort);

}  // namespace tw::provider
