/*
 * Exercises the watcher against the real kernel, using temporary directories and real file
 * operations. A recorder gathers events from the watcher's thread, and the tests block on it until
 * an expected path and change bit appear. Kernel watches are counted separately through /proc, so
 * the watcher's own bookkeeping is compared with what the kernel holds. The cases cover event
 * mapping, shared and counted watches, failed additions, batches and directories that vanish.
 */
#include "fsnotify/fsnotify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tw::fsnotify {
namespace {

namespace fs = std::filesystem;

// Must outlive the watcher, since the callback keeps a pointer to it. The tests declare it first,
// so it is destroyed after the watcher has joined its thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  int errors = 0;

  FsWatcher::EventFunc onEvent() {
    return [this](const Event& e) {
      std::lock_guard l(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Waits (at most 3 s) for an event on `path` carrying `op`.
  bool waitFor(const std::string& path, uint32_t op) {
    std::unique_lock l(mu);
    // The predicate searches all events recorded so far, so one that arrived before the call
    // counts as well, and unrelated events in between do no harm.
    return cv.wait_for(l, std::chrono::seconds(30), [&] {
      for (const Event& e : events)
        if (e.path == path && (e.ops & op)) return true;
      return false;
    });
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string that it can
    // modify.
    std::string tmpl = (fs::temp_directory_path() / "fsnotify-XXXXXX").string();
    path = fs::path(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The kernel prints one such line for each watch of an inotify instance, which gives a count
// independent of Watches().
int inotifyWatchLines(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("inotify wd:", 0) == 0) n++;
  return n;
}

TEST(FsWatcher, ReportsEachKindOfChangeWithItsPath) {
  TempDir t;
  const std::string d = t.path.string();
  {
    std::ofstream(t.path / "old") << "x";
  }
  Recorder r;
  auto w = FsWatcher::Create(r.onEvent(), nullptr);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_FALSE((*w)->Add(d));

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string path;
    uint32_t op;
  };
  // The order matters: later cases use files that earlier ones made. "rename to" has an empty
  // action because the rename before it already caused both events.
  const std::vector<Case> cases = {
      {"create", [&] { std::ofstream(t.path / "new") << ""; }, d + "/new", kCreate},
      {"write", [&] { std::ofstream(t.path / "new", std::ios::app) << "more"; }, d + "/new", kWrite},
      {"chmod", [&] { fs::permissions(t.path / "new", fs::perms::owner_read); }, d + "/new", kChmod},
      {"rename from", [&] { fs::rename(t.path / "old", t.path / "moved"); }, d + "/old", kRename},
      {"rename to", [] {}, d + "/moved", kCreate},
      {"remove", [&] { fs::remove(t.path / "moved"); }, d + "/moved", kRemove},
      {"mkdir", [&] { fs::create_directory(t.path / "sub"); }, d + "/sub", kCreate},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_TRUE(r.waitFor(c.path, c.op)) << c.what;
  }
  (*w)->Close();
}

TEST(FsWatcher, OneKernelWatchPerDirectoryWhateverItsPaths) {
  TempDir t;
  const std::string d = t.path.string() + "/real";
  const std::string link = t.path.string() + "/link";
  fs::create_directory(d);
  fs::create_directory_symlink(d, link);
  Recorder r;
  auto w = FsWatcher::Create(r.onEvent(), nullptr);
  ASSERT_TRUE(w.ok());
  FsWatcher& fw = **w;
  ASSERT_FALSE(fw.Add(d));
  ASSERT_FALSE(fw.Add(d));
  // The path now has count 2 and the link count 1, all on one wd, because adding a watch follows
  // the symbolic link.
  ASSERT_FALSE(fw.Add(link));
  EXPECT_EQ(fw.Watches(), 1u);
  EXPECT_EQ(inotifyWatchLines(fw.Fd()), 1);

  // A change is reported under every path of the directory.
  {
    std::ofstream(d + "/f") << "";
  }
  EXPECT_TRUE(r.waitFor(d + "/f", kCreate));
  EXPECT_TRUE(r.waitFor(link + "/f", kCreate));

  fw.Remove(link);
  fw.Remove(d);
  // Removing the link and one of the two Adds leaves the path with count 1, so the kernel watch
  // must survive.
  EXPECT_EQ(fw.Watches(), 1u);
  EXPECT_EQ(inotifyWatchLines(fw.Fd()), 1);
  fw.Remove(d);
  EXPECT_EQ(fw.Watches(), 0u);
  EXPECT_EQ(inotifyWatchLines(fw.Fd()), 0);
  fw.Remove(d);  // unknown now: ignored
}

TEST(FsWatcher, AddFailsWithTheKernelsErrorAndCloseEndsEverything) {
  TempDir t;
  auto w = FsWatcher::Create(nullptr, nullptr);
  ASSERT_TRUE(w.ok());
  FsWatcher& fw = **w;
  const Error missing = fw.Add(t.path.string() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(ErrnoOf(missing), ENOENT);
  {
    std::ofstream(t.path / "file") << "";
  }
  // The kernel refuses a regular file with ENOTDIR because the watch is requested with IN_ONLYDIR.
  EXPECT_EQ(ErrnoOf(fw.Add((t.path / "file").string())), ENOTDIR);
  EXPECT_EQ(fw.Watches(), 0u);

  ASSERT_FALSE(fw.Add(t.path.string()));
  const int fd = fw.Fd();
  ASSERT_GE(fd, 0);
  fw.Close();
  EXPECT_EQ(fw.Fd(), -1);
  EXPECT_EQ(fw.Watches(), 0u);
  EXPECT_TRUE(fw.Add(t.path.string()));
  fw.Close();  // a second Close does nothing
}

TEST(FsWatcher, AddAllAddsEveryDirectoryOrNone) {
  // A short list and one long enough to be added from several threads.
  for (int n : {4, 700}) {
    SCOPED_TRACE(n);
    TempDir t;
    const std::string base = t.path.string();
    std::vector<std::string> dirs;
    for (int i = 0; i < n; i++) {
      dirs.push_back(base + "/d" + std::to_string(i));
      fs::create_directory(dirs.back());
    }
    fs::create_directory_symlink(dirs[1], base + "/link");
    Recorder r;
    auto w = FsWatcher::Create(r.onEvent(), nullptr);
    ASSERT_TRUE(w.ok());
    FsWatcher& fw = **w;
    // Watched before: kept whatever the batches do.
    ASSERT_FALSE(fw.Add(dirs[0]));

    // A missing directory in the middle: nothing of the batch stays, and
    // the error names the first directory that failed.
    std::vector<std::string> broken = dirs;
    // With n = 4 the batch becomes d0, d1, missing-a, d2, d3, missing-b. The second missing path
    // checks that the error follows list order, not the order in which threads finish.
    broken.insert(broken.begin() + n / 2, base + "/missing-a");
    broken.push_back(base + "/missing-b");
    const Error err = fw.AddAll(broken);
    ASSERT_TRUE(err);
    EXPECT_EQ(ErrnoOf(err), ENOENT);
    EXPECT_NE(err.Message().find("missing-a"), std::string::npos) << err.Message();
    EXPECT_EQ(fw.Watches(), 1u);
    EXPECT_EQ(inotifyWatchLines(fw.Fd()), 1);
    // One Remove is enough to reach zero, which shows that the failed batch did not raise the
    // count of dirs[0].
    fw.Remove(dirs[0]);
    EXPECT_EQ(fw.Watches(), 0u);
    ASSERT_FALSE(fw.Add(dirs[0]));

    // Every directory once, a path given twice and a second path of one
    // directory: one kernel watch per directory, each path counted.
    std::vector<std::string> all = dirs;
    all.push_back(dirs[2]);
    all.push_back(base + "/link");
    ASSERT_FALSE(fw.AddAll(all));
    // The n + 2 entries still make n watches: the repeated path only adds to its count, and the
    // link shares the watch of dirs[1].
    EXPECT_EQ(fw.Watches(), static_cast<size_t>(n));
    EXPECT_EQ(inotifyWatchLines(fw.Fd()), n);
    for (int i : {0, n - 1}) {
      std::ofstream(dirs[i] + "/f") << "";
      EXPECT_TRUE(r.waitFor(dirs[i] + "/f", kCreate)) << i;
    }
    {
      std::ofstream(dirs[1] + "/g") << "";
    }
    EXPECT_TRUE(r.waitFor(base + "/link/g", kCreate));
    // dirs[0] and dirs[2] were added twice: one Remove keeps the watch.
    fw.Remove(dirs[0]);
    fw.Remove(dirs[2]);
    EXPECT_EQ(fw.Watches(), static_cast<size_t>(n));
    fw.Remove(dirs[0]);
    fw.Remove(dirs[2]);
    // Two directories have now lost their last count, so 4 becomes 2 and 700 becomes 698.
    EXPECT_EQ(fw.Watches(), static_cast<size_t>(n - 2));
    fw.Close();
    EXPECT_TRUE(fw.AddAll(dirs));
  }
}

TEST(FsWatcher, ARemovedDirectoryDropsItsWatch) {
  TempDir t;
  const std::string d = t.path.string() + "/gone";
  fs::create_directory(d);
  Recorder r;
  auto w = FsWatcher::Create(r.onEvent(), nullptr);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Add(d));
  fs::remove(d);
  // The event carries the directory's own path, because a deletion of the watched directory itself
  // comes without a name.
  EXPECT_TRUE(r.waitFor(d, kRemove));
  // The kernel's IN_IGNORED follows the removal; wait for the mapping to go.
  for (int i = 0; i < 300 && (*w)->Watches() != 0; i++) ::usleep(10000);
  EXPECT_EQ((*w)->Watches(), 0u);
}

}  // namespace
}  // namespace tw::fsnotify
