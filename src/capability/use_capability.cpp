#include "capability/use_capability.h"

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"

namespace tw::capability {

namespace {

struct useCapabilityArgs {
  std::string action;
  std::string capability_id;
  std::string query;
  int64_t limit = 0;
  std::string cursor;
  json::RawMessage arguments;
  std::string reason;
};
TW_JSON_FIELDS(useCapabilityArgs, TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(capability_id, "capability_id"),
               TW_JSON_FIELD(query, "query"), TW_JSON_FIELD(limit, "limit"), TW_JSON_FIELD(cursor, "cursor"),
               TW_JSON_FIELD(arguments, "arguments"), TW_JSON_FIELD(reason, "reason"));

struct parsedArgs {
  std::string action;
  std::string capability_id;
  useCapabilityArgs record;
};

constexpr std::string_view kMCPArgumentsError =
    "arguments for an MCP tool must be a JSON object; arrays, scalars, malformed JSON, and nested JSON strings are "
    "not supported";

Result<std::string> normalizeMCPToolArguments(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return std::string("{}");
  if (HasPrefix(text, "{")) {
    Result<json::Value> v = json::Value::Parse(text);
    if (v.ok() && v->IsObject()) return std::string(text);
  }
  return Error::New(std::string(kMCPArgumentsError));
}

Result<parsedArgs> parseUseCapabilityArgs(std::string_view arguments) {
  parsedArgs p;
  if (Error err = json::UnmarshalInto(arguments, p.record)) return Errorf("invalid args: %w", err);
  p.action = ToLowerASCII(TrimSpace(p.record.action));
  p.capability_id = std::string(TrimSpace(p.record.capability_id));
  const int64_t limit = p.record.limit;
  if (limit < 0 || (p.action == "search" && limit > 8) || (p.action == "list" && limit > 100)) {
    return Error::New("limit must be 1..8 for search or 1..100 for list when provided");
  }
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
    std::shared_lock lock(mcp_list_mu_);
    observer = mcp_list_observer_;
  }
  if (observer) observer(observation);
}

std::function<void()> UseCapabilityTool::activateMCPListObserver() const {
  if (!parts_.runtime) return [] {};
  return parts_.runtime->activateFrontend(this);
}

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

tool::ToolPtr UseCapabilityTool::currentToolResultTarget() const {
  std::shared_lock lock(tool_result_mu_);
  if (!tool_result_session_) return nullptr;
  return tool_result_session_();
}

Result<tool::ResolvedCall> UseCapabilityTool::resolveSessionToolResult(std::string_view arguments,
                                                                       tool::ResolvedCall call) const {
  tool::ToolPtr target = currentToolResultTarget();
  if (!target) return unavailableWithoutSession();
  call.target_name = target->Name();
  call.target = std::move(target);
  call.args = std::string(arguments);
  call.read_only = true;
  return call;
}

Result<std::string> UseCapabilityTool::inspectSessionToolResult() const {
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

Result<tool::ResolvedCall> UseCapabilityTool::ResolveCall(const Context&, std::string_view arguments) const {
  Result<parsedArgs> parsed = parseUseCapabilityArgs(arguments);
  if (!parsed.ok()) return capabilityInputError(parsed.error());
  const parsedArgs& p = *parsed;
  tool::ResolvedCall call;
  call.display_name = "use_capability";
  call.proxy_action = p.action;
  call.capability_id = p.capability_id;
  call.args = p.record.arguments.str();
  if (p.action == "call") {
    if (p.capability_id.empty()) return capabilityInputError(Error::New("capability_id is required for action=call"));
    if (p.capability_id == kToolResultCapability) {
      std::string args = call.args;
      return resolveSessionToolResult(args, std::move(call));
    }
    return capabilityInputError(Errorf("unknown capability %q", p.capability_id));
  }
  if (p.action == "inspect") {
    if (p.capability_id != kToolResultCapability) {
      return capabilityInputError(Errorf("unknown capability %q", p.capability_id));
    }
    TW_ASSIGN_OR_RETURN(std::string text, inspectSessionToolResult());
    call.skip_execute = true;
    call.read_only = true;
    call.result = std::move(text);
    return call;
  }
  if (p.action == "list" || p.action == "search" || p.action == "decline") {
    return capabilityInputError(Errorf("action %q is not available here; use inspect or call", p.action));
  }
  return capabilityInputError(
      Errorf("unknown action %q; use list, search, inspect, call, or decline", p.record.action));
}

Result<std::string> UseCapabilityTool::Execute(const Context& ctx, std::string_view arguments) const {
  TW_ASSIGN_OR_RETURN(tool::ResolvedCall call, ResolveCall(ctx, arguments));
  if (call.skip_execute) {
    if (call.commit) TW_TRY(call.commit());
    return call.result;
  }
  if (call.unavailable) return Errorf("capability unavailable: %s", call.unavailable_reason);
  if (!call.target) return Errorf("no target tool resolved for %s", call.capability_id);
  return call.target->Execute(ctx, call.args);
}

tool::CallClass UseCapabilityTool::ClassifyCall(std::string_view arguments) const {
  Result<parsedArgs> parsed = parseUseCapabilityArgs(arguments);
  tool::CallClass c;
  if (!parsed.ok()) return c;
  if (parsed->action == "list" || parsed->action == "search" || parsed->action == "inspect") {
    c.known = c.read_only = c.parallel_safe = true;
    c.resource_key = "capability-catalog";
    c.generation = "use-capability-v2";
  }
  return c;
}

}  // namespace tw::capability
