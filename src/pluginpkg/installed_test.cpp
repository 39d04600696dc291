/*
 * Drives the installed-package list through real files in temporary homes and checks both the
 * returned values and the bytes left on disk. Row builds a list entry and WritePackage builds the
 * package folder it may point at, so a test can make the two disagree on purpose. An Error
 * converts to true on failure, hence ASSERT_FALSE around calls that must succeed. The last test
 * re-runs this binary as two writer processes to check that concurrent changes are all kept.
 */
#include "pluginpkg/installed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::pluginpkg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty root becomes the stored form for an installed copy: Row("a") gets "plugins/a". Rows
// start enabled, so a test wanting a disabled one clears the flag before Upsert.
InstalledPlugin Row(std::string name, std::string root = "") {
  InstalledPlugin r;
  r.name = name;
  r.root = root.empty() ? "plugins/" + name : root;
  r.manifest_kind = "tarnwick";
  r.enabled = true;
  return r;
}

// Writes only the apiVersion and a name, enough for the package to parse. The folder comes from
// rel alone, so it need not match the name.
void WritePackage(const tw::testing::TempDir& dir, std::string_view rel, std::string_view name) {
  dir.WriteFile(std::string(rel) + "/tarnwick-plugin.json",
                R"({"apiVersion": "tarnwick/plugin/v2", "name": ")" + std::string(name) + R"("})");
}

std::vector<std::string> Names(const State& s) {
  std::vector<std::string> out;
  for (const InstalledPlugin& p : s.plugins) out.push_back(p.name);
  return out;
}

TEST(InstalledList, UpsertOnAnEmptyHomeWritesTheFile) {
  tw::testing::TempDir dir;
  const std::string home = dir.Join("data");  // not there yet
  ASSERT_FALSE(Upsert(home, Row("a")));
  // The whole text is compared, which pins the member order and shows that empty optional members
  // such as source and status are left out.
  EXPECT_EQ(dir.ReadFile("data/plugin-packages.json"),
            "{\n  \"version\": 1,\n  \"plugins\": [\n    {\n      \"name\": \"a\",\n      \"root\": \"plugins/a\",\n"
            "      \"manifestKind\": \"tarnwick\",\n      \"enabled\": true\n    }\n  ]\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(StatePath(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(InstalledList, ReadWriteRules) {
  tw::testing::TempDir home;
  LoadResult nothing = LoadInstalled(home.path());
  EXPECT_THAT(nothing.packages, IsEmpty());
  EXPECT_THAT(nothing.warnings, IsEmpty());
  EXPECT_TRUE(fs::is_empty(home.path()));  // no list, no lock file left behind
  Result<State> empty = LoadState(home.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->version, 1);
  EXPECT_THAT(empty->plugins, IsEmpty());
  // A missing row is an error for SetEnabled but a plain removed == false for Remove, and neither
  // call may create the list.
  EXPECT_EQ(SetEnabled(home.path(), "a", false).Message(), R"(plugin "a" is not installed)");
  Result<Removed> none = Remove(home.path(), "a");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->removed);
  EXPECT_FALSE(fs::exists(StatePath(home.path())));

  // No version, rows out of order, keys in another case, a key we do not know.
  home.WriteFile("plugin-packages.json", R"({"PLUGINS": [{"name": "b", "root": "/x/b", "enabled": true, "extra": 1},)"
                                         R"( {"Name": "a", "root": "plugins/a", "status": "disabled_incompatible"}]})");
  // Reading supplies version 1, matches "PLUGINS" and "Name" despite their case, tolerates "extra"
  // and sorts the rows, so index 0 is "a" from here on.
  Result<State> s = LoadState(home.path());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->version, 1);
  EXPECT_THAT(Names(*s), ElementsAre("a", "b"));
  ASSERT_FALSE(SetEnabled(home.path(), "a", true));
  const std::string text = home.ReadFile("plugin-packages.json");
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << text;
  // The quotes matter: "plugins/a" holds no quoted a by itself, so each search lands on the row's
  // name.
  EXPECT_LT(text.find("\"a\""), text.find("\"b\"")) << text;
  s = LoadState(home.path());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->plugins[0].enabled);
  EXPECT_EQ(s->plugins[0].status, "disabled_incompatible");  // left as it was

  // Upsert replaces the whole row.
  InstalledPlugin b = Row("b", "/y/b");
  b.enabled = false;
  ASSERT_FALSE(Upsert(home.path(), b));
  s = LoadState(home.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->plugins[1].root, "/y/b");
  EXPECT_FALSE(s->plugins[1].enabled);
  // The stored row had no manifestKind, so finding one shows that the new row replaced the old as
  // a whole.
  EXPECT_EQ(s->plugins[1].manifest_kind, "tarnwick");

  const std::string before = home.ReadFile("plugin-packages.json");
  // The name is refused before anything is saved, which the byte comparison with the earlier text
  // confirms.
  EXPECT_EQ(Upsert(home.path(), Row("bad name")).Message(), R"(invalid plugin name "bad name")");
  EXPECT_EQ(home.ReadFile("plugin-packages.json"), before);

  Result<Removed> gone = Remove(home.path(), "a");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->removed);
  EXPECT_EQ(gone->row.name, "a");
  s = LoadState(home.path());
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("b"));

  home.WriteFile("plugin-packages.json", "{broken");
  EXPECT_FALSE(LoadState(home.path()).ok());
  // Upsert must fail on a list it cannot decode; starting again from an empty list would wipe out
  // the rows still in the file.
  EXPECT_TRUE(Upsert(home.path(), Row("c")));
  EXPECT_EQ(home.ReadFile("plugin-packages.json"), "{broken");
  LoadResult loaded = LoadInstalled(home.path());
  EXPECT_THAT(loaded.packages, IsEmpty());
  // LoadResult has no error member, so an unreadable list shows up as a single warning.
  ASSERT_EQ(loaded.warnings.size(), 1u);
}

