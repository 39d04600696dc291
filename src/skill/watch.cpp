#include "skill/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/index_threads.h"
#include "fileutil/unique_fd.h"
#include "fsnotify/fsnotify.h"
#include "skill/store.h"
#include "skill/store_internal.h"

namespace tw::skill {

namespace {

struct pendingDir {
  std::string path;
  int depth = 0;
  // The path with its links resolved, when the walk knows it without
  // asking the kernel: a plain directory inside a resolved one.
  std::string real;
};

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = std::filesystem::path(real).lexically_normal().string();
  std::free(real);
  return out;
}

// One open directory and its entries (name and d_type) in byte order of
// the names.
struct listing {
  DIR* dir = nullptr;
  int err = 0;
  std::vector<std::pair<std::string, unsigned char>> entries;

  explicit listing(const std::string& path) {
    dir = ::opendir(path.c_str());
    if (!dir) {
      err = errno;
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    std::sort(entries.begin(), entries.end());
  }
  ~listing() {
    if (dir) ::closedir(dir);
  }
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;
  bool ok() const { return dir != nullptr; }
  int fd() const { return ::dirfd(dir); }
};

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Where a listed entry leads the walk.
enum class leadsTo : unsigned char { kNothing, kDir, kLinkedDir };

// A directory's listing as the walk reads it: its entries in byte order of
// the names and, for each, where it leads (a name that discovery skips
// leads nowhere when the walk skips like discovery). Read with the
// directory open, then closed.
struct walkListing {
  bool ok = false;
  std::vector<std::pair<std::string, unsigned char>> entries;
  std::vector<leadsTo> leads;
};

walkListing listForWalk(const std::string& path, bool skipLikeDiscovery) {
  walkListing out;
  listing l(path);
  if (!l.ok()) return out;
  out.ok = true;
  out.leads.reserve(l.entries.size());
  for (const auto& [name, type] : l.entries) {
    leadsTo to = leadsTo::kNothing;
    if (skipLikeDiscovery && shouldSkipScanDir(name)) {
      // left out of the scope
    } else if (type == DT_DIR) {
      to = leadsTo::kDir;
    } else if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(l.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
          to = leadsTo::kDir;
        } else if (S_ISLNK(st.st_mode) && ::fstatat(l.fd(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
          to = leadsTo::kLinkedDir;
        }
      }
    }
    out.leads.push_back(to);
  }
  out.entries = std::move(l.entries);
  return out;
}

// From this many independent directories on, the walk and the digest read
// them from kReadThreads threads (the caller and the others): their
// listings and status reads are system calls that do not wait for one
// another, and on a tree of thousands of directories they are most of the
// time.
constexpr size_t kParallelMin = 64;
constexpr size_t kReadThreads = 4;

void forEachIndex(size_t n, const std::function<void(size_t)>& fn) {
  ForEachIndexOnThreads(n, kReadThreads, kParallelMin, fn);
}

// The entries of a directory the walk listed, by the directory's path (and
// its resolved path where that differs).
using listedEntries = std::unordered_map<std::string, std::vector<std::pair<std::string, unsigned char>>>;

// The scope's directories, sorted. With `listed`, the entries of each
// directory the walk listed are kept there, so that a digest of the scope
// lists no directory twice.
//
// Breadth-first, one level at a time: the directories of a level are
// listed first (in parallel when there are many), then taken in queue
// order, so the outcome is that of a walk that lists each as it comes.
std::pair<std::vector<std::string>, bool> walk(const Context& ctx, const std::string& rootIn, int depth,
                                               bool skipLikeDiscovery, listedEntries* listed = nullptr) {
  std::string root = std::filesystem::path(rootIn).lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  // A missing root is watched through its nearest existing ancestor, which
  // reports the root's arrival.
  for (std::string p = root;;) {
    if (ctx.Done()) return {{}, false};
    if (isDir(p)) {
      if (p != root) return {{p}, true};
      break;
    }
    const std::string parent = std::filesystem::path(p).parent_path().string();
    if (parent.empty() || parent == p) return {{}, true};
    p = parent;
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<pendingDir> level{{root, 0, resolved(root)}};
  while (!level.empty()) {
    if (ctx.Done()) return {{}, false};
    // The root was found a directory above, and every queued child when
    // its parent was listed. A directory seen before this level is not
    // listed; one that a level holds twice is listed twice and taken once.
    std::vector<walkListing> lists(level.size());
    if (level.front().depth < depth) {
      std::vector<char> wanted(level.size());
      for (size_t i = 0; i < level.size(); i++) wanted[i] = seen.count(level[i].real) == 0;
      forEachIndex(level.size(), [&](size_t i) {
        if (wanted[i] && !ctx.Done()) lists[i] = listForWalk(level[i].path, skipLikeDiscovery);
      });
    }
    std::vector<pendingDir> next;
    for (size_t i = 0; i < level.size(); i++) {
      if (ctx.Done()) return {{}, false};
      pendingDir& cur = level[i];
      if (!seen.insert(cur.real).second) continue;
      out.push_back(cur.path);
      if (cur.real != cur.path) out.push_back(cur.real);
      if (cur.depth >= depth) continue;
      walkListing& l = lists[i];
      if (!l.ok) continue;
      for (size_t k = 0; k < l.entries.size(); k++) {
        if (ctx.Done()) return {{}, false};
        if (l.leads[k] == leadsTo::kNothing) continue;
        const std::string& name = l.entries[k].first;
        std::string child = joinPath(cur.path, name);
        std::string real = l.leads[k] == leadsTo::kDir ? joinPath(cur.real, name) : resolved(child);
        next.push_back({std::move(child), cur.depth + 1, std::move(real)});
      }
      if (listed) {
        if (cur.real != cur.path) (*listed)[cur.real] = l.entries;
        (*listed)[cur.path] = std::move(l.entries);
      }
    }
    level = std::move(next);
  }
  std::sort(out.begin(), out.end());
  return {std::move(out), true};
}

// Appends `s` and a zero byte.
void feed(std::string& buf, std::string_view s) {
  buf.append(s);
  buf.push_back('\0');
}

template <class T>
void feedNumber(std::string& buf, T v) {
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  (void)ec;
  buf.append(tmp, end);
  buf.push_back('\0');
}

// The bytes a directory adds to the digest and the number of its entries
// counted; false when ctx ended.
bool digestDirectory(const Context& ctx, const std::string& dir, const listedEntries& listed, std::string& buf,
                     uint64_t& count) {
  static const std::vector<std::pair<std::string, unsigned char>> kNone;
  feed(buf, dir);
  // A directory the walk listed is opened for its entries' status; one
  // it did not (the deepest level) is listed here.
  std::optional<listing> fresh;
  fileutil::UniqueFd opened;
  const std::vector<std::pair<std::string, unsigned char>>* entries = &kNone;
  int fd = -1;
  if (auto it = listed.find(dir); it != listed.end()) {
    opened = fileutil::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    feed(buf, opened ? "listed" : ErrnoText(errno));
    if (opened) {
      fd = opened.get();
      entries = &it->second;
    }
  } else {
    fresh.emplace(dir);
    feed(buf, fresh->ok() ? "listed" : ErrnoText(fresh->err));
    if (fresh->ok()) {
      fd = fresh->fd();
      entries = &fresh->entries;
    }
  }
  for (const auto& [name, type] : *entries) {
    if (ctx.Done()) return false;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      feed(buf, name);
      feed(buf, ErrnoText(e));
      continue;
    }
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    feed(buf, name);
    feedNumber(buf, static_cast<int64_t>(st.st_size));
    feedNumber(buf, mtime);
    feedNumber(buf, static_cast<uint32_t>(st.st_mode));
    count++;
  }
  return true;
}

}  // namespace

std::pair<std::vector<std::string>, bool> watchScopeDirectories(const Context& ctx, const std::string& root,
                                                                int depth) {
  return walk(ctx, root, depth, true);
}

std::pair<std::vector<std::string>, bool> watchDirectoriesContext(const Context& ctx, const std::string& root,
                                                                  int depth) {
  return walk(ctx, root, depth, false);
}

skillwatch::HashResult rootWatchHash(const Context& ctx, const std::string& root, int depth) {
  if (ctx.Done()) return {};
  // The walk's listings serve the digest too: listing a directory costs
  // more than opening it, and a scope of skill folders is mostly listed by
  // the walk (all but its deepest level).
  listedEntries listed;
  auto [dirs, ok] = walk(ctx, root, depth, true, &listed);
  if (!ok) return {};
  // Each directory's bytes are gathered on its own (the status reads of
  // many directories in parallel), then fed in the scope's order: the same
  // bytes as fed one by one.
  std::vector<std::string> bufs(dirs.size());
  std::vector<uint64_t> counts(dirs.size());
  std::atomic<bool> ended{false};
  forEachIndex(dirs.size(), [&](size_t i) {
    if (ended.load(std::memory_order_relaxed) || ctx.Done() ||
        !digestDirectory(ctx, dirs[i], listed, bufs[i], counts[i]))
      ended.store(true, std::memory_order_relaxed);
  });
  if (ended.load() || ctx.Done()) return {};
  Sha256Hasher h;
  uint64_t count = 0;
  for (size_t i = 0; i < dirs.size(); i++) {
    h.Update(bufs[i]);
    count += counts[i];
  }
  skillwatch::HashResult out;
  const std::string digest = h.Finish();
  std::copy_n(digest.begin(), std::min(digest.size(), out.digest.size()), out.digest.begin());
  out.entries = count;
  out.ok = true;
  return out;
}

// The store's own watcher and its refresher thread.
struct Store::ownWatch {
  std::unique_ptr<fsnotify::FsWatcher> watcher;
  uint64_t gen = 0;
  Context ctx;
  std::function<void()> cancel;
  Notification ready;
  std::mutex mu;
  std::condition_variable cv;
  bool refresh = false;         // guarded by mu; one request outstanding at most
  std::set<std::string> added;  // the directories added; the refresher's own
  std::jthread refresher;

