// Durable session events: the commit gate, the mapping of one agent event
// to the durable events of one batch, their operation ids, and the terminal
// batch of a turn.

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "base/text_memo.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "session/errors.h"
#include "session/projection.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

template <class T>
std::string encodedValue(const T& v) {
  Result<std::string> r = json::Marshal(v);
  return r.ok() ? *r : std::string("null");
}

std::string jsonString(std::string_view s) {
  return json::Quote(s);
}

std::string jsonBool(bool b) {
  return b ? "true" : "false";
}

session::Event durableEvent(std::string kind, std::string payload, bool optional = false) {
  session::Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  e.optional = optional;
  return e;
}

}  // namespace

std::string sortedObject(const std::map<std::string, std::string>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

namespace {

// Tool-call arguments at least this long are quoted once and the quoted
// text reused: a large write's message is stored when it completes and again
// at each update of its call's recovery record and write intents, and
// quoting megabytes each time was most of each encoding.
constexpr size_t kQuotedArgumentsMin = kQuotedLongTextMin;

// The JSON string of args as the writer writes it, quoted once for every
// store of the same arguments.
std::shared_ptr<const std::string> quotedArguments(const std::string& args) {
  if (args.size() < kQuotedArgumentsMin) return QuotedLongText(args);
  // Keyed by the one buffer of these arguments (the message's own, found
  // through the intern table), so the memo holds no copy of its own.
  return QuotedLongSharedText(InternText(args));
}

constexpr std::string_view kMessagePayloadHead = "{\"message\":";

// {"message": the stored text of m}, as sortedObject writes it (the text is
// the writer's own, so it is not checked again), with large tool-call
// arguments quoted once for every store of the same text.
Result<std::string> messagePayload(const provider::Message& m) {
  // Without large arguments to quote apart, the record is written inside
  // the envelope at once (a long answer is not copied into it).
  if (std::none_of(m.tool_calls.begin(), m.tool_calls.end(),
                   [](const provider::ToolCall& c) { return c.arguments.size() >= kQuotedArgumentsMin; })) {
    static_assert(kMessagePayloadHead == "{\"message\":");
    return session::MessageEnvelope(m);
  }
  std::string out;
  TW_TRY(provider::MarshalJSONPieces(m, kQuotedArgumentsMin, nullptr, quotedArguments,
                                     [&](const std::vector<std::string_view>& pieces) {
                                       size_t total = kMessagePayloadHead.size() + 1;
                                       for (std::string_view p : pieces) total += p.size();
                                       out.reserve(total);
                                       out.append(kMessagePayloadHead);
                                       for (std::string_view p : pieces) out.append(p);
                                       out.append("}");
                                     }));
  return out;
}

// s as a JSON string; a large tool-call argument text (the same text as
// the call's message holds) is quoted once for both.
std::string quotedToolText(const std::string& s) {
  if (s.size() < kQuotedArgumentsMin) return jsonString(s);
  return *quotedArguments(s);
}

}  // namespace

Error storedMessagePieces(const provider::Message& m, const std::function<void(provider::Message&)>& adjust,
                          const std::function<void(const std::vector<std::string_view>&)>& out) {
  return provider::MarshalJSONPieces(m, kQuotedArgumentsMin, adjust, quotedArguments, out);
}

Result<session::Event> messageEvent(std::string kind, const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string payload, messagePayload(m));
  return durableEvent(std::move(kind), std::move(payload));
}

