#include "boot/authentication.h"

#include <map>
#include <memory>

#include "base/strings.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "event/event.h"

namespace tw::boot {

control::AuthenticationState authenticationStateForModelEntry(const config::ProviderEntry* entry,
                                                              std::string_view model_ref) {
  control::AuthenticationState s;
  if (!entry || !entry->RequiresAPIKey() || !entry->APIKey().empty()) {
    s.status = "ready";
    return s;
  }
  const std::string store = config::CredentialStoreRevision();
  s.status = (store == "unavailable" || store == "unreadable") ? "credential_store_unavailable" : "missing_credential";
  s.code = s.status;
  s.provider_name = entry->name;
  s.model_ref = std::string(model_ref);
  s.key_env = entry->api_key_env;
  return s;
}

std::function<control::AuthenticationState(const std::string&)> authenticationReader(
    const config::Config& cfg, const provider::Resolver* resolver) {
  auto states = std::make_shared<std::map<std::string, control::AuthenticationState>>();
  if (!resolver) {
    for (const config::ProviderEntry& p : cfg.providers) (*states)[p.name] = authenticationStateForModelEntry(&p, "");
  }
  return [states](const std::string& ref) {
    const std::string provider = ref.substr(0, ref.find('/'));
    control::AuthenticationState s;
    if (auto it = states->find(provider); it != states->end()) s = it->second;
    if (s.status.empty()) s.status = "ready";
    s.model_ref = ref;
    return s;
  };
}

std::string unsetOptionalKeyNotice(const config::ProviderEntry& entry) {
  const std::string var(TrimSpace(entry.api_key_env));
  if (var.empty() || entry.RequiresAPIKey() || !entry.APIKey().empty()) return "";
  return Sprintf("%s has no API key: %s is not set, so requests go out without one; /setup adds a key", entry.name,
                 var);
}

Result<control::AuthenticationState> executionAuthentication(const config::ProviderEntry& entry,
                                                             std::string_view model_ref, bool require,
                                                             const event::SinkPtr& sink) {
  control::AuthenticationState state = authenticationStateForModelEntry(&entry, model_ref);
  if (state.status.empty() || state.status == "ready") return state;
  if (require && entry.RequiresAPIKey() && entry.APIKey().empty()) {
    const std::string var = entry.api_key_env.empty() ? std::string("its API key") : entry.api_key_env;
    std::string text =
        Sprintf("provider %s has no API key: set %s in %s", entry.name, var, config::UserCredentialsPath());
    state.message = text;
    return Error::Typed(control::AuthenticationError{state}, std::move(text));
  }
  if (sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    if (state.status == "credential_store_unavailable") {
      e.level = event::kLevelWarning;
      e.text = "The credential store is unavailable.";
      e.detail = "Tarnwick could not read its credential file; open credential diagnostics before retrying";
    } else {
      e.level = event::kLevelInfo;
      e.text = "Selected model is missing its API key.";
      e.detail = Sprintf("model %q is selected but its API key %s is not set — requests will fail until you set it",
                         std::string(model_ref), entry.api_key_env);
    }
    sink->Emit(std::move(e));
  }
  return state;
}

}  // namespace tw::boot
