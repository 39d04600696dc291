#pragma once

// Ending a turn abnormally (private to package control): the termination
// plan that makes the in-memory conversation and the durable log agree on
// which messages of the turn survive, the boundary recorded when a turn
// begins, the policy that rewrites a cancelled visible turn's tail into
// local-only display records, the output of the open model stream that an
// autosave tick checkpoints, and the small helpers around them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "provider/message.h"
#include "session/commit.h"

namespace tw::event {
struct CompletionReceipt;
struct Event;
}  // namespace tw::event

namespace tw::control {

// "termination message has no stable identity".
extern const Error kErrTerminationNoIdentity;

// One plan for one turn: the conversation after termination and the durable
// events that bring the log to it, in commit order. Built complete, then
// only read.
struct TerminationPlan {
  std::string SessionID;
  std::string TurnID;
  uint64_t Generation = 0;
  uint64_t Token = 0;
  std::vector<provider::Message> Messages;
  std::vector<session::Event> Events;
};

// Recorded when the turn pipeline starts a model turn.
struct terminationBoundary {
  uint64_t token = 0;
  std::set<std::string> prefix;  // ids of the messages before the turn
  provider::Message fallback;    // the user message composed for the turn
  bool preserveUser = false;     // a turn a human submitted
};

// The plan from the old list to the new one: upserts of every new message
// that the old list does not hold deeply equal (after a stored-form round
// trip), one required retract of the dropped ids, one context replacement.
Result<TerminationPlan> buildTerminationPlan(const std::vector<provider::Message>& old_list,
                                             const std::vector<provider::Message>& new_list);
// The 64 hexadecimal digits of SHA-256 over the JSON array of the events.
std::string terminationEventsDigest(const std::vector<session::Event>& events);
// {"message": m} as a "message/upsert" event.
Result<session::Event> terminationUpsert(const provider::Message& m);
// A required "message/retract" of the ids (sorted) with the reason.
session::Event terminationRetract(std::vector<std::string> ids, std::string_view reason);

// --- The cancelled-turn message policy (cancelled_turn.cpp).

// The run states of the unfinished tool calls of the turn the log has open.
struct interruptedTailEvidence {
  std::string turnID;
  std::unordered_map<std::string, std::string> states;
};

// Where the interrupted turn began: (index, found).
std::pair<size_t, bool> resolveInterruptedTurnStart(const std::vector<provider::Message>& m, int64_t fallback,
                                                    bool strict, int64_t start_ms, const provider::Message& user);
// (index after the round, true) when m[i] starts a complete tool round,
// else (i, false).
std::pair<size_t, bool> completeToolTurnEnd(const std::vector<provider::Message>& m, size_t i);
provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call);
void recordInterruptedAssistantRecovery(provider::InterruptedTurnRecovery& r, const std::vector<provider::Message>& m,
                                        size_t i, const std::vector<interruptedTailEvidence>& evidence);
// The new message list of a cancelled visible turn, or none when nothing is
// to change.
std::optional<std::vector<provider::Message>> planCancelledMessages(
    const std::vector<provider::Message>& m, int64_t fallback, int64_t start_ms,
    const std::function<bool(const provider::Message&)>& can_replay,
    const std::optional<interruptedTailEvidence>& evidence, const provider::Message& user);

// --- Interrupted turns (interrupted_turns.cpp).

// A copy of the receipt whose verifications name the tool message that
// holds their log (empty when none or ambiguous); none stays none.
std::shared_ptr<event::CompletionReceipt> bindCompletionLogSources(
    const std::shared_ptr<const event::CompletionReceipt>& receipt, const std::vector<provider::Message>& messages);
// The trimmed text cut to at most n bytes without splitting a character
// (n below 1: the whole trimmed text).
std::string clipUTF8(std::string_view s, int64_t n);

// What a desktop tab reads about the conversation's unresolved tool calls.
struct ToolRecoveryStatisticsView {
  int64_t unknown = 0;
  int64_t confirmed = 0;
  int64_t retried = 0;
  int64_t rejected = 0;
  int64_t blocked = 0;
};
struct ToolRecoverySnapshot {
  bool Silent = false;
  ToolRecoveryStatisticsView Statistics;
  std::string SessionPath;
  std::string RuntimeEpoch;
  std::string Revision;
  std::vector<provider::ToolCallRecord> Calls;
};
// Its JSON object ("silent", "statistics", "sessionPath", "runtimeEpoch",
// "revision", "calls").
std::string MarshalToolRecoverySnapshot(const ToolRecoverySnapshot& s);

// --- Open stream checkpoints (stream_checkpoints.cpp).

// The output of the model stream being collected from the turn's events.
// It keeps the events' texts themselves, whose buffers the transcript and
// the front ends hold too, so a long answer costs it no copy while it
// streams; only a checkpoint joins them, for as long as it is encoded.
// Its lock is always the innermost one.
class openStreamOutput {
 public:
  void observe(const event::Event& e);
  void settle(std::string_view message_id);
  // (display record, output size, true) when there is output that the last
  // checkpoint does not hold; the record holds the joined text.
  std::tuple<provider::Message, int64_t, bool> pending() const;
  void markCheckpointed(std::string_view message_id, int64_t size);
  // The stream being collected (empty when none) and whether it has output
  // that the last checkpoint does not hold; cheap, for the autosave ticks.
  std::pair<std::string, bool> progress() const;

 private:
  // Text that arrived in pieces.
  struct pieces {
    std::vector<SharedText> parts;
    size_t size = 0;
    std::string joined() const;
  };
  // Drops the collected text.
  void releaseLocked();

  mutable Mutex mu_{"controller openStream.mu", LockRank::kControllerOpenStream};
  std::string messageID_;
  pieces text_;
  pieces reasoning_;
  int64_t checkpointed_ = 0;
};

}  // namespace tw::control
