#pragma once

// use_capability: one tool with a fixed schema through which the model
// reaches a session's capabilities (skills, registered tools, MCP tools and
// MCP servers) by a stable identifier, so that the tool list the provider
// sees never changes when servers connect or skills appear. Its actions:
// list, search and inspect read the catalog (use_capability_discovery.cpp,
// use_capability_search.cpp; they never start a server), call resolves an
// identifier to a target tool (use_capability_resolve.cpp; MCP targets and
// on-demand connects in use_capability_mcp.cpp) and decline records why a
// preferred capability is not used. "session:tool_result" reads back the
// complete text of a tool result that was shortened for the model.
//
// Every call is turned into a resolved call that the agent's tool pipeline
// dispatches through its permission, plan-mode, sandbox, write-path and
// lease checks. Execute, which runs a target without those checks, refuses
// every target that is not read-only.
//
// Each instance is a front end of the proxy. One made by the MCP capability
// runtime (NewFrontend) shares the runtime's host, life context, registry,
// catalog function and live MCP tool lists and carries its own ledger and
// audit; a default-made one is detached (no runtime, a state of its own).
//
// The agent binds the capability to its current conversation with a
// factory of the target tool (the capability package does not know the
// agent's conversation), and binds an observer of MCP tool-list fetches.
// Threads: every operation may run on several tasks at once; each binding
// is guarded by its own reader-writer lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "capability/catalog.h"
#include "tool/tool.h"

