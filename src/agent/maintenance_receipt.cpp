// Context maintenance receipts: the record of every maintenance outcome, the
// input hash that a blocked or failed outcome blocks, the rule that lifts the
// block, the "context_maintenance" event, the compaction telemetry line and
// the restoring of the maintenance state when a session is attached.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/pinned_revision.h"
#include "agent/session_checkpoint.h"
#include "base/crypto.h"
#include "base/log.h"
#include "event/event.h"
#include "provider/projection.h"

namespace tw::agent {

namespace {

// Only the last receipt is kept in the state, so an applied one that replaces a blocked one also
// ends the block.
bool isBlocking(const ContextMaintenanceReceipt* r) {
  return r != nullptr && (r->status == kMaintenanceBlocked || r->status == kMaintenanceFailed);
}

ReceiptTime receiptNow(Clock& clock) {
  // A wall reading in UTC without a monotonic part.
  return ReceiptTime{clock.Now()};
}

}  // namespace

// Takes no lock, so the caller must guard the state. The receipt is copied, which leaves the
// result independent of the state's own.
SessionContextMaintenance maintenanceState(const CompactionState& state) {
  SessionContextMaintenance m;
  m.generation = state.generation;
  m.projection_version = state.projection.projection_version;
  m.lineage_key = state.prompt_cache_key;
  if (state.last_receipt) m.receipt = std::make_shared<ContextMaintenanceReceipt>(*state.last_receipt);
  return m;
}

std::string compactionTelemetryLine(const compactionTelemetry& t) {
  std::string line = Sprintf(
      "trigger=%s mode=%s summary_input=%s cache=%s src=%d fold=%d spans=%d proj=%d in=%d out=%d hit=%d miss=%d "
      "write=%d reqs=%d user_kept=%d user_dropped=%d",
      {t.trigger, t.mode, t.summary_input, t.cache, t.src, t.fold, t.spans, t.proj, t.in, t.out, t.hit, t.miss, t.write,
       t.reqs, t.user_kept, t.user_dropped});
  if (!t.provider_request_id.empty()) line += " provider_request_id=" + t.provider_request_id;
  return line;
}

std::string Agent::contextMaintenanceInputHash(const std::vector<provider::Message>& messages) const {
  // The model's projection of the list, read one message at a time: the
  // conversation is not copied (twice) just to be hashed.
  std::string fingerprint = modelProjectionFingerprint(messages);
  // With the cache key in the digest, the same messages under another key count as changed input
  // and can lift a block.
  return Sha256Hex(currentPromptCacheKey() + "\n" + fingerprint);
}

// Must build the same string as the vector overload, or hashes taken through the two could not be
// compared.
std::string Agent::contextMaintenanceInputHash(const provider::MessageList& messages) const {
  std::string fingerprint = modelProjectionFingerprint(messages);
  return Sha256Hex(currentPromptCacheKey() + "\n" + fingerprint);
}

// Due once the request has grown by 5% of the window since the receipt. With a window of 200000
// and 100000 recorded tokens, that is at 110000. An unknown count or window answers false, which
// keeps the block within the failed turn.
bool Agent::maintenanceRetryDue(const ContextMaintenanceReceipt& receipt, int64_t tokens) const {
  int64_t window = effectiveContextWindow();
  if (tokens <= 0 || window <= 0 || receipt.input_tokens <= 0) return false;
  return tokens >= receipt.input_tokens + static_cast<int64_t>(static_cast<double>(window) * 0.05);
}

std::pair<bool, std::string> Agent::contextMaintenanceBlocked(std::string_view input_hash, int64_t tokens) const {
  std::shared_ptr<const ContextMaintenanceReceipt> r;
  {
    // The lock covers only the copy of the pointer; the shared ownership keeps the receipt alive
    // if the state is replaced while it is read below.
    std::lock_guard lock(impl_->ctx.compaction_mu);
    r = impl_->ctx.compaction_state.last_receipt;
  }
  if (!isBlocking(r.get())) return {false, ""};
  // A missing hash on either side counts as unchanged, so the block holds when the inputs cannot
  // be compared.
  bool changed = !r->blocked_input_hash.empty() && !input_hash.empty() && r->blocked_input_hash != input_hash;
  if (!changed) return {true, r->reason};
  int64_t active = ActiveTurnCreatedAt();
  // Changed input normally lifts the block, but within the turn that failed it must also have
  // grown enough. Otherwise each small addition to the conversation would allow another attempt in
  // that turn. An active value of 0 skips this test.
  if (active != 0 && active == impl_->budget.failedTurn.load() && !maintenanceRetryDue(*r, tokens)) {
    return {true, r->reason};
  }
  return {false, ""};
}

void Agent::recordContextMaintenanceBlocked(std::string input_hash, std::string_view trigger, std::string_view reason) {
  recordContextMaintenanceOutcome(std::move(input_hash), trigger, "summary", kMaintenanceBlocked, reason);
}

// Puts a blocking receipt into the state, persists it, and announces it only if it was kept. The
// hash, tokens and key are gathered before the lock is taken.
void Agent::recordContextMaintenanceOutcome(std::string input_hash, std::string_view trigger, std::string_view action,
                                            std::string_view status, std::string_view reason) {
  Impl& im = *impl_;
  SessionPtr conv = Session();
  if (!conv) return;
  std::vector<provider::Message> visible = modelVisibleMessages().ToVector();
  if (input_hash.empty()) input_hash = contextMaintenanceInputHash(visible);
  int64_t tokens = estimatedVisibleRequestTokens(visible);
  // Any status other than failed is recorded as blocked, so the receipt always satisfies
  // isBlocking.
  std::string st(status == kMaintenanceFailed ? kMaintenanceFailed : kMaintenanceBlocked);
  uint64_t version = conv->TranscriptVersion();
  std::string key = currentPromptCacheKey();
  std::string act = action.empty() ? std::string("summary") : std::string(action);

  std::shared_ptr<const ContextMaintenanceReceipt> published;
  {
    std::unique_lock lock(im.ctx.compaction_mu);
    CompactionState& state = im.ctx.compaction_state;
    // Copied before the first change so that a refused write can restore everything, the
    // generation included.
    CompactionState saved = state;
    const ContextMaintenanceReceipt* last = state.last_receipt.get();
    // A repeat of the same action on the same input ends here: no new generation, no store write,
    // no event, and failedTurn keeps its value.
    if (isBlocking(last) && last->action == act && last->blocked_input_hash == input_hash) return;
    state.transcript_version = version;
    state.prompt_cache_key = key;
    // Gives the operation id a new suffix and makes an installMaintenanceProjection that read the
    // earlier state give up.
    state.generation += 1;
    auto r = std::make_shared<ContextMaintenanceReceipt>();
    r->operation_id = st + "-" + act + "-" + std::to_string(state.generation);
    r->status = st;
    r->action = act;
    r->trigger = trigger.empty() ? std::string("pressure") : std::string(trigger);
    // Source and result versions are equal because this outcome installs no projection.
    r->source_projection = state.projection.projection_version;
    r->projection_version = state.projection.projection_version;
    r->input_hash = input_hash;
    r->blocked_input_hash = input_hash;
    r->input_tokens = tokens;
    r->reason = std::string(reason);
    r->created_at = receiptNow(*im.clock);
    state.last_receipt = r;
    state.updated_at = r->created_at;
    bool recorded = true;
    // A checkpointer without the recorder interface is no failure: the receipt then lives in
    // memory only and is still announced.
    if (auto* rec = dynamic_cast<SessionContextMaintenanceRecorder*>(im.checkpointer.get())) {
      std::optional<SessionContextMaintenance> copy = CloneSessionContextMaintenance(maintenanceState(state));
      Error err;
      SessionModelContextCommitResult res = rec->RecordSessionContextMaintenance(Background(), *copy, &err);
      // An error after the store accepted the record still counts as recorded; undoing it here
      // would leave memory behind the store.
      recorded = !err || res.accepted;
    }
    if (!recorded) {
      // Forgotten as if it never happened; the decision that led to it stands.
      state = std::move(saved);
      return;
    }
    // Set only once the receipt is kept; contextMaintenanceBlocked compares it with the active
    // turn.
    im.budget.failedTurn.store(ActiveTurnCreatedAt());
    published = r;
  }
  emitContextMaintenance(published.get());
}

void Agent::emitContextMaintenance(const ContextMaintenanceReceipt* receipt) {
  if (receipt == nullptr) return;
  auto m = std::make_shared<event::ContextMaintenance>();
  m->status = receipt->status;
  m->action = receipt->action;
  m->trigger = receipt->trigger;
  m->operation_id = receipt->operation_id;
  m->input_tokens = receipt->input_tokens;
  m->result_tokens = receipt->result_tokens;
  m->saved_tokens = receipt->saved_tokens;
  m->affected_tool_results = receipt->affected_tool_results;
  m->projection_version = receipt->projection_version;
  m->cache_break = receipt->cache_break;
  m->reason = receipt->reason;
  event::Event e;
  e.kind = event::Kind::kContextMaintenance;
  e.maintenance = std::move(m);
  sink()->Emit(std::move(e));
}

void Agent::emitCompactionTelemetry(const compactionTelemetry& t) {
  std::string line = compactionTelemetryLine(t);
  // Failures go to the log and return, so the sink receives a notice only for runs without an
  // error.
  if (!t.error.empty()) {
    log::Warn("agent: compaction failed", {{"detail", line + " err_type=" + t.error}});
    return;
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = "compaction telemetry";
  e.detail = std::move(line);
  sink()->Emit(std::move(e));
}

// Every early return leaves the current state untouched. The new state is built in full first, and
// the lock is taken only to swap it in.
void Agent::RestoreSessionContextMaintenance() {
  Impl& im = *impl_;
  SessionPtr conv = Session();
  if (!conv) return;
  auto* reader = dynamic_cast<SessionContextMaintenanceReader*>(im.checkpointer.get());
  if (!reader) return;
  std::optional<SessionContextMaintenance> stored = reader->SessionContextMaintenance();
  if (!stored || !stored->receipt) return;
  // A record stored under another prompt cache key belongs to a different lineage, and its hashes
  // would not match ones computed now.
  if (stored->lineage_key != currentPromptCacheKey()) return;
  Session::Versioned snap = conv->snapshotMessagesVersion();
  CompactionState state;
  state.generation = stored->generation;
  state.prompt_cache_key = stored->lineage_key;
  state.transcript_version = snap.version;
  state.last_receipt = std::make_shared<const ContextMaintenanceReceipt>(*stored->receipt);
  state.updated_at = stored->receipt->created_at;
  state.projection.projection_version = stored->projection_version;
  // Version 0 restores just the generation, key and receipt. Otherwise the projection is rebuilt
  // from the current transcript, not read from the store, so its count and hashes describe the
  // messages as they are now.
  if (stored->projection_version != 0) {
    const Transcript& t = snap.messages;
    int64_t n = static_cast<int64_t>(t.size());
    // The records the projection leaves as they are stay shared with the
    // transcript.
    state.projection.messages = Transcript(provider::ModelMessages(provider::MessageList(t.refs())).refs());
    state.projection.covered_count = n;
    state.projection.covered_prefix_hash = coveredPrefixHash(t, n);
    state.projection.pinned_context_hash = pinnedContextCoverageHash(t, n);
    state.projection.summary_hash = stored->receipt->summary_hash;
    state.projection.projection_tokens = stored->receipt->result_tokens;
  }
  std::lock_guard lock(im.ctx.compaction_mu);
  im.ctx.compaction_state = std::move(state);
  im.ctx.checkpoint_state = "restored";
}

// Holds the ActiveTurnCreatedAt value that recordContextMaintenanceOutcome stored, and is read
// without compaction_mu.
int64_t Agent::failedTurn() const {
  return impl_->budget.failedTurn.load();
}

int64_t Agent::lastSummaryTurn() const {
  return impl_->budget.lastTurn.load();
}

}  // namespace tw::agent
