// Reports over many servers of a host: the batch start, the status of every
// connected server, the capability matrix and the verdict after an install.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/schema_cache.h"
#include "plugin/startup.h"
#include "tool/registry.h"

namespace tw::plugin {

namespace {

// What one start task leaves behind. After the tasks have ended, exactly one of client and Err is
// set: a server that started but could not list its tools is closed at once and leaves only Err.
struct batchOutcome {
  Spec spec;
  std::shared_ptr<Client> client;
  std::vector<tool::ToolPtr> tools;
  Error err;
};

// The profile must declare forms or URL elicitation, and the client must have a protocol version;
// an empty version counts as not usable.
bool batchElicitationUsable(const HostProfile& profile, const Client& c) {
  const HostProfile::Capabilities caps = profile.Normalize().capabilities();
  return (caps.ElicitationForms || caps.ElicitationURL) && !c.protocolVersion().empty();
}

// Both sides must agree: the host profile declares the Apps UI and the server listed the extension
// among its own. ext may hold nothing, so it is tested before the lookup.
bool batchAppsAgreed(const HostProfile& profile, const Client& c) {
  const auto& ext = c.capabilities().serverExtensions;
  return profile.Normalize().capabilities().AppsUI && ext && ext->count("io.modelcontextprotocol/ui") > 0;
}

}  // namespace

// Works in two phases. Tasks start the servers in parallel and write only to their own outcome;
// then one loop, in the order of specs, notes the clients on the host and gathers the tools. The
// order of clients and tools therefore never depends on which server answered first.
Result<Host::StartResult> Host::Start(const Context& life, const std::vector<Spec>& specs, const StartPolicy& policy) {
  StartResult out;
  out.host = std::make_shared<Host>(HostProfile(std::string(kProfileCore)), false);
  // With no specs the caller still gets an open host, which it has to close.
  if (specs.empty()) return out;
  std::shared_ptr<Host> host = out.host;
  const int n = static_cast<int>(specs.size());
  // With 5 specs, a Concurrency of 0 or 9 gives 5 slots and a Concurrency of 2 gives 2.
  const int slots = policy.Concurrency < 1 || policy.Concurrency > n ? n : policy.Concurrency;
  Semaphore sem(slots);
  // Sized once before any task runs, so the elements never move and each task can fill its own
  // without a lock.
  std::vector<batchOutcome> outcomes(specs.size());
  {
    WaitGroup tasks;
    for (size_t i = 0; i < specs.size(); ++i) {
      // The index is captured by value because the loop moves on while tasks run. The rest is by
      // reference, which holds only because tasks.Wait() below runs before those locals go away.
      tasks.Go([&, i] {
        // Taken before the time limit is set up, so waiting for a slot uses up none of a server's
        // PerPluginTimeout.
        sem.Acquire();
        batchOutcome& o = outcomes[i];
        o.spec = specs[i];
        Context request = life;
        std::function<void()> release = [] {};
        if (policy.PerPluginTimeout > Duration::zero())
          std::tie(request, release) = WithTimeout(life, policy.PerPluginTimeout);
        const MonoTime begin = std::chrono::steady_clock::now();
        // life and request are passed separately: request carries the per-server limit and is
        // released at the end of this task, while the client has to live on.
        Result<std::shared_ptr<Client>> c = Client::start(life, request, host->profile_, o.spec);
        bool listed = false;
        if (!c.ok()) {
          o.err = Errorf("start plugin %q: %w", o.spec.Name, c.error());
        } else {
          // Bound before the first listing, so that a tool-list change arriving during or just
          // after it is not missed.
          host->bindToolListChanges(*c);
          const MonoTime list_from = std::chrono::steady_clock::now();
          Result<std::vector<tool::ToolPtr>> tools = (*c)->listTools(request);
          if (!tools.ok()) {
            // The stderr tail is read before the close and goes into the failure with the
            // tools/list stage and the time that stage began.
            const std::string tail = (*c)->startupStderr();
            (*c)->close();
            o.err = Errorf("list tools from %q: %w", o.spec.Name,
                           newStartupFailure("tools/list", list_from, tail, tools.error()));
          } else {
            o.client = *c;
            o.tools = std::move(*tools);
            listed = true;
          }
        }
        Duration elapsed = std::chrono::steady_clock::now() - begin;
        // begin is taken after the limit started running, so a server that timed out can measure
        // slightly short. With a limit of 30 s and 29.99 s measured, 30 s is recorded.
        if (policy.PerPluginTimeout > Duration::zero() && Is(request.Err(), kErrDeadlineExceeded) &&
            elapsed < policy.PerPluginTimeout)
          elapsed = policy.PerPluginTimeout;
        release();
        // The startup time is recorded for failed servers too; the schema is saved only when the
        // tools were listed.
        if (!policy.SkipPersistence) {
          CachedSchema schema;
          if (listed) {
            const clientCapabilities& caps = o.client->capabilities();
            schema.CacheKey = SchemaCacheKey(o.spec);
            schema.Capabilities = {{"prompts", caps.prompts}, {"resources", caps.resources}, {"tools", caps.tools}};
            schema.Tools = cacheableToolsOf(o.tools);
          }
          const std::string name = o.spec.Name;
          const HostProfile profile = host->profile_;
          // The write may run after this task has ended, so it captures copies and no references.
          // It is mutable so that the schema can be moved out.
          host->queueBackgroundWrite([name, elapsed, listed, profile, schema = std::move(schema)]() mutable {
            (void)RecordStartup(name, elapsed);
            if (listed) (void)SaveCachedSchemaForProfile(profile, name, std::move(schema));
          });
        }
        sem.Release();
      });
    }
    tasks.Wait();
  }
  // The first error in the order of specs, not in time. Once it is set, the whole batch fails.
  Error first;
  for (batchOutcome& o : outcomes) {
    if (o.err) {
      // AbortOnError does not cut the other starts short, as all tasks have ended by now. It
      // decides whether a failure fails the batch or is just recorded on the host.
      if (policy.AbortOnError) {
        if (!first) first = o.err;
      } else {
        host->RecordFailure(o.err, o.spec);
      }
      continue;
    }
    Error noted;
    {
      // The lock covers only the noting, since a client must be closed outside the host's locks.
      // The null scope means that no registration scope owns these clients.
      std::unique_lock lock(host->mu_);
      noted = host->noteClientLocked(o.client, nullptr);
    }
    // A client that the host refuses fails the batch whatever AbortOnError says.
    if (noted) {
      o.client->close();
      if (!first) first = noted;
      continue;
    }
    // The client's cached list is preferred because a tool-list change may have replaced it since
    // the task's own listing.
    std::optional<std::vector<tool::ToolPtr>> cached = o.client->cachedTools();
    const std::vector<tool::ToolPtr>& tools = cached ? *cached : o.tools;
    out.tools.insert(out.tools.end(), tools.begin(), tools.end());
  }
  if (first) {
    // The clients not yet noted are closed with their outcomes.
    for (batchOutcome& o : outcomes) {
      if (o.client) o.client->close();
    }
    // Also waits for the background writes queued above, so none outlives the failed start.
    host->Close();
    return first;
  }
  return out;
}

std::vector<ToolInfo> Host::ServerToolInfos(const std::string& server) const {
  // The host lock comes before the catalogue lock, as the lock order demands. The infos are copied
  // while both are held.
  std::shared_lock lock(mu_);
  for (const auto& c : clients_) {
    if (c->name() != server) continue;
    std::shared_lock catalog(c->toolsMu_);
    return c->catalog_.infos;
  }
  return {};
}

// The first pass finds the widest layer and state, the second pads to them. With "Core Host" (9
// bytes) beside "Protocol Connection" (19), the shorter one gets 19 - 9 + 2 = 12 blanks. The
// subtraction cannot wrap, as no entry exceeds the maximum.
std::string FormatCapabilityViews(const std::vector<CapabilityView>& views) {
  size_t layer = 0, state = 0;
  for (const CapabilityView& v : views) {
    layer = std::max(layer, v.Layer.size());
    state = std::max(state, v.State.size());
  }
  std::string out;
  for (size_t i = 0; i < views.size(); ++i) {
    const CapabilityView& v = views[i];
    if (i > 0) out += '\n';
    out += "  " + v.Layer + std::string(layer - v.Layer.size() + 2, ' ');
    out += v.State + std::string(state - v.State.size() + 2, ' ');
    out += v.Detail;
  }
  return out;
}

// Catalogue data and counts are copied under the locks; tool bindings and session diagnostics are
// read after their release. out, tools and clients run in parallel, so index i means the same
// server in all three.
std::vector<ServerStatus> Host::Servers() const {
  std::vector<ServerStatus> out;
  std::vector<std::vector<tool::ToolPtr>> tools;
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      ServerStatus s;
      {
        std::shared_lock catalog(c->toolsMu_);
        s.Name = c->name();
        s.Transport = c->transportName();
        s.ConfigSource = std::string(TrimSpace(c->spec().ConfigSource));
        s.Tools = static_cast<int>(c->catalog_.adapters.size());
        s.HasTools = c->capabilities().tools;
        for (const ToolInfo& i : c->catalog_.infos) s.ToolNames.push_back(i.Name);
        tools.push_back(c->catalog_.adapters);
        s.HostProfile = profile_.String();
        s.ElicitationNegotiated = batchElicitationUsable(profile_, *c);
        s.AppsNegotiated = batchAppsAgreed(profile_, *c);
      }
      s.Prompts = static_cast<int>(
          std::count_if(prompts_.begin(), prompts_.end(), [&](const Prompt& p) { return p.Server == s.Name; }));
      s.Resources = static_cast<int>(
          std::count_if(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.Server == s.Name; }));
      out.push_back(std::move(s));
      // The shared pointer keeps the client alive for the second pass even if the server is
      // removed in between.
      clients.push_back(c);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    for (const tool::ToolPtr& t : tools[i]) {
      if (auto b = tool::MCPBindingOf(*t)) out[i].ToolBindings.push_back(*b);
    }
    // A transport that offers no diagnostics leaves the session fields at their defaults.
    if (auto* d = dynamic_cast<sessionDiagnosticsProvider*>(clients[i]->t_.get())) {
      sessionDiagnostics diag = d->diagnostics();
      out[i].ProtocolVersion = diag.ProtocolVersion;
      out[i].SessionState = diag.State;
      out[i].SessionIDPresent = diag.SessionIDPresent;
      out[i].ReconnectAttempts = diag.ReconnectAttempts;
      out[i].LastErrorKind = diag.LastErrorKind;
      out[i].LastError = diag.LastError;
    }
  }
  return out;
}

