#pragma once

// The capability proxy of a subagent: the use_capability front end a child
// agent sees. It stands in front of a real front end (a UseCapabilityTool of
// its own) and, when restricted, admits only the MCP servers and MCP tools
// the child's allowed-tools list names: every call is checked before it
// reaches the real front end, and the "list" and "search" output is filtered
// down to what the child may use, failing closed (unreadable or unencodable
// output becomes an empty result).
//
// Restricted or not, a call the front end resolves to a registered tool runs
// the tool of the child's own registry under the same name, or nothing when
// the child has no such tool: a child cannot reach through the proxy what
// its registry took away (job control, delegation) or left wrapped (its
// foreground-only shell).
//
// Also the per-agent copy of capability front ends. Threads: the proxy holds
// no lock; its sets never change after construction.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "capability/use_capability.h"
#include "tool/tool.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::capability {

using CapabilitySet = std::set<std::string, std::less<>>;

class restrictedCapabilityProxy final : public tool::Tool, public tool::CallResolver, public tool::BatchClassifier {
 public:
  // `allowed` absent: an unrestricted proxy (every capability passes the
  // check and discovery output is not filtered). `registry` is the child's
  // own registry, which holds this proxy.
  restrictedCapabilityProxy(tool::ToolPtr frontend, std::optional<CapabilitySet> allowed, CapabilitySet servers,
                            std::weak_ptr<const tool::Registry> registry);

  std::string Name() const override { return frontend_->Name(); }
  std::string Description() const override { return frontend_->Description(); }
  std::string Schema() const override { return frontend_->Schema(); }
  bool ReadOnly() const override { return frontend_->ReadOnly(); }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  Result<tool::ResolvedCall> ResolveCall(const Context& ctx, std::string_view arguments) const override;
  tool::CallClass ClassifyCall(std::string_view arguments) const override;

  // Refuses a call outside the allow-list: "invalid args: %w", "capability_id
  // is required", "capability %q is outside this subagent's allowed-tools".
  // "list", "search" and "session:tool_result" always pass.
  Error check(std::string_view arguments) const;
  // A new proxy over a per-agent copy of the front end with copies of both
  // sets; null when the front end cannot be copied.
  std::shared_ptr<restrictedCapabilityProxy> cloneForAgent() const;
  // Forwarded to the real front end.
  void bindToolResultSession(UseCapabilityTool::ToolResultTargetFn target) const;

  const tool::ToolPtr& frontend() const { return frontend_; }
  bool restricted() const { return allowed_.has_value(); }
  const std::optional<CapabilitySet>& allowed() const { return allowed_; }
  const CapabilitySet& servers() const { return servers_; }

 private:
  // The call with its target taken from the child's registry.
  tool::ResolvedCall childTarget(tool::ResolvedCall call) const;

  tool::ToolPtr frontend_;
  const tool::CallResolver* resolver_;
  std::optional<CapabilitySet> allowed_;
  CapabilitySet servers_;
  std::weak_ptr<const tool::Registry> registry_;
};

// The MCP servers an allow-list reaches: the server of every "mcp-server:"
// key, else of every "mcp-tool:" key.
CapabilitySet serversFromCapabilityAllowlist(const CapabilitySet& allowed);

// A list page reduced to the allowed servers' summaries and the session
// tool-result row; fail-closed texts for unreadable or unencodable pages.
std::string filterCapabilityListResult(std::string_view text, const CapabilitySet& servers);
// An empty list page with the note (a default note when blank).
std::string emptyCapabilityListResult(std::string_view note);
// A search result reduced to the allowed capabilities' hits; fail-closed
// texts for unreadable or unencodable results.
std::string filterCapabilitySearchResult(std::string_view text, const CapabilitySet& allowed);

// A per-agent copy of a capability front end: a restricted proxy's
// cloneForAgent, a new unbound UseCapabilityTool, or any other tool itself;
// null for none.
tool::ToolPtr cloneCapabilityFrontend(const tool::ToolPtr& frontend);

// Binds (or, with an empty function, unbinds) the tool-result conversation
// of a capability front end; false when the tool is none.
bool BindToolResultSession(const tool::ToolPtr& frontend, UseCapabilityTool::ToolResultTargetFn target);

}  // namespace tw::capability
