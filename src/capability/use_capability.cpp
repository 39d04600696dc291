/*
 * Parses the model's arguments, routes each action to its resolver, and can run a resolved
 * read-only call directly. ResolveCall and ClassifyCall start from the same parser, so both see
 * the same trimmed action and id. Execute builds on ResolveCall and then returns a ready result,
 * reports the capability unavailable or runs the target, noting outcomes in the ledger and audit
 * when these are present. After construction only the two bindings change, each under its own
 * lock. The effects of a decline wait in the call's commit step, which the dispatcher has to run.
 */
#include "capability/use_capability.h"

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability_internal.h"
#include "event/event.h"
#include "event/sink.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/validate.h"

namespace tw::capability {

// The arguments member holds raw JSON text, so a target receives what the model wrote rather than
// a re-encoded copy.
TW_JSON_FIELDS(useCapabilityArgs, TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(capability_id, "capability_id"),
               TW_JSON_FIELD(query, "query"), TW_JSON_FIELD(limit, "limit"), TW_JSON_FIELD(cursor, "cursor"),
               TW_JSON_FIELD(arguments, "arguments"), TW_JSON_FIELD(reason, "reason"));

json::WriteOptions modelJSON() {
  return json::WriteOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "};
}

// Formats a message and marks it as the model's own mistake, so that a caller can tell it from a
// failure of the capability by its type.
Error capabilityInputErrorf(std::string_view format, std::initializer_list<FmtArg> args) {
  return capabilityInputError(Errorf(format, args));
}

// Cuts the text so that the result, dots included, fits in max bytes. The limit counts bytes, not
// characters, and max must be at least 3 because the subtraction is unsigned. With max 10 and a
// 12-byte text the cut starts at 7; if byte 7 continues a two-byte character begun at 6, the cut
// moves to 6 and the result has 9 bytes.
std::string shortenForModel(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max - 3;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

namespace {

// The action is trimmed and lowercased and the id only trimmed, so ids stay case-sensitive. The
// record keeps the fields as sent, except that the arguments of an MCP tool call are replaced by
// their normalized form.
struct parsedArgs {
  std::string action;
  std::string capability_id;
  useCapabilityArgs record;
};

constexpr std::string_view kMCPArgumentsError =
    "arguments for an MCP tool must be a JSON object; arrays, scalars, malformed JSON, and nested JSON strings are "
    "not supported";

// Returns the trimmed object text unchanged, or "{}" for blank input and null, so an MCP tool gets
// an object even when the model sent no arguments. An object wrapped in a JSON string starts with
// a quote and is therefore refused, as is [1].
Result<std::string> normalizeMCPToolArguments(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return std::string("{}");
  if (HasPrefix(text, "{")) {
    // The leading brace alone proves little: "{broken" passes the prefix test and is caught only
    // by the parse.
    Result<json::Value> v = json::Value::Parse(text);
    if (v.ok() && v->IsObject()) return std::string(text);
  }
  return Error::New(std::string(kMCPArgumentsError));
}

Result<parsedArgs> parseUseCapabilityArgs(std::string_view arguments) {
  parsedArgs p;
  json::DecodeOptions options;
  options.fold_case = true;
  if (Error err = json::UnmarshalInto(arguments, p.record, options)) return Errorf("invalid args: %w", err);
  p.action = ToLowerASCII(TrimSpace(p.record.action));
  p.capability_id = std::string(TrimSpace(p.record.capability_id));
  const int64_t limit = p.record.limit;
  // The schema can state just one maximum for both actions, so the tighter search bound is
  // enforced here. A limit of 9 fails for search but passes for list, and 101 fails for both. Zero
  // passes for every action, and the other actions have no upper bound.
  if (limit < 0 || (p.action == "search" && limit > 8) || (p.action == "list" && limit > 100)) {
    return Error::New("limit must be 1..8 for search or 1..100 for list when provided");
  }
  // Other targets, such as registered tools and skills, keep their arguments exactly as sent; the
  // object rule holds for MCP tools alone.
  if (p.action == "call" && HasPrefix(p.capability_id, "mcp-tool:")) {
    TW_ASSIGN_OR_RETURN(std::string normalized, normalizeMCPToolArguments(p.record.arguments.str()));
    p.record.arguments = json::RawMessage(normalized);
  }
  return p;
}

constexpr std::string_view kSchema = R"({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["list", "search", "inspect", "call", "decline"],
			"description": "Use search for discovery, inspect one exact result, then call. list is diagnostic only."
		},
		"capability_id": {
			"type": "string",
			"description": "Capability id such as skill:review, mcp-server:github, or mcp-tool:github/search_issues. Not required for action=list."
		},
		"query": {
			"type": "string",
			"description": "Local catalog query required for action=search. No process or network is started."
		},
		"limit": {
			"type": "integer",
			"minimum": 1,
			"maximum": 100,
			"description": "Maximum results. Search defaults to 5 and allows at most 8; list defaults to 50 and allows at most 100."
		},
		"cursor": {
			"type": "string",
			"description": "Opaque cursor returned by action=list. It is valid only for the same catalog version."
		},
		"arguments": {
			"type": "object",
			"description": "Raw MCP tool arguments for action=call"
		},
		"reason": {
			"type": "string",
			"description": "Required non-empty reason when action=decline"
		}
	},
	"required": ["action"],
	"additionalProperties": false
})";

