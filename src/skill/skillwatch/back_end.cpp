/*
 * Watches directories for registrations through one fsnotify watcher, or refuses to watch in the
 * scan-only variant. Callers of registerDirs and cancel queue an operation and wait, while a
 * single loop thread takes the operations in order and changes the tables and the watcher. For an
 * event, the tables turn the path into registration keys, and the host is called after the lock is
 * released. A directory shared by several registrations has one physical watch, counted in refs_.
 * Closing stops new operations, lets the loop finish what is queued and then joins it.
 */
#include "skill/skillwatch/back_end.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/lock_rank.h"
#include "base/process_threads.h"
#include "base/sync.h"
#include "fsnotify/fsnotify.h"

namespace tw::skill::skillwatch {

namespace {

// A registration that finds this many operations waiting is refused, while a cancellation waits
// for room.
constexpr size_t kMaxOps = 4096;

const char* const kBackendClosed = "watch backend closed";

using RegKey = std::pair<uint64_t, uint64_t>;  // {id, gen}

class ScanOnlyBackend final : public Backend {
 public:
  void cancel(uint64_t) override {}
  Error close() override { return {}; }
  uint64_t physicalWatches() override { return 0; }
  Error registerDirs(uint64_t, uint64_t, const std::string&, const std::vector<std::string>&) override {
    return Error::New("scan-only service has no physical watches");
  }
};

class NativeBackend final : public Backend {
 public:
  explicit NativeBackend(BackendHost& svc) : svc_(svc) {
    // The error callback has no directory to go by, so it reports a write to every registration.
    // If creation fails, watcher_ stays null and no loop starts, and registerDirs then answers
    // with the closed error.
    auto w = fsnotify::FsWatcher::Create([this](const fsnotify::Event& e) { dispatch(e.path, e.ops); },
                                         [this](const Error&) { reportAll(kOpWrite); });
    if (!w.ok()) {
      pumpDone_ = true;
      return;
    }
    watcher_ = std::move(*w);
    loop_ = ProcessThread([this] { registrationLoop(); });
  }
  ~NativeBackend() override { (void)close(); }

  Error registerDirs(uint64_t id, uint64_t gen, const std::string&, const std::vector<std::string>& dirs) override {
    auto op = std::make_shared<Pending>();
    op->kind = Pending::kRegister;
    op->key = {id, gen};
    op->dirs = &dirs;  // the caller waits for the operation
    {
      std::unique_lock l(mu_);
      if (!watcher_ || !enqueueLocked(op)) return Error::New(kBackendClosed);
    }
    op->done.Wait();
    return op->result;
  }

  void cancel(uint64_t id) override {
    auto op = std::make_shared<Pending>();
    op->kind = Pending::kCancel;
    {
      std::unique_lock l(mu_);
      if (closed_) return;
      auto it = byID_.find(id);
      if (it == byID_.end()) return;
      op->key = it->second;
      // A full queue is waited out rather than refused: a refused
      // cancellation would keep its watches until the back-end closes.
      space_.wait(l, [&] { return closed_ || ops_.size() < kMaxOps; });
      if (!enqueueLocked(op)) return;
    }
    op->done.Wait();
  }

  Error close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // The loop may be asleep on an empty queue and a cancellation on a full one, and both must
    // wake to see closed_ or the join would not end.
    work_.notify_all();
    space_.notify_all();
    if (loop_.joinable()) loop_.join();
    return {};
  }

  uint64_t physicalWatches() override {
    std::lock_guard l(mu_);
    return refs_.size();
  }

 private:
  struct Pending {
    enum Kind { kRegister, kCancel } kind = kRegister;
    RegKey key;
    const std::vector<std::string>* dirs = nullptr;
    Error result;
    Notification done;
  };

  bool enqueueLocked(const std::shared_ptr<Pending>& op) {
    if (closed_ || ops_.size() >= kMaxOps) return false;
    ops_.push_back(op);
    work_.notify_one();
    return true;
  }

