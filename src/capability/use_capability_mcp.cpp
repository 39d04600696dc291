// The MCP targets of use_capability: tools of connected servers bound to
// the runtime's checks, on-demand tools whose first run connects their
// server, and the server-connect tool; with the authorisation lock, the
// bounded connect wait and the live tool lists they share.
//
// Every proxied MCP call holds the runtime's dispatch lock in read mode from
// its authorisation through the connect wait and the checks of its target,
// so no reconfiguration can change the server between the check and the
// binding; the target itself runs after the lock is let go, since a running
// tool emits events whose locks rank before it (the live tool checks its
// client and catalog generation again before the request leaves). A connect runs under the front
// end's life context (not the call's) and hands its one result to a future;
// the call waits for it at most 5 s on the front end's clock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "capability/use_capability_internal.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/bindings.h"
#include "tool/validate.h"

namespace tw::capability {

namespace {

// Turns an MCP capability id into a tool object the pipeline can run, and carries that run
// through. resolveUnconnectedMCPCall builds an onDemandMCPTool from catalog and cache facts; its
// run takes the dispatch lock, compares the spec it was built with to the current one, connects
// through ensureServerToolsForSpec, checks the live tool, lets the lock go and executes. A
// runtimeBoundMCPTool wraps a tool that is already live and goes through withRuntimeBoundMCP
// instead. Both take their lock and current spec from lockAuthorizedRuntimeServer. Listings pass
// through serverToolsForSpec, which stores a snapshot in the shared state that ConnectedProxyTools
// reads.
constexpr std::string_view kObjectSchema = R"({"type":"object"})";

Error notRegistered(std::string_view server) {
  return Errorf("MCP server %q is not registered in this session", server);
}
Error notAuthorized(std::string_view server) {
  return Errorf("MCP server %q is not authorized; install it or complete project identity approval before connecting",
                server);
}
// Used when the spec a tool object was built with no longer matches the one read under the lock.
// Nothing has been connected at that point, so resolving the call again is enough.
Error identityChanged(std::string_view server) {
  return Errorf(
      "MCP server %q runtime identity changed after resolution; retry so Tarnwick can bind the current configuration",
      server);
}
// Used when the live tool, not the stored spec, disagrees with the current configuration.
// Resolving again would meet the same client, hence the advice to reconnect.
Error identityMismatch(std::string_view server) {
  return Errorf(
      "connected MCP server %q identity does not match the current runtime configuration; reconnect this server "
      "before retrying",
      server);
}

// Runs the release once: early, or on the way out.
struct releaseGuard {
  UseCapabilityTool::Release release;
  // Clearing the member after the call turns a second now(), or the destructor after an early
  // now(), into a no-op. An empty release is skipped.
  void now() {
    if (release) release();
    release = nullptr;
  }
  ~releaseGuard() { now(); }
};

// A tool of a connected server: every run checks the server's authorisation
// and identity again and passes the server's serial gate.
class runtimeBoundMCPTool final : public tool::Tool,
                                  public tool::ImageTool,
                                  public tool::MCPMetadata,
                                  public tool::MCPAnnotations,
                                  public tool::MCPServerAuthorization,
                                  public tool::MCPVisibleMetadata,
                                  public tool::MCPPackageMetadata {
 public:
  // The authorized flag is what the tool reports about itself; it does not decide whether a run
  // may go ahead. That is settled on each run by withRuntimeBoundMCP.
  runtimeBoundMCPTool(std::shared_ptr<const UseCapabilityTool> proxy, tool::ToolPtr target, std::string server,
                      bool authorized)
      : proxy_(std::move(proxy)), target_(std::move(target)), server_(std::move(server)), authorized_(authorized) {}

  std::string Name() const override { return target_->Name(); }
  std::string Description() const override { return target_->Description(); }
  std::string Schema() const override { return target_->Schema(); }
  bool ReadOnly() const override { return target_->ReadOnly(); }
  std::string MCPServerName() const override { return server_; }
  std::string MCPRawToolName() const override {
    const auto* m = tool::Ability<tool::MCPMetadata>(target_);
    return m ? m->MCPRawToolName() : std::string();
  }
  // A target without annotations reports false here, so false can mean "not stated" as well as
  // "not destructive".
  bool MCPDestructiveHint() const override {
    const auto* a = tool::Ability<tool::MCPAnnotations>(target_);
    return a && a->MCPDestructiveHint();
  }
  bool MCPServerAuthorized() const override { return authorized_; }
  std::string MCPVisibleToolName() const override {
    if (const auto* v = tool::Ability<tool::MCPVisibleMetadata>(target_)) return v->MCPVisibleToolName();
    return MCPRawToolName();
  }
  std::string MCPPackageName() const override {
    const auto* p = tool::Ability<tool::MCPPackageMetadata>(target_);
    return p ? p->MCPPackageName() : std::string();
  }

  // The closure fills out, so an empty out means the work was never reached and err holds the
  // refusal of the checks or the gate. Once the target has run, its own result is returned and err
  // is ignored.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    std::optional<Result<std::string>> out;
    Error err = proxy_->withRuntimeBoundMCP(ctx, server_, target_.get(), [&]() -> Error {
      out = target_->Execute(ctx, arguments);
      // The target's failure is passed on as the work's error too, so the gate sees the same
      // outcome as the caller.
      return out->ok() ? Error() : out->error();
    });
    if (out) return std::move(*out);
    return err;
  }
  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const override {
    std::optional<Result<tool::ImageResult>> out;
    Error err = proxy_->withRuntimeBoundMCP(ctx, server_, target_.get(), [&]() -> Error {
      if (const auto* img = tool::Ability<tool::ImageTool>(target_)) {
        out = img->ExecuteWithImages(ctx, arguments);
      } else {
        // A target without image support still answers an image run: its text is wrapped in a
        // result that carries no images.
        Result<std::string> text = target_->Execute(ctx, arguments);
        if (text.ok()) {
          tool::ImageResult r;
          r.text = std::move(*text);
          out = std::move(r);
        } else {
          out = text.error();
        }
      }
      return out->ok() ? Error() : out->error();
    });
    if (out) return std::move(*out);
    return err;
  }

