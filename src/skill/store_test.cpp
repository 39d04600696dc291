#include "skill/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.Name);
  return out;
}

std::vector<std::string> dirs(const std::vector<Root>& roots) {
  std::vector<std::string> out;
  for (const Root& r : roots) out.push_back(r.Dir);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ws_ = fs::canonical(ws_dir_.path()).string(); }

  // A store over the temporary home and workspace that keeps its warnings.
  std::shared_ptr<Store> store(Options o = {}) {
    if (o.HomeDir.empty()) o.HomeDir = home_.home();
    if (o.DataHome.empty()) o.DataHome = home_.data_home();
    if (o.ProjectRoot.empty()) o.ProjectRoot = ws_;
    o.Stderr = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      warnings_ += text;
    };
    return Store::New(std::move(o));
  }
  void skillAt(const std::string& dir, const std::string& name, const std::string& front,
               const std::string& body = "Body.") {
    fs::create_directories(JoinPath(dir, name));
    std::ofstream(JoinPath(dir, name, "SKILL.md")) << "---\n" << front << "\n---\n" << body << "\n";
  }
  std::string projectSkills() const { return JoinPath(ws_, ".tarnwick/skills"); }
  std::string globalSkills() const { return JoinPath(home_.data_home(), "skills"); }

  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
  std::mutex mu_;
  std::string warnings_;
};

