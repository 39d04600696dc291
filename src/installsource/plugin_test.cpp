// Plug-in packages from local folders and local bare repositories standing
// in for GitHub, their installs and removals, marketplaces and uninstall by
// name.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "installsource/internal.h"
#include "installsource/loopback_test.h"
#include "installsource/user_test.h"
#include "pluginpkg/installed.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::installsource {
namespace {

using nlohmann::json;
using testsupport::Sh;
namespace fs = std::filesystem;

// For the shell commands below; s must not contain a single quote itself.
std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// A native manifest with one hook and one MCP server, and optionally a
// runtime.
std::string Manifest(std::string_view name, bool runtime = false, std::string_view version = "1.0.0") {
  // The text stops before the last brace so that runtime can be added as a sibling of contributes;
  // the return closes it. name and version go in unescaped and have to be plain.
  std::string m = Sprintf(R"({"apiVersion":"tarnwick/plugin/v2","name":"%s","version":"%s","description":"D.",)"
                          R"("contributes":{"hooks":{"PreToolUse":[{"match":"bash","command":"bin/check"}]},)"
                          R"("mcpServers":{"srv":{"command":"node","args":["s.js"]}}})",
                          name, version);
  if (runtime) m += R"(,"runtime":{"command":"node","args":["server.js","--stdio"]})";
  return m + "}";
}

// A temporary home, a project folder and local bare repositories. The web address of a source is
// only parsed: its owner and name are joined to the file address of repos, so o/p is cloned from
// repos/o/p.git. home must stay the first member, since the others are built from it in order of
// declaration.
struct PluginFixture {
  testing::TempHome home;
  std::string root = home.Join("work");
  std::string tmp = home.Join("tmp");
  // Clones are made below TMPDIR, which puts them in tmp, where Clones can count them.
  testing::ScopedEnv tmpdir{"TMPDIR", home.Join("tmp")};
  std::string repos = home.Join("repos");

  PluginFixture() {
    fs::create_directories(root);
    fs::create_directories(tmp);
    fs::create_directories(repos);
  }
  // Root, home and hosts in o are always overwritten; the caller's other options stay.
  std::shared_ptr<InstallSourceTool> Tool(Options o = {}) {
    o.root = root;
    o.home = home.home();
    GitHubHosts h;
    h.raw = "http://127.0.0.1:1";
    h.api = "http://127.0.0.1:1";
    h.clone = "file://" + repos;
    o.github = h;
    return std::make_shared<InstallSourceTool>(std::move(o));
  }
  std::string DataHome() const { return home.home() + "/.tarnwick"; }
  // The bare repository repos/o/<name>.git and its work tree src/<name>.
  std::string Work(const std::string& name) const { return home.Join("src/" + name); }
  void InitRepo(const std::string& name) {
    const std::string w = Work(name);
    fs::create_directories(w);
    Sh("git -C " + Quote(w) + " init -q -b main");
    Sh("git init -q --bare --initial-branch=main " + Quote(repos + "/o/" + name + ".git"));
    // Lets a client fetch a commit by id when no branch points at it any more, which
    // checkoutPluginCommit needs after a branch has moved.
    Sh("git -C " + Quote(repos + "/o/" + name + ".git") + " config uploadpack.allowAnySHA1InWant true");
    Sh("git -C " + Quote(w) + " remote add origin " + Quote(repos + "/o/" + name + ".git"));
  }
  void Write(const std::string& name, const std::string& rel, const std::string& body) {
    home.WriteFile("src/" + name + "/" + rel, body);
  }
  // Commits everything and pushes the branch; the new commit.
  std::string Commit(const std::string& name, const std::string& branch = "main") {
    const std::string w = Work(name);
    Sh("git -C " + Quote(w) + " add -A");
    // The identity is given inline so no git configuration of the user is needed, and a commit
    // without changes is allowed.
    Sh("git -C " + Quote(w) + " -c user.name=t -c user.email=t@t.test commit -q -m c --allow-empty");
    // Forced, because one test pushes an unrelated history over main.
    Sh("git -C " + Quote(w) + " push -q -f origin HEAD:" + branch + " 2>&1");
    return Sh("git -C " + Quote(w) + " rev-parse HEAD");
  }
  // The prefix is that of the folder template in pluginSource; an empty list means each clone was
  // removed.
  std::vector<std::string> Clones() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (HasPrefix(e.path().filename().string(), "tarnwick-plugin-")) out.push_back(e.path());
    }
    return out;
  }
};

