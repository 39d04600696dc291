// Call resolution of use_capability: a capability identifier of action
// "call" becomes a registered tool to run, a skill tool with rewritten
// arguments, an MCP tool (registered, live on a running server, or started
// on demand), a server connect, or a ready "capability unavailable: " result
// whose commit step tells the ledger and the audit.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "capability/use_capability_internal.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/remote_tool.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw::capability {

namespace {

// A registered MCP tool that stands in for a server not started yet (a
// lazy tool); only a live tool of a connected client is bound directly.
// Stand-ins start their server behind a lock of their own that ranks
// before the runtime's dispatch lock, so the proxy reaches their server
// through its own on-demand tool instead.
bool isLiveMCPTool(const tool::ToolPtr& t) {
  // A null pointer casts to null here, so an empty ToolPtr counts as not live and callers need no
  // check of their own.
  return dynamic_cast<const plugin::remoteTool*>(t.get()) != nullptr;
}

// The lazy toolset's one tool of a server with no cached schemas:
// "mcp__<server>__connect", with no raw tool name of the server's own.
constexpr std::string_view kConnectStandInTool = "connect";
bool isConnectStandIn(const tool::ToolPtr& t) {
  if (isLiveMCPTool(t)) return false;
  const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get());
  return meta && meta->MCPRawToolName().empty() && HasSuffix(t->Name(), "__connect");
}

// Blank arguments become an empty object so that the target receives JSON. Other text is passed on
// as given, with its outer whitespace and without being parsed.
std::string argsOrEmptyObject(std::string_view args) {
  return TrimSpace(args).empty() ? std::string("{}") : std::string(args);
}

// The task value as text: a string trimmed, anything else as JSON.
std::string skillCapabilityTaskArgument(const json::Value& v) {
  // For example, the task " fix a.cpp " gives "fix a.cpp", while the task {"n":1} gives the text
  // {"n":1}.
  if (v.IsString()) return std::string(TrimSpace(v.AsString()));
  return std::string(v.Raw());
}

// Arguments for a skill called without a task. The writer quotes the skill name, so quotes or
// backslashes in it cannot break the JSON.
std::string nameOnly(std::string_view skill) {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(skill);
  w.EndObject();
  std::string out = w.Take();
  return w.error() ? std::string("{}") : out;
}

// Fills in what the caller left out and keeps what the caller gave: an existing "name" or
// "arguments" wins over the derived one. For skill "lint", {"task":" fix a.cpp "} becomes
// {"arguments":"fix a.cpp","name":"lint","task":" fix a.cpp "}; the task member itself stays in
// the object.
std::string normalizeSkillCapabilityObject(std::string_view skill, const json::Value& obj) {
  std::map<std::string, std::string, std::less<>> members;  // raw JSON values, sorted keys
  for (const auto& [k, v] : obj.Members()) members[std::string(k)] = std::string(v.Raw());
  if (!members.contains("name")) members["name"] = json::Quote(skill);
  // The task is a fallback for "arguments". With neither present, the member is left out rather
  // than set to an empty string.
  if (!members.contains("arguments")) {
    if (std::optional<json::Value> task = obj.Find("task")) {
      members["arguments"] = json::Quote(skillCapabilityTaskArgument(*task));
    }
  }
  json::Writer w;
  w.BeginObject();
  // The map holds raw JSON values, so they are written with Raw; String would quote them a second
  // time. Its sorted keys make the output independent of the caller's member order.
  for (const auto& [k, v] : members) w.Key(k).Raw(v);
  w.EndObject();
  std::string out = w.Take();
  return w.error() ? std::string("{}") : out;
}

