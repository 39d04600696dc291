#include "skill/watch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "fsnotify/fsnotify.h"
#include "skill/store.h"
#include "skill/store_internal.h"

namespace tw::skill {

namespace {

struct pendingDir {
  std::string path;
  int depth = 0;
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

// The names of a directory in byte order; false when it cannot be listed.
bool listNames(const std::string& dir, std::vector<std::string>& names, int* err = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = errno;
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::pair<std::vector<std::string>, bool> walk(const Context& ctx, const std::string& rootIn, int depth,
                                               bool skipLikeDiscovery) {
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
  std::set<std::string> seen;
  std::deque<pendingDir> queue{{root, 0}};
  while (!queue.empty()) {
    if (ctx.Done()) return {{}, false};
    pendingDir cur = std::move(queue.front());
    queue.pop_front();
    const std::string real = resolved(cur.path);
    if (!seen.insert(real).second) continue;
    if (!isDir(cur.path)) continue;
    out.push_back(cur.path);
    if (real != cur.path) out.push_back(real);
    if (cur.depth >= depth) continue;
    std::vector<std::string> names;
    if (!listNames(cur.path, names)) continue;
    for (const std::string& name : names) {
      if (ctx.Done()) return {{}, false};
      if (skipLikeDiscovery && shouldSkipScanDir(name)) continue;
      const std::string child = joinPath(cur.path, name);
      if (isDir(child)) queue.push_back({child, cur.depth + 1});
    }
  }
  std::sort(out.begin(), out.end());
  return {std::move(out), true};
}

void feed(Sha256Hasher& h, std::string_view s) {
  h.Update(s);
  h.Update(std::string_view("\0", 1));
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
  auto [dirs, ok] = watchScopeDirectories(ctx, root, depth);
  if (!ok) return {};
  Sha256Hasher h;
  uint64_t count = 0;
  for (const std::string& dir : dirs) {
    if (ctx.Done()) return {};
    std::vector<std::string> names;
    int err = 0;
    const bool listed = listNames(dir, names, &err);
    feed(h, dir);
    feed(h, listed ? "listed" : ErrnoText(err));
    for (const std::string& name : names) {
      if (ctx.Done()) return {};
      struct stat st;
      if (::lstat(joinPath(dir, name).c_str(), &st) != 0) {
        const int e = errno;
        feed(h, name);
        feed(h, ErrnoText(e));
        continue;
      }
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      feed(h, name);
      feed(h, std::to_string(st.st_size));
      feed(h, std::to_string(mtime));
      feed(h, std::to_string(st.st_mode));
      count++;
    }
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