// A call whose hooks and servers the user allows when asked.
json Call(const InstallSourceTool& t, const json& args) {
  // A failed call gives a null document, so the caller's check of status fails as well.
  auto out = t.Execute(testsupport::Allowing(), args.dump());
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? json::parse(*out) : json();
}

// The texts of pluginPackageAction in the order it adds them: the first for every package, the
// second for links, the third with hooks, the fourth with MCP servers.
const char* kReason1 = "installs a plugin package that can add skills, commands, hooks, and MCP servers";
const char* kReason2 = "links a plugin package from a mutable local directory";
const char* kReason3 = "registers shell hooks that execute during Tarnwick sessions";
const char* kReason4 = "adds MCP servers that can change provider-visible tool schemas";

// Plans a package as a copy and as a link and another with a runtime, then applies the first.
// planLocal returns as soon as a package is accepted, so the .mcp.json and the skill beside the
// manifest must not add actions.
TEST(InstallSourcePlugin, LocalPackagesRiskAndRuntime) {
  PluginFixture f;
  f.home.WriteFile("work/pkg/tarnwick-plugin.json", Manifest("pkg"));
  f.home.WriteFile("work/pkg/.mcp.json", R"({"mcpServers":{"x":{"url":"https://x.test/mcp"}}})");
  f.home.WriteFile("work/pkg/skills/a/SKILL.md", "---\nname: a\ndescription: A.\n---\nA\n");
  auto t = f.Tool();
  // The package wins over its .mcp.json and skills.
  json got = Call(*t, {{"source", f.root + "/pkg"}});
  ASSERT_EQ(got["status"], "planned") << got.dump();
  ASSERT_EQ(got["actions"].size(), 1u);
  const json& a = got["actions"][0];
  EXPECT_EQ(a["action"], "install_plugin_package");
  EXPECT_EQ(a["riskLevel"], "high");
  EXPECT_EQ(a["riskReasons"], json({kReason1, kReason3, kReason4}));
  EXPECT_EQ(a["source"], f.root + "/pkg");
  EXPECT_EQ(a["target"], f.DataHome() + "/plugins/pkg");
  EXPECT_EQ(a["configPath"], f.DataHome() + "/plugin-packages.json");
  EXPECT_EQ(a["hookCount"], 1);
  EXPECT_EQ(a["toolCount"], 1);
  // A local folder has no commit to pin, so the key is left out.
  EXPECT_FALSE(a.contains("commit"));
  json linked = Call(*t, {{"source", f.root + "/pkg"}, {"mode", "link"}});
  EXPECT_EQ(linked["actions"][0]["riskReasons"], json({kReason1, kReason2, kReason3, kReason4}));

  f.home.WriteFile("work/rt/tarnwick-plugin.json", Manifest("rt", true));
  json rt = Call(*t, {{"source", f.root + "/rt"}, {"kind", "plugin"}});
  ASSERT_EQ(rt["status"], "planned") << rt.dump();
  const json& r = rt["actions"][0];
  // Three reasons as for a copy with a hook and a server, and the runtime's as the fourth, at
  // index 3.
  ASSERT_EQ(r["riskReasons"].size(), 4u);
  const std::string reason5 = r["riskReasons"][3];
  EXPECT_NE(reason5.find("(node server.js --stdio)"), std::string::npos) << reason5;
  // The dash is outside ASCII and has to come through the JSON text unchanged.
  EXPECT_NE(reason5.find("\u2014"), std::string::npos) << reason5;
  EXPECT_TRUE(HasPrefix(reason5, "FULL TRUST: declares a runtime process ("));
  EXPECT_EQ(r["runtime"]["fullTrust"], true);
  EXPECT_EQ(r["runtime"]["command"], "node");

  // Applied as a copy: recorded relative to the data home, the folder 0755.
  json applied = Call(*t, {{"source", f.root + "/pkg"}, {"apply", true}});
  ASSERT_EQ(applied["status"], "done") << applied.dump();
  struct stat st{};
  ASSERT_EQ(::stat((f.DataHome() + "/plugins/pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto state = pluginpkg::LoadState(f.DataHome());
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->plugins.size(), 1u);
  EXPECT_EQ(state->plugins[0].root, "plugins/pkg");
  EXPECT_TRUE(state->plugins[0].enabled);
  json again = Call(*t, {{"source", f.root + "/pkg"}, {"apply", true}});
  // Now that the package is listed, a second install needs replace.
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["actions"][0]["error"], "install_source: target already exists: plugin package already exists at " +
                                              f.DataHome() + "/plugins/pkg; retry with replace=true to update it");
  json replaced = Call(*t, {{"source", f.root + "/pkg"}, {"apply", true}, {"replace", true}});
  EXPECT_EQ(replaced["status"], "done") << replaced.dump();
  // Staging names start with a dot, so one found here was left by the three installs above.
  for (const auto& e : fs::directory_iterator(f.DataHome() + "/plugins")) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), ".")) << "left behind: " << e.path();
  }
}

