// Reasoning replay: judging the reasoning of each sampled reply so that no
// tools run from a reply whose history could not be replayed, repairing the
// provider-visible history once per sampling when the provider refuses the
// replayed reasoning, keeping the repaired projection (the strong
// projection) for later requests, and recording at turn start what became
// of tool calls whose assistant message can no longer be replayed.

#include <map>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/protocol_recovery.h"
#include "agent/recovery_errors.h"
#include "agent/usage_accounting.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/errors.h"
#include "provider/projection.h"
#include "provider/replay.h"
#include "provider/tool_run_state.h"

namespace tw::agent {

// Decides whether the reasoning of a sampled reply can be sent back to the provider, and retries,
// salvages or refuses the reply when it cannot. reviewReasoningReplay handles finished replies and
// tryRecoverReasoningReplay400 handles refused requests; both can replace the request's history
// with a reasoning-stripped one, once per budget. That rewrite notes a cutoff and an anchor
// fingerprint, which applyStrongProjection uses to repeat it on later requests while the anchored
// message can still be found. Separately, ensureUnreplayableHistoryRecovery writes down what is
// known of tool calls in assistant messages that cannot be replayed.
std::string ReasoningReplayError::Text() const {
  if (kind == kIncompleteReasoning) {
    return "The provider ended the response with unfinished reasoning. Tarnwick kept existing work and did not run "
           "the requested tools; retry to continue safely.";
  }
  if (kind == kReasoningOverflow) {
    return "The provider reasoning exceeded the client safety limit, so Tarnwick did not run the requested tools. "
           "Existing work was kept; retry to continue safely.";
  }
  // Reached for missing reasoning and for any kind not matched above.
  return "The provider repeatedly omitted reasoning required to replay this tool turn. Tarnwick exhausted its safe "
         "automatic recovery and did not run the requested tools. Existing work was kept; switch provider or "
         "protocol if this continues.";
}

// The struct travels inside the error, so a receiver can recover the kind by type instead of
// parsing the text.
Error ReasoningReplayError::ToError() const {
  return Error::Typed(*this, Text());
}

std::string IncompleteReadError::Text() const {
  // A reason of only white space counts as none and gets the general wording.
  std::string_view r = TrimSpace(reason);
  return "read_file did not complete safely: " +
         (r.empty() ? std::string("the retained result still has unread content") : std::string(r));
}

Error IncompleteReadError::ToError() const {
  return Error::Typed(*this, Text());
}

// Hashes the projected form of the message, so the anchor follows what the projection yields
// rather than the stored record. The result is the first 32 hex digits, or empty when encoding
// fails.
std::string reasoningReplayMessageFingerprint(const provider::Message& message) {
  provider::MessageList projected = provider::ProjectionMessages(provider::MessageList({message}));
  // A message that projects to nothing still gets a fixed, non-empty fingerprint, so it can serve
  // as an anchor.
  if (projected.empty()) return Sha256Hex("[]").substr(0, 32);
  Result<std::string> stored = projected[0].MarshalJSON();
  if (!stored.ok()) return "";
  return Sha256Hex(*stored).substr(0, 32);
}

// Returns the length of the prefix that ends in the anchor message, or 0 if there is none. With n
// = 5 and 8 messages it tests the 5th to the 8th, so messages inserted earlier are tolerated but a
// history shorter than n is not.
int64_t resolveReasoningReplayPrefix(const provider::MessageList& messages, int64_t n, const std::string& anchor) {
  if (n <= 0 || static_cast<int64_t>(messages.size()) < n) return 0;
  // Without an anchor there is nothing to compare, so the stored length is taken as it is.
  if (anchor.empty()) return n;
  for (int64_t k = n; k <= static_cast<int64_t>(messages.size()); ++k) {
    if (reasoningReplayMessageFingerprint(messages[k - 1]) == anchor) return k;
  }
  return 0;
}

// A limit below 1 means no limit. Only items that would be replayed count, and reaching the limit
// exactly still passes: 40 and 60 bytes fit a limit of 100.
bool withinReasoningItemsLimit(const std::vector<json::RawMessage>& items, int64_t limit) {
  if (limit < 1) return true;
  int64_t sum = 0;
  for (const json::RawMessage& item : items) {
    if (provider::IsReplayableResponsesReasoning(item.str())) sum += static_cast<int64_t>(item.str().size());
  }
  return limit >= sum;
}

bool Agent::CanReplayAssistantMessage(const provider::Message& message) const {
  return provider::CanReplayAssistantMessage(impl_->prov.get(), message);
}

bool Agent::preserveRawReasoning(std::string_view raw_reasoning, std::string_view signature,
                                 std::string_view reasoning_id, std::string_view reasoning_status,
                                 const std::vector<provider::ToolCall>& calls,
                                 const std::vector<provider::ServerSearchCall>& searches) const {
  // Any one of these marks is enough to keep the reasoning; the provider is asked only when all
  // three are missing.
  if (!signature.empty() || !reasoning_id.empty() || !reasoning_status.empty()) return true;
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  m.reasoning_content = std::string(raw_reasoning);
  m.tool_calls = calls;
  m.server_search = searches;
  return provider::RequiresAssistantReasoningReplay(impl_->prov.get(), m);
}

// Returns the empty string when the reply can be kept. The order of the tests picks the name:
// reasoning both unfinished and truncated is reported as incomplete, which reviewReasoningReplay
// may retry, while overflow is not retried.
std::string Agent::reasoningReplayIssue(const streamedTurn& st) const {
  const provider::Provider* p = impl_->prov.get();
  provider::Message candidate = st.assistantMessage();
  std::string_view decision = provider::DecideReasoningReplay(p, st.reasoning_replayable, candidate);
  if (decision == provider::kReplayDirect || decision == provider::kReplayCompatible) return "";
  if (st.reasoning_state == provider::kReasoningIncomplete) return std::string(kIncompleteReasoning);
  if (st.reasoning_status == "in_progress" || st.reasoning_status == "incomplete") {
    return std::string(kIncompleteReasoning);
  }
  if (!st.reasoning_replayable || st.reasoning_state == "truncated") return std::string(kReasoningOverflow);
  if (decision == provider::kReplayReject) return std::string(kIncompleteReasoning);
  // Reached only when no earlier test applied, so reasoning counts as missing only if the provider
  // finds none it could replay.
  return provider::HasReplayableReasoning(p, candidate) ? "" : std::string(kMissingRequiredReasoning);
}

void Agent::recordProtocolRecoveryAudit(std::string_view kind) {
  event::RecordProtocolRecovery(sink(), event::ProtocolRecoveryAudit{std::string(kind)});
}

streamedTurn Agent::finishUnreplayableReasoning(const std::string& issue, streamedTurn st) {
  if (issue.empty()) return st;
  const provider::Provider* p = impl_->prov.get();
  // Applies to missing reasoning only; incomplete or overflowing reasoning is refused even where
  // the provider accepts an empty one.
  bool fallback = issue == kMissingRequiredReasoning && provider::AllowsEmptyReasoningFallback(p);
  auto refuse = [&] {
    st.err = ReasoningReplayError{issue}.ToError();
    return st;
  };
  // Setting the error here, before the reply is returned, is what keeps its tool calls from
  // running.
  if (!st.tool_calls.empty() && !fallback) {
    recordProtocolRecoveryAudit("client_tool_rejected_unreplayable_reasoning");
    return refuse();
  }
  // Either a plain reply or the empty-reasoning fallback. A plain reply is refused only if the
  // provider needs its reasoning back.
  if (st.server_search.empty() || fallback) {
    if (!provider::RequiresReasoningRoundTrip(p) || fallback) return st;
    return refuse();
  }
  // With no visible text, stripping the reasoning would leave no answer to keep.
  if (TrimSpace(st.text).empty()) return refuse();
  // All reasoning fields go together, since a leftover signature or id would refer to removed
  // content. The text and the search records stay, and the reply then counts as replayable.
  st.reasoning.clear();
  st.signature.clear();
  st.reasoning_id.clear();
  st.reasoning_status.clear();
  st.reasoning_replayable = true;
  recordProtocolRecoveryAudit("server_search_history_salvaged");
  return st;
}

streamedTurn Agent::finishReasoningReplayOverflow(const std::string& issue,
                                                  const std::optional<provider::Usage>& merged,
                                                  const std::string& attempt_id, int attempt, streamedTurn st) {
  if (issue == kReasoningOverflow) recordProtocolRecoveryAudit("reasoning_overflow_detected");
  // Usage is settled before the verdict, so a refused reply still carries its cost.
  st.usage = finalizeSamplingUsage(merged, st.usage);
  st = finishUnreplayableReasoning(issue, std::move(st));
  // Only a refused attempt is announced as discarded; an accepted one takes the attempt's identity
  // instead.
  if (st.err) {
    emitStreamAttempt(attempt_id, event::kStreamAttemptDiscard, attempt, "reasoning_replay", st.err);
  } else {
    st.attempt_id = attempt_id;
    st.attempt = attempt;
  }
  return st;
}

bool Agent::recoverReasoningReplayHistory(reasoningReplayRecoveryBudget& budget, provider::Request& request) const {
  // One repair per budget: a second failure is not answered with another rewrite.
  if (budget.retries > 0 || protocolRecoverySpent()) return false;
  auto [projection, changed] = provider::ProjectReasoningStrippedMessages(impl_->prov.get(), request.messages);
  // With no reasoning to strip, the budget and the request are both left untouched.
  if (!changed) return false;
  budget.retries += 1;
  // Cutoff and anchor describe the history before the rewrite, so they must be taken before
  // messages is replaced. For 12 messages the cutoff is 12 and the anchor is the fingerprint of
  // the 12th.
  budget.cutoff = static_cast<int64_t>(request.messages.size());
  if (!request.messages.empty()) budget.anchor = reasoningReplayMessageFingerprint(request.messages.back());
  request.messages = replayRecoveryFacts(request.messages.ToVector(), projection);
  return true;
}

bool Agent::recoverReasoningReplay400(const Error& err, reasoningReplayRecoveryBudget& budget,
                                      provider::Request& request) const {
  if (budget.retries > 0 || protocolRecoverySpent()) return false;
  // This is the provider's error type, not the agent's own refusal of the same name, so other
  // failures never strip the history.
  if (As<provider::ReasoningReplayError>(err) == nullptr) return false;
  return recoverReasoningReplayHistory(budget, request);
}

bool Agent::tryRecoverReasoningReplay400(const std::string& attempt_id, int attempt, const Error& err,
                                         reasoningReplayRecoveryBudget& budget, provider::Request& request) {
  // Works on copies, so a failed recovery changes nothing and emits nothing. Both are moved back
  // only after the discarded attempt has been announced.
  provider::Request repaired = request;
  reasoningReplayRecoveryBudget b = budget;
  if (!recoverReasoningReplay400(err, b, repaired)) return false;
  emitStreamAttempt(attempt_id, event::kStreamAttemptDiscard, attempt, "reasoning_replay_400", err);
  recordProtocolRecoveryAudit("reasoning_replay_400_detected");
  request = std::move(repaired);
  budget = std::move(b);
  return true;
}

void Agent::activateReasoningReplayStrongProjection(bool local, int64_t cutoff, const std::string& anchor) {
  // Cutoff and anchor belong together: applyStrongProjection uses the first as the starting point
  // of its search and the second to confirm it.
  impl_->ctx.reasoning_replay_strong_projection = cutoff;
  impl_->ctx.reasoning_replay_strong_projection_anchor = anchor;
  recordProtocolRecoveryAudit(local ? "unreplayable_history_repaired" : "reasoning_replay_400_recovered");
  emitReasoningReplayRepairNotice();
}

void Agent::emitReasoningReplayRepairNotice() {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.code = "reasoning_replay_repair";
  e.text =
      "The model provider rejected this conversation's stored thinking blocks. Tarnwick removed them from the "
      "provider-visible history and retried once.";
  e.detail =
      "reasoning replay recovery regenerated the response once from a repaired history with completed-tool facts "
      "preserved";
  sink()->Emit(std::move(e));
}

void Agent::ensureUnreplayableHistoryRecovery() {
  SessionPtr session = Session();
  if (!session) return;
  // The shared records are read in place, not copied.
  const Transcript snap = session->Snapshot();
  provider::InterruptedTurnRecovery record;
  record.pending = true;
  std::optional<size_t> last;
  for (size_t i = 0; i < snap.size(); ++i) {
    const provider::Message& m = snap[i];
    if (m.role != provider::kRoleAssistant || CanReplayAssistantMessage(m)) continue;
    last = i;
    std::map<std::string, const provider::Message*> results;
    // Only the unbroken run of tool messages right after the assistant message is searched; the
    // first other role or local-only message ends it.
    for (size_t j = i + 1; j < snap.size() && snap[j].role == provider::kRoleTool && !snap[j].local_only; ++j) {
      // The key joins id and name with a zero byte. For a repeated key emplace keeps the first
      // result.
      results.emplace(snap[j].tool_call_id + '\0' + snap[j].name, &snap[j]);
    }
    for (const provider::ToolCall& c : m.tool_calls) {
      std::string name(TrimSpace(c.name));
      if (name.empty()) continue;
      auto it = results.find(c.id + '\0' + name);
      // A call without a recorded result is marked unknown, since it cannot be told whether it
      // ran.
      std::string state =
          it != results.end() ? provider::ToolResultRunState(*it->second) : std::string(provider::kToolUnknown);
      provider::InterruptedToolSummary summary;
      summary.id = c.id;
      summary.name = name;
      provider::RecordToolRecovery(record, state, std::move(summary));
    }
    for (const provider::ServerSearchCall& s : m.server_search) {
      provider::InterruptedToolSummary summary;
      summary.id = s.id;
      summary.name = "web_search";
      // A search with either parsed results or raw data counts as completed; one with neither is
      // unknown.
      if (!s.results.empty() || !s.raw.empty()) {
        record.completed_tools.push_back(std::move(summary));
      } else {
        record.unknown_tools.push_back(std::move(summary));
      }
    }
  }
  if (!last) return;
  // A record placed after the last unreplayable message already covers it. The message appended
  // below carries the same two marks, so calling this again adds no second record until a newer
  // unreplayable reply appears.
  for (size_t j = *last + 1; j < snap.size(); ++j) {
    if (snap[j].local_only && snap[j].interrupted_turn) return;
  }
  provider::Message m;
  m.role = std::string(provider::kRoleTool);
  m.local_only = true;
  m.interrupted_turn = std::move(record);
  // A failed append returns before the audit, so a repair is reported only once it is stored.
  if (appendCommittedMessages(Background(), "reasoning-replay-recovery", {std::move(m)})) return;
  recordProtocolRecoveryAudit("unreplayable_history_repaired");
}

void Agent::applyStrongProjection(provider::Request& request) {
  Impl& im = *impl_;
  // Zero means that no strong projection is active.
  if (im.ctx.reasoning_replay_strong_projection <= 0) return;
  const provider::MessageList& messages = request.messages;
  int64_t a = resolveReasoningReplayPrefix(messages, im.ctx.reasoning_replay_strong_projection,
                                           im.ctx.reasoning_replay_strong_projection_anchor);
  if (a <= 0) {
    // The anchored prefix is gone: the projection no longer applies.
    im.ctx.reasoning_replay_strong_projection = 0;
    im.ctx.reasoning_replay_strong_projection_anchor.clear();
    return;
  }
  // Only the first a messages are projected, so reasoning produced after the repair is still sent.
  // The stored cutoff stays as it was and is resolved afresh for each request.
  auto [projection, changed] = provider::ProjectReasoningStrippedMessagesPrefix(im.prov.get(), request.messages, a);
  if (!changed) return;
  // Only the covered originals are passed on beside the projection, so later messages add no
  // recovery facts.
  std::vector<provider::Message> covered(messages.begin(), messages.begin() + a);
  request.messages = replayRecoveryFacts(covered, projection);
}

// ---------------------------------------------------------------------------
// The sampling loop's use of the above.

Error Agent::persistReasoningRepair(samplingRecoveryState& rs, const provider::Request& request) {
  // Does nothing unless a retry took place, and writes its record only once.
  if (!rs.replay_retried || rs.replay_budget.persisted) return Error();
  provider::ProtocolRecoveryRecord rec = protocolRecord("consumed", request);
  // The cutoff stays 0 when the retry found nothing to strip; the record then shows the recovery
  // as consumed but names no projected prefix.
  if (rs.replay_budget.cutoff > 0) {
    rec.projected = true;
    rec.prefix = rs.replay_budget.cutoff;
    rec.anchor = rs.replay_budget.anchor;
  }
  // A failed save returns here with persisted still false, so a later call tries again.
  TW_TRY(saveProtocolRecord(rec));
  rs.replay_budget.persisted = true;
  return Error();
}

Agent::replayReview Agent::reviewReasoningReplay(samplingRecoveryState& rs, provider::Request& request,
                                                 const std::string& attempt_id, int attempt, bool may_retry,
                                                 const std::optional<provider::Usage>& merged, streamedTurn& st) {
  std::string issue = reasoningReplayIssue(st);
  // Runs for every reply, with or without an issue; its second result is one of the conditions for
  // a retry below.
  auto [applies, fresh] = observeMissingAssistantReasoning(st.reasoning_replayable, st.assistantMessage());
  if (!issue.empty()) {
    // Overflow is left out. The retry also needs an unspent recovery, a fresh observation and the
    // caller's consent.
    if ((issue == kMissingRequiredReasoning || issue == kIncompleteReasoning) && !rs.replay_retried &&
        !protocolRecoverySpent() && fresh && may_retry) {
      // Set before the history is repaired, because the retry goes ahead even when nothing could
      // be stripped; the request is then sent unchanged.
      rs.replay_retried = true;
      rs.missing_reasoning_retried = true;
      recordProtocolRecoveryAudit("missing_reasoning_retry_attempted");
      if (recoverReasoningReplayHistory(rs.replay_budget, request)) rs.replay_budget.local = true;
      emitStreamAttempt(attempt_id, event::kStreamAttemptDiscard, attempt, "reasoning_replay", Error());
      return replayReview::kRetry;
    }
    // Handles every issue that is not retried, not only overflow. It may still accept the reply,
    // so the error decides the verdict.
    st = finishReasoningReplayOverflow(issue, merged, attempt_id, attempt, std::move(st));
    return st.err ? replayReview::kRefused : replayReview::kAccepted;
  }
  // The reply after a retry has no issue. The audit tells apart one that still calls tools or
  // searches from one that came back without them.
  if (rs.missing_reasoning_retried) {
    recordProtocolRecoveryAudit(!st.tool_calls.empty() || !st.server_search.empty()
                                    ? "missing_reasoning_retry_recovered"
                                    : "missing_reasoning_retry_replaced_response");
  }
  return replayReview::kAccepted;
}

}  // namespace tw::agent
