/*
 * Puts an allow-list between a subagent and the shared capability front end. Every request passes
 * check() first. List and search requests then go to the front end and their answers are filtered,
 * while a call is resolved by the front end and its target is swapped for the tool of that name in
 * the child's own registry. The free functions derive the visible servers from the allow-list,
 * filter the JSON answers, and copy or bind front ends for each agent. Where an answer cannot be
 * read, the filters return an empty one and not the original text.
 */
#include "capability/subagent_proxy.h"

#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "tool/registry.h"

namespace tw::capability {

namespace {

constexpr std::string_view kListNote = "list is filtered to this subagent's allowed MCP servers.";

// Just the fields the proxy decides on; the front end receives the original argument text, not
// this copy.
struct proxyArgs {
  std::string action;
  std::string capability_id;
};
TW_JSON_FIELDS(proxyArgs, TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(capability_id, "capability_id"));

// The lower-cased action of a call; empty when the arguments are unreadable.
std::string actionOf(std::string_view arguments) {
  proxyArgs args;
  // The empty result equals no known action, so without an allow-list Execute passes unreadable
  // arguments on to the front end.
  if (json::UnmarshalInto(arguments, args)) return {};
  return ToLowerASCII(TrimSpace(args.action));
}

// These actions are exempt from the id check, because what limits them is the filtering of their
// result. Expects a trimmed, lower-case action.
bool discoveryAction(std::string_view action) {
  return action == "list" || action == "search";
}

// Capabilities that do not name a registered tool: the session's tool
// results and MCP tools and servers, which reach the child through the
// capability runtime rather than its registry.
bool outsideRegistry(std::string_view capability_id) {
  std::string_view id = TrimSpace(capability_id);
  return id == kToolResultCapability || HasPrefix(id, "mcp-tool:") || HasPrefix(id, "mcp-server:");
}

// Rows stay as raw JSON, so a row that passes the filter keeps all its fields, including those
// this code does not know.
struct listPayload {
  std::vector<json::RawMessage> capabilities;
  std::vector<json::RawMessage> servers;
  std::string note;
};
TW_JSON_FIELDS(listPayload, TW_JSON_FIELD(capabilities, "capabilities", json::AlwaysList),
               TW_JSON_FIELD(servers, "servers", json::AlwaysList), TW_JSON_FIELD(note, "note"));

// Has the same fields as listPayload but places note before servers.
struct emptyListPayload {
  std::vector<json::RawMessage> capabilities;
  std::string note;
  std::vector<json::RawMessage> servers;
};
TW_JSON_FIELDS(emptyListPayload, TW_JSON_FIELD(capabilities, "capabilities", json::AlwaysList),
               TW_JSON_FIELD(note, "note"), TW_JSON_FIELD(servers, "servers", json::AlwaysList));

struct searchPayload {
  std::string query;
  std::vector<json::RawMessage> results;
  std::string note;
};
TW_JSON_FIELDS(searchPayload, TW_JSON_FIELD(query, "query"), TW_JSON_FIELD(results, "results", json::AlwaysList),
               TW_JSON_FIELD(note, "note"));

// This and the next two structs each read the one field that a row is filtered by.
struct rowID {
  std::string id;
};
TW_JSON_FIELDS(rowID, TW_JSON_FIELD(id, "id"));
struct serverName {
  std::string name;
};
TW_JSON_FIELDS(serverName, TW_JSON_FIELD(name, "name"));
struct hitID {
  std::string capability_id;
};
TW_JSON_FIELDS(hitID, TW_JSON_FIELD(capability_id, "capability_id"));

// Returns false for an empty or unreadable row, and the filters then drop that row instead of
// failing the whole answer.
template <class Row>
bool readRow(const json::RawMessage& raw, Row& row) {
  return !raw.empty() && !json::UnmarshalInto(raw.str(), row);
}

}  // namespace

// resolver_ is obtained from the member, as the parameter has already been moved from; frontend_
// must therefore be declared before resolver_ in the class. The registry is held weakly, so the
// proxy does not keep it alive.
restrictedCapabilityProxy::restrictedCapabilityProxy(tool::ToolPtr frontend, std::optional<CapabilitySet> allowed,
                                                     CapabilitySet servers,
                                                     std::weak_ptr<const tool::Registry> registry)
    : frontend_(std::move(frontend)),
      resolver_(tool::Ability<tool::CallResolver>(frontend_)),
      allowed_(std::move(allowed)),
      servers_(std::move(servers)),
      registry_(std::move(registry)) {}

// A missing allow-list permits everything, while an empty one still permits discovery and the
// tool-result capability. Any action other than list or search needs an id, even one the front end
// would not recognise.
Error restrictedCapabilityProxy::check(std::string_view arguments) const {
  if (!allowed_) return {};
  proxyArgs args;
  // Arguments that cannot be read cannot be checked, so they are refused here.
  if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
  if (discoveryAction(ToLowerASCII(TrimSpace(args.action)))) return {};
  std::string id(TrimSpace(args.capability_id));
  if (id.empty()) return Error::New("capability_id is required");
  if (id == kToolResultCapability || allowed_->contains(id)) return {};
  return Errorf("capability %q is outside this subagent's allowed-tools", id);
}

// Keeps a call from running the front end's own tool object. Calls without a target, and ids
// served outside the registry, pass through unchanged; for the rest the child's registry decides.
tool::ResolvedCall restrictedCapabilityProxy::childTarget(tool::ResolvedCall call) const {
  if (!call.target || outsideRegistry(call.capability_id)) return call;
  std::string name(TrimSpace(call.target_name));
  if (name.empty()) name = call.target->Name();
  std::shared_ptr<const tool::Registry> registry = registry_.lock();
  tool::ToolPtr own = registry ? registry->Get(name) : nullptr;
  if (own) {
    // Taken from the child's tool, which may differ from the front end's, and read before own is
    // moved from.
    call.read_only = own->ReadOnly();
    call.target = std::move(own);
    return call;
  }
  const std::string reason = registry ? Sprintf("tool %q is not registered in this session", name)
                                      : std::string("tool registry is unavailable");
  // Clears everything that could still run, including the commit step, and puts the reason into
  // result. As skip_execute is set, Execute returns that text as an ordinary result and not as an
  // error.
  call.target = nullptr;
  call.target_name = name;
  call.read_only = false;
  call.skip_execute = true;
  call.unavailable = true;
  call.unavailable_reason = reason;
  call.result = "capability unavailable: " + reason;
  call.commit = nullptr;
  return call;
}

// Checks the arguments before the front end sees them. If the resolved call already holds its
// answer, list results are filtered by server and search results by capability id.
Result<tool::ResolvedCall> restrictedCapabilityProxy::ResolveCall(const Context& ctx,
                                                                  std::string_view arguments) const {
  if (Error err = check(arguments)) return err;
  if (!resolver_) return Error::New("capability proxy cannot resolve calls");
  TW_ASSIGN_OR_RETURN(tool::ResolvedCall call, resolver_->ResolveCall(ctx, arguments));
  if (call.skip_execute && allowed_) {
    const std::string action = actionOf(arguments);
    if (action == "list") {
      call.result = filterCapabilityListResult(call.result, servers_);
    } else if (action == "search") {
      call.result = filterCapabilitySearchResult(call.result, *allowed_);
    }
  }
  return childTarget(std::move(call));
}

// Splits on the action: "call" is resolved and run here, and everything else goes to the front end
// once check() has passed.
Result<std::string> restrictedCapabilityProxy::Execute(const Context& ctx, std::string_view arguments) const {
  if (Error err = check(arguments)) return err;
  const std::string action = actionOf(arguments);
  if (action != "call") {
    TW_ASSIGN_OR_RETURN(std::string text, frontend_->Execute(ctx, arguments));
    if (allowed_ && action == "list") return filterCapabilityListResult(text, servers_);
    if (allowed_ && action == "search") return filterCapabilitySearchResult(text, *allowed_);
    return text;
  }
  // A call runs what the child's registry resolves, never the front end's
  // own target.
  TW_ASSIGN_OR_RETURN(tool::ResolvedCall call, ResolveCall(ctx, arguments));
  // The answer is already known, so no tool runs. The commit step still comes first, and if it
  // fails its error replaces the answer.
  if (call.skip_execute) {
    if (call.commit) TW_TRY(call.commit());
    return call.result;
  }
  // Reached when the front end marked the call unavailable without setting skip_execute;
  // childTarget sets both.
  if (call.unavailable) return Errorf("capability unavailable: %s", call.unavailable_reason);
  if (!call.target) return Errorf("no target tool resolved for %s", call.capability_id);
  if (call.commit) TW_TRY(call.commit());
  // Runs with the arguments from the resolved call, not with the outer text that also carries the
  // action and capability id.
  return call.target->Execute(ctx, call.args);
}

// A refused call, or a front end that cannot classify, gets a default CallClass. No error is
// reported here; Execute and ResolveCall repeat the check and return it.
tool::CallClass restrictedCapabilityProxy::ClassifyCall(std::string_view arguments) const {
  if (check(arguments)) return {};
  if (const auto* classifier = tool::Ability<tool::BatchClassifier>(frontend_)) {
    return classifier->ClassifyCall(arguments);
  }
  return {};
}

// The copy gets its own inner front end but the same limits and registry. Returns null when the
// inner front end cannot be copied or cannot resolve calls, so callers must test the result.
std::shared_ptr<restrictedCapabilityProxy> restrictedCapabilityProxy::cloneForAgent() const {
  tool::ToolPtr inner = cloneCapabilityFrontend(frontend_);
  if (!inner || !tool::Ability<tool::CallResolver>(inner)) return nullptr;
  return std::make_shared<restrictedCapabilityProxy>(std::move(inner), allowed_, servers_, registry_);
}

// Goes through the free function, so a proxy around another proxy passes the target inwards until
// a UseCapabilityTool takes it.
void restrictedCapabilityProxy::bindToolResultSession(UseCapabilityTool::ToolResultTargetFn target) const {
  BindToolResultSession(frontend_, std::move(target));
}

// ---------------------------------------------------------------------------
// Allow-lists and filters.

CapabilitySet serversFromCapabilityAllowlist(const CapabilitySet& allowed) {
  // Collects server names from references to whole servers and to single tools; other keys are
  // ignored. A server can thus be listed because one of its tools is allowed, while check() still
  // compares the full id of each call.
  CapabilitySet out;
  for (const std::string& key : allowed) {
    if (auto [server, ok] = tool::ParseMCPServerReference(key); ok) {
      out.insert(std::move(server));
      continue;
    }
    if (tool::MCPToolReference ref = tool::ParseMCPToolReference(key); ref.ok) out.insert(std::move(ref.server));
  }
  return out;
}

// A blank note is replaced by the default one, so the reader is told that the list was filtered.
std::string emptyCapabilityListResult(std::string_view note) {
  emptyListPayload payload;
  payload.note = TrimSpace(note).empty() ? std::string(kListNote) : std::string(note);
  Result<std::string> text = json::MarshalIndent(payload, "", "  ");
  if (!text.ok()) return R"({"servers":[],"note":"list is filtered to this subagent's allowed MCP servers."})";
  return std::move(*text);
}

std::string filterCapabilityListResult(std::string_view text, const CapabilitySet& servers) {
  // With no servers allowed the answer is empty whatever the text holds, so it is not even parsed.
  if (servers.empty()) {
    return emptyCapabilityListResult(
        "list is filtered to this subagent's allowed MCP servers. No allowed MCP servers were resolved from the "
        "profile allowlist.");
  }
  listPayload page;
  if (json::UnmarshalInto(text, page)) {
    return emptyCapabilityListResult(
        "list is filtered to this subagent's allowed MCP servers. List payload was unreadable; returning no servers "
        "(fail-closed).");
  }
  listPayload out;
  for (const json::RawMessage& raw : page.servers) {
    serverName s;
    // Compares the trimmed name but keeps the row as it was received.
    if (readRow(raw, s) && servers.contains(TrimSpace(s.name))) out.servers.push_back(raw);
  }
  for (const json::RawMessage& raw : page.capabilities) {
    rowID row;
    // Of the general capabilities, just the tool-result one is kept, matching the id that check()
    // lets through without a listing.
    if (readRow(raw, row) && TrimSpace(row.id) == kToolResultCapability) out.capabilities.push_back(raw);
  }
  if (TrimSpace(page.note).empty()) {
    out.note = std::string(kListNote);
  } else if (!Contains(page.note, "Filtered to this subagent")) {
    // Appended once: "2 servers" becomes "2 servers Filtered to this subagent's allowed MCP
    // servers.", and a second pass finds the phrase and leaves the note alone.
    out.note = page.note + " Filtered to this subagent's allowed MCP servers.";
  } else {
    out.note = page.note;
  }
  Result<std::string> encoded = json::MarshalIndent(out, "", "  ");
  if (!encoded.ok()) {
    return emptyCapabilityListResult(
        "list is filtered to this subagent's allowed MCP servers. Failed to encode filtered list (fail-closed).");
  }
  return std::move(*encoded);
}

// Keeps the hits whose trimmed id is in the allow-list, in their original order, and carries the
// query over. Unreadable input gives a fixed answer with no results.
std::string filterCapabilitySearchResult(std::string_view text, const CapabilitySet& allowed) {
  searchPayload result;
  if (json::UnmarshalInto(text, result)) {
    return R"({"query":"","results":[],"note":"search result was unreadable; filtered fail-closed"})";
  }
  searchPayload out;
  out.query = std::move(result.query);
  for (const json::RawMessage& raw : result.results) {
    hitID hit;
    if (readRow(raw, hit) && allowed.contains(TrimSpace(hit.capability_id))) out.results.push_back(raw);
  }
  out.note = std::move(result.note);
  // A blank note stays blank here, unlike in the list filter, which fills in a default.
  if (!TrimSpace(out.note).empty()) out.note += " Filtered to this subagent's allowed capabilities.";
  Result<std::string> encoded = json::MarshalIndent(out, "", "  ");
  if (!encoded.ok()) return R"({"query":"","results":[],"note":"search result filtering failed closed"})";
  return std::move(*encoded);
}

// ---------------------------------------------------------------------------
// Per-agent copies and binding.

tool::ToolPtr cloneCapabilityFrontend(const tool::ToolPtr& frontend) {
  // Null stays null. A proxy is copied with its limits, and a front end of any other type, apart
  // from the unbound case below, is returned as the same shared object.
  if (!frontend) return nullptr;
  if (const auto* proxy = tool::Ability<restrictedCapabilityProxy>(frontend)) return proxy->cloneForAgent();
  // A UseCapabilityTool has no configured members yet: the copy is a new,
  // unbound front end (no ledger, no audit, no tool-result conversation).
  if (tool::Ability<UseCapabilityTool>(frontend)) return std::make_shared<UseCapabilityTool>();
  return frontend;
}

// Tells the caller whether a front end that takes a target was recognised. The target is moved in
// the matching branch alone, so one call binds one front end.
bool BindToolResultSession(const tool::ToolPtr& frontend, UseCapabilityTool::ToolResultTargetFn target) {
  if (const auto* proxy = tool::Ability<restrictedCapabilityProxy>(frontend)) {
    proxy->bindToolResultSession(std::move(target));
    return true;
  }
  if (const auto* real = tool::Ability<UseCapabilityTool>(frontend)) {
    real->bindToolResultSession(std::move(target));
    return true;
  }
  return false;
}

}  // namespace tw::capability
