#pragma once

// What a sub-agent is given to work with: its own tool registry cut from the
// parent's (writable or read-only), the foreground-only shell of a writable
// child and the writable roots bound into a writable child's tools.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent_outcome.h"
#include "agent/tool_call.h"
#include "base/context.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

class SubagentRun;
class SubagentStore;

// The writable child's shell: the inner shell tool limited to foreground
// commands. A call with "run_in_background" true is refused with a
// BlockedError; every other call runs the inner tool unchanged.
class foregroundOnlyBash final : public tool::Tool, public tool::WriteAccessDeclarer {
 public:
  explicit foregroundOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  bool ReadOnly() const override;
  // The inner tool's declaration when it declares write access; an empty
  // declaration otherwise.
  Result<tool::WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const override;

  const tool::ToolPtr& inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// The read-only child's shell: the inner shell tool limited to commands the
// permission layer classifies as read-only; any other call is refused with
// a BlockedError and runs nothing.
class readOnlyBash final : public tool::Tool {
 public:
  explicit readOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  bool ReadOnly() const override { return true; }

  const tool::ToolPtr& inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// A new registry of the parent's tools of the allowed names (all of them for
// an empty list; patterns expanded, shell names meaning the parent's shell)
// in the list's order, without the denied names and capability identifiers.
std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* parent, const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& denied);
// The tools of a read-only child's run: read-only, not destructive, MCP tools
// only of authorised servers, and a tool that may change the host only when
// it is such an MCP tool (its server may start).
std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* registry);
// The planner's tools: "use_capability" always, no direct MCP tools, and
// every other read-only tool that is neither destructive nor changes the host.
std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* registry);

// The registry of a writable child at `depth`: the parent's tools of the
// allowed names (all of them for an empty list), without the tools a child
// may not use and without direct MCP tools, its shell wrapped in
// foregroundOnlyBash. Shell names in the list mean the parent's shell.
std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(const tool::Registry* parent,
                                                                        const std::vector<std::string>& allowed,
                                                                        int depth);
// The registry of a read-only child: only the allowed tools that answer
// ReadOnly true, without MCP tools and without the tools a child may not use;
// its shell wrapped in readOnlyBash.
std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(const tool::Registry* parent,
                                                                                const std::vector<std::string>& allowed,
                                                                                int depth);

// What a sub-agent profile grants.
struct CapabilityGrant {
  bool read_only = false;
  bool allow_no_tools = false;
  std::vector<std::string> call_tools;
  std::vector<std::string> profile_tools;
  std::vector<std::string> write_paths;
};
struct ProfileExecSpec {
  CapabilityGrant grant;
};

// The part of the sub-agent runner that cuts a child's tools.
class SubagentRunner {
 public:
  SubagentRunner(std::shared_ptr<tool::Registry> parent, std::shared_ptr<sandbox::WritableRootSet> roots,
                 std::shared_ptr<SubagentStore> store = nullptr)
      : parent_(std::move(parent)), roots_(std::move(roots)), store_(std::move(store)) {}

  struct childTools {
    std::shared_ptr<tool::Registry> registry;
    std::shared_ptr<sandbox::WritableRootSet> roots;  // none for a read-only child
  };
  // A read-only grant gets the read-only registry and no roots; one holding
  // no tool fails with "no read-only tools available for this sub-agent"
  // unless the grant allows no tools. A writable grant gets the writable
  // registry bound to a copy of the runner's roots.
  Result<childTools> buildSubagentRegistry(const std::vector<std::string>& allowed, int depth,
                                           const ProfileExecSpec& run_spec) const;

  // The result text of a failed run with its outcome persisted; the error
  // carries the SubagentRunError, joined with the store's error when saving
  // failed.
  std::pair<std::string, Error> FailedSubagentResult(SubagentRun* run, const Error& err) const;
  // Ends a run: closes its transcript, persists "completed" when all went
  // well (a failure to do so fails the run), and releases it on every path.
  std::pair<std::string, Error> finishSubagentRun(SubagentRun* run, std::string_view output, Error err) const;

 private:
  std::shared_ptr<tool::Registry> parent_;
  std::shared_ptr<sandbox::WritableRootSet> roots_;
  std::shared_ptr<SubagentStore> store_;
};

}  // namespace tw::agent