  void registrationLoop() {
    for (;;) {
      std::shared_ptr<Pending> op;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return closed_ || !ops_.empty(); });
        // Leaving only on an empty queue means that each queued caller is notified even after
        // closing; an earlier exit would leave them waiting forever. Registrations taken out at
        // that stage fail, while cancellations still run.
        if (ops_.empty()) break;
        op = std::move(ops_.front());
        ops_.pop_front();
        space_.notify_all();
        if (op->kind == Pending::kRegister) {
          op->result = closed_ ? Error::New(kBackendClosed) : addRegistrationLocked(op->key, *op->dirs);
        } else {
          removeRegistrationLocked(op->key);
        }
      }
      op->done.Notify();
    }
    // The watcher's thread reports without the lock; it is closed outside
    // it so that a report in flight can finish.
    watcher_->Close();
    std::lock_guard l(mu_);
    pumpDone_ = true;
  }

  Error addRegistrationLocked(const RegKey& key, const std::vector<std::string>& dirs) {
    // The directories no registration watches yet go to the watcher in one
    // batch, which adds all or none of them.
    std::vector<std::string> fresh;
    {
      std::unordered_set<std::string_view> seen;
      seen.reserve(dirs.size());
      for (const std::string& dir : dirs)
        if (refs_.find(dir) == refs_.end() && seen.insert(dir).second) fresh.push_back(dir);
    }
    if (!fresh.empty()) {
      if (Error err = watcher_->AddAll(fresh)) return err;
    }
    refs_.reserve(refs_.size() + fresh.size());
    watchers_.reserve(watchers_.size() + fresh.size());
    // The tables change only after the watcher has accepted the batch, so a failure has nothing to
    // undo here.
    for (const std::string& dir : dirs) {
      refs_[dir]++;
      watchers_[dir].insert(key);
    }
    byID_[key.first] = key;
    return {};
  }

  void removeRegistrationLocked(const RegKey& key) {
    auto it = byID_.find(key.first);
    if (it == byID_.end()) return;
    byID_.erase(it);
    std::vector<std::string> dirs;
    dirs.reserve(refs_.size());
    // No table lists the directories of one key, so every watched directory is tried. The names
    // are copied first because the removal erases from refs_, which would break an iteration over
    // it.
    for (const auto& [dir, n] : refs_) dirs.push_back(dir);
    for (const std::string& dir : dirs) removeRegistrationDirsLocked(key, dir);
  }

  void removeRegistrationDirsLocked(const RegKey& key, const std::string& dir) {
    auto wit = watchers_.find(dir);
    // The erase gives 0 for a directory this registration does not watch, and its count must then
    // stay as it is.
    if (wit == watchers_.end() || wit->second.erase(key) == 0) return;
    if (wit->second.empty()) watchers_.erase(wit);
    auto rit = refs_.find(dir);
    if (rit == refs_.end()) return;
    // With two registrations on a directory, the first removal takes the count from 2 to 1 and
    // keeps the watch; the second reaches 0 and ends it.
    if (--rit->second <= 0) {
      refs_.erase(rit);
      watcher_->Remove(dir);
    }
  }

  void dispatch(const std::string& path, uint32_t ops) {
    // An event may carry several bits but only one Op is passed on: create wins, then remove,
    // rename, write and chmod.
    Op op;
    if (ops & fsnotify::kCreate) {
      op = kOpCreate;
    } else if (ops & fsnotify::kRemove) {
      op = kOpRemove;
    } else if (ops & fsnotify::kRename) {
      op = kOpRename;
    } else if (ops & fsnotify::kWrite) {
      op = kOpWrite;
    } else if (ops & fsnotify::kChmod) {
      op = kOpChmod;
    } else {
      return;
    }
    std::vector<RegKey> keys;
    {
      std::lock_guard l(mu_);
      std::filesystem::path p(path);
      // For /r/sub/f the lookups are /r/sub/f, /r/sub, /r and /, so a registration of /r hears of
      // the change too. The walk ends at the root, which is its own parent, or at the empty parent
      // of a relative path.
      for (;;) {
        if (auto it = watchers_.find(p.string()); it != watchers_.end())
          keys.insert(keys.end(), it->second.begin(), it->second.end());
        std::filesystem::path parent = p.parent_path();
        if (parent == p || parent.empty()) break;
        p = std::move(parent);
      }
    }
    for (const RegKey& k : keys) svc_.eventArrived(k.first, k.second, op);
  }

  void reportAll(Op op) {
    std::vector<RegKey> keys;
    {
      std::lock_guard l(mu_);
      for (const auto& [id, key] : byID_) keys.push_back(key);
    }
    for (const RegKey& k : keys) svc_.eventArrived(k.first, k.second, op);
  }

  BackendHost& svc_;
  Mutex mu_{"skillwatch.nativeBackend.mu", LockRank::kSkillWatchBackend};
  std::condition_variable_any work_;   // an operation was queued, or closed
  std::condition_variable_any space_;  // the queue has room, or closed
  // Guarded by mu_.
  bool closed_ = false;
  bool pumpDone_ = false;
  // The keys are the directories that hold a physical watch, which is why physicalWatches returns
  // the size.
  std::unordered_map<std::string, int> refs_;
  std::unordered_map<std::string, std::set<RegKey>> watchers_;
  std::map<uint64_t, RegKey> byID_;
  std::deque<std::shared_ptr<Pending>> ops_;
  // Set once in the constructor.
  std::unique_ptr<fsnotify::FsWatcher> watcher_;
  ProcessThread loop_;
};

}  // namespace

std::unique_ptr<Backend> NewNativeBackend(BackendHost& svc) {
  return std::make_unique<NativeBackend>(svc);
}
std::unique_ptr<Backend> NewScanOnlyBackend() {
  return std::make_unique<ScanOnlyBackend>();
}

}  // namespace tw::skill::skillwatch
