// The checkpoint manager, the binding of the session's checkpoint store,
// the opening and validation of a turn's checkpoint, the read operations
// and the conversation applier the store's transactions act through.

#include <algorithm>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/user_message_text.h"
#include "base/clock.h"
#include "base/json.h"
#include "checkpoint/observer.h"
#include "checkpoint/store.h"
#include "config/config.h"
#include "config/load.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "event/event.h"
#include "secrets/mask.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

// Keeps the conversation and the file checkpoints in step. The manager maps each checkpoint turn
// to the message index where it starts, and swaps that state whenever a store is bound. A turn
// opens its checkpoint through the controller, carries the record in its completion, and has it
// checked against the current store and conversation before its number is reported. Rewinds come
// back through the applier, which cuts or restores the messages and sends checkpoint changes
// through the manager, so that store and maps change together.
const Error kErrCheckpointsUnavailable = Error::New("checkpoints unavailable");

namespace {

const Error kErrExecutorUnavailable = Error::New("executor unavailable");

}  // namespace

// ---- checkpointManager ----

checkpointManager::checkpointManager() : mu_("controller checkpoints", LockRank::kControllerCheckpoint) {}

// Reads everything from the store before taking mu_, then replaces all four fields under one lock,
// so no reader sees the new store with the old boundaries. A null store is accepted and resets the
// manager to turn 0 with empty maps.
void checkpointManager::bindStore(std::shared_ptr<checkpoint::Store> store) {
  int64_t next = 0;
  std::map<int64_t, int64_t> bounds;
  std::map<int64_t, std::string> ids;
  if (store) {
    next = store->NextTurn();
    bounds = store->Bounds();
    ids = store->TurnIDs();
  }
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  turn_ = next;
  bound_ = std::move(bounds);
  turnIDs_ = std::move(ids);
}

void checkpointManager::rebind(const std::string& dir, const std::string& workspace_root,
                               const checkpoint::Options& options) {
  bindStore(checkpoint::New(dir, workspace_root, options));
}

bool checkpointManager::enabled() const {
  std::lock_guard lock(mu_);
  return store_ != nullptr;
}

// Hands out a shared reference, so a caller can go on using the store after the lock is released,
// even if another one is bound meanwhile.
std::shared_ptr<checkpoint::Store> checkpointManager::storeRef() const {
  std::lock_guard lock(mu_);
  return store_;
}

checkpointManager::begun checkpointManager::beginWithObserver(
    std::string_view prompt, int64_t message_index, const std::string& turn_id,
    const std::shared_ptr<checkpoint::MutationObserver>& observer) {
  begun out;
  {
    std::lock_guard lock(mu_);
    // Without a store the result keeps ok false and no turn number is used up.
    if (!store_) return out;
    // The number is reserved and its boundary recorded under one lock, so two callers can't get
    // the same turn. With turn_ at 2 and message_index 5, this turn is 2, bound_[2] becomes 5 and
    // the next turn is 3. The store and observer are called after the lock is released.
    out.turn = turn_++;
    out.store = store_;
    bound_[out.turn] = message_index;
    turnIDs_[out.turn] = turn_id;
  }
  if (observer) {
    // Writers of earlier turns still running leave a gap on the checkpoint
    // that is still current (the previous turn's).
    observer->NoteCrossTurnBackgroundWriter(out.turn);
    observer->SetOwnershipTurn(out.turn);
  }
  // The checkpoint keeps the prompt on disk: masked, as the session log
  // keeps it.
  out.store->Begin(out.turn, secrets::Masker().String(prompt), message_index, turn_id);
  out.ok = true;
  return out;
}

// The store is compared as well as the numbers, because numbering belongs to a store: turn 0 of an
// earlier store must not pass for turn 0 of the one bound now.
bool checkpointManager::matchesBoundary(const std::shared_ptr<checkpoint::Store>& store, int64_t turn,
                                        int64_t message_index) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(turn);
  return it != bound_.end() && store == store_ && it->second == message_index;
}

