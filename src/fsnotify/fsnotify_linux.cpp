/*
 * Turns inotify events into callbacks carrying a path and change bits, with directories watched by
 * count. A background thread runs the poll loop, while Add, AddAll and Remove change the two maps
 * it reads, all under one mutex. The kernel gives one watch descriptor per directory inode, so
 * several paths may share a descriptor and each receives the events. Closing marks the state
 * closed, wakes the loop through the eventfd and joins it before the descriptors go away.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fsnotify/fsnotify.h"

#include "base/index_threads.h"
#include "base/process_threads.h"

namespace tw::fsnotify {
namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB;

// A batch this long is handed to the kernel from kAddThreads threads (the
// caller and the others): the kernel serialises the watch insertions of
// one instance but not the path lookups before them.
constexpr size_t kParallelAddMin = 512;
constexpr size_t kAddThreads = 3;

// One mask can yield several bits. A rename inside a watched directory arrives as two kernel
// events: the old name gives kRename and the new name kCreate. A mask of IN_IGNORED alone gives 0,
// which produces no event.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

}  // namespace

struct FsWatcher::state {
  EventFunc on_event;
  ErrorFunc on_error;
  int ifd = -1;     // the inotify instance; -1 once closed
  int wakefd = -1;  // eventfd that ends the poll loop
  mutable std::mutex mu;
  // Guarded by mu. One kernel watch per directory (inode): the paths it was
  // added under, each with its count of Adds.
  std::unordered_map<int, std::map<std::string, int>> wds;
  // The inverse of wds: a path is listed here exactly when it is a key under its wd there, so both
  // maps change within one hold of mu.
  std::unordered_map<std::string, int> paths;  // path -> wd
  bool closed = false;
  ProcessThread loop;

  void run();
  void dropPathLocked(const std::string& path);
};

// Forgets the path whatever its count; the caller holds mu. The argument must not refer to a key
// inside paths, because that entry is erased while the argument is still needed.
void FsWatcher::state::dropPathLocked(const std::string& path) {
  auto pit = paths.find(path);
  if (pit == paths.end()) return;
  const int wd = pit->second;
  paths.erase(pit);
  auto wit = wds.find(wd);
  if (wit == wds.end()) return;
  wit->second.erase(path);
  if (wit->second.empty()) {
    // The IN_IGNORED that the kernel queues after the removal then finds no entry, and run skips
    // it.
    wds.erase(wit);
    (void)::inotify_rm_watch(ifd, wd);
  }
}

void FsWatcher::state::run() {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    struct pollfd fds[2] = {{ifd, POLLIN, 0}, {wakefd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      on_error(ErrnoError("poll", "inotify", errno));
      return;
    }
    // Checked before the inotify descriptor, so a wake-up ends the loop even when events are still
    // waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t got = ::read(ifd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      on_error(ErrnoError("read", "inotify", errno));
      return;
    }
    std::vector<Event> events;
    bool overflow = false;
    {
      // Events are collected under the lock but delivered after it is released, so a callback can
      // call Add or Remove without deadlocking on mu.
      std::lock_guard l(mu);
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        // Advances before either continue below, otherwise a skipped record would be parsed
        // forever.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        // The overflow record carries wd -1, so it has to be recognised before the lookup.
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto wit = wds.find(ev->wd);
        if (wit == wds.end()) continue;
        const uint32_t ops = opsOf(ev->mask);
        if (ops != 0) {
          // The name is padded with NULs up to len, so it is read as a C string. A len of 0 means
          // the event concerns the directory itself: "/a" with name "f" reports "/a/f", without a
          // name "/a".
          const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
          for (const auto& [dir, count] : wit->second) {
            (void)count;
            events.push_back(Event{name.empty() ? dir : dir + "/" + name, ops});
          }
        }
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped the watch (the directory went away).
          for (const auto& [dir, count] : wit->second) {
            (void)count;
            paths.erase(dir);
          }
          wds.erase(wit);
        }
      }
    }
    for (const Event& e : events) on_event(e);
    if (overflow) on_error(Error::New("inotify: event queue overflowed"));
  }
}

FsWatcher::FsWatcher(std::unique_ptr<state> s) : s_(std::move(s)) {}

Result<std::unique_ptr<FsWatcher>> FsWatcher::Create(EventFunc on_event, ErrorFunc on_error) {
  auto s = std::make_unique<state>();
  s->on_event = std::move(on_event);
  s->on_error = std::move(on_error);
  if (!s->on_event) s->on_event = [](const Event&) {};
  if (!s->on_error) s->on_error = [](const Error&) {};
  s->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->ifd < 0) return ErrnoError("inotify_init1", "", errno);
  s->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wakefd < 0) {
    const int e = errno;
    ::close(s->ifd);
    return ErrnoError("eventfd", "", e);
  }
  // Moving the unique_ptr into the watcher leaves the state at the same address, so the thread's
  // raw pointer stays valid until Close has joined it.
  state* raw = s.get();
  s->loop = ProcessThread([raw] { raw->run(); });
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(s)));
}

FsWatcher::~FsWatcher() {
  Close();
}

Error FsWatcher::Add(const std::string& dir) {
  std::lock_guard l(s_->mu);
  if (s_->closed) return Error::New("inotify: watcher closed");
  if (auto pit = s_->paths.find(dir); pit != s_->paths.end()) {
    s_->wds[pit->second][dir]++;
    return {};
  }
  // For an inode already watched, the kernel returns the existing wd, and the new path joins the
  // others under it.
  const int wd = ::inotify_add_watch(s_->ifd, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return ErrnoError("inotify_add_watch", dir, errno);
  s_->wds[wd][dir]++;
  s_->paths[dir] = wd;
  return {};
}

Error FsWatcher::AddAll(const std::vector<std::string>& dirs) {
  std::lock_guard l(s_->mu);
  if (s_->closed) return Error::New("inotify: watcher closed");
  // The paths not watched yet, each once, by their index in dirs.
  std::vector<size_t> fresh;
  {
    std::unordered_set<std::string_view> pending;
    pending.reserve(dirs.size());
    for (size_t i = 0; i < dirs.size(); i++)
      if (s_->paths.find(dirs[i]) == s_->paths.end() && pending.insert(dirs[i]).second) fresh.push_back(i);
  }
  // The kernel's answers; the lock is held throughout, so the event loop
  // maps no event of these watches before they are recorded.
  std::vector<int> wds(fresh.size());
  std::vector<int> errs(fresh.size());
  const int ifd = s_->ifd;
  ForEachIndexOnThreads(fresh.size(), kAddThreads, kParallelAddMin, [&](size_t k) {
    wds[k] = ::inotify_add_watch(ifd, dirs[fresh[k]].c_str(), kMask | IN_ONLYDIR);
    // errno belongs to the thread that made the call, so it is saved here, in a slot no other
    // index writes.
    errs[k] = wds[k] < 0 ? errno : 0;
  });
  for (size_t k = 0; k < fresh.size(); k++) {
    if (wds[k] >= 0) continue;
    // Take back the kernel watches this call made (a directory already
    // watched under another path keeps its watch), each once.
    std::unordered_set<int> made;
    for (int wd : wds)
      if (wd >= 0 && s_->wds.find(wd) == s_->wds.end() && made.insert(wd).second) (void)::inotify_rm_watch(ifd, wd);
    return ErrnoError("inotify_add_watch", dirs[fresh[k]], errs[k]);
  }
  // Maps an index in dirs to its index in fresh. It stays -1 for paths already watched and for
  // repeats; the loop below finds those in paths first. With {a, b, a} and b watched, fresh is
  // {0}, and the second a only raises the count to 2.
  std::vector<int> slot(dirs.size(), -1);
  for (size_t k = 0; k < fresh.size(); k++) slot[fresh[k]] = static_cast<int>(k);
  s_->paths.reserve(s_->paths.size() + fresh.size());
  for (size_t i = 0; i < dirs.size(); i++) {
    if (auto pit = s_->paths.find(dirs[i]); pit != s_->paths.end()) {
      s_->wds[pit->second][dirs[i]]++;
      continue;
    }
    const int wd = wds[static_cast<size_t>(slot[i])];
    s_->wds[wd][dirs[i]]++;
    s_->paths[dirs[i]] = wd;
  }
  return {};
}

void FsWatcher::Remove(const std::string& dir) {
  std::lock_guard l(s_->mu);
  if (s_->closed) return;
  auto pit = s_->paths.find(dir);
  if (pit == s_->paths.end()) return;
  auto wit = s_->wds.find(pit->second);
  if (wit != s_->wds.end()) {
    auto cit = wit->second.find(dir);
    if (cit != wit->second.end() && --cit->second > 0) return;
  }
  s_->dropPathLocked(dir);
}

size_t FsWatcher::Watches() const {
  std::lock_guard l(s_->mu);
  return s_->wds.size();
}

int FsWatcher::Fd() const {
  std::lock_guard l(s_->mu);
  return s_->closed ? -1 : s_->ifd;
}

void FsWatcher::Close() {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    // The lock is released before the join, because the loop may need mu to finish its current
    // batch. A callback must not call Close, as it would wait for its own thread.
    s_->closed = true;
  }
  const uint64_t one = 1;
  (void)!::write(s_->wakefd, &one, sizeof one);
  if (s_->loop.joinable()) s_->loop.join();
  std::lock_guard l(s_->mu);
  s_->wds.clear();
  s_->paths.clear();
  ::close(s_->ifd);
  ::close(s_->wakefd);
  s_->ifd = s_->wakefd = -1;
}

}  // namespace tw::fsnotify
