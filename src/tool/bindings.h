#pragma once

// The values the agent binds into a tool call's context, and the operations
// that set and read them. Each binding has its own private key; a value
// bound later in a chain of contexts hides an earlier one. Readers never
// fail: a missing binding reads as none, empty text or false. Contexts and
// bound values are shared between threads: a bound function must be safe
// to call from any thread.
//
// The presented-files collector is in registry.h.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace tw::tool {

// Progress reporting: each text becomes a progress event of the call.
using ProgressFunc = std::function<void(std::string_view text)>;
Context WithProgress(const Context& ctx, ProgressFunc fn);
// The bound function, or an empty one when none (or an empty one) is bound.
ProgressFunc ProgressFrom(const Context& ctx);

// Warnings for the person running the session: each becomes a notice event
// (code and text) in the run's output, outside the model's conversation.
using NoticeFunc = std::function<void(std::string_view code, std::string_view text)>;
Context WithNotice(const Context& ctx, NoticeFunc fn);
// The bound function, or an empty one when none (or an empty one) is bound.
NoticeFunc NoticeFrom(const Context& ctx);

// The user-approval channel for writes of managed configuration files.
Context WithConfigWriteApprover(const Context& ctx, std::shared_ptr<const ConfigWriteApprover> approver);
std::shared_ptr<const ConfigWriteApprover> ConfigWriteApproverFrom(const Context& ctx);

// The agent's context compressor (behind the compress tool).
Context WithContextCompressor(const Context& ctx, std::shared_ptr<ContextCompressor> compressor);
std::shared_ptr<ContextCompressor> ContextCompressorFromContext(const Context& ctx);

// The permission preset a run may not exceed: "read-only" <
// "workspace-write" < "danger-full-access".
Context WithExecutionCeiling(const Context& ctx, std::string preset);
std::string ExecutionCeiling(const Context& ctx);
// True when no ceiling is bound or preset is empty; otherwise both must be
// known preset names (exact) and preset's rank at most the ceiling's.
bool ExecutionPresetAllowed(const Context& ctx, std::string_view preset);

// The session's goal owner and the authority of the current turn.
struct GoalLifecycleBinding {
  std::shared_ptr<GoalLifecycleOwner> owner;
  GoalAuthority authority;
};
// A null owner returns ctx unchanged.
Context WithGoalLifecycle(const Context& ctx, std::shared_ptr<GoalLifecycleOwner> owner, GoalAuthority authority);
// Hides any goal lifecycle bound further out (subagents, planner runs).
Context WithoutGoalLifecycle(const Context& ctx);
// The binding when one with an owner is visible.
std::optional<GoalLifecycleBinding> GoalLifecycleFromContext(const Context& ctx);

// Safety intents for MCP calls, re-checked by the MCP tool at dispatch.
Context WithReaderExecutionIntent(const Context& ctx);
bool HasReaderExecutionIntent(const Context& ctx);
Context WithNonDestructiveMCPExecutionIntent(const Context& ctx);
bool HasNonDestructiveMCPExecutionIntent(const Context& ctx);

// Called by an MCP tool right before it sends a request to its server.
Context WithRemoteDispatchObserver(const Context& ctx, std::function<void()> observer);
void ObserveRemoteDispatch(const Context& ctx);

// The nesting depth of the subagent whose tools run under ctx (1 or more);
// 0, or a value of 0 or less, is a main agent. Bound by the agent package,
// read by tools that act for the agent's identity.
Context WithSubagentDepth(const Context& ctx, int depth);
int SubagentDepth(const Context& ctx);

// The recovery idempotency key of the call being run (64 hex digits, equal
// for every attempt of the same call on the same arguments in one turn).
Context WithRecoveryIdempotencyKey(const Context& ctx, std::string key);
// The bound key, or "".
std::string RecoveryIdempotencyKey(const Context& ctx);

// What a file tool is about to write, recorded for crash recovery.
struct FileWriteIntent {
  int version = 1;
  std::string path;          // as the tool was given it
  std::string host;          // the machine's host name
  std::string transport_id;  // the editor overlay's identity, when the write goes through one
  std::string route;         // "overlay" or "disk"
  std::string resolved_path;
  std::string before;  // digest of the content before
  std::string after;   // digest of the content after
  std::string encoding;
  bool existed = false;

  friend bool operator==(const FileWriteIntent&, const FileWriteIntent&) = default;
};
TW_JSON_RECORD(FileWriteIntent, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(host, "host"), TW_JSON_FIELD(transport_id, "transport_id", json::OmitEmpty),
               TW_JSON_FIELD(route, "route"), TW_JSON_FIELD(resolved_path, "resolved_path"),
               TW_JSON_FIELD(before, "before"), TW_JSON_FIELD(after, "after"), TW_JSON_FIELD(encoding, "encoding"),
               TW_JSON_FIELD(existed, "existed"));

using WriteIntentHook = std::function<Error(const FileWriteIntent&)>;
Context WithWriteIntentHook(const Context& ctx, WriteIntentHook hook);
bool HasWriteIntentHook(const Context& ctx);
// The hook's error, unchanged; no error without a hook. A writer that gets
// an error must not write.
Error RecordWriteIntent(const Context& ctx, const FileWriteIntent& intent);

// Through which the team tools reach the team service, bound after the
// tools exist. Safe for concurrent use; may be bound again.
class TeamLink {
 public:
  void Bind(std::shared_ptr<TeamDirectory> dir);
  // The bound directory, or null.
  std::shared_ptr<TeamDirectory> Directory() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<TeamDirectory> dir_;  // guarded by mu_
};

}  // namespace tw::tool
