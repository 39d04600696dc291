// The maintenance projection: installs a message list that a maintenance step
// produced without a model summary (the pruning of tool results) as a
// projection covering the whole transcript, with its receipt, provided the
// conversation and the installed state are still what the step read; then
// persists the model context and announces the maintenance.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "agent/pinned_revision.h"
#include "provider/projection.h"

namespace tw::agent {

namespace {

// Whether two snapshots hold the very same records, so that their digests
// cannot differ.
bool sameRecords(const Transcript& a, const Transcript& b) {
  // Only the refs are compared, not the message contents, so false means "not proven equal" rather
  // than "different"; the caller then falls back to comparing hashes.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.refs()[i] != b.refs()[i]) return false;
  }
  return true;
}

}  // namespace

// Builds the messages, receipt and next state before taking compaction_mu, then rechecks under the
// lock that nothing moved. True comes back only when the state is both installed and persisted.
std::pair<bool, Error> Agent::installMaintenanceProjection(const Context& ctx,
                                                           const maintenanceProjectionRequest& req) {
  if (Error err = ctx.Err()) return {false, err};
  const int64_t n = static_cast<int64_t>(req.transcript.size());
  Result<std::pair<std::vector<provider::Message>, bool>> rebased =
      rebasePinnedContextProjection(projectionMessagesPreservingPinnedContext(req.maintained), req.transcript, n);
  if (!rebased.ok()) return {false, rebased.error()};
  std::vector<provider::Message> messages = std::move(rebased->first);
  if (Error err = ctx.Err()) return {false, err};

  const int64_t input_tokens = estimatedVisibleRequestTokens(req.visible);
  const int64_t result_tokens = estimatedVisibleRequestTokens(messages);
  const std::string input_hash =
      contextMaintenanceInputHash(provider::ProjectionMessages(provider::MessageList(req.visible)).ToVector());
  const std::string output_hash =
      providerVisibleFingerprint(provider::ProjectionMessages(provider::MessageList(messages)).ToVector());
  // Counted from the state the step read, not from the installed one. With source version 4 this
  // gives 5; if another projection took version 5 meanwhile, the check under the lock sees 5 != 4
  // and refuses.
  const uint64_t version = req.source.projection.projection_version + 1;
  const ReceiptTime now{impl_->clock->Now()};
  const std::string covered_hash = coveredPrefixHash(req.transcript, n);

  auto receipt = std::make_shared<ContextMaintenanceReceipt>();
  receipt->operation_id = Sprintf("%s-%d-%s", req.action, version, output_hash);
  receipt->status = std::string(kMaintenanceApplied);
  receipt->action = req.action;
  receipt->trigger = req.trigger;
  receipt->source_projection = req.source.projection.projection_version;
  receipt->projection_version = version;
  receipt->covered_count = n;
  receipt->covered_prefix_hash = covered_hash;
  receipt->input_hash = input_hash;
  receipt->output_hash = output_hash;
  receipt->input_tokens = input_tokens;
  receipt->result_tokens = result_tokens;
  // A result larger than its input saves nothing: 1000 in and 1200 out records 0, not -200.
  receipt->saved_tokens = std::max<int64_t>(input_tokens - result_tokens, 0);
  receipt->affected_tool_results = req.affectedToolResults;
  receipt->cache_break = true;
  receipt->created_at = now;

  // Starting from the source carries over fields not set below, while the projection is replaced
  // whole so that nothing of the old one survives in it.
  CompactionState next = req.source;
  next.transcript_version = req.transcriptVersion;
  next.generation = req.source.generation + 1;
  next.prompt_cache_key = currentPromptCacheKey();
  next.last_receipt = receipt;
  next.updated_at = now;
  next.projection = ContextProjection();
  next.projection.messages = Transcript::FromMessages(std::move(messages));
  next.projection.transcript_version = req.transcriptVersion;
  next.projection.projection_version = version;
  next.projection.covered_count = n;
  next.projection.covered_prefix_hash = covered_hash;
  next.projection.pinned_context_hash = pinnedContextCoverageHash(req.transcript, n);
  next.projection.source_tokens = input_tokens;
  next.projection.projection_tokens = result_tokens;
  next.projection.view_input_hash = input_hash;
  next.projection.view_output_hash = output_hash;
  next.projection.created_at = now;

  contextRuntime& c = impl_->ctx;
  std::unique_lock lock(c.compaction_mu);
  if (Error err = ctx.Err()) return {false, err};
  SessionPtr conv = Session();
  Session::Versioned fresh = conv ? conv->snapshotMessagesVersion() : Session::Versioned{};
  // The cheap tests run first. The prefix is hashed again only when version and count match but
  // some ref differs, and replaced records with the same digest still pass.
  bool conversation_changed =
      fresh.version != req.transcriptVersion || static_cast<int64_t>(fresh.messages.size()) != n ||
      (!sameRecords(fresh.messages, req.transcript) && coveredPrefixHash(fresh.messages, n) != covered_hash);
  const CompactionState& cur = c.compaction_state;
  // The generation is needed as well: recordContextMaintenanceOutcome raises it, say from 7 to 8,
  // while leaving the projection version alone, and installing over that would lose its receipt.
  bool state_changed = cur.projection.projection_version != req.source.projection.projection_version ||
                       cur.generation != req.source.generation;
  if (conversation_changed || state_changed) return {false, errCompressConversationChanged};

  // Kept for the rollback below. The lock stays held through the store call, so no other holder of
  // compaction_mu sees a state that may yet be withdrawn.
  CompactionState previous = std::move(c.compaction_state);
  c.compaction_state = next;
  // The caller's cancellation does not interrupt the store.
  auto [accepted, err] = persistInstalledProjectionLocked(Background(), fresh.messages, next);
  if (err) {
    Error wrapped = Errorf("persist %s projection: %w", req.action, err);
    // The store took the projection despite the error, so the installed state stays and is marked
    // pending, yet the caller gets false and no event goes out.
    if (accepted) {
      c.checkpoint_state = "pending";
      return {false, makeCompactionPersistenceError(wrapped)};
    }
    c.compaction_state = std::move(previous);
    if (Is(err, errCompressConversationChanged)) return {false, err};
    return {false, makeCompactionPersistenceError(wrapped)};
  }
  c.checkpoint_state = "applied";
  // Released before emitting, since a sink that called back into, say, contextMaintenanceBlocked
  // would ask for a mutex this thread still holds.
  lock.unlock();
  emitContextMaintenance(receipt.get());
  return {true, Error()};
}

}  // namespace tw::agent
