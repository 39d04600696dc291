/*
 * Checks the rules that decide whether a file tool may touch a path: write roots, the session-data
 * guard, approval for managed config files, read refusals, path aliases, and the binding of a live
 * root set to tools. Most tests build a temporary tree, often with symbolic links, and ask one
 * check for a verdict. The write checks return an Error that is false when the write is allowed,
 * while the read checks return true when the read is refused. The sensitive-file switch and the
 * registered host secret paths are shared by the whole process, so the tests that change them
 * leave the switch off and the registry reset.
 */
#include "tool/builtin/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "sandbox/writable_roots.h"
#include "secrets/host_paths.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"
#include "tool/builtin/file_tools.h"

namespace tw::tool::builtin {
namespace {

// The true marks the result as confined, so even an empty list confines. A default WriteRoots{}
// lacks the mark and lets every path through, as a later test shows.
WriteRoots roots(std::vector<std::string> dirs) {
  return {std::move(dirs), true};
}

// Neither new nor deeper.txt exists, so the whole path cannot be resolved at once. The check must
// follow the link in the part that exists and carry the missing tail along. A comparison of the
// text alone would accept p, since it starts with the workspace path.
TEST(ConfineTest, NewFileThroughOutwardLinkIsRefused) {
  testing::TempDir ws, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), ws.Join("out").c_str()), 0);
  const std::string p = ws.Join("out/new/deeper.txt");
  Error err = confine(roots({ws.path()}), p);
  // The message quotes the path as the caller gave it, not the place the link leads to, and lists
  // the roots so that the caller can pick another path.
  EXPECT_EQ(err.Message(), "path \"" + p + "\" is outside the writable roots (writes are confined to " + ws.path() +
                               "); write inside the workspace or a configured allow_write root, or widen [sandbox] "
                               "workspace_root / allow_write in tarnwick.toml");
  // Missing parents are no ground for refusal by themselves; with no outward link on the way, a
  // new file at the same depth is allowed.
  EXPECT_FALSE(confine(roots({ws.path()}), ws.Join("missing/dir/f.txt")));
}

TEST(ConfineTest, LinkedRootCaseAndEmptyRoots) {
  testing::TempDir base;
  ::mkdir(base.Join("real").c_str(), 0755);
  ASSERT_EQ(::symlink(base.Join("real").c_str(), base.Join("link").c_str()), 0);
  // The root is given as the link and comes back as the directory behind it, so later comparisons
  // have both sides in resolved form.
  const std::vector<std::string> real = realRoots({base.Join("link")});
  ASSERT_EQ(real, std::vector<std::string>{base.Join("real")});
  // The path still goes through the link while the root is stored as base/real; it passes only
  // because the path is resolved before it is compared.
  EXPECT_FALSE(confine(roots(real), base.Join("link/a.txt")));
  EXPECT_TRUE(confine(roots(real), base.Join("REAL/a.txt")));  // case-sensitive
  EXPECT_FALSE(confine(WriteRoots{}, "/anywhere/at/all"));     // nothing configured, nothing bound
  // Containment is judged by whole path elements. "..x" is an ordinary name and not a step to the
  // parent, and "/a/bc" shares the text "/a/b" but is a sibling of that directory.
  EXPECT_TRUE(within("/a/b", "/a/b/..x"));
  EXPECT_FALSE(within("/a/b", "/a/bc"));
  // The folding variant ignores case in every element: "/A/b" holds "/a/B/c" although two letters
  // differ.
  EXPECT_TRUE(withinFold("/A/b", "/a/B/c"));
}

