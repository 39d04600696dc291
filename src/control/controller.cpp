#include "control/controller.h"

#include <utility>

#include "agent/agent.h"
#include "base/strings.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "permission/gate.h"
#include "persistentshell/manager.h"
#include "session/persistence.h"
#include "session/session.h"

namespace tw::control {

namespace {

Result<json::RawMessage> messagePayload(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
  return json::RawMessage("{\"message\":" + stored + "}");
}

session::Event durableEvent(std::string kind, std::string payload) {
  session::Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// The durable form of a tool record; the result keys only for a result.
std::string toolPayload(const event::Tool& t, bool result) {
  std::string o = "{\"args\":" + json::Quote(t.args);
  if (!t.attempt_id.empty()) o += ",\"attemptId\":" + json::Quote(t.attempt_id);
  if (t.duration_ms > 0) o += ",\"durationMs\":" + std::to_string(t.duration_ms);
  if (result) o += ",\"error\":" + json::Quote(t.err);
  o += ",\"id\":" + json::Quote(t.id) + ",\"name\":" + json::Quote(t.name);
  if (result) o += ",\"output\":" + json::Quote(t.output);
  if (t.read_only) o += ",\"readOnly\":true";
  if (!t.run_state.empty()) o += ",\"runState\":" + json::Quote(t.run_state);
  if (t.truncated) o += ",\"truncated\":true";
  return o + "}";
}

// Forwards agent events to the controller, then to the front end's chain.
class agentSink : public event::CheckedSink, public event::Sink {
 public:
  agentSink(std::weak_ptr<Controller> c, event::SinkPtr next) : c_(std::move(c)), next_(std::move(next)) {}
  void Emit(event::Event e) override { (void)EmitChecked(std::move(e)); }
  Error EmitChecked(event::Event e) override {
    Error err;
    if (auto c = c_.lock()) err = c->recordAgentEvent(Background(), e);
    if (next_) next_->Emit(std::move(e));
    return err;
  }

 private:
  std::weak_ptr<Controller> c_;
  event::SinkPtr next_;
};

}  // namespace

std::shared_ptr<Controller> Controller::New(ControllerOptions options) {
  auto c = std::make_shared<Controller>(nullptr);
  c->options_ = std::move(options);
  c->goal_usage_tee_ = AsGoalUsageTee(c->options_.sink);
  c->options_.sink = c->goal_usage_tee_;
  c->options_.session_temp.Retain();
  if (c->options_.persistent_shell) c->options_.persistent_shell->Retain();
  return c;
}

void Controller::SetAgent(std::shared_ptr<agent::Agent> agent) {
  agent_ = std::move(agent);
}

event::SinkPtr Controller::AgentSink() {
  return std::make_shared<agentSink>(weak_from_this(), options_.sink);
}

Error Controller::bindSession(std::shared_ptr<session::Session> s, bool seed) {
  if (seed) {
    provider::Message sys;
    sys.role = std::string(provider::kRoleSystem);
    sys.id = agent::NewMessageID();
    sys.content = options_.base_prompt;
    TW_ASSIGN_OR_RETURN(json::RawMessage payload, messagePayload(sys));
    session::Batch batch;
    batch.operation_id = "session-create";
    batch.events.push_back(durableEvent("message/complete", payload.str()));
    if (!TrimSpace(options_.model_ref).empty()) {
      batch.events.push_back(durableEvent("session/config", "{\"modelIdentity\":" + json::Quote(options_.model_ref) +
                                                                ",\"modelRef\":" + json::Quote(options_.model_ref) +
                                                                "}"));
    }
    if (!options_.agent_preset.empty()) {
      batch.events.push_back(
          durableEvent("session/agent-preset", "{\"preset\":" + json::Quote(options_.agent_preset) + "}"));
    }
    Result<session::Commit> c = s->Append(Background(), batch);
    if (!c.ok()) return c.error();
    session::DurableResult d = s->Flush(Background());
    if (d.error) return d.error;
  }
  session_ = std::move(s);
  if (agent_) {
    agent_->SetSession(std::make_shared<agent::Session>(SessionMessages()));
  }
  return Error();
}

Error Controller::EnsureSession(const Context& ctx, std::string_view id, std::string_view cwd, std::string_view parent,
                                std::string_view origin, std::string_view kind) {
  if (session_) return Error();
  if (!options_.sessions) return Error::New("v3 session service is unavailable");
  if (!TrimSpace(id).empty()) return OpenSessionFromService(ctx, id);
  session::CreateOptions create;
  create.cwd = std::string(cwd.empty() ? std::string_view(options_.cwd) : cwd);
  create.parent_session_id = std::string(parent);
  create.origin = std::string(origin);
  create.kind = std::string(kind);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> s, options_.sessions->Create(create));
  Error err = bindSession(s, true);
  if (err) {
    (void)s->Close(Background());
    return err;
  }
  return Error();
}

Error Controller::OpenSessionFromService(const Context& ctx, std::string_view id) {
  if (!options_.sessions) return Error::New("v3 session service is unavailable");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> s,
                      options_.sessions->OpenContext(ctx, id, session::kAccessWrite));
  if (session_) {
    (void)session_->Close(Background());
    session_.reset();
  }
  return bindSession(std::move(s), false);
}

