/*
 * Turns events and the end of a run into single JSON objects for scripts. Both kinds of record
 * begin with the schema version, a sequence number and a kind; the caller supplies the sequence
 * and must keep it in order across the two functions. Tool ids and names are replaced by numbered
 * labels, and tool or turn errors are reduced to a true flag without their text. Optional fields
 * are left out when empty, zero or false.
 */
#include "cli/machine_events.h"

#include "base/json.h"
#include "event/event.h"
#include "event/records.h"
#include "eventwire/wire.h"
#include "provider/usage.h"

namespace tw::cli {

namespace {

// Writes only the object, so the caller must have written its key first. The four counts appear
// even when zero, while estimated appears only when true.
void usageObject(json::Writer& w, int64_t in, int64_t out, int64_t hit, int64_t miss, bool estimated) {
  w.BeginObject();
  w.Key("input_tokens").Int(in);
  w.Key("output_tokens").Int(out);
  w.Key("cache_hit_tokens").Int(hit);
  w.Key("cache_miss_tokens").Int(miss);
  if (estimated) w.Key("estimated").Bool(true);
  w.EndObject();
}

}  // namespace

// Each prefix has its own counter and its own table. The first tool id becomes "tool_1", a second
// one "tool_2", and the first again gives "tool_1"; names count separately from "tool_name_1".
// Labels match across records only if the same object is passed for the whole run.
std::string machineOpaqueLabels::Label(std::string_view prefix, const std::string& value) {
  // An empty value uses up no number, and callers take the empty result as a sign to omit the
  // field.
  if (value.empty()) return "";
  std::map<std::string, std::string>& seen = seen_[std::string(prefix)];
  if (auto it = seen.find(value); it != seen.end()) return it->second;
  const std::string label = std::string(prefix) + "_" + std::to_string(++counters_[std::string(prefix)]);
  seen.emplace(value, label);
  return label;
}

std::string machineEventRecord(const event::Event& e, int64_t sequence, machineOpaqueLabels& labels) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(1);
  w.Key("sequence").Int(sequence);
  std::string_view kind = eventwire::KindName(e.kind);
  // A kind without a wire name still yields a record, so the sequence has no gap.
  w.Key("kind").String(kind.empty() ? "unknown" : kind);
  switch (e.kind) {
    case event::Kind::kNotice:
      if (!e.code.empty()) w.Key("code").String(e.code);
      // Any level other than warning is reported as "info".
      w.Key("level").String(e.level == event::kLevelWarning ? "warn" : "info");
      break;
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kToolProgress: {
      if (std::string id = labels.Label("tool", e.tool.id); !id.empty()) w.Key("tool_id").String(id);
      if (std::string name = labels.Label("tool_name", e.tool.name); !name.empty()) w.Key("tool_name").String(name);
      if (e.tool.read_only) w.Key("tool_read_only").Bool(true);
      if (!e.tool.err.empty()) w.Key("tool_error").Bool(true);
      if (e.tool.truncated) w.Key("tool_truncated").Bool(true);
      if (e.tool.duration_ms != 0) w.Key("tool_duration_ms").Int(e.tool.duration_ms);
      break;
    }
    case event::Kind::kUsage:
      // The key is written inside the check, because a key without a value would break the JSON.
      if (e.usage) {
        w.Key("usage");
        usageObject(w, e.usage->prompt_tokens, e.usage->completion_tokens, e.usage->cache_hit_tokens,
                    e.usage->cache_miss_tokens, e.usage->estimated);
      }
      break;
    case event::Kind::kApprovalRequest:
      if (!e.approval.id.empty()) w.Key("approval_id").String(e.approval.id);
      if (!e.approval.kind.empty()) w.Key("approval_kind").String(e.approval.kind);
      break;
    case event::Kind::kAskRequest:
      if (!e.ask.id.empty()) w.Key("ask_id").String(e.ask.id);
      break;
    case event::Kind::kTurnDone:
      if (!e.outcome.empty()) w.Key("outcome").String(e.outcome);
      if (e.cancelled) w.Key("cancelled").Bool(true);
      if (e.err) w.Key("error").Bool(true);
      break;
    case event::Kind::kRetrying:
      // Unlike the errors, the recovery record is written whole, by its own field definitions.
      if (e.recovery) w.Key("recovery").Write(*e.recovery);
      if (e.retry_attempt != 0) w.Key("retry_attempt").Int(e.retry_attempt);
      if (e.retry_max != 0) w.Key("retry_max").Int(e.retry_max);
      break;
    case event::Kind::kCompactionStarted:
    case event::Kind::kCompactionDone:
      if (!e.compaction.trigger.empty()) w.Key("compaction_type").String(e.compaction.trigger);
      if (e.compaction.messages != 0) w.Key("compaction_messages").Int(e.compaction.messages);
      break;
    case event::Kind::kGuardianAssessment:
      if (!e.guardian.outcome.empty()) w.Key("guardian_result").String(e.guardian.outcome);
      if (!e.guardian.risk_level.empty()) w.Key("guardian_risk").String(e.guardian.risk_level);
      break;
    // Other kinds, text among them, carry only the three common fields and none of their content.
    default:
      break;
  }
  w.EndObject();
  return w.Take();
}

// Closes the stream with the run's totals. The result, duration, turns and usage are written even
// when zero or false, so a reader can rely on them; the session, error code, authentication status
// and recovery actions appear only when not empty.
std::string machineRunDone(int64_t sequence, const std::string& session_id, bool ok, int64_t duration_ms,
                           int64_t num_turns, const machineRunTotals& usage, const std::string& error_code,
                           const std::string& authentication_status, const std::vector<std::string>& recovery_actions) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(1);
  w.Key("sequence").Int(sequence);
  w.Key("kind").String("run_done");
  if (!session_id.empty()) w.Key("session_id").String(session_id);
  w.Key("ok").Bool(ok);
  w.Key("duration_ms").Int(duration_ms);
  w.Key("num_turns").Int(num_turns);
  w.Key("usage");
  // The totals are passed as not estimated, so that field does not appear here even if single
  // usage events had it.
  usageObject(w, usage.input, usage.output, usage.cache_hit, usage.cache_miss, false);
  if (!error_code.empty()) w.Key("error_code").String(error_code);
  if (!authentication_status.empty()) w.Key("authentication_status").String(authentication_status);
  if (!recovery_actions.empty()) w.Key("recovery_actions").Write(recovery_actions);
  w.EndObject();
  return w.Take();
}

}  // namespace tw::cli
