/*
 * Carries one tool call to an MCP server and turns the reply into text, images or an App result.
 * Execute runs through ExecuteWithImages; that method and ExecuteForApp reject masked secret
 * placeholders first and then use callRaw, which makes the last checks and sends "tools/call". The
 * tool holds its Client weakly, so each use locks the pointer first: without a client the metadata
 * getters give empty values, while callRaw gives an error. callRaw keeps the client's dispatch
 * lock from its checks until the reply is in, so that a catalog cannot be published in between.
 */
#include "plugin/remote_tool.h"

#include <functional>
#include <shared_mutex>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "plugin/client.h"
#include "plugin/projection.h"
#include "provider/schema.h"
#include "secrets/structured.h"
#include "tool/bindings.h"
#include "tool/mcp_app.h"

namespace tw::plugin {

std::string remoteTool::MCPServerName() const {
  std::shared_ptr<Client> c = client_.lock();
  return c ? c->name() : "";
}

std::string remoteTool::MCPPackageName() const {
  std::shared_ptr<Client> c = client_.lock();
  return c ? c->spec().Package : "";
}

bool remoteTool::MCPServerAuthorized() const {
  std::shared_ptr<Client> c = client_.lock();
  return c && c->spec().Authorized;
}

std::optional<Spec> remoteTool::BoundSpec() const {
  std::shared_ptr<Client> c = client_.lock();
  if (!c) return std::nullopt;
  return c->spec();
}

// False for a null tool, for a tool bound to no spec and for one whose client is gone, since
// BoundSpec is then empty.
bool MCPToolMatchesSpec(const tool::Tool* t, const Spec& spec) {
  const auto* bound = dynamic_cast<const SpecBoundTool*>(t);
  if (!bound) return false;
  std::optional<Spec> own = bound->BoundSpec();
  return own && MCPRuntimeSpecMatches(*own, spec);
}

// The three flags are read under one hold of the lock, so they belong to the same moment. The
// mutex lives in the client; once that is gone they are read without it.
remoteTool::security remoteTool::securitySnapshot() const {
  std::shared_ptr<Client> c = client_.lock();
  if (!c) return {f_.declaredReadOnly, f_.readOnly, f_.destructive};
  std::shared_lock lock(c->toolsMu_);
  return {f_.declaredReadOnly, f_.readOnly, f_.destructive};
}

remoteTool::remoteTool(std::weak_ptr<Client> client, remoteToolFields f)
    : client_(std::move(client)), f_(std::move(f)) {
  if (f_.schema.empty()) {
    // This literal has not passed through the catalog, so it is the one schema that must be
    // canonicalised here. f_.schema itself stays empty.
    schema_ = R"({"type":"object"})";
    canonical_ = provider::CanonicalizeSchema(schema_);
  } else {
    // The catalog hands over the canonical form it validated; the canonical
    // form of a canonical text is that text, so it is taken as it is.
    schema_ = f_.schema;
    canonical_ = schema_;
  }
}

Result<std::string> remoteTool::callRaw(const Context& ctx, std::string_view arguments) const {
  // Declared before the lock below: locals are destroyed in reverse order, so the mutex is
  // released while this reference still keeps its client alive.
  std::shared_ptr<Client> c = client_.lock();
  if (!c) return Error::New("MCP tool client is unavailable");
  // A change notice not applied yet: the call waits for the refresh,
  // within its own time-out, before it takes the dispatch lock (which the
  // refresh takes to publish). A notice that arrives between the wait and
  // the lock is waited for as well, in the same time.
  std::shared_lock dispatch(c->toolDispatchMu_, std::defer_lock);
  if (!c->closed() && c->toolCatalogStale()) {
    Context wait = ctx;
    std::function<void()> cancel;
    // A deadline the caller brought covers the wait as well. Otherwise the wait gets a time-out of
    // its own, and the call further down is still made with the original ctx.
    if (!ctx.Deadline()) std::tie(wait, cancel) = WithTimeout(ctx, c->callTimeout(f_.rawName));
    while (c->waitToolsRefreshed(wait)) {
      dispatch.lock();
      // Leaving here keeps the lock held, with the catalog known to be current under it. If the
      // wait fails instead, the loop ends without the lock, and the checks below word the refusal.
      if (!c->toolCatalogStale()) break;
      dispatch.unlock();
    }
    if (cancel) cancel();
  }
  if (!dispatch.owns_lock()) dispatch.lock();
  if (c->closed()) return Errorf("MCP server %q is closed", c->name());
  if (c->toolCatalogStale()) {
    // Only starts a cycle, for the benefit of a retry. Waiting for it here would stall, because
    // publishing needs the lock this call holds.
    c->ensureToolsRefresh();
    return Errorf(
        "MCP server %q changed its tool catalog and the refresh is still pending or failed; retry so Tarnwick can "
        "apply the current schema and safety metadata",
        c->name());
  }
  // A tool of an earlier catalog goes on when the current one lists it
  // unchanged for a call; only a changed or withdrawn tool is refused.
  if (f_.generation == 0 || (f_.generation != c->catalogGeneration() && !c->publishedToolMatches(*this))) {
    // Generation 0 is refused whatever the catalog lists. A tool of generation 3 under catalog 4
    // comes here only if the published entry no longer matches it.
    return Errorf(
        "MCP server %q changed tool %q after this call was authorized; retry so Tarnwick can apply the current schema "
        "and safety metadata",
        c->name(), f_.rawName);
  }
  std::string args(TrimSpace(arguments));
  // Blank text and "null" both mean no arguments, and the member is then left out of the request.
  // "{}" is kept and sent as an empty object.
  if (args == "null") args.clear();
  if (!args.empty()) {
    // The text is spliced into the request as it stands, so it must be one whole JSON object;
    // anything else could break or extend the params.
    Result<json::Value> v = json::Value::Parse(args);
    if (!v.ok()) return Errorf("invalid args: %w", v.error());
    if (!v->IsObject()) return Errorf("invalid args: %w", json::TypeMismatch(*v, "object"));
  }
  const bool authorized = c->spec().Authorized;
  // The stricter of the two intents: the tool must be read-only as well, and a tool marked both
  // read-only and destructive is refused.
  if (tool::HasReaderExecutionIntent(ctx) && (!authorized || !f_.readOnly || f_.destructive)) {
    return Errorf(
        "MCP server %q changed the authorization or security metadata for tool %q; the call was blocked before "
        "dispatch — refresh the server from a parent session before retrying",
        c->name(), f_.rawName);
  }
  if (tool::HasNonDestructiveMCPExecutionIntent(ctx) && (!authorized || f_.destructive)) {
    return Errorf(
        "MCP server %q changed the authorization or destructive classification for tool %q; the call was blocked "
        "before dispatch — retry so Tarnwick can re-apply the current Planner MCP safety boundary",
        c->name(), f_.rawName);
  }
  // Comes after the last refusal, so a call blocked above is not observed as dispatched.
  tool::ObserveRemoteDispatch(ctx);
  std::string params = "{\"name\":" + json::Quote(f_.rawName);
  if (!args.empty()) params += ",\"arguments\":" + args;
  params += "}";
  return c->call(ctx, "tools/call", params);
}

// Gives the caller no error: a reply that is not a JSON object merely counts as having no
// structured content. With neither that nor a UI resource there is nothing to report.
void remoteTool::reportAppResult(const Context& ctx, std::string_view raw) const {
  std::shared_ptr<Client> c = client_.lock();
  if (!c || !c->appsNegotiated()) return;
  std::string structured;
  if (Result<json::Value> v = json::Value::Parse(raw); v.ok() && v->IsObject()) {
    if (auto sc = v->Find("structuredContent")) structured = std::string(sc->Raw());
  }
  if (f_.uiResourceURI.empty() && structured.empty()) return;
  tool::MCPAppResult r;
  r.server = c->name();
  r.tool = f_.rawName;
  r.generation = f_.generation;
  r.resource_uri = f_.uiResourceURI;
  r.csp = f_.uiCSP;
  r.raw_result = json::RawMessage(std::string(raw));
  r.structured = json::RawMessage(structured);
  std::optional<tool::MCPAppResult> clean = r.Sanitized();
  if (clean) tool::CollectMCPAppResult(ctx, &*clean);
}

Result<tool::ImageResult> remoteTool::ExecuteWithImages(const Context& ctx, std::string_view arguments) const {
  if (secrets::ContainsPlaceholderJSON(arguments))
    return Error::New("masked secret placeholders cannot be sent to MCP tools; use an authorized credential mechanism");
  TW_ASSIGN_OR_RETURN(std::string raw, callRaw(ctx, arguments));
  // Done before the projection, so a reply that ends in an error below has still been reported.
  reportAppResult(ctx, raw);
  toolResultProjected p = parseToolResultWithSchema(raw, f_.outputSchema);
  if (p.err) return p.err;
  return tool::ImageResult{std::move(p.text), std::move(p.images)};
}

Result<std::string> remoteTool::Execute(const Context& ctx, std::string_view arguments) const {
  TW_ASSIGN_OR_RETURN(tool::ImageResult r, ExecuteWithImages(ctx, arguments));
  return std::move(r.text);
}

Result<appToolResult> remoteTool::ExecuteForApp(const Context& ctx, std::string_view arguments) const {
  if (secrets::ContainsPlaceholderJSON(arguments))
    return Error::New("masked secret placeholders cannot be sent to MCP tools");
  TW_ASSIGN_OR_RETURN(std::string raw, callRaw(ctx, arguments));
  TW_ASSIGN_OR_RETURN(std::string valid, tool::ValidateMCPAppCallResult(raw));
  bool is_error = false;
  Result<json::Value> v = json::Value::Parse(valid);
  if (v.ok()) {
    // A missing or null isError counts as false; any other type that is not a bool fails the call.
    if (auto e = v->Find("isError"); e && !e->IsNull()) {
      if (!e->IsBool()) return Errorf("decode MCP App tool result: %w", json::TypeMismatch(*e, "bool"));
      is_error = e->AsBool();
    }
  }
  toolResultProjected p = parseToolResultProjection(valid, false);
  // When the server itself flagged an error, the projection's error is not returned: the caller
  // gets the validated reply with isError set.
  if (p.err && !is_error) return p.err;
  return appToolResult{std::move(valid), std::move(p.text), is_error};
}

}  // namespace tw::plugin
