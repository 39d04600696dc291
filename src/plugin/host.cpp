/*
 * Owns the connected MCP clients, one per server name, with the prompts, resources and startup
 * failures that belong to them. The connect calls meet in addWithLifecycle, where one caller
 * starts a server while others with the same key wait for its outcome; addConnectedWithLifecycle
 * then starts the client, lists its tools and registers it under mu_. Background connects carry a
 * generation number that Remove raises, so a start overtaken by a removal is refused at
 * registration. Clients are closed outside mu_, and Close waits for the background connects before
 * it takes the client list.
 */
#include "plugin/host.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "event/sink.h"
#include "plugin/client.h"
#include "plugin/host_parts.h"
#include "plugin/launch_approval.h"
#include "plugin/schema_cache.h"
#include "plugin/startup.h"
#include "secrets/redact.h"

namespace tw::plugin {

const Error kErrServerAlreadyConnected = Error::New("plugin server already connected");
const Error kErrDeferredSpawnCancelled = Error::New("deferred MCP spawn cancelled");
const Error kErrRegistrationScopeAborted = Error::New("plugin: registration scope aborted");

namespace {

const Error kErrHostClosed = Error::New("plugin host is closed");

Error alreadyConnected(const std::string& name) {
  return Errorf("%w: %q", kErrServerAlreadyConnected, name);
}

std::string failureTransport(const Spec& spec) {
  std::string t = ToLowerASCII(TrimSpace(spec.Type));
  return t.empty() ? "stdio" : t;
}

}  // namespace

bool IsServerAlreadyConnected(const Error& err) {
  return Is(err, kErrServerAlreadyConnected);
}

// Redaction comes first so that it sees the whole text and not a credential cut in the middle.
// Runs of white space become one space, and those at the ends vanish: " a\n\n b " gives "a b". The
// limit of 500 counts bytes, and the three dots come on top of it.
std::string summarizeFailureError(std::string_view text) {
  const std::string redacted = secrets::RedactCredentials(text);
  std::string out;
  out.reserve(redacted.size());
  bool space = false;
  for (char c : redacted) {
    const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (ws) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > 500) out = out.substr(0, 500) + "...";
  return out;
}

Host::Host() : Host(HostProfile(std::string(kProfileCore))) {}

Host::Host(const HostProfile& profile, bool apps)
    : profile_(profile.Normalize()), apps_(apps ? std::make_unique<appInstanceRegistry>() : nullptr) {}

Host::~Host() {
  Close();
}

bool Host::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// --- connecting

Result<std::vector<tool::ToolPtr>> Host::Add(const Context& ctx, Spec spec) {
  return addWithLifecycle(ctx, ctx, 0, spec);
}

Result<std::vector<tool::ToolPtr>> Host::AddWithLifecycle(const Context& life, const Context& request, Spec spec) {
  return addWithLifecycle(life, request, 0, spec);
}

Result<std::vector<tool::ToolPtr>> Host::EnsureConnected(const Context& ctx, Spec spec) {
  return EnsureConnectedWithLifecycle(ctx, ctx, 0, std::move(spec));
}

// Losing a race counts as success: when the add reports that the server is already connected, the
// winner's tools are read through ToolsFor. Generation 0 marks a direct call, which skips the
// generation checks.
Result<std::vector<tool::ToolPtr>> Host::EnsureConnectedWithLifecycle(const Context& life, const Context& request,
                                                                      uint64_t generation, Spec spec) {
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) return kErrDeferredSpawnCancelled;
  Result<std::vector<tool::ToolPtr>> have = ToolsFor(request, spec.Name);
  if (have.ok()) return have;
  Result<std::vector<tool::ToolPtr>> added = addWithLifecycle(life, request, generation, spec);
  if (!added.ok() && IsServerAlreadyConnected(added.error())) return ToolsFor(request, spec.Name);
  return added;
}

