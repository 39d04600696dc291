#include "mcplaunch/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/crypto.h"
#include "mcplaunch/fingerprint.h"
#include "testing/temp_home.h"

namespace tw::mcplaunch {
namespace {

TEST(LaunchStoreTest, GrantsKeepFirstCreationAndMatchTheirKeyOnly) {
  tw::testing::TempDir dir;
  dir.WriteFile("ws/a/x", "");
  dir.WriteFile("ws/b/x", "");
  Manager m(StatePath(dir.path()), WorkspaceFingerprint(dir.Join("ws/a")));
  Manager other(StatePath(dir.path()), WorkspaceFingerprint(dir.Join("ws/b")));
  const std::string d1(64, '1'), d2(64, '2');

  ASSERT_FALSE(m.Authorize("fs", "project_mcp_json", d1));
  auto first = m.Load();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->LaunchGrants.size(), 1u);
  Timestamp created = first->LaunchGrants[0].CreatedAt;
  ASSERT_FALSE(m.Authorize(" fs ", "project_mcp_json", d2));

  auto st = m.Load();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->LaunchGrants.size(), 1u);
  EXPECT_EQ(st->LaunchGrants[0].IdentityDigest, d2);
  EXPECT_EQ(st->LaunchGrants[0].CreatedAt, created);
  EXPECT_EQ(st->LaunchGrants[0].WorkspaceFingerprint, m.WorkspaceFingerprint());

  struct Case {
    const Manager* m;
    std::string source, digest;
    bool authorized, changed;
  } cases[] = {
      {&m, "project_mcp_json", d2, true, false},
      {&m, "project_mcp_json", d1, false, true},
      {&m, "user_config", d2, false, false},
      {&other, "project_mcp_json", d2, false, false},
  };
  for (const Case& c : cases) {
    auto got = c.m->LaunchAuthorized("fs", c.source, c.digest);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->authorized, c.authorized) << c.source << " " << c.digest;
    EXPECT_EQ(got->changed, c.changed) << c.source << " " << c.digest;
  }

  // The file's bytes: keys in table order, UTC "Z", 0600.
  const std::string raw = dir.ReadFile("mcp-security.json");
  const std::string stamp = created.value.FormatRFC3339Nano();
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(raw, "{\n  \"version\": 1,\n  \"launch_grants\": [\n    {\n      \"workspace_fingerprint\": \"" +
                     m.WorkspaceFingerprint() +
                     "\",\n      \"server\": \"fs\",\n      \"config_source\": \"project_mcp_json\",\n"
                     "      \"identity_fingerprint\": \"" +
                     d2 + "\",\n      \"created_at\": \"" + stamp + "\"\n    }\n  ]\n}\n");
  struct stat sb{};
  ASSERT_EQ(::stat(dir.Join("mcp-security.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_NE(::access(dir.Join("mcp-security.json.lock").c_str(), F_OK), 0);

  // Revoke drops this workspace's grants of every source, keeps locks.
  ASSERT_FALSE(other.Authorize("fs", "project_mcp_json", d1));
  ASSERT_FALSE(m.Authorize("fs", "user_config", d1));
  ASSERT_FALSE(m.PutLauncherLock({"fs", "", std::string(64, 'a'), "pkg@1.0.0", std::string(64, 'b'), {}}));
  ASSERT_FALSE(m.Revoke("fs"));
  st = m.Load();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->LaunchGrants.size(), 1u);
  EXPECT_EQ(st->LaunchGrants[0].WorkspaceFingerprint, other.WorkspaceFingerprint());
  EXPECT_EQ(st->LauncherLocks.size(), 1u);
}

TEST(LaunchStoreTest, ValidationAndDamagedFiles) {
  tw::testing::TempDir dir;
  Manager m(StatePath(dir.path()), "");
  EXPECT_EQ(m.Authorize("fs", " ", "d").Message(),
            "MCP launch authorization requires server, config source, and identity");
  EXPECT_EQ(m.PutLauncherLock({"fs", "", "loc", "", "c", {}}).Message(), "incomplete MCP launcher lock");
  EXPECT_NE(::access(dir.Join("mcp-security.json").c_str(), F_OK), 0);

  Manager none("", "");
  EXPECT_EQ(none.Authorize("a", "b", "c").Message(), "MCP launch authorization state path is unavailable");
  auto empty = none.Load();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Version, 1);

  // A hand-written file with a repeated key reads as one grant: the later
  // content with the earlier creation time.
  dir.WriteFile("mcp-security.json",
                R"({"version":1,"extra":true,"launch_grants":[
  {"server":"z","config_source":"s","identity_fingerprint":"z1","created_at":"2026-01-01T00:00:00Z"},
  {"server":"fs","config_source":"s","identity_fingerprint":"one","created_at":"2026-01-02T03:04:05.5Z"},
  {"server":"fs","config_source":"s","identity_fingerprint":"two","created_at":"2026-02-01T00:00:00Z"}]})");
  auto st = m.Load();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_EQ(st->LaunchGrants.size(), 2u);
  EXPECT_EQ(st->LaunchGrants[0].Server, "fs");
  EXPECT_EQ(st->LaunchGrants[0].IdentityDigest, "two");
  EXPECT_EQ(st->LaunchGrants[0].CreatedAt.value.FormatRFC3339Nano(), "2026-01-02T03:04:05.5Z");

  // A newer version is never overwritten.
  const std::string newer = R"({"version":2})";
  dir.WriteFile("mcp-security.json", newer);
  EXPECT_EQ(m.Load().error().Message(), "unsupported MCP launch authorization state version 2");
  EXPECT_EQ(m.Authorize("a", "b", "c").Message(), "unsupported MCP launch authorization state version 2");
  EXPECT_EQ(dir.ReadFile("mcp-security.json"), newer);
  dir.WriteFile("mcp-security.json", "{");
  EXPECT_EQ(m.Load().error().Message().rfind("parse MCP launch authorization state: ", 0), 0u);

  // Without a workspace the key is left out.
  dir.WriteFile("mcp-security.json", "");
  ::unlink(dir.Join("mcp-security.json").c_str());
  ASSERT_FALSE(m.Authorize("a", "b", "c"));
  EXPECT_EQ(dir.ReadFile("mcp-security.json").find("workspace_fingerprint"), std::string::npos);
}