// A package is staged in a hidden install folder and put in place in one
// step, new or replacing, copy or link: what a killed install left (its
// process has ended, or its package was placed but not yet listed) is
// taken away by the next install, a running install's folder stays, and
// nothing else of an install stays beside the package.
TEST(InstallSourcePlugin, InterruptedInstallsLeaveNothingInTheWay) {
  PluginFixture f;
  f.home.WriteFile("work/pkg/tarnwick-plugin.json", Manifest("pkg"));
  f.home.WriteFile("work/pkg/bin/check", "#!/bin/sh\n", 0755);
  const std::string plugins = f.DataHome() + "/plugins";
  // A child that exits at once supplies the id of an ended process. Without waitpid it would stay
  // a zombie and its id would remain in use.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The parent process is alive while the test runs, so a folder with its id looks like that of a
  // running install.
  const std::string running = Sprintf(".pkg.install-%d-Ef34Gh", static_cast<long>(::getppid()));
  // Puts both folders back before each step, since a successful install removes the one of the
  // ended process.
  auto leave = [&] {
    for (const std::string& name : {Sprintf(".pkg.install-%d-Ab12Cd", static_cast<long>(child)), running}) {
      fs::create_directories(plugins + "/" + name);
      std::ofstream(plugins + "/" + name + "/tarnwick-plugin.json") << Manifest("pkg");
    }
  };
  // Sorted because a directory is listed in no fixed order; the name with the dot comes first.
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(plugins)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A package folder the list does not name (a kill after it was placed,
  // before it was listed) does not block the install.
  fs::create_directories(plugins + "/pkg");
  std::ofstream(plugins + "/pkg/tarnwick-plugin.json") << Manifest("pkg");
  auto t = f.Tool();
  struct Step {
    std::string mode;
    bool replace;
    bool link;
  };
  // In turn: a copy over the unlisted folder, a copy over a copy, a link over a copy and a copy
  // over a link.
  const Step steps[] = {{"copy", false, false}, {"copy", true, false}, {"link", true, true}, {"copy", true, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode + (s.replace ? " replacing" : ""));
    leave();
    json got = Call(*t, {{"source", f.root + "/pkg"}, {"mode", s.mode}, {"replace", s.replace}, {"apply", true}});
    ASSERT_EQ(got["status"], "done") << got.dump();
    EXPECT_EQ(entries(), (std::vector<std::string>{running, "pkg"}));
    EXPECT_EQ(fs::is_symlink(plugins + "/pkg"), s.link);
    EXPECT_TRUE(fs::exists(plugins + "/pkg/bin/check"));
  }
  json again = Call(*t, {{"source", f.root + "/pkg"}, {"apply", true}});
  EXPECT_EQ(again["status"], "failed") << "a listed package is replaced only when asked";
}

// Follows one repository from the plan to removal while its history changes: planned at the first
// commit, applied after main has moved, refused once that commit can no longer be fetched.
TEST(InstallSourcePlugin, GitHubClonesPinnedCommitsAndRemoval) {
  PluginFixture f;
  f.InitRepo("p");
  f.Write("p", "tarnwick-plugin.json", Manifest("p", false, "1.0.0"));
  const std::string c1 = f.Commit("p");
  // dev holds the package only under sub/.
  Sh("git -C " + Quote(f.Work("p")) + " checkout -q -b dev");
  // dev starts from main and keeps the manifest of p at its root, so the name subpkg below shows
  // that the sub folder was read and not the root.
  f.Write("p", "sub/tarnwick-plugin.json", Manifest("subpkg"));
  f.Commit("p", "dev");
  // Commit pushes whatever HEAD is to the named branch, so the work tree has to be back on main
  // for the later commits.
  Sh("git -C " + Quote(f.Work("p")) + " checkout -q main");
  auto t = f.Tool();

  json planned = Call(*t, {{"source", "https://github.com/o/p"}, {"kind", "plugin"}});
  ASSERT_EQ(planned["status"], "planned") << planned.dump();
  EXPECT_EQ(planned["actions"][0]["commit"], c1);
  EXPECT_EQ(planned["actions"][0]["name"], "p");
  EXPECT_TRUE(f.Clones().empty());
  // The part after tree is split into the branch dev and the folder sub.
  json sub = Call(*t, {{"source", "https://github.com/o/p/tree/dev/sub"}, {"kind", "plugin"}});
  ASSERT_EQ(sub["status"], "planned") << sub.dump();
  EXPECT_EQ(sub["actions"][0]["name"], "subpkg");
  // A link to a clone is refused: outside home and project as usual, and
  // inside the home too (it would outlive the clone).
  const json link_args = {{"source", "https://github.com/o/p"}, {"kind", "plugin"}, {"mode", "link"}, {"apply", true}};
  json link = Call(*t, link_args);
  EXPECT_EQ(link["status"], "failed") << link.dump();
  EXPECT_TRUE(
      HasPrefix(link["actions"][0]["error"].get<std::string>(),
                "install_source: link target escapes skill roots: plugin source " + f.tmp + "/tarnwick-plugin-"))
      << link.dump();
  {
    // With TMPDIR inside the home the clone lies in an allowed place, so the refusal has to come
    // from the rule on temporary clones. The old TMPDIR returns at the end of the block.
    fs::create_directories(f.home.home() + "/tmp");
    testing::ScopedEnv inside("TMPDIR", f.home.home() + "/tmp");
    json home_link = Call(*t, link_args);
    EXPECT_EQ(home_link["actions"][0]["error"],
              "install_source: link target escapes skill roots: plugin source "
              "https://github.com/o/p is a temporary clone; install it with mode=copy");
  }
  // symlink_status does not follow links, so a dangling link would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.DataHome() + "/plugins/p")));
  json git_prefix = Call(*t, {{"source", "git:github.com/o/p"}, {"kind", "plugin"}});
  EXPECT_EQ(git_prefix["actions"][0]["commit"], c1) << git_prefix.dump();

  // The branch moves after planning: applying the planned action installs
  // and records the planned commit.
  Request req;
  // plan and apply are called directly so that the action can be held while a new commit is
  // pushed.
  req.kind = "plugin";
  req.mode = "copy";
  req.source = "https://github.com/o/p";
  auto plan = t->plan(Background(), req, nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  Action action = plan->actions[0];
  f.Write("p", "tarnwick-plugin.json", Manifest("p", false, "2.0.0"));
  const std::string c2 = f.Commit("p");
  ASSERT_NE(c1, c2);
  ASSERT_FALSE(t->apply(Background(), action, req));
  auto state = pluginpkg::LoadState(f.DataHome());
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->plugins.size(), 1u);
  EXPECT_EQ(state->plugins[0].commit, c1);
  EXPECT_EQ(state->plugins[0].version, "1.0.0");
  // The copied manifest is read as well, since the record alone would not show which files were
  // installed.
  EXPECT_NE(f.home.ReadFile("home/.tarnwick/plugins/p/tarnwick-plugin.json").find("\"1.0.0\""), std::string::npos);
  EXPECT_TRUE(f.Clones().empty());

  // The approved commit is gone from the remote: refused, disk unchanged.
  Sh("git -C " + Quote(f.Work("p")) + " checkout -q --orphan fresh");
  // fresh has no parent, so the forced push below leaves the earlier commits outside main's
  // history.
  f.Write("p", "tarnwick-plugin.json", Manifest("p", false, "3.0.0"));
  const std::string c3 = f.Commit("p");
  const std::string bare = f.repos + "/o/p.git";
  // The first commit is still reachable from dev and possibly from reflogs; both must go before gc
  // with prune=now deletes it.
  Sh("git -C " + Quote(bare) + " update-ref -d refs/heads/dev");
  Sh("git -C " + Quote(bare) + " reflog expire --expire=now --all && git -C " + Quote(bare) + " gc -q --prune=now");
  const std::string list_before = f.home.ReadFile("home/.tarnwick/plugin-packages.json");
  Action stale = action;
  stale.warnings.clear();
  // Without replace the existing package could be the cause of the refusal instead of the lost
  // commit.
  req.replace = true;
  Error refused = t->apply(Background(), stale, req);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(HasPrefix(refused.Message(),
                        "install_source: host denied the install: plugin source changed since the approved plan "
                        "(approved commit " +
                            c1 + ", found " + c3 + ") and the approved snapshot could not be restored: "))
      << refused.Message();
  // The list is compared byte for byte, and the installed copy must still be version 1.0.0.
  EXPECT_EQ(f.home.ReadFile("home/.tarnwick/plugin-packages.json"), list_before);
  EXPECT_NE(f.home.ReadFile("home/.tarnwick/plugins/p/tarnwick-plugin.json").find("\"1.0.0\""), std::string::npos);
  EXPECT_TRUE(f.Clones().empty());

  // Removing the copy deletes its folder; removing a name that is not
  // installed changes nothing.
  json removed = Call(*t, {{"op", "uninstall"}, {"name", "p"}});
  ASSERT_EQ(removed["status"], "done") << removed.dump();
  EXPECT_EQ(removed["scope"], "global");
  EXPECT_EQ(removed["actions"][0]["action"], "remove_plugin_package");
  EXPECT_FALSE(fs::exists(f.DataHome() + "/plugins/p"));
}

// Covers a linked package from install to removal; only the link and its record may go, not the
// folder it points to.
TEST(InstallSourcePlugin, LinksAreReplacedSafelyAndRemovedWithTheirRecord) {
  PluginFixture f;
  f.home.WriteFile("work/lp/tarnwick-plugin.json", Manifest("lp"));
  auto t = f.Tool();
  json linked = Call(*t, {{"source", f.root + "/lp"}, {"mode", "link"}, {"apply", true}});
  ASSERT_EQ(linked["status"], "done") << linked.dump();
  const std::string link = f.DataHome() + "/plugins/lp";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), f.root + "/lp");

  // A link that cannot be made leaves the old entry in place.
  Error bad = t->replaceSymlink(link, "/" + std::string(5000, 'a'), true);
  // The target of 5001 characters exceeds the usual Linux path limit of 4096, so no link can be
  // made for it.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), f.root + "/lp");
  // The failed attempt must not leave a temporary name beside the old link.
  for (const auto& e : fs::directory_iterator(f.DataHome() + "/plugins")) {
    EXPECT_EQ(e.path().filename(), "lp") << "left behind: " << e.path();
  }

  json removed = Call(*t, {{"op", "uninstall"}, {"name", "lp"}});
  ASSERT_EQ(removed["status"], "done") << removed.dump();
  // exists on the path itself would follow the link; this asks for the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(f.root + "/lp/tarnwick-plugin.json"));
}