  void requestRefresh() {
    std::lock_guard l(mu);
    refresh = true;
    cv.notify_one();
  }
};

void Store::ensureWatcher() {
  if (disableDiscovery_) return;
  if (hostWatch_.service) {
    subscribeHostWatch();
    return;
  }
  std::shared_ptr<ownWatch> w;
  {
    std::lock_guard lock(watcherMu_);
    if (closed_ || watcher_) return;
    w = std::make_shared<ownWatch>();
    ownWatch* raw = w.get();
    auto created = fsnotify::FsWatcher::Create(
        [this, raw](const fsnotify::Event&) {
          if (!watcherCurrent(raw, raw->gen)) return;
          Invalidate("filesystem changed");
          raw->requestRefresh();
        },
        [this, raw](const Error&) {
          if (watcherCurrent(raw, raw->gen)) Invalidate("filesystem watcher failed");
        });
    if (!created.ok()) return;
    w->watcher = std::move(*created);
    w->gen = ++watcherGeneration_;
    auto [ctx, cancel] = WithCancel(Background());
    w->ctx = ctx;
    w->cancel = cancel;
    watcher_ = w;
  }
  ownWatch* raw = w.get();
  w->refresher = std::jthread([this, raw] {
    refreshWatcherPaths(raw->ctx, *raw);
    raw->ready.Notify();
    for (;;) {
      {
        std::unique_lock l(raw->mu);
        raw->cv.wait(l, [&] { return raw->refresh || raw->ctx.Done(); });
        if (raw->ctx.Done()) break;
        raw->refresh = false;
      }
      refreshWatcherPaths(raw->ctx, *raw);
    }
    raw->watcher->Close();
  });
  w->ready.Wait();
}

void Store::refreshWatcherPaths(const Context& ctx, ownWatch& w) {
  if (!watcherCurrent(&w, w.gen)) return;
  for (const discoveryRoot& r : roots()) {
    auto [dirs, ok] = watchDirectoriesContext(ctx, r.root.Dir, maxDepth_);
    (void)ok;
    for (const std::string& d : dirs) {
      if (ctx.Done()) return;
      // A directory already watched stays as it is; errors are skipped.
      if (w.added.count(d) == 0 && !w.watcher->Add(d)) w.added.insert(d);
    }
  }
}

bool Store::watcherCurrent(const ownWatch* w, uint64_t gen) const {
  std::lock_guard lock(watcherMu_);
  return !closed_ && watcher_.get() == w && watcherGeneration_ == gen;
}

void Store::subscribeHostWatch() {
  {
    std::lock_guard lock(watcherMu_);
    if (closed_ || hostWatch_.active) return;
    hostWatch_.active = true;
  }
  for (const discoveryRoot& r : roots()) {
    auto sub = hostWatch_.service->Subscribe(r.root.Dir, maxDepth_, watchScopeDirectories, rootWatchHash,
                                             [this](std::string_view) { Invalidate("filesystem changed"); });
    std::unique_lock lock(watcherMu_);
    if (closed_) {
      // Close ran meanwhile: this subscription is nobody's to release.
      lock.unlock();
      sub->Release();
      return;
    }
    hostWatch_.subs.push_back(std::move(sub));
  }
}

std::pair<skillwatch::Diagnostics, bool> Store::WatchDiagnostics() const {
  if (!hostWatch_.service) return {skillwatch::Diagnostics{}, false};
  return {hostWatch_.service->Diagnostics(), true};
}

void Store::closeWatching() {
  std::vector<std::shared_ptr<skillwatch::Subscription>> subs;
  std::shared_ptr<ownWatch> own;
  {
    std::lock_guard lock(watcherMu_);
    if (hostWatch_.active) {
      subs.swap(hostWatch_.subs);
      hostWatch_.active = false;
      closed_ = true;
    } else if (!closed_) {
      closed_ = true;
      ++watcherGeneration_;
      own = std::move(watcher_);
    }
  }
  for (const auto& s : subs) s->Release();
  if (own) {
    own->cancel();
    {
      std::lock_guard l(own->mu);
      own->cv.notify_all();
    }
    if (own->refresher.joinable()) own->refresher.join();
  }
}

}  // namespace tw::skill