TEST(ConfineTest, BoundSetWithoutRootsRefusesEveryWrite) {
  testing::TempDir ws, other;
  // The live set grants only ws. Restricting it to other leaves no root common to both, which
  // gives a set that is bound but empty.
  auto set = sandbox::NewWritableRootSet({ws.path()});
  std::shared_ptr<sandbox::WritableRootSet> empty = sandbox::CloneRestricted(set.get(), {other.path()});
  // ws is also passed as a configured root, and still the result has no directories: a bound set
  // replaces the configured roots, so a restricted set cannot regain them by falling back.
  const WriteRoots r = effectiveWriteRoots(Background(), empty.get(), {ws.path()});
  // The flag tells "bound, nothing granted" from "nothing configured". Both have an empty list,
  // but the first refuses every write and the second allows them.
  EXPECT_TRUE(r.confined);
  EXPECT_TRUE(r.dirs.empty());
  Error err = confine(r, ws.Join("f.txt"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no writable root is granted"), std::string::npos) << err.Message();
  // The live set decides over the configured roots.
  EXPECT_FALSE(confine(effectiveWriteRoots(Background(), set.get(), {}), ws.Join("f.txt")));
}

TEST(ConfineTest, PerCallRootsWidenConfiguredRoots) {
  testing::TempDir ws, extra;
  // The extra root travels in the context, so it holds for calls made with ctx and changes no
  // shared root list.
  Context ctx = sandbox::WithPerCallWriteRoots(Background(), {extra.path()});
  const WriteRoots r = effectiveWriteRoots(ctx, nullptr, {ws.path()});
  // Configured roots come first and the per-call ones are appended; the vector comparison pins
  // that order too.
  EXPECT_EQ(r.dirs, (std::vector<std::string>{ws.path(), extra.path()}));
  EXPECT_FALSE(confine(r, extra.Join("x")));
  // The same path without that context is refused, which shows that the grant did not outlive the
  // call it was made for.
  EXPECT_TRUE(confine(effectiveWriteRoots(Background(), nullptr, {ws.path()}), extra.Join("x")));
}

TEST(SessionDataGuardTest, ProtectedAreas) {
  testing::TempDir state;
  const std::string s = state.path();
  const SessionDataGuard g = NewSessionDataGuard(s, {});
  struct Case {
    std::string rel;
    bool refused;
  };
  // The pairs sit close to each other on purpose. "Sessions/x" is refused although its case
  // differs, desktop-tabs.json is refused while desktop-data is not, and under projects/p the
  // marker file and sessions are refused while notes.md stays writable.
  for (const Case& c : std::vector<Case>{{"Sessions/x", true},
                                         {"sessions", true},
                                         {"desktop-tabs.json", true},
                                         {"desktop-data/notes.txt", false},
                                         {"crash-pending.json", true},
                                         {"projects/p/.workspace-root", true},
                                         {"projects/p/sessions/y", true},
                                         {"projects/p/notes.md", false},
                                         {"other.txt", false}}) {
    SCOPED_TRACE(c.rel);
    Error err = g.Check(JoinPath(s, c.rel));
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (err) {
      // rfind with start position 0 can match only at the beginning, so a result of 0 means that
      // the message starts with this text.
      EXPECT_EQ(
          err.Message().rfind("path \"" + JoinPath(s, c.rel) + "\" is inside Tarnwick's own session/state data (" + s +
                                  "); the app is the only writer",
                              0),
          0u)
          << err.Message();
    }
  }
  // settings.json lies in the same directory but is refused under another rule, with its own
  // wording.
  Error settings = g.Check(JoinPath(s, "settings.json"));
  EXPECT_NE(settings.Message().find("is a Tarnwick security boundary file"), std::string::npos);
  // A default-constructed guard has no state directory and refuses nothing, which lets other tests
  // pass one where the guard should play no part.
  EXPECT_FALSE(SessionDataGuard().Check(JoinPath(s, "sessions/x")));
}

TEST(SessionDataGuardTest, AllowRootsLiftOnlyInsideTheArea) {
  testing::TempDir state;
  const std::string s = state.path();
  const char* home = std::getenv("HOME");
  // getenv returns null for an unset variable, and building a string from null is undefined, so
  // the test stops here first.
  ASSERT_NE(home, nullptr);
  // An allow root above the state directory lifts nothing: "/" contains sessions/x, yet the write
  // stays refused. Otherwise a broad root would open the session data by accident.
  EXPECT_TRUE(NewSessionDataGuard(s, {home, "/"}).Check(JoinPath(s, "sessions/x")));
  // A root that names the protected area itself does lift the refusal for what lies below it.
  EXPECT_FALSE(NewSessionDataGuard(s, {JoinPath(s, "sessions")}).Check(JoinPath(s, "sessions/x")));
  // Naming the state directory is not enough for settings.json; the next line shows that an entry
  // for the file itself is.
  EXPECT_TRUE(NewSessionDataGuard(s, {s}).Check(JoinPath(s, "settings.json")));
  EXPECT_FALSE(NewSessionDataGuard(s, {JoinPath(s, "settings.json")}).Check(JoinPath(s, "settings.json")));
}

// The security stores are refused to every writer whatever the roots: also
// when a write root holds the data home, when the extra roots are the home
// or "/", and through a link inside the workspace.
TEST(SessionDataGuardTest, SecurityStoresAreRefusedWhateverTheRoots) {
  testing::TempDir home;
  const std::string h = home.path();
  // Only this store exists on disk. The others are refused all the same, so the guard goes by path
  // and a store is covered before it is first written.
  home.WriteFile("project-grants.json", "{}");
  // The flag after the path is true for a directory whose whole content is covered and false for a
  // single file. The blank entry names no path and must not widen the refusal, which the allowed
  // paths at the end confirm.
  std::vector<SecurityStore> stores = {{JoinPath(h, "project-grants.json"), false},
                                       {JoinPath(h, ".env"), false},
                                       {JoinPath(h, "transactions"), true},
                                       {"  ", false}};
  ASSERT_EQ(::symlink(JoinPath(h, "project-grants.json").c_str(), JoinPath(h, "grants-link").c_str()), 0);
  // The allow lists run from none, over the data home itself, to the whole file system. Each must
  // give the same verdicts, so no allow root here opens a listed store.
  for (const std::vector<std::string>& allow : std::vector<std::vector<std::string>>{{}, {h}, {"/"}}) {
    const SessionDataGuard g = NewSessionDataGuard(h, allow, stores);
    for (const char* rel : {"project-grants.json", "PROJECT-GRANTS.JSON", ".env", "transactions/model-credentials/x",
                            "grants-link", "projects/p/sessions-v4/s/log", "projects/p/sessions/s"}) {
      SCOPED_TRACE(rel);
      Error err = g.Check(JoinPath(h, rel));
      ASSERT_TRUE(err);
      // The two projects/ paths are not in stores. They are refused as session data with different
      // wording, so only the refusal itself is checked for them.
      if (HasPrefix(rel, "projects/")) continue;
      EXPECT_TRUE(
          HasPrefix(err.Message(), "path \"" + JoinPath(h, rel) +
                                       "\" is one of Tarnwick's own trust, credential, configuration or session "
                                       "stores ("))
          << err.Message();
    }
    // Near misses: a longer name that begins with a store's name is a different file, and skills
    // is not among the stores of this test.
    for (const char* rel : {"skills/s/SKILL.md", "project-grants.json.txt", "transactions-notes.md"}) {
      EXPECT_FALSE(g.Check(JoinPath(h, rel))) << rel;
    }
  }
}

// What later sessions load (the package list, plug-in and skill folders,
// the user's instructions) is refused with its own text, and so is a write
// that would move or replace a directory holding any store.
TEST(SessionDataGuardTest, LoadedStoresAndTheirHoldersAreRefused) {
  testing::TempDir top;
  const std::string h = top.Join("home/.tarnwick");
  top.WriteFile("home/.tarnwick/TARNWICK.md", "be careful\n");
  // The last flag marks stores that are loaded into later sessions and selects the wording of the
  // refusal. project-grants.json leaves it out and so gets the trust and credential text.
  const std::vector<SecurityStore> stores = {{JoinPath(h, "plugin-packages.json"), false, true},
                                             {JoinPath(h, "TARNWICK.md"), false, true},
                                             {JoinPath(h, "skills"), true, true},
                                             {JoinPath(h, "project-grants.json"), false}};
  // The allow root is the top of the tree, above every store, and it lifts none of the refusals
  // below.
  const SessionDataGuard g = NewSessionDataGuard(h, {top.path()}, stores);
  const std::string loaded = "is part of what Tarnwick loads into every later session (";
  const std::string holder = "holds Tarnwick's own stores (";
  struct Case {
    std::string path;
    std::string refusal;  // empty: allowed
  };
  // Both h and its parent are refused, because renaming or replacing either would carry the stores
  // along. ".tarnwick-old" only shares leading text with the directory, and home/skills lies
  // outside h, so both are allowed. "tarnwick.md" matches TARNWICK.md without regard to case.
  for (const Case& c : std::vector<Case>{{JoinPath(h, "plugin-packages.json"), loaded},
                                         {JoinPath(h, "tarnwick.md"), loaded},
                                         {JoinPath(h, "skills"), loaded},
                                         {JoinPath(h, "skills/x/SKILL.md"), loaded},
                                         {JoinPath(h, "project-grants.json"), "trust, credential"},
                                         {h, holder},
                                         {top.Join("home"), holder},
                                         {top.Join("home/.tarnwick-old"), ""},
                                         {JoinPath(h, "notes/x.md"), ""},
                                         {top.Join("home/skills/x/SKILL.md"), ""}}) {
    SCOPED_TRACE(c.path);
    Error err = g.Check(c.path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // The path is echoed as given, so the lower-case "tarnwick.md" appears in that spelling and
    // not in the store's.
    EXPECT_TRUE(HasPrefix(err.Message(), "path \"" + c.path + "\" ")) << err.Message();
    EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
  }
}

TEST(SessionDataGuardTest, CommandHint) {
  testing::TempHome home;
  // The state directory sits directly under HOME because the first command below spells it with
  // "~/"; the hint appears only if the tilde leads to this same place.
  const std::string s = JoinPath(std::getenv("HOME"), ".tarnwick-state");
  ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
  const SessionDataGuard g = NewSessionDataGuard(s, {});
  EXPECT_NE(g.CommandHint("", "cat ~/.tarnwick-state/sessions/abc/log.jsonl").find("WARNING: this command referenced"),
            std::string::npos);
  // An empty string means that there is nothing to warn about.
  EXPECT_EQ(g.CommandHint("", "ls /tmp"), "");
  // The first argument is the directory the command runs in. "sessions/x" does not mention the
  // state directory, but read from s it lies inside the protected area.
  EXPECT_NE(g.CommandHint(s, "cat sessions/x").find("WARNING"), std::string::npos);
  EXPECT_EQ(SessionDataGuard().CommandHint("", "cat sessions"), "");
}

// Answers as both the approver and the session checker. Only the approval call raises asked, so
// the count shows whether the user would have been prompted. It is mutable because the interface
// method is const.
class fakeApprover : public ConfigWriteApprover, public ConfigWriteSessionChecker {
 public:
  bool session_ok = false;
  bool approve = false;
  std::string reason;
  mutable int asked = 0;
  Result<Decision> ApproveManagedConfigWrite(const Context&, const ConfigWriteRequest&) const override {
    ++asked;
    return Decision{approve, reason};
  }
  bool ManagedConfigWriteSessionAllowed(const Context&, const ConfigWriteRequest&) const override { return session_ok; }
};

TEST(ManagedConfigPathsTest, Approval) {
  testing::TempDir ws, cfg;
  cfg.WriteFile("tarnwick.toml", "");
  const std::string file = cfg.Join("tarnwick.toml");
  const ManagedConfigPaths managed = NewManagedConfigPaths({file, "  "});
  EXPECT_TRUE(managed.Match(file));
  EXPECT_FALSE(managed.Match(cfg.Join("other.toml")));
  // The config file lies outside the only write root, so a write that succeeds below can owe it
  // only to the approval.
  const WriteRoots r = roots({ws.path()});
  // Without an approver in the context nobody can be asked, and the write is refused instead of
  // let through.
  Error none = confineWrite(Background(), r, managed, SessionDataGuard(), file);
  EXPECT_NE(none.Message().find("is a Tarnwick-managed config file; writing it requires interactive user approval"),
            std::string::npos);
  auto approver = std::make_shared<fakeApprover>();
  // The context shares this one approver object, so changing its fields between the calls below
  // changes the answer without building a new context.
  Context ctx = WithConfigWriteApprover(Background(), approver);
  EXPECT_EQ(confineWrite(ctx, r, managed, SessionDataGuard(), file).Message(),
            "the user declined this Tarnwick config write — do not retry it; ask how they would like to proceed.");
  // A reason given by the approver replaces the standard text completely; the empty reason before
  // it produced the default wording.
  approver->reason = "not now";
  EXPECT_EQ(confineWrite(ctx, r, managed, SessionDataGuard(), file).Message(), "not now");
  approver->approve = true;
  EXPECT_FALSE(confineWrite(ctx, r, managed, SessionDataGuard(), file));  // outside the roots, yet approved
  // With permission for the whole session the write passes and asked stays as it was, so the
  // session check comes before the prompt and saves it.
  approver->session_ok = true;
  const int asked = approver->asked;
  EXPECT_FALSE(confineWrite(ctx, r, managed, SessionDataGuard(), file));
  EXPECT_EQ(approver->asked, asked);
}

TEST(ConfineReadTest, SensitiveFilesAndForbiddenRoots) {
  testing::TempDir dir;
  secrets::SetProtectSensitiveFiles(false);
  EXPECT_FALSE(confineRead({}, dir.Join("x.PEM")));
  // With the switch on, names are matched without regard to case, by ending (x.PEM, ID.KEY) or as
  // a whole (.ENV, .netrc). ".env.local" is a different name and stays readable.
  secrets::SetProtectSensitiveFiles(true);
  for (const char* name : {"x.PEM", "ID.KEY", ".ENV", ".netrc"}) EXPECT_TRUE(confineRead({}, dir.Join(name))) << name;
  EXPECT_FALSE(confineRead({}, dir.Join(".env.local")));
  // Turned off again so that the forbidden roots alone decide the next two results, and so that
  // later tests start without it.
  secrets::SetProtectSensitiveFiles(false);
  // Forbidden roots fold case, "Secret" against "secret", whereas write roots compare exactly.
  // Each choice errs towards refusal.
  EXPECT_TRUE(ReadPathForbidden({dir.Join("Secret")}, dir.Join("secret/a.txt")));
  EXPECT_FALSE(ReadPathForbidden({dir.Join("secret")}, dir.Join("public/a.txt")));
}

// A registered host secret tree (the MCP sign-ins) is refused to every
// reader, without any forbidden root, also through a link in the workspace.
TEST(ConfineReadTest, HostSecretTreesAreRefusedWithoutForbiddenRoots) {
  testing::TempDir dir;
  dir.WriteFile("data/mcp-state/abc/x/oauth.json", "{}");
  dir.WriteFile("ws/a.txt", "a");
  // The link has a harmless name inside the workspace, so only resolving it reveals the secret
  // file.
  ASSERT_EQ(::symlink(dir.Join("data/mcp-state/abc/x/oauth.json").c_str(), dir.Join("ws/link.md").c_str()), 0);
  // Registration outlives this test, so the reset at the end must be reached. The loop uses
  // EXPECT, which carries on after a failure, where ASSERT would return early and leave the path
  // registered.
  secrets::RegisterHostSecretPath(dir.Join("data/mcp-state"));
  // The "later" file does not exist and is refused by location alone, which covers sign-ins made
  // after registration. "mcp-statex" only shares leading text with the tree and is readable.
  for (const auto& [rel, want] : std::vector<std::pair<std::string, bool>>{{"data/mcp-state", true},
                                                                           {"data/mcp-state/abc/x/oauth.json", true},
                                                                           {"data/mcp-state/later/y/oauth.json", true},
                                                                           {"ws/link.md", true},
                                                                           {"ws/a.txt", false},
                                                                           {"data/mcp-statex", false}}) {
    EXPECT_EQ(confineRead({}, dir.Join(rel)), want) << rel;
  }
  secrets::internal::ResetHostSecretPathsForTest();
}

// A forbidden root may name every workspace's session store with "*" as one
// whole element.
TEST(ConfineReadTest, PatternRootsHoldOneElementEach) {
  testing::TempDir dir;
  const std::string s = dir.path();
  // None of these directories exist, and one holds a "*"; realRoots must still keep both entries,
  // and in order, since they are used by index below.
  const std::vector<std::string> forbid = realRoots({JoinPath(s, "projects/*/sessions-v4"), JoinPath(s, "archive")});
  ASSERT_EQ(forbid.size(), 2u);
  EXPECT_TRUE(forbidRootPattern(forbid[0]));
  EXPECT_FALSE(forbidRootPattern(forbid[1]));
  // The "*" stands for exactly one element: "@abc" fits, while "a/b" is two and does not. The
  // parent "projects/@abc" stays readable, "sessions-v4x" is another name, and the fixed elements
  // match without regard to case.
  struct Case {
    std::string rel;
    bool forbidden;
  } cases[] = {
      {"projects/@abc/sessions-v4", true},
      {"projects/@abc/Sessions-V4/s1/log", true},
      {"projects/@other/sessions-v4/x", true},
      {"projects/@abc/memory/MEMORY.md", false},
      {"projects/@abc", false},
      {"projects/@abc/sessions-v4x/y", false},
      {"projects/a/b/sessions-v4", false},
      {"archive/old", true},
  };
  for (const Case& c : cases) EXPECT_EQ(confineRead(forbid, JoinPath(s, c.rel)), c.forbidden) << c.rel;
}

// What a descriptor opened through a workspace link names is checked, not
// the link: a link swapped after the path check is still caught.
TEST(ConfineReadTest, OpenedDescriptorIsCheckedWhereItPoints) {
  testing::TempDir dir;
  dir.WriteFile("secret/a.txt", "s");
  dir.WriteFile("ws/b.txt", "b");
  ASSERT_EQ(::symlink(dir.Join("secret/a.txt").c_str(), dir.Join("ws/link").c_str()), 0);
  const std::vector<std::string> forbid = realRoots({dir.Join("secret")});
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{{"ws/link", true}, {"ws/b.txt", false}}) {
    // Opening follows the link, so for "ws/link" the descriptor refers to secret/a.txt and the
    // name used to reach it no longer matters.
    const int fd = ::open(dir.Join(name).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open must stop the test: -1 counts as not forbidden, so the check would give a
    // verdict about no file at all.
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(confineReadOpened(forbid, fd), want) << name;
    ::close(fd);
  }
  // An invalid descriptor is reported as not forbidden, so a caller has to handle the failed open
  // itself.
  EXPECT_FALSE(confineReadOpened(forbid, -1));
}

// The names a file rule judges: the absolute form, the resolved form and
// that form relative to the work directory, each once and never the given
// text itself.
TEST(PathAliasesTest, NamesOfAPath) {
  testing::TempDir ws, outside;
  // The aliases are expected in resolved form, so the directories they are built from are resolved
  // first.
  const std::string root = realPath(ws.path()).value();
  const std::string out = realPath(outside.path()).value();
  ws.WriteFile("secret.txt", "s\n");
  outside.WriteFile("far.txt", "f\n");
  // The link text is relative and is read from the directory that holds the link, so alias.txt
  // leads to secret.txt beside it.
  ASSERT_EQ(::symlink("secret.txt", ws.Join("alias.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("far.txt").c_str(), ws.Join("far.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), ws.Join("out").c_str()), 0);
  struct want {
    std::string path;
    std::vector<std::string> names;
  };
  // For "alias.txt" the names are the absolute path, the link's target, and that target relative
  // to root. For "secret.txt" the first two coincide and the third is the given text, so one
  // remains. "far.txt" resolves outside root and therefore has no relative form. "out/new.txt"
  // does not exist, yet its linked parent is still followed.
  for (const want& w : std::vector<want>{
           {"alias.txt", {JoinPath(root, "alias.txt"), JoinPath(root, "secret.txt"), "secret.txt"}},
           {"./alias.txt", {JoinPath(root, "alias.txt"), JoinPath(root, "secret.txt"), "secret.txt"}},
           {JoinPath(root, "alias.txt"), {JoinPath(root, "secret.txt"), "secret.txt"}},
           {"secret.txt", {JoinPath(root, "secret.txt")}},
           {"far.txt", {JoinPath(root, "far.txt"), JoinPath(out, "far.txt")}},
           {"out/new.txt", {JoinPath(root, "out/new.txt"), JoinPath(out, "new.txt")}},
           {"missing/x.txt", {JoinPath(root, "missing/x.txt")}},
           {"  ", {}},
       }) {
    EXPECT_EQ(PathAliases(root, w.path), w.names) << w.path;
  }
  // A relative path without a work directory has no other name.
  EXPECT_EQ(PathAliases("", "alias.txt"), std::vector<std::string>{});
}

TEST(DeclareWriteTest, ParentsAndBinding) {
  // The relative path is joined to the work directory and the absolute one is kept, so the parents
  // are "/w" and "/x/y", in the order of the input.
  Result<WriteAccessDeclaration> d = declareParentWriteDirs("/w", {"a.txt", "/x/y/z"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->directories, (std::vector<std::string>{"/w", "/x/y"}));
  EXPECT_EQ(declareParentWriteDirs("/w", {" "}).error().Message(), "path is required");
  // An array instead of an object, or a number as the path, counts as malformed arguments. An
  // object that merely lacks the path gets the plainer "path is required".
  EXPECT_EQ(declareFilePathWriteAccess("/w", "[1]").error().Message().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(declareFilePathWriteAccess("/w", R"({"path":7})").error().Message().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(declareFilePathWriteAccess("/w", R"({"content":"a"})").error().Message(), "path is required");
  // The path is read wherever it stands, escapes decoded, the last of two.
  Result<WriteAccessDeclaration> big = declareFilePathWriteAccess(
      "/w", R"({"path":"no","content":")" + std::string(100000, 'x') + R"(\n","pa\u0074h":"d\/f.txt"})");
  // The second key decodes to "path" and its value to "d/f.txt". Had the first value "no" won, the
  // directory would be "/w" and not "/w/d". The long content between them must be passed over
  // without losing the place.
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->directories, (std::vector<std::string>{"/w/d"}));

  auto set = sandbox::NewWritableRootSet({"/tmp"});
  ToolPtr reader = NewReadFile({});
  // A tool that does not write comes back as the same pointer, because a set of writable roots has
  // no bearing on it.
  EXPECT_EQ(BindWriteRootSet(reader, set), reader);
  ToolPtr writer = NewWriteFile({});
  ToolPtr bound = BindWriteRootSet(writer, set);
  // Binding yields a new tool and leaves the given one unbound, so one writer can be bound to
  // several sets.
  EXPECT_NE(bound, writer);
  EXPECT_EQ(bound->Name(), "write_file");
  EXPECT_EQ(BindWriteRootSet(writer, nullptr), writer);
  std::vector<std::string> names;
  for (const ToolPtr& t : ConfineWriters({}, {}, {})) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"write_file", "edit_file", "multi_edit", "move_file", "delete_range",
                                             "delete_symbol", "notebook_edit"}));
  // Every writer in the list must accept a binding; one that came back unchanged would go on
  // without the live set.
  for (const ToolPtr& t : ConfineWriters({}, {}, {})) EXPECT_NE(BindWriteRootSet(t, set), t) << t->Name();
  names.clear();
  for (const ToolPtr& t : ConfineReaders({})) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "view_image", "ls", "glob", "grep", "code_index"}));
}

}  // namespace
}  // namespace tw::tool::builtin