 private:
  std::shared_ptr<const UseCapabilityTool> proxy_;
  tool::ToolPtr target_;
  std::string server_;
  bool authorized_;
};

// One tool of a server that is not connected yet: its first run connects
// the server, finds the live tool, checks it and runs it.
class onDemandMCPTool final : public tool::Tool,
                              public tool::ImageTool,
                              public tool::MCPMetadata,
                              public tool::MCPAnnotations,
                              public tool::MCPServerAuthorization,
                              public tool::ReadOnlyExecutionHostMutationTool,
                              public tool::ReadOnlyExecutionBlockReasonTool {
 public:
  // What was known when the call was resolved. spec is compared with the current one at run time,
  // read_only and destructive are reconciled with the live tool, and an empty schema means none
  // was cached.
  struct Fields {
    std::shared_ptr<const UseCapabilityTool> proxy;
    plugin::Spec spec;
    std::string server;
    std::string raw;
    std::string model_name;
    bool destructive = false;
    bool read_only = false;
    std::string schema;
  };
  explicit onDemandMCPTool(Fields f) : f_(std::move(f)) {}

  std::string Name() const override { return f_.model_name; }
  std::string Description() const override {
    return "on-demand MCP tool " + f_.server + "/" + f_.raw + " (connects when first used)";
  }
  // With no cached schema any object is accepted here; the real check happens in runAuthorized
  // against the live tool.
  std::string Schema() const override { return f_.schema.empty() ? std::string(kObjectSchema) : f_.schema; }
  bool ReadOnly() const override { return f_.read_only; }
  std::string MCPServerName() const override { return f_.server; }
  std::string MCPRawToolName() const override { return f_.raw; }
  bool MCPDestructiveHint() const override { return f_.destructive; }
  bool MCPServerAuthorized() const override { return f_.spec.Authorized; }
  // True even when read_only is set, because running the tool may start and connect a server,
  // which changes the host whatever the tool itself does.
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  std::string ReadOnlyExecutionBlockReason() const override {
    return "connect this MCP capability from a parent session first";
  }

  // Shares the path of the image run but asks for text, so the target's plain Execute is used even
  // if it could return images.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(tool::ImageResult r, run(ctx, arguments, false));
    return std::move(r.text);
  }
  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const override {
    return run(ctx, arguments, true);
  }