Error Controller::recordAgentEvent(const Context& ctx, const event::Event& e) {
  if (!session_) return Error();
  std::vector<session::Event> events;
  switch (e.kind) {
    case event::Kind::kTurnStarted:
      turn_id_ = agent::NewMessageID();
      events.push_back(durableEvent("turn/start", "{\"status\":\"in_progress\"}"));
      break;
    case event::Kind::kToolDispatch:
      if (e.tool.partial) return Error();
      events.push_back(durableEvent("tool/call", toolPayload(e.tool, false)));
      break;
    case event::Kind::kToolResult:
      events.push_back(durableEvent("tool/result", toolPayload(e.tool, true)));
      break;
    case event::Kind::kStreamAttempt:
      events.push_back(durableEvent(
          "assistant/attempt",
          "{\"action\":" + json::Quote(e.stream_attempt.action) + ",\"attempt\":" +
              std::to_string(e.stream_attempt.attempt) + ",\"id\":" + json::Quote(e.stream_attempt.id) +
              ",\"max\":" + std::to_string(e.stream_attempt.max) + ",\"messageId\":" + json::Quote(e.message_id) +
              ",\"reason\":" + json::Quote(e.stream_attempt.reason) + "}"));
      break;
    case event::Kind::kToolStarted:
      events.push_back(durableEvent(
          "tool/start", "{\"id\":" + json::Quote(e.tool.id) + ",\"name\":" + json::Quote(e.tool.name) + "}"));
      break;
    case event::Kind::kNotice:
      // The recovery barrier's record must be on disk before the tool acts.
      if (e.recovery_checkpoint) return CheckpointSession(ctx, "before_top_level_tool");
      return Error();
    default:
      return Error();
  }
  {
    std::lock_guard lock(commit_mu_);
    session::Batch batch;
    batch.turn_id = turn_id_;
    batch.operation_id = "runtime:" + turn_id_ + ":" + std::to_string(session_->EventSequence() + 1) + ":" +
                         std::to_string(static_cast<int>(e.kind));
    batch.events = std::move(events);
    Result<session::Commit> c = session_->Append(ctx, batch);
    if (!c.ok()) {
      Error err = c.error().Wrap("record session event");
      if (!record_err_) record_err_ = err;
      return err;
    }
  }
  // The start of a writing call's attempt is made durable before it acts.
  if (e.kind == event::Kind::kToolStarted && !e.tool.read_only && !e.tool.attempt_id.empty()) {
    return CheckpointSession(ctx, "before_top_level_tool");
  }
  return Error();
}

Error Controller::finalizeTurn(const Context& ctx, std::string_view status) {
  if (!session_ || turn_id_.empty()) return Error();
  std::lock_guard lock(commit_mu_);
  session::Batch batch;
  batch.turn_id = turn_id_;
  batch.operation_id = "turn-finalize:" + turn_id_;
  batch.events.push_back(durableEvent("turn/end", "{\"status\":" + json::Quote(status) + "}"));
  Result<session::Commit> c = session_->Append(ctx, batch);
  if (!c.ok()) return c.error();
  session::DurableResult d = session_->Flush(ctx);
  return d.error;
}

