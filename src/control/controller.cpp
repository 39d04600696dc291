#include "control/controller.h"

#include "base/strings.h"
#include "session/session.h"

namespace tw::control {

namespace {

Result<json::RawMessage> messagePayload(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
  return json::RawMessage("{\"message\":" + stored + "}");
}

}  // namespace

Controller::Controller(std::shared_ptr<session::Session> session) : session_(std::move(session)) {}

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
