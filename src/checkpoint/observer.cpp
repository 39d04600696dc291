/*
 * Passes mutation reports on to the store, adding the writer's identity, ownership turn and
 * background flag. New builds the shared registry and sequence, and clones point at the same ones
 * while keeping their own identity and turn. RegisterWriter and UnregisterWriter must be paired by
 * id, because a registration holds a barrier slot. Without a store the capture and gap calls do
 * nothing, though writers are still registered.
 */
#include "checkpoint/observer.h"

#include "base/clock.h"
#include "base/time.h"
#include "checkpoint/store.h"
#include "diff/diff.h"

namespace tw::checkpoint {

std::shared_ptr<MutationObserver> MutationObserver::New(std::shared_ptr<Store> store) {
  auto o = std::make_shared<MutationObserver>();
  o->store_ = std::move(store);
  o->reg_ = std::make_shared<registry>();
  o->seq_ = std::make_shared<std::atomic<int64_t>>(0);
  return o;
}

std::shared_ptr<MutationObserver> MutationObserver::CloneForSubagent(std::string_view writer_id, int64_t ownership_turn,
                                                                     bool background) const {
  auto o = std::make_shared<MutationObserver>();
  o->store_ = store_;
  o->reg_ = reg_;
  o->seq_ = seq_;
  // No lock is needed for these fields, as no other thread can see the clone yet. Its turn is its
  // own: a later SetOwnershipTurn on the parent does not reach it.
  o->writer_id_ = std::string(writer_id);
  o->ownership_turn_ = ownership_turn;
  o->background_ = background;
  return o;
}

void MutationObserver::SetOwnershipTurn(int64_t turn) {
  std::lock_guard l(mu_);
  ownership_turn_ = turn;
}

int64_t MutationObserver::OwnershipTurn() {
  std::lock_guard l(mu_);
  return ownership_turn_;
}

// The caller must hold the registry's mutex. That mutex is not recursive, so code already holding
// it uses this and not ActiveWriters.
std::vector<ActiveWriter> MutationObserver::snapshotLocked() const {
  std::vector<ActiveWriter> out;
  if (!reg_) return out;
  for (const auto& [id, w] : reg_->writers) out.push_back(w);  // map order: byte-wise by id
  return out;
}

std::vector<ActiveWriter> MutationObserver::ActiveWriters() const {
  if (!reg_) return {};
  std::lock_guard l(reg_->mu);
  return snapshotLocked();
}

Error MutationObserver::RegisterWriter(std::string_view id, std::string_view kind, int64_t turn) {
  if (id.empty() || !reg_) return Error();
  std::lock_guard l(reg_->mu);
  std::string key(id);
  // A repeated id is ignored and keeps its first turn and start time, so one id never takes two
  // barrier slots.
  if (reg_->barrier_held.count(key)) return Error();
  reg_->writers[key] = ActiveWriter{key, turn, FormatRFC3339Nano(RealClock().Now()), std::string(kind)};
  if (store_) {
    store_->SetActiveWriters(snapshotLocked());
    // The writer is published before it enters the barrier; on refusal it is erased and the
    // shorter list published. barrier_held is still unset then, so the same id can register again
    // later.
    if (Error e = store_->Barrier()->EnterWrite()) {
      reg_->writers.erase(key);
      store_->SetActiveWriters(snapshotLocked());
      return Errorf("register background writer: %w", e);
    }
  }
  reg_->barrier_held[key] = true;
  return Error();
}

void MutationObserver::UnregisterWriter(std::string_view id) {
  if (id.empty() || !reg_) return;
  std::lock_guard l(reg_->mu);
  std::string key(id);
  reg_->writers.erase(key);
  if (store_) {
    store_->SetActiveWriters(snapshotLocked());
    // Only an id that took a slot gives one back, so unregistering twice or with an unknown id
    // leaves the barrier's count alone.
    if (reg_->barrier_held.count(key)) store_->Barrier()->ExitWrite();
  }
  reg_->barrier_held.erase(key);
}

void MutationObserver::BeforeMutation(std::string_view path, std::string_view tool, std::string_view source) {
  if (!store_ || path.empty()) return;
  CaptureBeforeOpts o{std::string(tool), source.empty() ? "before_mutation" : std::string(source), writer_id_,
                      OwnershipTurn(), background_};
  store_->CaptureBefore(path, o);
}

void MutationObserver::BeforeMutationFromChange(std::string_view tool, const diff::Change& change) {
  if (!store_ || change.path.empty()) return;
  CaptureBeforeOpts o{std::string(tool), "previewer", writer_id_, OwnershipTurn(), background_};
  store_->CaptureBeforeFromChange(o, change);
}

bool MutationObserver::AfterMutation(std::string_view path, std::string_view tool) {
  if (!store_ || path.empty()) return false;
  // fetch_add returns the old value, so the first number is 1. Numbers are unique across the root
  // and its clones, and one is used up even when CaptureAfter returns false.
  int64_t seq = seq_->fetch_add(1) + 1;
  CaptureAfterOpts o{seq, std::string(tool), "after_mutation", writer_id_, OwnershipTurn(), background_};
  return store_->CaptureAfter(path, o);
}

void MutationObserver::RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                                 std::string_view path) {
  if (store_) store_->RecordGap(reason, detail, tool, path);
}

void MutationObserver::NoteCrossTurnBackgroundWriter(int64_t turn) {
  if (!store_) return;
  // Works on a copy, so the registry's mutex is free while gaps are recorded. With writers from
  // turns 2 and 5, turn 5 records one gap, for the first.
  for (const auto& w : ActiveWriters()) {
    if (w.turn < turn)
      store_->RecordGap("background_writer_cross_turn", "background writer from earlier turn still active", w.kind, "");
  }
}

}  // namespace tw::checkpoint
