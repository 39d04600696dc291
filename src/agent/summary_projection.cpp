// Installing a summary projection: a candidate prepared without locks while
// the conversation may have grown becomes the installed projection state
// only when the transcript and the installed state are still what it was
// prepared from; the resulting model context is then handed to the store.
// An install the store accepted without making it durable stays in force as
// "pending" and is confirmed before the next model request.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/pinned_revision.h"
#include "agent/session_checkpoint.h"

namespace tw::agent {

// Rebuilds what the model sees: the projection's messages, then the part of the transcript they do
// not cover. With covered_count 8 and a transcript of 10 messages, those at index 8 and 9 are
// appended.
std::vector<provider::Message> modelVisibleFromProjection(const Transcript& transcript, const CompactionState& state) {
  std::vector<provider::Message> out = state.projection.messages.ToVector();
  // Leading system messages are taken from the transcript, so the current ones replace those
  // stored with the projection. The first position where either side is not a system message ends
  // this.
  for (size_t i = 0; i < out.size() && i < transcript.size(); ++i) {
    if (out[i].role != "system" || transcript[i].role != "system") break;
    out[i] = transcript[i];
  }
  int64_t covered = state.projection.covered_count;
  // A negative count, or one at or past the end of the transcript, appends nothing.
  if (covered >= 0 && covered < static_cast<int64_t>(transcript.size())) {
    for (size_t i = static_cast<size_t>(covered); i < transcript.size(); ++i) out.push_back(transcript[i]);
  }
  return out;
}

// Builds the state to install without touching the installed one. Version and generation are one
// above the candidate's source values, so source version 4 gives 5. Whether those sources are
// still current is checked by commitSummaryProjection.
summaryProjectionCandidate Agent::summaryProjectionState(summaryProjectionCandidate c) const {
  ReceiptTime now{impl_->clock->Now()};
  uint64_t v = c.SourceProjectionVersion + 1;
  std::string covered_hash = coveredPrefixHash(c.TranscriptMessages, c.CoveredCount);
  std::string summary_hash = summaryContentHash(c.SummaryText);

  auto r = std::make_shared<ContextMaintenanceReceipt>();
  r->operation_id = "summary-" + std::to_string(v) + "-" + c.OutputHash;
  r->status = std::string(kMaintenanceApplied);
  r->action = "summary";
  r->trigger = c.Trigger;
  r->source_projection = c.SourceProjectionVersion;
  r->projection_version = v;
  r->covered_count = c.CoveredCount;
  r->covered_prefix_hash = covered_hash;
  r->input_hash = c.InputHash;
  r->output_hash = c.OutputHash;
  r->input_tokens = c.SourceTokens;
  r->result_tokens = c.ProjectionTokens;
  // A projection larger than its source reports 0 saved: 1000 tokens turned into 1200 would
  // otherwise give -200.
  r->saved_tokens = std::max<int64_t>(c.SourceTokens - c.ProjectionTokens, 0);
  r->summary_hash = summary_hash;
  r->cache_break = true;
  r->created_at = now;

  CompactionState s;
  s.transcript_version = c.TranscriptVersion;
  s.projection.messages = Transcript::FromMessages(c.ProjectionMessages);
  s.projection.transcript_version = c.TranscriptVersion;
  s.projection.projection_version = v;
  s.projection.covered_count = c.CoveredCount;
  s.projection.covered_prefix_hash = covered_hash;
  s.projection.pinned_context_hash = pinnedContextCoverageHash(c.TranscriptMessages, c.CoveredCount);
  s.projection.summary_hash = summary_hash;
  s.projection.source_tokens = c.SourceTokens;
  s.projection.projection_tokens = c.ProjectionTokens;
  s.projection.view_input_hash = c.InputHash;
  s.projection.view_output_hash = c.OutputHash;
  s.projection.created_at = now;
  s.prompt_cache_key = currentPromptCacheKey();
  s.generation = c.Generation + 1;
  s.last_receipt = std::move(r);
  s.updated_at = now;
  c.Installed = std::move(s);
  return c;
}

// Hands the new model context to the store; the caller holds compaction_mu. The flag tells whether
// the store accepted the commit, and the error whether something went wrong, so both can be set at
// once. Without a recorder the result is not accepted but also no error, which the caller treats
// as success.
std::pair<bool, Error> Agent::persistInstalledProjectionLocked(const Context& ctx, const Transcript& transcript,
                                                               const CompactionState& state) {
  contextRuntime& c = impl_->ctx;
  auto* rec = dynamic_cast<SessionModelContextRecorder*>(impl_->checkpointer.get());
  if (!rec) {
    c.pending_commit.reset();
    return {false, Error()};
  }
  SessionModelContextCommit commit;
  commit.operation_id = state.last_receipt ? state.last_receipt->operation_id : "";
  commit.reason = state.last_receipt ? state.last_receipt->action : "";
  commit.messages = modelVisibleFromProjection(transcript, state);
  commit.maintenance = maintenanceState(state);
  commit = cloneSessionModelContextCommit(commit);
  Error err;
  SessionModelContextCommitResult res = rec->RecordSessionModelContext(ctx, commit, &err);
  if (err) {
    // Kept for a later confirmation only if the store took it. A refused commit leaves an earlier
    // pending one as it was.
    if (res.accepted) c.pending_commit = std::move(commit);
    return {res.accepted, err};
  }
  // Acceptance without durability is reported as an error with the flag set, which makes the
  // caller keep the projection installed.
  if (res.accepted && !res.durable) {
    c.pending_commit = std::move(commit);
    return {true, Error::New("model context commit was accepted but is not durable")};
  }
  c.pending_commit.reset();
  return {res.accepted, Error()};
}

// Installs a prepared candidate if its sources are unchanged, then persists it. A refused commit
// restores the previous state, while an accepted one stays installed even when an error is
// returned.
Error Agent::commitSummaryProjection(const Context& ctx, summaryProjectionCandidate* candidate) {
  // Cleared first, so that the candidate carries an installed state only after full success.
  candidate->Installed = CompactionState();
  if (Error err = ctx.Err()) return err;
  summaryProjectionCandidate next = summaryProjectionState(*candidate);
  contextRuntime& c = impl_->ctx;
  std::unique_lock lock(c.compaction_mu);
  // Checked again because the context may have been cancelled while waiting for the lock.
  if (Error err = ctx.Err()) return err;
  SessionPtr conv = Session();
  Session::Versioned snap = conv ? conv->snapshotMessagesVersion() : Session::Versioned{};
  const CompactionState& cur = c.compaction_state;
  size_t len = candidate->TranscriptMessages.size();
  // The hash covers the whole transcript, not just the covered part, so an edit at an unchanged
  // length is noticed too. Projection version and generation reveal another install made in the
  // meantime.
  bool stale = snap.version != candidate->TranscriptVersion || snap.messages.size() != len ||
               coveredPrefixHash(snap.messages, static_cast<int64_t>(len)) !=
                   coveredPrefixHash(candidate->TranscriptMessages, static_cast<int64_t>(len)) ||
               cur.projection.projection_version != candidate->SourceProjectionVersion ||
               cur.generation != candidate->Generation;
  if (stale) return summaryError(errCompressConversationChanged);

  // cur refers to the live state, so this copy has to be taken before the next line overwrites it.
  CompactionState previous = cur;
  c.compaction_state = next.Installed;
  // The caller's cancellation does not interrupt the store.
  auto [accepted, err] = persistInstalledProjectionLocked(Background(), snap.messages, next.Installed);
  if (!err) {
    c.checkpoint_state = "applied";
    // Only a compaction that was not manual and has a known active turn marks that turn in the
    // budget.
    if (candidate->ActiveTurnCreatedAt != 0 && candidate->Trigger != "manual") {
      impl_->budget.lastTurn.store(candidate->ActiveTurnCreatedAt);
    }
    // The receipt is held by its own pointer and the lock dropped before emitting, so whatever
    // handles the event does not run under compaction_mu.
    std::shared_ptr<const ContextMaintenanceReceipt> receipt = next.Installed.last_receipt;
    lock.unlock();
    emitContextMaintenance(receipt.get());
    candidate->Installed = std::move(next.Installed);
    return Error();
  }
  if (accepted) {
    c.checkpoint_state = "pending";
    return makeCompactionPersistenceError(Errorf("persist projection: %w", err));
  }
  // The store refused, so memory goes back to the state from before the install. A changed
  // conversation is passed on unwrapped, as in the stale check above.
  c.compaction_state = std::move(previous);
  if (Is(err, errCompressConversationChanged)) return err;
  return makeCompactionPersistenceError(Errorf("persist projection: %w", err));
}

}  // namespace tw::agent