// Handles arguments that arrived as a JSON string. The string may hold an encoded object, which is
// unpacked and treated like a direct one; other text becomes the skill's "arguments". For skill
// "lint", the text "fix a.cpp" gives {"arguments":"fix a.cpp","name":"lint"}.
std::string normalizeSkillCapabilityText(std::string_view skill, std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return nameOnly(skill);
  if (HasPrefix(t, "{")) {
    // Text that starts with a brace but does not parse as an object is no error: it falls through
    // and is passed to the skill as plain text.
    if (Result<json::Value> v = json::Value::Parse(t); v.ok() && v->IsObject()) {
      return normalizeSkillCapabilityObject(skill, *v);
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("arguments").String(t);
  w.Key("name").String(skill);
  w.EndObject();
  std::string out = w.Take();
  return w.error() ? std::string("{}") : out;
}

}  // namespace

// Returns the first entry in list order that matches by raw name or by qualified name. Both tests
// run on one entry before the next is looked at, so an earlier qualified match beats a later raw
// match. Null entries are skipped, and null is returned when nothing matches.
tool::ToolPtr findMCPTool(const std::vector<tool::ToolPtr>& tools, std::string_view raw, std::string_view qualified) {
  for (const tool::ToolPtr& t : tools) {
    if (!t) continue;
    if (const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get()); meta && meta->MCPRawToolName() == raw) {
      return t;
    }
    if (t->Name() == qualified) return t;
  }
  return nullptr;
}

// Brings the argument forms a caller may send for a skill into one object with "name" and, where
// known, "arguments". Blank input and null give the name alone, a string goes through the text
// path, and an object is completed.
std::string normalizeSkillCapabilityArgs(std::string_view skill, std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return nameOnly(skill);
  Result<json::Value> v = json::Value::Parse(t);
  // Malformed JSON is handed on unchanged, as are arrays, numbers and booleans below, so the skill
  // tool sees what the caller sent and not a guess at it.
  if (!v.ok()) return std::string(raw);
  if (v->IsString()) return normalizeSkillCapabilityText(skill, v->AsString());
  if (v->IsObject()) return normalizeSkillCapabilityObject(skill, *v);
  return std::string(raw);
}

// Turns a model-facing tool name back into an "mcp-tool:" id by comparing it with the prefixes of
// the configured servers. No match gives nullopt.
std::optional<std::string> UseCapabilityTool::configuredMCPToolID(std::string_view name) const {
  std::string best_server, best_prefix;
  for (const MCPRuntimeServer& s : configuredServers()) {
    const std::string prefix = plugin::ToolPrefix(s.spec.Name);
    // The longest prefix wins, because one server's prefix can begin another's. With prefixes
    // "mcp__a__" and "mcp__a__b__", the name "mcp__a__b__run" belongs to the second server, with
    // "run" as its tool. The size test rejects a name that is just the prefix with no tool after
    // it.
    if (name.size() > prefix.size() && HasPrefix(name, prefix) && prefix.size() > best_prefix.size()) {
      best_server = s.spec.Name;
      best_prefix = prefix;
    }
  }
  if (best_server.empty()) return std::nullopt;
  return "mcp-tool:" + best_server + "/" + std::string(name.substr(best_prefix.size()));
}

// Builds a successful Result that carries a refusal: there is no target to run, and the text in
// call.result is the answer. Callers return it directly, so an unusable capability reaches the
// model as a result and not as an Error.
tool::ResolvedCall UseCapabilityTool::resolveUnavailable(std::string_view ledger_id, std::string_view target_name,
                                                         std::string_view reason, tool::ResolvedCall call) const {
  call.skip_execute = true;
  call.unavailable = true;
  call.unavailable_reason = std::string(reason);
  call.result = "capability unavailable: " + std::string(reason);
  call.target_name = std::string(target_name);
  call.read_only = false;
  call.target = nullptr;
  // The commit closure runs after this method has returned, so it holds its own shared pointers
  // and string copies; the string_view parameters may be dangling by then. Nothing is written to
  // the ledger or the audit until commit is called.
  std::shared_ptr<Ledger> ledger = parts_.ledger;
  std::shared_ptr<Audit> audit = parts_.audit;
  call.commit = [ledger, audit, id = std::string(ledger_id), reason = std::string(reason)]() -> Error {
    if (ledger) ledger->MarkUnavailable(id, reason);
    if (audit) audit->RecordMCPProxy(false, true, true);
    return {};
  };
  return call;
}

