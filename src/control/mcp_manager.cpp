/*
 * Keeps a tool registry in step with an MCP host. Methods copy the shared pointers they need while
 * holding mu_, then release it before they call into the host or the registry, so a slow server
 * start does not hold up other callers. Connecting and on-demand registering both start at
 * hostOnDemand, which creates a missing host and refuses after close, and both end in
 * registerTools, which replaces what the server had under its prefix. Reads leave a missing host
 * missing and answer with an empty result, an error or the views of a short-lived host.
 */
#include "control/mcp_manager.h"

#include <algorithm>
#include <mutex>

#include "base/error.h"
#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw::control {

namespace {

// How long the tools of an already connected server may take to list.
constexpr auto kConnectedListing = std::chrono::seconds(5);

}  // namespace

mcpManager::mcpManager() : mu_("controller mcp", LockRank::kControllerMCP) {
  // The context descends from Background and not from a caller's, so a connection outlives the
  // request that asked for it and ends through cancel_.
  std::tie(plugin_ctx_, cancel_) = WithCancel(Background());
}

mcpManager::~mcpManager() {
  close();
}

void mcpManager::init(std::shared_ptr<tool::Registry> registry, const std::string& host_profile) {
  std::lock_guard lock(mu_);
  reg_ = std::move(registry);
  host_profile_ = plugin::HostProfile(host_profile).String();
}

// A host created here is moved out under mu_ and closed only after the lock is released. Clearing
// owns_host_ is what keeps close() from closing the host handed in.
void mcpManager::setHost(std::shared_ptr<plugin::Host> host) {
  std::shared_ptr<plugin::Host> created;
  {
    std::lock_guard lock(mu_);
    if (owns_host_) created = std::move(host_);
    host_ = std::move(host);
    owns_host_ = false;
  }
  if (created) created->Close();
}

// closed_ flips under mu_, so a second call, such as the destructor's after an explicit close,
// returns at once. The context is cancelled before the host is closed, so work started under it is
// told to stop first. host_ stays set, but hostOnDemand refuses from here on.
void mcpManager::close() {
  std::shared_ptr<plugin::Host> created;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = std::move(cancel_);
    if (owns_host_) created = host_;
  }
  if (cancel) cancel();
  if (created) created->Close();
}

// The host's own profile wins, because a host handed in may have been built with another profile
// than the one given to init.
std::string mcpManager::hostProfileOf() const {
  std::shared_ptr<plugin::Host> host;
  std::string profile;
  {
    std::lock_guard lock(mu_);
    host = host_;
    profile = host_profile_;
  }
  return host ? host->Profile().String() : plugin::HostProfile(profile).String();
}

std::shared_ptr<plugin::Host> mcpManager::hostRef() const {
  std::lock_guard lock(mu_);
  return host_;
}

std::shared_ptr<tool::Registry> mcpManager::registry() const {
  std::lock_guard lock(mu_);
  return reg_;
}

// The check and the creation share one hold of mu_, so two first connections at the same time
// cannot create two hosts. The returned copies keep the host and the registry alive after the lock
// is gone.
Result<mcpManager::fields> mcpManager::hostOnDemand() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("plugin host is closed");
  if (!host_) {
    host_ = std::make_shared<plugin::Host>(plugin::HostProfile(host_profile_));
    owns_host_ = true;
  }
  return fields{host_, reg_, plugin_ctx_};
}

void mcpManager::registerTools(const std::shared_ptr<tool::Registry>& reg, const std::string& server,
                               const std::vector<tool::ToolPtr>& tools) {
  if (!reg) return;
  const std::string prefix = plugin::ToolPrefix(server);
  // Resuming has to come before the additions, since a suspended prefix keeps added tools out.
  // Removing the prefix then drops tools that the new list no longer has.
  reg->ResumePrefix(prefix);
  reg->RemovePrefix(prefix);
  for (const tool::ToolPtr& t : tools) reg->Add(t);
}

