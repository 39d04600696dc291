// The MCP Apps instance registry of a host and the host's App operations:
// which UI resource a view still belongs to, which tools it may call, and
// reading a UI resource from a server that negotiated the extension.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "plugin/host_parts.h"
#include "plugin/remote_tool.h"

namespace tw::plugin {

std::string newAppToken() {
  // RandomBytes aborts the process when the system has no entropy to give:
  // no token is ever made without it.
  return RandomHex(24);
}

// Bytes charged for a CSP: the key lengths plus the lengths of the listed strings. For example,
// {"img": {"a", "bc"}} costs 3 + 1 + 2 = 6.
int64_t appCSPBytes(const std::map<std::string, std::vector<std::string>>& csp) {
  int64_t n = 0;
  for (const auto& [k, list] : csp) {
    n += static_cast<int64_t>(k.size());
    for (const std::string& s : list) n += static_cast<int64_t>(s.size());
  }
  return n;
}

// Cancels every remaining context, so work started under an instance is told to stop when the
// registry goes away.
appInstanceRegistry::~appInstanceRegistry() {
  std::lock_guard lock(mu_);
  for (auto& [_, e] : instances_) e.cancel();
}

AppInstance appInstanceRegistry::Register(const std::string& server, const std::string& tool, uint64_t generation,
                                          const std::string& call_id, const std::string& uri) {
  // The context descends from Background, not from a caller's context, so it lives until the
  // instance is released or evicted.
  auto [ctx, cancel] = WithCancel(Background());
  entry e;
  e.inst.Token = newAppToken();
  e.inst.Server = server;
  e.inst.Tool = tool;
  e.inst.Generation = generation;
  e.inst.CallID = call_id;
  e.inst.ResourceURI = uri;
  e.ctx = ctx;
  e.cancel = cancel;
  // Taken before e is moved into the map, since the token is still needed as the key and the
  // instance as the result.
  AppInstance copy = e.inst;
  std::lock_guard lock(mu_);
  order_.push_back(copy.Token);
  instances_.emplace(copy.Token, std::move(e));
  while (order_.size() > kMaxInstances) releaseOldestLocked();
  return copy;
}

// The caller must hold mu_. Age is the order of registration; looking an instance up does not
// renew it.
void appInstanceRegistry::releaseOldestLocked() {
  if (order_.empty()) return;
  // Copied, because the erase below destroys the string in order_ while the token is still needed
  // for the map.
  const std::string token = order_.front();
  order_.erase(order_.begin());
  if (auto it = instances_.find(token); it != instances_.end()) {
    bytes_ -= it->second.inst.resourceBytes;
    it->second.cancel();
    instances_.erase(it);
  }
}

std::optional<AppInstance> appInstanceRegistry::Lookup(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = instances_.find(token);
  if (it == instances_.end()) return std::nullopt;
  return it->second.inst;
}

// Stores the resource and charges its size against a limit per resource and a limit for the whole
// registry. An oversized resource or an unknown token returns false and changes nothing.
bool appInstanceRegistry::BindResource(const std::string& token, std::string content, std::string mime,
                                       std::string digest, std::map<std::string, std::vector<std::string>> csp) {
  const int64_t charge = static_cast<int64_t>(content.size()) + appCSPBytes(csp);
  if (charge > kMaxResourceBytes) return false;
  std::lock_guard lock(mu_);
  auto it = instances_.find(token);
  if (it == instances_.end()) return false;
  AppInstance& inst = it->second.inst;
  // Gives back the old charge first, so binding 300 bytes over 500 lowers the total by 200 instead
  // of adding 300.
  bytes_ -= inst.resourceBytes;
  inst.resourceContent = std::move(content);
  inst.resourceMIME = std::move(mime);
  inst.resourceDigest = std::move(digest);
  inst.resourceCSP = std::move(csp);
  inst.resourceBytes = charge;
  bytes_ += charge;
  while (bytes_ > kMaxTotalBytes && order_.size() > 1) releaseOldestLocked();
  // Eviction starts with the oldest instance, which may be the one just bound. The token is
  // therefore looked up again, and inst must not be used after the loop.
  return instances_.count(token) > 0 && bytes_ <= kMaxTotalBytes;
}

std::optional<AppResourceSnapshot> appInstanceRegistry::Resource(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = instances_.find(token);
  // An empty digest means that no resource is bound yet, so a resource bound with an empty digest
  // would not be found here.
  if (it == instances_.end() || it->second.inst.resourceDigest.empty()) return std::nullopt;
  const AppInstance& i = it->second.inst;
  return AppResourceSnapshot{i.resourceContent, i.resourceMIME, i.resourceDigest, i.resourceCSP};
}

std::optional<Context> appInstanceRegistry::ContextOf(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = instances_.find(token);
  if (it == instances_.end()) return std::nullopt;
  return it->second.ctx;
}

// An unknown token is ignored, so releasing twice does no harm.
void appInstanceRegistry::Release(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = instances_.find(token);
  if (it == instances_.end()) return;
  bytes_ -= it->second.inst.resourceBytes;
  it->second.cancel();
  instances_.erase(it);
  // order_ must shrink with the map: its size drives eviction, and leftover tokens would push out
  // live instances too early.
  std::erase(order_, token);
}

void appInstanceRegistry::ReleaseServer(const std::string& server) {
  std::lock_guard lock(mu_);
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second.inst.Server == server) {
      bytes_ -= it->second.inst.resourceBytes;
      it->second.cancel();
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
  // Drops the tokens whose instances were just erased, keeping the order of the rest.
  std::erase_if(order_, [&](const std::string& t) { return instances_.count(t) == 0; });
}

size_t appInstanceRegistry::Len() const {
  std::lock_guard lock(mu_);
  return instances_.size();
}

// --- host operations

AppInstance Host::RegisterAppInstance(const std::string& server, const std::string& tool, uint64_t generation,
                                      const std::string& call_id, const std::string& uri) {
  // Without a registry nothing is recorded and the caller gets a default instance.
  if (!apps_) return {};
  return apps_->Register(server, tool, generation, call_id, uri);
}

std::optional<AppInstance> Host::LookupAppInstance(const std::string& token) const {
  if (!apps_) return std::nullopt;
  return apps_->Lookup(token);
}

std::optional<Context> Host::AppInstanceContext(const std::string& token) const {
  if (!apps_) return std::nullopt;
  return apps_->ContextOf(token);
}

bool Host::BindAppResource(const std::string& token, std::string content, std::string mime, std::string digest,
                           std::map<std::string, std::vector<std::string>> csp) {
  return apps_ && apps_->BindResource(token, std::move(content), std::move(mime), std::move(digest), std::move(csp));
}

std::optional<AppResourceSnapshot> Host::AppResource(const std::string& token) const {
  if (!apps_) return std::nullopt;
  return apps_->Resource(token);
}

void Host::ReleaseAppInstance(const std::string& token) {
  if (apps_) apps_->Release(token);
}

size_t Host::appInstanceCount() const {
  return apps_ ? apps_->Len() : 0;
}

namespace {

// Skips closed clients, so an open client of the same name later in the list is still found.
// Callers hold the host's mu_ while clients_ is read.
std::shared_ptr<Client> openClientNamed(const std::vector<std::shared_ptr<Client>>& clients, const std::string& name) {
  for (const auto& c : clients) {
    if (c->name() == name && !c->closed()) return c;
  }
  return nullptr;
}

}  // namespace

// Returns the CSP of the tool that the instance was registered for, provided the tool still exists
// unchanged. No value means the instance no longer matches the server; an empty map is a valid
// answer.
std::optional<std::map<std::string, std::vector<std::string>>> Host::AppInstanceResourceDescriptor(
    const std::string& token) const {
  std::optional<AppInstance> inst = LookupAppInstance(token);
  if (!inst) return std::nullopt;
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(mu_);
    // The shared pointer keeps the client alive once mu_ is released, so mu_ and toolsMu_ are not
    // held together.
    c = openClientNamed(clients_, inst->Server);
  }
  if (!c || !c->appsNegotiated()) return std::nullopt;
  std::shared_lock tools(c->toolsMu_);
  // An instance registered at generation 3 gets nothing once the catalog is at 4, even if a tool
  // of the same name exists there.
  if (c->catalogGeneration_ != inst->Generation || c->toolCatalogStale()) return std::nullopt;
  for (const auto* list : {&c->catalog_.adapters, &c->catalog_.appAdapters}) {
    for (const tool::ToolPtr& t : *list) {
      const auto* rt = dynamic_cast<const remoteTool*>(t.get());
      if (rt && rt->MCPRawToolName() == inst->Tool && rt->AppCallable() && rt->UIResourceURI() == inst->ResourceURI)
        return rt->UICSP();
    }
  }
  return std::nullopt;
}

