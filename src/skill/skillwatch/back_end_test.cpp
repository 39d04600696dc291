/*
 * Runs both back-ends and checks reports, errors and the number of watches, using real temporary
 * directories for the native one. RecordingHost has a mutex because events arrive on the watcher's
 * thread while the test polls for them with Eventually. Kernel watches are compared with a count
 * taken before registering, since only the difference belongs to the test. Each native test
 * declares its host before the back-end, so the host outlives the back-end that refers to it.
 */
#include "skill/skillwatch/back_end.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "skill/skillwatch/watch_test_util.h"

namespace tw::skill::skillwatch {
namespace {

using testutil::Eventually;
using testutil::KernelWatches;
using testutil::TempDir;
namespace fs = std::filesystem;

struct RecordingHost : BackendHost {
  std::mutex mu;
  std::vector<std::tuple<uint64_t, uint64_t, Op>> events;
  void eventArrived(uint64_t id, uint64_t gen, Op op) override {
    std::lock_guard l(mu);
    events.emplace_back(id, gen, op);
  }
  bool has(uint64_t id, uint64_t gen, Op op) {
    std::lock_guard l(mu);
    for (const auto& e : events)
      if (e == std::make_tuple(id, gen, op)) return true;
    return false;
  }
};

TEST(NativeBackend, SharedDirectoriesHoldOneWatchUntilTheLastRegistrationGoes) {
  TempDir t;
  RecordingHost host;
  auto b = NewNativeBackend(host);
  const int before = KernelWatches();
  ASSERT_FALSE(b->registerDirs(1, 1, t.str(), {t.str()}));
  ASSERT_FALSE(b->registerDirs(2, 7, t.str(), {t.str()}));
  EXPECT_EQ(b->physicalWatches(), 1u);
  EXPECT_EQ(KernelWatches() - before, 1);
  b->cancel(1);
  EXPECT_EQ(b->physicalWatches(), 1u);
  {
    std::ofstream(t.path / "f") << "";
  }
  EXPECT_TRUE(Eventually([&] { return host.has(2, 7, kOpCreate); }));
  // The keys of one directory are reported in ascending order, so a report for {1, 1} would have
  // come before the one just seen for {2, 7}.
  EXPECT_FALSE(host.has(1, 1, kOpCreate));
  b->cancel(2);
  EXPECT_EQ(b->physicalWatches(), 0u);
  EXPECT_EQ(KernelWatches() - before, 0);
  b->cancel(99);  // unknown: ignored
  EXPECT_FALSE(b->close());
}

TEST(NativeBackend, AFailedRegistrationLeavesNothingBehind) {
  TempDir t;
  fs::create_directory(t.path / "a");
  RecordingHost host;
  auto b = NewNativeBackend(host);
  // The directory a exists and could be watched alone, but it must not keep a watch when missing
  // fails.
  const Error err = b->registerDirs(1, 1, t.str(), {(t.path / "a").string(), (t.path / "missing").string()});
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(b->physicalWatches(), 0u);
  // Another registration's directory is not touched by the failure.
  ASSERT_FALSE(b->registerDirs(2, 1, t.str(), {(t.path / "a").string()}));
  // Only missing is new to the watcher here, so its failure leaves the watch that registration 2
  // has on a.
  EXPECT_TRUE(b->registerDirs(3, 1, t.str(), {(t.path / "a").string(), (t.path / "missing").string()}));
  EXPECT_EQ(b->physicalWatches(), 1u);
}

TEST(NativeBackend, ALongRegistrationHoldsOrFailsAsAWhole) {
  // Long enough that the watcher adds it from several threads.
  TempDir t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 600; i++) {
    dirs.push_back((t.path / ("d" + std::to_string(i))).string());
    fs::create_directory(dirs.back());
  }
  RecordingHost host;
  auto b = NewNativeBackend(host);
  const int before = KernelWatches();
  const std::vector<std::string> first(dirs.begin(), dirs.begin() + 300);
  ASSERT_FALSE(b->registerDirs(1, 1, t.str(), first));
  std::vector<std::string> broken = dirs;
  // The directories d0 to d299 are watched already, so the watcher is given 301 names: d300 to
  // d449, missing, then d450 to d599. The failure thus falls in the middle of the batch.
  broken.insert(broken.begin() + 450, (t.path / "missing").string());
  const Error err = b->registerDirs(2, 1, t.str(), broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(b->physicalWatches(), 300u);
  EXPECT_EQ(KernelWatches() - before, 300);

  ASSERT_FALSE(b->registerDirs(3, 1, t.str(), dirs));
  EXPECT_EQ(b->physicalWatches(), 600u);
  EXPECT_EQ(KernelWatches() - before, 600);
  {
    std::ofstream(dirs[599] + "/f") << "";
  }
  EXPECT_TRUE(Eventually([&] { return host.has(3, 1, kOpCreate); }));
  EXPECT_FALSE(host.has(1, 1, kOpCreate));
  // The directories d0 to d299 go from two registrations to one and keep their watches; d300 to
  // d599 are left with none, so 300 of 600 remain.
  b->cancel(3);
  EXPECT_EQ(b->physicalWatches(), 300u);
  EXPECT_EQ(KernelWatches() - before, 300);
  b->cancel(1);
  EXPECT_EQ(KernelWatches() - before, 0);
  EXPECT_FALSE(b->close());
}

TEST(NativeBackend, AChangeGoesToEveryRegistrationOfItsPathOrAnAncestor) {
  TempDir t;
  const fs::path sub = t.path / "sub";
  fs::create_directory(sub);
  {
    std::ofstream(sub / "f") << "";
  }
  RecordingHost host;
  auto b = NewNativeBackend(host);
  // A change to sub/f is noticed through the watch on sub, and the walk up its parents is what
  // brings it to B.
  ASSERT_FALSE(b->registerDirs(1, 3, t.str(), {sub.string()}));  // A: the subdirectory
  ASSERT_FALSE(b->registerDirs(2, 4, t.str(), {t.str()}));       // B: only its parent

  struct Case {
    const char* what;
    std::function<void()> act;
    Op op;
  };
  const std::vector<Case> cases = {
      {"create and write", [&] { std::ofstream(sub / "new") << "text"; }, kOpCreate},
      {"write", [&] { std::ofstream(sub / "f", std::ios::app) << "x"; }, kOpWrite},
      {"mode only", [&] { fs::permissions(sub / "f", fs::perms::owner_read); }, kOpChmod},
      {"remove", [&] { fs::remove(sub / "new"); }, kOpRemove},
  };
  // The order matters: the removal needs the file that the first case made, and the write to f has
  // to come before f loses its write permission.
  for (const Case& c : cases) {
    c.act();
    EXPECT_TRUE(Eventually([&] { return host.has(1, 3, c.op) && host.has(2, 4, c.op); })) << c.what;
  }
}

TEST(NativeBackend, AfterCloseRegistrationsFailAndCountsStillAnswer) {
  TempDir t;
  RecordingHost host;
  auto b = NewNativeBackend(host);
  ASSERT_FALSE(b->registerDirs(1, 1, t.str(), {t.str()}));
  EXPECT_FALSE(b->close());
  EXPECT_FALSE(b->close());
  const Error err = b->registerDirs(2, 1, t.str(), {t.str()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "watch backend closed");
  // These last two calls only have to return; the count after closing is not compared with a
  // number.
  b->cancel(1);
  (void)b->physicalWatches();
}

TEST(ScanOnlyBackend, WatchesNothing) {
  auto b = NewScanOnlyBackend();
  // Even an existing directory is refused, since the answer does not depend on the arguments.
  const Error err = b->registerDirs(1, 1, "/", {"/"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "scan-only service has no physical watches");
  EXPECT_EQ(b->physicalWatches(), 0u);
  b->cancel(1);
  EXPECT_FALSE(b->close());
}

}  // namespace
}  // namespace tw::skill::skillwatch
