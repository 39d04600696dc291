#pragma once

// The authentication state of a runtime's models: whether a provider can
// authenticate (its key is present, or it needs none), and a lookup of that
// state for any model reference, handed to the controller.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "control/owners.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::provider {
class Resolver;
}  // namespace tw::provider

namespace tw::boot {

// "ready" (every other field empty) for no entry, an entry that needs no
// key or one whose key is set; else "missing_credential", or
// "credential_store_unavailable" when the credential store cannot be read,
// with the provider's name, the reference and the key's variable.
control::AuthenticationState authenticationStateForModelEntry(const config::ProviderEntry* entry,
                                                              std::string_view model_ref);

// The state of a reference's provider (the text before its first "/"), as
// the configured providers stood at build time; "ready" for a provider that
// is not configured. The reference is always the state's model reference.
// With a provider resolver (the build's, standing in for the configured
// providers) every lookup is "ready".
std::function<control::AuthenticationState(const std::string&)> authenticationReader(
    const config::Config& cfg, const provider::Resolver* resolver = nullptr);

// The authentication state of the execution model (entry, resolved
// reference), which the controller starts from. With `require` a model
// whose key is missing ends the build with an authentication error (its
// state carrying the error's text); without, a state that is not ready is
// told once on the sink ("Selected model is missing its API key.", or "The
// credential store is unavailable.") and the build goes on.
// What the chat says at start about a connection that names a key
// variable without a value and may go without a key (a local endpoint):
// that its requests go out without one. "" for every other entry.
std::string unsetOptionalKeyNotice(const config::ProviderEntry& entry);

Result<control::AuthenticationState> executionAuthentication(const config::ProviderEntry& entry,
                                                             std::string_view model_ref, bool require,
                                                             const event::SinkPtr& sink);

}  // namespace tw::boot