TEST(InstalledList, RootResolution) {
  EXPECT_EQ(ResolveRoot("/h", "plugins/x"), "/h/plugins/x");
  EXPECT_EQ(ResolveRoot("/h", "/opt/x/../y"), "/opt/y");
  // An empty root resolves to the home itself, and in the other direction the home is stored as an
  // absolute path, never as an empty or "." root.
  EXPECT_EQ(ResolveRoot("/h", ""), "/h");
  EXPECT_EQ(RelativeRoot("/h", "/h/plugins/x"), "plugins/x");
  EXPECT_EQ(RelativeRoot("/h", "/h"), "/h");
  EXPECT_EQ(RelativeRoot("/h", "/other/x"), "/other/x");
  // "/h2" begins with the text "/h" but is a sibling folder, so containment has to be decided by
  // whole path elements.
  EXPECT_EQ(RelativeRoot("/h/", "/h2"), "/h2");
  EXPECT_EQ(InstallRoot("/h", "x"), "/h/plugins/x");
  EXPECT_EQ(PluginsDir("/h"), "/h/plugins");
}

TEST(InstalledList, LoadInstalledMarksAndClearsIncompatiblePackages) {
  tw::testing::TempDir home;
  WritePackage(home, "plugins/a", "a");
  WritePackage(home, "plugins/off", "off");
  ASSERT_FALSE(Upsert(home.path(), Row("a")));
  // This row points at a folder that does not exist. As it is disabled, the load must neither warn
  // about it nor mark it.
  InstalledPlugin off = Row("off", "plugins/missing");
  off.enabled = false;
  ASSERT_FALSE(Upsert(home.path(), off));

  LoadResult first = LoadInstalled(home.path());
  EXPECT_THAT(first.warnings, IsEmpty());
  ASSERT_EQ(first.packages.size(), 1u);
  EXPECT_EQ(first.packages[0].installed.name, "a");
  EXPECT_EQ(first.packages[0].package.manifest.name, "a");

  // Moving the folder breaks the package while the row stays as it was; moving it back later is
  // the repair.
  fs::rename(home.Join("plugins/a"), home.Join("plugins/a.moved"));
  LoadResult broken = LoadInstalled(home.path());
  EXPECT_THAT(broken.packages, IsEmpty());
  EXPECT_THAT(broken.warnings,
              ElementsAre("a: disabled_incompatible: no tarnwick-plugin.json, .codex-plugin/plugin.json, or "
                          ".claude-plugin/plugin.json found; remediation: repair or reinstall the plugin"));
  Result<State> s = LoadState(home.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->plugins[0].status, "disabled_incompatible");
  // Marking leaves enabled alone. That is what lets a later load try the row again and clear the
  // status.
  EXPECT_TRUE(s->plugins[0].enabled);
  EXPECT_EQ(s->plugins[1].status, "");  // a disabled row is not looked at

  // The status is saved once: a second load does not write the file again.
  struct stat st1, st2;
  ASSERT_EQ(::stat(StatePath(home.path()).c_str(), &st1), 0);
  LoadResult again = LoadInstalled(home.path());
  EXPECT_EQ(again.warnings.size(), 1u);
  ASSERT_EQ(::stat(StatePath(home.path()).c_str(), &st2), 0);
  // An atomic save puts a new file in place of the old one, so an unchanged inode number shows
  // that nothing was saved.
  EXPECT_EQ(st1.st_ino, st2.st_ino);

  fs::rename(home.Join("plugins/a.moved"), home.Join("plugins/a"));
  LoadResult repaired = LoadInstalled(home.path());
  EXPECT_THAT(repaired.warnings, IsEmpty());
  ASSERT_EQ(repaired.packages.size(), 1u);
  s = LoadState(home.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->plugins[0].status, "");
  EXPECT_EQ(s->plugins[0].status_reason, "");
}

