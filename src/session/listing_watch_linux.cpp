#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "session/listing_watch.h"

namespace tw::session {
namespace {

// File systems on which the kernel reports every change made on this
// machine: local disks and memory. A network or FUSE file system can be
// changed from elsewhere without a report here, so it is never trusted.
bool localFileSystem(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<uint64_t>(static_cast<uint32_t>(sf.f_type))) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The watches one store may hold: an eighth of the user's limit (shared with
// every other program of the user), so other watchers are not starved.
size_t watchBudget() {
  size_t limit = 8192;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) limit = v;
    std::fclose(f);
  }
  return limit / 8;
}

std::string fdPath(int fd, std::string_view rest) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  if (!rest.empty()) p.append("/").append(rest);
  return p;
}

}  // namespace

struct ListingWatch::state {
  std::string root, cache_top;
  std::mutex mu;
  // All below guarded by mu.
  int fd = -1;  // the inotify instance; -1 while nothing is watched
  int root_wd = -1, top_wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t epoch = 1;    // a token is the epoch it was given at
  uint64_t all_at = 0;   // the last epoch at which every session was touched
  uint64_t root_at = 0;  // the last epoch at which a name of the root changed
  std::unordered_map<std::string, uint64_t> touched;
  std::unordered_map<int, std::string> wds;  // a session's or its cache directory's watch → id
  size_t budget = watchBudget();

  void touchAll() { all_at = ++epoch; }
  void touch(const std::string& id) { touched[id] = ++epoch; }

  void reset() {
    if (fd >= 0) ::close(fd);
    fd = root_wd = top_wd = -1;
    wds.clear();
    touched.clear();
    touchAll();
  }

  bool sameRoot(int root_fd) const {
    struct stat st;
    return ::fstat(root_fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  void start(int root_fd) {
    struct stat st;
    // A watch of no root watches nothing.
    if (root.empty() || ::fstat(root_fd, &st) != 0 || !localFileSystem(root_fd) || budget < 8) return;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    root_wd = ::inotify_add_watch(fd, fdPath(root_fd, "").c_str(), kDirEvents);
    if (root_wd < 0) {
      reset();
      return;
    }
    dev = st.st_dev;
    ino = st.st_ino;
  }

  // The cache directories' parent: watched when it is there; when it is
  // not, the root's watch reports its arrival. False when it is there but
  // cannot be watched (a link, no directory, no watch left).
  bool watchTop(int root_fd) {
    if (top_wd >= 0) return true;
    top_wd = ::inotify_add_watch(fd, fdPath(root_fd, cache_top).c_str(), kDirEvents | IN_DONT_FOLLOW);
    return top_wd >= 0 || errno == ENOENT;
  }

  void drain() {
    alignas(struct inotify_event) char buf[65536];
    bool gone = false;
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EAGAIN: all read. Anything else leaves the queue unknown.
        if (n == 0 || errno != EAGAIN) gone = true;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        if (ev->mask & IN_Q_OVERFLOW) {
          touchAll();
        } else if (ev->wd == root_wd) {
          if (ev->mask & kSelfGone) {
            gone = true;
          } else if (name == cache_top) {
            touchAll();
            root_at = epoch;
            if (top_wd >= 0) (void)::inotify_rm_watch(fd, top_wd);
            top_wd = -1;
          } else if (!name.empty()) {
            touch(name);
            root_at = epoch;
          }
        } else if (ev->wd == top_wd) {
          if (ev->mask & kSelfGone) {
            touchAll();
            if (!(ev->mask & IN_IGNORED)) (void)::inotify_rm_watch(fd, top_wd);
            top_wd = -1;
          } else if (!name.empty()) {
            touch(name);
          }
        } else if (auto it = wds.find(ev->wd); it != wds.end()) {
          touch(it->second);
          if (ev->mask & IN_IGNORED) wds.erase(it);
        }
      }
    }
    if (gone) reset();
  }
};

ListingWatch::ListingWatch(std::string root, std::string cache_top) : s_(std::make_unique<state>()) {
  s_->root = std::move(root);
  s_->cache_top = std::move(cache_top);
}

ListingWatch::~ListingWatch() {
  if (s_->fd >= 0) ::close(s_->fd);
}

void ListingWatch::Poll(int root_fd) {
  if (root_fd < 0) return;
  std::lock_guard l(s_->mu);
  if (s_->fd >= 0 && !s_->sameRoot(root_fd)) s_->reset();
  if (s_->fd < 0) s_->start(root_fd);
  s_->drain();
  if (s_->fd >= 0) (void)s_->watchTop(root_fd);
}

uint64_t ListingWatch::Arm(int root_fd, const std::string& id) {
  if (root_fd < 0 || id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return 0;
  std::lock_guard l(s_->mu);
  state& s = *s_;
  if (s.fd < 0 || s.wds.size() + 4 > s.budget || !s.sameRoot(root_fd) || !s.watchTop(root_fd)) return 0;
  const int wd = ::inotify_add_watch(s.fd, fdPath(root_fd, id).c_str(), kDirEvents | IN_DONT_FOLLOW);
  if (wd < 0) return 0;
  s.wds[wd] = id;
  // A missing cache directory is reported by its parent's watch (or, with
  // no parent either, by the root's) when it appears.
  const int cwd =
      ::inotify_add_watch(s.fd, fdPath(root_fd, s.cache_top + "/" + id).c_str(), kDirEvents | IN_DONT_FOLLOW);
  if (cwd >= 0) {
    s.wds[cwd] = id;
  } else if (errno != ENOENT) {
    return 0;
  }
  return s.epoch;
}

bool ListingWatch::Unchanged(const std::string& id, uint64_t token) {
  if (token == 0) return false;
  std::lock_guard l(s_->mu);
  if (s_->fd < 0 || s_->all_at > token) return false;
  auto it = s_->touched.find(id);
  return it == s_->touched.end() || it->second <= token;
}

uint64_t ListingWatch::ArmRoot(int root_fd) {
  if (root_fd < 0) return 0;
  std::lock_guard l(s_->mu);
  if (s_->fd < 0 || !s_->sameRoot(root_fd)) return 0;
  return s_->epoch;
}

bool ListingWatch::RootUnchanged(uint64_t token) {
  if (token == 0) return false;
  std::lock_guard l(s_->mu);
  return s_->fd >= 0 && s_->all_at <= token && s_->root_at <= token;
}

}  // namespace tw::session
