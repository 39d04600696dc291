#include "boot/authentication.h"

#include <map>
#include <memory>

#include "config/config.h"
#include "config/credentials.h"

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

std::function<control::AuthenticationState(const std::string&)> authenticationReader(const config::Config& cfg) {
  auto states = std::make_shared<std::map<std::string, control::AuthenticationState>>();
  for (const config::ProviderEntry& p : cfg.providers) (*states)[p.name] = authenticationStateForModelEntry(&p, "");
  return [states](const std::string& ref) {
    const std::string provider = ref.substr(0, ref.find('/'));
    control::AuthenticationState s;
    if (auto it = states->find(provider); it != states->end()) s = it->second;
    if (s.status.empty()) s.status = "ready";
    s.model_ref = ref;
    return s;
  };
}

}  // namespace tw::boot
