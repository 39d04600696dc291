// Tool recovery records: the durable "started" record every call leaves
// before it acts (the recovery barrier), its final state once the outcome is
// known, and the conversation operations that store and read the records.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_call.h"
#include "agent/user_message_text.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "tool/bindings.h"

namespace tw::agent {

namespace {

int64_t nowMillis(Clock& clock) {
  return UnixMillis(clock.Now());
}

// Whether a compact JSON text holds a number (a token outside its strings
// that starts with '-' or a digit).
bool holdsNumber(std::string_view compact) {
  constexpr size_t npos = std::string_view::npos;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '-' || (c >= '0' && c <= '9')) return true;
    if (c != '"') continue;
    // Past the string to its closing quote: the next quote with no escape
    // before it (each search stops at the first hit, so a long string with
    // many escapes is still read about once).
    size_t from = i + 1;
    size_t quote = compact.find('"', from);
    while (quote != npos) {
      const size_t escape = compact.substr(from, quote - from).find('\\');
      if (escape == npos) break;
      from += escape + 2;
      if (from > quote) quote = compact.find('"', from);
    }
    if (quote == npos) return false;
    i = quote;
  }
  return false;
}

// The identity without its attempt, as compact JSON in field order.
std::string identityKeyText(provider::ActionIdentity identity) {
  identity.attempt_id.clear();
  Result<std::string> text = json::Marshal(identity);
  return text.ok() ? *text : std::string();
}

}  // namespace

// Arguments above this size are left out of a recovery record when they are
// its call's own arguments.
constexpr size_t kRecoveryArgumentsCopyLimit = 65536;

std::string recoveryDigest(std::string_view bytes) {
  return Sha256Hex(bytes);
}

bool uncertainToolError(const Error& err) {
  return err && (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded));
}

// ---------------------------------------------------------------------------
// The conversation's records.

std::optional<provider::ToolCallRecord> Session::toolRecoveryRecord(std::string_view call_id) const {
  Transcript snap = Snapshot();
  for (size_t i = snap.size(); i-- > 0;) {
    for (const provider::ToolCall& c : snap[i].tool_calls) {
      if (c.id == call_id && c.recovery) return *c.recovery;
    }
  }
  return std::nullopt;
}