// --- capability views

std::vector<CapabilityView> Host::CapabilityViews() const {
  const HostProfile profile = profile_.Normalize();
  const std::string name = profile.String();
  const HostProfile::Capabilities caps = profile.capabilities();
  const bool elicitation = caps.ElicitationForms || caps.ElicitationURL;
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    // Only the pointers are copied under the lock; a client closed since then is skipped below.
    clients = clients_;
  }
  bool any = false, elicit = false, apps = false;
  std::string newest;
  for (const auto& c : clients) {
    if (c->closed()) continue;
    any = true;
    // MCP revisions are ISO dates, so the greatest string is the newest one. An empty version
    // sorts lowest and never wins.
    newest = std::max(newest, c->protocolVersion());
    elicit = elicit || batchElicitationUsable(profile, *c);
    apps = apps || batchAppsAgreed(profile, *c);
  }
  const std::string perServer = "JSON-RPC protocol revision negotiated per server";
  std::vector<CapabilityView> rows;
  const std::string base = any ? "negotiated" : "supported";
  rows.push_back({"protocol", "Protocol Connection", base, any,
                  !any              ? "No server connected yet; " + perServer
                  : !newest.empty() ? "Newest negotiated revision: " + newest
                                    : perServer});
  rows.push_back({"core", "Core Host", base, any, "Tools, prompts, resources over the core protocol"});
  // elicit implies elicitation, because the helper checks the same profile. An "unavailable" row
  // therefore never has Negotiated set; the same holds for the apps row.
  CapabilityView interactive{"interactive", "Interactive Host", "", elicit, ""};
  if (!elicitation) {
    interactive.State = "unavailable";
    interactive.Detail = "Host profile " + name + " declares no elicitation";
  } else if (elicit) {
    interactive.State = "negotiated";
    interactive.Detail = "Elicitation active on at least one compatible session";
  } else {
    interactive.State = "supported";
    interactive.Detail = any ? "Declared; no connected session can deliver elicitation yet"
                             : "Form and URL elicitation declared (profile " + name + ")";
  }
  rows.push_back(interactive);
  CapabilityView appsRow{"apps", "Apps Host", "", apps, ""};
  if (!caps.AppsUI) {
    appsRow.State = "unavailable";
    appsRow.Detail = "Host profile " + name + " declares no Apps extension";
  } else if (apps) {
    appsRow.State = "negotiated";
    appsRow.Detail = "Apps extension agreed by at least one server";
  } else {
    appsRow.State = "supported";
    appsRow.Detail = any ? "Declared; no connected server answered with the Apps extension"
                         : "io.modelcontextprotocol/ui declared (profile " + name + ")";
  }
  rows.push_back(appsRow);
  return rows;
}