Error Controller::Run(const Context& ctx, std::string_view prompt) {
  if (!agent_) return Error::New("controller has no agent");
  record_err_ = Error();
  turn_id_.clear();
  Error err = agent_->Run(ctx, prompt);
  if (!err && record_err_) err = record_err_;
  std::string status = "completed";
  if (err) status = ctx.Err() ? "cancelled" : "failed";
  Error fin = finalizeTurn(WithoutCancel(ctx), status);
  event::Event done;
  done.kind = event::Kind::kTurnDone;
  done.session_id = SessionRef();
  done.turn_id = turn_id_;
  done.err = err;
  done.cancelled = static_cast<bool>(ctx.Err());
  if (options_.sink) options_.sink->Emit(done);
  if (!err && fin) return fin.Wrap("finalize turn");
  return err;
}

std::string Controller::SessionRef() const {
  return session_ ? session_->ID() : std::string();
}

Error Controller::Close(const Context& ctx) {
  Error err;
  if (session_) {
    err = session_->Close(ctx);
    session_.reset();
  }
  if (agent_) {
    agent_->SetSessionCheckpointer(nullptr);
    agent_->SetSink(nullptr);
    agent_.reset();
  }
  // The last reference ends the background jobs (with their grace) and
  // closes the job manager.
  if (std::shared_ptr<jobs::SessionBackgroundScope> background = std::move(options_.background)) {
    background->Release(false);
  }
  // After the jobs, which may hold leases on the temporary directory.
  std::exchange(options_.session_temp, sessiontemp::Manager()).Release();
  if (std::shared_ptr<persistentshell::Manager> shell = std::move(options_.persistent_shell)) shell->Release();
  return err;
}

void Controller::ApplyHeadlessApprovalMode(std::string_view mode) {
  approval_mode_ = std::string(mode);
}

Controller::Controller(std::shared_ptr<session::Session> session)
    : goal_usage_tee_(NewGoalUsageTee(nullptr)), session_(std::move(session)) {
  options_.sink = goal_usage_tee_;
}

Error Controller::RecordSessionMessages(const Context& ctx, std::string_view scope,
                                        const std::vector<provider::Message>& messages) {
  if (!session_ || messages.empty()) return Error();
  std::vector<session::Event> events;
  events.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (TrimSpace(m.id).empty()) return Error::New("record session message: missing stable message id");
    Result<json::RawMessage> payload = messagePayload(m);
    if (!payload.ok()) return payload.error().Wrap("record session message");
    session::Event e;
    e.kind = "message/complete";
    e.payload = std::move(*payload);
    events.push_back(std::move(e));
  }
  std::lock_guard lock(commit_mu_);
  session::Batch batch;
  batch.operation_id = "messages:" + std::string(scope) + ":" + std::to_string(session_->EventSequence() + 1);
  batch.events = std::move(events);
  Result<session::Commit> c = session_->Append(ctx, batch);
  return c.ok() ? Error() : c.error();
}

Error Controller::RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                             const provider::Message& message) {
  if (!session_) return Error();
  if (TrimSpace(message.id).empty()) return Error::New("record session message upsert: missing stable message id");
  Result<json::RawMessage> payload = messagePayload(message);
  if (!payload.ok()) return payload.error().Wrap("record session message upsert");
  std::lock_guard lock(commit_mu_);
  session::Batch batch;
  batch.operation_id =
      "message-upsert:" + std::string(scope) + ":" + message.id + ":" + std::to_string(session_->EventSequence() + 1);
  session::Event e;
  e.kind = "message/upsert";
  e.payload = std::move(*payload);
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = session_->Append(ctx, batch);
  return c.ok() ? Error() : c.error();
}

Error Controller::CheckpointSession(const Context& ctx, std::string_view boundary) {
  if (boundary != "before_top_level_tool" && boundary != "before_model") return Error();
  Result<uint64_t> d = flushSessionEvents(ctx);
  return d.ok() ? Error() : d.error();
}

std::string Controller::ProviderCacheSessionIdentity() {
  return session_ ? session_->ID() : std::string();
}

Result<uint64_t> Controller::flushSessionEvents(const Context& ctx) {
  if (!session_) return uint64_t{0};
  session::DurableResult r = session_->Flush(ctx);
  if (r.error) return r.error;
  return r.durable;
}

std::vector<provider::Message> Controller::SessionMessages() const {
  std::vector<provider::Message> out;
  if (!session_) return out;
  for (const session::MessagePtr& m : session_->DeriveMessages()) {
    if (m) out.push_back(*m);
  }
  return out;
}

}  // namespace tw::control