// Dispatches on the prefix of the trimmed id. Prefixes that name registry tools go to
// resolveRegistryTool, and what matches none of them is read as an MCP server id and then as an
// MCP tool id. An id that fails this last parse is an Error, not an unavailable result.
Result<tool::ResolvedCall> UseCapabilityTool::resolveCall(const Context& ctx, std::string_view raw_id,
                                                          std::string_view args, tool::ResolvedCall call) const {
  const std::string id(TrimSpace(raw_id));
  // Trims again after the prefix, so "tool: bash" gives "bash".
  auto rest = [&](size_t n) { return std::string(TrimSpace(std::string_view(id).substr(n))); };
  if (HasPrefix(id, "tool:")) return resolveRegistryTool(ctx, rest(5), id, args, std::move(call));
  if (HasPrefix(id, "skill:")) return resolveSkillCall(rest(6), id, args, std::move(call));
  if (HasPrefix(id, "task:")) return resolveRegistryTool(ctx, rest(5), id, args, std::move(call));
  if (HasPrefix(id, "workflow:")) {
    // A workflow is entered in the ledger under the "tool:" form: "workflow:deploy" is resolved
    // with ledger id "tool:deploy". The empty name is checked here so that the error quotes the id
    // as the caller wrote it.
    const std::string name = rest(9);
    if (name.empty()) return Errorf("capability id %q is missing a tool name", id);
    return resolveRegistryTool(ctx, name, "tool:" + name, args, std::move(call));
  }
  for (std::string_view ns : {"web:", "lsp:", "session:", "memory:"}) {
    if (HasPrefix(id, ns)) return resolveRegistryTool(ctx, rest(ns.size()), id, args, std::move(call));
  }
  if (auto [server, ok] = parseMCPServerCapabilityID(id); ok) return resolveServerConnect(ctx, server, std::move(call));

  // An MCP tool.
  TW_ASSIGN_OR_RETURN(mcpToolID parsed, parseMCPCapabilityID(id));
  const std::string& server = parsed.server;
  const std::string& raw = parsed.tool;
  // The name the model sees for this tool. It is the registry key below and the target name
  // reported when the call is unavailable.
  const std::string qualified = plugin::ModelToolName(server, raw);
  const std::shared_ptr<MCPCapabilityRuntime>& rt = parts_.runtime;
  // Starts as a no-op so that the guard below also works without a runtime. In that case locked
  // stays null, which is why each use of it further down depends on rt.
  Release release = [] {};
  std::shared_ptr<plugin::Spec> locked;
  if (rt) {
    // Checked before the lock is taken, so a disabled server is reported with its own reason and
    // without any authorization work.
    if (!rt->serverEnabled(server)) {
      return resolveUnavailable(id, qualified, serverUnavailableReason(server), std::move(call));
    }
    Result<AuthorizedServer> auth = lockAuthorizedRuntimeServer(ctx, server);
    if (!auth.ok()) return resolveUnavailable(id, qualified, auth.error().Message(), std::move(call));
    release = std::move(auth->release);
    locked = std::move(auth->spec);
  }
  // Gives the dispatch lock back on every return below. It points at the release variable and not
  // at a copy, so a path that releases early must also set the variable to null, or the lock would
  // be released twice.
  struct releaseAtEnd {
    Release* r;
    ~releaseAtEnd() {
      if (*r) (*r)();
    }
  } at_end{&release};

  std::shared_ptr<tool::Registry> reg = registry();
  tool::ToolPtr registered = reg ? reg->Get(qualified) : nullptr;
  // The connect tool that stands for a server whose tools are not known yet
  // (offered as "mcp-tool:<server>/connect") is the server's connect; so is
  // that id once the server runs without a tool of that name.
  auto server_connect = [&] {
    // resolveServerConnect may take the same server lock itself, so it has to be given back before
    // that call.
    release();
    release = nullptr;
    return resolveServerConnect(ctx, server, std::move(call));
  };
  if (registered && isConnectStandIn(registered)) return server_connect();
  if (registered && isLiveMCPTool(registered)) {
    // A live tool may belong to a client that was connected under an earlier configuration.
    // Comparing it with the locked spec keeps the call from going to a server that no longer
    // matches the settings.
    if (rt && !plugin::MCPToolMatchesSpec(registered.get(), *locked)) {
      return resolveUnavailable(
          id, qualified,
          Sprintf("connected MCP server %q identity does not match the current runtime configuration", {server}),
          std::move(call));
    }
    // With a runtime, the tool is bound to the server name and the authorized state seen under the
    // lock. The lock ends when this method returns, before the target runs.
    call.target = rt ? makeRuntimeBoundMCPTool(registered, server, locked->Authorized) : registered;
    call.target_name = qualified;
    call.read_only = registered->ReadOnly();
    call.args = argsOrEmptyObject(args);
    return call;
  }
  if (parts_.host && parts_.host->HasClient(server)) {
    Result<std::vector<tool::ToolPtr>> tools = rt ? serverToolsForSpec(ctx, server, *locked) : serverTools(ctx, server);
    if (!tools.ok()) return resolveUnavailable(id, qualified, tools.error().Message(), std::move(call));
    tool::ToolPtr found = findMCPTool(*tools, raw, qualified);
    // Looked up first, so a real tool named "connect" is called as a tool; the id means a server
    // connect only when the running server has none.
    if (!found && raw == kConnectStandInTool) return server_connect();
    if (!found) {
      return resolveUnavailable(id, qualified, Sprintf("MCP tool %q not found on server %q", {raw, server}),
                                std::move(call));
    }
    call.target = rt ? makeRuntimeBoundMCPTool(found, server, locked->Authorized) : found;
    // The found tool's own name is used, since a match by raw name does not require it to equal
    // the qualified name.
    call.target_name = found->Name();
    call.read_only = found->ReadOnly();
    call.args = argsOrEmptyObject(args);
    return call;
  }
  // Not running: an on-demand tool starts the server when it runs. The
  // dispatch lock is given back first; the tool takes it again.
  plugin::Spec spec;
  if (rt) {
    // Copied while the lock is still held, because the spec is needed after the release.
    spec = *locked;
    release();
    release = nullptr;
  } else {
    // Without a runtime, the spec comes from the configured servers and gets its stored
    // authorization here; with one, the locked spec is used as it is.
    if (!specFor(server, spec)) {
      return resolveUnavailable(id, qualified, Sprintf("MCP server %q is not registered in this session", {server}),
                                std::move(call));
    }
    spec = plugin::ResolveStoredAuthorization(ctx, spec);
  }
  return resolveUnconnectedMCPCall(id, args, server, std::move(call), spec, raw, qualified);
}

