/*
 * Turns turn envelopes and durably committed rows into one session's ordered transcript, its
 * runtime state and a stream of published changes. Ledger envelopes, live frames and committed
 * rows enter by separate public calls, which take the lock, check identity or sequence where they
 * need to, and then share the two private paths applyEnvelopeLocked and acceptLocked. Each of
 * these updates the message buffer and runtime_, moves covered_ and revision_, publishes a Change
 * and compacts the rows again. A record identity ties a live row to its later committed form, so
 * the commit replaces the row in place instead of adding a second one.
 */
#include "transcript/projection.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "transcript/history.h"
#include "transcript/walk.h"

namespace tw::transcript {

// These three errors are returned before any state changes, so a rejected envelope leaves rows,
// coverage and revision as they were.
const Error kErrIdentityMismatch = Error::Sentinel("transcript event identity mismatch");
const Error kErrSequenceGap = Error::Sentinel("transcript projection sequence gap");
const Error kErrCoverageRegression = Error::Sentinel("transcript business coverage regression");

std::string internal::NewRandomID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = RandomBytes(26);
  std::string out(26, 'A');
  // The alphabet has 32 letters and 256 is a multiple of 32, so keeping the low five bits picks
  // each letter equally often. Byte 200, for example, gives 200 & 31 = 8, the letter I. The 26
  // letters carry 130 random bits.
  for (size_t i = 0; i < 26; ++i) out[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
  return out;
}

namespace {

// Starts from a fresh accumulator so that nothing streamed earlier survives; an empty text simply
// leaves it fresh.
void setExactly(DisplayTextAccumulator& acc, SharedText text) {
  acc = DisplayTextAccumulator();
  if (!text.empty()) acc.replace(std::move(text));
}

// Installs a finished row as a buffered record: an assistant row's text and
// reasoning move into the accumulators.
void installRow(BufferedMessage& b, Message row) {
  if (row.role == kRoleAssistant) {
    setExactly(b.content, std::move(row.content));
    setExactly(b.reasoning, std::move(row.reasoning));
    // The texts now belong to the accumulators. Clearing the fields makes sure the stored message
    // holds no second copy, whatever the moves left behind.
    row.content.clear();
    row.reasoning.clear();
  }
  b.message() = std::move(row);
}

// Builds the typed error for a rejected baseline. Pass -1 for an index that does not apply; a null
// row leaves the identity fields empty. Only the identity fields of the row are copied, never its
// text.
Error baselineError(Error cause, std::string code, size_t count, int64_t index, int64_t previous, const Message* row) {
  BaselineError be;
  be.cause = cause;
  be.code = std::move(code);
  be.record_count = static_cast<int64_t>(count);
  be.record_index = index;
  be.previous_index = previous;
  if (row != nullptr) {
    be.role = row->role;
    be.record_id = row->record_id;
    be.message_id = row->message_id;
    be.tool_call_id = row->tool_call_id;
  }
  // Taken in its own statement because the call below moves cause, and the order in which
  // arguments are evaluated is unspecified.
  std::string message = cause.Message();
  return Error::Typed(std::move(be), std::move(message), {std::move(cause)});
}

// The hash of an empty string is itself a non-empty digest, so a missing identity is passed
// through as empty to stay recognisable in the log.
std::string digestOrEmpty(std::string_view id) {
  return id.empty() ? std::string() : Sha256Hex(id);
}

}  // namespace

log::Attr BaselineError::LogValue(std::string_view key) const {
  std::vector<log::Attr> attrs;
  attrs.emplace_back("code", code);
  attrs.emplace_back("record_count", static_cast<long long>(record_count));
  // The row's attributes appear only when a row is at fault. A role outside the known five is
  // logged as "other", so arbitrary text from a bad row does not reach the log.
  if (record_index >= 0) {
    attrs.emplace_back("record_index", static_cast<long long>(record_index));
    const bool known = role == "user" || role == "assistant" || role == "tool" || role == "notice" || role == "system";
    attrs.emplace_back("role", known ? role : std::string("other"));
    attrs.emplace_back("record_key", digestOrEmpty(record_id));
    attrs.emplace_back("message_key", digestOrEmpty(message_id));
    attrs.emplace_back("tool_call_key", digestOrEmpty(tool_call_id));
  }
  if (previous_index >= 0) attrs.emplace_back("previous_record_index", static_cast<long long>(previous_index));
  return log::Group(key, std::move(attrs));
}

// Copies the boundary fields alone; records, runtime and paging fields keep their values.
void Snapshot::SetBoundary(const Boundary& b) {
  protocol_version = b.protocol_version;
  snapshot_id = b.snapshot_id;
  identity = b.identity;
  projection_revision = b.projection_revision;
  covered_through_seq = b.covered_through_seq;
  durable_seq = b.durable_seq;
}

// ---------------------------------------------------------------------------
// Envelopes to events.

std::pair<event::Event, bool> EventFromEnvelope(const turnevent::Envelope& env) {
  // Kinds missing from this table, such as "usage" or "turn_started", add nothing to the message
  // buffer, yet applyEnvelopeLocked still runs them through the runtime state and publishes them.
  static const std::pair<std::string_view, event::Kind> kMapped[] = {
      {"reasoning", event::Kind::kReasoning},
      {"text", event::Kind::kText},
      {"message", event::Kind::kMessage},
      {"tool_dispatch", event::Kind::kToolDispatch},
      {"tool_result", event::Kind::kToolResult},
      {"notice", event::Kind::kNotice},
      {"phase", event::Kind::kPhase},
      {"user_message", event::Kind::kUserMessage},
      {"turn_done", event::Kind::kTurnDone},
      {"stream_attempt", event::Kind::kStreamAttempt},
      {"completion_summary", event::Kind::kCompletionSummary},
  };
  auto mapped =
      std::find_if(std::begin(kMapped), std::end(kMapped), [&](const auto& m) { return m.first == env.kind; });
  if (mapped == std::end(kMapped)) return {event::Event{}, false};

  const eventwire::Event& w = env.event;
  event::Event e;
  e.kind = mapped->second;
  e.turn_id = env.turn_id;
  e.sequence = env.sequence;
  e.status = env.status;
  e.item_id = env.item_id;
  e.source = env.source;
  e.message_id = w.message_id;
  e.attempt_id = w.attempt_id;
  e.text = w.text;
  e.detail = w.detail;
  e.code = w.code;
  e.reasoning = w.reasoning;
  // Other level strings leave the event's default level in place.
  if (w.level == "warn") e.level = event::kLevelWarning;
  for (const provider::MemoryCitation& c : w.memory_citations) e.memory_citations.push_back(c);
  if (w.decision_receipt.has_value())
    e.decision_receipt = std::make_shared<const provider::DecisionReceipt>(*w.decision_receipt);
  if (w.tool.has_value()) {
    const eventwire::Tool& t = *w.tool;
    event::Tool& o = e.tool;
    o.id = t.id;
    o.name = t.name;
    o.args = t.args;
    o.resolved_name = t.resolved_name;
    o.capability_id = t.capability_id;
    o.output = t.output;
    o.err = t.err;
    o.read_only = t.read_only;
    o.truncated = t.truncated;
    o.duration_ms = t.duration_ms;
    o.started_at = t.started_at;
    o.ended_at = t.ended_at;
    o.partial = t.partial;
    o.arg_chars = t.arg_chars;
    o.refreshed = t.refreshed;
    o.parent_id = t.parent_id;
    o.attempt_id = t.attempt_id;
    o.file_diff = event::FileDiff{t.diff, t.added, t.removed};
    o.subagent_ref = t.subagent_ref;
    o.subagent_status = t.subagent_status;
    o.subagent_error_code = t.subagent_error_code;
    o.subagent_retryable = t.subagent_retryable;
    o.presented_files = t.presented_files;
  }
  // The turn's outcome, pauses, recovery and error are read for turn_done alone; on other kinds
  // these wire fields are dropped. Optional parts become shared immutable copies, and an absent
  // one leaves its pointer null.
  if (e.kind == event::Kind::kTurnDone) {
    e.receipt = eventwire::CompletionReceiptEvent(w.receipt);
    e.checkpoint_turn = w.checkpoint_turn;
    e.outcome = w.outcome;
    if (w.read_pause.has_value()) e.read_pause = std::make_shared<const provider::ReadPause>(*w.read_pause);
    if (w.read_completion.has_value()) {
      e.read_completion = std::make_shared<const provider::ReadCompletion>(*w.read_completion);
    }
    if (w.protocol_recovery.has_value()) {
      e.protocol_recovery = std::make_shared<const provider::ProtocolRecoveryAction>(*w.protocol_recovery);
    }
    if (w.diagnostic.has_value()) e.diagnostic = std::make_shared<const provider::FailureDiagnostic>(*w.diagnostic);
    if (w.recovery.has_value()) e.recovery = std::make_shared<const event::RecoveryStatus>(*w.recovery);
    // An empty wire error must leave e.err unset, since an Error made from it would make a
    // successful turn look failed.
    if (!w.err.empty()) e.err = Error::New(w.err);
  }
  if (e.kind == event::Kind::kStreamAttempt && w.stream_attempt.has_value()) {
    const eventwire::StreamAttempt& a = *w.stream_attempt;
    e.stream_attempt = event::StreamAttemptInfo{a.id, a.action, a.attempt, a.max, a.reason};
  }
  if (e.kind == event::Kind::kCompletionSummary && w.completion.has_value()) {
    const eventwire::CompletionSummary& c = *w.completion;
    auto info = std::make_shared<event::CompletionSummaryInfo>();
    info->verdict = c.verdict;
    info->mutations = c.mutations;
    info->changed_files = c.changed_files;
    info->checks_passed = c.checks_passed;
    info->checks_failed = c.checks_failed;
    info->checks_suppressed = c.checks_suppressed;
    info->review = c.review;
    info->gap_kinds = c.gap_kinds;
    info->constraint_degraded = c.constraint_degraded;
    info->attention = c.attention;
    e.completion = std::move(info);
  }
  return {std::move(e), true};
}

// Adds one usage record to the running sums. Without a record the current value comes back
// unchanged, which may still be absent, so a turn that reported no usage stays distinct from one
// that used zero tokens.
std::optional<TurnUsage> mergeTurnUsage(std::optional<TurnUsage> current,
                                        const std::optional<eventwire::Usage>& usage) {
  if (!usage.has_value()) return current;
  TurnUsage t = current.value_or(TurnUsage{});
  t.uncached_input_tokens += usage->cache_miss_tokens;
  // A record without any cache split counts its whole prompt as uncached. With prompt 100, hits 0
  // and misses 0, the uncached input grows by 100; with hits 60 and misses 40 it grows by 40 only.
  if (usage->cache_hit_tokens == 0 && usage->cache_miss_tokens == 0) t.uncached_input_tokens += usage->prompt_tokens;
  t.output_tokens += usage->completion_tokens;
  // Without a reported total, prompt plus completion stands in: 100 and 20 add 120.
  t.total_tokens += usage->total_tokens > 0 ? usage->total_tokens : usage->prompt_tokens + usage->completion_tokens;
  // From the first record on, both optional counters are present, even when they are zero.
  t.cache_read_tokens = t.cache_read_tokens.value_or(0) + usage->cache_hit_tokens;
  t.reasoning_tokens = t.reasoning_tokens.value_or(0) + usage->reasoning_tokens;
  if (usage->cost_quote.has_value()) {
    const std::string& route = usage->cost_quote->model_ref;
    // Routes stay unique and in the order they were first seen.
    if (!route.empty() && std::find(t.routes.begin(), t.routes.end(), route) == t.routes.end())
      t.routes.push_back(route);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Creation.

Projection::Projection(Clock& clock) : clock_(clock) {}

Result<std::unique_ptr<Projection>> Projection::NewProjection(Identity identity, const std::vector<Message>& baseline,
                                                              uint64_t coverage, Clock& clock) {
  std::unique_ptr<Projection> p(new Projection(clock));
  p->incarnation_ = internal::NewRandomID();
  p->identity_ = std::move(identity);
  p->covered_ = coverage;
  p->revision_ = 1;
  // The rows are copied: later changes by their owner cannot reach the
  // projection.
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < baseline.size(); ++i) {
    Message row = baseline[i];
    if (row.role == kRoleUser) {
      // Counts user rows as they come, so the second user row without a history turn gets 2. A row
      // that brings its own turn number keeps it but still advances the count.
      ++p->buffer_.userTurns();
      if (row.history_turn == 0) row.history_turn = p->buffer_.userTurns();
    }
    // Derives the same identities as ensureRecordIdentity, so a later commit of the row finds it.
    // There is no generated fallback here: a stored row with neither a usable tool call id nor a
    // message id fails the whole baseline.
    if (row.record_id.empty()) {
      if (row.role == kRoleTool && !row.tool_call_id.empty()) {
        row.record_id = "tool:" + row.tool_call_id;
      } else if (!row.message_id.empty()) {
        row.record_id = "m:" + row.message_id;
      } else {
        return baselineError(Error::New("transcript baseline has a record without identity"), "missing_record_identity",
                             baseline.size(), static_cast<int64_t>(i), -1, &row);
      }
    }
    // Derived identities take part in this check too, so two tool rows with the same call id and
    // no record id collide. The error names both positions.
    auto [it, inserted] = seen.emplace(row.record_id, i);
    if (!inserted) {
      return baselineError(Errorf("duplicate transcript record %q", row.record_id), "duplicate_record_identity",
                           baseline.size(), static_cast<int64_t>(i), static_cast<int64_t>(it->second), &row);
    }
    auto b = std::make_shared<BufferedMessage>();
    const bool indexed = (row.role == kRoleUser || row.role == kRoleAssistant) && !row.message_id.empty();
    // Copied first, because installRow takes the row over and the index entry below still needs
    // the id.
    const std::string message_id = row.message_id;
    installRow(*b, std::move(row));
    p->buffer_.rows().push_back(b);
    if (indexed) p->buffer_.messageIndex()[message_id] = b;
  }
  // Runs without the lock, which is fine as no other thread can know this projection yet.
  p->compactRowsLocked();
  return p;
}

Projection::~Projection() {
  std::lock_guard lock(mu_);
  dropFollowersLocked();
}

// ---------------------------------------------------------------------------
// Identity and boundary.

std::string Projection::boundaryIDLocked() const {
  // The incarnation keeps ids from different lifetimes apart even when their revision numbers are
  // equal.
  return incarnation_ + ":" + std::to_string(revision_);
}

Boundary Projection::boundaryLocked() const {
  Boundary b;
  b.snapshot_id = boundaryIDLocked();
  b.identity = identity_;
  b.projection_revision = revision_;
  b.covered_through_seq = covered_;
  b.durable_seq = durable_;
  return b;
}

Boundary Projection::GetBoundary() const {
  std::lock_guard lock(mu_);
  return boundaryLocked();
}

// Returns a copy of the runtime state with the prompt list rebuilt from prompts_, which is where
// open prompts are tracked. A null attempts pointer means the caller does not want them; otherwise
// the old content of the list is replaced.
Runtime Projection::runtimeLocked(std::vector<ActiveAttempt>* attempts) const {
  Runtime r = runtime_;
  r.pending_events.clear();
  for (const auto& [id, prompt] : prompts_) r.pending_events.push_back(prompt);  // ordered by prompt id
  if (attempts != nullptr) {
    attempts->clear();
    for (const auto& [id, a] : attempts_) attempts->push_back(a);  // ordered by attempt id
  }
  return r;
}

// Gives a row the key by which acceptLocked later matches it. A tool row goes by its call id
// first, so "call_7" becomes "tool:call_7" and its committed result lands on the live row. A row
// with neither id gets a serial number joined to the incarnation, unique within the projection. An
// existing identity is never changed.
void Projection::ensureRecordIdentity(Message& m) {
  if (!m.record_id.empty()) return;
  if (m.role == kRoleTool && !m.tool_call_id.empty()) {
    m.record_id = "tool:" + m.tool_call_id;
  } else if (!m.message_id.empty()) {
    m.record_id = "m:" + m.message_id;
  } else {
    m.record_id = "view:" + incarnation_ + ":" + std::to_string(++record_serial_);
  }
}

void Projection::compactRowsLocked() {
  // Rows of one turn sit together: each shares the turn identity of the
  // compact row before it.
  const BufferedMessage* previous = nullptr;
  for (auto& row : buffer_.rows()) {
    // A row that stays open does not become the reference for the rows after it.
    if (row->compact(previous)) previous = row.get();
  }
}

void Projection::ensureBufferRecordIdentities() {
  for (auto& row : buffer_.rows()) {
    // Asks through hasRecordID first, because message() opens a settled row and most rows already
    // have their identity.
    if (row->hasRecordID("")) ensureRecordIdentity(row->message());
  }
}

size_t Projection::RecordCount() const {
  std::lock_guard lock(mu_);
  return buffer_.rows().size();
}

// ---------------------------------------------------------------------------
// Envelopes.

Error Projection::Apply(const turnevent::Envelope& envelope) {
  std::lock_guard lock(mu_);
  // Identity comes before the sequence checks, so a foreign envelope with a low sequence is
  // reported instead of passing as already applied. The session id must match exactly here, while
  // an empty runtime epoch passes.
  if (envelope.session_id != identity_.session_id ||
      (!envelope.runtime_epoch.empty() && envelope.runtime_epoch != identity_.runtime_epoch)) {
    return kErrIdentityMismatch;
  }
  if (envelope.sequence <= covered_) return Error();
  // With coverage 7, sequence 7 returns success untouched, 8 is applied and 9 is a gap.
  if (envelope.sequence != covered_ + 1) return kErrSequenceGap;
  return applyEnvelopeLocked(envelope, envelope.sequence, envelope.sequence);
}

Error Projection::ApplyFrame(const turnevent::Envelope& envelope, uint64_t coverage) {
  std::lock_guard lock(mu_);
  if ((!envelope.session_id.empty() && envelope.session_id != identity_.session_id) ||
      (!envelope.runtime_epoch.empty() && envelope.runtime_epoch != identity_.runtime_epoch)) {
    return kErrIdentityMismatch;
  }
  // Equal coverage is allowed, since many live frames can arrive between two durable commits.
  if (coverage < covered_) return kErrCoverageRegression;
  // The commit sequence 0 marks the frame as not committed: it records no result sequence and its
  // change has no first_seq.
  Error err = applyEnvelopeLocked(envelope, coverage, 0);
  // Live frames add rows without passing through acceptLocked, so the limit on settled rows is
  // applied here as well. Apply does no such trimming.
  if (!err) trimSettledLocked();
  return err;
}

// Shared by both kinds of envelope; commit_seq is 0 for a live one. The order matters: the buffer
// comes first so that turn statistics find the finished rows, then the runtime, whose copy in the
// change must already include this envelope, then coverage and revision, and only then the
// publication.
Error Projection::applyEnvelopeLocked(const turnevent::Envelope& envelope, uint64_t coverage, uint64_t commit_seq) {
  auto [e, mapped] = EventFromEnvelope(envelope);
  if (mapped) {
    // The buffer takes the event over (a tool's carries its whole
    // arguments); a turn's end is read again for its notices.
    const std::string message_id = e.message_id;
    if (e.kind == event::Kind::kTurnDone) {
      buffer_.Apply(e);
      ensureBufferRecordIdentities();
      applyTerminalNotices(buffer_, e);
    } else {
      buffer_.Apply(std::move(e));
      ensureBufferRecordIdentities();
    }
    // Looked up after the buffer has run, as the event itself may have created the row. The first
    // creation time is kept, whereas a later non-empty submission id replaces the earlier one.
    if (!message_id.empty()) {
      auto it = buffer_.messageIndex().find(message_id);
      if (it != buffer_.messageIndex().end()) {
        BufferedMessage& row = *it->second;
        // A settled row is opened only when it changes.
        if (row.createdAt() == 0) row.message().created_at = envelope.created_at;
        if (!envelope.submission_id.empty() && row.submissionID() != envelope.submission_id) {
          row.message().submission_id = envelope.submission_id;
        }
      }
    }
  }
  applyRuntimeLocked(envelope);
  covered_ = coverage;
  ++revision_;

  eventwire::Event wire = envelope.event;
  // The sequence inside the event is cleared; the change carries the commit sequence in first_seq.
  wire.sequence = 0;
  const std::string& kind = envelope.kind;
  // Remembers where the message was committed, so that the commit of its stream attempt, which
  // comes as a separate envelope, can point back to it.
  if (commit_seq != 0 && kind == "message" && !wire.message_id.empty()) results_[wire.message_id] = commit_seq;

  Change change;
  change.runtime = runtime_;
  change.first_seq = commit_seq;
  // Only a partial tool_dispatch counts as a streamed piece; the complete one takes no index.
  const bool delta = kind == "text" || kind == "reasoning" || kind == "tool_call_delta" ||
                     (kind == "tool_dispatch" && wire.tool.has_value() && wire.tool->partial);
  if (delta) {
    auto it = attempts_.find(wire.attempt_id);
    if (it != attempts_.end()) {
      change.attempt_id = it->second.id;
      // The first delta of an attempt gets 0, the next 1, so a follower can spot a missing or
      // repeated piece. A delta whose attempt is not open keeps an empty attempt id and index 0.
      change.index = it->second.next_index++;
    }
  }
  if (kind == "stream_attempt" && wire.stream_attempt.has_value() &&
      wire.stream_attempt->action == event::kStreamAttemptCommit) {
    // Read from the wire, because applyRuntimeLocked has already removed the attempt from
    // attempts_.
    change.attempt_id = wire.stream_attempt->id;
    auto it = results_.find(wire.message_id);
    change.result_seq = it == results_.end() ? 0 : it->second;
    if (commit_seq != 0) {
      // A message committed at 41 whose attempt commits at 42 yields 41; if no message was
      // recorded, 42 is used. A live frame has no such fallback and keeps 0.
      if (change.result_seq == 0) change.result_seq = commit_seq;
      results_.erase(wire.message_id);
    }
    change.result_kind = wire.stream_attempt->reason == "interrupted" ? "message/interrupted" : "message/complete";
    // Without a result sequence the follower has no committed message to settle the streamed text
    // on, so it must reload.
    change.reset_required = change.result_seq == 0;
  }
  // Moving wire is possible this late because kind refers to the envelope, not to wire.
  change.event = std::move(wire);
  publishChangeLocked(std::move(change));
  compactRowsLocked();
  return Error();
}

// trimSettledLocked keeps pending rows whatever their age, so a notice left pending would stay in
// the buffer for good.
void Projection::retireRecoveryNotices() {
  for (auto& row : buffer_.rows()) {
    if (row->role() == kRoleNotice && row->hasProtocolRecovery()) row->setPending(false);
  }
}

// Advances the turn state by one envelope. Envelopes without a turn id leave turn, status and
// submission alone, and kinds without a branch here change nothing further.
void Projection::applyRuntimeLocked(const turnevent::Envelope& envelope) {
  const eventwire::Event& w = envelope.event;
  if (!envelope.turn_id.empty()) {
    runtime_.turn_id = envelope.turn_id;
    runtime_.status = envelope.status;
    runtime_.submission_id = envelope.submission_id;
  }
  const std::string& kind = envelope.kind;
  if (kind == "turn_started") {
    runtime_.final_message_id.clear();
    runtime_.duration_ms = 0;
    runtime_.sampling_count = 0;
    runtime_.tool_count = 0;
    // Tool calls are counted per turn; an id left over from the last turn would be missed in this
    // one.
    tool_calls_.clear();
    retireRecoveryNotices();
    // A repeated start of the same turn keeps the first start time.
    if (started_turn_id_ != envelope.turn_id || runtime_.started_at == 0) {
      runtime_.started_at = envelope.created_at;
      started_turn_id_ = envelope.turn_id;
    }
    runtime_.phase.clear();
    runtime_.completion_summary.reset();
    runtime_.turn_usage.reset();
    buffer_.completion().reset();
  } else if (kind == "usage") {
    runtime_.turn_usage = mergeTurnUsage(std::move(runtime_.turn_usage), w.usage);
  } else if (kind == "turn_phase") {
    runtime_.phase = w.phase;
  } else if (kind == "tool_dispatch") {
    // Partial and complete dispatches of one call share an id, so only the first insertion counts.
    if (w.tool.has_value() && !w.tool->id.empty() && tool_calls_.emplace(w.tool->id, true).second) {
      ++runtime_.tool_count;
    }
  } else if (kind == "stream_attempt") {
    if (w.stream_attempt.has_value()) {
      const eventwire::StreamAttempt& a = *w.stream_attempt;
      // A begin opens the attempt with its delta index at 0, replacing any open attempt of the
      // same id. Every other action closes it.
      if (a.action == event::kStreamAttemptBegin) {
        ++runtime_.sampling_count;
        attempts_[a.id] = ActiveAttempt{a.id, w.message_id, envelope.turn_id, 0};
      } else {
        attempts_.erase(a.id);
      }
    }
  } else if (kind == "approval_request" || kind == "ask_request" || kind == "mcp_interaction") {
    // The prompt's own id is preferred and the item id stands in. A repeated request replaces the
    // stored one, and a request with neither id is not tracked.
    const std::string& id = !w.prompt_id.empty() ? w.prompt_id : envelope.item_id;
    if (!id.empty()) prompts_[id] = w;
  } else if (kind == "prompt_answered") {
    prompts_.erase(envelope.item_id);
  } else if (kind == "completion_summary") {
    runtime_.completion_summary = w.completion;
  } else if (kind == "turn_done") {
    const int64_t start = runtime_.started_at;
    // A start of 1000 and an end of 4500 give 3500 ms. An unknown start, or one later than the
    // end, gives 0 and never a negative duration. The value must be set before attachTurnStats,
    // which receives it.
    runtime_.duration_ms = (start > 0 && start <= envelope.created_at) ? envelope.created_at - start : 0;
    buffer_.attachTurnStats(envelope.turn_id, runtime_.turn_usage, runtime_.duration_ms, envelope.created_at,
                            runtime_.final_message_id);
    // Nothing can still be answered or streamed once the turn is over. Dropping the attempts also
    // lets trimSettledLocked release the rows they held.
    prompts_.clear();
    attempts_.clear();
    // The envelope's rewrite epoch is adopted only when it comes with a transcript digest.
    if (!envelope.transcript_digest.empty()) identity_.rewrite_epoch = envelope.rewrite_epoch;
  }
}

// ---------------------------------------------------------------------------
// Durable commits.

void Projection::AcceptBusiness(std::vector<Message> rows, uint64_t sequence, std::string_view turn_id, bool reset,
                                std::optional<std::string> final_message_id) {
  std::lock_guard lock(mu_);
  acceptLocked(std::move(rows), {}, sequence, turn_id, reset, final_message_id);
}

void Projection::AcceptRetractions(std::vector<Message> rows, const std::vector<std::string>& retracted_message_ids,
                                   uint64_t sequence, std::string_view turn_id, std::string final_message_id) {
  std::lock_guard lock(mu_);
  // The final id goes in as a present value, so an empty one clears the runtime's final message id
  // instead of falling back to the last assistant row.
  acceptLocked(std::move(rows), retracted_message_ids, sequence, turn_id, false, std::move(final_message_id));
}

void Projection::acceptLocked(std::vector<Message> rows, const std::vector<std::string>& retracted, uint64_t sequence,
                              std::string_view turn_id, bool reset,
                              const std::optional<std::string>& final_message_id) {
  // A replayed commit is ignored as a whole, including its reset and its retractions.
  if (sequence <= covered_) return;
  if (reset) buffer_.Reset();
  auto& buffered = buffer_.rows();
  for (const std::string& id : retracted) {
    // Walks from the end so that erasing a row does not shift those still to be visited. It goes
    // on after a match, because several rows can share a message id.
    for (size_t i = buffered.size(); i-- > 0;) {
      if (buffered[i]->messageID() != id) continue;
      // Keeps the turn count in step with the user rows held; the insertion below adds to it in
      // the same way.
      if (buffered[i]->role() == kRoleUser) --buffer_.userTurns();
      buffered.erase(buffered.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The index, the result sequence and open attempts must go with the rows, or they would refer
    // to a message that is gone.
    buffer_.messageIndex().erase(id);
    results_.erase(id);
    std::erase_if(attempts_, [&](const auto& entry) { return entry.second.message_id == id; });
  }
  const bool rewritten = reset || !retracted.empty();
  if (rewritten) {
    // Rises once per rewriting commit, however many messages are retracted. Frozen copies are
    // dropped as well, since they may still show removed rows.
    ++identity_.rewrite_epoch;
    clearSnapshotsLocked();
  }
  // The change copies its records (a large tool call's arguments and all)
  // only for a follower that takes it.
  Change change;
  const bool taken = changeTakenLocked();
  for (Message& row : rows) {
    // Must come before the copy into the change and before the search, as both need the final
    // identity.
    ensureRecordIdentity(row);
    if (row.turn_id.empty()) row.turn_id = std::string(turn_id);
    if (taken) change.records.push_back(row);
    std::shared_ptr<BufferedMessage> target;
    // A match is overwritten in place, so a committed row keeps the position of its live form; an
    // unmatched row goes to the end. Rows that share an identity within one commit therefore end
    // up as one, with the last one's content.
    for (auto& b : buffered) {
      if (b->hasRecordID(row.record_id)) {
        target = b;
        break;
      }
    }
    if (target == nullptr) {
      target = std::make_shared<BufferedMessage>();
      buffered.push_back(target);
      if (row.role == kRoleUser) ++buffer_.userTurns();
    }
    // Each assistant row overwrites the one before, so the last in the batch wins.
    if (row.role == kRoleAssistant && !final_message_id.has_value()) runtime_.final_message_id = row.message_id;
    const bool indexed = (row.role == kRoleUser || row.role == kRoleAssistant) && !row.message_id.empty();
    const std::string message_id = row.message_id;
    installRow(*target, std::move(row));
    if (indexed) {
      buffer_.messageIndex()[message_id] = target;
      results_[message_id] = sequence;
    }
  }
  if (final_message_id.has_value()) runtime_.final_message_id = *final_message_id;
  const uint64_t previous = covered_;
  covered_ = sequence;
  ++revision_;
  trimSettledLocked();
  compactRowsLocked();
  // A commit may jump several sequences: going from coverage 10 to 14 publishes first_seq 11, so
  // the change stands for 11 to 14.
  change.first_seq = previous + 1;
  change.reset_required = rewritten;
  publishChangeLocked(std::move(change));
}

// Limits the rows in memory while sparing those still in use: pending rows, the user rows of the
// running turn and the rows of open attempts. These exceptions can leave more than
// kSettledRecordsKept rows, and the order is preserved.
void Projection::trimSettledLocked() {
  auto& rows = buffer_.rows();
  if (rows.size() <= kSettledRecordsKept) return;
  const bool running = !event::Terminal(runtime_.status);
  // The early return above keeps this from wrapping below zero. With 100 rows and a limit of 96 it
  // is 4, so only rows 0 to 3 can go.
  const size_t newest_from = rows.size() - kSettledRecordsKept;
  std::vector<std::shared_ptr<BufferedMessage>> kept;
  kept.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const BufferedMessage& m = *rows[i];
    bool keep = i >= newest_from || m.pending() ||
                (running && !runtime_.turn_id.empty() && m.role() == kRoleUser && m.turnID() == runtime_.turn_id);
    if (!keep && !m.messageID().empty()) {
      for (const auto& [id, attempt] : attempts_) {
        if (attempt.message_id == m.messageID()) {
          keep = true;
          break;
        }
      }
    }
    if (keep) {
      kept.push_back(rows[i]);
      continue;
    }
    if (m.messageID().empty()) continue;
    const std::string message_id(m.messageID());
    auto indexed = buffer_.messageIndex().find(message_id);
    // A newer row may have taken over the same message id. The index entry and the result sequence
    // are then its own and must stay.
    if (indexed != buffer_.messageIndex().end() && indexed->second == rows[i]) {
      buffer_.messageIndex().erase(indexed);
      results_.erase(message_id);
    }
  }
  rows = std::move(kept);
}

// ---------------------------------------------------------------------------
// Runtime state.

void Projection::PersistenceFailed() {
  // Publishes two changes, each under its own revision: from revision 5, the status goes out at 6
  // and the notice at 7. Coverage stays put, and no row is added here for the notice.
  std::lock_guard lock(mu_);
  runtime_.status = std::string(event::kStatusRecoveryRequired);
  ++revision_;
  Change status;
  status.event.emplace();
  status.event->kind = "turn_status";
  status.event->status = std::string(event::kStatusRecoveryRequired);
  publishChangeLocked(std::move(status));
  ++revision_;
  Change notice;
  notice.event.emplace();
  notice.event->kind = "notice";
  notice.event->level = "warn";
  notice.event->code = "transcript_save_failed";
  notice.event->text = "Session output could not be saved. Displayed output is retained; recovery is required.";
  publishChangeLocked(std::move(notice));
}

void Projection::RestoreRuntime(Runtime runtime, uint64_t durable_sequence) {
  std::lock_guard lock(mu_);
  // Neither revision nor coverage moves, so a boundary taken before this call keeps its snapshot
  // id. That is why it belongs right after creation.
  runtime_ = std::move(runtime);
  durable_ = durable_sequence;
}

void Projection::SetRuntimeEpoch(std::string runtime_epoch) {
  std::lock_guard lock(mu_);
  // Setting the same epoch again must not disturb connected followers.
  if (runtime_epoch == identity_.runtime_epoch) return;
  identity_.runtime_epoch = std::move(runtime_epoch);
  // The new incarnation changes every later snapshot id, so ids handed out under the old runtime
  // no longer match. Followers are dropped last, once the new identity is in place.
  incarnation_ = internal::NewRandomID();
  ++revision_;
  dropFollowersLocked();
}

// Each record that the header declares with TW_JSON_RECORD has its counterpart in this list.
TW_JSON_DEFINE(Identity);
TW_JSON_DEFINE(Runtime);
TW_JSON_DEFINE(ActiveAttempt);
TW_JSON_DEFINE(Change);
TW_JSON_DEFINE(Boundary);
TW_JSON_DEFINE(FollowRequest);
TW_JSON_DEFINE(PageRequest);
TW_JSON_DEFINE(ContentRef);
TW_JSON_DEFINE(Record);
TW_JSON_DEFINE(Snapshot);
TW_JSON_DEFINE(FollowResponse);
TW_JSON_DEFINE(ContentRequest);
TW_JSON_DEFINE(ContentChunk);

}  // namespace tw::transcript
