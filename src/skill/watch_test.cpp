#include "skill/watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/path.h"
#include "skill/skillwatch/service.h"
#include "skill/store.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The "inotify wd:" lines of every inotify descriptor of this process.
int kernelWatches() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream in("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("inotify wd:", 0) == 0) n++;
  }
  return n;
}

bool hasSkill(Store& s, const std::string& name) {
  auto snap = s.Snapshot(Background());
  if (!snap.ok()) return false;
  for (const Skill& k : snap->Candidates)
    if (k.Name == name) return true;
  return false;
}

void writeSkill(const std::string& dir, const std::string& name) {
  fs::create_directories(JoinPath(dir, name));
  std::ofstream(JoinPath(dir, name, "SKILL.md")) << "---\nname: " << name << "\ndescription: d\n---\nBody.\n";
}

class StoreWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ws_ = fs::canonical(ws_dir_.path()).string(); }
  std::shared_ptr<Store> store(std::shared_ptr<skillwatch::Service> svc) {
    Options o;
    o.HomeDir = home_.home();
    o.DataHome = home_.data_home();
    o.ProjectRoot = ws_;
    o.DisableBuiltins = true;
    o.AutoWatch = true;
    o.WatchService = std::move(svc);
    o.Stderr = [](std::string_view) {};
    return Store::New(std::move(o));
  }
  std::string projectSkills() const { return JoinPath(ws_, ".tarnwick/skills"); }

  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
};

TEST_F(StoreWatchTest, ANewSkillAppearsThroughTheServiceAndIdleCostsNothing) {
  fs::create_directories(projectSkills());
  writeSkill(projectSkills(), "old");
  auto svc = skillwatch::Service::NewService({});
  const int before = kernelWatches();
  auto s = store(svc);
  ASSERT_TRUE(hasSkill(*s, "old"));
  EXPECT_FALSE(hasSkill(*s, "new"));

  std::set<std::string> scope;
  for (const Root& r : s->Roots()) {
    auto [dirs, ok] = watchScopeDirectories(Background(), r.Dir, s->maxDepth());
    ASSERT_TRUE(ok);
    scope.insert(dirs.begin(), dirs.end());
  }
  auto [diag, has] = s->WatchDiagnostics();
  ASSERT_TRUE(has);
  EXPECT_EQ(diag.PhysicalWatches, scope.size());
  EXPECT_EQ(kernelWatches() - before, static_cast<int>(scope.size()));
  EXPECT_EQ(diag.LogicalSubscriptions, s->Roots().size());
  EXPECT_EQ(diag.DegradedRoots, 0u);

  writeSkill(projectSkills(), "new");
  EXPECT_TRUE(eventually([&] { return hasSkill(*s, "new"); }));

  // An idle second wakes nothing: no discovery without a change. The last
  // of the new skill's file events may still reach the store after it
  // showed the skill (on a loaded machine they can straddle the debounce),
  // so a second with a scan is tried again, twice at most: a store that
  // scanned without a change would scan in each of them.
  bool idle = false;
  for (int attempt = 0; attempt < 3 && !idle; ++attempt) {
    const uint64_t scans = s->DiscoveryScans();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(hasSkill(*s, "new"));
    idle = s->DiscoveryScans() == scans;
  }
  EXPECT_TRUE(idle);

  s->Close();
  s->Close();
  EXPECT_EQ(svc->Diagnostics().LogicalSubscriptions, 0u);
  EXPECT_FALSE(svc->Close());
  EXPECT_EQ(kernelWatches(), before);
}

TEST_F(StoreWatchTest, AMissingRootIsWatchedThroughItsNearestAncestor) {
  auto svc = skillwatch::Service::NewService({});
  auto s = store(svc);
  ASSERT_FALSE(hasSkill(*s, "late"));
  // mkdir -p of the root and the skill, then a file deeper down.
  fs::create_directories(JoinPath(projectSkills(), "late"));
  EXPECT_TRUE(eventually([&] { return s->WatchDiagnostics().first.Notifications >= 1; }));
  const uint64_t notified = s->WatchDiagnostics().first.Notifications;
  // Once the new root is watched, files below it notify too.
  ASSERT_TRUE(eventually([&] {
    auto [dirs, ok] = watchScopeDirectories(Background(), projectSkills(), 3);
    return s->WatchDiagnostics().first.PhysicalWatches >= 2 && !dirs.empty() && dirs[0] == projectSkills();
  }));
  // The skill folder's own watch may come a moment after its root's: the
  // file is written again now and then until a change below the root is
  // heard.
  int tries = 0;
  EXPECT_TRUE(eventually([&] {
    if (tries++ % 40 == 0) {
      std::ofstream(JoinPath(projectSkills(), "late", "SKILL.md")) << "---\nname: late\ndescription: d\n---\nB\n";
    }
    return s->WatchDiagnostics().first.Notifications > notified;
  }));
  EXPECT_TRUE(eventually([&] { return hasSkill(*s, "late"); }));
  s->Close();
  EXPECT_FALSE(svc->Close());
}