namespace {

// The durable form of a tool record; the result keys only for a result.
// Without_args leaves "args" empty.
std::map<std::string, std::string> toolPayloadMembers(bool result, const event::Tool& t, bool without_args) {
  std::map<std::string, std::string> o;
  o["id"] = jsonString(t.id);
  o["name"] = jsonString(t.name);
  o["args"] = without_args ? std::string() : quotedToolText(t.args);
  o["runState"] = jsonString(t.run_state);
  o["diagnostic"] = t.diagnostic.empty() ? "null" : std::string(t.diagnostic.str());
  o["resolvedName"] = jsonString(t.resolved_name);
  o["capabilityId"] = jsonString(t.capability_id);
  o["readOnly"] = jsonBool(t.read_only);
  o["truncated"] = jsonBool(t.truncated);
  o["durationMs"] = std::to_string(t.duration_ms);
  o["startedAt"] = std::to_string(t.started_at);
  o["endedAt"] = std::to_string(t.ended_at);
  o["partial"] = jsonBool(t.partial);
  o["argChars"] = std::to_string(t.arg_chars);
  o["refreshed"] = jsonBool(t.refreshed);
  o["parentId"] = jsonString(t.parent_id);
  o["attemptId"] = jsonString(t.attempt_id);
  o["subagentRef"] = jsonString(t.subagent_ref);
  o["subagentStatus"] = jsonString(t.subagent_status);
  o["subagentErrorCode"] = jsonString(t.subagent_error_code);
  o["subagentRetryable"] = jsonBool(t.subagent_retryable);
  o["diff"] = jsonString(t.file_diff.diff);
  o["added"] = std::to_string(t.file_diff.added);
  o["removed"] = std::to_string(t.file_diff.removed);
  o["profile"] =
      t.profile ? sortedObject({{"Effort", jsonString(t.profile->effort)}, {"Model", jsonString(t.profile->model)}})
                : std::string("null");
  o["execution"] = t.execution ? encodedValue(*t.execution) : std::string("null");
  o["presentedFiles"] = t.presented_files.empty() ? std::string("null") : encodedValue(t.presented_files);
  o["workspaceMutation"] = jsonBool(t.workspace_mutation);
  o["workspacePaths"] = t.workspace_paths.empty() ? std::string("null") : encodedValue(t.workspace_paths);
  o["workspaceAllPaths"] = jsonBool(t.workspace_all_paths);
  if (result) {
    o["output"] = jsonString(t.output);
    o["error"] = jsonString(t.err);
    o["todos"] = t.todos.empty() ? std::string("null") : encodedValue(t.todos);
    o["todoWritten"] = jsonBool(t.todo_written);
  }
  return o;
}

}  // namespace

std::map<std::string, std::string> v3ToolPayload(bool result, const event::Tool& t) {
  return toolPayloadMembers(result, t, false);
}

// Every member but the large texts is checked as sortedObject checks it.
std::string toolPayloadObject(bool result, const event::Tool& t) {
  // The arguments are spliced from their one quoting, not copied into the
  // members first.
  std::map<std::string, std::string> members = toolPayloadMembers(result, t, true);
  const std::shared_ptr<const std::string> args = quotedArguments(t.args);
  size_t total = 2 + args->size();
  for (auto& [k, v] : members) {
    if (k != "args" && k != "output" && k != "diff") {
      json::Writer w;
      w.Raw(v);
      v = w.Take();
    }
    total += k.size() + 4 + v.size();
  }
  std::string out;
  out.reserve(total);
  out += '{';
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    out.append(*QuotedLongText(k)).append(":").append(k == "args" ? *args : v);
  }
  out += '}';
  return out;
}

std::shared_ptr<session::Session> Controller::attachedSession() const {
  if (binding b = v3Binding(); b.runtime) return b.runtime->Session();
  return bare_session_;
}

bool Controller::sessionEventCommitAllowed() const {
  binding b = v3Binding();
  if (!b.runtime) return true;
  const uint64_t generation = execution_generation_.load();
  return generation != 0 && b.runtime->OwnsExecution(generation);
}

std::pair<session::Snapshot, bool> Controller::sessionEventSnapshot() const {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return {session::Snapshot{}, false};
  return {s->ExecutionSnapshot(), true};
}

std::pair<session::Snapshot, bool> Controller::sessionStateSnapshot() const {
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return {session::Snapshot{}, false};
  return {s->StateSnapshot(), true};
}

static bool projectionRequiresRecovery(const session::Projection& p) {
  return p.recovery && p.recovery->state == event::kStatusRecoveryRequired;
}