// Resolves a name in the session's registry. Plain tools become the target directly, while MCP
// tools under a runtime are first checked against the current server spec. The ledger_id may
// differ from call.capability_id, as it does for workflows; errors quote the latter.
Result<tool::ResolvedCall> UseCapabilityTool::resolveRegistryTool(const Context& ctx, std::string_view raw_name,
                                                                  std::string_view ledger_id, std::string_view args,
                                                                  tool::ResolvedCall call) const {
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) return Errorf("capability id %q is missing a tool name", call.capability_id);
  // Refused as an Error, since a call that targets its own proxy could nest without end.
  if (name == "use_capability") return Error::New("cannot proxy use_capability through itself");
  std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return resolveUnavailable(ledger_id, name, "tool registry is unavailable", std::move(call));
  tool::ToolPtr t = reg->Get(name);
  if (!t) {
    // A tool of a configured server whose tools are not known yet (no
    // schema cache): the call starts the server like its "mcp-tool:" id.
    if (std::optional<std::string> id = configuredMCPToolID(name)) {
      // The new id starts with "mcp-tool:", which none of the registry prefixes in resolveCall
      // matches, so the two methods cannot call each other in a loop.
      return resolveCall(ctx, *id, args, std::move(call));
    }
    return resolveUnavailable(ledger_id, name, Sprintf("tool %q is not registered in this session", {name}),
                              std::move(call));
  }
  const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get());
  // Without a runtime, an MCP tool is run as registered, like any other tool.
  if (parts_.runtime && meta) {
    const std::string server(TrimSpace(meta->MCPServerName()));
    const std::string raw(TrimSpace(meta->MCPRawToolName()));
    // Both names are needed below: the server name to take the lock, the raw name to build an
    // on-demand call.
    if (server.empty() || raw.empty()) {
      return resolveUnavailable(ledger_id, name, Sprintf("MCP tool %q has incomplete runtime identity", {name}),
                                std::move(call));
    }
    Result<AuthorizedServer> auth = lockAuthorizedRuntimeServer(ctx, server);
    if (!auth.ok()) return resolveUnavailable(ledger_id, name, auth.error().Message(), std::move(call));
    // The comparison and the copy of the spec both happen under the lock. There is no guard object
    // here, so no return may be added between taking the lock and the release.
    const bool matches = plugin::MCPToolMatchesSpec(t.get(), *auth->spec);
    const plugin::Spec spec = *auth->spec;
    auth->release();
    if (!matches) {
      return resolveUnavailable(
          ledger_id, name,
          Sprintf("connected MCP server %q identity does not match the current runtime configuration", {server}),
          std::move(call));
    }
    if (!isLiveMCPTool(t)) {
      return resolveUnconnectedMCPCall(ledger_id, args, server, std::move(call), spec, raw, name);
    }
    t = makeRuntimeBoundMCPTool(t, server, spec.Authorized);
  }
  call.target = t;
  call.target_name = name;
  call.read_only = t->ReadOnly();
  call.args = argsOrEmptyObject(args);
  return call;
}