// The flag separates an unknown turn from one that truly starts at message 0.
std::pair<int64_t, bool> checkpointManager::boundary(int64_t turn) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(turn);
  if (it == bound_.end()) return {0, false};
  return {it->second, true};
}

std::string checkpointManager::turnID(int64_t turn) const {
  std::lock_guard lock(mu_);
  auto it = turnIDs_.find(turn);
  return it == turnIDs_.end() ? std::string() : it->second;
}

std::map<int64_t, int64_t> checkpointManager::turnsByMessageIndex() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  // If turns 3 and 4 both start at message 7, the result holds 7 → 3.
  for (const auto& [turn, index] : bound_) out.emplace(index, turn);  // keys ascend: the lowest turn stays
  return out;
}

std::vector<checkpoint::Meta> checkpointManager::list() const {
  std::shared_ptr<checkpoint::Store> store = storeRef();
  return store ? store->List() : std::vector<checkpoint::Meta>{};
}

std::pair<checkpoint::FileState, bool> checkpointManager::fileState(std::string_view path) const {
  std::shared_ptr<checkpoint::Store> store = storeRef();
  if (!store) return {checkpoint::FileState{}, false};
  return store->FileState(path);
}

Error checkpointManager::truncateFrom(int64_t turn) {
  // The store goes first: if it fails, the error returns before the manager's own state has
  // changed.
  if (std::shared_ptr<checkpoint::Store> store = storeRef()) TW_TRY(store->TruncateFrom(turn));
  std::lock_guard lock(mu_);
  // Numbers of dropped turns are handed out again. With turns 0 to 4, truncating from 2 keeps the
  // boundaries of 0 and 1, and the next turn is 2.
  turn_ = turn;
  bound_.erase(bound_.lower_bound(turn), bound_.end());
  return Error();
}

Error checkpointManager::restoreBackup(std::string_view backup) {
  std::shared_ptr<checkpoint::Store> store = storeRef();
  if (!store) return kErrCheckpointsUnavailable;
  // A failed restore returns here, with the manager's boundaries and counter as they were.
  TW_TRY(store->restoreCheckpointBackup(backup));
  std::map<int64_t, int64_t> bounds = store->Bounds();
  std::lock_guard lock(mu_);
  bound_ = std::move(bounds);
  turn_ = store->NextTurn();  // the one store call under mu_
  return Error();
}

int64_t checkpointManager::nextTurn() const {
  std::lock_guard lock(mu_);
  return turn_;
}

// ---- the conversation applier ----

class conversationApplier final : public checkpoint::ConversationApplier {
 public:
  explicit conversationApplier(Controller* c) : c_(c) {}

  // Keeps the first boundary_index messages and persists the result; if persisting fails, the
  // conversation in memory is put back from the backup.
  Error ApplyConversationTruncate(int64_t boundary_index, std::string_view forward) override {
    std::shared_ptr<agent::Session> conversation = c_->executor_ ? c_->executor_->Session() : nullptr;
    if (!conversation) return kErrExecutorUnavailable;
    agent::Session::Versioned snap = conversation->snapshotWithVersion();
    // The negative test must come first, since the cast would turn a negative index into a huge
    // one. With 10 messages, index 4 keeps messages 0 to 3, index 10 drops none and index 12 is
    // refused. Past this check the resize below can only shrink the list.
    if (boundary_index < 0 || snap.messages.size() < static_cast<size_t>(boundary_index)) {
      return Error::New("conversation rewind unavailable: the conversation was compacted past this point");
    }
    std::vector<provider::Message> messages = snap.messages.ToVector();
    std::string backup(forward);
    // A caller that passes no backup gets one made from the full list, which has to happen before
    // the cut.
    if (backup.empty()) {
      TW_ASSIGN_OR_RETURN(backup, json::Marshal(messages));
    }
    messages.resize(static_cast<size_t>(boundary_index));
    conversation->Rewrite(std::move(messages), "rewind_truncate");
    c_->executor_->InvalidateProjectionIfStale();
    if (Error err = c_->snapshotWithDurability().error()) {
      (void)RestoreConversation(backup);
      return Errorf("persist conversation after rewind: %w", err);
    }
    return Error();
  }