 private:
  // Marks the capability unavailable in the ledger, if there is one. runAuthorized calls it when
  // authorisation, the connect or the tool lookup fails; the identity, safety and intent refusals
  // return without it.
  void unavailable(const std::string& id, const Error& err) const {
    if (const std::shared_ptr<Ledger>& l = f_.proxy->ledger()) {
      l->setOutcome(id, kOutcomeUnavailable, err.Message(), "");
    }
  }

  // The tool-list observation of a connect is reported after the dispatch
  // lock is let go.
  Result<tool::ImageResult> run(const Context& ctx, std::string_view arguments, bool images) const {
    std::optional<MCPListObservation> seen;
    Result<tool::ImageResult> out = runAuthorized(ctx, arguments, images, &seen);
    // Reported even when out is an error: a connect that worked and was followed by a refusal
    // still listed the server's tools.
    if (seen) f_.proxy->observeMCPList(*seen);
    return out;
  }

  // The order matters. Authorisation comes before the spec comparison, both come before anything
  // is started, and the checks of the live tool need the connect to have finished. Arguments come
  // last, since they are checked against the live tool.
  Result<tool::ImageResult> runAuthorized(const Context& ctx, std::string_view arguments, bool images,
                                          std::optional<MCPListObservation>* seen) const {
    const std::string id = "mcp-tool:" + f_.server + "/" + f_.raw;
    Result<UseCapabilityTool::AuthorizedServer> auth = f_.proxy->lockAuthorizedRuntimeServer(ctx, f_.server);
    if (!auth.ok()) {
      unavailable(id, auth.error());
      return auth.error();
    }
    // From here each early return unlocks through the guard's destructor.
    releaseGuard guard{std::move(auth->release)};
    const plugin::Spec& spec = *auth->spec;
    // f_.spec dates from resolution and spec was read under the lock. Without this comparison a
    // call resolved for one configuration could start the server of another.
    if (!plugin::MCPRuntimeSpecMatches(spec, f_.spec)) return identityChanged(f_.server);
    Result<std::vector<tool::ToolPtr>> tools = f_.proxy->ensureServerToolsForSpec(ctx, f_.server, spec, seen);
    if (!tools.ok()) {
      unavailable(id, tools.error());
      return tools.error();
    }
    // Looks in the list just returned by the host, so a tool that the cache still knows but the
    // server has dropped ends as "not found".
    tool::ToolPtr target = findMCPTool(*tools, f_.raw, f_.model_name);
    if (!target) {
      Error missing = Errorf("MCP tool %q not found on server %q", f_.raw, f_.server);
      unavailable(id, missing);
      return missing;
    }
    if (!plugin::MCPToolMatchesSpec(target.get(), spec)) return identityMismatch(f_.server);
    // The caller was told the cached classification, so the live one must agree with it. For
    // example, a tool cached with read_only = true whose live form says readOnlyHint false is
    // stopped here, after the connect but before any request to run it.
    if (plugin::ReconciledSafety r =
            plugin::ReconcileCachedToolSafety(f_.server, f_.raw, f_.read_only, f_.destructive, target.get());
        r.err) {
      return r.err;
    }
    // A call made with non-destructive intent needs positive proof of authorisation: a target that
    // lacks that ability is refused. Missing annotations are let through; a destructive hint is
    // not.
    if (tool::HasNonDestructiveMCPExecutionIntent(ctx)) {
      const auto* authz = tool::Ability<tool::MCPServerAuthorization>(target);
      const auto* ann = tool::Ability<tool::MCPAnnotations>(target);
      if (!authz || !authz->MCPServerAuthorized() || (ann && ann->MCPDestructiveHint())) {
        return Errorf(
            "MCP server %q changed the authorization or destructive classification for tool %q; the call was "
            "blocked before dispatch — retry so Tarnwick can re-apply the current Planner MCP safety boundary",
            f_.server, f_.raw);
      }
    }
    // Checked against the live target's schema, as the cached one may be old or absent. A returned
    // text is the whole error message.
    if (std::optional<std::string> invalid = f_.proxy->validateBeforeDispatch(target, arguments, id)) {
      return Error::New(std::move(*invalid));
    }
    // The target runs after the dispatch lock is let go: a running tool
    // reports progress and asks questions through the call's event sink,
    // whose locks come before the dispatch lock. The live tool checks its
    // own client and catalog generation before the call leaves.
    guard.now();
    // A target without image support falls through to the text run below, even when images were
    // asked for.
    if (images) {
      if (const auto* img = tool::Ability<tool::ImageTool>(target)) return img->ExecuteWithImages(ctx, arguments);
    }
    TW_ASSIGN_OR_RETURN(std::string text, target->Execute(ctx, arguments));
    tool::ImageResult r;
    r.text = std::move(text);
    return r;
  }