Result<std::vector<tool::ToolPtr>> Host::addWithLifecycle(const Context& life, const Context& request,
                                                          uint64_t generation, const Spec& spec) {
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) return kErrDeferredSpawnCancelled;
  if (HasClient(spec.Name)) return alreadyConnected(spec.Name);
  // Direct calls use the plain name and deferred ones add their generation, as in "docs#2", so a
  // new generation does not wait on the attempt of a removed one. A direct and a deferred connect
  // may thus run side by side; the name check under mu_ at registration lets one of them win.
  const std::string key = generation == 0 ? spec.Name : Sprintf("%s#%d", {spec.Name, generation});
  std::shared_ptr<spawnAttempt> attempt;
  bool leader = false;
  {
    std::lock_guard lock(spawningMu_);
    auto it = spawning_.find(key);
    if (it != spawning_.end()) {
      attempt = it->second;
    } else {
      attempt = std::make_shared<spawnAttempt>();
      attempt->server = spec.Name;
      spawning_[key] = attempt;
      leader = true;
    }
  }
  if (!leader) {
    // The first of the two contexts and the attempt's end.
    auto [either, cancel] = WithCancel(request);
    auto stop = life.AfterFunc(cancel);
    Error waited = attempt->done.Wait(either);
    stop();
    cancel();
    if (waited) {
      if (life.Err()) return life.Err();
      return request.Err() ? request.Err() : waited;
    }
    if (attempt->err) return attempt->err;
    return attempt->tools;
  }
  // Checked again because another attempt may have registered this name and left spawning_ since
  // the first check.
  Result<std::vector<tool::ToolPtr>> out = HasClient(spec.Name)
                                               ? Result<std::vector<tool::ToolPtr>>(alreadyConnected(spec.Name))
                                               : addConnectedWithLifecycle(life, request, generation, spec);
  {
    std::lock_guard lock(spawningMu_);
    // Later callers start a new attempt from here on, while those already waiting keep this one
    // alive through their shared pointer.
    spawning_.erase(key);
  }
  if (out.ok()) {
    attempt->tools = *out;
  } else {
    attempt->err = out.error();
  }
  // The tools or the error must be written before this, as waiters read them without a lock once
  // Wait returns.
  attempt->done.Notify();
  return out;
}

Result<std::vector<tool::ToolPtr>> Host::addConnectedWithLifecycle(const Context& life, const Context& request,
                                                                   uint64_t generation, const Spec& spec) {
  if (closed()) return kErrHostClosed;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, Client::start(life, request, profile_, spec));
  const MonoTime listed_from = std::chrono::steady_clock::now();
  bindToolListChanges(c);
  Result<std::vector<tool::ToolPtr>> tools = c->listTools(request);
  if (!tools.ok()) {
    const std::string tail = c->startupStderr();
    c->close();
    return Errorf("list tools: %w", newStartupFailure("tools/list", listed_from, tail, tools.error()));
  }
  Error err;
  {
    // Starting and listing ran without mu_, so meanwhile the host may have closed, Remove may have
    // raised the generation or another client may have taken the name. The tests share one lock
    // section with the registration, so none of this can happen between them.
    std::unique_lock lock(mu_);
    if (closed_) {
      err = kErrHostClosed;
    } else if (generation != 0 && deferredGenerations_[spec.Name] != generation) {
      err = kErrDeferredSpawnCancelled;
    } else if (std::any_of(clients_.begin(), clients_.end(), [&](const auto& x) { return x->name() == spec.Name; })) {
      err = alreadyConnected(spec.Name);
    } else {
      err = noteClientLocked(c, RegistrationScopeFromContext(life));
      if (!err) clearFailureLocked(spec.Name);
    }
  }
  if (err) {
    c->close();
    return err;
  }
  std::vector<tool::ToolPtr> out = c->cachedTools().value_or(*tools);
  startSurfaceFetches(life, c, nullptr);
  return out;
}

// The future is filled by the task, or at once with kErrHostClosed when the host is closed and the
// task is not started. The promise sits in a shared_ptr because goDeferred takes a std::function,
// whose callable must be copyable, and a promise is not.
std::future<ConnectionResult> Host::EnsureConnectedInBackground(const Context& ctx, Spec spec) {
  auto promise = std::make_shared<std::promise<ConnectionResult>>();
  std::future<ConnectionResult> result = promise->get_future();
  auto [cctx, cancel] = WithCancel(ctx);
  const uint64_t generation = registerDeferredCancel(spec.Name, cancel);
  auto task = [this, promise, ctx, cctx = cctx, cancel = cancel, generation, spec]() mutable {
    const MonoTime begin = std::chrono::steady_clock::now();
    auto [request, release] = WithTimeout(cctx, startupTimeout(spec));
    // The lifecycle context is ctx and not cctx, so the startup timeout and the cancel at the
    // task's end do not reach it.
    Result<std::vector<tool::ToolPtr>> r = EnsureConnectedWithLifecycle(ctx, request, generation, spec);
    release();
    ConnectionResult out;
    if (r.ok()) {
      cacheToolSchemas(spec, *r);
      out.Tools = std::move(*r);
    } else {
      Error err = As<startupFailure>(r.error()) ? r.error() : newStartupFailure("connect", begin, "", r.error());
      // A withdrawn or cancelled start stays out of failures_, while one that hit its deadline is
      // recorded. The future carries the error either way.
      const bool cancelled = Is(r.error(), kErrDeferredSpawnCancelled) ||
                             (Is(r.error(), kErrCanceled) && !Is(r.error(), kErrDeadlineExceeded));
      if (!cancelled) RecordFailure(err, spec);
      out.Err = err;
    }
    promise->set_value(std::move(out));
    cancel();
  };
  if (generation == 0 || !goDeferred(task)) {
    cancel();
    promise->set_value(ConnectionResult{{}, kErrHostClosed});
  }
  return result;
}