bool Session::setToolRecoveryRecord(std::string_view call_id, const provider::ToolCallRecord& record) {
  std::unique_lock lock(mu_);
  for (size_t i = messages_.size(); i-- > 0;) {
    const provider::Message& m = *messages_[i];
    for (size_t k = 0; k < m.tool_calls.size(); ++k) {
      const provider::ToolCall& c = m.tool_calls[k];
      if (c.id != call_id) continue;
      if (c.recovery && c.recovery->identity.attempt_id != record.identity.attempt_id) return false;
      provider::Message changed = m;
      changed.tool_calls[k].recovery = record;
      messages_[i] = std::make_shared<const provider::Message>(std::move(changed));
      ++version_;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The barrier and the finish.

Error Agent::beginToolRecovery(const Context& ctx, toolCallPlan& plan) {
  Impl& im = *impl_;
  if (Error err = ctx.Err()) return err;
  Result<std::string> canonical = json::Canonical(plan.perm_args);
  if (!canonical.ok()) return canonical.error();
  std::string attempt = HexEncode(RandomBytes(16));

  Transcript messages = Session()->Snapshot();
  provider::ActionIdentity id;
  if (!messages.empty()) id.session_id = messages.front().id;
  for (size_t i = messages.size(); i-- > 0;) {
    if (IsUserAuthoredTurnMessage(messages[i])) {
      id.turn_id = messages[i].id;
      break;
    }
  }
  id.attempt_id = attempt;
  id.call_id = plan.call.id;
  id.canonical_tool = plan.perm_name;
  id.argument_digest = recoveryDigest(*canonical);
  // The repeat reminders compare the call's arguments in the same form with
  // numbers written shortest: without a number the two forms are one.
  if (plan.perm_args == TrimSpace(plan.call.arguments) && !holdsNumber(*canonical)) {
    plan.canonical_arguments = std::make_shared<const std::string>(std::move(*canonical));
  }
  if (auto* verifier = tool::Ability<tool::EffectVerifier>(plan.run_tool)) {
    id.resource_scope = verifier->RecoveryScope();
    if (id.resource_scope.empty()) return Error::New("tool recovery sink identity unavailable");
  } else {
    id.resource_scope = "session:" + id.session_id;
  }

  provider::ToolCallRecord record;
  record.identity = id;
  record.state = std::string(provider::kToolStarted);
  record.read_only = plan.read_only;
  // Large arguments that are the call's own are not copied into the record:
  // the record is stored inside that call, beside them, and a copy would
  // store (and encode at every update of the record) the text once more.
  // Smaller ones are kept, as the bytes the call already holds.
  const bool own_arguments = plan.perm_args == plan.call.arguments;
  if (own_arguments && plan.perm_args.size() <= kRecoveryArgumentsCopyLimit) {
    record.arguments = json::RawMessage(plan.call.arguments);
  } else if (!own_arguments) {
    record.arguments = json::RawMessage(plan.perm_args);
  }
  record.idempotency_key = recoveryDigest(identityKeyText(id));
  record.started_at = nowMillis(*im.clock);

  plan.cctx = tool::WithRecoveryIdempotencyKey(plan.cctx, record.idempotency_key);
  plan.call.recovery = record;

  auto [changed, err] = updateToolRecoveryRecord(ctx, plan.call.id, record);
  if (!err && changed) {
    event::Event notice;
    notice.kind = event::Kind::kNotice;
    notice.recovery_checkpoint = true;
    err = event::EmitChecked(sink(), std::move(notice));
    plan.start_checkpointed = !err;
  }
  if (!err) err = emitToolStarted(plan.call);
  if (err) {
    record.state = std::string(provider::kToolNotStarted);
    plan.call.recovery = record;
    (void)updateToolRecoveryRecord(WithoutCancel(ctx), plan.call.id, record);
  }
  return err;
}

stageResult Agent::checkToolRecoveryStart(const Context& ctx, toolCallPlan& plan) {
  Error err = beginToolRecovery(ctx, plan);
  if (!err) return {};
  stageResult r;
  r.stop = true;
  r.outcome.run_state = std::string(provider::kToolNotStarted);
  r.outcome.blocked = true;
  if (ctx.Err() || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) {
    // An interruption that caught the barrier on its way to disk: the call
    // did not start, as any call the interruption reached before it ran,
    // and the model is told so instead of the store's internal words.
    r.outcome.output = "cancelled: context cancelled before execution";
    r.outcome.err_msg = ctx.Err() ? ctx.Err().Message() : std::string("context canceled");
  } else {
    r.outcome.output = "blocked: " + err.Message();
    r.outcome.err_msg = err.Message();
  }
  if (plan.call.recovery) r.outcome.recovery_attempt_id = plan.call.recovery->identity.attempt_id;
  return r;
}

Error Agent::emitToolStarted(const provider::ToolCall& call) {
  event::Event e;
  e.kind = event::Kind::kToolStarted;
  e.tool.run_state = std::string(provider::kToolStarted);
  e.tool.id = call.id;
  e.tool.name = call.name;
  if (call.recovery) {
    e.tool.read_only = call.recovery->read_only;
    e.tool.attempt_id = call.recovery->identity.attempt_id;
  } else {
    e.tool.read_only = toolReadOnly(call.name);
  }
  return event::EmitChecked(sink(), std::move(e));
}

Error Agent::finishToolRecovery(const Context& ctx, const provider::ToolCall& call, const toolOutcome& outcome) {
  std::optional<provider::ToolCallRecord> record = Session()->toolRecoveryRecord(call.id);
  if (!record) return Error();
  // Only the attempt this call made is finished: a record of another
  // attempt (one the barrier left in place) stays as it was.
  if (outcome.recovery_attempt_id.empty() || record->identity.attempt_id != outcome.recovery_attempt_id) {
    return Error();
  }
  record->state = outcomeRunState(outcome);
  if (outcome.executed && !outcome.err_msg.empty() && record->state == provider::kToolCompleted) {
    record->state = std::string(provider::kToolFailed);
  }
  record->finished_at = nowMillis(*impl_->clock);
  record->result_digest = recoveryDigest(outcome.output);
  return updateToolRecoveryRecord(WithoutCancel(ctx), call.id, *record).second;
}

// ---------------------------------------------------------------------------
// Metadata persistence.

Error Agent::recordToolMetadata(const Context& ctx, std::string_view call_id, std::string_view reason) {
  auto* recorder = dynamic_cast<SessionMessageMutationRecorder*>(impl_->checkpointer.get());
  if (!recorder) return Error();
  Transcript messages = Session()->Snapshot();
  for (size_t i = messages.size(); i-- > 0;) {
    for (const provider::ToolCall& c : messages[i].tool_calls) {
      // The conversation's own record: the session keeps it where it reads
      // back equal instead of holding a second copy.
      if (c.id == call_id) return recorder->RecordSessionMessageUpsertShared(ctx, reason, messages.refs()[i]);
    }
  }
  return Error::New("tool metadata has no message: " + std::string(call_id));
}

std::pair<bool, Error> Agent::updateToolRecoveryRecord(const Context& ctx, std::string_view call_id,
                                                       const provider::ToolCallRecord& record) {
  std::lock_guard lock(impl_->tool_metadata_mu);
  if (!Session()->setToolRecoveryRecord(call_id, record)) return {false, Error()};
  return {true, recordToolMetadata(ctx, call_id, "tool-recovery")};
}

}  // namespace tw::agent