Error Controller::appendSessionEventLocked(const Context& ctx, const event::Event& in) {
  if (!sessionEventCommitAllowed()) return Error();
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) {
    if (v3Binding().exclusive) return session::ErrRuntimeNotAttached;
    return Error();
  }
  // The terminal and the first events of a turn read the turn boundaries
  // and messages; every other event the cheaper state snapshot.
  const bool full = in.kind == event::Kind::kTurnDone || in.kind == event::Kind::kTurnStarted;
  const session::Snapshot snap = full ? s->ExecutionSnapshot() : s->StateSnapshot();
  if (projectionRequiresRecovery(snap.projection) && in.kind != event::Kind::kTurnDone) return Error();
  std::string turn_id = in.turn_id;
  if (turn_id.empty()) {
    {
      std::lock_guard lock(mu_);
      if (turns_.phase != "idle" && turns_.phase != "closed") turn_id = turns_.turnID;
    }
    if (turn_id.empty()) turn_id = activeLedgerTurnID();
    if (turn_id.empty()) turn_id = snap.projection.turn_id;
  }
  // A tool call's events (which carry its arguments and output) map to
  // durable events without their turn id, so they are not copied to be
  // given one.
  std::optional<event::Event> filled;
  if (turn_id != in.turn_id && in.kind != event::Kind::kToolDispatch && in.kind != event::Kind::kToolResult) {
    filled = in;
    filled->turn_id = turn_id;
  }
  const event::Event& e = filled ? *filled : in;
  TW_ASSIGN_OR_RETURN(std::vector<session::Event> events, sessionEventsFor(e, snap.projection));
  if (events.empty()) return Error();
  if (e.kind == event::Kind::kTurnDone) {
    if (Error err = appendTerminationLocked(ctx, s, std::move(events), e)) {
      return Errorf("%w: %w", kErrTurnEventLedgerUnavailable, err);
    }
    return Error();
  }
  session::Batch batch;
  batch.turn_id = turn_id;
  batch.operation_id = "runtime:" + turn_id + ":" + std::to_string(snap.event_sequence + 1) + ":" +
                       std::to_string(static_cast<int>(e.kind));
  batch.events = std::move(events);
  // A committed message (a tool result's) is the agent's own record: the
  // session keeps that record where it decodes equal to it.
  const session::MessageOffer offer(e.committed_message);
  Result<session::Commit> c = appendSessionBatch(ctx, s, std::move(batch));
  if (!c.ok()) return Errorf("%w: %w", kErrTurnEventLedgerUnavailable, c.error());
  noteCommittedMessagesLocked(c->events);
  return Error();
}

Result<std::vector<session::Event>> Controller::sessionEventsFor(const event::Event& e, const session::Projection& p) {
  std::vector<session::Event> out;
  switch (e.kind) {
    case event::Kind::kNotice:
      return mcpDisplayNoticeEvents(e);
    case event::Kind::kSessionOperation:
      return sessionMaintenanceEvents(e);
    case event::Kind::kTurnStarted: {
      out.push_back(durableEvent("turn/start", sortedObject({{"status", jsonString(event::kStatusInProgress)}})));
      TW_ASSIGN_OR_RETURN(out, appendFirstTurnAgentPreset(std::move(out), p));
      if (e.domain_kind == "goal/state" && !e.domain_payload.empty()) {
        out.push_back(durableEvent(e.domain_kind, std::string(e.domain_payload.str())));
      } else if (!e.domain_kind.empty()) {
        return Errorf("unsupported turn admission domain event %q", e.domain_kind);
      }
      // An identified submission's receipt is written with its turn's start.
      return appendSubmissionEvent(std::move(out), e.turn_id);
    }
    case event::Kind::kToolDispatch:
      // The streamed announcements of a call whose arguments are still
      // arriving are progress, not the call.
      if (e.tool.partial) return out;
      out.push_back(durableEvent("tool/call", toolPayloadObject(false, e.tool)));
      return out;
    case event::Kind::kToolResult:
      if (e.committed_message) {
        TW_ASSIGN_OR_RETURN(session::Event m, messageEvent("message/complete", *e.committed_message));
        out.push_back(std::move(m));
      }
      if (e.tool.todo_written)
        out.push_back(durableEvent("todo/write", sortedObject({{"todos", encodedValue(e.tool.todos)}})));
      out.push_back(durableEvent("tool/result", toolPayloadObject(true, e.tool)));
      return out;
    case event::Kind::kApprovalRequest:
    case event::Kind::kAskRequest:
    case event::Kind::kMCPInteraction: {
      std::string kind(TrimSpace(e.prompt_kind));
      if (kind.empty()) {
        kind = e.kind == event::Kind::kAskRequest ? "ask" : e.kind == event::Kind::kMCPInteraction ? "mcp" : "approval";
      }
      out.push_back(durableEvent("interaction/created", sortedObject({{"id", jsonString(e.item_id)},
                                                                      {"toolCallId", jsonString(e.item_id)},
                                                                      {"kind", jsonString(kind)},
                                                                      {"state", jsonString("pending")},
                                                                      {"sessionId", jsonString(e.session_id)},
                                                                      {"turnId", jsonString(e.turn_id)},
                                                                      {"runtimeEpoch", jsonString(e.runtime_epoch)}})));
      return out;
    }
    case event::Kind::kPromptAnswered: {
      std::string state(TrimSpace(e.interaction_state));
      if (state.empty()) state = "answered";
      out.push_back(durableEvent("interaction/resolved",
                                 sortedObject({{"id", jsonString(e.item_id)}, {"state", jsonString(state)}})));
      if (!e.domain_kind.empty()) out.push_back(durableEvent(e.domain_kind, std::string(e.domain_payload.str())));
      return out;
    }
    case event::Kind::kStreamAttempt:
      out.push_back(
          durableEvent("assistant/attempt", sortedObject({{"id", jsonString(e.stream_attempt.id)},
                                                          {"messageId", jsonString(e.message_id)},
                                                          {"action", jsonString(e.stream_attempt.action)},
                                                          {"attempt", std::to_string(e.stream_attempt.attempt)},
                                                          {"max", std::to_string(e.stream_attempt.max)},
                                                          {"reason", jsonString(e.stream_attempt.reason)}})));
      return out;
    case event::Kind::kTurnStatus:
      if (e.status == event::kStatusRecoveryRequired && e.recovery) {
        out.push_back(durableEvent("runtime/recovery", encodedValue(*e.recovery)));
      }
      return out;
    case event::Kind::kToolStarted:
      out.push_back(
          durableEvent("tool/start", sortedObject({{"id", jsonString(e.tool.id)}, {"name", jsonString(e.tool.name)}})));
      return out;
    case event::Kind::kTurnDone:
      return terminalSessionEvents(e, p);
    default:
      return out;
  }
}