// Returns the generation the task must present later. Numbers begin at 1, as 0 stands for a direct
// call or, returned from here, a closed host; in that case cancel runs at once, outside the lock.
uint64_t Host::registerDeferredCancel(const std::string& server, std::function<void()> cancel) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      uint64_t& g = deferredGenerations_[server];
      if (g == 0) g = 1;
      deferredCancels_[server].push_back(std::move(cancel));
      return g;
    }
  }
  if (cancel) cancel();
  return 0;
}

bool Host::goDeferred(std::function<void()> fn) {
  // Close sets closed_ under the exclusive lock, so with the check and Go in one lock section no
  // task can join the group after Close has begun to wait.
  std::shared_lock lock(mu_);
  if (closed_) return false;
  deferredWG_.Go(std::move(fn));
  return true;
}

bool Host::deferredGenerationCurrent(const std::string& server, uint64_t generation) const {
  std::shared_lock lock(mu_);
  if (closed_ || generation == 0) return false;
  auto it = deferredGenerations_.find(server);
  return it != deferredGenerations_.end() && it->second == generation;
}

// --- removing and closing

std::pair<std::string, bool> Host::Remove(const std::string& server) {
  std::vector<std::function<void()>> cancels;
  std::shared_ptr<Client> removed;
  {
    std::unique_lock lock(mu_);
    if (auto it = deferredCancels_.find(server); it != deferredCancels_.end()) {
      cancels = std::move(it->second);
      deferredCancels_.erase(it);
    }
    uint64_t& g = deferredGenerations_[server];
    // Makes every start registered so far stale, even one that is already listing its tools. The
    // highest value wraps to 1, because 0 means no generation.
    g = g + 1 == 0 ? 1 : g + 1;
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->name() == server) {
        removed = removeClientAtLocked(i);
        break;
      }
    }
    if (removed && apps_) apps_->ReleaseServer(server);
  }
  for (auto& f : cancels) f();
  if (removed) removed->close();
  // The result is also true when no client was connected but a background start had registered a
  // cancel.
  if (!removed && cancels.empty()) return {"", false};
  return {ToolPrefix(server), true};
}

void Host::Close() {
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [_, list] : deferredCancels_) {
      for (auto& f : list) cancels.push_back(std::move(f));
    }
    deferredCancels_.clear();
  }
  for (auto& f : cancels) f();
  // The tasks use this host, so they must end before it goes away. With closed_ set, a connect
  // that still finishes is refused registration and closes its own client.
  deferredWG_.Wait();
  std::vector<std::shared_ptr<Client>> clients;
  std::map<std::string, std::shared_ptr<serverProxy>> proxies;
  std::map<uint64_t, std::shared_ptr<subscriber>> subs;
  {
    std::unique_lock lock(mu_);
    clients.swap(clients_);
    proxies.swap(proxies_);
    subs.swap(subscribers_);
  }
  for (auto& [_, p] : proxies) p->close();
  for (auto& c : clients) c->close();
  surfaceWG_.Wait();
  // Comes after the wait for deferred tasks because they queue writes through cacheToolSchemas,
  // and queueBackgroundWrite does not test closed_.
  bgWrites_.Wait();
}

// --- failures

void Host::RecordFailure(const Error& err, const Spec& spec) {
  if (!err) return;
  Failure f;
  f.Name = spec.Name;
  f.Transport = failureTransport(spec);
  f.Error = summarizeFailureError(err.Message());
  startupFailureDetails_t d = startupFailureDetails(err);
  f.Stage = d.stage;
  f.Elapsed = d.elapsed;
  f.Stderr = d.stderr_text;
  f.RequiresLaunchApproval = requiresLaunchApproval(err);
  std::unique_lock lock(mu_);
  // A newer failure replaces the older one in its place, so the list holds at most one per server
  // and keeps its order.
  for (Failure& have : failures_) {
    if (have.Name == f.Name) {
      have = std::move(f);
      return;
    }
  }
  failures_.push_back(std::move(f));
}

void Host::RecordLaunchApprovalRequired(const Spec& spec) {
  RecordFailure(newLaunchApprovalError(spec.Name, false), spec);
}

void Host::ClearFailure(const std::string& server) {
  std::unique_lock lock(mu_);
  clearFailureLocked(server);
}

