// Explicit compression of a visible range: the compress tool's backend and
// the user's summarise-up-to and summarise-from operations. The range is
// chosen by its caller, anchored on one user-authored turn message; the
// result is a projection that covers the whole transcript of the moment,
// with the range replaced by one compaction summary where it began. Nothing
// changes when the summary would not make the context smaller.

#include "agent/compress.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "agent/pinned_revision.h"
#include "agent/turn_context.h"
#include "agent/user_message_text.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/projection.h"

namespace tw::agent {

namespace {

// Anchor and focus are limited in bytes after trimming, so text with multi-byte characters reaches
// the limit with fewer characters. The preview is measured in runes instead.
constexpr size_t kMaxAnchorBytes = 512;
constexpr size_t kMaxFocusBytes = 2000;
constexpr size_t kPreviewRunes = 80;
// A shortened preview is 77 runes plus the ellipsis, 78 in all, and so stays within kPreviewRunes.
constexpr size_t kPreviewKeptRunes = 77;

// These texts go out in the result's reason, and summarizeAtProjectionBoundary compares against
// some of them to tell an empty selection from a failed one. Each case therefore needs its own
// text.
constexpr std::string_view kReasonAnchorGone = "anchor is no longer present in the model context";
constexpr std::string_view kReasonEmptyRange = "selected range is empty";
constexpr std::string_view kReasonNoVisible = "selected range has no model-visible messages";
constexpr std::string_view kReasonNoSummarizable = "selected range contains no summarizable messages";
constexpr std::string_view kReasonHookRemoved = "compaction hook removed the selected range";
constexpr std::string_view kReasonNotSmaller = "compressed context would not be smaller";
constexpr std::string_view kReasonPinnedTooLarge =
    "pinned-context-too-large: checkpoint prevents compaction from reducing context";

// Fingerprints the projected form of the messages, so both sides of a comparison pass through the
// same projection first.
std::string projectedFingerprint(const std::vector<provider::Message>& messages) {
  return providerVisibleFingerprint(provider::ProjectionMessages(messages).ToVector());
}

// The defaults suit a start event and the end of an attempt that changed nothing; only a committed
// compression passes a count and a summary.
void emitCompaction(const event::SinkPtr& sink, event::Kind kind, std::string_view trigger, int64_t messages = 0,
                    std::string summary = "") {
  event::Event e;
  e.kind = kind;
  e.compaction.trigger = std::string(trigger);
  e.compaction.messages = messages;
  e.compaction.summary = std::move(summary);
  sink->Emit(std::move(e));
}

// Runs fn inside a compaction run (joined when ctx already carries one); its
// error leaves through the run's finish step.
template <class Fn>
Result<tool::CompressResult> inCompactionRun(Agent& agent, const Context& ctx, Fn&& fn) {
  // When ctx already carries a run, finish hands errors back unchanged. Only the outermost call
  // turns an expired budget into the budget error.
  auto [work, finish] = agent.beginCompactionRun(ctx);
  Result<tool::CompressResult> r = fn(work);
  if (!r.ok()) return finish(r.error());
  // finish has to run on success too, because it cancels the timed context of the outermost run.
  if (Error err = finish(Error())) return err;
  return r;
}

// Holds the agent weakly, so a compressor kept by a tool or a context does not keep its agent
// alive. The lock taken in CompressContext does so for the length of one call.
class agentContextCompressor final : public tool::ContextCompressor {
 public:
  explicit agentContextCompressor(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}
  Result<tool::CompressResult> CompressContext(const Context& ctx, const tool::CompressRequest& request) override {
    std::shared_ptr<Agent> agent = agent_.lock();
    if (!agent) return Error::New("compress is unavailable outside an active agent session");
    return agent->CompressContext(ctx, request.direction, request.anchor, request.focus);
  }

