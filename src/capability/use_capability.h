#pragma once

// use_capability: one tool with a fixed schema through which the model
// reaches a session's capabilities by a stable identifier. This build routes
// one capability, "session:tool_result" (reading back the complete text of a
// tool result that was shortened for the model), through the actions "call"
// and "inspect"; every other capability and action is refused as unknown.
//
// The agent binds the capability to its current conversation with a
// factory of the target tool (the capability package does not know the
// agent's conversation). Threads: every operation may run on several tasks
// at once; the binding is guarded by its reader-writer lock.

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tool/tool.h"

namespace tw::capability {

inline constexpr std::string_view kToolResultCapability = "session:tool_result";

// The text of an error that marks a fault in the model's input; unwraps to
// the inner error (As<CapabilityInputError>).
struct CapabilityInputError {};
Error capabilityInputError(Error inner);

class UseCapabilityTool final : public tool::Tool, public tool::CallResolver, public tool::BatchClassifier {
 public:
  // Makes a new target tool over the agent's current conversation.
  using ToolResultTargetFn = std::function<tool::ToolPtr()>;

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

 private:
  mutable std::shared_mutex tool_result_mu_;
  mutable ToolResultTargetFn tool_result_session_;  // guarded by tool_result_mu_
};

}  // namespace tw::capability