// Needs mu_ held exclusively. Registration calls it in its own lock section, so a newly connected
// server is not seen together with its old failure.
void Host::clearFailureLocked(const std::string& server) {
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == server; });
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

// --- queries

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) out.push_back(c->name());
  return out;
}

// Attempts under different keys can name the same server; the set folds them into one and sorts
// the result.
std::vector<std::string> Host::ConnectingServers() const {
  std::set<std::string> names;
  {
    std::lock_guard lock(spawningMu_);
    for (const auto& [_, a] : spawning_) names.insert(a->server);
  }
  return {names.begin(), names.end()};
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::optional<std::vector<tool::ToolPtr>> Host::CachedTools(const std::string& server) const {
  std::shared_ptr<Client> c = lookupClient(server);
  if (!c) return std::nullopt;
  return c->cachedTools();
}

bool Host::HasClient(const std::string& server) const {
  std::shared_lock lock(mu_);
  return std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) { return c->name() == server; });
}

bool Host::HasClientForSpec(const Spec& spec) const {
  std::shared_ptr<Client> c = lookupClient(spec.Name);
  return c && MCPRuntimeSpecMatches(c->spec(), spec);
}

Result<std::vector<tool::ToolPtr>> Host::ToolsFor(const Context& ctx, const std::string& server) {
  if (closed()) return kErrHostClosed;
  std::shared_ptr<Client> c = lookupClient(server);
  if (!c) return Errorf("client %q not found on shared host", server);
  // The claim comes before the cache is read, so a failed claim returns its error and no tools.
  TW_TRY(claimClientFromContext(ctx, c));
  if (auto cached = c->cachedTools()) return *cached;
  return c->listTools(ctx);
}

Result<std::vector<tool::ToolPtr>> Host::ToolsForSpec(const Context& ctx, const Spec& spec) {
  if (closed()) return kErrHostClosed;
  std::shared_ptr<Client> c = lookupClient(spec.Name);
  if (!c) return Errorf("client %q not found on shared host", spec.Name);
  // The name can match while the settings differ, so the tools of a client started from another
  // configuration are not handed out.
  if (!MCPRuntimeSpecMatches(c->spec(), spec)) {
    return Errorf("connected MCP server %q identity does not match the current runtime configuration", spec.Name);
  }
  TW_TRY(claimClientFromContext(ctx, c));
  if (auto cached = c->cachedTools()) return *cached;
  return c->listTools(ctx);
}

// --- surface tasks and background writes

void Host::StartPhaseB(const Context& ctx, std::shared_ptr<event::Sink> sink) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    // Copied so that the lock is released before goSurface takes mu_ itself; one thread must not
    // lock a shared_mutex twice.
    clients = clients_;
  }
  for (const auto& c : clients) startSurfaceFetches(ctx, c, sink);
}

void Host::startSurfaceFetches(const Context& ctx, const std::shared_ptr<Client>& c,
                               std::shared_ptr<event::Sink> sink) {
  if (c->capabilities().prompts) goSurface([this, ctx, c, sink] { fetchPrompts(ctx, c, sink); });
  if (c->capabilities().resources) goSurface([this, ctx, c, sink] { fetchResources(ctx, c, sink); });
}

bool Host::goSurface(std::function<void()> fn) {
  if (!fn) return false;
  std::shared_lock lock(mu_);
  if (closed_) return false;
  surfaceWG_.Go(std::move(fn));
  return true;
}

void Host::queueBackgroundWrite(std::function<void()> fn) {
  if (!fn) return;
  bgWrites_.Go(std::move(fn));
}

// The closure owns copies of the profile, spec and tools and touches no member of the host. An
// empty tool list is saved too, with the "tools" capability false.
void Host::cacheToolSchemas(const Spec& spec, std::vector<tool::ToolPtr> tools) {
  queueBackgroundWrite([profile = profile_, spec, tools = std::move(tools)] {
    CachedSchema schema;
    schema.CacheKey = SchemaCacheKey(spec);
    schema.Capabilities = {{"tools", !tools.empty()}};
    schema.Tools = cacheableToolsOf(tools);
    (void)SaveCachedSchemaForProfile(profile, spec.Name, std::move(schema));
  });
}

void Host::setSurfaceForTesting(const std::string& server, std::vector<Prompt> prompts,
                                std::vector<Resource> resources) {
  std::unique_lock lock(mu_);
  // Only this server's entries are replaced; the others keep their order and the new ones go to
  // the end.
  std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == server; });
  std::erase_if(resources_, [&](const Resource& r) { return r.Server == server; });
  prompts_.insert(prompts_.end(), prompts.begin(), prompts.end());
  resources_.insert(resources_.end(), resources.begin(), resources.end());
}

}  // namespace tw::plugin
