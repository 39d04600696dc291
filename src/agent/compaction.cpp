// Compaction into a projection: the automatic fold of the context window. A
// contiguous region after the system prompt and before the recent tail is
// summarised by the model; the candidate projection, in which the region is
// one compaction summary message, is installed only when it really makes the
// input smaller. The transcript is never changed.

#include <optional>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/chunked_summary.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "agent/pinned_revision.h"
#include "agent/usage_accounting.h"
#include "agent/user_message_text.h"
#include "event/event.h"
#include "provider/limit_errors.h"
#include "provider/projection.h"

namespace tw::agent {

namespace {

// An automatic fold estimated below this is not worth a summary request; a forced one skips the
// test.
constexpr int64_t kMinimumFoldTokens = 400;

// The note that stands for the middle of a message cut for its summary.
constexpr const char* kSummaryClipNote = "\n[... %d bytes of this message elided for the summary ...]\n";

// Hashes the messages as ProjectionMessages would give them, not as stored. Compaction uses it for
// its input and output hashes and to notice that an interceptor changed the fold.
std::string fingerprintOf(const std::vector<provider::Message>& messages) {
  return providerVisibleFingerprint(provider::ProjectionMessages(provider::MessageList(messages)).ToVector());
}

// Copies the half-open range [lo, hi). Nothing is checked here: the caller must keep 0 <= lo <= hi
// <= v.size().
std::vector<provider::Message> slice(const std::vector<provider::Message>& v, size_t lo, size_t hi) {
  return std::vector<provider::Message>(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                        v.begin() + static_cast<std::ptrdiff_t>(hi));
}

// The head and the tail of a text, cap bytes together at most with the note
// between them, each cut at a character boundary.
std::string headAndTailForSummary(std::string_view text, size_t cap) {
  const std::string head = truncateUTF8Bytes(text, static_cast<int64_t>(cap / 2));
  // The text must be at least cap / 2 bytes long or the subtraction wraps; the caller passes only
  // texts longer than that. The loop then steps over UTF-8 continuation bytes, which can only
  // shorten the tail.
  size_t from = text.size() - cap / 2;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  std::string out = head;
  // Reports the bytes really left out, after both cuts were moved to character boundaries. For
  // 5000 ASCII bytes and a cap of 1000, the head is 500, the tail starts at 4500 and the note says
  // 4000.
  out += Sprintf(kSummaryClipNote, static_cast<int64_t>(from - head.size()));
  out.append(text.substr(from));
  return out;
}

// A message larger than a summary request can hold would stop every fold
// short of it, and the message would then stay verbatim in every later
// request. The summary therefore reads each message of [lo, hi) above half
// the safe prompt limit of a summary request (limit) as its head and tail, a
// quarter of the limit together. Returns a copy of messages with those
// messages cut, or nothing when none is that large; the messages themselves
// are not changed.
std::optional<std::vector<provider::Message>> clipOversizedForSummary(const std::vector<provider::Message>& messages,
                                                                      int lo, int hi, int64_t limit) {
  // A character is at least a byte and at most a token: bytes bound both.
  const size_t over = limit > 0 ? static_cast<size_t>(limit / 2) : 0;
  // Counted with 20 extra bytes, since the number put in for %d can be longer than the two
  // characters it replaces.
  const size_t note = std::string_view(kSummaryClipNote).size() + 20;
  // Covers a limit of zero or less and one too small to hold the note, and keeps the subtraction
  // below from wrapping. With a limit of 8000, over is 4000 and keep is 2000 less the note.
  if (over / 2 <= note) return std::nullopt;
  const size_t keep = over / 2 - note;
  std::optional<std::vector<provider::Message>> out;
  for (int i = std::max(lo, 0); i < hi && i < static_cast<int>(messages.size()); ++i) {
    const provider::Message& m = messages[static_cast<size_t>(i)];
    if (m.content.size() <= over && m.reasoning_content.size() <= over) continue;
    // These kinds do not enter the fold, so cutting them gains nothing. The latest session context
    // would even do harm: it is carried from this view into the projection and would be installed
    // cut.
    if (m.local_only || isPinnedContextRevisionMessage(m) || isSessionContextMessageForFold(m)) continue;
    // Copied only at the first oversized message. Positions stay the same, so indexes into the
    // original list fit the copy.
    if (!out) out = messages;
    provider::Message& c = (*out)[static_cast<size_t>(i)];
    if (c.content.size() > over) c.content = headAndTailForSummary(m.content.view(), keep);
    if (c.reasoning_content.size() > over) c.reasoning_content = headAndTailForSummary(m.reasoning_content, keep);
  }
  return out;
}

}  // namespace

// Searches the whole list rather than the fold region, so a context message inside the region
// counts as latest only if none follows it in the tail. The result -1 matches no index in the
// partition.
int latestSessionContextIndex(const std::vector<provider::Message>& messages) {
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (isSessionContextMessageForFold(messages[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

// Splits [lo, hi) into what the summary reads and what is carried over verbatim. Local-only and
// pinned messages land in neither list, and neither does an outdated session context. For a
// user-authored message, a context, a reply and a context at 2 to 5 with latest 5, three enter the
// walk's result: two in the fold, one preserved, and userDropped is 1. With latest 9 nothing is
// preserved.
foldPartition partitionFoldForProjectionAt(const std::vector<provider::Message>& visible, int lo, int hi, int latest) {
  foldPartition p;
  for (int i = lo; i < hi; ++i) {
    const provider::Message& m = visible[static_cast<size_t>(i)];
    if (m.local_only || isPinnedContextRevisionMessage(m)) continue;
    if (isSessionContextMessageForFold(m)) {
      if (i == latest) p.preserved.push_back(m);
      continue;
    }
    if (IsUserAuthoredTurnMessage(m)) ++p.userDropped;
    p.fold.push_back(m);
  }
  return p;
}

provider::Message compactionSummaryMessage(std::string_view summary) {
  provider::Message m;
  m.role = "user";
  // The role is "user" but the origin names the host, which tells this text apart from what a
  // person typed.
  m.origin = "host";
  m.content =
      "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save context):\n";
  m.content += summary;
  m.content += "\n</compaction-summary>";
  return m;
}

// Order matters: the untouched prefix first, then the preserved context, then the summary. The
// caller appends any remaining part of an older projection after this.
std::vector<provider::Message> checkpointProjectionMessages(const std::vector<provider::Message>& visible, int start,
                                                            const std::vector<provider::Message>& preserved,
                                                            std::string_view summary) {
  std::vector<provider::Message> out = slice(visible, 0, static_cast<size_t>(start));
  out.insert(out.end(), preserved.begin(), preserved.end());
  out.push_back(compactionSummaryMessage(summary));
  return provider::ProjectionMessages(provider::MessageList(std::move(out))).ToVector();
}

bool chunkedFallbackApplies(const Error& err, std::string_view summary_input_mode) {
  // A context-limit error is decided here alone: in any mode but "slim" it gives false without
  // reaching the size test below.
  if (provider::AsContextLimitError(err)) return summary_input_mode == "slim";
  return summarySizeFailure(err);
}

// ---------------------------------------------------------------------------

Agent::foldPlan Agent::planFoldRegion(const std::vector<provider::Message>& visible, bool force,
                                      bool over_ceiling) const {
  // A plan is first sought with 2 as the second argument and, only if that yields none, with 1.
  foldPlan plan = planCompaction(visible, 2, force);
  if (!plan.ok) plan = planCompaction(visible, 1, force);
  if (!plan.ok) return plan;
  int64_t active = ActiveTurnCreatedAt();
  if (active != 0) {
    for (int i = 0; i < static_cast<int>(visible.size()); ++i) {
      const provider::Message& m = visible[static_cast<size_t>(i)];
      // The active turn is found by the creation time of its user message; the first match settles
      // it.
      if (m.role != "user" || m.created_at != active) continue;
      if (i >= plan.start && i < plan.end) {
        // Normally the fold stops before the active turn: a plan of [1, 10) with that message at 6
        // becomes [1, 6). Over the ceiling, part of the turn may be folded too, up to the boundary
        // computed from the old end.
        plan.end = over_ceiling ? activeTurnFoldBoundary(visible, i, plan.end) : i;
      }
      break;
    }
  }
  // Checked again because the end may have moved back: an active message right at the start leaves
  // an empty region.
  plan.ok = plan.start < plan.end;
  return plan;
}

Error Agent::acceptCheckpointCandidate(std::string_view trigger, int64_t source_tokens,
                                       int64_t candidate_tokens) const {
  // An equal size is refused as well, so an accepted candidate is strictly smaller by estimate.
  if (candidate_tokens >= source_tokens) {
    return Errorf("%w: candidate would not reduce tokens (%d >= %d)", errCheckpointCandidateRejected, candidate_tokens,
                  source_tokens);
  }
  int64_t ceiling = hardInputCeiling();
  // A manual fold need only shrink the input, and a ceiling of zero or less means no such test.
  // With source 90000, candidate 70000 and ceiling 64000, a manual fold passes and an automatic
  // one is rejected.
  if (trigger == kReasonManual || ceiling <= 0 || candidate_tokens < ceiling) return Error();
  return Errorf("%w: candidate %d still at or above physical ceiling %d", errCheckpointCandidateRejected,
                candidate_tokens, ceiling);
}

Result<Agent::pinnedCheckpointCandidate> Agent::preparePinnedCheckpointCandidate(
    std::string_view trigger, std::vector<provider::Message> candidate, const Transcript& transcript, int64_t covered,
    int64_t source_tokens, compactionTelemetry* telemetry) {
  Result<std::pair<std::vector<provider::Message>, bool>> rebased =
      rebasePinnedContextProjection(candidate, transcript, covered);
  if (!rebased.ok()) return rebased.error();
  pinnedCheckpointCandidate out;
  out.projection = std::move(rebased->first);
  bool pinned = rebased->second;
  out.visible = out.projection;
  // What the model would see is the projection plus the transcript from the covered count on. Both
  // go into the estimate, so it can be compared with source_tokens.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(covered, 0)); i < transcript.size(); ++i) {
    out.visible.push_back(transcript[i]);
  }
  out.tokens = estimatedVisibleRequestTokens(out.visible);
  telemetry->proj = out.tokens;
  // Emitted before the acceptance test, so a rejected candidate leaves its numbers too.
  emitCompactionTelemetry(*telemetry);
  if (Error err = acceptCheckpointCandidate(trigger, source_tokens, out.tokens)) {
    if (pinned) return Errorf("pinned-context-too-large: checkpoint prevents compaction acceptance: %w", err);
    return err;
  }
  return out;
}

std::pair<summaryFoldResult, Error> Agent::summarizeFold(const Context& ctx, std::string_view trigger,
                                                         const std::vector<provider::Message>& fold,
                                                         int64_t source_tokens, std::string_view instructions,
                                                         std::string_view mode, const foldOptions& opts,
                                                         compactionTelemetry* telemetry) {
  if (opts.chunkedFallback) {
    return foldSummaryWithChunkedFallback(ctx, trigger, fold, source_tokens, instructions, mode, telemetry);
  }
  return foldSummaryWithTelemetry(ctx, trigger, source_tokens, fold, instructions, mode, telemetry);
}

std::pair<summaryFoldResult, Error> Agent::foldSummaryWithChunkedFallback(
    const Context& ctx, std::string_view trigger, const std::vector<provider::Message>& fold, int64_t source_tokens,
    std::string_view instructions, std::string_view mode, compactionTelemetry* telemetry) {
  auto [first, first_err] = foldSummaryWithTelemetry(ctx, trigger, source_tokens, fold, instructions, mode, telemetry);
  // The first outcome stands if it succeeded or if smaller chunks would not help with its error.
  if (!first_err || !chunkedFallbackApplies(first_err, mode)) return {std::move(first), first_err};
  auto [second, second_err] = chunkedFoldSummary(ctx, fold, instructions, nullptr);
  // The failed first attempt used tokens as well, so its usage and spans are added to the
  // second's. The fold size and request identifier are taken from it only where the second has
  // none.
  second.Usage = mergeSamplingUsage(first.Usage, second.Usage);
  second.Spans += first.Spans;
  if (second.FoldTokens <= 0) second.FoldTokens = first.FoldTokens;
  if (second.ProviderRequestID.empty()) second.ProviderRequestID = first.ProviderRequestID;
  *telemetry = compactionTelemetryFromSummary(trigger, source_tokens, second);
  if (second_err) {
    // Telemetry keeps both errors, while the caller receives only the second.
    telemetry->error = Sprintf("%v (chunked fallback: %v)", first_err, second_err);
    return {std::move(second), second_err};
  }
  return {std::move(second), Error()};
}

std::pair<bool, Error> Agent::compactToProjectionLocked(const Context& ctx, std::string_view trigger,
                                                        std::string instructions, const foldOptions& opts) {
  // The first value of the returned pair is true when no projection was installed; only the last
  // return gives false. True with an empty error means there was nothing to fold.
  const bool nothing = true;
  int64_t active = ActiveTurnCreatedAt();
  SessionPtr conv = Session();
  if (!conv) return {nothing, Error()};
  // The messages and their version come from one snapshot, and both go into the commit below,
  // which ties the result to the transcript it was computed from.
  Session::Versioned snap = conv->snapshotWithVersion();
  CompactionState state = compactionState();

  auto [visible_list, applied] = visibleInputForFold(snap.messages, snap.version, state);
  std::vector<provider::Message> visible = visible_list.ToVector();
  visible_list = Transcript();
  std::string input_hash = fingerprintOf(visible);

  foldPlan plan = planFoldRegion(visible, opts.force, opts.overCeiling);
  if (!plan.ok) return {nothing, Error()};
  const int latest = latestSessionContextIndex(visible);
  {
    // A trial partition on the uncut messages: an empty or too small fold ends here, before any
    // event is emitted or hook is called.
    foldPartition planned = partitionFoldForProjectionAt(visible, plan.start, plan.end, latest);
    if (planned.fold.empty()) return {nothing, Error()};
    if (!opts.force && estimateMessagesTokens(planned.fold) < kMinimumFoldTokens) return {nothing, Error()};
  }
  if (impl_->cfg.context_window > 0) {
    int64_t prefix = estimatedVisibleRequestTokens(slice(visible, 0, static_cast<size_t>(plan.start)));
    int64_t compact_trigger = compactTrigger();
    // A fold cannot shrink what stands before its start. With a prefix of 50000 tokens and a
    // trigger of 48000, even an empty summary would leave the input above the trigger.
    if (prefix >= compact_trigger) {
      return {nothing, Errorf("%w: fixed prefix (%d tokens) already exceeds trigger (%d)",
                              errCheckpointCandidateRejected, prefix, compact_trigger)};
    }
  }

  // From here on exactly one "compaction_done" follows.
  {
    event::Event e;
    e.kind = event::Kind::kCompactionStarted;
    e.compaction.trigger = std::string(trigger);
    sink()->Emit(std::move(e));
  }
  auto done = [&](int64_t folded, std::string summary) {
    event::Event e;
    e.kind = event::Kind::kCompactionDone;
    e.compaction.trigger = std::string(trigger);
    e.compaction.messages = folded;
    e.compaction.summary = std::move(summary);
    sink()->Emit(std::move(e));
  };
  // Failures after the start event go through here, so that the closing event is sent with a count
  // of zero and no summary.
  auto fail = [&](Error err) -> std::pair<bool, Error> {
    done(0, "");
    return {nothing, std::move(err)};
  };

  if (std::shared_ptr<ToolHooks> hooks = toolHooks()) {
    std::string extra = hooks->PreCompact(ctx, trigger);
    // The hook's text is added before the safe end is computed, so its length is counted against
    // the room for the summary.
    if (!extra.empty()) instructions = instructions.empty() ? extra : instructions + "\n" + extra;
  }

  // What the summary reads of the region.
  std::optional<std::vector<provider::Message>> clipped;
  if (auto [limit, limited] = safeSummaryPromptTokenLimit(); limited) {
    clipped = clipOversizedForSummary(visible, plan.start, plan.end, limit);
  }
  const std::vector<provider::Message>& summary_view = clipped ? *clipped : visible;

  // Only a manual fold below the ceiling skips the size checks; the others may end up folding a
  // shorter prefix than planned.
  const bool guarded = opts.overCeiling || trigger != kReasonManual;
  int safe_end = plan.end;
  if (guarded) {
    safe_end = maximumSafeSummaryPrefixEnd(summary_view, plan.start, plan.end, instructions);
    if (safe_end <= plan.start) {
      return fail(
          Errorf("%w: no balanced prefix leaves enough room for a summary response", errCheckpointCandidateRejected));
    }
  }

  // The covered count, and the old projection messages that stay behind the
  // summary when a projection is folded again short of its end.
  const int64_t projected = applied ? static_cast<int64_t>(state.projection.messages.size()) : 0;
  // Right when no projection is applied, as visible then lines up with the transcript. Otherwise
  // visible is the projection followed by the transcript from covered_count. Take 5 projection
  // messages covering 40: a safe end of 8 covers 43, while one of 3 leaves the count at 40 and
  // keeps messages 3 and 4 as the old tail.
  int64_t covered = safe_end;
  std::vector<provider::Message> old_tail;
  if (applied && safe_end < projected) {
    covered = state.projection.covered_count;
    old_tail = slice(visible, static_cast<size_t>(safe_end), static_cast<size_t>(projected));
  } else if (applied) {
    covered = state.projection.covered_count + (safe_end - projected);
  }

  // The partition drops pinned messages, so the fold alone would not show that the region held
  // one; the input mode chosen below needs to know.
  bool pinned_in_fold = false;
  for (int i = plan.start; i < safe_end; ++i) {
    if (isPinnedContextRevisionMessage(visible[static_cast<size_t>(i)])) {
      pinned_in_fold = true;
      break;
    }
  }

  // Reads the cut view, so the fold holds shortened texts, and ends at safe_end, so it can be
  // empty though the planned one was not.
  foldPartition part = partitionFoldForProjectionAt(summary_view, plan.start, safe_end, latest);
  // The partition holds its own copies by now. If a cut was made, summary_view refers to this
  // storage and must not be read after this line.
  clipped.reset();
  if (part.fold.empty()) {
    done(0, "");
    return {nothing, Error()};
  }

  // Taken before the interceptor runs, to compare with the fold it returns.
  std::string offered_hash = fingerprintOf(part.fold);
  Result<std::pair<std::vector<provider::Message>, std::string>> prepared =
      interceptCompactionPrepare(ctx, part.fold, instructions);
  if (!prepared.ok()) return fail(prepared.error());
  std::vector<provider::Message> fold = std::move(prepared->first);
  instructions = std::move(prepared->second);
  part.fold.clear();
  if (fold.empty()) {
    done(0, "");
    return {nothing, Error()};
  }

  if (guarded) {
    // Repeated on the final input, since the interceptor may have lengthened the fold or the
    // instructions after the safe end was chosen.
    if (Error err = validateSafeSummaryRequest(fold, instructions, opts.slim)) return fail(err);
  }

  // Estimated from the uncut messages, because those are what requests carry now and what the
  // candidate has to beat.
  const int64_t source_tokens = estimatedVisibleRequestTokens(visible);
  const bool rewritten = fingerprintOf(fold) != offered_hash;
  const std::string mode = summaryInputModeFor(opts.slim, pinned_in_fold ? 0 : -1, rewritten);

  compactionTelemetry telemetry;
  auto [result, summary_err] = summarizeFold(ctx, trigger, fold, source_tokens, instructions, mode, opts, &telemetry);
  if (summary_err) {
    emitCompactionTelemetry(telemetry);
    return fail(summary_err);
  }

  Result<std::string> completed = interceptCompactionComplete(ctx, result.Summary);
  if (!completed.ok()) {
    telemetry.error = completed.error().Message();
    emitCompactionTelemetry(telemetry);
    return fail(completed.error());
  }
  // The interceptor's text, not result.Summary, is what goes into the projection and the closing
  // event.
  std::string summary = std::move(*completed);

  // The prefix comes from the uncut list; the cut texts served only the summary request.
  std::vector<provider::Message> candidate = checkpointProjectionMessages(visible, plan.start, part.preserved, summary);
  if (!old_tail.empty()) {
    // These belong to a projection already in force and are not in the transcript past the covered
    // count, so they must follow the new summary or they would be lost.
    std::vector<provider::Message> kept = projectionMessagesPreservingPinnedContext(old_tail);
    candidate.insert(candidate.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  telemetry.user_kept = part.userKept;
  telemetry.user_dropped = part.userDropped;

  Result<pinnedCheckpointCandidate> checked = preparePinnedCheckpointCandidate(
      trigger, std::move(candidate), snap.messages, covered, source_tokens, &telemetry);
  if (!checked.ok()) return fail(checked.error());
  // The big input lists are not needed any more.
  std::vector<provider::Message>().swap(visible);

  summaryProjectionCandidate c;
  // Hashed before the list is released on the next line.
  c.OutputHash = fingerprintOf(checked->visible);
  std::vector<provider::Message>().swap(checked->visible);
  c.TranscriptMessages = snap.messages;
  c.TranscriptVersion = snap.version;
  // Counted before the move empties the fold.
  const int64_t folded = static_cast<int64_t>(fold.size());
  c.Fold = std::move(fold);
  c.ProjectionMessages = std::move(checked->projection);
  c.Result = std::move(result);
  // The projection version and generation are those read at the start, as is the transcript
  // version, so the commit receives the state this candidate was built from.
  c.SourceProjectionVersion = state.projection.projection_version;
  c.Generation = state.generation;
  c.ActiveTurnCreatedAt = active;
  c.Trigger = std::string(trigger);
  c.SummaryText = summary;
  c.InputHash = input_hash;
  c.SourceTokens = source_tokens;
  c.ProjectionTokens = checked->tokens;
  c.CoveredCount = covered;
  // The successful closing event is sent only after the commit; a refused commit closes through
  // fail, with no summary.
  if (Error err = commitSummaryProjection(ctx, &c)) return fail(err);
  done(folded, summary);
  return {false, Error()};
}

}  // namespace tw::agent
