/*
 * Writes a run's events and some audit records to a file as JSON lines and passes each one on to
 * an inner sink. Each recording method first turns its input into a section of JSON text, append()
 * wraps that section in the common keys and writes it under the lock, and only then is the input
 * moved to the inner sink. A write error is kept in err_ and ends the writing, but not the
 * forwarding.
 */
#include "trajectory/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/json.h"
#include "event/event.h"
#include "eventwire/wire.h"

namespace tw::trajectory {

namespace {

// Only the id is written in any case; a member that is empty or zero is left out of the line.
struct MemoryRecallHitLine {
  std::string id;
  int64_t revision = 0;
  std::string scope;
  std::string type;
  std::string freshness;
  double score = 0;
};
TW_JSON_FIELDS(MemoryRecallHitLine, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(revision, "revision", json::OmitEmpty),
               TW_JSON_FIELD(scope, "scope", json::OmitEmpty), TW_JSON_FIELD(type, "type", json::OmitEmpty),
               TW_JSON_FIELD(freshness, "freshness", json::OmitEmpty), TW_JSON_FIELD(score, "score", json::OmitEmpty));

struct MemoryRecallLine {
  std::vector<MemoryRecallHitLine> hits;
  int64_t used_chars = 0;
  int64_t omitted = 0;
  std::string suppressed;
  std::vector<MemoryRecallHitLine> shadow_hits;
};
TW_JSON_FIELDS(MemoryRecallLine, TW_JSON_FIELD(hits, "hits", json::OmitEmpty),
               TW_JSON_FIELD(used_chars, "used_chars", json::OmitEmpty),
               TW_JSON_FIELD(omitted, "omitted", json::OmitEmpty),
               TW_JSON_FIELD(suppressed, "suppressed", json::OmitEmpty),
               TW_JSON_FIELD(shadow_hits, "shadow_hits", json::OmitEmpty));

// RecordSubagentLifecycle fills this by position, so the order of the members here must match the
// order of the values there.
struct SubagentLifecycleLine {
  std::string phase, ref, parent_tool_call_id, skill, model, effort, status, error_code;
  bool retryable = false;
  int64_t output_bytes = 0, start_unix_ms = 0, end_unix_ms = 0;
  std::string validator_mode, validator_outcome;
  int64_t validator_attempt = 0;
  std::string provider_request_id;
};
TW_JSON_FIELDS(SubagentLifecycleLine, TW_JSON_FIELD(phase, "phase"), TW_JSON_FIELD(ref, "ref", json::OmitEmpty),
               TW_JSON_FIELD(parent_tool_call_id, "parent_tool_call_id", json::OmitEmpty),
               TW_JSON_FIELD(skill, "skill", json::OmitEmpty), TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(effort, "effort", json::OmitEmpty), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(error_code, "error_code", json::OmitEmpty),
               TW_JSON_FIELD(retryable, "retryable", json::OmitEmpty),
               TW_JSON_FIELD(output_bytes, "output_bytes", json::OmitEmpty),
               TW_JSON_FIELD(start_unix_ms, "start_unix_ms", json::OmitEmpty),
               TW_JSON_FIELD(end_unix_ms, "end_unix_ms", json::OmitEmpty),
               TW_JSON_FIELD(validator_mode, "validator_mode", json::OmitEmpty),
               TW_JSON_FIELD(validator_outcome, "validator_outcome", json::OmitEmpty),
               TW_JSON_FIELD(validator_attempt, "validator_attempt", json::OmitEmpty),
               TW_JSON_FIELD(provider_request_id, "provider_request_id", json::OmitEmpty));

MemoryRecallHitLine hitLine(const event::MemoryRecallHit& h) {
  return {h.id, h.revision, h.scope, h.type, h.freshness, h.score};
}

// ",\"key\":" and the value's JSON; empty when the value cannot be written.
template <class T>
std::string section(std::string_view key, const T& value) {
  Result<std::string> text = json::Marshal(value);
  // The caller still passes the empty section to append(), so the record leaves a numbered line
  // with just the common keys.
  if (!text.ok()) return std::string();
  std::string out;
  // The 4 covers the added characters: a comma, two quotes and a colon.
  out.reserve(key.size() + text->size() + 4);
  out += ",\"";
  out += key;
  out += "\":";
  out += *text;
  return out;
}

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::New(event::SinkPtr inner, std::string_view path,
                                                std::function<WallTime()> clock) {
  const std::string p(path);
  // The mode 0600 applies only when the file is created; an existing file is emptied but keeps its
  // mode. O_CLOEXEC keeps the descriptor out of programs this process executes.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", p, errno);
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Recorder>(new Recorder(std::move(inner), fd, std::move(clock)));
}

Recorder::Recorder(event::SinkPtr inner, int fd, std::function<WallTime()> clock)
    : AuditForwarder(std::move(inner)), clock_(std::move(clock)), fd_(fd) {}

// An error is dropped here; a caller that wants it must call Close() first.
Recorder::~Recorder() {
  (void)Close();
}

void Recorder::append(std::string_view sec) {
  std::lock_guard lock(mu_);
  // A record that comes after Close or after a failed write uses no sequence number and does not
  // read the clock.
  if (closed_ || err_) return;
  // Counting before the line is built makes the first number 1. Number, time and write share one
  // lock hold, so numbers rise in file order.
  ++seq_;
  const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  line_.clear();
  line_ += "{\"schema_version\":1,\"seq\":";
  line_ += std::to_string(seq_);
  line_ += ",\"ts\":";
  line_ += std::to_string(ts);
  line_ += sec;
  line_ += "}\n";
  const char* p = line_.data();
  size_t n = line_.size();
  // write() may take only part of the line, so the loop continues with the rest; a call
  // interrupted by a signal is repeated.
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Part of the line may already be in the file. As err_ is now set, nothing is appended
      // behind that fragment.
      err_ = ErrnoError("write", "trajectory", errno);
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Recorder::Emit(event::Event e) {
  // The wire form must be made first, because the event is moved away on the next line.
  append(section("event", eventwire::ToWire(e)));
  if (!event::IsNilSink(inner_)) inner_->Emit(std::move(e));
}

void Recorder::RecordMemoryRecall(event::MemoryRecallAudit audit) {
  MemoryRecallLine line;
  line.used_chars = audit.used_chars;
  line.omitted = audit.omitted;
  line.suppressed = audit.suppressed;
  for (const event::MemoryRecallHit& h : audit.hits) line.hits.push_back(hitLine(h));
  // A shadow hit keeps only its id and score. The zero and empty values are omitted in JSON,
  // giving for example {"id":"m2","score":0.25}.
  for (const event::MemoryRecallHit& h : audit.shadow) line.shadow_hits.push_back({h.id, 0, "", "", "", h.score});
  append(section("memory_recall", line));
  event::RecordMemoryRecall(inner_, std::move(audit));
}

void Recorder::RecordProtocolRecovery(event::ProtocolRecoveryAudit audit) {
  // An empty kind still takes a sequence number and writes a line without a section.
  append(audit.kind.empty() ? std::string() : section("protocol_recovery", audit.kind));
  event::RecordProtocolRecovery(inner_, std::move(audit));
}

void Recorder::RecordTurnCompletion() {
  append(",\"turn_completion\":true");
  event::RecordTurnCompletion(inner_);
}

void Recorder::RecordSubagentLifecycle(event::SubagentLifecycleInfo i) {
  SubagentLifecycleLine line{i.phase,
                             i.ref,
                             i.parent_tool_call_id,
                             i.skill,
                             i.model,
                             i.effort,
                             i.status,
                             i.error_code,
                             i.retryable,
                             i.output_bytes,
                             i.start_unix_ms,
                             i.end_unix_ms,
                             i.validator_mode,
                             i.validator_outcome,
                             i.validator_attempt,
                             i.provider_request_id};
  // The line holds copies of the strings, so moving the record to the inner sink afterwards is
  // harmless.
  append(section("subagent_lifecycle", line));
  event::RecordSubagentLifecycle(inner_, std::move(i));
}

Error Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return err_;
  closed_ = true;
  // An earlier write error is not replaced by a close error, since the first one explains where
  // the lines stop.
  if (::close(fd_) != 0 && !err_) err_ = ErrnoError("close", "trajectory", errno);
  fd_ = -1;
  return err_;
}

}  // namespace tw::trajectory
