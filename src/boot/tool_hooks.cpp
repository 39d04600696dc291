/*
 * Adapts the hook runner to the interfaces the agent calls. Each call is passed straight on to the
 * shared runner, and the adapter adds no state or decisions of its own.
 */
#include "boot/tool_hooks.h"

#include "agent/services.h"
#include "hook/runner.h"

namespace tw::boot {

namespace {

// Answers both agent interfaces from one object. The factory returns it as ToolHooks, so the
// mutation question is not part of the returned type.
class runnerToolHooks : public agent::ToolHooks, public agent::toolMutationHookReporter {
 public:
  explicit runnerToolHooks(std::shared_ptr<hook::Runner> runner) : runner_(std::move(runner)) {}

  PreResult PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) override {
    hook::Runner::Blocked b = runner_->PreToolUse(ctx, tool, args);
    // Repacks the runner's verdict into the agent's type; the reason is moved, as b is not used
    // again.
    return PreResult{b.blocked, std::move(b.reason)};
  }
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result) override {
    runner_->PostToolUse(ctx, tool, args, result);
  }
  void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result,
                          const Error& err) override {
    runner_->PostToolUseFailure(ctx, tool, args, result, err);
  }
  void SubagentStop(const Context& ctx, std::string_view result) override { runner_->SubagentStop(ctx, result); }
  std::string PreCompact(const Context& ctx, std::string_view trigger) override {
    return runner_->PreCompact(ctx, trigger);
  }
  bool HasPostLLMCall() const override { return runner_->HasPostLLMCall(); }
  std::string PostLLMCall(const Context& ctx, std::string_view reasoning, int64_t turn) override {
    return runner_->PostLLMCall(ctx, reasoning, turn);
  }
  bool ToolMutationHooksEnabled() const override { return runner_->ToolMutationHooksEnabled(); }

 private:
  std::shared_ptr<hook::Runner> runner_;
};

}  // namespace

// The runner must not be null: the methods dereference it without a check.
std::shared_ptr<agent::ToolHooks> NewToolHooks(std::shared_ptr<hook::Runner> runner) {
  return std::make_shared<runnerToolHooks>(std::move(runner));
}

}  // namespace tw::boot
