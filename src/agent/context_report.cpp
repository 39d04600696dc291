// Read-only views of the context window: the "/context" report, the
// maintenance snapshot, the newest summary text and the cached estimate of
// the model-visible request. None changes any state but that cache.

#include "agent/context_report.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "base/strings.h"
#include "provider/projection.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// The report takes BlockedReason and the snapshot takes Blocked from this one test, so both read
// the same receipt alike.
bool blockingStatus(std::string_view status) {
  return status == kMaintenanceBlocked || status == kMaintenanceFailed;
}

}  // namespace

::tw::agent::ContextReport Agent::ContextReport() const {
  ::tw::agent::ContextReport r;
  const Impl& im = *impl_;
  r.Window = im.cfg.context_window;
  r.HardCeiling = hardInputCeiling();
  r.OutputBudget = im.cfg.max_output_tokens;
  r.CacheState = "unknown";
  if (std::shared_ptr<const provider::Usage> u = im.budget.output.lastUsage.load()) {
    // A usage record without a positive context figure falls back to its plain prompt count.
    r.LatestPrompt = u->context_prompt_tokens > 0 ? u->context_prompt_tokens : u->prompt_tokens;
  }
  if (SessionPtr conv = Session()) {
    // Measured on the shared records: only what the projection changes is copied.
    auto model_tokens = [this](const Transcript& t) {
      // The request holds messages only. Tool schemas are left out, so these two figures are not
      // on the same footing as ContextUsedTokens, whose estimate includes them.
      provider::Request req;
      req.messages = provider::ModelMessages(provider::MessageList(t.refs()));
      return estimatedRequestTokens(req);
    };
    r.CanonicalTokens = model_tokens(conv->Snapshot());
    r.ProjectionTokens = model_tokens(modelVisibleMessages());
    // This compares the two estimates and does not ask whether a projection is installed.
    r.Projected = r.ProjectionTokens != r.CanonicalTokens;
  }
  // Without a positive window the four thresholds stay 0. With a window of 100000 the trigger is
  // 80000 and the ceiling 99744, so force is 99744; the maximum keeps force from falling below the
  // trigger.
  if (r.Window > 0) {
    r.FoldThreshold = compactTrigger();
    // Pruning runs at the fold trigger; a fold is forced at the ceiling.
    r.SnipThreshold = r.FoldThreshold;
    r.SoftThreshold = r.FoldThreshold;
    r.ForceThreshold = std::max(r.HardCeiling, r.FoldThreshold);
  }
  CompactionState state = compactionState();
  if (const ContextMaintenanceReceipt* last = state.last_receipt.get()) {
    // An applied receipt fills the Last fields and a blocked or failed one only the reason.
    // Another status leaves them all at their defaults.
    if (last->status == kMaintenanceApplied) {
      r.LastTrigger = last->trigger;
      r.LastMode = last->action == "summary" ? "summarized" : last->action;
      r.LastSource = last->input_tokens;
      r.LastResult = last->result_tokens;
    } else if (blockingStatus(last->status)) {
      r.BlockedReason = last->reason;
    }
  }
  return r;
}

Agent::ContextLimitsView Agent::ContextLimits() const {
  ContextLimitsView v;
  v.window = impl_->cfg.context_window;
  // Same rule as FoldThreshold in the full report, but no transcript is measured, which makes this
  // the cheaper call.
  if (v.window > 0) v.fold_threshold = compactTrigger();
  return v;
}

