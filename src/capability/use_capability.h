#pragma once

// use_capability: one tool with a fixed schema through which the model
// reaches a session's capabilities by a stable identifier. This build routes
// one capability, "session:tool_result" (reading back the complete text of a
// tool result that was shortened for the model), through the actions "call"
// and "inspect"; every other capability and action is refused as unknown.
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

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "capability/catalog.h"
#include "tool/tool.h"

namespace tw::plugin {
class Host;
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
  // "inspect" is a read-only, parallel-safe catalog read; anything else
  // runs alone.
  tool::CallClass ClassifyCall(std::string_view arguments) const override;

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

 private:
  FrontendParts parts_;  // fixed at construction
  mutable std::shared_mutex tool_result_mu_;
  mutable ToolResultTargetFn tool_result_session_;  // guarded by tool_result_mu_
  mutable std::shared_mutex mcp_list_mu_;
  mutable Observer mcp_list_observer_;  // guarded by mcp_list_mu_
};

}  // namespace tw::capability