TEST_F(StoreTest, ProjectWinsOverGlobalAndBuiltins) {
  skillAt(projectSkills(), "lint", "description: Lint it", "Run the linter.");
  skillAt(globalSkills(), "lint", "description: Global lint");
  skillAt(projectSkills(), "review", "description: Our review");
  auto s = store();
  std::optional<Skill> lint = s->Load(Background(), "lint");
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->Scope, "project");
  EXPECT_EQ(lint->Description, "Lint it");
  EXPECT_EQ(lint->Body, "Run the linter.");
  EXPECT_EQ(lint->Path, JoinPath(projectSkills(), "lint/SKILL.md"));
  std::optional<Skill> review = s->Load(Background(), "review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->Scope, "project");
  EXPECT_EQ(review->RunAs, "inline");
  // The guide is a built-in with its embedded path.
  std::optional<Skill> guide = s->Load(Background(), "tarnwick-guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->Path, "(builtin:tarnwick-guide/SKILL.md)");
  EXPECT_EQ(guide->Body.rfind("# Tarnwick capability diagnostics", 0), 0u) << guide->Body;
  // Listed records carry no body, and every name is there once.
  std::vector<Skill> list = s->List();
  EXPECT_THAT(names(list), ElementsAre("explore", "init", "install-capability", "lint", "research", "review",
                                       "security-review", "tarnwick-guide", "test"));
  for (const Skill& k : list) EXPECT_EQ(k.Body, "") << k.Name;
}

TEST_F(StoreTest, DisabledNamesAreGoneEverywhere) {
  skillAt(projectSkills(), "lint", "description: Lint it");
  auto s = store({.DisabledSkills = {"lint", " test "}});
  for (const char* name : {"lint", "test"}) {
    EXPECT_FALSE(s->Load(Background(), name)) << name;
    EXPECT_FALSE(s->Candidate(name)) << name;
    for (const Skill& k : s->List()) EXPECT_NE(k.Name, name);
    for (const Skill& k : s->SlashList()) EXPECT_NE(k.Name, name);
  }
  EXPECT_TRUE(s->Candidate("init"));
}

TEST_F(StoreTest, MaxDepthIsClamped) {
  for (auto [given, want] : {std::pair{0, 3}, {-2, 1}, {9, 5}, {4, 4}}) {
    EXPECT_EQ(store({.MaxDepth = given})->maxDepth(), want) << given;
  }
  // Depth 3 finds root/a/b/c/SKILL.md, not root/a/b/c/d/SKILL.md.
  skillAt(JoinPath(projectSkills(), "a/b"), "c", "description: three");
  skillAt(JoinPath(projectSkills(), "a/b/c2"), "d", "description: four");
  EXPECT_TRUE(store()->Candidate("c"));
  EXPECT_FALSE(store()->Candidate("d"));
  EXPECT_TRUE(store({.MaxDepth = 4})->Candidate("d"));
}

TEST_F(StoreTest, RootsInPriorityOrder) {
  const std::string data = home_.data_home();  // <home>/.tarnwick: not a home convention root
  ::unsetenv("TARNWICK_HOME");
  auto s = store({.CustomPaths = {"~", "~/team-skills", "skills", "skills"}});
  const std::string h = home_.home();
  EXPECT_THAT(dirs(s->Roots()),
              ElementsAre(ws_ + "/.tarnwick/skills", ws_ + "/.agents/skills", ws_ + "/.agent/skills",
                          ws_ + "/.claude/skills", h, h + "/team-skills", ws_ + "/skills", data + "/skills",
                          h + "/.agents/skills", h + "/.agent/skills", h + "/.claude/skills"));
  std::vector<Root> roots = s->Roots();
  EXPECT_EQ(roots[7].Scope, "global");
  EXPECT_EQ(roots[4].Scope, "custom");
  EXPECT_EQ(roots[4].Status, "ok");
  EXPECT_EQ(roots[0].Status, "missing");
  ::setenv("TARNWICK_HOME", data.c_str(), 1);
  EXPECT_THAT(dirs(store()->Roots()), ElementsAre(ws_ + "/.tarnwick/skills", ws_ + "/.agents/skills",
                                                  ws_ + "/.agent/skills", ws_ + "/.claude/skills", data + "/skills"));
  // An excluded root goes and the later ones move up.
  std::vector<Root> excluded = store({.ExcludedPaths = {ws_ + "/.agents/skills"}})->Roots();
  ASSERT_EQ(excluded.size(), 4u);
  EXPECT_EQ(excluded[1].Dir, ws_ + "/.agent/skills");
  EXPECT_EQ(excluded[1].Priority, 1);
}

TEST_F(StoreTest, FlatFilesMarkersAndDepth) {
  const std::string root = projectSkills();
  fs::create_directories(JoinPath(root, "sub"));
  std::ofstream(JoinPath(root, "README.md")) << "plain notes\n";
  std::ofstream(JoinPath(root, "sub/NOTES.md")) << "plain notes\n";
  std::ofstream(JoinPath(root, "sub/deep.md")) << "---\ndescription: Deep one\n---\n";
  skillAt(root, "scripts", "description: a skill named scripts");
  fs::create_directories(JoinPath(root, "assets"));
  std::ofstream(JoinPath(root, "assets/hidden.md")) << "---\ndescription: in assets\n---\n";
  // A flat file in the .claude root needs a marker.
  fs::create_directories(JoinPath(ws_, ".claude/skills"));
  std::ofstream(JoinPath(ws_, ".claude/skills/plain.md")) << "---\ntitle: x\n---\n";
  std::ofstream(JoinPath(ws_, ".claude/skills/marked.md")) << "---\ndescription:\n---\n";
  // A link back to the root does not loop.
  fs::create_directory_symlink(root, JoinPath(root, "sub/loop"));
  auto s = store({.DisableBuiltins = true});
  EXPECT_THAT(names(s->List()), ElementsAre("README", "deep", "marked", "scripts"));
  EXPECT_NE(warnings_.find("warning: skill \"README\" at " + JoinPath(root, "README.md") +
                           " has no description: — it will load but won't appear in the skills index\n"),
            std::string::npos)
      << warnings_;
}

TEST_F(StoreTest, PluginSkillsKeepTheirSlashNames) {
  const std::string pkg = JoinPath(home_.path(), "pkg/skills");
  const std::string agents = JoinPath(home_.path(), "pkg/agents");
  skillAt(pkg, "lint", "description: Package lint");
  skillAt(projectSkills(), "lint", "description: Lint it");
  fs::create_directories(agents);
  std::ofstream(JoinPath(agents, "reviewer.md")) << "---\ndescription: Reviews\ntools: Read, Bash\nmodel: opus\n---\n";
  auto s = store({.CustomPaths = {pkg, agents},
                  .PluginPaths = {{pkg, {"acme"}}, {agents, {"acme"}}},
                  .PluginAgentPaths = {{agents, {"acme"}}},
                  .DisableBuiltins = true});
  EXPECT_EQ(s->Load(Background(), "lint")->Scope, "project");
  std::vector<Skill> slash = s->SlashList();
  std::optional<Skill> pl = ResolveSlashSkill(slash, " /acme:lint ");
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->Plugin, "acme");
  EXPECT_EQ(pl->Path, JoinPath(pkg, "lint/SKILL.md"));
  std::optional<Skill> agent = s->ReadSlash("/acme:agent:reviewer");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->RunAs, "subagent");
  EXPECT_EQ(agent->Invocation, "manual");
  EXPECT_THAT(agent->AllowedTools, ElementsAre("read_file", "bash"));
  EXPECT_EQ(agent->Model, "");
}

