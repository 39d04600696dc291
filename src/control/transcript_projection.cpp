// The controller's transcript service: where its projection comes from, the
// page, content and follow reads of front ends, and the routing values the
// turn ledger and the projection carry.

#include "control/transcript_projection.h"
#include "control/compose.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/user_message_text.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/turn_events.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "transcript/history.h"

namespace tw::control {

const Error kErrTranscriptProjectionUnavailable = Error::Sentinel("transcript projection is unavailable");
const Error kErrTranscriptSnapshotPersistenceIncomplete =
    Error::Sentinel("transcript snapshot persistence is incomplete");
const Error kErrTranscriptHistoryChanged = Error::Sentinel("transcript history changed while locating active records");
const Error kErrTranscriptActiveRecordNotReady = Error::Sentinel("transcript active record position is not ready");

namespace {

// Pause between two reads of a history window that is still being prepared.
constexpr auto kHistoryPreparingRetry = std::chrono::milliseconds(10);
constexpr int kComposePasses = 4;

// 26 characters of the RFC 4648 base32 alphabet from the secure random
// source (130 bits).
std::string newTranscriptRuntimeEpoch() {
  // Exactly 32 characters, so any 5-bit value is a valid index.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 26 characters of 5 bits need 130 bits; 16 bytes would give 128 and end one character short, so
  // 17 are drawn and the last 6 bits go unused.
  const std::string bytes = RandomBytes(17);
  std::string out;
  out.reserve(26);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits wait here when a byte arrives, so older bits shifted out at the top do no
    // harm. Bytes FF 00 give the groups 11111, 11100 and 00000, that is "7", "4" and "A", with one
    // bit left over.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// Ends a subscription by sending a follow request marked as close. It runs on the background
// context, so a caller whose own context has been cancelled still gets its subscription closed;
// the outcome is ignored because the caller already has an error to report.
void closeSubscription(const std::shared_ptr<transcript::Projection>& projection, const std::string& subscription) {
  if (!projection || subscription.empty()) return;
  transcript::FollowRequest close;
  close.subscription = subscription;
  close.close = true;
  (void)projection->Follow(Background(), close);
}

}  // namespace

void WriteJson(json::Writer& w, const TranscriptFollowResponse& r) {
  // The projection's own response, its members spliced in front of ours.
  Result<std::string> inner = json::Marshal(r.follow);
  // A follow part that cannot be marshalled becomes an empty object, so the result is still valid
  // JSON.
  std::string head = inner.ok() ? *inner : std::string("{}");
  if (!head.empty() && head.back() == '}') head.pop_back();
  if (r.history) {
    Result<std::string> h = json::Marshal(*r.history);
    // After the closing brace is dropped, a head longer than the single "{" already has members
    // and needs a comma first. For example {"a":1} becomes {"a":1,"history":... while {} becomes
    // {"history":... A history that fails to marshal is left out.
    if (h.ok()) head += (head.size() > 1 ? ",\"history\":" : "\"history\":") + *h;
  }
  if (!r.record_positions.empty()) {
    json::Writer p;
    p.Write(r.record_positions);
    head += (head.size() > 1 ? ",\"recordPositions\":" : "\"recordPositions\":") + p.Take();
  }
  head += "}";
  w.Raw(head);
}

// Reads straight from the live projection; unlike a follow it neither flushes the session nor
// touches the stored history.
Result<transcript::ContentChunk> runtimeTranscriptReader::TranscriptContent(const transcript::ContentRequest& request) {
  std::shared_ptr<transcript::Projection> projection = runtime_ ? runtime_->Transcript() : nullptr;
  if (!projection) return kErrTranscriptProjectionUnavailable;
  return projection->Content(request);
}

std::pair<TranscriptFollowResponse, Error> runtimeTranscriptReader::TranscriptFollow(
    const Context& ctx, const transcript::FollowRequest& request) {
  TranscriptFollowResponse out;
  if (!runtime_) return {std::move(out), kErrTranscriptProjectionUnavailable};
  auto [follow, follow_err] = runtime_->FollowTranscript(ctx, request);
  out.follow = std::move(follow);
  // Without a snapshot there is nothing to join to stored history, so a plain change response, or
  // a failed follow, is returned as it came.
  if (follow_err || !out.follow.snapshot) return {std::move(out), follow_err};

  std::shared_ptr<transcript::Projection> projection = runtime_->Transcript();
  // Copied, because the response it comes from is moved away on failure.
  const std::string subscription = out.follow.subscription;
  // Moves the response out, so each use must return at once; the snapshot reference below points
  // into that response and is dead afterwards.
  auto fail = [&](Error err) -> std::pair<TranscriptFollowResponse, Error> {
    closeSubscription(projection, subscription);
    return {std::move(out), std::move(err)};
  };

  const transcript::Snapshot& snapshot = *out.follow.snapshot;
  const uint64_t covered = snapshot.covered_through_seq;
  // The stored history can only be read up to what is durable. With 42 covered and 40 durable the
  // session is flushed; if the flush reaches 41 the follow fails, if it reaches 42 the projection
  // is told the new durable sequence and reading goes on.
  if (snapshot.durable_seq < covered) {
    std::shared_ptr<session::Session> s = runtime_->Session();
    if (!s) return fail(kErrTranscriptSnapshotPersistenceIncomplete);
    session::DurableResult d = s->Flush(ctx);
    if (d.error) return fail(d.error);
    if (d.durable < covered) return fail(kErrTranscriptSnapshotPersistenceIncomplete);
    if (projection) projection->SetDurableSequence(d.durable);
  }

  std::shared_ptr<session::Query> query = service_ ? service_->Query() : nullptr;
  if (!query) return fail(kErrTranscriptProjectionUnavailable);
  const session::SessionRef ref = runtime_->Ref();
  session::HistoryWindowRequest window;
  // Pins the page to the sequence the snapshot covers, so events committed meanwhile do not make
  // the stored page and the live records disagree.
  window.snapshot_sequence = covered;
  window.anchor = "newest";
  window.limit = kFollowHistoryLimit;
  Error err;
  // There is no limit on attempts: the loop ends on a status other than "preparing", on a read
  // error, or when the sleep on the caller's context returns an error.
  for (;;) {
    Result<session::HistoryWindowPage> page = query->ReadHistoryWindow(ctx, ref.host_id, ref.session_id, window);
    if (!page.ok()) {
      err = page.error();
      break;
    }
    out.history = std::move(*page);
    if (out.history->status != "preparing") break;
    if (Error slept = SleepFor(ctx, kHistoryPreparingRetry)) {
      err = slept;
      break;
    }
  }
  // The positions are checked against this page's generation and sequence, so they can be located
  // only once the page is final.
  if (!err && out.history) {
    Result<std::map<std::string, int64_t>> positions =
        currentFollowRecordPositions(ctx, service_, ref.host_id, ref.session_id, snapshot, *out.history);
    if (positions.ok()) {
      out.record_positions = std::move(*positions);
    } else {
      err = positions.error();
    }
  }
  if (err) return fail(std::move(err));
  return {std::move(out), Error()};
}

Result<std::map<std::string, int64_t>> currentFollowRecordPositions(
    const Context& ctx, const std::shared_ptr<session::Service>& service, std::string_view host_id,
    std::string_view session_id, const transcript::Snapshot& snapshot, const session::HistoryWindowPage& page) {
  // Ids that need no lookup: those on the page at first, then each id as it is looked up, so a
  // message in both record lists is located once.
  std::set<std::string, std::less<>> known;
  for (const session::PersistentMessage& m : page.messages) known.insert(m.message_id);
  std::map<std::string, int64_t> positions;
  std::shared_ptr<session::Query> query = service ? service->Query() : nullptr;
  auto locate = [&](const std::optional<std::vector<transcript::Record>>& records) -> Error {
    if (!records) return Error();
    for (const transcript::Record& r : *records) {
      const std::string& id = r.message.message_id;
      if (id.empty() || known.contains(id)) continue;
      known.insert(id);
      // Checked only when a lookup is really needed; if the page already holds all the records, a
      // missing service is no error.
      if (!query) return kErrTranscriptProjectionUnavailable;
      TW_ASSIGN_OR_RETURN(session::MessageLocation at,
                          query->LocateMessage(ctx, host_id, session_id, id, snapshot.covered_through_seq));
      // A position counts only within one generation and snapshot of the history. One taken from
      // another would point at the wrong row of the page's history, so the whole call fails.
      if (at.generation != page.generation || at.snapshot_sequence != page.snapshot_sequence) {
        return kErrTranscriptHistoryChanged;
      }
      if (at.status == "ready") {
        positions[id] = at.position;
      } else if (at.status != "not_found") {
        return kErrTranscriptActiveRecordNotReady;
      }
    }
    return Error();
  };
  TW_TRY(locate(snapshot.records));
  TW_TRY(locate(snapshot.active_records));
  return positions;
}

// Chooses the projection that serves reads. With an exclusive binding and a runtime the answer is
// the runtime's projection or an error, never the in-memory one, since that one is not fed in this
// mode.
std::pair<std::shared_ptr<transcript::Projection>, Error> Controller::transcriptProjection() const {
  if (binding b = v3Binding(); b.exclusive && b.runtime) {
    if (std::shared_ptr<transcript::Projection> p = b.runtime->Transcript()) return {p, Error()};
    return {nullptr, kErrTranscriptProjectionUnavailable};
  }
  // Held while the errors and the pointer are read together; the returned shared pointer keeps the
  // projection alive after the lock is gone.
  std::shared_lock lock(turn_events_->mu);
  if (turn_events_->err) return {nullptr, Join({kErrTranscriptProjectionUnavailable, turn_events_->err})};
  // After a failed apply the projection lacks an envelope, so it is withheld until it is reset.
  if (turn_events_->projectionErr) {
    return {nullptr, Join({kErrTranscriptProjectionUnavailable, turn_events_->projectionErr})};
  }
  if (turn_events_->projection) return {turn_events_->projection, Error()};
  return {nullptr, kErrTranscriptProjectionUnavailable};
}

Result<transcript::Snapshot> Controller::TranscriptSnapshot(const transcript::PageRequest& request) {
  auto [projection, err] = transcriptProjection();
  if (err) return err;
  return projection->GetSnapshot(request);
}

Result<transcript::ContentChunk> Controller::TranscriptContent(const transcript::ContentRequest& request) {
  auto [projection, err] = transcriptProjection();
  if (err) return err;
  return projection->Content(request);
}

std::pair<TranscriptFollowResponse, Error> Controller::TranscriptFollow(const Context& ctx,
                                                                        const transcript::FollowRequest& request) {
  // One copy of the binding is used for both the check and the read. Following needs the service
  // as well as the runtime, so the in-memory projection is not offered here.
  binding b = v3Binding();
  if (!b.exclusive || !b.service || !b.runtime)
    return {TranscriptFollowResponse{}, kErrTranscriptProjectionUnavailable};
  return runtimeTranscriptReader(b.service, b.runtime).TranscriptFollow(ctx, request);
}

void Controller::SetTurnSubmissionID(const std::string& submission_id) {
  if (turnevent::Ledger l = turnEventLedger()) l.SetSubmissionID(submission_id);
}

void Controller::BindTranscriptRuntimeEpoch(const std::string& runtime_epoch) {
  // Held over the check for an active turn and both updates, so ledger and projection change epoch
  // as one step for whoever else takes this lock.
  std::lock_guard commit(commit_mu_);
  turnevent::Ledger l = turnEventLedger();
  // The epoch of a running turn never changes.
  if (!l || !l.ActiveTurnID().empty()) return;
  l.SetRuntimeEpoch(runtime_epoch);
  std::shared_ptr<transcript::Projection> projection;
  {
    // The lock covers just the pointer copy; the projection is called after it is released.
    std::shared_lock lock(turn_events_->mu);
    projection = turn_events_->projection;
  }
  if (projection) projection->SetRuntimeEpoch(runtime_epoch);
}

// Builds a projection from the agent's current conversation. The same fresh epoch goes to the
// ledger and to the projection's identity, so envelopes and projection agree on it. Without an
// executor or a conversation it starts with no rows.
Result<std::shared_ptr<transcript::Projection>> Controller::newMemoryTranscriptProjection(turnevent::Ledger& ledger) {
  const std::string epoch = newTranscriptRuntimeEpoch();
  ledger.SetRuntimeEpoch(epoch);
  std::vector<provider::Message> messages;
  if (executor_) {
    if (agent::SessionPtr conv = executor_->Session()) messages = conv->Snapshot().ToVector();
  }
  transcript::HistoryOptions options;
  // The text shown prefers the raw content and falls back to the content without its added
  // prefixes, while the submit text below is always taken from the stripped content.
  options.display_text = [](const provider::Message& m) -> std::string {
    if (!m.raw_content.empty()) return std::string(m.raw_content.view());
    return StripReferencedContextPrefix(StripComposePrefixes(m.content));
  };
  options.submit_text = [](const provider::Message& m) {
    return StripReferencedContextPrefix(StripComposePrefixes(m.content));
  };
  for (const auto& [index, turn] : CheckpointTurnsByMessageIndex()) {
    // A negative index would turn into a huge unsigned key in the cast, so it is dropped.
    if (index >= 0) options.checkpoint_turns[static_cast<size_t>(index)] = turn;
  }
  std::vector<transcript::Message> rows = transcript::History(messages, options);
  transcript::Identity identity;
  identity.runtime_epoch = epoch;
  TW_ASSIGN_OR_RETURN(std::unique_ptr<transcript::Projection> p,
                      transcript::Projection::NewProjection(std::move(identity), rows, 0));
  return std::shared_ptr<transcript::Projection>(std::move(p));
}

// Feeds one envelope to the in-memory projection; an exclusively bound runtime has its own, so
// nothing is done then. A failure is logged and kept for later readers rather than returned.
void Controller::applyMemoryTranscriptEnvelope(const turnevent::Envelope& envelope) {
  if (binding b = v3Binding(); b.exclusive && b.runtime) return;
  std::shared_ptr<transcript::Projection> projection;
  {
    std::shared_lock lock(turn_events_->mu);
    projection = turn_events_->projection;
  }
  if (!projection) return;
  if (Error err = projection->Apply(envelope)) {
    log::Warn("controller: apply memory transcript envelope", {{"err", err.Message()}});
    std::lock_guard lock(turn_events_->mu);
    // The lock was not held during the apply, so the projection may have been reset or replaced
    // since; the error is recorded only if it still belongs to the current one, and the first
    // error is kept.
    if (turn_events_->projection == projection && !turn_events_->projectionErr) turn_events_->projectionErr = err;
  }
}

void Controller::resetPublishedTranscript() {
  std::lock_guard lock(turn_events_->mu);
  // Followers are closed before the pointer is dropped, because afterwards this controller could
  // no longer reach them.
  if (turn_events_->projection) turn_events_->projection->CloseFollowers();
  turn_events_->projection = nullptr;
  turn_events_->projectionErr = Error();
}

}  // namespace tw::control