Result<int> mcpManager::connectSpec(const plugin::Spec& spec) {
  TW_ASSIGN_OR_RETURN(fields f, hostOnDemand());
  Result<std::vector<tool::ToolPtr>> tools = f.host->AddWithLifecycle(f.ctx, f.ctx, spec);
  if (!tools.ok() && plugin::IsServerAlreadyConnected(tools.error())) {
    // The time limit covers only this listing, and release() runs before either return, so the
    // timed context is freed on failure too.
    auto [listing, release] = WithTimeout(f.ctx, kConnectedListing);
    tools = f.host->ToolsFor(listing, spec.Name);
    if (tools.ok()) registerTools(f.reg, spec.Name, *tools);
    release();
    if (!tools.ok()) return tools.error();
    return static_cast<int>(tools->size());
  }
  if (!tools.ok()) return tools.error();
  registerTools(f.reg, spec.Name, *tools);
  return static_cast<int>(tools->size());
}

// Starts nothing by itself: without a live client the registered tools are lazy ones, and the
// returned count is of those.
Result<int> mcpManager::registerSpecOnDemand(const plugin::Spec& spec) {
  TW_ASSIGN_OR_RETURN(fields f, hostOnDemand());
  std::vector<tool::ToolPtr> tools;
  if (f.host->HasClient(spec.Name)) {
    auto [listing, release] = WithTimeout(f.ctx, kConnectedListing);
    Result<std::vector<tool::ToolPtr>> current = f.host->ToolsFor(listing, spec.Name);
    release();
    if (!current.ok()) return current.error();
    tools = std::move(*current);
  } else {
    std::optional<plugin::CachedSchema> cached =
        plugin::LoadCachedSchemaForSpecProfile(f.host->Profile().Normalize(), spec);
    tools = plugin::LazyToolset(cached, f.host, f.reg, f.ctx, spec, false);
  }
  registerTools(f.reg, spec.Name, tools);
  return static_cast<int>(tools.size());
}

// False without a host or for a name the host does not know, and the registry is then untouched.
// Lazy tools of a server that never started therefore survive this call and need removeToolPrefix.
bool mcpManager::disconnect(const std::string& server) {
  std::shared_ptr<plugin::Host> host = hostRef();
  if (!host) return false;
  auto [prefix, removed] = host->Remove(server);
  if (!removed) return false;
  if (std::shared_ptr<tool::Registry> reg = registry()) reg->RemovePrefix(prefix);
  return true;
}

size_t mcpManager::removeToolPrefix(const std::string& server) {
  std::shared_ptr<tool::Registry> reg = registry();
  return reg ? reg->RemovePrefix(plugin::ToolPrefix(server)) : 0;
}

bool mcpManager::suspendToolPrefix(const std::string& server) {
  std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return false;
  reg->SuspendPrefix(plugin::ToolPrefix(server));
  return true;
}

void mcpManager::registerTool(tool::ToolPtr t) {
  if (std::shared_ptr<tool::Registry> reg = registry()) reg->Add(std::move(t));
}

std::vector<std::string> mcpManager::serverNames() const {
  std::shared_ptr<plugin::Host> host = hostRef();
  return host ? host->ServerNames() : std::vector<std::string>{};
}

bool mcpManager::hasServer(const std::string& server) const {
  const std::vector<std::string> names = serverNames();
  return std::find(names.begin(), names.end(), server) != names.end();
}

std::vector<plugin::Prompt> mcpManager::prompts() const {
  std::shared_ptr<plugin::Host> host = hostRef();
  return host ? host->Prompts() : std::vector<plugin::Prompt>{};
}

std::vector<plugin::Failure> mcpManager::failures() const {
  std::shared_ptr<plugin::Host> host = hostRef();
  return host ? host->Failures() : std::vector<plugin::Failure>{};
}

Result<std::string> mcpManager::readResource(const Context& ctx, const std::string& server,
                                             const std::string& uri) const {
  std::shared_ptr<plugin::Host> host = hostRef();
  if (!host) return Error::New("no MCP servers connected");
  return host->ReadResource(ctx, server, uri);
}

std::vector<plugin::CapabilityView> mcpManager::capabilityViews() const {
  std::shared_ptr<plugin::Host> host = hostRef();
  if (host) return host->CapabilityViews();
  // This host exists only to be asked for its views. It is not stored in host_, so hostRef() stays
  // null and a later connection still creates the real one.
  plugin::Host transient{plugin::HostProfile(hostProfileOf())};
  std::vector<plugin::CapabilityView> views = transient.CapabilityViews();
  transient.Close();
  return views;
}

}  // namespace tw::control