  Error RestoreConversation(std::string_view bytes) override {
    std::shared_ptr<agent::Session> conversation = c_->executor_ ? c_->executor_->Session() : nullptr;
    if (!conversation) return kErrExecutorUnavailable;
    // Parsing comes before the rewrite, so malformed bytes leave the conversation untouched.
    TW_ASSIGN_OR_RETURN(std::vector<provider::Message> messages,
                        json::Unmarshal<std::vector<provider::Message>>(bytes));
    conversation->Rewrite(std::move(messages), "rewind_restore");
    c_->executor_->InvalidateProjectionIfStale();
    if (Error err = c_->snapshotWithDurability().error()) return Errorf("restore conversation: %w", err);
    return Error();
  }

  // Goes through the manager and not straight to the store, so the next turn number and the
  // boundaries are cut as well.
  Error TruncateCheckpoints(int64_t turn) override { return c_->checkpoints_.truncateFrom(turn); }

  Error RestoreCheckpoints(std::string_view backup) override { return c_->checkpoints_.restoreBackup(backup); }

 private:
  // Not owned: the controller must outlive the applier.
  Controller* c_;
};

std::unique_ptr<checkpoint::ConversationApplier> Controller::newConversationApplier() {
  return std::make_unique<conversationApplier>(this);
}

// ---- binding ----

checkpoint::Options Controller::checkpointOptions() const {
  checkpoint::Options o;
  if (workspace_root_.empty()) return o;
  // The checkpoint settings name no credential: the store is not read.
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(workspace_root_);
  // A configuration that can't be loaded is no error here; the store then runs on its default
  // limits.
  if (!cfg.ok() || !*cfg) return o;
  // Only positive settings override a default, so zero or a negative number means "not set".
  if ((*cfg)->checkpoints.retain_turns > 0) o.retain_turns = (*cfg)->checkpoints.retain_turns;
  if ((*cfg)->checkpoints.blob_quota_bytes > 0) o.max_bytes = (*cfg)->checkpoints.blob_quota_bytes;
  return o;
}

// Uses the session's own store when a runtime is bound, and otherwise one with no directory. The
// observer is wired last because it is built on whichever store has just been bound.
void Controller::rebindCheckpoints() {
  binding b = v3Binding();
  if (b.runtime) {
    checkpoints_.bindStore(b.runtime->Session()->FileCheckpoints(workspace_root_, checkpointOptions()));
  } else {
    checkpoints_.rebind("", workspace_root_, checkpointOptions());
  }
  wireMutationObserver();
}

void Controller::wireMutationObserver() {
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  if (!store || !executor_) return;
  std::shared_ptr<checkpoint::MutationObserver> observer = checkpoint::MutationObserver::New(store);
  // The same observer goes to both places: beginCheckpoint tells this one which turn owns new
  // changes, while the executor holds it during the run.
  mutation_observer_.store(observer);
  executor_->SetMutationObserver(std::move(observer));
}

// ---- a turn's checkpoint ----

void Controller::beginCheckpoint(std::string_view prompt, guardedTurnCompletion* completion) {
  std::shared_ptr<agent::Session> conversation = executor_ ? executor_->Session() : nullptr;
  if (!conversation) return;
  // Taken before the turn's user message is appended, so the length is the index that message will
  // get. validatedCheckpointTurn relies on this.
  const auto index = static_cast<int64_t>(conversation->Len());
  const int64_t opened_at = UnixMillis(RealClock().Now());
  session_revision_.fetch_add(1);
  const std::string turn_id = activeLedgerTurnID();
  checkpointManager::begun b = checkpoints_.beginWithObserver(prompt, index, turn_id, mutation_observer_.load());
  // A null completion is allowed: the checkpoint is opened all the same, but nothing is kept for
  // the turn's end.
  if (b.ok && completion) {
    completion->checkpoint =
        std::make_shared<guardedTurnCheckpoint>(guardedTurnCheckpoint{conversation, b.store, b.turn, index, opened_at});
  }
}

