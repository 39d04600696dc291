// Registration scopes (one runtime build's registrations on a shared host,
// committed or rolled back together) and server proxies (a stable handle
// per server name whose backend client can be replaced).

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/host_parts.h"

namespace tw::plugin {

namespace {

const ContextKey<RegistrationScopePtr> kRegistrationScopeKey{"plugin.registrationScope"};

}  // namespace

// --- scopes

Context ContextWithRegistrationScope(const Context& ctx, RegistrationScopePtr scope) {
  // A null scope leaves ctx untouched, so a scope set further out stays in effect instead of being
  // masked.
  if (!scope) return ctx;
  return WithValue(ctx, kRegistrationScopeKey, std::move(scope));
}

RegistrationScopePtr RegistrationScopeFromContext(const Context& ctx) {
  const RegistrationScopePtr* p = ctx.Value(kRegistrationScopeKey);
  return p ? *p : nullptr;
}

bool RegistrationScope::Committed() const {
  std::lock_guard lock(mu_);
  return state_ == State::kCommitted;
}

bool RegistrationScope::Aborted() const {
  std::lock_guard lock(mu_);
  return state_ == State::kAborted;
}

std::vector<HostClientRef> RegistrationScope::Snapshot() const {
  std::lock_guard lock(mu_);
  return refs_;
}

// Runs with the host's mu_ held, so the lock order is host first, then scope. The answer tells the
// host whether the client is committed at once, held by a claim, or refused.
RegistrationScope::Record RegistrationScope::record(const std::string& name, uint64_t instance) {
  std::lock_guard lock(mu_);
  if (state_ == State::kCommitted) return Record::kOwned;
  if (state_ == State::kAborted) return Record::kRefused;
  // One scope can meet the same client several times, for example through Add and later ToolsFor;
  // it is listed once per instance ID.
  if (std::none_of(refs_.begin(), refs_.end(), [&](const HostClientRef& r) { return r.ID == instance; })) {
    refs_.push_back({name, instance});
  }
  return Record::kClaimed;
}

// Repeating a commit returns true without calling the host again; after an abort the answer is
// false. The state changes before the host is told, so a client recorded in between already gets
// kOwned.
bool RegistrationScope::Commit() {
  std::vector<HostClientRef> refs;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kCommitted) return true;
    if (state_ == State::kAborted) return false;
    state_ = State::kCommitted;
    refs.swap(refs_);
  }
  // Called after mu_ is released: commitRegistration takes the host's mu_, and record takes the
  // two locks in the opposite order, so holding both here could deadlock.
  if (host_ && id_ != 0) host_->commitRegistration(id_, refs);
  return true;
}

void RegistrationScope::AbortAndRollback() {
  std::vector<HostClientRef> refs;
  {
    std::lock_guard lock(mu_);
    // A committed or already aborted scope is left alone, so a caller may run this on every exit
    // path.
    if (state_ != State::kOpen) return;
    state_ = State::kAborted;
    refs.swap(refs_);
  }
  if (host_ && id_ != 0) host_->rollbackRegistration(id_, refs);
}

RegistrationScopePtr Host::BeginRegistrationScope() {
  // fetch_add returns the old value, so adding 1 turns a counter at 0 into ID 1. Commit and
  // AbortAndRollback skip the host for ID 0.
  return std::make_shared<RegistrationScope>(this, nextScopeID_.fetch_add(1) + 1);
}

// --- the host's halves

Error Host::noteClientLocked(const std::shared_ptr<Client>& c, const RegistrationScopePtr& scope) {
  if (!c) return Error();
  // The ID is given once and kept, so refs recorded earlier still match this client.
  if (c->instanceID_ == 0) c->instanceID_ = nextInstanceID_.fetch_add(1) + 1;
  clients_.push_back(c);
  // Without a scope nobody could commit later, so the client counts as committed now and no
  // scope's rollback removes it.
  if (!scope) {
    c->registrationCommitted_ = true;
    return Error();
  }
  switch (scope->record(c->name(), c->instanceID_)) {
    case RegistrationScope::Record::kOwned:
      c->registrationCommitted_ = true;
      break;
    case RegistrationScope::Record::kClaimed:
      c->registrationClaims_.insert(scope->ID());
      break;
    case RegistrationScope::Record::kRefused:
      // mu_ has been held since the push, so the last element is still this client. Closing it is
      // left to the caller.
      clients_.pop_back();
      return kErrRegistrationScopeAborted;
  }
  return Error();
}

Error Host::claimClientFromContext(const Context& ctx, const std::shared_ptr<Client>& c) {
  if (!c) return Error::New("plugin: client is unavailable");
  std::unique_lock lock(mu_);
  if (closed_) return Error::New("plugin host is closed");
  // The caller found c before taking this lock; by now the name may belong to another client,
  // which must not be claimed by mistake.
  if (lookupClientLocked(c->name()) != c) return Errorf("client %q changed while being claimed", c->name());
  RegistrationScopePtr scope = RegistrationScopeFromContext(ctx);
  if (!scope) return Error();
  switch (scope->record(c->name(), c->instanceID_)) {
    case RegistrationScope::Record::kOwned:
      c->registrationCommitted_ = true;
      break;
    case RegistrationScope::Record::kClaimed:
      c->registrationClaims_.insert(scope->ID());
      break;
    case RegistrationScope::Record::kRefused:
      return kErrRegistrationScopeAborted;
  }
  return Error();
}