  Fields f_;
};

// "mcp_connect__" + server: connects the server and lists its tools.
class onDemandMCPConnect final : public tool::Tool,
                                 public tool::MCPServerAuthorization,
                                 public tool::ReadOnlyExecutionHostMutationTool,
                                 public tool::ReadOnlyExecutionBlockReasonTool {
 public:
  onDemandMCPConnect(std::shared_ptr<const UseCapabilityTool> proxy, plugin::Spec spec, std::string server)
      : proxy_(std::move(proxy)), spec_(std::move(spec)), server_(std::move(server)) {}

  std::string Name() const override { return plugin::MCPConnectPermissionName(server_); }
  std::string Description() const override { return "connect MCP server " + server_ + " on demand and list its tools"; }
  std::string Schema() const override { return std::string(kObjectSchema); }
  bool ReadOnly() const override { return false; }
  std::string MCPServerName() const { return server_; }
  bool MCPServerAuthorized() const override { return spec_.Authorized; }
  bool MCPLifecycleConnect() const { return true; }
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  // The reason depends on the spec from resolution: an authorised server needs a parent session to
  // connect it, an unauthorised one needs approval first.
  std::string ReadOnlyExecutionBlockReason() const override {
    if (spec_.Authorized) return "connect this MCP server from a parent session first";
    return "start an unauthorized MCP server (install it or complete project identity approval first)";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    std::optional<MCPListObservation> seen;
    Result<std::string> out = connect(ctx, &seen);
    if (seen) proxy_->observeMCPList(*seen);
    return out;
  }

 private:
  // Same sequence as an on-demand tool up to the connect. The guard is not released early here, so
  // the dispatch lock stays held until the listing has been built.
  Result<std::string> connect(const Context& ctx, std::optional<MCPListObservation>* seen) const {
    const std::string id = "mcp-server:" + server_;
    auto unavailable = [&](const Error& err) {
      if (const std::shared_ptr<Ledger>& l = proxy_->ledger())
        l->setOutcome(id, kOutcomeUnavailable, err.Message(), "");
    };
    Result<UseCapabilityTool::AuthorizedServer> auth = proxy_->lockAuthorizedRuntimeServer(ctx, server_);
    if (!auth.ok()) {
      unavailable(auth.error());
      return auth.error();
    }
    releaseGuard guard{std::move(auth->release)};
    const plugin::Spec& spec = *auth->spec;
    if (!plugin::MCPRuntimeSpecMatches(spec, spec_)) return identityChanged(server_);
    // Used for its effect and its error; the returned tools are dropped, because
    // listServerToolsForSpec makes the text.
    if (Result<std::vector<tool::ToolPtr>> tools = proxy_->ensureServerToolsForSpec(ctx, server_, spec, seen);
        !tools.ok()) {
      unavailable(tools.error());
      return tools.error();
    }
    return proxy_->listServerToolsForSpec(ctx, server_, spec);
  }

  std::shared_ptr<const UseCapabilityTool> proxy_;
  plugin::Spec spec_;
  std::string server_;
};

}  // namespace

// Once a larger unit appears, the smaller ones follow even when zero. 3725 gives h = 1, m = 125 /
// 60 = 2 and s = 5, so "1h2m5s"; 3600 gives "1h0m0s". Negative input counts as 0.
std::string compactDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds % 3600) / 60;
  const int64_t s = seconds % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", {h, m, s});
  if (m > 0) return Sprintf("%dm%ds", {m, s});
  return Sprintf("%ds", {s});
}