// Finds a tool the view may call, by raw name and only on the instance's own server. Unlike the
// descriptor lookup, it searches just appAdapters and does not compare resource URIs.
std::optional<Host::toolRef> Host::AppInstanceTool(const std::string& token, const std::string& raw_tool) const {
  std::optional<AppInstance> inst = LookupAppInstance(token);
  if (!inst) return std::nullopt;
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(mu_);
    c = openClientNamed(clients_, inst->Server);
  }
  if (!c) return std::nullopt;
  std::shared_lock tools(c->toolsMu_);
  if (c->catalogGeneration_ != inst->Generation || c->toolCatalogStale()) return std::nullopt;
  for (const tool::ToolPtr& t : c->catalog_.appAdapters) {
    const auto* rt = dynamic_cast<const remoteTool*>(t.get());
    if (rt && rt->MCPRawToolName() == raw_tool && rt->AppCallable()) return toolRef{inst->Server, t};
  }
  return std::nullopt;
}

Result<AppResourceRead> Host::ReadResourceForApp(const Context& ctx, const std::string& server,
                                                 const std::string& uri) {
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(mu_);
    c = openClientNamed(clients_, server);
  }
  if (!c) return Errorf("server %q not connected", server);
  if (!c->appsNegotiated()) return Errorf("server %q did not negotiate the MCP Apps extension", server);
  // Runs with no host lock held, so a slow read does not block other users of the client list.
  return c->readResourceWithMime(ctx, uri);
}

}  // namespace tw::plugin
