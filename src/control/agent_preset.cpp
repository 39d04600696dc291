// The agent preset of the session: the lock that keeps a session that has
// run a turn on its preset, and the adoption of the controller's preset by
// a session that is published into it before its first turn.

#include "agent/agent.h"
#include "base/json.h"
#include "base/log.h"
#include "control/controller.h"
#include "session/projection.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

const Error kErrAgentPresetLocked = Error::New("agent preset is locked once a session has run a turn");

std::string presetName(const std::string& preset) {
  return preset.empty() ? std::string("default") : preset;
}

}  // namespace

std::string Controller::AgentPreset() const {
  std::lock_guard lock(mu_);
  return agent_preset_;
}

Error Controller::checkAgentPresetLock(const session::Projection& p) const {
  const std::string preset = AgentPreset();
  if (presetName(preset) == presetName(p.agent_preset) || !p.HasTurns()) return Error();
  return Errorf("%w: session uses %q, this agent is %q", kErrAgentPresetLocked, presetName(p.agent_preset),
                presetName(preset));
}

Result<std::shared_ptr<session::PreparedBatch>> Controller::prepareAgentPresetPublication(
    const Context& ctx, const std::shared_ptr<session::Runtime>& runtime, const session::Projection& p) {
  TW_TRY(checkAgentPresetLock(p));
  const std::string preset = AgentPreset();
  // No preset and "default" are one preset: nothing to adopt.
  if (presetName(preset) == presetName(p.agent_preset)) return std::shared_ptr<session::PreparedBatch>();
  session::Batch batch;
  batch.operation_id = "agent-preset:" + agent::NewMessageID();
  batch.turn_id = p.turn_id;
  session::Event e;
  e.kind = "session/agent-preset";
  e.payload = json::RawMessage("{\"preset\":" + json::Quote(preset) + "}");
  batch.events.push_back(std::move(e));
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared,
                      runtime->Session()->PrepareBatchContext(ctx, batch.operation_id, batch));
  return std::make_shared<session::PreparedBatch>(std::move(prepared));
}

// Commits the prepared adoption under the controller's authority when it
// owns the runtime, takes the runtime's execution and commits when no one
// holds it, or parks the batch until the execution is activated. The
// batch is consumed in every case; the generation taken, or 0.
Result<uint64_t> Controller::acceptAgentPresetPublication(const std::shared_ptr<session::Runtime>& runtime,
                                                          std::shared_ptr<session::PreparedBatch> batch) {
  if (!batch) return uint64_t{0};
  const uint64_t generation = execution_generation_.load();
  if (generation != 0 && runtime->OwnsExecution(generation)) {
    Result<session::Commit> c = runtime->CommitPreparedForExecution(generation, *batch);
    if (!c.ok()) {
      batch->Release();
      return c.error();
    }
    return uint64_t{0};
  }
  if (!runtime->ExecutionBound()) {
    auto [taken, c] = runtime->ReplaceExecutionAndCommit(0, newExecutionControl(), *batch);
    if (!c.ok()) {
      batch->Release();
      return c.error();
    }
    return taken;
  }
  std::lock_guard commit(commit_mu_);
  if (pending_execution_commit_) pending_execution_commit_->Release();
  pending_execution_commit_ = std::move(batch);
  pending_execution_runtime_ = runtime;
  return uint64_t{0};
}

void Controller::dropPendingExecutionCommit(const std::shared_ptr<session::Runtime>& runtime) {
  std::lock_guard commit(commit_mu_);
  if (!pending_execution_commit_) return;
  if (runtime && pending_execution_runtime_.lock() != runtime) return;
  pending_execution_commit_->Release();
  pending_execution_commit_ = nullptr;
  pending_execution_runtime_.reset();
}

}  // namespace tw::control