std::optional<int64_t> Controller::finishTurnCheckpoint(const guardedTurnCompletion* completion) {
  std::optional<int64_t> turn = validatedCheckpointTurn(completion);
  // Freezing is best effort: its result is dropped and the turn is still reported.
  if (turn && completion->checkpoint->store) (void)completion->checkpoint->store->FreezeTurnChanges(*turn);
  return turn;
}

// Gives the turn number only if the checkpoint still describes the present conversation. A
// switched session, a rebound store, a moved boundary or a missing user message each yield no
// number.
std::optional<int64_t> Controller::validatedCheckpointTurn(const guardedTurnCompletion* completion) const {
  if (!completion || !completion->checkpoint || !executor_) return std::nullopt;
  const guardedTurnCheckpoint& cp = *completion->checkpoint;
  std::shared_ptr<agent::Session> conversation = executor_->Session();
  // Compares the session objects themselves, so another conversation with the same content does
  // not match.
  if (!conversation || conversation != cp.session) return std::nullopt;
  if (!checkpoints_.matchesBoundary(cp.store, cp.turn, cp.messageIndex)) return std::nullopt;
  // No termination plan is kept yet: the conversation's own messages.
  const agent::Transcript messages = conversation->Snapshot();
  // The index must point at an existing message. Opened at length 4, the turn needs at least 5
  // messages; with 4 it never added its own.
  if (cp.messageIndex < 0 || static_cast<size_t>(cp.messageIndex) >= messages.size()) return std::nullopt;
  const provider::Message& m = messages[static_cast<size_t>(cp.messageIndex)];
  if (m.role != "user" || m.local_only || !agent::IsUserAuthoredTurnMessage(m)) return std::nullopt;
  // A message older than the opening belongs to something else: opened at 1000, one created at 900
  // is rejected and one at 1000 passes. A zero on either side means the time is unknown and skips
  // the test.
  if (m.created_at > 0 && cp.openedAt > 0 && m.created_at < cp.openedAt) return std::nullopt;
  return cp.turn;
}

// Returns the error it was given, so a caller can post the warning and return in one statement.
// Without a sink the notice is dropped, but the error still comes back.
Error Controller::rewindFail(Error err) const {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = err.Message();
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
  return err;
}

void Controller::notice(std::string text) const {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelInfo;
  e.text = std::move(text);
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

// ---- read operations ----

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  // The stored prompt is the user's own text: checkpoints open before the
  // composed blocks are put in front of it.
  return checkpoints_.list();
}

std::pair<checkpoint::FileState, bool> Controller::CheckpointFileState(const std::string& path) const {
  return checkpoints_.fileState(path);
}

std::map<int64_t, int64_t> Controller::CheckpointTurnsByMessageIndex() const {
  return checkpoints_.turnsByMessageIndex();
}

std::optional<checkpoint::TurnChanges> Controller::CheckpointTurnChanges(int64_t turn) const {
  std::shared_ptr<checkpoint::Store> store = checkpoints_.storeRef();
  // Asking for the record first lets callers tell an unknown turn, which gives no value, from a
  // known one.
  if (!store || !store->Record(turn)) return std::nullopt;
  return store->TurnChanges(turn);
}

bool Controller::CheckpointHasBoundary(int64_t turn) const {
  auto [index, known] = checkpoints_.boundary(turn);
  if (!known || !executor_) return false;
  std::shared_ptr<agent::Session> conversation = executor_->Session();
  // A length equal to the index is enough, since cutting there removes nothing. If the
  // conversation has become shorter than the index, the turn can no longer serve as a cut point.
  return conversation && static_cast<int64_t>(conversation->Len()) >= index;
}

}  // namespace tw::control
