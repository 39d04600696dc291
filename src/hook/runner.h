#pragma once

// The Runner: how the rest of the system fires lifecycle hooks. Runtime
// assembly builds one per runtime from the hooks Load resolved; the agent
// calls it around tool calls, after reasoning, before compaction and when a
// subagent stops; the session controller at session start and end, prompt
// submission, turn end, permission prompts and notifications. Each entry
// point builds the event's payload, runs the event's hooks (Run), reports
// every hook that did not pass through the notify callback (one line per
// hook, FormatOutcome) and condenses the outcomes into what its caller needs.
//
// Thread-safe: entry points may run from several threads at once. The hook
// list, directory, spawner and callback never change after construction;
// the session identifier sits behind a lock. The callback may be called from
// several threads at once. A runner without hooks returns from every entry
// point at once, building nothing.
//
// Copies (ForSession, ForRole, WithoutCwdCommandSearch) share the hooks, the
// spawner, the callback and the group of background hooks; that group is
// joined when the last copy goes away (or by Close).

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/run.h"
#include "hook/settings.h"

namespace tw {
class WaitGroup;
}  // namespace tw

namespace tw::hook {

// One line per hook that did not pass: "hook [<scope>/<event>] <command> —
// <decision>[ (output truncated)][: <detail>]".
std::string FormatOutcome(const Outcome& outcome);

using NotifyFunc = std::function<void(const std::string& line)>;

// A permission decision of the PermissionRequest hooks.
enum class PermissionDecision { kNone, kDeny, kAllow };

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  struct Blocked {
    bool blocked = false;
    std::string reason;  // the reported "block" line
  };
  struct Permission {
    PermissionDecision decision = PermissionDecision::kNone;
    std::string reason;
  };

  // The working directory becomes every payload's cwd and the default
  // directory of every hook. No spawner: DefaultSpawner.
  static std::shared_ptr<Runner> New(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner,
                                     NotifyFunc notify);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void SetSessionID(std::string id);
  // The identifier payloads carry: a role copy's is "<parent's>:<role>"
  // (the role alone when the parent has none).
  std::string currentSessionID() const;
  std::shared_ptr<Runner> ForSession(std::string id) const;
  std::shared_ptr<Runner> ForRole(std::string role) const;
  // A copy bound to the current identifier whose spawner adds
  // NoDefaultCurrentDirectoryInExePath=1 to every hook's environment.
  std::shared_ptr<Runner> WithoutCwdCommandSearch() const;
  // Waits for the background hooks started so far.
  void Close();

  const std::vector<ResolvedHook>& Hooks() const { return *hooks_; }
  bool Enabled() const { return !hooks_->empty(); }
  bool Has(std::string_view event) const;
  bool HasPostLLMCall() const { return has_post_llm_call_; }
  bool ToolMutationHooksEnabled() const { return tool_mutation_hooks_; }

  Blocked PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) const;
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result) const;
  void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result,
                          const Error& err) const;
  Permission PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                               std::string_view args) const;
  Blocked PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) const;
  void Stop(const Context& ctx, std::string_view last_assistant, int64_t turn) const;
  void StopResult(const Context& ctx, std::string_view last_assistant, int64_t turn, const Error& err) const;
  std::vector<std::string> SessionStart(const Context& ctx, const std::vector<std::string>& sources = {}) const;
  void SessionEnd(const Context& ctx, const std::vector<std::string>& reasons = {}) const;
  void SubagentStop(const Context& ctx, std::string_view result) const;
  void Notification(const Context& ctx, std::string_view message, const std::vector<std::string>& types = {}) const;
  // The first passing hook's non-empty output replaces the reasoning.
  std::string PostLLMCall(const Context& ctx, std::string_view reasoning, int64_t turn) const;
  // The non-empty outputs of every hook, one per line.
  std::string PreCompact(const Context& ctx, std::string_view trigger) const;

 private:
  struct Shared;
  explicit Runner(std::shared_ptr<Shared> shared);

  Payload payload(std::string_view event) const;
  RunResult run(const Context& ctx, const Payload& p) const;
  RunResult runOnly(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Payload& p) const;
  Blocked handle(const RunResult& result) const;
  std::vector<std::string> additionalContexts(const RunResult& result) const;
  std::vector<ResolvedHook> nativeHooks(std::string_view event) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::vector<ResolvedHook>> hooks_;
  bool has_post_llm_call_ = false;
  bool tool_mutation_hooks_ = false;
  mutable std::shared_mutex mu_;
  std::string session_id_;  // guarded by mu_
  std::shared_ptr<const Runner> parent_;
  std::string role_;
};

// The runner's hooks as a value that may be absent.
using RunnerPtr = std::shared_ptr<Runner>;

}  // namespace tw::hook