TEST(InstalledList, TheTestLoaderStandsIn) {
  LoadResult canned;
  canned.warnings = {"canned"};
  // The lambda refers to the local canned, so the previous loader has to be put back before this
  // test returns.
  LoadInstalledFunc previous = SetLoadInstalledForTest([&](std::string_view) { return canned; });
  EXPECT_THAT(LoadInstalled("/nowhere").warnings, ElementsAre("canned"));
  SetLoadInstalledForTest(std::move(previous));
  EXPECT_THAT(LoadInstalled("/nowhere").warnings, IsEmpty());
}

// A child process that changes the list many times: its own rows (added,
// then disabled) under a prefix, reading the file between changes.
TW_TEST_HELPER(pluginpkg_list_writer) {
  const std::string& home = args.at(0);
  const std::string& prefix = args.at(1);
  tw::testing::SignalReady();
  // Each round makes two read-modify-write steps, giving the other process many chances to
  // interleave. A failure returns 1, which the parent sees as an unsuccessful exit.
  for (int i = 0; i < 100; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (Error err = Upsert(home, Row(name))) {
      std::fprintf(stderr, "upsert %s: %s\n", name.c_str(), err.Message().c_str());
      return 1;
    }
    if (Error err = SetEnabled(home, name, false)) {
      std::fprintf(stderr, "set enabled %s: %s\n", name.c_str(), err.Message().c_str());
      return 1;
    }
    // This read may fall in the middle of the other process's save; it must still get a complete
    // file, old or new.
    if (Result<State> s = LoadState(home); !s.ok()) {
      std::fprintf(stderr, "load: %s\n", s.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}

TEST(InstalledList, TwoProcessesLoseNoRows) {
  tw::testing::TempDir home;
  // Both children are started before either is waited for, so they can overlap. The prefixes keep
  // their rows apart: a0 to a99 and b0 to b99.
  tw::testing::ChildProcess a = tw::testing::SpawnSelf("pluginpkg_list_writer", {home.path(), "a"});
  tw::testing::ChildProcess b = tw::testing::SpawnSelf("pluginpkg_list_writer", {home.path(), "b"});
  const tw::testing::ExitStatus sa = a.Wait();
  const tw::testing::ExitStatus sb = b.Wait();
  ASSERT_TRUE(sa.success()) << sa.Describe();
  ASSERT_TRUE(sb.success()) << sb.Describe();
  Result<State> s = LoadState(home.path());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Two writers with 100 rows each make 200. A lost update would show as a missing row, or as one
  // still enabled in the loop below.
  ASSERT_EQ(s->plugins.size(), 200u);
  for (const InstalledPlugin& p : s->plugins) EXPECT_FALSE(p.enabled) << p.name;
}

}  // namespace
}  // namespace tw::pluginpkg
