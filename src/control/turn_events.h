#pragma once

// The controller's turn-event state and runtime state records (private to
// package control): the turn ledger of the bound session with its first
// failure, the todo list kept while there is no ledger, the termination
// bookkeeping read under the commit lock, and the published runtime state
// with its one-slot publication queue.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "control/termination.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/message.h"
#include "turnevent/ledger.h"

namespace tw::agent {
class Agent;
}  // namespace tw::agent
namespace tw::session {
class Runtime;
struct Commit;
}  // namespace tw::session
namespace tw::transcript {
class Projection;
}  // namespace tw::transcript

namespace tw::control {

// The sequence of a commit's last event (its first for an empty commit).
uint64_t commitLastSequence(const session::Commit& c);

// The commit error classes, tested in this order: none; fatal (the
// termination's own error); benign (a cancelled or expired context, an
// operation id conflict); detached (the session was taken away from this
// controller); fatal (everything else).
enum class commitErrorClass { kNone, kBenign, kDetached, kFatal };

// "turn event ledger unavailable": wraps every failed durable append of a
// turn event.
extern const Error kErrTurnEventLedgerUnavailable;
// "turn termination was not made durable".
extern const Error kErrTerminationNotDurable;

commitErrorClass classifyCommitError(const Error& err);

// The status an event's envelope carries: turn_started "in_progress", the
// prompt kinds "waiting_user", turn_done its terminal status, every other
// kind its own status or else the ledger's current one.
std::string publicationTurnStatus(const turnevent::Ledger& ledger, const event::Event& e);
// The status of a finished turn: "recovery_required", "interrupted",
// "failed" or "completed".
std::string terminalTurnStatus(const event::Event& e);

// The kinds whose emission waits for its own commit.
bool synchronousTurnEventKind(event::Kind k);
// The kinds that belong to one turn (late-event test, recovery suppression).
bool turnScopedKind(event::Kind k);

// Records the executor's transcript version, digest and rewrite epoch in the
// ledger; the read completion of the turn's last answer (none when the last
// user message came after it).
std::optional<provider::ReadCompletion> updateTurnLedgerTranscript(const std::shared_ptr<agent::Agent>& executor,
                                                                   turnevent::Ledger& ledger);

// The ids of the messages one turn committed, for lookup and in ascending
// order: the ids in one buffer and their places sorted by id, a few bytes
// beside each id where a set of strings holds a tree node and a buffer of
// its own. The ids of one turn together stay far below 4 GiB.
class messageIDSet {
 public:
  // Adds id; false when it is there already.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  size_t size() const { return sorted_.size(); }
  // The i-th id in ascending byte order.
  std::string_view operator[](size_t i) const { return textAt(sorted_[i]); }

 private:
  struct place {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  std::string_view textAt(place p) const { return std::string_view(texts_).substr(p.offset, p.size); }
  // The first place whose id is not below id.
  std::vector<place>::const_iterator lowerBound(std::string_view id) const;

  std::string texts_;          // the ids, joined in the order they came
  std::vector<place> sorted_;  // by id
};

struct turnEventState {
  // Guards the fields up to projectionErr. Taken for short sections;
  // nothing calls out while holding it.
  mutable RWMutex mu{"controller turnEvents.mu", LockRank::kControllerTurnEvents};
  turnevent::Ledger ledger;
  uint64_t ledgerGeneration = 0;  // counts the rebinds
  Error err;                      // the first ledger failure; cleared by a rebind
  std::vector<event::Todo> volatileTodos;
  bool volatileTodoWritten = false;
  // --- Memory transcript (transcript_projection.cpp): the projection of a
  // controller that is not bound exclusively (absent otherwise) and the
  // failure to build or update it.
  std::shared_ptr<transcript::Projection> projection;
  Error projectionErr;

  // Read and written under the controller's commit lock only.
  std::string finalizedTurn;
  std::optional<messageIDSet> turnMessageIDs;

  // --- Termination (termination.cpp, stream_checkpoints.cpp). Under the
  // commit lock: the parked plan and the boundary of the current turn.
  std::shared_ptr<TerminationPlan> pendingTermination;
  std::shared_ptr<const terminationBoundary> boundary;
  // Guards itself.
  std::shared_ptr<openStreamOutput> openStream = std::make_shared<openStreamOutput>();
  // The autosave tick of a running turn in milliseconds (0: 30 seconds).
  std::atomic<int64_t> autosaveIntervalMs{0};
};

struct controllerRuntimeState {
  mutable Mutex mu{"controller runtimeState.mu", LockRank::kControllerRuntimeState};
  // Everything below is guarded by mu.
  event::RuntimeStateSnapshot snapshot;
  bool initialized = false;       // a sink was set
  uint64_t ledgerGeneration = 0;  // of the ledger the committed record was built from
  std::shared_ptr<session::Runtime> runtime;
  bool everCommitted = false;
  std::string activity;
  event::SinkPtr sink;
  std::shared_ptr<event::RuntimeStateSnapshot> pending;
  bool draining = false;
  std::condition_variable_any drained;
  std::function<void()> jobUnsubscribe;
};

// A deep copy: fresh lists (empty, never absent) and fresh optional records.
event::RuntimeStateSnapshot cloneRuntimeState(const event::RuntimeStateSnapshot& s);
// 32 lower-case hexadecimal characters of fresh randomness.
std::string newRuntimeStateEpoch();

}  // namespace tw::control