TEST_F(StoreWatchTest, WithoutAServiceTheStoreWatchesOnItsOwn) {
  fs::create_directories(projectSkills());
  auto s = store(nullptr);
  ASSERT_FALSE(hasSkill(*s, "mine"));
  EXPECT_FALSE(s->WatchDiagnostics().second);
  writeSkill(projectSkills(), "mine");
  EXPECT_TRUE(eventually([&] { return hasSkill(*s, "mine"); }));
  s->Close();
  s->Close();
}

TEST(WatchWalk, DepthSkipsAndLinks) {
  testing::TempDir t;
  const std::string root = fs::canonical(t.path()).string();
  fs::create_directories(root + "/a/b/c/d");
  fs::create_directories(root + "/scripts/x");
  fs::create_directories(root + "/.hidden");
  fs::create_directories(root + "/z/target");
  // Reached through the link first: listed under both paths, walked once.
  fs::create_directory_symlink(root + "/z/target", root + "/a/link");

  auto [scope, ok] = watchScopeDirectories(Background(), root, 3);
  ASSERT_TRUE(ok);
  const std::vector<std::string> want = {
      root, root + "/a", root + "/a/b", root + "/a/b/c", root + "/a/link", root + "/z", root + "/z/target"};
  EXPECT_EQ(scope, want);

  auto [all, ok2] = watchDirectoriesContext(Background(), root, 1);
  ASSERT_TRUE(ok2);
  const std::vector<std::string> want2 = {root, root + "/.hidden", root + "/a", root + "/scripts", root + "/z"};
  EXPECT_EQ(all, want2);

  // A missing root: its nearest existing ancestor alone.
  auto [missing, ok3] = watchScopeDirectories(Background(), root + "/no/such/dir", 3);
  ASSERT_TRUE(ok3);
  EXPECT_EQ(missing, std::vector<std::string>{root});

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [none, ok4] = watchScopeDirectories(ctx, root, 3);
  EXPECT_FALSE(ok4);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(rootWatchHash(ctx, root, 3).ok);
}

TEST(WatchWalk, TheHashFollowsNamesSizesTimesAndModes) {
  testing::TempDir t;
  const std::string root = fs::canonical(t.path()).string();
  fs::create_directories(root + "/s");
  std::ofstream(root + "/s/SKILL.md") << "one";
  const auto first = rootWatchHash(Background(), root, 3);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.entries, 2u);
  EXPECT_EQ(rootWatchHash(Background(), root, 3).digest, first.digest);

  struct Case {
    const char* what;
    std::function<void()> act;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"size", [&] { std::ofstream(root + "/s/SKILL.md") << "longer"; }, true},
      {"mode", [&] { ::chmod((root + "/s/SKILL.md").c_str(), 0600); }, true},
      {"time",
       [&] { fs::last_write_time(root + "/s/SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(1)); },
       true},
      {"name", [&] { fs::rename(root + "/s/SKILL.md", root + "/s/OTHER.md"); }, true},
      {"skipped directory",
       [&] {
         fs::create_directories(root + "/.git/objects");
         std::ofstream(root + "/.git/objects/x") << "x";
       },
       false},
  };
  auto prev = rootWatchHash(Background(), root, 3).digest;
  for (const Case& c : cases) {
    c.act();
    const auto now = rootWatchHash(Background(), root, 3);
    ASSERT_TRUE(now.ok);
    if (c.what == std::string("skipped directory")) {
      // The new name in the root changes the root's listing, not its insides.
      prev = now.digest;
      std::ofstream(root + "/.git/objects/y") << "y";
      EXPECT_EQ(rootWatchHash(Background(), root, 3).digest, prev) << c.what;
      continue;
    }
    EXPECT_EQ(now.digest != prev, c.changes) << c.what;
    prev = now.digest;
  }
}

// The digest as its definition reads: every scope directory in order,
// listed afresh, each entry's name, size, modification time and mode.
skillwatch::Digest referenceHash(const std::string& root, int depth, uint64_t* entries) {
  auto [dirs, ok] = watchScopeDirectories(Background(), root, depth);
  EXPECT_TRUE(ok);
  Sha256Hasher h;
  auto feed = [&](const std::string& s) {
    h.Update(s);
    h.Update(std::string_view("\0", 1));
  };
  *entries = 0;
  for (const std::string& dir : dirs) {
    feed(dir);
    DIR* d = ::opendir(dir.c_str());
    feed(d ? "listed" : "error");
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      struct stat st;
      EXPECT_EQ(::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << dir << "/" << name;
      feed(name);
      feed(std::to_string(st.st_size));
      feed(std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec));
      feed(std::to_string(static_cast<uint32_t>(st.st_mode)));
      ++*entries;
    }
    ::closedir(d);
  }
  skillwatch::Digest out{};
  const std::string digest = h.Finish();
  std::copy_n(digest.begin(), std::min(digest.size(), out.size()), out.begin());
  return out;
}