Result<std::vector<session::Event>> Controller::terminalSessionEvents(const event::Event& e,
                                                                      const session::Projection& p) {
  const std::string status = terminalTurnStatus(e);
  const bool cancelled = e.cancelled || status == event::kStatusInterrupted;
  // What the provider requests of an unfinished turn did comes first; it is
  // optional, so a failure to build it never holds the turn's end back.
  std::vector<session::Event> out;
  if (Result<std::optional<session::Event>> diag = providerDiagnosticEvent(e); !diag.ok()) {
    log::Warn("controller: discarded optional provider diagnostic",
              {{"turnId", e.turn_id}, {"err", diag.error().Message()}});
  } else if (diag->has_value()) {
    out.push_back(std::move(**diag));
  }
  std::vector<session::Event> closures =
      session::ClosureEvents(cancelled ? "cancelled" : "unavailable", "turn ended before recording a result", p);
  out.insert(out.end(), std::make_move_iterator(closures.begin()), std::make_move_iterator(closures.end()));
  if (e.recovery && e.recovery->state == event::kStatusRecoveryRequired) {
    out.push_back(durableEvent("runtime/recovery", encodedValue(*e.recovery)));
  }
  out.push_back(durableEvent("turn/end", sortedObject({{"status", jsonString(status)}})));
  return out;
}