// A skill is not a registry tool of its own. The call goes to a general skill tool, and the
// skill's name travels inside the rewritten arguments.
Result<tool::ResolvedCall> UseCapabilityTool::resolveSkillCall(std::string_view raw_name, std::string_view id,
                                                               std::string_view args, tool::ResolvedCall call) const {
  const std::string name(TrimSpace(raw_name));
  if (name.empty()) return Errorf("capability id %q is missing a skill name", id);
  std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return resolveUnavailable(id, name, "tool registry is unavailable", std::move(call));
  tool::ToolPtr t;
  // The order is the preference: the first of these that the session has registered is used, so a
  // session without "run_skill" falls back to the next.
  for (std::string_view candidate : {"run_skill", "read_only_skill", "read_skill"}) {
    if ((t = reg->Get(candidate))) break;
  }
  if (!t) {
    return resolveUnavailable(id, name, Sprintf("skill tools are not available for %q", {name}), std::move(call));
  }
  // The name and the read-only flag are read before the pointer is moved into call.target below.
  // They describe the skill tool, not the skill.
  call.target_name = t->Name();
  call.read_only = t->ReadOnly();
  call.args = normalizeSkillCapabilityArgs(name, args);
  call.target = std::move(t);
  return call;
}

// Handles a connect request in two ways: a running server is answered at once with its tool list,
// and any other gets a target that connects when it runs. Caller arguments have no place in
// either, so the method takes none.
Result<tool::ResolvedCall> UseCapabilityTool::resolveServerConnect(const Context& ctx, std::string_view server,
                                                                   tool::ResolvedCall call) const {
  const std::string id = "mcp-server:" + std::string(server);
  // A server has no single tool name, so refusals report its name prefix; for a server "github"
  // that normalizes to itself, this is "mcp__github__".
  const std::string target = "mcp__" + plugin::normalizeName(server) + "__";
  if (parts_.runtime && !parts_.runtime->serverEnabled(server)) {
    return resolveUnavailable(id, target, serverUnavailableReason(server), std::move(call));
  }
  if (parts_.host && parts_.host->HasClient(std::string(server))) {
    Result<std::string> listing = listServerTools(ctx, server);
    if (!listing.ok()) return resolveUnavailable(id, target, listing.error().Message(), std::move(call));
    // The listing is already the full answer. skip_execute keeps the caller from looking for a
    // target, which is not set on this path.
    call.skip_execute = true;
    call.host_completed = true;
    call.read_only = true;
    call.result = std::move(*listing);
    return call;
  }
  Result<AuthorizedServer> auth = lockAuthorizedRuntimeServer(ctx, server);
  if (!auth.ok()) return resolveUnavailable(id, target, auth.error().Message(), std::move(call));
  // The spec is copied before the release because the connect target built from it outlives the
  // lock.
  plugin::Spec spec = *auth->spec;
  auth->release();
  call.target = makeOnDemandMCPConnect(spec, server);
  call.target_name = plugin::MCPConnectPermissionName(server);
  // Starting a server has effects beyond reading, so this call is not marked read-only, unlike the
  // listing above.
  call.read_only = false;
  call.args = "{}";
  return call;
}

}  // namespace tw::capability