// rootWatchHash at each depth gives the reference digest and entry count.
void expectReferenceHashes(const std::string& root, std::initializer_list<int> depths) {
  for (int depth : depths) {
    uint64_t want_entries = 0;
    const skillwatch::Digest want = referenceHash(root, depth, &want_entries);
    const auto got = rootWatchHash(Background(), root, depth);
    ASSERT_TRUE(got.ok) << depth;
    EXPECT_EQ(got.digest, want) << depth;
    EXPECT_EQ(got.entries, want_entries) << depth;
  }
}

TEST(WatchWalk, TheHashIsTheDigestOfEveryScopeDirectoryListedAfresh) {
  testing::TempDir t;
  const std::string root = fs::canonical(t.path()).string();
  // Levels the walk lists and the deepest one it does not, a directory
  // reached through a link (two paths), a skipped directory and files.
  fs::create_directories(root + "/a/b/c/d");
  fs::create_directories(root + "/z/target");
  fs::create_directories(root + "/node_modules/x");
  fs::create_directory_symlink(root + "/z/target", root + "/a/link");
  for (const char* f : {"/SKILL.md", "/a/one", "/a/b/two", "/a/b/c/three", "/a/b/c/d/four", "/z/target/five"})
    std::ofstream(root + f) << f;
  expectReferenceHashes(root, {0, 1, 3});
}

// A tree wide enough that its levels are listed and its directories
// digested from several threads: 120 folders, each with two below it and
// one more below the first, so the depths 1 to 3 hold 120, 240 and 120
// directories. Links: one reached after its target (left out), one reached
// before it (both paths, the target walked once), one back to the root (a
// loop); skipped names in the wide level.
std::string makeWideTree(const testing::TempDir& t) {
  const std::string root = fs::canonical(t.path()).string();
  for (int i = 0; i < 120; i++) {
    const std::string d = root + "/d" + std::to_string(100 + i);
    fs::create_directories(d + "/x/deep/deeper");
    fs::create_directories(d + "/y");
    std::ofstream(d + "/SKILL.md") << i;
    std::ofstream(d + "/x/deep/file") << i;
  }
  fs::create_directories(root + "/node_modules/m");
  fs::create_directories(root + "/.git/objects");
  fs::create_directory_symlink(root + "/d110/x", root + "/d150/after");
  fs::create_directory_symlink(root + "/d210/y", root + "/d105/before");
  fs::create_directory_symlink(root, root + "/d160/loop");
  return root;
}

TEST(WatchWalk, AWideTreeIsWalkedAsANarrowOne) {
  testing::TempDir t;
  const std::string root = makeWideTree(t);
  std::vector<std::string> want = {root};
  for (int i = 0; i < 120; i++) {
    const std::string d = root + "/d" + std::to_string(100 + i);
    for (const std::string& p : {d, d + "/x", d + "/x/deep", d + "/y"}) want.push_back(p);
  }
  want.push_back(root + "/d105/before");
  std::sort(want.begin(), want.end());
  auto [scope, ok] = watchScopeDirectories(Background(), root, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(scope, want);

  // Leaving out nothing: the skipped names too.
  auto [all, ok2] = watchDirectoriesContext(Background(), root, 1);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(all.size(), 1u + 120u + 2u);
}

TEST(WatchWalk, AWideTreesHashIsItsDigestAndSeesEveryChange) {
  testing::TempDir t;
  const std::string root = makeWideTree(t);
  expectReferenceHashes(root, {1, 2, 3});
  // A changed, an added and a removed file, at the top, in the middle and
  // in the deepest level the digest covers.
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"changed", [&] { std::ofstream(root + "/d170/SKILL.md") << "longer text"; }},
      {"added", [&] { std::ofstream(root + "/d219/y/NEW.md") << "n"; }},
      {"removed", [&] { fs::remove(root + "/d100/x/deep/file"); }},
      {"renamed", [&] { fs::rename(root + "/d199/SKILL.md", root + "/d199/skill.md"); }},
  };
  auto prev = rootWatchHash(Background(), root, 3);
  for (const Case& c : cases) {
    c.act();
    const auto now = rootWatchHash(Background(), root, 3);
    ASSERT_TRUE(now.ok) << c.what;
    EXPECT_NE(now.digest, prev.digest) << c.what;
    uint64_t want_entries = 0;
    EXPECT_EQ(now.digest, referenceHash(root, 3, &want_entries)) << c.what;
    EXPECT_EQ(now.entries, want_entries) << c.what;
    prev = now;
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(rootWatchHash(ctx, root, 3).ok);
}

}  // namespace
}  // namespace tw::skill
