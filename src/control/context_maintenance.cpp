// Context maintenance records: the agent's maintenance record stored in
// and read back from the session, and the durable display records of a
// maintenance operation and of an MCP tool-list notice.

#include <map>
#include <utility>

#include "agent/context_maintenance.h"
#include "base/crypto.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "provider/message.h"
#include "session/errors.h"
#include "session/runtime.h"
#include "session/session.h"
#include "transcript/buffer.h"
#include "transcript/message.h"

namespace tw::control {

// With first_sequence 10 and three events the result is 12. An empty commit gives 10 itself,
// because subtracting one would name a sequence before the commit.
uint64_t commitLastSequence(const session::Commit& c) {
  return c.event_count == 0 ? c.first_sequence : c.first_sequence + static_cast<uint64_t>(c.event_count) - 1;
}

// The record's id holds only the operation id, so successive reports of one operation share it.
// The revision goes into the batch id in persistMaintenanceOperation instead. An event without an
// operation id is an error, as its record could not be told from others.
Result<std::vector<session::Event>> sessionMaintenanceEvents(const event::Event& e) {
  if (!e.session_operation || e.session_operation->operation_id.empty()) {
    return Error::New("session operation has no identity");
  }
  TW_ASSIGN_OR_RETURN(std::string info, json::Marshal(*e.session_operation));
  provider::Message m;
  m.id = "maintenance:" + e.session_operation->operation_id;
  m.role = "compaction";
  m.content = std::move(info);
  TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
  session::Event out;
  out.kind = "diagnostic";
  out.optional = true;
  // The values handed over are JSON text already, which is why the plain string needs quoting and
  // the marshalled message does not.
  out.payload = json::RawMessage(
      sortedObject({{"displayRecord", std::move(stored)}, {"type", json::Quote("session-maintenance-v1")}}));
  return std::vector<session::Event>{std::move(out)};
}

// Any event other than an MCP tool-list notice with a message id gives an empty list, not an
// error. The display record is obtained by applying the event to a throwaway transcript buffer, so
// it has the shape the transcript gives it.
Result<std::vector<session::Event>> mcpDisplayNoticeEvents(const event::Event& e) {
  std::vector<session::Event> out;
  if (e.kind != event::Kind::kNotice || e.code != "mcp_tools_list" || e.message_id.empty()) return out;
  transcript::Buffer buffer;
  buffer.Apply(e);
  for (const transcript::Message& record : buffer.Messages()) {
    TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(record));
    // The record is taken apart into members so that its id can be replaced by the event's own
    // message id before it is written again.
    TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(text));
    if (!v.IsObject()) return Error::New("display notice record is not an object");
    std::map<std::string, std::string> members;
    for (const auto& [k, value] : v.Members()) {
      TW_ASSIGN_OR_RETURN(std::string member, json::Marshal(value));
      members[std::string(k)] = std::move(member);
    }
    members["id"] = json::Quote(e.message_id);
    session::Event d;
    d.kind = "diagnostic";
    d.optional = true;
    d.payload = json::RawMessage(
        sortedObject({{"displayRecord", sortedObject(members)}, {"type", json::Quote("display-notice-v1")}}));
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<agent::SessionContextMaintenance> Controller::SessionContextMaintenance() {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return std::nullopt;
  return s->StateSnapshot().projection.context_maintenance;
}

// The result tells how far the record got. A failure before the commit leaves both flags false, a
// failure while flushing leaves accepted true and durable false, and only full success sets both.
agent::SessionModelContextCommitResult Controller::RecordSessionContextMaintenance(
    const Context& ctx, const agent::SessionContextMaintenance& m, Error* err) {
  agent::SessionModelContextCommitResult res;
  // Captures res by reference, so the returned copy carries whatever flags are set at the moment
  // of the failure.
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return res;
  };
  std::shared_ptr<session::Session> s = attachedSession();
  if (!sessionEventCommitAllowed() || !s) return fail(session::ErrStaleExecutionGeneration);
  Result<std::string> payload = json::Marshal(m);
  if (!payload.ok()) return fail(payload.error());
  session::Batch batch;
  // The hash must be taken here, because the payload is moved into the event a few lines below.
  batch.operation_id = "context-maintenance:" + Sha256Hex(*payload);
  session::Event e;
  e.kind = "context/maintenance";
  e.payload = json::RawMessage(std::move(*payload));
  batch.events.push_back(std::move(e));
  Result<session::Commit> c = session::Commit{};
  {
    std::lock_guard lock(commit_mu_);
    // Authority was checked above without the lock and may have changed since, so it is checked
    // again where no other batch can come between the check and the append.
    if (!messageCommitAllowedLocked(ctx, s)) return fail(session::ErrStaleExecutionGeneration);
    c = appendSessionBatch(ctx, s, batch);
  }
  if (!c.ok()) return fail(c.error());
  res.accepted = true;
  // Flushing happens after commit_mu_ is released, so waiting for storage does not hold up other
  // commits.
  session::DurableResult d = s->Flush(ctx);
  if (d.error) return fail(d.error);
  // A flush without an error is not enough: if the commit ends at sequence 12 and only 11 is
  // durable, the record still counts as not stored.
  if (d.durable < commitLastSequence(*c)) return fail(Error::New("context maintenance is not durable"));
  res.durable = true;
  return res;
}

// Events are built first, so an operation without identity fails even with no session attached. A
// controller without a session reports success and stores nothing, unless its binding is
// exclusive, where a runtime is required.
Error Controller::persistMaintenanceOperation(const event::Event& e) {
  TW_ASSIGN_OR_RETURN(std::vector<session::Event> events, sessionMaintenanceEvents(e));
  if (!sessionEventCommitAllowed()) return session::ErrStaleExecutionGeneration;
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return v3Binding().exclusive ? session::ErrRuntimeNotAttached : Error();
  session::Batch batch;
  batch.operation_id = "session-maintenance:" + e.session_operation->operation_id + ":" +
                       std::to_string(e.session_operation->operation_revision);
  batch.events = std::move(events);
  Result<session::Commit> c = session::Commit{};
  {
    std::lock_guard lock(commit_mu_);
    // The background context keeps the record independent of the operation it describes, so
    // cancelling that operation does not stop its report from being stored.
    c = appendSessionBatch(Background(), s, batch);
  }
  if (!c.ok()) return c.error();
  session::DurableResult d = s->Flush(Background());
  if (d.error) return d.error;
  if (d.durable < commitLastSequence(*c)) {
    return Errorf("maintenance operation is not durable through sequence %d", commitLastSequence(*c));
  }
  return Error();
}

}  // namespace tw::control