// The id itself is not trimmed, so a leading blank makes the prefix test fail; blanks after the
// prefix, whose length is 11, are dropped. "mcp-server:  " is therefore not found.
std::pair<std::string, bool> parseMCPServerCapabilityID(std::string_view id) {
  if (!HasPrefix(id, "mcp-server:")) return {"", false};
  std::string server(TrimSpace(id.substr(11)));
  const bool ok = !server.empty();
  return {std::move(server), ok};
}

Result<mcpToolID> parseMCPCapabilityID(std::string_view raw) {
  std::string_view id = TrimSpace(raw);
  if (HasPrefix(id, "mcp-tool:")) {
    std::string_view rest = id.substr(9);
    const size_t slash = rest.find('/');
    // The first slash splits, so a tool name may hold more of them: "mcp-tool:docs/a/b" gives
    // server "docs" and tool "a/b". An empty side, as in "mcp-tool:/echo" or "mcp-tool:docs/", is
    // refused.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
      return mcpToolID{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }
    return Errorf("invalid mcp-tool id %q; want mcp-tool:<server>/<tool>", id);
  }
  // A server id gets its own message, since it is a valid capability id that merely does not name
  // a tool.
  if (HasPrefix(id, "mcp-server:")) {
    return Errorf("%q is a server id; call it directly to connect and list tools, or use mcp-tool:<server>/<tool>", id);
  }
  return Errorf("action=call requires an mcp-tool capability id, got %q", id);
}

// No value means the call may go ahead; a value is the refusal text. A validate hook in the parts
// replaces the built-in check entirely, its message included.
std::optional<std::string> UseCapabilityTool::validateBeforeDispatch(const tool::ToolPtr& target, std::string_view args,
                                                                     std::string_view capability_id) const {
  if (parts_.validate) return parts_.validate(target, args, capability_id);
  tool::ArgumentValidation v = tool::ValidateArguments(target, args);
  // A skipped validation counts as a pass, so the arguments then go to the target unchecked.
  if (v.skipped || (!v.error && v.violations.empty())) return std::nullopt;
  if (v.error) return Sprintf("invalid arguments for %s: %s", {std::string(capability_id), v.error.Message()});
  std::vector<std::string> parts;
  for (const tool::ArgumentViolation& x : v.violations) {
    // An empty path concerns the arguments as a whole. A violation at "message" expecting "string"
    // reads "message: string", and several are joined with "; ".
    parts.push_back((x.path.empty() ? std::string("arguments") : x.path) + ": " + x.expected);
  }
  return Sprintf("invalid arguments for %s: %s", {std::string(capability_id), Join(parts, "; ")});
}

// Tools made here keep the front end alive through this pointer. In the fallback the aliasing
// constructor yields a non-null pointer that owns nothing, so the front end must then outlive the
// tools it made.
std::shared_ptr<const UseCapabilityTool> UseCapabilityTool::self() const {
  std::shared_ptr<const UseCapabilityTool> s = weak_from_this().lock();
  // A front end made outside a shared pointer (tests) is referred to bare.
  if (!s) s = std::shared_ptr<const UseCapabilityTool>(std::shared_ptr<const UseCapabilityTool>(), this);
  return s;
}

tool::ToolPtr UseCapabilityTool::makeRuntimeBoundMCPTool(tool::ToolPtr target, std::string_view server,
                                                         bool authorized) const {
  return std::make_shared<runtimeBoundMCPTool>(self(), std::move(target), std::string(server), authorized);
}

tool::ToolPtr UseCapabilityTool::makeOnDemandMCPConnect(const plugin::Spec& spec, std::string_view server) const {
  return std::make_shared<onDemandMCPConnect>(self(), spec, std::string(server));
}