TEST(LaunchStoreTest, LockFileOfALiveOwnerTimesOutAndADeadOnesIsTakenOver) {
  tw::testing::TempDir dir;
  Manager m(StatePath(dir.path()), "");
  ASSERT_FALSE(m.Authorize("a", "b", "c"));
  const std::string before = dir.ReadFile("mcp-security.json");
  const std::string lock = dir.Join("mcp-security.json.lock");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  dir.WriteFile("mcp-security.json.lock", std::to_string(child) + " 00112233445566778899aabbccddeeff\n", 0600);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Authorize("x", "b", "c").Message(), "timed out waiting for MCP authorization state lock");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(dir.ReadFile("mcp-security.json"), before);
  // Old but alive: still waited for.
  struct timeval old[2] = {{::time(nullptr) - 31, 0}, {::time(nullptr) - 31, 0}};
  ASSERT_EQ(::utimes(lock.c_str(), old), 0);
  EXPECT_EQ(m.Authorize("x", "b", "c").Message(), "timed out waiting for MCP authorization state lock");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // 31 s old, owner gone: taken over at once.
  ASSERT_EQ(::utimes(lock.c_str(), old), 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.Authorize("x", "b", "c"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(::access(lock.c_str(), F_OK), 0);
  // Content without a process number counts as dead too.
  dir.WriteFile("mcp-security.json.lock", "garbage\n", 0600);
  ASSERT_EQ(::utimes(lock.c_str(), old), 0);
  EXPECT_FALSE(m.Revoke("x"));
}

TEST(LaunchStoreTest, ConcurrentWritersLoseNothing) {
  tw::testing::TempDir dir;
  Manager a(StatePath(dir.path()), "wa"), b(StatePath(dir.path()), "wb");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Manager& m = i % 2 ? a : b;
      EXPECT_FALSE(m.Authorize("s" + std::to_string(i), "src", "d"));
    });
  }
  for (auto& t : threads) t.join();
  auto st = a.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->LaunchGrants.size(), 8u);
}