Error Controller::appendTerminationLocked(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                          std::vector<session::Event> events, const event::Event& e) {
  auto flush = [&]() -> Error {
    if (session::DurableResult d = s->Flush(ctx); d.error) return Errorf("%w: %w", kErrTerminationNotDurable, d.error);
    return Error();
  };
  if (e.turn_id == turn_events_->finalizedTurn) return flush();
  const session::Snapshot snap = s->StateSnapshot();
  if (e.turn_id.empty() || e.turn_id != snap.projection.turn_id) return session::ErrStaleExecutionGeneration;
  // The parked termination plan goes in front of the turn's own closing
  // events; a turn whose cancel grace expired is cut back to what the log
  // holds instead.
  std::shared_ptr<TerminationPlan> plan = turn_events_->pendingTermination;
  if (e.recovery && e.recovery->state == event::kStatusRecoveryRequired) {
    TW_ASSIGN_OR_RETURN(TerminationPlan watchdog, watchdogTerminationPlanLocked(s, e.turn_id));
    plan = std::make_shared<TerminationPlan>(std::move(watchdog));
  }
  if (plan) {
    uint64_t token = 0;
    std::string current;
    {
      std::lock_guard lock(mu_);
      token = turns_.token;
      current = turns_.turnID;
    }
    if (plan->SessionID != s->ID() || plan->Generation != execution_generation_.load() || plan->Token != token ||
        plan->TurnID != current) {
      return session::ErrStaleExecutionGeneration;
    }
    // The turn's optional provider diagnostic still leads the batch; the
    // plan's events follow, then the turn's own closing events.
    std::vector<session::Event> all;
    auto rest = events.begin();
    while (rest != events.end() && rest->kind == "diagnostic/provider") all.push_back(std::move(*rest++));
    all.insert(all.end(), plan->Events.begin(), plan->Events.end());
    all.insert(all.end(), std::make_move_iterator(rest), std::make_move_iterator(events.end()));
    events = std::move(all);
  }
  session::Batch batch;
  batch.operation_id = "turn-finalize:" + e.turn_id;
  batch.turn_id = e.turn_id;
  batch.events = std::move(events);
  Result<session::PreparedBatch> prepared = s->PrepareBatchContext(ctx, batch.operation_id, batch);
  if (!prepared.ok()) {
    const Error& perr = prepared.error();
    if (Is(perr, kErrCanceled) || Is(perr, kErrDeadlineExceeded) || Is(perr, session::ErrOperationConflict)) {
      return Errorf("%w: %w", kErrTerminationNotDurable, perr);
    }
    return perr;
  }
  binding b = v3Binding();
  Result<session::Commit> c = (b.exclusive && b.runtime && b.runtime->Session() == s)
                                  ? b.runtime->CommitPreparedForTurn(execution_generation_.load(), e.turn_id, *prepared)
                                  : s->CommitPrepared(*prepared);
  if (!c.ok()) {
    prepared->Release();
    return c.error();
  }
  turn_events_->finalizedTurn = e.turn_id;
  turn_events_->pendingTermination.reset();
  if (plan && executor_ && executor_->Session()) executor_->Session()->Replace(plan->Messages);
  return flush();
}

bool Controller::messageCommitAllowedLocked(const Context& ctx, const std::shared_ptr<session::Session>& s) {
  (void)ctx;
  if (!sessionEventCommitAllowed()) return false;
  std::string current;
  {
    std::lock_guard lock(mu_);
    if (turns_.phase != "idle" && turns_.phase != "closed") current = turns_.turnID;
  }
  if (!current.empty() && current == turn_events_->finalizedTurn) return false;
  return !(s && projectionRequiresRecovery(s->StateSnapshot().projection));
}

namespace {

// The end of the JSON string token that starts at `from`, npos when there is
// none there.
size_t stringTokenEnd(std::string_view text, size_t from) {
  if (from >= text.size() || text[from] != '"') return std::string_view::npos;
  for (size_t i = from + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Read from the front when the payload has messageEvent's form, without
// going through the long texts behind it (the log took it as valid JSON).
std::string committedMessageID(std::string_view payload) {
  constexpr std::string_view kHead = "{\"message\":{\"role\":";
  constexpr std::string_view kID = ",\"id\":";
  if (payload.substr(0, kHead.size()) == kHead) {
    const size_t role_end = stringTokenEnd(payload, kHead.size());
    if (role_end != std::string_view::npos && payload.substr(role_end, kID.size()) == kID) {
      const size_t id_start = role_end + kID.size();
      const size_t id_end = stringTokenEnd(payload, id_start);
      if (id_end != std::string_view::npos) {
        Result<json::Value> id = json::Value::Parse(payload.substr(id_start, id_end - id_start));
        if (id.ok() && id->IsString()) return std::string(id->AsString());
      }
    }
  }
  Result<json::Value> v = json::Value::Parse(payload);
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> m = v->Find("message");
  if (!m || !m->IsObject()) return "";
  std::optional<json::Value> id = m->Find("id");
  if (!id || !id->IsString()) return "";
  return std::string(id->AsString());
}

void Controller::noteCommittedMessagesLocked(const std::vector<session::Event>& events) {
  for (const session::Event& e : events) {
    if (e.kind == "turn/start") {
      turn_events_->turnMessageIDs.emplace();
    } else if (e.kind == "message/complete") {
      const std::string id = committedMessageID(e.payload.str());
      if (id.empty()) continue;
      if (!turn_events_->turnMessageIDs) turn_events_->turnMessageIDs.emplace();
      turn_events_->turnMessageIDs->insert(id);
      // The log dropped its stream checkpoint with this message.
      turn_events_->openStream->settle(id);
    }
  }
}

}  // namespace tw::control