Error unavailableWithoutSession() {
  return Errorf("capability %q is unavailable without a current agent session", kToolResultCapability);
}

}  // namespace

UseCapabilityTool::UseCapabilityTool() : UseCapabilityTool(FrontendParts{}) {}

UseCapabilityTool::UseCapabilityTool(FrontendParts parts) : parts_(std::move(parts)) {
  // Gives every front end a state, so a clone, which copies the parts, ends up sharing this same
  // state even when the original was made detached.
  if (!parts_.state) parts_.state = std::make_shared<MCPProxySharedState>();
}

UseCapabilityTool::~UseCapabilityTool() = default;

void UseCapabilityTool::bindMCPListObserver(Observer observer) const {
  std::unique_lock lock(mcp_list_mu_);
  mcp_list_observer_ = std::move(observer);
}

void UseCapabilityTool::observeMCPList(const MCPListObservation& observation) const {
  Observer observer;
  {
    // The observer is copied under the lock and run after it is let go, so it may itself bind a
    // new observer without deadlock. A fetch that overlaps a rebind can still reach the old
    // observer, which must therefore tolerate a late call.
    std::shared_lock lock(mcp_list_mu_);
    observer = mcp_list_observer_;
  }
  if (observer) observer(observation);
}

std::function<void()> UseCapabilityTool::activateMCPListObserver() const {
  // Returns a callable step rather than an empty function, since calling an empty std::function
  // throws and callers may run the step unconditionally.
  if (!parts_.runtime) return [] {};
  return parts_.runtime->activateFrontend(this);
}

// The bindings live outside the parts, which is why the copy starts without them. Dropping the
// ledger and audit keeps the other agent's declines and call outcomes out of this agent's records.
std::shared_ptr<UseCapabilityTool> UseCapabilityTool::cloneForAgent() const {
  FrontendParts parts = parts_;
  parts.ledger = nullptr;
  parts.audit = nullptr;
  return std::make_shared<UseCapabilityTool>(std::move(parts));
}

std::string UseCapabilityTool::serverUnavailableReason(std::string_view server) const {
  if (!parts_.runtime) return mcpServerDisabledMessage(server);
  std::optional<config::MCPDecision> decision = parts_.runtime->recordedDecision(server);
  if (!decision) return Sprintf("MCP server %q is not registered in this session", {std::string(server)});
  return mcpServerOffMessage(server, *decision);
}

Error capabilityInputError(Error inner) {
  // The text is taken in a statement of its own because inner is moved away in the next one, and
  // the order in which arguments are evaluated is not fixed.
  std::string text = inner.Message();
  return Error::Typed(CapabilityInputError{}, std::move(text), {std::move(inner)});
}

std::string UseCapabilityTool::Description() const {
  return "Fixed-schema capability proxy. Prefer search(query, limit<=8), then inspect one exact capability, then call "
         "it. list is a compact diagnostic inventory only. Supports stable ids such as tool:grep, skill:review, "
         "mcp-tool:server/tool, tool:spawn_agents, workflow:name, and web:/lsp:/session:/memory: namespaces. "
         "memory:remember saves facts (description+body required; activation=\"relevant\" on create; omit activation "
         "on update; \"pinned\" only if user asks); memory:forget(name); tool:memory(operation=search|read|list). "
         "decline records a reason for a prefer capability. Independent list/search/inspect calls are read-only and "
         "may be issued together. Calls keep the provider-visible schema fixed; real writers still pass permission, "
         "plan mode, sandbox, write-path, and workspace-lease checks.";
}