// Without a scope the project is searched first and a match there ends the search, so the global
// skill of the same name survives. The last part then removes three kinds from the global scope in
// one call.
TEST(InstallSourceUninstall, ScopesShieldAndNothingFound) {
  PluginFixture f;
  const std::string skill = "---\nname: dup\ndescription: D.\n---\nD\n";
  f.home.WriteFile("work/.tarnwick/skills/dup/SKILL.md", skill);
  f.home.WriteFile("home/.tarnwick/skills/dup/SKILL.md", skill);
  auto t = f.Tool();
  json got = Call(*t, {{"op", "uninstall"}, {"name", "dup"}});
  ASSERT_EQ(got["status"], "done") << got.dump();
  EXPECT_EQ(got["scope"], "project");
  EXPECT_EQ(got["name"], "dup");
  EXPECT_EQ(got["next"], "Removed.");
  EXPECT_FALSE(fs::exists(f.root + "/.tarnwick/skills/dup"));
  EXPECT_TRUE(fs::exists(f.DataHome() + "/skills/dup/SKILL.md"));

  json none = Call(*t, {{"op", "uninstall"}, {"name", "nothing"}});
  EXPECT_EQ(none["status"], "blocked");
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["scope"], "project/global");
  EXPECT_TRUE(none["actions"].is_null());
  EXPECT_EQ(none["next"], "No installed skill or MCP server matched that name in the chosen scope.");
  EXPECT_EQ(none["kinds"], json({{"skill", 0}, {"mcp", 0}, {"plugin", 0}}));

  // A skill, an MCP server and a plug-in of one name in the global scope.
  f.home.WriteFile("home/.tarnwick/config.toml",
                   "[[plugins]]\nname = \"dup\"\ntype = \"http\"\nurl = \"https://d.test/mcp\"\n");
  // Only the record is written; plugins/dup has no folder on disk, and the removal must still
  // succeed.
  pluginpkg::InstalledPlugin row;
  row.name = "dup";
  row.root = "plugins/dup";
  row.enabled = true;
  ASSERT_FALSE(pluginpkg::Upsert(f.DataHome(), row));
  json all = Call(*t, {{"op", "uninstall"}, {"name", "dup"}, {"scope", "global"}});
  ASSERT_EQ(all["status"], "done") << all.dump();
  EXPECT_EQ(all["kind"], "mixed");
  EXPECT_EQ(all["kinds"], json({{"skill", 1}, {"mcp", 1}, {"plugin", 1}}));
  EXPECT_EQ(all["actions"][1]["transport"], "http");
  EXPECT_EQ(f.home.ReadFile("home/.tarnwick/config.toml").find("dup"), std::string::npos);
}

