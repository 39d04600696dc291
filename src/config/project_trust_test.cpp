/*
 * Checks what a project's tarnwick.toml may do on its own and what needs the user's consent. Tests
 * write a user file and a project file, load the merged Config, and compare the effective values
 * with the ignored settings, warnings and pending programs. Approval tests then feed the pending
 * list to the store and load again, because an approval takes effect only through a later load.
 * Grant tests do the same with the per-workspace grant file. The last test starts this binary
 * again as child processes, so that the two helpers write to both stores at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/path.h"
#include "config/load.h"
#include "config/project_grants.h"
#include "config/project_programs.h"
#include "permission/rule.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "workspaceid/fingerprint.h"

namespace tw::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Fixture with a temporary user home and a separate temporary workspace. Nothing is cached between
// loads: each MustLoad reads both files again, so a test changes a file and loads once more to see
// the effect.
class ProjectTrustTest : public ::testing::Test {
 protected:
  void WriteUser(std::string_view text) { home_.WriteFile("home/.tarnwick/config.toml", text); }
  void WriteProject(std::string_view text) { project_.WriteFile("tarnwick.toml", text); }

  // A failed load is reported as a non-fatal failure and a default Config is returned, so callers
  // can dereference the result without a null check and the test runs on to its other
  // expectations.
  std::unique_ptr<Config> MustLoad() {
    Result<std::unique_ptr<Config>> cfg = LoadForRootWithoutCredentialsReadOnly(project_.path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return cfg.ok() ? std::move(*cfg) : std::make_unique<Config>();
  }
  // The store owns a mutex and so can be neither copied nor moved; returning the temporary
  // directly works because it is built in place at the caller.
  ProjectProgramStore Store() { return ProjectProgramStore(home_.data_home()); }
  std::string ProgramsPath() const { return JoinPath(home_.data_home(), "project-programs.json"); }

  static std::vector<std::string> Names(const std::vector<ProviderEntry>& list) {
    std::vector<std::string> out;
    for (const ProviderEntry& p : list) out.push_back(p.name);
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

// Approves ten programs named <prefix>0..9 one by one in the store of <dir>.
TW_TEST_HELPER(ApproveProjectPrograms) {
  // Arguments are the store directory, the workspace and the name prefix, in that order; SpawnSelf
  // in the last test passes them that way.
  ProjectProgramStore store(args.at(0));
  for (int i = 0; i < 10; ++i) {
    // The index makes each name distinct, which matters because the store keeps one record per
    // workspace, kind and name. With no words there are no files, so the digest rests on the
    // declaration alone.
    ProjectProgram p =
        NewProjectProgram("rg_path", args.at(2) + std::to_string(i), "", args.at(1), args.at(1), DeclString("rg"), {});
    // An Error converts to true when it carries a failure. The non-zero return value reaches the
    // parent as an unsuccessful exit status.
    if (store.Approve(args.at(1), {p})) return 1;
  }
  return 0;
}

// Adds ten grant rules Tool<prefix><i> one by one in the store of <dir>.
TW_TEST_HELPER(AddProjectGrants) {
  ProjectGrantStore store(args.at(0));
  for (int i = 0; i < 10; ++i) {
    // Each rule is a separate update that gets the current grant and returns the extended one. Ten
    // small read-modify-write rounds give the other processes many chances to interleave, which
    // one large update would not.
    Error err = store.Update(args.at(1), [&](ProjectGrant g) -> Result<ProjectGrant> {
      g.allow.push_back("Tool" + args.at(2) + std::to_string(i));
      return g;
    });
    if (err) return 1;
  }
  return 0;
}

// Shortens the expected records; the reason is copied from the view into the string that the
// record holds.
IgnoredProjectSetting Rec(std::string key, std::string value, std::string_view reason) {
  return IgnoredProjectSetting{std::move(key), std::move(value), std::string(reason)};
}

// The user file sets strict values and the project tries to loosen nearly all of them.
// Restrictions such as forbid_read, deny and ask are added to the user's, while anything that
// widens access leaves the user's value standing.
TEST_F(ProjectTrustTest, ProjectMayOnlyNarrowSandboxAndPermissions) {
  WriteUser(
      "[sandbox]\nbash = \"enforce\"\nnetwork = false\nforbid_read = [\"/u\"]\n"
      "[permissions]\nmode = \"ask\"\nallow = [\"Bash(npm:*)\"]\ndeny = [\"Bash(rm:*)\"]\n"
      "[network]\nproxy_mode = \"off\"\n");
  WriteProject(
      "[sandbox]\nbash = \"off\"\nnetwork = true\nforbid_read = [\"/p\"]\n"
      "allow_write = [\"sub\", \"/elsewhere\"]\nworkspace_root = \"../sibling\"\n"
      "[permissions]\nmode = \"allow\"\nallow = [\"Bash(npm test)\", \"Read\"]\ndeny = [\"Bash(curl:*)\"]\n"
      "ask = [\"Write\"]\n"
      "[desktop]\ndefault_tool_approval_mode = \"danger-full-access\"\nlanguage = \"zh\"\n"
      "[network]\nproxy_mode = \"custom\"\n[network.proxy]\nserver = \"p\"\npassword = \"hunter2\"\n");
  std::unique_ptr<Config> cfg = MustLoad();

  EXPECT_EQ(cfg->sandbox.bash, "enforce");
  EXPECT_FALSE(cfg->sandbox.network);
  EXPECT_THAT(cfg->sandbox.forbid_read, ElementsAre("/u", "/p"));
  // The relative entry is resolved against the workspace and kept because it lies inside;
  // "/elsewhere" lies outside and is dropped. The list is thus filtered entry by entry, not
  // refused as a whole.
  EXPECT_THAT(cfg->sandbox.allow_write, ElementsAre(project_.Join("sub")));
  EXPECT_EQ(cfg->sandbox.workspace_root, "");
  EXPECT_EQ(cfg->permissions.mode, "ask");
  // The project's "Bash(npm test)" is already matched by the user's "Bash(npm:*)", so adding it
  // would change nothing; "Read" is matched by no user rule and would widen access.
  EXPECT_THAT(cfg->permissions.allow, ElementsAre("Bash(npm:*)"));
  EXPECT_THAT(cfg->permissions.deny, ElementsAre("Bash(rm:*)", "Bash(curl:*)"));
  EXPECT_THAT(cfg->permissions.ask, ElementsAre("Write"));
  EXPECT_EQ(cfg->desktop.default_tool_approval_mode, "workspace-write");
  // The project's "zh" has no effect and, unlike the approval mode beside it, leaves no record in
  // the list below.
  EXPECT_EQ(cfg->desktop.language, "");
  EXPECT_EQ(cfg->network.proxy_mode, "off");
  EXPECT_EQ(cfg->network.proxy.password, "");

  // The covered allow rule is dropped silently; "Read" is recorded.
  EXPECT_THAT(
      cfg->IgnoredProjectSettings(),
      ElementsAre(Rec("sandbox.bash", "off", kReasonWidensUserSetting),
                  Rec("sandbox.network", "true", kReasonWidensUserSetting),
                  Rec("sandbox.workspace_root", "../sibling", kReasonOutsideWorkspace),
                  Rec("sandbox.allow_write", "/elsewhere", kReasonOutsideWorkspace),
                  Rec("permissions.mode", "allow", kReasonUserOnly), Rec("permissions.allow", "Read", kReasonUserOnly),
                  Rec("desktop.default_tool_approval_mode", "danger-full-access", kReasonUserOnly),
                  Rec("network", "proxy_mode=custom", kReasonUserOnly)));
  EXPECT_THAT(cfg->LoadWarnings(),
              Contains("project config sets sandbox.bash = \"off\"; ignored: a project file may only narrow this "
                       "setting; set it in your user config to change it"));
  // The proxy password must not leak into text shown to the user, which is why the network record
  // names only the proxy mode. Refused list entries are recorded as ignored settings but produce
  // no warning.
  for (const std::string& w : cfg->LoadWarnings()) {
    EXPECT_THAT(w, Not(::testing::HasSubstr("hunter2")));
    EXPECT_THAT(w, Not(::testing::HasSubstr("allow_write")));
    EXPECT_THAT(w, Not(::testing::HasSubstr("permissions.allow")));
  }
  // Eight settings are recorded above but only five warnings are given, so the two lists must not
  // be expected to match one to one.
  EXPECT_EQ(cfg->LoadWarnings().size(), 5u);
}

// The effective limit is the user's value, or the default when the user sets none, unless the
// project gives a smaller valid one. For example, 268435456 from the user and 134217728 from the
// project gives 134217728, while 536870912 from the project is ignored and 268435456 stays.
TEST_F(ProjectTrustTest, ProjectMayLowerTheServerMessageLimitButNotRaiseIt) {
  struct Case {
    std::string user;     // the user's [tools] lines
    std::string project;  // the project's
    int64_t limit;
    bool ignored;
  };
  // The second and third rows place the default between 1048576 and 1099511627776. In the last row
  // a project value of 0 is numerically lower than 1048576 but is still ignored, so zero cannot be
  // used to get round the user's limit.
  const Case cases[] = {
      {"", "", kDefaultMaxServerMessageBytes, false},
      {"", "max_server_message_bytes = 1048576\n", 1048576, false},
      {"", "max_server_message_bytes = 1099511627776\n", kDefaultMaxServerMessageBytes, true},
      {"max_server_message_bytes = 268435456\n", "max_server_message_bytes = 134217728\n", 134217728, false},
      {"max_server_message_bytes = 268435456\n", "max_server_message_bytes = 536870912\n", 268435456, true},
      {"max_server_message_bytes = 268435456\n", "", 268435456, false},
      {"max_server_message_bytes = 1048576\n", "max_server_message_bytes = 0\n", 1048576, true},
  };
  for (const Case& c : cases) {
    WriteUser("[tools]\n" + c.user);
    WriteProject("[tools]\n" + c.project);
    std::unique_ptr<Config> cfg = MustLoad();
    EXPECT_EQ(cfg->MaxServerMessageBytes(), c.limit) << c.user << " | " << c.project;
    // Only the presence of a record for this key is compared, so records for other settings would
    // not disturb the table.
    bool ignored = false;
    for (const IgnoredProjectSetting& s : cfg->IgnoredProjectSettings()) {
      ignored = ignored || s.key == "tools.max_server_message_bytes";
    }
    EXPECT_EQ(ignored, c.ignored) << c.user << " | " << c.project;
  }
}

// With the user's sandbox off, turning it on is a narrowing, so the project's "enforce" is
// accepted, and so is a workspace root that lies inside the workspace.
TEST_F(ProjectTrustTest, UserWithSandboxOffLetsProjectChoose) {
  WriteUser("[sandbox]\nbash = \"off\"\nworkspace_root = \"\"\n");
  // Writing a file is what makes the directory "sub" exist before the load resolves it as the
  // workspace root.
  project_.WriteFile("sub/keep", "");
  WriteProject("[sandbox]\nbash = \"enforce\"\nworkspace_root = \"sub\"\nallow_write = [\"sub/x\"]\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_EQ(cfg->sandbox.bash, "enforce");
  EXPECT_EQ(cfg->sandbox.workspace_root, project_.Join("sub"));
  // Covered by the new workspace root: nothing is added.
  EXPECT_THAT(cfg->sandbox.allow_write, IsEmpty());
  EXPECT_THAT(cfg->IgnoredProjectSettings(), IsEmpty());
}

TEST_F(ProjectTrustTest, SandboxPathsExpandAndResolve) {
  Config cfg;
  const std::string ws = project_.path();
  ASSERT_FALSE(env::Unset("TW_UNSET_FOR_TEST"));
  // An unset variable expands to nothing, so "${TW_UNSET_FOR_TEST}/x" becomes the absolute path
  // "/x" and the workspace plays no part in it.
  EXPECT_EQ(cfg.configPath(ws, "${TW_UNSET_FOR_TEST}/x"), std::optional<std::string>("/x"));
  // A malformed variable name gives no path at all instead of being kept as literal text. The next
  // line has the same result for a relative path without a base to join it to.
  EXPECT_EQ(cfg.configPath(ws, "${1X}/x"), std::nullopt);
  EXPECT_EQ(cfg.configPath("", "x"), std::nullopt);
  project_.WriteFile("real/f", "");
  ASSERT_EQ(::symlink(project_.Join("real").c_str(), project_.Join("link").c_str()), 0);
  EXPECT_TRUE(cfg.equivalentConfigPath(ws, "link", "real"));
  // Both sides are resolved before they are compared: the root "link" leads to "real", which
  // contains "real/f". The next line shows the direction of the rule, since allowing a file does
  // not allow the directory around it.
  EXPECT_TRUE(cfg.authorizedPath(ws, {"link"}, "real/f"));
  EXPECT_FALSE(cfg.authorizedPath(ws, {"real/f"}, "real"));
  // The part that exists is resolved through the link and the missing tail "missing/y" is appended
  // unchanged, so a path that is yet to be created can still be judged. The flag tells that the
  // result lies inside the workspace.
  EXPECT_EQ(cfg.workspacePath(ws, "link/missing/y"), std::make_pair(project_.Join("real/missing/y"), true));
}

// Follows one program through the whole cycle: the first load leaves the setting empty and lists
// the program, the approval stores its digest, and the second load finds that digest and puts the
// value into effect.
TEST_F(ProjectTrustTest, ProgramsWaitForApprovalAndAreAdmittedAfterIt) {
  WriteProject("[tools.search]\nrg_path = \"rg\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_EQ(cfg->tools.search.rg_path, "");
  std::vector<ProjectProgram> pending = cfg->PendingProjectPrograms();
  ASSERT_EQ(pending.size(), 1u);
  // The declaration is compared byte for byte because it goes into the digest; a change in field
  // order or spacing would make every stored approval stale.
  EXPECT_EQ(pending[0].declaration, R"({"Kind":"rg_path","Name":"tools.search.rg_path","Decl":"rg"})");
  EXPECT_THAT(pending[0].files, IsEmpty());
  EXPECT_EQ(pending[0].detail, "rg");
  EXPECT_THAT(cfg->IgnoredProjectSettings(), ElementsAre(Rec("tools.search.rg_path", "rg", kReasonAwaitingApproval)));

  ProjectProgramStore store = Store();
  ASSERT_FALSE(store.Approve(project_.path(), pending));
  struct stat st;
  ASSERT_EQ(::stat(ProgramsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = home_.ReadFile("home/.tarnwick/project-programs.json");
  // Pins the indented layout and the field order of the file. The workspace appears as its
  // fingerprint, not as its path.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"approvals\": [\n    {\n      \"workspace\": \"" +
                               workspaceid::PathFingerprint(project_.path()) + "\""))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  cfg = MustLoad();
  EXPECT_EQ(cfg->tools.search.rg_path, "rg");
  EXPECT_THAT(cfg->PendingProjectPrograms(), IsEmpty());
  EXPECT_THAT(cfg->IgnoredProjectSettings(), IsEmpty());
  // No files: nothing to verify at run time.
  EXPECT_FALSE(cfg->ProjectProgramVerifier("rg_path", "tools.search.rg_path"));

  // Approving again keeps one record, the newer one.
  ASSERT_FALSE(store.Approve(project_.path(), pending));
  Result<ProgramApprovalFile> file = store.load();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->approvals.size(), 1u);
}

// A program in a place that sandboxed commands can write could be replaced after its approval, so
// such a path is refused outright and never offered as pending.
TEST_F(ProjectTrustTest, ProgramsInWritablePlacesAreRefused) {
  WriteUser("[sandbox]\nallow_write = [\"/opt/tw-writable-for-test\"]\n");
  const std::string tmp = home_.Join("tmpdir");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::optional<std::string> old_tmp = env::Lookup("TMPDIR");
  // Points the temporary directory at a known place, so that the value built from tmp below is
  // recognised as writable wherever the test runs.
  ASSERT_FALSE(env::Set("TMPDIR", tmp));
  // The values cover relative paths, the home directory, the temporary directory, the user's own
  // allow_write entry and an absolute path into the workspace. "/usr/../bin/zsh" is refused as
  // well, although it reduces to /bin/zsh.
  for (const std::string& value :
       {std::string("./bin/zsh"), std::string("bin/zsh"), std::string("~/bin/zsh"), std::string("/usr/../bin/zsh"),
        tmp + "/zsh", std::string("/opt/tw-writable-for-test/zsh"), project_.Join("bin/zsh")}) {
    WriteProject("[tools.shell]\npath = \"" + value + "\"\n");
    std::unique_ptr<Config> cfg = MustLoad();
    EXPECT_EQ(cfg->tools.shell.path, "") << value;
    EXPECT_THAT(cfg->PendingProjectPrograms(), IsEmpty()) << value;
    EXPECT_THAT(cfg->IgnoredProjectSettings(),
                ElementsAre(Rec("tools.shell.path", value, kReasonProgramInWritableLocation)));
  }
  // A link elsewhere that resolves into the workspace.
  const std::string link = home_.Join("ws-link");
  ASSERT_EQ(::symlink(project_.path().c_str(), link.c_str()), 0);
  Config plain;
  EXPECT_TRUE(plain.namesWritablePath(project_.path(), link + "/zsh"));
  EXPECT_FALSE(plain.namesWritablePath(project_.path(), "/usr/bin/env"));
  // A bare name has no directory part and is not taken as a file in the workspace, so it does not
  // count as a writable path.
  EXPECT_FALSE(plain.namesWritablePath(project_.path(), "zsh"));
  // The environment belongs to the whole process, so the former value is put back for later tests.
  // A variable that was not set before is removed, since an empty value would not be the same
  // state.
  if (old_tmp) {
    ASSERT_FALSE(env::Set("TMPDIR", *old_tmp));
  } else {
    ASSERT_FALSE(env::Unset("TMPDIR"));
  }
}

TEST_F(ProjectTrustTest, InstalledProgramIsCoveredByItsContent) {
  WriteProject("[tools.shell]\npath = \"/usr/bin/env\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  std::vector<ProjectProgram> pending = cfg->PendingProjectPrograms();
  ASSERT_EQ(pending.size(), 1u);
  // The absolute path of an existing file is listed for content checking, so replacing the
  // installed program would change the digest and call for a new approval.
  EXPECT_THAT(pending[0].files, ElementsAre("/usr/bin/env"));
  ASSERT_FALSE(Store().Approve(project_.path(), pending));
  EXPECT_EQ(MustLoad()->tools.shell.path, "/usr/bin/env");
}

TEST_F(ProjectTrustTest, LanguageServerFilesAreVerifiedBeforeStart) {
  project_.WriteFile("server.js", "v1");
  WriteProject(
      "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\", \"--stdio\", \"--config=./lsp.json\", "
      "\"./gen/out.js\"]\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(cfg->lsp.servers, IsEmpty());
  std::vector<ProjectProgram> pending = cfg->PendingProjectPrograms();
  ASSERT_EQ(pending.size(), 1u);
  const std::string root = project_.path();
  // Words are joined to the root without tidying, hence the "/./". An option with "=" gives two
  // candidates, the whole word and the part after the sign, because either may be a file name.
  // "node" and "--stdio" give none. Files that do not exist yet are listed too, so creating one
  // later changes the digest.
  EXPECT_THAT(pending[0].files, ElementsAre(root + "/./server.js", root + "/--config=./lsp.json", root + "/./lsp.json",
                                            root + "/./gen/out.js"));
  EXPECT_EQ(pending[0].detail, "node ./server.js --stdio --config=./lsp.json ./gen/out.js");
  ASSERT_FALSE(Store().Approve(root, pending));

  cfg = MustLoad();
  ASSERT_EQ(cfg->lsp.servers.count("srv"), 1u);
  // The verifier compares the files with the approved digest at the moment of the call, which
  // covers the time between loading the configuration and starting the server.
  std::function<Error()> verify = cfg->ProjectProgramVerifier("lsp", "srv");
  ASSERT_TRUE(verify);
  EXPECT_FALSE(verify());
  // The new content has the same length as the old, so only a check of the content itself can
  // notice the change.
  project_.WriteFile("server.js", "v2");
  Error err = verify();
  EXPECT_TRUE(Is(err, kErrProjectProgramChanged));
  EXPECT_EQ(err.Message(),
            "workspace program changed since it was approved: lsp \"srv\"; approve it again with `tarnwick trust`");
  // The next load finds the approval stale.
  EXPECT_THAT(MustLoad()->lsp.servers, IsEmpty());
}

// A probe program of environment.tools runs at every session start: a
// project's entry waits for approval like any project program, a user's
// entry stands as it is.
TEST_F(ProjectTrustTest, ProjectEnvironmentToolsWaitForApproval) {
  WriteUser("[environment.tools]\nrg = \"/usr/bin/env\"\n");
  WriteProject("[environment.tools]\ngo = \"/usr/bin/true\"\nnode = \"./bin/node\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  // The project's entries are held back one by one; the user's entry in the same table stays in
  // effect.
  EXPECT_EQ(cfg->environment.tools, (StringMap{{"rg", "/usr/bin/env"}}));
  EXPECT_THAT(cfg->IgnoredProjectSettings(),
              ElementsAre(Rec("environment.tools.go", "/usr/bin/true", kReasonAwaitingApproval),
                          Rec("environment.tools.node", "./bin/node", kReasonProgramInWritableLocation)));
  EXPECT_THAT(cfg->LoadWarnings(),
              Contains("project config sets environment.tools.go = \"/usr/bin/true\"; ignored: it runs only after you "
                       "approve it; run `tarnwick trust` in this workspace"));
  std::vector<ProjectProgram> pending = cfg->PendingProjectPrograms();
  // Only the "go" entry waits. "./bin/node" lies in the workspace, so it is refused for its
  // location and cannot be approved at all.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "environment_tool");
  EXPECT_EQ(pending[0].name, "environment.tools.go");
  EXPECT_THAT(pending[0].files, ElementsAre("/usr/bin/true"));

  ASSERT_FALSE(Store().Approve(project_.path(), pending));
  cfg = MustLoad();
  EXPECT_EQ(cfg->environment.tools, (StringMap{{"go", "/usr/bin/true"}, {"rg", "/usr/bin/env"}}));
  EXPECT_THAT(cfg->PendingProjectPrograms(), IsEmpty());
  // A changed entry needs approval again.
  WriteProject("[environment.tools]\ngo = \"/usr/bin/env\"\n");
  // The entry keeps its name but declares another program, so its digest no longer matches the
  // stored approval and it drops out again.
  EXPECT_EQ(MustLoad()->environment.tools, (StringMap{{"rg", "/usr/bin/env"}}));
}

// A store that cannot be read counts as no approval, never as consent. The programs stay off and
// are still listed as pending, with a reason that points to the store instead of asking for
// approval.
TEST_F(ProjectTrustTest, DamagedApprovalStoreKeepsProgramsOffAndIsNeverOverwritten) {
  home_.WriteFile("home/.tarnwick/project-programs.json", "{not json", 0600);
  WriteProject("[tools.search]\nrg_path = \"rg\"\n[browser]\nendpoint = \"http://127.0.0.1:9222\"\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_EQ(cfg->tools.search.rg_path, "");
  EXPECT_EQ(cfg->browser.endpoint, "");
  EXPECT_EQ(cfg->PendingProjectPrograms().size(), 2u);
  EXPECT_THAT(cfg->IgnoredProjectSettings(),
              ElementsAre(Rec("tools.search.rg_path", "rg", kReasonApprovalStoreUnavailable),
                          Rec("browser", "browser", kReasonApprovalStoreUnavailable)));
  ProjectProgramStore store = Store();
  Error err = store.Approve(project_.path(), cfg->PendingProjectPrograms());
  EXPECT_TRUE(Is(err, kErrProjectProgramApprovals));
  EXPECT_THAT(err.Message(), ::testing::StartsWith("project program approvals unavailable: " + ProgramsPath() + ": "));
  // Approve has to read the old records before it can write, so a file that does not decode stops
  // it, and the user can still repair the contents by hand.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/project-programs.json"), "{not json");
  // A blank directory gives a store without a path. This is reported even for an empty program
  // list, so the caller learns that nothing could have been saved.
  EXPECT_EQ(ProjectProgramStore("  ").Approve(project_.path(), {}).Message(),
            "project program approvals unavailable: no Tarnwick home");
  // The file is still damaged here, yet the message is about the workspace: that argument is
  // checked before the file is read.
  EXPECT_EQ(store.Approve("", {}).Message(), "project program approvals unavailable: no workspace to approve for");
}

// Switching the browser on or running it headless names no program or endpoint, so it takes effect
// at once, in contrast to browser.endpoint in the test above.
TEST_F(ProjectTrustTest, BrowserToggleNeedsNoApproval) {
  WriteProject("[browser]\nenabled = true\nheadless = true\n");
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_TRUE(cfg->browser.enabled);
  EXPECT_THAT(cfg->PendingProjectPrograms(), IsEmpty());
}

// Grants are the user's own widening for a single workspace and live outside the project. They
// take effect on load without touching the user config, and a project rule that a grant covers is
// no longer reported as ignored.
TEST_F(ProjectTrustTest, GrantsWidenOneWorkspace) {
  ProjectGrantStore grants(home_.data_home());
  // A workspace without an entry gives an empty grant and not an error, so callers need no special
  // case for the first use.
  Result<ProjectGrant> none = grants.Grant(project_.path());
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->allow, IsEmpty());

  ASSERT_FALSE(grants.Update(project_.path(), [&](ProjectGrant g) -> Result<ProjectGrant> {
    g.allow.push_back("Bash(npm test)");
    g.allow_write.push_back("/tmp/tw-grant");
    return g;
  }));
  const std::string path = JoinPath(home_.data_home(), "project-grants.json");
  const std::string before = home_.ReadFile("home/.tarnwick/project-grants.json");
  // The rules returned by the callback are validated before anything is written. One blank rule
  // fails the entire update and the file keeps its former bytes.
  Error err = grants.Update(project_.path(), [](ProjectGrant g) -> Result<ProjectGrant> {
    g.allow.push_back("  ");
    return g;
  });
  EXPECT_EQ(err.Message(), "invalid permission rule \"  \" (want \"ToolName\" or \"ToolName(glob)\")");
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/project-grants.json"), before);

  // A link to the workspace shares its entry.
  const std::string link = home_.Join("ws");
  ASSERT_EQ(::symlink(project_.path().c_str(), link.c_str()), 0);
  Result<ProjectGrant> via_link = grants.Grant(link);
  ASSERT_TRUE(via_link.ok());
  EXPECT_THAT(via_link->allow, ElementsAre("Bash(npm test)"));

  WriteUser("[permissions]\nallow = [\"Read\"]\n");
  WriteProject("[permissions]\nallow = [\"Bash(npm test)\"]\n");
  std::unique_ptr<Config> cfg = MustLoad();
  // The user's rules come first and the grant's follow. "Bash(npm test)" appears once, although
  // both the grant and the project file name it.
  EXPECT_THAT(cfg->permissions.allow, ElementsAre("Read", "Bash(npm test)"));
  EXPECT_THAT(cfg->sandbox.allow_write, ElementsAre("/tmp/tw-grant"));
  EXPECT_THAT(cfg->IgnoredProjectSettings(), IsEmpty());

  // The callback is an empty function, which would throw if called, so this also shows that the
  // missing home is detected before the callback runs.
  EXPECT_EQ(ProjectGrantStore("").Update(project_.path(), {}).Message(),
            "workspace grants unavailable: no Tarnwick home or workspace");

  // "[]" is valid JSON but not the object the grant file must hold. The load still succeeds with a
  // warning and merely goes on without the grants, so only the user's own rule remains.
  home_.WriteFile("home/.tarnwick/project-grants.json", "[]");
  cfg = MustLoad();
  EXPECT_THAT(cfg->LoadWarnings(), Contains(::testing::StartsWith("project grants " + path + " could not be read (")));
  EXPECT_THAT(cfg->permissions.allow, ElementsAre("Read"));
}

// An entry is kept even when it grants nothing, and its empty lists are left out, so it is written
// as "{}" under the workspace fingerprint.
TEST_F(ProjectTrustTest, GrantEntryWithEmptyListsIsKept) {
  ProjectGrantStore grants(home_.data_home());
  ASSERT_FALSE(grants.Update(project_.path(), [](ProjectGrant) -> Result<ProjectGrant> { return ProjectGrant{}; }));
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/project-grants.json"), "{\n  \"version\": 1,\n  \"workspaces\": {\n    \"" +
                                                                      workspaceid::PathFingerprint(project_.path()) +
                                                                      "\": {}\n  }\n}\n");
}

// An unapproved provider must not be reachable through a model setting either, so every project
// setting that refers to it is held back along with it.
TEST_F(ProjectTrustTest, ProjectProvidersNeedApproval) {
  WriteUser("[agent]\nplanner_model = \"deepseek-pro\"\n");
  const std::string provider =
      "[[providers]]\nname = \"proj\"\nkind = \"openai\"\nbase_url = \"https://llm.example\"\nmodels = [\"m\"]\n"
      "api_key_env = \"PROJ_KEY\"\n";
  WriteProject(
      "default_model = \"proj/m\"\n[agent]\nplanner_model = \"proj\"\n[agent.subagent_models]\nreview = "
      "\"proj/m\"\n" +
      provider);
  std::unique_ptr<Config> cfg = MustLoad();
  EXPECT_THAT(Names(cfg->providers), ElementsAre("deepseek-flash", "deepseek-pro"));
  EXPECT_EQ(cfg->provider_sources.count("proj"), 0u);
  EXPECT_EQ(cfg->default_model, "deepseek-flash");
  // The planner model returns to the user's value and is not cleared; the default model likewise
  // returns to the built-in one.
  EXPECT_EQ(cfg->agent.planner_model, "deepseek-pro");
  EXPECT_THAT(cfg->agent.subagent_models, IsEmpty());
  // The detail gives the name of the environment variable that holds the key, not the key itself.
  const std::string detail = "proj https://llm.example  key=PROJ_KEY";
  EXPECT_THAT(cfg->IgnoredProjectSettings(),
              ElementsAre(Rec("providers.proj", detail, kReasonAwaitingApproval),
                          Rec("default_model", "proj/m", kReasonAwaitingApproval),
                          Rec("agent.planner_model", "proj", kReasonAwaitingApproval),
                          Rec("agent.subagent_models.review", "proj/m", kReasonAwaitingApproval)));

  ASSERT_FALSE(Store().Approve(project_.path(), cfg->PendingProjectPrograms()));
  cfg = MustLoad();
  // Once approved, the project's provider takes the place of the built-in pair, which serves only
  // while no declared provider is in effect.
  EXPECT_THAT(Names(cfg->providers), ElementsAre("proj"));
  EXPECT_EQ(cfg->default_model, "proj/m");
  EXPECT_THAT(cfg->IgnoredProjectSettings(), IsEmpty());

  // A changed endpoint needs a new approval.
  WriteProject(provider + "request_url = \"https://llm.example/v1/chat\"\n");
  cfg = MustLoad();
  // The added request_url is part of the declaration, so the digest differs although name and
  // base_url are the same. The provider is withheld and the built-in ones return.
  EXPECT_THAT(Names(cfg->providers), ElementsAre("deepseek-flash", "deepseek-pro"));
}

TEST_F(ProjectTrustTest, ApprovedProviderMovesBehindKeptOnes) {
  WriteUser("[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1\"\nmodels = [\"x\"]\n");
  WriteProject(
      "[[providers]]\nname = \"a\"\nkind = \"openai\"\nbase_url = \"https://a.example\"\nmodels = [\"m\"]\n"
      "[[providers]]\nname = \"b\"\nkind = \"openai\"\nbase_url = \"https://b.example\"\nmodels = [\"m\"]\n");
  std::unique_ptr<Config> cfg = MustLoad();
  std::vector<ProjectProgram> pending = cfg->PendingProjectPrograms();
  ASSERT_EQ(pending.size(), 2u);
  // Approves just the first of the two, which shows that providers are gated one by one: "a" joins
  // the list after the user's "mine", and "b" stays out.
  ASSERT_FALSE(Store().Approve(project_.path(), {pending[0]}));
  cfg = MustLoad();
  EXPECT_THAT(Names(cfg->providers), ElementsAre("mine", "a"));
}

// Uses separate processes because the mutex in a store object orders only the updates made through
// that object; between processes the lock around the file has to do it.
TEST_F(ProjectTrustTest, ConcurrentWritersLoseNothing) {
  std::vector<tw::testing::ChildProcess> children;
  for (const char* prefix : {"a", "b", "c", "d"}) {
    children.push_back(tw::testing::SpawnSelf("ApproveProjectPrograms", {home_.data_home(), project_.path(), prefix}));
    children.push_back(tw::testing::SpawnSelf("AddProjectGrants", {home_.data_home(), project_.path(), prefix}));
  }
  for (tw::testing::ChildProcess& c : children) {
    tw::testing::ExitStatus st = c.Wait();
    EXPECT_TRUE(st.success()) << st.Describe();
  }
  // Four prefixes with ten names each give 40 approvals, and likewise 40 rules in the grant file.
  // A lower count would mean that one writer had saved over records it had not read.
  Result<ProgramApprovalFile> approvals = Store().load();
  ASSERT_TRUE(approvals.ok()) << approvals.error().Message();
  EXPECT_EQ(approvals->approvals.size(), 40u);
  Result<ProjectGrant> grant = ProjectGrantStore(home_.data_home()).Grant(project_.path());
  ASSERT_TRUE(grant.ok()) << grant.error().Message();
  EXPECT_EQ(grant->allow.size(), 40u);
}

}  // namespace
}  // namespace tw::config