::tw::agent::ContextMaintenanceSnapshot Agent::ContextMaintenanceSnapshot() const {
  ::tw::agent::ContextMaintenanceSnapshot s;
  SessionPtr conv = Session();
  if (!conv) return s;
  Transcript transcript = conv->Snapshot();
  CompactionState state;
  std::string checkpoint;
  {
    // State and checkpoint are copied under one lock, so CheckpointState cannot mix the halves of
    // two different updates. The measuring below works on the copies once the lock is released.
    std::lock_guard lock(impl_->ctx.compaction_mu);
    state = impl_->ctx.compaction_state;
    checkpoint = impl_->ctx.checkpoint_state;
  }
  std::string key = currentPromptCacheKey();

  std::vector<provider::Message> canonical = transcript.ToVector();
  std::vector<provider::Message> view;
  bool valid = projectionValid(transcript, key, state);
  if (valid) view = modelVisibleFromProjection(transcript, state);
  // With no valid projection, or an empty result from it, the view is the transcript itself and
  // both token figures come out equal.
  if (view.empty()) view = canonical;
  // A missing or stale projection gives "none". For a valid one, only the checkpoint value
  // "applied" is passed on, and other values read as "restored".
  s.CheckpointState =
      valid && !state.projection.messages.empty() ? (checkpoint == "applied" ? "applied" : "restored") : "none";

  s.CanonicalTokens = estimatedVisibleRequestTokens(canonical);
  s.ProjectedTokens = estimatedVisibleRequestTokens(view);
  for (const provider::Message& m : view) {
    // Each summary is measured as a prompt of its own and the results are added up.
    if (isCompactionSummary(m)) s.SummaryTokens += estimatedPromptTokens({m});
  }
  s.TriggerTokens = compactTrigger();
  s.HardInputCeiling = hardInputCeiling();
  // A window of 600 has a ceiling of 344; a view larger than that would give a negative
  // difference, which is reported as 0.
  s.Headroom = std::max<int64_t>(s.HardInputCeiling - s.ProjectedTokens, 0);
  s.ProjectionVersion = state.projection.projection_version;
  if (const ContextMaintenanceReceipt* last = state.last_receipt.get()) {
    s.Blocked = blockingStatus(last->status);
    // A blocked receipt, or an applied one with another action, leaves the saved figure at 0.
    if (last->status == kMaintenanceApplied && (last->action == "prune" || last->action == "summary")) {
      s.LastSavedTokens = last->saved_tokens;
    }
    s.LastReceipt = std::make_shared<ContextMaintenanceReceipt>(*last);
  }
  contextAdmission a = lastAdmission();
  // An empty recovery and "none" both count as nothing to show. A recovery such as "failed" is
  // enough by itself, even when window and prompt are 0.
  if (a.WindowTokens > 0 || a.PromptTokens > 0 || (!a.LastRecovery.empty() && a.LastRecovery != "none")) {
    auto b = std::make_shared<ContextBudgetSnapshot>();
    b->WindowMode = a.WindowMode;
    b->LimitMode = a.LimitMode;
    b->Source = a.Source;
    b->WindowTokens = a.WindowTokens;
    b->PromptTokens = a.PromptTokens;
    b->AutoOutputTokens = a.AutoOutputTokens;
    b->MaxOutputTokens = a.MaxOutputTokens;
    b->RequestedOutputTokens = a.RequestedOutputTokens;
    b->EffectiveOutputTokens = a.EffectiveOutputTokens;
    b->ReserveTokens = a.ReserveTokens;
    b->PhysicalRemaining = a.PhysicalRemaining;
    b->Clipped = a.Clipped;
    b->LastRecovery = a.LastRecovery;
    b->ObservedWindow = a.ObservedWindow;
    b->ObservedPrompt = a.ObservedPrompt;
    b->ObservedCompletion = a.ObservedCompletion;
    s.ContextBudget = std::move(b);
  }
  return s;
}

std::string Agent::LastCompactionSummary() const {
  if (!Session()) return "";
  CompactionState state = compactionState();
  const Transcript& messages = state.projection.messages;
  // Walks from the newest message back and stops at the first summary. The stored projection is
  // read without testing it against the transcript.
  for (size_t i = messages.size(); i > 0; --i) {
    const provider::Message& m = messages[i - 1];
    if (!isCompactionSummary(m)) continue;
    // Tags go first and blanks second, so "<compaction-summary>\nS\n</compaction-summary>" gives
    // "S" without the newlines inside the tags.
    std::string_view text = TrimPrefix(m.content, "<compaction-summary>");
    text = TrimSuffix(text, "</compaction-summary>");
    return std::string(TrimSpace(text));
  }
  return "";
}

int64_t Agent::ContextUsedTokens() const {
  SessionPtr conv = Session();
  if (!conv) return 0;
  outputBudgetState& budget = impl_->budget.output;
  // The versions are read before the view is measured. If a message arrives in between, the figure
  // is filed under the older version and the next call measures again.
  uint64_t transcript_version = conv->TranscriptVersion();
  uint64_t projection_version = currentProjectionVersion();
  std::shared_ptr<const promptTokenCalibration> calibration = budget.promptCalibration.load();
  std::shared_ptr<tool::Registry> tools = impl_->tools;
  uint64_t revision = tools ? tools->SchemaRevision() : 0;

  // Compares owners, not addresses, so a new session placed where a freed one was is not taken for
  // it. An empty weak pointer matches a null shared one, which covers an agent without tools.
  auto same = [](const auto& weak, const auto& strong) {
    return !weak.owner_before(strong) && !strong.owner_before(weak) && weak.expired() == (strong == nullptr);
  };
  std::shared_ptr<const contextUsage> cached = budget.usage.load();
  // One differing part is enough for a miss. The calibration is compared by pointer, so a new
  // object with equal numbers also misses; the entry keeps the old one alive, so its address
  // cannot be reused meanwhile.
  if (cached && same(cached->session, conv) && cached->transcriptVersion == transcript_version &&
      cached->projectionVersion == projection_version && cached->calibration == calibration &&
      same(cached->tools, tools) && cached->toolSchemaRevision == revision) {
    return cached->tokens;
  }
  auto next = std::make_shared<contextUsage>();
  next->session = conv;
  next->transcriptVersion = transcript_version;
  next->projectionVersion = projection_version;
  next->calibration = std::move(calibration);
  next->tools = tools;
  next->toolSchemaRevision = revision;
  next->tokens = estimatedVisibleRequestTokensInParts(modelVisibleMessages());
  // Copied out because next is given away on the following line. The entry is complete before it
  // is stored, and readers get it as const.
  int64_t tokens = next->tokens;
  budget.usage.store(std::move(next));
  return tokens;
}

std::shared_ptr<const contextUsage> Agent::contextUsageCacheForTesting() const {
  return impl_->budget.output.usage.load();
}

}  // namespace tw::agent
