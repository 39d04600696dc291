/*
 * Runs the watcher in a child process that talks in frames over two descriptors. The main loop
 * reads requests one at a time and writes the replies itself, while events pass through a bounded
 * queue to a writer thread, so a slow reader at the other end does not hold up the watcher's
 * callbacks. The tables, the queue and the output each have a mutex. The writer takes mu_ while it
 * holds qmu_, so qmu_ must not be taken under mu_, or the two could deadlock.
 */
#include "skill/skillwatch/helper.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fsnotify/fsnotify.h"
#include "skill/skillwatch/frame.h"
#include "skill/skillwatch/service.h"

namespace tw::skill::skillwatch {

namespace {

constexpr size_t kEventQueue = 256;

// The helper child's state: the watcher's tables, the outgoing event queue
// and its writer.
class helperChild {
 public:
  helperChild(int in, int out) : in_(in), out_(out) {}

  Error run() {
    auto w = fsnotify::FsWatcher::Create(
        [this](const fsnotify::Event& e) { onEvent(e); },
        [this](const Error&) { queue({kindError, 0, 0, 0, {}, "watcher backend error"}, 0, 0); });
    if (!w.ok()) {
      (void)write({kindError, 0, 0, 0, {}, "backend unavailable: " + w.error().Message()});
      return w.error();
    }
    watcher_ = std::move(*w);
    writer_ = std::jthread([this] { writeLoop(); });
    (void)write({kindReady, 0, 0, 0, {}, {}});
    // This stays empty after a shutdown frame, so run reports success; a failed read, including
    // the end of input, is returned to the caller.
    Error end;
    for (;;) {
      Result<frame> f = readFrame(in_);
      if (!f.ok()) {
        end = f.error();
        break;
      }
      if (f->Kind == kindShutdown) break;
      switch (f->Kind) {
        case kindRegister:
          if (Error err = helperRegister(f->ID, f->RootGen, f->Dirs)) {
            (void)write({kindError, f->ID, 0, 0, {}, err.Message()});
          } else {
            (void)write({kindOK, f->ID, 0, 0, {}, {}});
          }
          break;
        case kindCancel:
          // A cancellation gets no reply, whether or not the id is known.
          helperCancel(f->ID);
          break;
        case kindPing:
          (void)write({kindPong, 0, 0, 0, {}, {}});
          break;
        default:
          (void)write({kindError, f->ID, 0, 0, {}, "unexpected frame"});
      }
    }
    // The order matters: the watcher stops first, then the queue is closed, and the writer works
    // through what is still queued before the join returns.
    watcher_->Close();
    {
      std::lock_guard l(qmu_);
      qclosed_ = true;
      qcv_.notify_all();
    }
    writer_.join();
    return end;
  }

 private:
  Error write(const frame& f) {
    std::lock_guard l(writeMu_);
    return writeFrame(out_, f);
  }

  Error helperRegister(uint64_t id, uint64_t gen, const std::vector<std::string>& dirs) {
    std::lock_guard l(mu_);
    std::set<std::string> set;
    std::vector<std::string> added;
    for (const std::string& raw : dirs) {
      // The path /a/./b/ becomes /a/b/ and then /a/b, so different spellings share one entry. The
      // size test keeps a lone / intact.
      std::string dir = std::filesystem::path(raw).lexically_normal().string();
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (!set.insert(dir).second) continue;
      // Only the first registration of a directory adds it to the watcher. The lookup itself
      // creates an entry of 0, which has to go again when Add fails.
      if (count_[dir] == 0) {
        if (Error err = watcher_->Add(dir)) {
          if (count_[dir] == 0) count_.erase(dir);
          // This takes back the directories added earlier in the same request; one that another
          // registration uses keeps a count above 0 and its watch.
          for (const std::string& d : added) dropDirLocked(d, id);
          return err;
        }
      }
      count_[dir]++;
      ids_[dir].insert(id);
      added.push_back(dir);
    }
    dirs_[id] = std::move(set);
    gens_[id] = gen;
    return {};
  }

  void helperCancel(uint64_t id) {
    std::lock_guard l(mu_);
    auto it = dirs_.find(id);
    if (it == dirs_.end()) return;
    for (const std::string& d : it->second) dropDirLocked(d, id);
    dirs_.erase(it);
    gens_.erase(id);
  }