// "protocol" and unknown IDs share rank 0 and come first, in their given order: apps, core, x,
// protocol becomes x, protocol, core, apps.
void SortCapabilityViews(std::vector<CapabilityView>& rows) {
  auto rank = [](const std::string& id) {
    if (id == "core") return 1;
    if (id == "interactive") return 2;
    if (id == "apps") return 3;
    return 0;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const CapabilityView& a, const CapabilityView& b) { return rank(a.ID) < rank(b.ID); });
}

// --- install results

MCPInstallResult ReadyInstallResult(std::string_view name, int tool_count) {
  const std::string trimmed(TrimSpace(name));
  return {trimmed, "ready", tool_count, "none",
          Sprintf("%q is available with %d tools", {trimmed, static_cast<int64_t>(tool_count)})};
}

// No error counts as ready with 0 tools. Otherwise the verdict comes from the error's kind first
// and its text second.
MCPInstallResult InstallResultForError(std::string_view name, const Error& err) {
  if (!err) return ReadyInstallResult(name, 0);
  const std::string trimmed(TrimSpace(name));
  const std::string text = err.Message();
  // Tested before the text search, since an approval message containing "auth" would otherwise
  // come out as "authenticate".
  if (requiresLaunchApproval(err)) return {trimmed, "action_required", 0, "authorize", text};
  const std::string lower = ToLowerASCII(text);
  // A plain substring match: "401 Unauthorized" gives "authenticate", "connection refused" falls
  // through to "retry". The lowered copy serves only the match; the message keeps its case.
  if (lower.find("auth") != std::string::npos || lower.find("forbidden") != std::string::npos)
    return {trimmed, "action_required", 0, "authenticate", text};
  return {trimmed, "issue", 0, "retry", text};
}