// A server that reconnects keeps its name but gets a new instance ID, so a stale ref finds nothing
// here.
std::shared_ptr<Client> Host::findClientInstanceLocked(const std::string& name, uint64_t id) const {
  for (const auto& c : clients_) {
    if (c->name() == name && c->instanceID_ == id) return c;
  }
  return nullptr;
}

void Host::commitRegistration(uint64_t scope, const std::vector<HostClientRef>& refs) {
  std::unique_lock lock(mu_);
  for (const HostClientRef& r : refs) {
    if (std::shared_ptr<Client> c = findClientInstanceLocked(r.Name, r.ID)) {
      c->registrationClaims_.erase(scope);
      // Claims of other scopes may remain, but the flag outweighs them: rollbackRegistration skips
      // a committed client.
      c->registrationCommitted_ = true;
    }
  }
}

void Host::rollbackRegistration(uint64_t scope, const std::vector<HostClientRef>& refs) {
  std::vector<std::shared_ptr<Client>> removed;
  {
    std::unique_lock lock(mu_);
    for (const HostClientRef& r : refs) {
      std::shared_ptr<Client> c = findClientInstanceLocked(r.Name, r.ID);
      if (!c) continue;
      c->registrationClaims_.erase(scope);
      // If scopes 1 and 2 both claim a client, rolling back 1 leaves {2} and the client stays;
      // rolling back 2 empties the set and removes it.
      if (c->registrationCommitted_ || !c->registrationClaims_.empty()) continue;
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i] == c) {
          removed.push_back(removeClientAtLocked(i));
          break;
        }
      }
    }
  }
  // Clients are closed only after mu_ is released, so other host calls need not wait for it.
  for (auto& c : removed) c->close();
}

// Takes the client out of the host's lists but does not close it; callers close the returned
// client once mu_ is released.
std::shared_ptr<Client> Host::removeClientAtLocked(size_t index) {
  if (index >= clients_.size()) return nullptr;
  std::shared_ptr<Client> c = clients_[index];
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  // The proxy entry stays as a stable handle. It loses its backend only if that is still this
  // client, so a newer one is kept.
  if (auto it = proxies_.find(c->name()); it != proxies_.end()) it->second->detachIf(c);
  std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == c->name(); });
  std::erase_if(resources_, [&](const Resource& r) { return r.Server == c->name(); });
  clearFailureLocked(c->name());
  return c;
}

std::shared_ptr<Client> Host::lookupClientLocked(const std::string& name) const {
  if (closed_) return nullptr;
  // A proxy's current backend wins over the list; an empty proxy falls through to the first client
  // of that name.
  if (auto it = proxies_.find(name); it != proxies_.end()) {
    if (std::shared_ptr<Client> c = it->second->client()) return c;
  }
  for (const auto& c : clients_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

std::shared_ptr<Client> Host::lookupClient(const std::string& name) const {
  std::shared_lock lock(mu_);
  return lookupClientLocked(name);
}

bool Host::RemoveIfInstance(const std::string& name, uint64_t instance) {
  const std::string trimmed(TrimSpace(name));
  // Instance 0 marks a client that was never noted, so it cannot identify one.
  if (instance == 0 || trimmed.empty()) return false;
  std::shared_ptr<Client> removed;
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->name() == trimmed && clients_[i]->instanceID_ == instance) {
        removed = removeClientAtLocked(i);
        break;
      }
    }
  }
  if (!removed) return false;
  removed->close();
  return true;
}

void Host::RollbackRegistration(const std::vector<HostClientRef>& refs) {
  // Unlike a scope's rollback, this removes the named instances whatever their claims or commit
  // state.
  for (const HostClientRef& r : refs) RemoveIfInstance(r.Name, r.ID);
}

Error Host::ReplaceServerBackend(const Context& ctx, const std::string& name, std::shared_ptr<Client> client) {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Error::New("plugin: empty server name");
  std::shared_ptr<Client> prev;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      if (client) client->close();
      return Error::New("plugin: host closed");
    }
    std::shared_ptr<serverProxy>& proxy = proxies_[trimmed];
    if (!proxy) proxy = std::make_shared<serverProxy>(trimmed);
    // Without this early return the same client would be listed twice, then come back from swap as
    // the previous one and be erased from clients_.
    if (client && proxy->client() == client) return Error();
    if (client) {
      // The client is noted before the swap, so a refused scope leaves the old backend in place.
      // On this and the other error paths the new client is closed here.
      if (Error err = noteClientLocked(client, RegistrationScopeFromContext(ctx))) {
        lock.unlock();
        client->close();
        return err;
      }
    }
    Result<std::shared_ptr<Client>> swapped = proxy->swap(client);
    if (!swapped.ok()) {
      // Takes back the entry that noteClientLocked added.
      if (client) std::erase(clients_, client);
      lock.unlock();
      if (client) client->close();
      return swapped.error();
    }
    prev = *swapped;
    if (prev) std::erase(clients_, prev);
  }
  if (prev && prev != client) prev->close();
  return Error();
}

void Host::CancelInFlightMCP() {
  std::vector<std::shared_ptr<serverProxy>> proxies;
  {
    std::unique_lock lock(mu_);
    // Only the handles are copied under the lock; the closing below runs without it. Clients that
    // have no proxy are not reached.
    for (auto& [_, p] : proxies_) proxies.push_back(p);
  }
  for (auto& p : proxies) {
    if (std::shared_ptr<Client> c = p->client()) c->close();
  }
}

}  // namespace tw::plugin