std::string UseCapabilityTool::Schema() const {
  return std::string(kSchema);
}

void UseCapabilityTool::bindToolResultSession(ToolResultTargetFn target) const {
  std::unique_lock lock(tool_result_mu_);
  tool_result_session_ = std::move(target);
}

// The factory runs while the read lock is held, unlike the list observer. It must not bind or
// unbind this same front end, which would wait for the write lock forever.
tool::ToolPtr UseCapabilityTool::currentToolResultTarget() const {
  std::shared_lock lock(tool_result_mu_);
  if (!tool_result_session_) return nullptr;
  return tool_result_session_();
}

Result<tool::ResolvedCall> UseCapabilityTool::resolveSessionToolResult(std::string_view arguments,
                                                                       tool::ResolvedCall call) const {
  tool::ToolPtr target = currentToolResultTarget();
  if (!target) return unavailableWithoutSession();
  // The name has to be read before the next line moves the target away.
  call.target_name = target->Name();
  call.target = std::move(target);
  call.args = std::string(arguments);
  call.read_only = true;
  return call;
}

Result<std::string> UseCapabilityTool::inspectSessionToolResult() const {
  // Makes a target only to learn whether a conversation is bound, then drops it; the description
  // itself is constant. The keys below are written in alphabetical order by hand, so a new key
  // belongs at its sorted place.
  if (!currentToolResultTarget()) return unavailableWithoutSession();
  json::Writer w(json::WriteOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.Key("arguments").BeginObject();
  w.Key("limit_default").Int(16384);
  w.Key("limit_max").Int(24576);
  w.Key("offset").Int(0);
  w.Key("result_ref").String("required for truncated results; optional for unambiguous complete results");
  w.Key("tool_call_id").String("required");
  w.EndObject();
  w.Key("description")
      .String("Read one bounded page from a complete tool result retained in this agent's current session.");
  w.Key("id").String(kToolResultCapability);
  w.Key("kind").String("session");
  w.Key("name").String("tool_result");
  w.Key("read_only").Bool(true);
  w.Key("status").String("ready");
  w.EndObject();
  return w.Take();
}

// Turns the arguments into a call for the pipeline. Faults in the model's input come back as
// CapabilityInputError, while errors from the resolvers pass through as they are. The call's
// common fields are filled in first and the chosen resolver completes them.
Result<tool::ResolvedCall> UseCapabilityTool::ResolveCall(const Context& ctx, std::string_view arguments) const {
  Result<parsedArgs> parsed = parseUseCapabilityArgs(arguments);
  if (!parsed.ok()) return capabilityInputError(parsed.error());
  const parsedArgs& p = *parsed;
  tool::ResolvedCall call;
  call.display_name = "use_capability";
  call.proxy_action = p.action;
  call.capability_id = p.capability_id;
  call.args = p.record.arguments.str();
  if (p.action == "call") {
    if (p.capability_id.empty()) return capabilityInputErrorf("capability_id is required for action=call", {});
    if (p.capability_id == kToolResultCapability) {
      // A separate copy is needed because the resolver takes the arguments as a view and the call
      // by value: a view into call.args would be left pointing into a moved-from string.
      std::string args = call.args;
      return resolveSessionToolResult(args, std::move(call));
    }
    std::string args = call.args;
    return resolveCall(ctx, p.capability_id, args, std::move(call));
  }
  if (p.action == "list" || p.action == "search" || p.action == "inspect") {
    return resolveDiscovery(ctx, p.action, p.capability_id, p.record, std::move(call));
  }
  if (p.action == "decline") return resolveDecline(p.record, p.capability_id, std::move(call));
  // Quotes the action as the model wrote it, not the trimmed and lowercased form used for
  // matching.
  return capabilityInputErrorf("unknown action %q; use list, search, inspect, call, or decline", {p.record.action});
}

// Checks the decline now but changes nothing yet. The call carries its finished text and a commit
// step, so a call that is resolved and then not dispatched leaves no trace in the ledger.
Result<tool::ResolvedCall> UseCapabilityTool::resolveDecline(const useCapabilityArgs& args, std::string_view id,
                                                             tool::ResolvedCall call) const {
  if (id.empty()) return capabilityInputErrorf("capability_id is required for action=decline", {});
  const std::string reason(TrimSpace(args.reason));
  if (reason.empty()) return capabilityInputErrorf("reason is required for action=decline", {});
  std::shared_ptr<Ledger> ledger = parts_.ledger;
  if (ledger) {
    // Only a ledger entry with the require policy blocks a decline; with no ledger, or no entry
    // for the id, it goes ahead.
    if (std::optional<LedgerEntry> e = ledger->Get(id); e && e->policy == kAutoUseRequire) {
      return Errorf("cannot decline a require capability %q", id);
    }
  }
  call.skip_execute = true;
  call.read_only = true;
  call.result = Sprintf("declined capability %s: %s", {std::string(id), reason});
  std::shared_ptr<Audit> audit = parts_.audit;
  // Captures the ledger and audit as shared pointers and the id and reason as strings, since the
  // step may run after this front end and the caller's argument text are gone. If the ledger
  // refuses the mark, its error is returned and the audit counts no decline.
  call.commit = [ledger, audit, id = std::string(id), reason]() -> Error {
    if (ledger) TW_TRY(ledger->MarkDeclined(id, reason));
    if (audit) audit->RecordDecline();
    return {};
  };
  return call;
}

Result<std::string> UseCapabilityTool::Execute(const Context& ctx, std::string_view arguments) const {
  TW_ASSIGN_OR_RETURN(tool::ResolvedCall call, ResolveCall(ctx, arguments));
  Ledger* ledger = parts_.ledger.get();
  Audit* audit = parts_.audit.get();
  // Tested before the unavailable flag, so a call that has both set still commits and returns its
  // prepared result. A failing commit replaces that result with its error.
  if (call.skip_execute) {
    if (call.commit) TW_TRY(call.commit());
    // A call answered during resolution runs no target, so its success is recorded here; discovery
    // and decline are not marked as succeeded.
    if (call.proxy_action == "call" && !call.unavailable) {
      if (ledger) ledger->MarkSucceeded(call.capability_id);
      if (audit) audit->RecordMCPProxy(false, true, false);
    }
    return call.result;
  }
  if (call.unavailable) {
    if (ledger) ledger->MarkUnavailable(call.capability_id, call.unavailable_reason);
    return Errorf("capability unavailable: %s", call.unavailable_reason);
  }
  if (!call.target) return Errorf("no target tool resolved for %s", call.capability_id);
  // This path runs the target without the pipeline's permission, plan-mode,
  // sandbox, write-path and lease checks, so only a reader may run here;
  // the agent dispatches everything else through ResolveCall.
  if (!call.read_only || !call.target->ReadOnly()) {
    return tool::Blocked(
        Sprintf("blocked: use_capability cannot run %q outside the tool pipeline because it is not read-only; call it "
                "through the agent so its permission, plan-mode and sandbox checks apply",
                {call.target_name.empty() ? call.capability_id : call.target_name}));
  }
  // Marked before the run, so the ledger shows the attempt while the target is still working. A
  // failure then adds a second audit record with the last flag set, while a success adds none.
  if (ledger) ledger->MarkInvoked(call.capability_id);
  if (audit) audit->RecordMCPProxy(false, true, false);
  Result<std::string> out = call.target->Execute(ctx, call.args);
  if (!out.ok()) {
    if (ledger) ledger->MarkFailed(call.capability_id, out.error().Message());
    if (audit) audit->RecordMCPProxy(false, true, true);
    return out;
  }
  if (ledger) ledger->MarkSucceeded(call.capability_id);
  return out;
}

// Arguments that do not parse, declines and unknown actions get the default class. No error is
// reported here, because ResolveCall parses the same text again and returns it.
tool::CallClass UseCapabilityTool::ClassifyCall(std::string_view arguments) const {
  Result<parsedArgs> parsed = parseUseCapabilityArgs(arguments);
  tool::CallClass c;
  if (!parsed.ok()) return c;
  if (parsed->action == "list" || parsed->action == "search" || parsed->action == "inspect") {
    c.known = c.read_only = c.parallel_safe = true;
    c.resource_key = "capability-catalog";
    c.generation = "use-capability-v2";
    return c;
  }
  if (parsed->action == "call") return classifyCapabilityTarget(parsed->capability_id, parsed->record.arguments.str());
  return c;
}

// Starts from the default class and fills it in only as far as local knowledge proves the target a
// reader, without connecting any server.
tool::CallClass UseCapabilityTool::classifyCapabilityTarget(std::string_view id, std::string_view) const {
  tool::CallClass c;
  if (Result<mcpToolID> mcp = parseMCPCapabilityID(id); mcp.ok()) {
    plugin::CachedTool t;
    std::string source;
    if (!localMCPTool(mcp->server, mcp->tool, t, source)) return c;
    // A read-only mark counts only when the tool list comes from the shared host; one from the
    // disk cache leaves the call unclassified, as does a destructive mark.
    if (source != "shared_host" || !t.ReadOnly || t.Destructive) return c;
    plugin::Spec spec;
    // The host must hold a client for the current spec, since otherwise the call would first have
    // to connect the server, which is more than a read.
    if (!parts_.host || !specFor(mcp->server, spec) || !parts_.host->HasClientForSpec(spec)) return c;
    c.known = c.read_only = true;
    c.resource_key = mcp->server + "/" + mcp->tool;
    c.generation = tool::SchemaFingerprint(t.Schema.str());
    // A server marked serial still has its tools classed as known readers, but they may not run
    // side by side.
    c.parallel_safe = !(parts_.runtime && parts_.runtime->serverIsSerial(mcp->server));
    return c;
  }
  std::shared_ptr<tool::Registry> reg = registry();
  if (!reg || HasPrefix(id, "skill:") || HasPrefix(id, "task:")) return c;
  std::string name;
  if (HasPrefix(id, "tool:")) {
    // Skips the five characters of "tool:", so "tool: grep" looks up "grep". The branches below
    // cut their own prefixes the same way.
    name = std::string(TrimSpace(id.substr(5)));
  } else if (HasPrefix(id, "workflow:")) {
    name = std::string(TrimSpace(id.substr(9)));
  } else if (HasPrefix(id, "web:") || HasPrefix(id, "lsp:") || HasPrefix(id, "session:") || HasPrefix(id, "memory:")) {
    name = std::string(TrimSpace(id.substr(id.find(':') + 1)));
  } else {
    return c;
  }
  tool::ToolPtr t = reg->Get(name);
  if (!t || !t->ReadOnly()) return c;
  c.known = c.read_only = true;
  // These tools are known readers but are kept out of parallel batches, so they return before a
  // resource key and generation are set.
  if (name == "compress" || name == "job_output" || name == "todo_write") return c;
  c.parallel_safe = true;
  c.resource_key = name;
  // The fingerprint ties the class to the tool's present schema, so a changed schema gives a
  // different generation.
  c.generation = tool::SchemaFingerprint(t->Schema());
  return c;
}

void UseCapabilityTool::EmitProxyAudit(event::Sink* sink, const tool::ResolvedCall& call, std::string_view call_id) {
  // Calls without a target name, such as a decline, reached no tool through the proxy and produce
  // no notice.
  if (!sink || call.target_name.empty()) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.code = "capability_proxy_audit";
  e.text = Sprintf("capability proxy: %s → %s", {call.display_name, call.target_name});
  json::Writer w;
  w.BeginObject();
  w.Key("callId").String(call_id);
  w.Key("capabilityId").String(call.capability_id);
  w.Key("target").String(call.target_name);
  w.EndObject();
  e.detail = w.Take();
  sink->Emit(std::move(e));
}

// Availability depends on ctx, so the result is a changed copy and the catalog's entry stays ready
// for other contexts. A missing registry or tool leaves the entry as it is, since there is nothing
// to ask for a reason.
Entry UseCapabilityTool::contextualEntry(const Context& ctx, const Entry& entry) const {
  if (entry.kind != kKindTool || entry.status != kStatusReady) return entry;
  std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return entry;
  tool::ToolPtr t = reg->Get(entry.tool_name);
  if (!t) return entry;
  std::string reason = tool::ContextualUnavailableReason(ctx, *t);
  if (reason.empty()) return entry;
  Entry out = entry;
  out.status = std::string(kStatusDisabled);
  out.failure_reason = std::move(reason);
  return out;
}

}  // namespace tw::capability