std::string MCPInstallResultJSON(const MCPInstallResult& r) {
  std::string out = "{\"name\":" + json::Quote(r.Name) + ",\"state\":" + json::Quote(r.State) +
                    ",\"toolCount\":" + std::to_string(r.ToolCount) + ",\"action\":" + json::Quote(r.Action) +
                    ",\"message\":" + json::Quote(r.Message) + "}";
  return out;
}

std::pair<MCPInstallResult, Error> Host::InstallAndConnect(const Context& ctx, Spec spec) {
  return InstallAndConnectWithLifecycle(ctx, ctx, std::move(spec));
}

std::pair<MCPInstallResult, Error> Host::InstallAndConnectWithLifecycle(const Context& life, const Context& request,
                                                                        Spec spec) {
  const std::string name(TrimSpace(spec.Name));
  if (name.empty()) {
    return {MCPInstallResult{"", "issue", 0, "retry", "MCP server name is required"},
            Error::New("mcp install: name is required")};
  }
  // These defaults are set before the connect and before the cache key is computed, so both see
  // the same spec.
  if (spec.ProcessMode.empty()) spec.ProcessMode = std::string(kProcessModeHost);
  if (!spec.RequireLaunchApproval) spec.Authorized = true;
  // spec is copied, not moved, because the cache key and the save still need it.
  Result<std::vector<tool::ToolPtr>> tools = EnsureConnectedWithLifecycle(life, request, 0, spec);
  if (!tools.ok()) return {InstallResultForError(name, tools.error()), tools.error()};
  // Saved before returning rather than as a background write. A failed save is ignored, and the
  // server still counts as ready.
  CachedSchema schema;
  schema.CacheKey = SchemaCacheKey(spec);
  schema.Capabilities = {{"tools", !tools->empty()}};
  schema.Tools = cacheableToolsOf(*tools);
  (void)SaveCachedSchema(spec.Name, std::move(schema));
  return {ReadyInstallResult(name, static_cast<int>(tools->size())), Error()};
}

}  // namespace tw::plugin
