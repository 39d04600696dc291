// The agent preset of the session: the lock that keeps a session that has
// run a turn on its preset, and the adoption of the controller's preset by
// a session that is published into it before its first turn.

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/log.h"
#include "control/controller.h"
#include "session/projection.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

const Error kErrAgentPresetLocked = Error::New("agent preset is locked once a session has run a turn");

// An empty name and "default" mean the same preset, so names pass through here before they are
// compared or shown. Comparing the raw strings would make "" and "default" look like a change.
std::string presetName(const std::string& preset) {
  return preset.empty() ? std::string("default") : preset;
}

}  // namespace

// session_events_domain.cpp: the stored form of a message list.
Result<std::string> storedMessageList(const std::vector<provider::Message>& messages);

std::string Controller::AgentPreset() const {
  std::lock_guard lock(mu_);
  return agent_preset_;
}

// Passes when the names agree, even after turns, or when the session has no turn yet. With "" here
// and "reviewer" in a session that has run a turn, the error names "reviewer" for the session and
// "default" for this agent.
Error Controller::checkAgentPresetLock(const session::Projection& p) const {
  const std::string preset = AgentPreset();
  if (presetName(preset) == presetName(p.agent_preset) || !p.HasTurns()) return Error();
  return Errorf("%w: session uses %q, this agent is %q", kErrAgentPresetLocked, presetName(p.agent_preset),
                presetName(preset));
}

// For an exclusive controller with a session service the stored projection decides, so turns from
// before this controller opened the session count too. Without a runtime there is no session to
// lock. In the other cases the controller's own counters decide, read under mu_.
bool Controller::AgentPresetLocked() const {
  const binding b = v3Binding();
  if (b.exclusive && b.service) {
    if (!b.runtime) return false;
    return b.runtime->Session()->ExecutionSnapshot().projection.HasTurns();
  }
  std::lock_guard lock(mu_);
  return started_once_ || turn_count_ > 0;
}

// Works on a copy, so a caller can compare the result with its input to see whether a replacement
// is needed.
std::vector<provider::Message> Controller::agentPresetModelContext(
    const std::vector<provider::Message>& messages) const {
  std::vector<provider::Message> out = messages;
  const std::string base = basePrompt();
  if (!out.empty() && out.front().role == provider::kRoleSystem) {
    // Only the content changes, so the message keeps its id. An empty base prompt blanks the
    // content here but does not remove the message.
    out.front().content = base;
    return out;
  }
  if (base.empty()) return out;
  // A throwaway session builds the system message, so that it has the form and the id of one in a
  // new conversation.
  agent::Transcript fresh = agent::NewSession(base)->Snapshot();
  std::vector<provider::Message> head = fresh.ToVector();
  out.insert(out.begin(), head.begin(), head.end());
  return out;
}

// Works out what the session must record to take this controller's preset: up to two events, the
// preset first and the context after it, with the message list that results. No events means that
// nothing has to change.
Result<Controller::agentPresetAdoption> Controller::agentPresetAdoptionEvents(const session::Projection& p) const {
  TW_TRY(checkAgentPresetLock(p));
  const std::string preset = AgentPreset();
  agentPresetAdoption out;
  out.messages.reserve(p.model_messages.size());
  for (const session::MessagePtr& m : p.model_messages) out.messages.push_back(*m);
  // No preset and "default" are one preset.
  const bool differs = presetName(preset) != presetName(p.agent_preset);
  if (differs) {
    session::Event e;
    e.kind = "session/agent-preset";
    e.payload = json::RawMessage("{\"preset\":" + json::Quote(preset) + "}");
    out.events.push_back(std::move(e));
  }
  // Two defaults leave the stored context alone, even if the base prompt differs. An equal name
  // other than the default goes on, so a changed prompt can yield the context event without a
  // preset event.
  if (presetName(preset) == "default" && !differs) return out;
  std::vector<provider::Message> context = agentPresetModelContext(out.messages);
  if (context == out.messages) return out;
  TW_ASSIGN_OR_RETURN(std::string list, storedMessageList(context));
  session::Event replace;
  replace.kind = "model/context-replace";
  replace.payload = json::RawMessage("{\"messages\":" + list + ",\"reason\":\"agent-preset\"}");
  out.events.push_back(std::move(replace));
  out.messages = std::move(context);
  return out;
}

