#pragma once

// The spawn_agents tool: one to eight self-contained tasks, each run by the
// session's SubagentRunner in a fresh child on its own thread; read-only
// tasks side by side, writable tasks one after another in task order. The
// answer is one compact {"agents":[...]} document with a bounded result per
// task. Every task thread is joined before Execute returns.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::agent {

class SubagentRunner;
struct ProfileExecSpec;

class Spawner : public tool::Tool, public tool::PlanModeClassifier, public tool::DetailedExecutor {
 public:
  // The runner is held weakly: it holds the parent's registry, which holds
  // this tool; its owner (the runtime) keeps it alive.
  explicit Spawner(std::weak_ptr<const SubagentRunner> runner) : runner_(std::move(runner)) {}

  std::string Name() const override { return "spawn_agents"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  // The result document, and the cancellation error beside it when the
  // call was cancelled.
  tool::DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const override;
  std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view) const override { return nullptr; }

  // The decoded tasks' titles and texts and one checked spec per task.
  struct spawnTask {
    std::string title;
    std::string task;
    std::string profile;
    bool read_only = false;
    bool has_tools = false;
    std::vector<std::string> tools;
  };
  struct prepared {
    std::vector<spawnTask> tasks;
    std::vector<ProfileExecSpec> specs;
  };
  Result<prepared> prepareTasks(const Context& ctx, std::string_view arguments) const;

  std::shared_ptr<const SubagentRunner> runner() const { return runner_.lock(); }

 private:
  std::weak_ptr<const SubagentRunner> runner_;
};

std::shared_ptr<Spawner> NewSpawner(std::weak_ptr<const SubagentRunner> runner);

// The group status of a call's results: "cancelled" for a cancelled call
// or when every task was cancelled, else "failed" when none completed,
// "partial" when some did not, "completed" otherwise.
std::string spawnGroupStatus(const std::vector<std::string>& statuses, bool cancelled_call);

// The longest prefix (cut by quarters at character starts) whose JSON
// string form fits the budget.
std::string boundedJSONText(std::string_view text, size_t budget);
// The leading paths whose JSON forms plus separators fit the budget, and
// whether any was left out.
std::pair<std::vector<std::string>, bool> boundedPathList(const std::vector<std::string>& paths, size_t budget);

}  // namespace tw::agent