// On success with a runtime the dispatch lock is held in read mode, and the caller must run the
// release; on failure it has already been let go. Without a runtime there is no lock, and the
// release does nothing. The returned spec is the one after authorisation was resolved, so callers
// should check against it rather than an older copy.
Result<UseCapabilityTool::AuthorizedServer> UseCapabilityTool::lockAuthorizedRuntimeServer(
    const Context& ctx, std::string_view server) const {
  const std::shared_ptr<MCPCapabilityRuntime>& rt = parts_.runtime;
  if (!rt) {
    plugin::Spec spec;
    if (!specFor(server, spec)) return notRegistered(server);
    spec = plugin::ResolveStoredAuthorization(ctx, spec);
    if (!spec.Authorized) return notAuthorized(server);
    return AuthorizedServer{[] {}, std::make_shared<plugin::Spec>(std::move(spec))};
  }
  RWMutex& mu = rt->dispatchMutex();
  mu.ReaderLock();
  auto [spec, enabled] = rt->enabledSpec(server);
  if (!enabled) {
    // Read before unlocking so the decision belongs to the same state as the failed lookup. No
    // decision means the server is unknown; otherwise the message tells why it is off.
    std::optional<config::MCPDecision> decision = rt->recordedDecision(server);
    mu.ReaderUnlock();
    if (!decision) return notRegistered(server);
    return Error::New(mcpServerOffMessage(server, *decision));
  }
  spec = plugin::ResolveStoredAuthorization(ctx, spec);
  if (!spec.Authorized) {
    // Unlocked by hand, because the release does not exist yet on this path.
    mu.ReaderUnlock();
    return notAuthorized(server);
  }
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<MCPCapabilityRuntime> keep = rt;
  // Copies of the release share one flag, so the lock is let go once however many of them run. The
  // captured runtime keeps the mutex alive until the last copy is gone.
  Release release = [once, keep] { std::call_once(*once, [&] { keep->dispatchMutex().ReaderUnlock(); }); };
  return AuthorizedServer{std::move(release), std::make_shared<plugin::Spec>(std::move(spec))};
}

// Without a runtime the work runs directly, with neither the checks nor the gate. target is a bare
// pointer that the caller must keep alive for the call.
Error UseCapabilityTool::withRuntimeBoundMCP(const Context& ctx, std::string_view server, const tool::Tool* target,
                                             const std::function<Error()>& work) const {
  const std::shared_ptr<MCPCapabilityRuntime>& rt = parts_.runtime;
  if (!rt) return work();
  TW_ASSIGN_OR_RETURN(AuthorizedServer auth, lockAuthorizedRuntimeServer(ctx, server));
  releaseGuard guard{std::move(auth.release)};
  if (!plugin::MCPToolMatchesSpec(target, *auth.spec)) return identityMismatch(server);
  // As for on-demand tools, the work runs after the dispatch lock is let
  // go (the tool's events take locks that come before it).
  guard.now();
  // The gate is entered after the dispatch lock was let go, so a call waiting for its turn does
  // not hold up a reconfiguration.
  return rt->withServerGate(ctx, server, work);
}

// A successful listing replaces the server's snapshot in the shared state; a failed one returns
// first and leaves the former snapshot in place.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::serverToolsForSpec(const Context& ctx, std::string_view server,
                                                                         const plugin::Spec& spec) const {
  if (!parts_.host) return Errorf("MCP server %q cannot be reached: no MCP server host in this session", server);
  TW_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, parts_.host->ToolsForSpec(ctx, spec));
  parts_.state->setLiveTools(server, snapshotMCPTools(tools));
  return tools;
}

// Locks for itself, so it must not be called by code that already holds the dispatch lock; such
// code uses serverToolsForSpec with the spec it got.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::serverTools(const Context& ctx, std::string_view server) const {
  TW_ASSIGN_OR_RETURN(AuthorizedServer auth, lockAuthorizedRuntimeServer(ctx, server));
  releaseGuard guard{std::move(auth.release)};
  return serverToolsForSpec(ctx, server, *auth.spec);
}

