#pragma once

// Write access of tool calls: what a writing call declares it needs beyond
// the roots the session may already write, the gate that decides such
// requests, the agent's write services that hold it, the writer slot that
// keeps the parent's writes and writable sub-agents apart, and the binding
// of a sub-agent's tools to a copy of the parent's writable roots.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::mcpinteraction {
class Broker;
}  // namespace tw::mcpinteraction

namespace tw::agent {

class Asker;

// What a writing call asks of the write-access gate.
struct WriteAccessCheck {
  std::string tool;     // the call's permission name
  std::string subject;  // what the rules match: a shell command, else the argument text
  std::string args;     // the permission-level arguments (raw JSON)
  bool read_only = false;
  tool::WriteAccessDeclaration declaration;
  bool expandable = false;  // the agent may ask the user to widen its roots
};

// The gate's answer. An allowed call may carry extra roots and a preset for
// its own execution only, and may skip the ordinary permission check.
struct WriteAccessDecision {
  bool allow = false;
  std::string reason;  // shown when refused
  std::vector<std::string> per_call_roots;
  bool skip_ordinary_gate = false;
  std::string permission_preset;
};

// Decides write-access requests (the session controller installs one when
// approvals are interactive or headless). May be asked several checks at
// once from the calls of a parallel batch.
class WriteAccessGate {
 public:
  virtual ~WriteAccessGate() = default;
  virtual Result<WriteAccessDecision> CheckWriteAccess(const Context& ctx, const WriteAccessCheck& check) = 0;
};

// What a writer claims: the whole workspace, or the tree under one root.
struct WritePathSet {
  bool whole_workspace = false;
  std::string workspace_root;
};

// The refusal for an agent that may not widen its roots: "this sub-agent
// cannot expand write access. …" and, when dirs is not empty, " Needed
// directories: " and the directories joined by ", ".
std::string SubagentWriteAccessMessage(const std::vector<std::string>& dirs);

// The registry whose every tool is bound to a copy of the set's current
// roots, and that copy; with either absent both come back unchanged. A
// sub-agent shell wrapper keeps its wrapper around the bound inner tool.
std::pair<std::shared_ptr<tool::Registry>, std::shared_ptr<sandbox::WritableRootSet>> BindChildWriteRoots(
    const std::shared_ptr<tool::Registry>& registry, const std::shared_ptr<sandbox::WritableRootSet>& roots);

// The agent's write services, set once by the controller and read by every
// call; the lock only makes a late swap safe.
struct writeServices {
  mutable std::shared_mutex mu;
  std::shared_ptr<WriteAccessGate> gate;                      // guarded by mu
  std::shared_ptr<sandbox::WritableRootSet> roots;            // guarded by mu
  std::function<std::string()> preset_provider;               // guarded by mu
  std::shared_ptr<const tool::ConfigWriteApprover> approver;  // guarded by mu
  std::shared_ptr<Asker> asker;                               // guarded by mu; none: the options' asker
  std::shared_ptr<mcpinteraction::Broker> broker;             // guarded by mu
};

}  // namespace tw::agent