  void dropDirLocked(const std::string& dir, uint64_t id) {
    if (auto it = ids_.find(dir); it != ids_.end()) {
      it->second.erase(id);
      if (it->second.empty()) ids_.erase(it);
    }
    auto c = count_.find(dir);
    if (c == count_.end()) return;
    if (--c->second < 1) {
      count_.erase(c);
      watcher_->Remove(dir);
    }
  }

  void onEvent(const fsnotify::Event& e) {
    uint32_t op = 0;
    // The lowest bit wins, so ops of 6 is sent as 2.
    for (uint32_t bit : {1u, 2u, 4u, 8u, 16u}) {
      if (e.ops & bit) {
        op = bit;
        break;
      }
    }
    if (op == 0) return;
    std::vector<uint64_t> ids;
    {
      std::lock_guard l(mu_);
      std::filesystem::path p(e.path);
      // Each parent is looked up as well, so a change of /r/sub/f also reaches a registration of
      // /r.
      for (;;) {
        if (auto it = ids_.find(p.string()); it != ids_.end())
          ids.insert(ids.end(), it->second.begin(), it->second.end());
        std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = std::move(parent);
      }
    }
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      // The generation stays 0 when the registration was cancelled after its id was gathered.
      uint64_t gen = 0;
      {
        std::lock_guard l(mu_);
        if (auto it = gens_.find(id); it != gens_.end()) gen = it->second;
      }
      queue({kindEvent, id, gen, op, {}, {}}, id, op);
    }
  }

  // Queues a frame without waiting. An event that finds the queue full is
  // remembered for its registration and sent, merged with any later ones,
  // once the writer has made room, so no change is lost for good.
  void queue(frame f, uint64_t id, uint32_t op) {
    std::lock_guard l(qmu_);
    if (qclosed_) return;
    if (q_.size() >= kEventQueue) {
      // Bits 1 and 4 of two such events merge to 5. A report with id 0 belongs to no registration
      // and is not kept.
      if (id != 0) dropped_[id] |= op;
      return;
    }
    q_.push_back(std::move(f));
    qcv_.notify_one();
  }

  void writeLoop() {
    for (;;) {
      frame f;
      {
        std::unique_lock l(qmu_);
        qcv_.wait(l, [&] { return qclosed_ || !q_.empty(); });
        // Closing alone does not end the writer; it goes on until the queue is empty.
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
        // The frame just taken out has made room, so remembered events follow at the back. Entries
        // are added to dropped_ only while the queue is full, so there is a later pop to pick them
        // up. They carry the generation that is current now.
        while (!dropped_.empty() && q_.size() < kEventQueue) {
          auto it = dropped_.begin();
          uint64_t gen = 0;
          {
            std::lock_guard g(mu_);
            if (auto git = gens_.find(it->first); git != gens_.end()) gen = git->second;
          }
          q_.push_back({kindEvent, it->first, gen, it->second, {}, {}});
          dropped_.erase(it);
        }
      }
      if (write(f)) return;
    }
  }

  const int in_, out_;
  std::unique_ptr<fsnotify::FsWatcher> watcher_;
  std::mutex writeMu_;  // one whole frame at a time on out_
  std::mutex mu_;       // the four tables
  std::map<std::string, int> count_;
  std::map<std::string, std::set<uint64_t>> ids_;
  std::map<uint64_t, std::set<std::string>> dirs_;
  std::map<uint64_t, uint64_t> gens_;
  std::mutex qmu_;  // the event queue
  std::condition_variable qcv_;
  std::deque<frame> q_;
  std::map<uint64_t, uint32_t> dropped_;  // registration -> ops of events that found the queue full
  bool qclosed_ = false;
  std::jthread writer_;
};

}  // namespace

Error RunHelper(int in_fd, int out_fd) {
  return helperChild(in_fd, out_fd).run();
}

bool MaybeRunHelper() {
  const char* v = std::getenv(kHelperEnv);
  // The value has to be exactly 1. A result of true comes only after the helper has ended, and
  // while it runs standard output carries frames, so other output there would corrupt the stream.
  if (!v || std::strcmp(v, "1") != 0) return false;
  (void)RunHelper(STDIN_FILENO, STDOUT_FILENO);
  return true;
}

}  // namespace tw::skill::skillwatch