 private:
  std::weak_ptr<Agent> agent_;
};

}  // namespace

std::shared_ptr<tool::ContextCompressor> newAgentContextCompressor(std::weak_ptr<Agent> agent) {
  return std::make_shared<agentContextCompressor>(std::move(agent));
}

// Both searches for an anchor, by excerpt and by turn, use this one test, so they agree on which
// messages can mark the edge of a range. A summary never can.
bool compressAnchorCandidate(const provider::Message& message) {
  return message.role == "user" && !message.local_only && !isCompactionSummary(message) &&
         IsUserAuthoredTurnMessage(message);
}

std::string anchorPreview(std::string_view text) {
  std::string preview = previewProse(text);
  if (RuneCount(preview) <= kPreviewRunes) return preview;
  size_t at = 0;
  for (size_t kept = 0; kept < kPreviewKeptRunes && at < preview.size(); ++kept) {
    // The position moves by whole decoded runes, so the cut cannot fall inside a multi-byte
    // character. A text of 81 runes keeps its first 77.
    at += DecodeRune(std::string_view(preview).substr(at)).size;
  }
  return preview.substr(0, at) + "…";
}

// Tells whether the fold is exactly the run of messages that follows the system message. With
// visible = system, u1, a1, u2 and fold = u1, a1, h is 1 and the two messages from index 1 on are
// compared.
bool foldMatchesVisiblePrefix(const std::vector<provider::Message>& visible,
                              const std::vector<provider::Message>& fold) {
  size_t h = !visible.empty() && visible.front().role == "system" ? 1 : 0;
  if (fold.empty() || visible.size() < fold.size() + h) return false;
  std::vector<provider::Message> head(visible.begin() + static_cast<std::ptrdiff_t>(h),
                                      visible.begin() + static_cast<std::ptrdiff_t>(h + fold.size()));
  std::string a = projectedFingerprint(fold);
  // An empty fingerprint counts as no match, so two of them are not taken for equal content.
  return !a.empty() && a == projectedFingerprint(head);
}

std::vector<provider::Message> buildVisibleCompressionProjection(const std::vector<provider::Message>& visible,
                                                                 std::string_view summary,
                                                                 const visibleCompressionPlan& plan) {
  std::vector<provider::Message> out;
  out.reserve(visible.size() + 1);
  for (size_t i = 0; i < visible.size(); ++i) {
    // The summary goes in before the message at insert_at is tested for removal. That message is
    // itself part of the fold, so the summary takes its place. A plan with a non-empty fold has
    // insert_at below visible.size(), which guarantees exactly one insertion.
    if (static_cast<int>(i) == plan.insert_at) out.push_back(compactionSummaryMessage(summary));
    bool removed = i < plan.remove.size() && plan.remove[i];
    bool dropped = i < plan.drop.size() && plan.drop[i];
    if (!removed && !dropped) out.push_back(visible[i]);
  }
  return projectionMessagesPreservingPinnedContext(out);
}

// ---------------------------------------------------------------------------
// The agent's side.

Result<tool::CompressResult> Agent::CompressContext(const Context& ctx, std::string_view direction,
                                                    std::string_view anchor, std::string_view focus) {
  // The snapshot is taken before the compaction gate is held; compressVisibleRange checks it again
  // once it has the gate. Argument errors are returned before any snapshot is made.
  return inCompactionRun(*this, ctx, [&](const Context& work) -> Result<tool::CompressResult> {
    std::string dir(TrimSpace(direction));
    std::string needle(TrimSpace(anchor));
    std::string extra(TrimSpace(focus));
    if (dir != "before" && dir != "after") return Error::New("compress: direction must be before or after");
    if (needle.empty()) return Error::New("compress: anchor must not be empty");
    if (needle.size() > kMaxAnchorBytes) {
      return Errorf("compress: anchor exceeds %d bytes", static_cast<int64_t>(kMaxAnchorBytes));
    }
    if (extra.size() > kMaxFocusBytes) {
      return Errorf("compress: focus exceeds %d bytes", static_cast<int64_t>(kMaxFocusBytes));
    }
    explicitCompressionSnapshot snap = snapshotExplicitCompression();
    std::vector<int> matches;
    // The search does not stop at the first hit, because an excerpt that fits several turns must
    // be refused, with their number in the message.
    for (size_t i = 0; i < snap.visible.size(); ++i) {
      const provider::Message& m = snap.visible[i];
      if (compressAnchorCandidate(m) && Contains(UserMessageText(m), needle)) matches.push_back(static_cast<int>(i));
    }
    if (matches.empty()) {
      return Error::New(
          "compress: anchor did not match any current user message; retry with an exact excerpt from a visible "
          "user turn");
    }
    if (matches.size() > 1) {
      return Errorf("compress: anchor matched %d user messages; retry with a longer unique excerpt",
                    static_cast<int64_t>(matches.size()));
    }
    int at = matches.front();
    compressionRequest req;
    // The preview has to be made before the snapshot is moved into the request.
    req.anchor_preview = anchorPreview(UserMessageText(snap.visible[static_cast<size_t>(at)]));
    req.focus = std::move(extra);
    req.snapshot = std::move(snap);
    return compressVisibleRange(work, "tool", dir, at, req);
  });
}

// Copies what a compression needs to plan without holding the gate, together with the versions and
// hashes by which explicitCompressionSnapshotCurrent later recognises a change.
explicitCompressionSnapshot Agent::snapshotExplicitCompression() const {
  explicitCompressionSnapshot snap;
  SessionPtr conv = Session();
  if (!conv) return snap;
  Session::Versioned v = conv->snapshotMessagesVersion();
  snap.cache_key = currentPromptCacheKey();
  CompactionState state = compactionState();
  // Without a stored projection the model sees the transcript itself.
  Transcript visible =
      state.projection.messages.empty() ? v.messages : applyProjection(v.messages, snap.cache_key, state).first;
  snap.visible.reserve(visible.size());
  for (const provider::Message& m : visible) {
    // Local-only messages are left out, so positions in visible and in transcript can differ.
    // Anchors and plans count in visible.
    if (!m.local_only) snap.visible.push_back(m);
  }
  // The digest must be taken before v.messages is moved into the snapshot below.
  snap.transcript_digest = coveredPrefixHash(v.messages, static_cast<int64_t>(v.messages.size()));
  snap.projection_version = state.projection.projection_version;
  snap.generation = state.generation;
  snap.transcript = std::move(v.messages);
  snap.version = v.version;
  return snap;
}

bool Agent::explicitCompressionSnapshotCurrent(const explicitCompressionSnapshot& snap) const {
  SessionPtr conv = Session();
  if (!conv) return false;
  Session::Versioned v = conv->snapshotMessagesVersion();
  uint64_t projection_version = 0;
  uint64_t generation = 0;
  {
    // The lock covers just the two counters and is released before the transcript is hashed.
    std::lock_guard lock(impl_->ctx.compaction_mu);
    projection_version = impl_->ctx.compaction_state.projection.projection_version;
    generation = impl_->ctx.compaction_state.generation;
  }
  // The cheap comparisons come first, so the transcript is hashed only when version and length
  // already agree. A new projection, generation or prompt cache key makes the snapshot stale even
  // if no message changed.
  return v.version == snap.version && v.messages.size() == snap.transcript.size() &&
         coveredPrefixHash(v.messages, static_cast<int64_t>(v.messages.size())) == snap.transcript_digest &&
         projection_version == snap.projection_version && generation == snap.generation &&
         currentPromptCacheKey() == snap.cache_key;
}

// Chooses which visible messages go into the summary, which merely disappear, and where the
// summary stands. False comes with a noop result that names the reason, and the caller passes that
// on as a normal result.
std::pair<visibleCompressionPlan, bool> Agent::planVisibleCompression(
    std::string_view direction, int anchor, std::string_view preview,
    const explicitCompressionSnapshot& snapshot) const {
  const std::vector<provider::Message>& visible = snapshot.visible;
  const int n = static_cast<int>(visible.size());
  visibleCompressionPlan plan;
  plan.result.status = "noop";
  plan.result.direction = std::string(direction);
  plan.result.anchor = std::string(preview);
  plan.result.source_tokens = estimatedVisibleRequestTokens(visible);
  // Starts out equal to the source size, so a refused plan reports a context that did not shrink.
  plan.result.projection_tokens = plan.result.source_tokens;
  plan.remove.assign(visible.size(), false);
  plan.drop.assign(visible.size(), false);
  // n lies past every index, so the first folded message always lowers it.
  plan.insert_at = n;
  auto refuse = [&](std::string_view reason) {
    plan.result.reason = std::string(reason);
    // The plan is moved out here, so a refusal must be returned at once and the plan not used
    // afterwards.
    return std::make_pair(std::move(plan), false);
  };
  if (anchor < 0 || anchor >= n) return refuse(kReasonAnchorGone);

  const int head = n > 0 && visible.front().role == "system" ? 1 : 0;
  // Nothing from the running turn on is folded. With no running turn, or when its message is not
  // among the visible ones, the limit stays at n.
  int active_start = n;
  if (int64_t created = ActiveTurnCreatedAt(); created != 0) {
    for (int i = 0; i < n; ++i) {
      const provider::Message& m = visible[static_cast<size_t>(i)];
      if (m.role == "user" && m.created_at == created) {
        active_start = i;
        break;
      }
    }
  }
  int from = 0;
  int to = 0;
  // Before leaves the anchor out and after includes it. With system, u1, a1, u2, a2, anchor 3 and
  // no running turn, before gives [1, 3) and folds u1 and a1, while after gives [3, 5) and folds
  // u2 and a2. If the running turn began at 3, after would give [3, 3), which is refused as empty.
  if (direction == "before") {
    from = head;
    to = std::min(anchor, active_start);
  } else {
    from = std::max(anchor, head);
    to = active_start;
  }
  if (from >= to) return refuse(kReasonEmptyRange);

  const int latest = latestSessionContextIndex(visible);
  for (int i = 0; i < n; ++i) {
    const provider::Message& m = visible[static_cast<size_t>(i)];
    const bool in_range = from <= i && i < to;
    if (isSessionContextMessage(m)) {
      // An outdated session context inside the range vanishes without entering the summary. The
      // latest one stays visible even when the range covers it.
      if (in_range && i != latest) plan.drop[static_cast<size_t>(i)] = true;
      continue;
    }
    if (m.role == "system" || i < head) continue;
    // Earlier summaries before the running turn join the new one.
    if (in_range || (i < active_start && isCompactionSummary(m))) {
      plan.remove[static_cast<size_t>(i)] = true;
      plan.fold.push_back(m);
      // The summary stands where the first folded message was. With an earlier summary at 1 and
      // the range [4, 6), the fold has three messages and insert_at is 1, so the new summary comes
      // before messages 2 and 3.
      plan.insert_at = std::min(plan.insert_at, i);
    }
  }
  if (plan.fold.empty()) return refuse(kReasonNoVisible);
  return {std::move(plan), true};
}

// Collects the instructions, filters the fold and lets the interceptor change both before the
// summary request. When nothing is left to summarise it returns a skip_reason and no error, so the
// caller can end with a noop.
Result<preparedVisibleCompression> Agent::prepareVisibleCompression(const Context& ctx, std::string_view source,
                                                                    const std::vector<provider::Message>& fold,
                                                                    std::string_view focus, std::string_view mode) {
  preparedVisibleCompression out;
  std::string instructions(focus);
  if (std::shared_ptr<ToolHooks> hooks = toolHooks()) {
    std::string extra = hooks->PreCompact(ctx, source);
    if (!extra.empty()) {
      // The caller's focus comes first and the hook's text follows on a new line.
      if (!instructions.empty()) instructions += "\n";
      instructions += extra;
    }
  }
  auto [remainder, removed_revisions] = withoutPinnedContextRevisions(fold);
  if (remainder.empty()) {
    out.skip_reason = std::string(kReasonNoSummarizable);
    return out;
  }
  // Taken before remainder is moved into the interceptor, since it is the only trace of what the
  // fold looked like before.
  std::string before = projectedFingerprint(remainder);
  TW_ASSIGN_OR_RETURN(auto prepared, interceptCompactionPrepare(ctx, std::move(remainder), std::move(instructions)));
  std::vector<provider::Message> projected = provider::ProjectionMessages(prepared.first).ToVector();
  if (projected.empty()) {
    out.skip_reason = std::string(kReasonHookRemoved);
    return out;
  }
  // The caller's mode stands only if the fold is still what it was judged on. Removed pinned
  // revisions take precedence over a rewrite, so a fold with both is reported as non_prefix.
  if (removed_revisions) {
    out.mode = "non_prefix";
  } else if (projectedFingerprint(projected) != before) {
    out.mode = "extension_rewritten";
  } else {
    out.mode = std::string(mode);
  }
  out.fold = std::move(projected);
  out.instructions = std::move(prepared.second);
  return out;
}

// Carries out one compression under the gate: check the snapshot, plan, prepare, summarise, build
// the projection, measure it, commit. Each early way out leaves the stored projection as it was,
// because commitSummaryProjection comes last.
Result<tool::CompressResult> Agent::compressVisibleRange(const Context& ctx, std::string_view source,
                                                         std::string_view direction, int anchor,
                                                         const compressionRequest& request) {
  return inCompactionRun(*this, ctx, [&](const Context& work) -> Result<tool::CompressResult> {
    // Waiting for the gate counts against the run's time budget and ends with its context. The
    // gate is a plain flag and not reentrant, so a caller that already holds it would wait here
    // until the context ends.
    if (Error err = compactionRunMu().acquire(work)) return err;
    // Releases the gate on every return below. It is declared only after acquire succeeded, so a
    // failed wait does not release a gate held by another step.
    struct release {
      compactionGate& gate;
      ~release() { gate.Unlock(); }
    } unlock{compactionRunMu()};
    if (Error err = work.Err()) return err;
    const explicitCompressionSnapshot& snap = request.snapshot;
    // Another step may have changed the conversation or its projection while this one waited, and
    // the anchor's index would then point at a different message.
    if (!explicitCompressionSnapshotCurrent(snap)) return summaryError(errCompressConversationChanged);

    auto [plan, ok] = planVisibleCompression(direction, anchor, request.anchor_preview, snap);
    // A refused plan returns before the start event, so it sends no events at all.
    if (!ok) return plan.result;
    // Only a before range can begin right after the system message and count as a prefix, and even
    // then a message left out in between, such as an outdated session context, breaks the match.
    std::string mode =
        direction == "before" && foldMatchesVisiblePrefix(snap.visible, plan.fold) ? "cache_prefix" : "non_prefix";

    // From here on every way out sends exactly one "compaction_done".
    event::SinkPtr out = sink();
    emitCompaction(out, event::Kind::kCompactionStarted, source);
    auto done = [&] { emitCompaction(out, event::Kind::kCompactionDone, source); };

    Result<preparedVisibleCompression> prepared =
        prepareVisibleCompression(work, source, plan.fold, request.focus, mode);
    if (!prepared.ok()) {
      done();
      return prepared.error();
    }
    if (!prepared->skip_reason.empty()) {
      done();
      plan.result.reason = prepared->skip_reason;
      return plan.result;
    }

    auto [summary, summary_err] = foldToSummaryMode(work, prepared->fold, prepared->instructions, prepared->mode);
    // Built before the error is looked at, so a failed summary is reported in telemetry as well.
    compactionTelemetry telemetry = compactionTelemetryFromSummary(source, plan.result.source_tokens, summary);
    auto fail_with_telemetry = [&](const Error& err) -> Error {
      telemetry.error = err.Message();
      emitCompactionTelemetry(telemetry);
      done();
      return err;
    };
    if (summary_err) return fail_with_telemetry(summary_err);
    Result<std::string> final_text = interceptCompactionComplete(work, summary.Summary);
    if (!final_text.ok()) return fail_with_telemetry(final_text.error());

    std::vector<provider::Message> projection = buildVisibleCompressionProjection(snap.visible, *final_text, plan);
    auto rebased =
        rebasePinnedContextProjection(projection, snap.transcript, static_cast<int64_t>(snap.transcript.size()));
    if (!rebased.ok()) {
      done();
      return rebased.error();
    }
    auto& [messages, pinned] = *rebased;
    int64_t tokens = estimatedVisibleRequestTokens(messages);
    telemetry.proj = tokens;
    // Count, size and mode are set before the comparison, so a noop also shows what was tried and
    // how large it would have been.
    plan.result.messages = static_cast<int64_t>(plan.fold.size());
    plan.result.projection_tokens = tokens;
    plan.result.mode = summary.Mode;
    // An equal size is refused too: with 1000 source tokens, 1000 gives a noop and 999 is
    // committed. The stored projection has not been touched at this point.
    if (tokens >= plan.result.source_tokens) {
      plan.result.reason = std::string(pinned ? kReasonPinnedTooLarge : kReasonNotSmaller);
      emitCompactionTelemetry(telemetry);
      done();
      return plan.result;
    }

    // Takes its versions from the snapshot and not from the present state, as the summary was
    // written for the snapshot. The commit can then answer with errCompressConversationChanged.
    summaryProjectionCandidate candidate;
    candidate.TranscriptMessages = snap.transcript;
    // This is the fold the summariser was given, after filtering and interception; plan.fold can
    // hold more.
    candidate.Fold = prepared->fold;
    candidate.ProjectionMessages = messages;
    candidate.Result = summary;
    candidate.TranscriptVersion = snap.version;
    candidate.SourceProjectionVersion = snap.projection_version;
    candidate.Generation = snap.generation;
    candidate.ActiveTurnCreatedAt = ActiveTurnCreatedAt();
    candidate.Trigger = std::string(source);
    candidate.SummaryText = *final_text;
    candidate.InputHash = projectedFingerprint(snap.visible);
    candidate.OutputHash = providerVisibleFingerprint(messages);
    candidate.SourceTokens = plan.result.source_tokens;
    candidate.ProjectionTokens = tokens;
    // The projection stands for the whole transcript of the snapshot, including the messages it
    // keeps word for word.
    candidate.CoveredCount = static_cast<int64_t>(snap.transcript.size());
    if (Error err = commitSummaryProjection(work, &candidate)) {
      // Of the commit errors, only a changed conversation is added to the telemetry here; the
      // others just close the event pair.
      if (Is(err, errCompressConversationChanged)) {
        telemetry.error = err.Message();
        emitCompactionTelemetry(telemetry);
      }
      done();
      return err;
    }
    emitCompactionTelemetry(telemetry);
    // Takes the place of done() on this path, since the final event must carry the count and the
    // text.
    emitCompaction(out, event::Kind::kCompactionDone, source, static_cast<int64_t>(plan.fold.size()), *final_text);
    // The status has been "noop" since planning and changes only once the commit has succeeded.
    plan.result.status = "ok";
    plan.result.reason.clear();
    return plan.result;
  });
}

// ---------------------------------------------------------------------------
// Summarising at a turn boundary.

Error Agent::SummarizeFrom(const Context& ctx, int64_t index) {
  // The turn at index is itself summarised, as an after range starts at its anchor.
  return summarizeAtProjectionBoundary(ctx, index, "after");
}

Error Agent::SummarizeUpTo(const Context& ctx, int64_t index) {
  // The turn at index stays, as a before range ends just ahead of its anchor.
  return summarizeAtProjectionBoundary(ctx, index, "before");
}

// Takes an index into the transcript and looks up the same turn among the visible messages, where
// its position may differ. The compression result is reduced to an error or none.
Error Agent::summarizeAtProjectionBoundary(const Context& ctx, int64_t index, std::string_view direction) {
  Result<tool::CompressResult> r =
      inCompactionRun(*this, ctx, [&](const Context& work) -> Result<tool::CompressResult> {
        tool::CompressResult nothing;
        nothing.status = "ok";
        if (Error err = work.Err()) return err;
        explicitCompressionSnapshot snap = snapshotExplicitCompression();
        // An index outside the transcript, or one that names no user-authored turn, counts as
        // success with nothing done.
        if (index < 0 || index >= static_cast<int64_t>(snap.transcript.size())) return nothing;
        const provider::Message& anchor = snap.transcript[static_cast<size_t>(index)];
        if (!compressAnchorCandidate(anchor)) return nothing;

        int boundary = -1;
        const std::string anchor_text = UserMessageText(anchor);
        for (size_t i = 0; i < snap.visible.size(); ++i) {
          const provider::Message& m = snap.visible[i];
          if (!compressAnchorCandidate(m)) continue;
          // A creation time, where the anchor has one, decides alone, and the first message with
          // the same time is taken. Without one the text must match exactly, and two turns that
          // both say "go on" are refused as ambiguous.
          if (anchor.created_at != 0) {
            if (m.created_at == anchor.created_at) {
              boundary = static_cast<int>(i);
              break;
            }
            continue;
          }
          if (UserMessageText(m) != anchor_text) continue;
          if (boundary >= 0) return Error::New("summarize boundary is ambiguous in the current model context");
          boundary = static_cast<int>(i);
        }
        if (boundary < 0) {
          return Error::New("context compression unavailable: selected turn is no longer present in the model context");
        }
        compressionRequest req;
        req.anchor_preview = anchorPreview(anchor_text);
        // anchor refers into snap.transcript and must not be read after this move; anchor_text is
        // a copy of its own.
        req.snapshot = std::move(snap);
        TW_ASSIGN_OR_RETURN(tool::CompressResult result,
                            compressVisibleRange(work, "manual", direction, boundary, req));
        if (result.status == "ok") return result;
        const std::string& reason = result.reason;
        // An empty selection is acceptable while the context is below the hard ceiling. At or
        // above it the caller needs a smaller context, so the same reason becomes an error. A
        // summary that would not be smaller is an error at any size.
        if (result.status == "noop" &&
            (reason == kReasonEmptyRange || reason == kReasonNoVisible || reason == kReasonNoSummarizable) &&
            result.source_tokens < hardInputCeiling()) {
          // A cancelled or expired run must not pass for a success with nothing to do.
          if (Error err = work.Err()) return err;
          return nothing;
        }
        std::string why(TrimSpace(reason));
        if (why.empty()) why = "selected range did not reduce the model context";
        return Errorf("context compression skipped: %s", why);
      });
  return r.ok() ? Error() : r.error();
}

}  // namespace tw::agent