// Calls planClaudeMarketplace on a plain folder, with no clone of the catalog. Its entries meet
// three fates: a path that escapes fails the whole plan, an unsupported source is skipped with a
// warning, and a supported one becomes an action.
TEST(InstallSourceMarketplace, CatalogRulesPinsAndWarnings) {
  PluginFixture f;
  auto t = f.Tool();
  const std::string dir = f.home.Join("market");
  auto write_catalog = [&](const json& c) { f.home.WriteFile("market/.claude-plugin/marketplace.json", c.dump()); };
  // Owner o, repository m, no ref and no path; the missing ref appears as main in the expected
  // source.
  GitHubRepoSource src{"o", "m", "", ""};
  // Returns the warnings beside the result, since they are checked when the plan fails too. abc is
  // passed as the commit of the catalog, and an entry with a relative path takes it over.
  auto plan = [&](const std::string& name = "", bool apply = false) {
    Request req;
    req.kind = "plugin";
    req.mode = "copy";
    req.name = name;
    req.apply = apply;
    std::vector<std::string> warnings;
    auto got = t->planClaudeMarketplace(Background(), dir, "abc", req, src, &warnings);
    return std::make_pair(std::move(got), warnings);
  };

  json many = {{"name", "m"}, {"plugins", json::array()}};
  // Each entry is also invalid by itself; the empty warnings below show that the limit is applied
  // before the entries are judged.
  for (int i = 0; i < 65; ++i) many["plugins"].push_back({{"name", "bad name"}, {"source", 7}});
  write_catalog(many);
  auto [too_many, w0] = plan();
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), ".claude-plugin/marketplace.json contains 65 plugins; limit is 64");
  EXPECT_TRUE(w0.empty());

  f.home.WriteFile("market/plugins/foo/.claude-plugin/plugin.json", R"({"name":"foo","skills":"./skills"})");
  f.home.WriteFile("market/plugins/foo/skills/s/SKILL.md", "---\nname: s\ndescription: S.\n---\nS\n");
  write_catalog({{"name", "m"},
                 {"plugins", {{{"name", "foo"}, {"source", "./plugins/foo"}}, {{"name", "up"}, {"source", "../x"}}}}});
  auto [escape, w1] = plan();
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().Message(),
            R"(plugin "up": source "../x" escapes or does not identify a plugin subdirectory)");

  // pluginRoot and ./foo join to plugins/foo. ext has a plain address and nos has no source, so
  // both are skipped.
  write_catalog({{"name", "m"},
                 {"metadata", {{"pluginRoot", "plugins"}}},
                 {"plugins",
                  {{{"name", "foo"}, {"source", "./foo"}},
                   {{"name", "ext"}, {"source", "https://github.com/o/ext"}},
                   {{"name", "nos"}}}}});
  auto [mixed, w2] = plan();
  ASSERT_TRUE(mixed.ok()) << mixed.error().Message();
  ASSERT_EQ(mixed->actions.size(), 1u);
  EXPECT_EQ(mixed->actions[0].source, "https://github.com/o/m/tree/main/plugins/foo");
  EXPECT_EQ(mixed->actions[0].commit, "abc");
  EXPECT_EQ(
      w2,
      (std::vector<std::string>{
          R"(skipped Claude marketplace plugin "ext": external source "https://github.com/o/ext" must use a pinned URL object)",
          R"(skipped Claude marketplace plugin "nos": object source is not a pinned GitHub URL)"}));
  // Asking for a skipped entry by name turns its warning into an error.
  auto [named, w3] = plan("ext");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().Message(),
            R"(marketplace plugin "ext": external source "https://github.com/o/ext" must use a pinned URL object)");

  // A null source is an empty path, not a missing one.
  write_catalog({{"name", "m"}, {"plugins", {{{"name", "n"}, {"source", nullptr}}}}});
  auto [null_source, wn] = plan();
  // Unlike nos above, which has no source key and is only skipped, this one fails the plan.
  ASSERT_FALSE(null_source.ok());
  EXPECT_EQ(null_source.error().Message(), R"(plugin "n": source is empty)");

  // Every entry skipped: the error, and the warnings sorted without repeats.
  write_catalog({{"name", "m"},
                 {"plugins",
                  {{{"name", "b"}, {"source", 1}},
                   {{"name", "a"}, {"source", "git@github.com:o/a"}},
                   {{"name", ""}, {"source", "x"}},
                   {{"name", ""}, {"source", "y"}}}}});
  auto [skipped, w4] = plan();
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().Message(), ".claude-plugin/marketplace.json contains no supported plugins");
  // b is listed first but sorts after a, and the two entries without a name share one warning.
  EXPECT_EQ(
      w4,
      (std::vector<std::string>{
          "skipped Claude marketplace entry with an empty name",
          R"(skipped Claude marketplace plugin "a": external source "git@github.com:o/a" must use a pinned URL object)",
          R"(skipped Claude marketplace plugin "b": object source is not a pinned GitHub URL)"}));

  // A pinned source in upper case matches the clone's tip and is recorded
  // lower case; applied, the clone is kept until the action is released.
  f.InitRepo("pin");
  f.Write("pin", ".claude-plugin/plugin.json", R"({"name":"pin","skills":"./skills"})");
  f.Write("pin", "skills/s/SKILL.md", "---\nname: s\ndescription: S.\n---\nS\n");
  const std::string sha = f.Commit("pin");
  write_catalog(
      {{"name", "m"},
       {"plugins",
        {{{"name", "pin"},
          {"source", {{"source", "url"}, {"url", "https://github.com/o/pin"}, {"sha", ToUpperASCII(sha)}}}}}}});
  // With apply set the clone of pin outlives the plan, hence the count of 1 below.
  auto [pinned, w5] = plan("", true);
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  EXPECT_EQ(pinned->actions[0].commit, sha);
  EXPECT_EQ(f.Clones().size(), 1u);
  Request req;
  req.mode = "copy";
  ASSERT_FALSE(t->apply(Background(), pinned->actions[0], req));
  // Runs the cleanup held by the action, which removes the clone.
  cleanupActionResources(pinned->actions);
  EXPECT_TRUE(f.Clones().empty());
  auto state = pluginpkg::LoadState(f.DataHome());
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->plugins.size(), 1u);
  EXPECT_EQ(state->plugins[0].commit, sha);
  // The same catalog without apply: the clone is gone when the plan returns.
  auto [planned_only, w6] = plan();
  ASSERT_TRUE(planned_only.ok());
  EXPECT_TRUE(f.Clones().empty());
}

}  // namespace
}  // namespace tw::installsource