TEST(LaunchIdentityTest, DigestOfTheFixedEncoding) {
  ProjectLaunchIdentity id;
  id.Server = " fs ";
  id.Transport = "STDIO";
  id.CommandPath = "/usr/bin/../bin/env";
  id.CommandSHA256 = "abc";
  id.Args = {"<a&b>", "é/x"};
  id.Dir = "/tmp/";
  id.URL = " ";
  id.EnvKeys = {" B", "A", "A", ""};
  id.HeaderKeys = {"X-Key", "x-key"};
  id.LauncherDigest = "L";
  const std::string want =
      R"({"Server":"fs","Transport":"stdio","CommandPath":"/usr/bin/env","CommandSHA256":"abc","Dir":"/tmp","URL":"",)"
      R"("Args":["\u003ca\u0026b\u003e","é/x"],"EnvKeys":["A","B"],"HeaderKeys":["x-key"],"LauncherDigest":"L"})";
  auto got = ProjectLaunchIdentityDigest(id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Sha256Hex(want));

  ProjectLaunchIdentity a, b;
  b.Args = {""};
  EXPECT_NE(*ProjectLaunchIdentityDigest(a), *ProjectLaunchIdentityDigest(b));
  a.Transport = "streamable_http";
  b = a;
  b.Transport = "HTTP ";
  EXPECT_EQ(*ProjectLaunchIdentityDigest(a), *ProjectLaunchIdentityDigest(b));
  b.EnvValueDigests["PATH"] = DigestText("/bin");
  EXPECT_NE(*ProjectLaunchIdentityDigest(a), *ProjectLaunchIdentityDigest(b));

  LauncherLock l{"s", "w", "l", "v", "c", {}};
  EXPECT_EQ(LauncherLockFingerprint(l),
            Sha256Hex(R"({"Server":"s","Workspace":"w","Locator":"l","ResolvedVersion":"v","ContentSHA256":"c"})"));
}

TEST(LaunchIdentityTest, CachedFileDigestFollowsTheFile) {
  tw::testing::TempDir dir;
  dir.WriteFile("exe", "one");
  EXPECT_EQ(*CachedFileSHA256(dir.Join("exe")), Sha256Hex("one"));
  EXPECT_EQ(*CachedFileSHA256(dir.Join("exe")), Sha256Hex("one"));
  dir.WriteFile("exe", "two!");
  EXPECT_EQ(*CachedFileSHA256(dir.Join("exe")), Sha256Hex("two!"));
  // Same size, new bytes, an older modification time: the change time
  // still tells.
  dir.WriteFile("exe", "six!");
  struct timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimes(dir.Join("exe").c_str(), old), 0);
  EXPECT_EQ(*CachedFileSHA256(dir.Join("exe")), Sha256Hex("six!"));
  EXPECT_FALSE(CachedFileSHA256(dir.Join("gone")).ok());
}

TEST(LaunchStoreTest, ForWorkspaceIsOneManagerPerPair) {
  tw::testing::TempDir dir;
  dir.WriteFile("ws/x", "");
  auto a = ForWorkspace(dir.path(), dir.Join("ws"));
  auto b = ForWorkspace(dir.path(), dir.Join("ws/."));
  auto c = ForWorkspace(dir.path(), "");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->Path(), dir.Join("mcp-security.json"));
  EXPECT_EQ(c->WorkspaceFingerprint(), "");
  EXPECT_EQ(StatePath(" "), "");
}

}  // namespace
}  // namespace tw::mcplaunch