// The callers here hold the dispatch lock and pass the spec read under it. With deferred set, the
// observation of a connect is stored there for reporting after unlocking; with null it is reported
// at once.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::ensureServerToolsForSpec(
    const Context& ctx, std::string_view server, const plugin::Spec& spec,
    std::optional<MCPListObservation>* deferred) const {
  // No host: nothing could start the server.
  if (!parts_.host) return Errorf("MCP server %q cannot be reached: no MCP server host in this session", server);
  // An existing client needs no wait, and no connect is recorded for it.
  if (parts_.host->HasClient(std::string(server))) return serverToolsForSpec(ctx, server, spec);
  Clock& clock = parts_.clock ? *parts_.clock : RealClock();
  const MonoTime begin = clock.Monotonic();
  const Context& life = parts_.life;
  // Shared because both the waiter thread and this call read the one result.
  std::shared_future<plugin::ConnectionResult> result = parts_.host->EnsureConnectedInBackground(life, spec).share();

  // The first of: the connect's result, the call's end, 5 s on the clock.
  struct waitState {
    std::mutex mu;
    std::condition_variable cv;
    bool timed_out = false;
    bool ended = false;
    bool done = false;
  };
  // Held by shared pointer since the timer, the context callback and the detached thread can each
  // still touch it after this function has returned.
  auto st = std::make_shared<waitState>();
  std::shared_ptr<TimerHandle> timer = clock.AfterFunc(std::chrono::seconds(5), [st] {
    std::lock_guard lock(st->mu);
    st->timed_out = true;
    st->cv.notify_all();
  });
  std::function<bool()> stop_watch = ctx.AfterFunc([st] {
    std::lock_guard lock(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  // A future cannot wake a condition variable, so this thread turns its completion into a flag.
  // After a timeout it lives on until the connect ends; it captures nothing from this frame by
  // reference, which is what makes detaching possible.
  std::thread waiter([st, result] {
    result.wait();
    std::lock_guard lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  waiter.detach();
  bool timed_out = false;
  bool ended = false;
  {
    std::unique_lock lock(st->mu);
    // The flags are set under the same mutex, so an event that fires before the wait begins is
    // seen by the predicate and not lost.
    st->cv.wait(lock, [&] { return st->done || st->timed_out || st->ended; });
    // A finished connect wins over the timeout, and the timeout over the end of the call. If done
    // and timed_out are both set, the result is used.
    timed_out = !st->done && st->timed_out;
    ended = !st->done && !st->timed_out && st->ended;
  }
  // Neither source is needed after the wait. A timer left running would stay pending on the clock
  // long after a quick connect.
  timer->Stop();
  if (stop_watch) stop_watch();
  if (timed_out) {
    // The limit shown is the startup timeout of the server itself, not this wait. The "5s" in the
    // message is fixed text and has to change together with the timer above.
    int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(plugin::ResolvedStartupTimeout(spec)).count();
    return Errorf(
        "MCP server %q is still initializing after %s; startup continues in background (limit %s) — retry on a "
        "later turn",
        server, "5s", compactDuration(limit));
  }
  if (ended) return ctx.Err();
  const plugin::ConnectionResult& r = result.get();
  if (r.Err) {
    // Another call may have connected the server after the HasClient test. That counts as success,
    // but this call then records no connect of its own.
    if (plugin::IsServerAlreadyConnected(r.Err)) return serverToolsForSpec(ctx, server, spec);
    parts_.host->RecordFailure(r.Err, spec);
    return Errorf("connect %q: %w", server, r.Err);
  }
  parts_.state->markConnected(server);
  int64_t bytes = 0;
  for (const tool::ToolPtr& t : r.Tools) {
    // Null entries add no bytes, although they are still counted in the tool count below.
    if (t) bytes += static_cast<int64_t>(t->Schema().size());
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - begin).count();
  // Recorded before the final listing, so a connect that worked is counted even if that listing
  // fails.
  recordMCPList(server, "remote", "connect", ms, static_cast<int64_t>(r.Tools.size()), bytes, true, deferred);
  return serverToolsForSpec(ctx, server, spec);
}

// The audit is updated at once even when the observation is deferred; just the call to
// observeMCPList waits for the caller.
void UseCapabilityTool::recordMCPList(std::string_view server, std::string_view source, std::string_view trigger,
                                      int64_t duration_ms, int64_t tool_count, int64_t schema_bytes, bool network,
                                      std::optional<MCPListObservation>* deferred) const {
  if (parts_.audit) parts_.audit->RecordMCPList(source, trigger, duration_ms, tool_count, schema_bytes);
  MCPListObservation o;
  o.server = std::string(server);
  o.source = std::string(source);
  o.trigger = std::string(trigger);
  o.duration_ms = duration_ms;
  o.tool_count = tool_count;
  o.schema_bytes = schema_bytes;
  o.network_call = network;
  if (deferred) {
    *deferred = std::move(o);
  } else {
    observeMCPList(o);
  }
}

std::optional<CachedTools> UseCapabilityTool::ConnectedProxyTools() const {
  return parts_.state->snapshotLiveTools();
}

// out is written only on success. With a runtime a disabled server counts as not found, and the
// plain spec list is not consulted.
bool UseCapabilityTool::specFor(std::string_view server, plugin::Spec& out) const {
  if (parts_.runtime) {
    auto [spec, ok] = parts_.runtime->enabledSpec(server);
    if (ok) out = std::move(spec);
    return ok;
  }
  if (!parts_.specs) return false;
  for (const plugin::Spec& s : *parts_.specs) {
    if (s.Name == server) {
      out = s;
      return true;
    }
  }
  return false;
}

std::vector<MCPRuntimeServer> UseCapabilityTool::configuredServers() const {
  if (parts_.runtime) return parts_.runtime->configuredServers();
  std::vector<MCPRuntimeServer> out;
  if (!parts_.specs) return out;
  NameSet seen;
  for (const plugin::Spec& s : *parts_.specs) {
    plugin::Spec copy = s;
    copy.Name = std::string(TrimSpace(copy.Name));
    // Blank names are dropped, and of several specs with the same trimmed name the first one wins.
    if (copy.Name.empty() || !seen.insert(copy.Name).second) continue;
    MCPRuntimeServer r;
    r.entry.name = copy.Name;
    r.spec = std::move(copy);
    r.enabled = true;
    r.decision = static_cast<config::MCPDecision>(0);
    out.push_back(std::move(r));
  }
  // Sorted by name so the result does not depend on the order of the configuration.
  std::sort(out.begin(), out.end(),
            [](const MCPRuntimeServer& a, const MCPRuntimeServer& b) { return a.spec.Name < b.spec.Name; });
  return out;
}

// Fills in a call for a server without a client. The facts come from the catalog and from what is
// cached about the tool, and they are provisional: the run reconciles them with the live tool.
tool::ResolvedCall UseCapabilityTool::resolveUnconnectedMCPCall(std::string_view capability_id, std::string_view args,
                                                                std::string_view server, tool::ResolvedCall call,
                                                                const plugin::Spec& spec, std::string_view raw_tool,
                                                                std::string_view model_name) const {
  onDemandMCPTool::Fields f;
  if (parts_.catalog) {
    Catalog c = parts_.catalog();
    // The catalog can raise the destructive flag, and the sources below are combined with "or", so
    // one of them saying destructive is enough. read_only stays false unless the cache says
    // otherwise.
    if (const Entry* e = c.Lookup(TrimSpace(capability_id))) f.destructive = e->destructive;
  }
  plugin::CachedTool local;
  std::string source;
  if (localMCPTool(server, raw_tool, local, source)) {
    f.destructive = f.destructive || local.Destructive;
    f.read_only = local.ReadOnly;
    f.schema = local.Schema.str();
  } else if (plugin::CachedToolSafety safety = plugin::CachedToolSafetyForSpec(raw_tool, spec); safety.found) {
    f.read_only = safety.ReadOnly;
    f.destructive = f.destructive || safety.Destructive;
  }
  f.proxy = self();
  f.spec = spec;
  f.server = std::string(server);
  f.raw = std::string(raw_tool);
  f.model_name = std::string(model_name);
  call.target_name = f.model_name;
  call.read_only = f.read_only;
  // Blank arguments become an empty object, so the target gets valid JSON; other text is passed on
  // untrimmed.
  call.args = TrimSpace(args).empty() ? std::string("{}") : std::string(args);
  // Must come after the lines that read f, which is moved from here.
  call.target = std::make_shared<onDemandMCPTool>(std::move(f));
  return call;
}

}  // namespace tw::capability