namespace tw {
class Clock;
}  // namespace tw
namespace tw::event {
class Sink;
}  // namespace tw::event
namespace tw::plugin {
class Host;
struct Spec;
struct CachedTool;
}  // namespace tw::plugin
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::capability {

class Audit;
class Ledger;
class MCPCapabilityRuntime;
class MCPProxySharedState;
struct MCPListObservation;
struct MCPRuntimeServer;
struct useCapabilityArgs;

// What an agent looks for on its use_capability tool: a place to bind the
// observer of MCP tool-list fetches, and the activation of the front end
// for the span of one tool loop (the returned step ends it).
class MCPListObserverBinder {
 public:
  using Observer = std::function<void(const MCPListObservation&)>;
  virtual ~MCPListObserverBinder() = default;
  virtual void bindMCPListObserver(Observer observer) const = 0;
};
class MCPListObserverActivator {
 public:
  virtual ~MCPListObserverActivator() = default;
  virtual std::function<void()> activateMCPListObserver() const = 0;
};

// The pipeline's argument check of a target before an on-demand MCP call
// runs it: a message when the arguments do not fit.
using DispatchValidator = std::function<std::optional<std::string>(const tool::ToolPtr& target, std::string_view args,
                                                                   std::string_view capability_id)>;

// The collaborators of one front end; any may be absent. The registry,
// which usually holds the front end itself, is held weakly.
struct FrontendParts {
  std::shared_ptr<plugin::Host> host;
  Context life;
  std::shared_ptr<MCPCapabilityRuntime> runtime;
  std::weak_ptr<tool::Registry> registry;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<Audit> audit;
  std::function<Catalog()> catalog;
  // Absent: the front end gets a state of its own.
  std::shared_ptr<MCPProxySharedState> state;
  // The servers known without a runtime (absent: none).
  std::shared_ptr<const std::vector<plugin::Spec>> specs;
  // The clock of the bounded connect wait; null: the real clock.
  Clock* clock = nullptr;
  // Absent: the tool package's schema validation with a plain message.
  DispatchValidator validate;
};

inline constexpr std::string_view kToolResultCapability = "session:tool_result";

// The text of an error that marks a fault in the model's input; unwraps to
// the inner error (As<CapabilityInputError>).
struct CapabilityInputError {};
Error capabilityInputError(Error inner);

class UseCapabilityTool final : public tool::Tool,
                                public tool::CallResolver,
                                public tool::BatchClassifier,
                                public MCPListObserverBinder,
                                public MCPListObserverActivator,
                                public std::enable_shared_from_this<UseCapabilityTool> {
 public:
  // Makes a new target tool over the agent's current conversation.
  using ToolResultTargetFn = std::function<tool::ToolPtr()>;

  // A detached front end.
  UseCapabilityTool();
  explicit UseCapabilityTool(FrontendParts parts);
  ~UseCapabilityTool() override;

  std::string Name() const override { return "use_capability"; }
  std::string Description() const override;
  std::string Schema() const override;
  // The proxy itself never writes; its targets pass the pipeline's checks.
  bool ReadOnly() const override { return true; }
  // Resolves and runs in one step.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  // The resolved call the pipeline dispatches; an error means no dispatch.
  Result<tool::ResolvedCall> ResolveCall(const Context& ctx, std::string_view arguments) const override;
  // Discovery is a read-only, parallel-safe catalog read; a call has the
  // class of its target; anything else runs alone.
  tool::CallClass ClassifyCall(std::string_view arguments) const override;

  // One "capability_proxy_audit" notice for a call with a target name.
  static void EmitProxyAudit(event::Sink* sink, const tool::ResolvedCall& call, std::string_view call_id = {});
  // A ready registered tool that is unavailable in ctx becomes "disabled"
  // with the reason; every other entry comes back unchanged.
  Entry contextualEntry(const Context& ctx, const Entry& entry) const;
  // The live tool lists of every server connected through the proxy.
  std::optional<CachedTools> ConnectedProxyTools() const;

  // Binds (or, with an empty function, unbinds) the conversation of the
  // tool-result capability.
  void bindToolResultSession(ToolResultTargetFn target) const;
  // A new target over the bound conversation, or null when unbound.
  tool::ToolPtr currentToolResultTarget() const;
  // The resolved call of "session:tool_result" with the capability's
  // arguments, read-only; without a binding an error.
  Result<tool::ResolvedCall> resolveSessionToolResult(std::string_view arguments, tool::ResolvedCall call) const;
  // The capability's description for "inspect" (two-space indented JSON,
  // keys sorted); without a binding an error.
  Result<std::string> inspectSessionToolResult() const;

  // Stores (replacing any earlier) or, with an empty function, clears the
  // observer of MCP tool-list fetches.
  void bindMCPListObserver(Observer observer) const override;
  // Reports one fetch to the bound observer (called outside the lock); no
  // observer, nothing happens.
  void observeMCPList(const MCPListObservation& observation) const;
  // Counts this front end active with its runtime until the returned step
  // runs (once); without a runtime a step that does nothing.
  std::function<void()> activateMCPListObserver() const override;
  // Why the (not enabled) server cannot be used: without a runtime
  // "disabled in this session", else "not registered in this session" or
  // the off message of its recorded decision. The name is quoted as passed.
  std::string serverUnavailableReason(std::string_view server) const;
  // A new front end for another agent: the same host, life context,
  // runtime, registry, catalog function and shared state, no ledger, no
  // audit, and no binding.
  std::shared_ptr<UseCapabilityTool> cloneForAgent() const;

  const std::shared_ptr<plugin::Host>& host() const { return parts_.host; }
  const Context& lifeContext() const { return parts_.life; }
  const std::shared_ptr<MCPCapabilityRuntime>& runtime() const { return parts_.runtime; }
  std::shared_ptr<tool::Registry> registry() const { return parts_.registry.lock(); }
  const std::shared_ptr<Ledger>& ledger() const { return parts_.ledger; }
  const std::shared_ptr<Audit>& audit() const { return parts_.audit; }
  const std::function<Catalog()>& catalog() const { return parts_.catalog; }
  const std::shared_ptr<MCPProxySharedState>& sharedState() const { return parts_.state; }

  // --- MCP targets (use_capability_mcp.cpp)
  // Releases the hold on the runtime's dispatch lock (once); does nothing
  // when no hold was taken.
  using Release = std::function<void()>;
  struct AuthorizedServer {
    Release release;
    std::shared_ptr<plugin::Spec> spec;  // the authorised spec copy
  };
  // With a runtime, holds its dispatch lock in read mode on success until
  // release runs.
  Result<AuthorizedServer> lockAuthorizedRuntimeServer(const Context& ctx, std::string_view server) const;
  Error withRuntimeBoundMCP(const Context& ctx, std::string_view server, const tool::Tool* target,
                            const std::function<Error()>& work) const;
  // Connects the server when needed, waiting at most 5 s. A connect's
  // tool-list observation goes to *deferred when given (for the caller to
  // report once it let go of the dispatch lock: observers emit events).
  Result<std::vector<tool::ToolPtr>> ensureServerToolsForSpec(
      const Context& ctx, std::string_view server, const plugin::Spec& spec,
      std::optional<MCPListObservation>* deferred = nullptr) const;
  Result<std::vector<tool::ToolPtr>> serverTools(const Context& ctx, std::string_view server) const;
  Result<std::vector<tool::ToolPtr>> serverToolsForSpec(const Context& ctx, std::string_view server,
                                                        const plugin::Spec& spec) const;
  bool specFor(std::string_view server, plugin::Spec& out) const;
  std::vector<MCPRuntimeServer> configuredServers() const;
  // "mcp-tool:<server>/<rest>" for a model tool name "mcp__<server>__<rest>"
  // of a configured server (the longest prefix wins); none otherwise.
  std::optional<std::string> configuredMCPToolID(std::string_view name) const;
  // The ready call of an MCP tool whose server is not connected: a target
  // that connects it when it runs.
  tool::ResolvedCall resolveUnconnectedMCPCall(std::string_view capability_id, std::string_view args,
                                               std::string_view server, tool::ResolvedCall call,
                                               const plugin::Spec& spec, std::string_view raw_tool,
                                               std::string_view model_name) const;

  // --- discovery (use_capability_discovery.cpp, use_capability_search.cpp)
  Result<std::string> listCapabilitiesPage(const Context& ctx, int64_t limit, std::string_view cursor) const;
  Result<std::string> listServers() const;
  Result<std::string> inspect(const Context& ctx, std::string_view capability_id) const;
  Result<std::string> listServerTools(const Context& ctx, std::string_view server) const;
  Result<std::string> listServerToolsForSpec(const Context& ctx, std::string_view server,
                                             const plugin::Spec& spec) const;
  // The text and the number of hits kept.
  Result<std::pair<std::string, int64_t>> searchCapabilities(const Context& ctx, std::string_view query,
                                                             int64_t limit) const;
  // The locally known tools of a server and where they came from
  // ("shared_host", "disk_cache" or "").
  std::pair<std::vector<plugin::CachedTool>, std::string> localMCPTools(std::string_view server) const;
  bool localMCPTool(std::string_view server, std::string_view raw_tool, plugin::CachedTool& out,
                    std::string& source) const;
  // The MCP tool schemas known locally, keyed by server, "\0" and raw name.
  std::map<std::string, plugin::CachedTool, std::less<>> mcpSearchSchemaIndex() const;
  std::string hostProfile() const;
  std::optional<std::string> validateBeforeDispatch(const tool::ToolPtr& target, std::string_view args,
                                                    std::string_view capability_id) const;
  tool::ToolPtr makeRuntimeBoundMCPTool(tool::ToolPtr target, std::string_view server, bool authorized) const;
  tool::ToolPtr makeOnDemandMCPConnect(const plugin::Spec& spec, std::string_view server) const;
  void recordMCPList(std::string_view server, std::string_view source, std::string_view trigger, int64_t duration_ms,
                     int64_t tool_count, int64_t schema_bytes, bool network,
                     std::optional<MCPListObservation>* deferred = nullptr) const;

 private:
  // This front end as a shared pointer (bare when not made by one).
  std::shared_ptr<const UseCapabilityTool> self() const;
  Result<tool::ResolvedCall> resolveDecline(const useCapabilityArgs& args, std::string_view id,
                                            tool::ResolvedCall call) const;
  Result<tool::ResolvedCall> resolveDiscovery(const Context& ctx, std::string_view action, std::string_view id,
                                              const useCapabilityArgs& args, tool::ResolvedCall call) const;
  tool::CallClass classifyCapabilityTarget(std::string_view id, std::string_view args) const;
  // --- call resolution (use_capability_resolve.cpp)
  Result<tool::ResolvedCall> resolveCall(const Context& ctx, std::string_view id, std::string_view args,
                                         tool::ResolvedCall call) const;
  Result<tool::ResolvedCall> resolveRegistryTool(const Context& ctx, std::string_view name, std::string_view ledger_id,
                                                 std::string_view args, tool::ResolvedCall call) const;
  Result<tool::ResolvedCall> resolveSkillCall(std::string_view name, std::string_view id, std::string_view args,
                                              tool::ResolvedCall call) const;
  Result<tool::ResolvedCall> resolveServerConnect(const Context& ctx, std::string_view server,
                                                  tool::ResolvedCall call) const;
  tool::ResolvedCall resolveUnavailable(std::string_view ledger_id, std::string_view target_name,
                                        std::string_view reason, tool::ResolvedCall call) const;

  FrontendParts parts_;  // fixed at construction
  mutable std::shared_mutex tool_result_mu_;
  mutable ToolResultTargetFn tool_result_session_;  // guarded by tool_result_mu_
  mutable std::shared_mutex mcp_list_mu_;
  mutable Observer mcp_list_observer_;  // guarded by mcp_list_mu_
};

}  // namespace tw::capability