TEST_F(StoreTest, ANameEditedAfterDiscoveryIsNotLoaded) {
  skillAt(projectSkills(), "lint", "description: Lint it");
  auto s = store();
  ASSERT_TRUE(s->Candidate("lint"));
  const uint64_t scans = s->DiscoveryScans();
  std::ofstream(JoinPath(projectSkills(), "lint/SKILL.md")) << "---\nname: other\ndescription: x\n---\n";
  EXPECT_FALSE(s->Load(Background(), "lint"));
  EXPECT_GT(s->DiscoveryScans(), scans);
  EXPECT_TRUE(s->Load(Background(), "other"));
}

TEST_F(StoreTest, DiscoveryOffMeansNoSkillsAtAll) {
  skillAt(projectSkills(), "lint", "description: Lint it");
  auto s = store({.DisableDiscovery = true});
  EXPECT_TRUE(s->Roots().empty());
  EXPECT_TRUE(s->List().empty());
}

// A discovery that a test can hold: the warning of a skill without a
// description is written from inside the walk.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
  std::function<void()> on_enter;

  void Enter() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    if (on_enter) on_enter();
    cv.wait(lock, [&] { return !hold; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

class SingleFlightTest : public StoreTest {
 protected:
  std::shared_ptr<Store> gated() {
    skillAt(projectSkills(), "quiet", "name: quiet");
    Options o;
    o.HomeDir = home_.home();
    o.DataHome = home_.data_home();
    o.ProjectRoot = ws_;
    o.Stderr = [this](std::string_view) { gate_.Enter(); };
    return Store::New(std::move(o));
  }
  Gate gate_;
};

TEST_F(SingleFlightTest, FiftyCallersShareOneDiscovery) {
  auto s = gated();
  gate_.hold = true;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&] {
      Result<CatalogSnapshot> snap = s->Snapshot(Background());
      if (snap.ok() && snap->Complete && !snap->Stale && snap->Candidates.size() == 9) ++ok;
    });
  }
  gate_.WaitEntered(1);
  gate_.Release();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(s->DiscoveryScans(), 1u);
  s->Invalidate("create");
  ASSERT_TRUE(s->Snapshot(Background()).ok());
  ASSERT_TRUE(s->Snapshot(Background()).ok());
  EXPECT_EQ(s->DiscoveryScans(), 2u);
}

TEST_F(SingleFlightTest, ACancelledWaiterGetsTheOlderCatalogAsStale) {
  auto s = gated();
  Result<CatalogSnapshot> first = s->Snapshot(Background());
  ASSERT_TRUE(first.ok());
  s->Invalidate("update");
  gate_.hold = true;
  // The waiter starts the new discovery and waits for it; once the walk is
  // held, its context ends.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread waiter([&] {
    Result<CatalogSnapshot> snap = s->Snapshot(ctx);
    ASSERT_TRUE(snap.ok());
    EXPECT_TRUE(snap->Stale);
    EXPECT_FALSE(snap->Complete);
    EXPECT_EQ(snap->Version, first->Version);
  });
  gate_.WaitEntered(2);
  cancel();
  waiter.join();
  // The discovery goes on for everyone else.
  gate_.Release();
  Result<CatalogSnapshot> now = s->Snapshot(Background());
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(now->Complete);
  EXPECT_GT(now->Version, first->Version);
}

TEST_F(SingleFlightTest, ThreeOutdatedDiscoveriesFail) {
  std::shared_ptr<Store> s = gated();
  Store* raw = s.get();
  gate_.on_enter = [raw] { raw->Invalidate("filesystem changed"); };
  Result<CatalogSnapshot> snap = s->Snapshot(Background());
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().Message(), "skill catalog changed during all three discovery attempts");
  EXPECT_EQ(s->DiscoveryScans(), 3u);
  // With a catalog installed, the same race gives it back as stale.
  gate_.on_enter = nullptr;
  ASSERT_TRUE(s->Snapshot(Background()).ok());
  s->Invalidate("update");
  gate_.on_enter = [raw] { raw->Invalidate("filesystem changed"); };
  Result<CatalogSnapshot> stale = s->Snapshot(Background());
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->Stale);
}

TEST_F(SingleFlightTest, CloseCancelsTheDiscoveryInFlight) {
  auto s = gated();
  gate_.hold = true;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread waiter([&] { EXPECT_FALSE(s->Snapshot(ctx).ok()); });
  gate_.WaitEntered(1);
  cancel();
  waiter.join();
  std::thread closer([&] { s->Close(); });
  gate_.Release();
  closer.join();
  EXPECT_EQ(s->DiscoveryScans(), 1u);
}

}  // namespace
}  // namespace tw::skill