// Puts the preset event behind the caller's events and leaves the model context alone, unlike
// agentPresetAdoptionEvents. With equal names the events come back unchanged.
Result<std::vector<session::Event>> Controller::appendFirstTurnAgentPreset(std::vector<session::Event> events,
                                                                           const session::Projection& p) const {
  TW_TRY(checkAgentPresetLock(p));
  const std::string preset = AgentPreset();
  if (!p.HasTurns() && presetName(preset) != presetName(p.agent_preset)) {
    session::Event e;
    e.kind = "session/agent-preset";
    e.payload = json::RawMessage("{\"preset\":" + json::Quote(preset) + "}");
    events.push_back(std::move(e));
  }
  return events;
}

Error Controller::RecordAgentPreset(const Context& ctx) {
  const binding b = v3Binding();
  if (!b.exclusive || !b.runtime) return Error();
  const session::Snapshot snap = b.runtime->Session()->ExecutionSnapshot();
  TW_TRY(checkAgentPresetLock(snap.projection));
  if (presetName(AgentPreset()) == presetName(snap.projection.agent_preset)) return Error();
  std::vector<provider::Message> messages;
  messages.reserve(snap.projection.model_messages.size());
  for (const session::MessagePtr& m : snap.projection.model_messages) messages.push_back(*m);
  return replaceSessionModelContext(ctx, agentPresetModelContext(messages), "agent-preset");
}

// A null batch without an error means there is nothing to adopt. A returned batch is only
// prepared; acceptAgentPresetPublication then commits, parks or releases it.
Result<std::shared_ptr<session::PreparedBatch>> Controller::prepareAgentPresetPublication(
    const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
    const std::shared_ptr<agent::Session>& conversation, const session::Projection& p) {
  TW_ASSIGN_OR_RETURN(agentPresetAdoption adoption, agentPresetAdoptionEvents(p));
  if (adoption.events.empty()) return std::shared_ptr<session::PreparedBatch>();
  session::Batch batch;
  batch.operation_id = "agent-preset:" + agent::NewMessageID();
  batch.turn_id = p.turn_id;
  batch.events = std::move(adoption.events);
  // Preparing comes before the conversation is changed, so a failure here leaves the agent's
  // messages as they were.
  TW_ASSIGN_OR_RETURN(session::PreparedBatch prepared,
                      runtime->Session()->PrepareBatchContext(ctx, batch.operation_id, batch));
  // The next model request already carries the preset's system prompt.
  if (conversation) conversation->Replace(std::move(adoption.messages));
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
  // No one holds the execution, so taking it and committing are one call, and the caller receives
  // the new generation.
  if (!runtime->ExecutionBound()) {
    auto [taken, c] = runtime->ReplaceExecutionAndCommit(0, newExecutionControl(), *batch);
    if (!c.ok()) {
      batch->Release();
      return c.error();
    }
    return taken;
  }
  std::lock_guard commit(commit_mu_);
  // There is room for one parked batch, so an earlier one is released before its pointer is
  // overwritten.
  if (pending_execution_commit_) pending_execution_commit_->Release();
  pending_execution_commit_ = std::move(batch);
  pending_execution_runtime_ = runtime;
  return uint64_t{0};
}

void Controller::dropPendingExecutionCommit(const std::shared_ptr<session::Runtime>& runtime) {
  std::lock_guard commit(commit_mu_);
  if (!pending_execution_commit_) return;
  // A null runtime drops whatever is parked; otherwise the batch goes only if it was parked for
  // that same runtime.
  if (runtime && pending_execution_runtime_.lock() != runtime) return;
  pending_execution_commit_->Release();
  pending_execution_commit_ = nullptr;
  pending_execution_runtime_.reset();
}

}  // namespace tw::control
