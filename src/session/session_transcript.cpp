// The live transcript of a session: the runtime's transcript projection,
// fed by every accepted commit (inside the commit's critical section) and by
// the controller's turn frames, and followed by front ends.

#include <algorithm>

#include "base/crypto.h"
#include "base/shared_text.h"
#include "session/message_identities.h"
#include "session/projection.h"
#include "session/session.h"
#include "session/transcript_binding.h"
#include "transcript/history.h"
#include "transcript/projection.h"
#include "turnevent/ledger.h"

namespace tw::session {
namespace {

// Caps the opening baseline at the newest entries of its source: with 100 entries
// installTranscript starts at index 4, and with 96 or fewer at index 0.
constexpr size_t kTranscriptBaselineMessages = 96;

// The optional tells a payload without a list from one with an empty list. The first is skipped;
// the second still resets the transcript to no messages.
struct transcriptHistoryPayload {
  std::optional<std::vector<provider::Message>> messages;
};
TW_JSON_FIELDS(transcriptHistoryPayload, TW_JSON_FIELD(messages, "messages"));

struct transcriptMessagePayload {
  std::optional<provider::Message> message;
};
TW_JSON_FIELDS(transcriptMessagePayload, TW_JSON_FIELD(message, "message"));

// Statuses that installTranscript restores as they are for a turn still open in the projection;
// every other one, the empty status included, becomes "recovery_required".
bool settledTurnStatus(std::string_view s) {
  return s == "failed" || s == "completed" || s == "interrupted" || s == "protocol_failed" || s == "recovery_required";
}

}  // namespace

std::string TranscriptInitializationError::Classification() const {
  if (const auto* b = As<transcript::BaselineError>(cause)) return b->Code();
  return "transcript_initialization_failed";
}

// Logs a hash in place of the session id. "code" stays the general one even when Classification()
// gives the baseline's own code; that detail goes into the "baseline" attribute.
log::Attr TranscriptInitializationError::LogValue(std::string_view key) const {
  std::vector<log::Attr> attrs{
      {"version", 1},
      {"code", "transcript_initialization_failed"},
      {"session_key", Sha256Hex(session_id)},
      {"covered_sequence", static_cast<unsigned long long>(covered)},
      {"baseline_message_count", static_cast<long long>(message_count)},
      {"baseline_total_message_count", static_cast<long long>(total_messages)},
  };
  if (const auto* b = As<transcript::BaselineError>(cause)) attrs.push_back(b->LogValue("baseline"));
  return log::Group(key, std::move(attrs));
}

// The text and the cause are taken out first, because e is moved into the typed error.
Error NewTranscriptInitializationError(TranscriptInitializationError e) {
  std::string text = Sprintf("session: initialize transcript for %q: %v", e.session_id, e.cause);
  Error cause = e.cause;
  return Error::Typed(std::move(e), std::move(text), {cause});
}

// Only user rows with a message id can gain a submission id, looked up among the projection's
// receipts; the lookups are skipped altogether when there are no submissions.
std::vector<transcript::Message> Session::transcriptRows(const std::vector<const provider::Message*>& messages) const {
  std::vector<transcript::Message> rows = transcript::HistoryOf(messages);
  // The rows look into the messages' texts (their first bytes), which maps
  // the pages of spilled tool outputs: they go again.
  DropSpilledTextPages();
  if (projection_.submissions.Absent()) return rows;
  for (transcript::Message& row : rows) {
    if (row.role != transcript::kRoleUser || row.message_id.empty()) continue;
    if (auto receipt = projection_.submissions.LookupMessage(id_, row.message_id)) {
      row.submission_id = receipt->submission_id;
    }
  }
  return rows;
}

// Reduces the commit's events, in order, to their net effect: the messages to add, the ids to
// remove and whether history starts over. It takes no lock itself, so the caller must hold the one
// that guards the projection and the transcript.
void Session::acceptTranscriptCommit(const Commit& c) {
  if (!transcript_) return;
  // The commit's messages as decoded for its fold (shared, not copied).
  MessagePtrs messages;
  std::vector<std::string> removed;
  bool reset = false;
  // A message that comes back after its retraction in the same commit must not be reported as
  // removed, so adding a message takes its id off the list.
  auto dropID = [](std::vector<std::string>& ids, const std::string& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  };
  for (const Event& e : c.events) {
    if (e.kind == "history/replace") {
      transcriptHistoryPayload p;
      // A payload that can't be decoded drops out of the transcript update only; the remaining
      // events still count.
      if (json::UnmarshalInto(e.payload.str(), p) || !p.messages) continue;
      messages.clear();
      for (provider::Message& m : *p.messages)
        messages.push_back(std::make_shared<const provider::Message>(std::move(m)));
      // The new history supersedes whatever earlier events of this commit added or removed.
      removed.clear();
      reset = true;
    } else if (e.kind == "message/retract") {
      auto ids = retractedMessageIDs(e);
      if (!ids.ok()) continue;
      for (const std::string& id : *ids) {
        removed.push_back(id);
        // Also takes back a message added earlier in this commit: completing A and then retracting
        // A leaves no row for A, with A in removed.
        messages.erase(
            std::remove_if(messages.begin(), messages.end(), [&](const MessagePtr& m) { return m->id == id; }),
            messages.end());
      }
    } else if (e.kind == "message/complete" || e.kind == "message/upsert") {
      if (auto m = decodeMessagePayload(e.payload.str()); m.ok() && *m) {
        dropID(removed, (*m)->id);
        messages.push_back(std::move(*m));
        continue;
      }
      transcriptMessagePayload p;
      if (json::UnmarshalInto(e.payload.str(), p) || !p.message) continue;
      dropID(removed, p.message->id);
      messages.push_back(std::make_shared<const provider::Message>(std::move(*p.message)));
    }
  }
  // The open turn's message comes first. Without one, the last finished turn supplies the id, but
  // only if this commit belongs to that turn or no turn is open; otherwise an older turn's message
  // would be named as final.
  std::string final_id = projection_.current_turn_message_id;
  if (final_id.empty() && !projection_.turns.empty()) {
    const TurnBoundary& last = projection_.turns.back();
    if (last.turn_id == c.turn_id || projection_.turn_id.empty()) final_id = last.message_id;
  }
  std::vector<const provider::Message*> each;
  each.reserve(messages.size());
  for (const MessagePtr& m : messages) each.push_back(m.get());
  std::vector<transcript::Message> rows = transcriptRows(each);
  // After a reset, later retractions need no list of their own, since they already left messages:
  // replacing with A and B and then retracting B sends just A, with reset set.
  if (removed.empty() || reset) {
    transcript_->AcceptBusiness(std::move(rows), c.LastSequence(), c.turn_id, reset, final_id);
  } else {
    transcript_->AcceptRetractions(std::move(rows), removed, c.LastSequence(), c.turn_id, final_id);
  }
}

// Holds mu_ from start to end, so that the rows, the covered sequence and the runtime record all
// describe the same state. A baseline error returns before transcript_ is assigned and leaves the
// former one in place.
Result<std::shared_ptr<transcript::Projection>> Session::installTranscript(const std::string& runtime_epoch) {
  std::lock_guard l(mu_);
  std::vector<provider::Message> kept;
  size_t source_size = 0;
  // Copies the tail of either list. Null entries are passed over, so kept can be shorter than the
  // window, while source_size still counts the whole source for the error report.
  auto keep_last = [&](const auto& source) {
    source_size = source.size();
    size_t start = source.size() > kTranscriptBaselineMessages ? source.size() - kTranscriptBaselineMessages : 0;
    kept.reserve(source.size() - start);
    for (size_t i = start; i < source.size(); ++i) {
      if (source[i]) kept.push_back(*source[i]);
    }
  };
  if (recent_messages_.empty()) {
    keep_last(projection_.messages);
  } else {
    keep_last(recent_messages_);
  }
  // next_ is the sequence the next event will get, so with next_ at 41 the baseline covers up to
  // 40.
  const uint64_t covered = next_ - 1;
  std::vector<const provider::Message*> each;
  each.reserve(kept.size());
  // These pointers look into kept, which must not grow or move from here on.
  for (const provider::Message& m : kept) each.push_back(&m);
  auto made =
      transcript::Projection::NewProjection(transcript::Identity{id_, 0, runtime_epoch}, transcriptRows(each), covered);
  if (!made.ok()) {
    return NewTranscriptInitializationError(
        {id_, covered, static_cast<int64_t>(kept.size()), static_cast<int64_t>(source_size), made.error()});
  }
  std::shared_ptr<transcript::Projection> t(std::move(*made).release());

  transcript::Runtime record;
  const Projection& p = projection_;
  // A turn still open in the projection takes its counts from the current attempts and calls; a
  // finished one takes them from its boundary.
  if (!p.turn_id.empty()) {
    record.turn_id = p.turn_id;
    record.status = settledTurnStatus(p.turn_status) ? p.turn_status : "recovery_required";
    record.final_message_id = p.current_turn_message_id;
    if (auto receipt = p.submissions.LookupTurn(id_, p.turn_id)) record.submission_id = receipt->submission_id;
    record.sampling_count = static_cast<int64_t>(p.current_attempts.size());
    record.tool_count = static_cast<int64_t>(p.current_calls.size());
  } else if (!p.turns.empty()) {
    const TurnBoundary& last = p.turns.back();
    record.turn_id = last.turn_id;
    record.status = p.turn_status;
    record.final_message_id = last.message_id;
    record.duration_ms = last.duration_ms;
    record.sampling_count = last.sampling_count;
    record.tool_count = last.tool_count;
  }
  // The longer time wins: 1200 ms on the boundary and 1500 ms on the final message give 1500. A
  // final message outside the kept window changes nothing.
  if (!record.final_message_id.empty()) {
    for (const provider::Message& m : kept) {
      if (m.id == record.final_message_id) record.duration_ms = std::max(record.duration_ms, m.work_duration_ms);
    }
  }
  t->RestoreRuntime(std::move(record), binding_ ? binding_->progress().durable : 0);
  transcript_ = t;
  return t;
}

// The shared pointer is copied under the lock and Follow runs after its release, so a long follow
// doesn't hold up commits, and the projection stays alive even if transcript_ is replaced
// meanwhile.
std::pair<transcript::FollowResponse, Error> Session::followTranscript(const Context& ctx,
                                                                       const transcript::FollowRequest& request) {
  std::shared_ptr<transcript::Projection> t;
  {
    std::lock_guard l(mu_);
    t = transcript_;
    if (t && binding_) t->SetDurableSequence(binding_->progress().durable);
  }
  if (!t) return {transcript::FollowResponse{}, Error::New("session: transcript is not attached")};
  return t->Follow(ctx, request);
}

// Stays under the lock through ApplyFrame, so that the sequence passed with the frame is still the
// last one accepted when the frame is applied.
Error Session::publishTranscriptFrame(const turnevent::Envelope& envelope) {
  std::lock_guard l(mu_);
  if (!transcript_) return Error::New("session: transcript is not attached");
  if (binding_) transcript_->SetDurableSequence(binding_->progress().durable);
  return transcript_->ApplyFrame(envelope, next_ - 1);
}

// fn runs with mu_ held, so a slow one holds up commits, frames and new followers.
void Session::withLock(const std::function<void()>& fn) const {
  std::lock_guard l(mu_);
  fn();
}

}  // namespace tw::session
