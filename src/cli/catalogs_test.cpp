// The session catalog commands and the disposable catalogs: the stores they
// reach (each once, whatever the spelling), what diagnose and reindex count,
// and what `doctor catalogs` prints for missing, healthy and damaged files.

#include "cli/catalogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/path.h"
#include "cli/session_catalogs.h"
#include "cli/session_service.h"
#include "config/paths.h"
#include "projectiondb/projectiondb.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "taskcatalog/catalog.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

// Standard output and error of fn, with its result.
struct captured {
  int code;
  std::string out, err;
};
// Swaps file descriptors 1 and 2 themselves, so output is caught however fn writes it. The flushes
// before the swap send text that is already buffered to the real streams; otherwise it would turn
// up in the captured output.
captured capture(const std::function<int()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Copies of the real descriptors, needed to put them back once fn is done.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  captured c{fn(), "", ""};
  // Must happen before the descriptors are restored, or what fn left in the buffers would go to
  // the real output and be missing from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  auto read = [](std::FILE* f) {
    std::string s;
    // The redirected writes moved the file position these streams share to the end, so reading has
    // to start over from the beginning. Closing a tmpfile also deletes it.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  c.out = read(out);
  c.err = read(err);
  return c;
}

// A session with one user message in the store of `dir`.
void makeSession(const std::string& dir, const std::string& id) {
  std::shared_ptr<session::Service> svc = cliSessionService(dir);
  ASSERT_NE(svc, nullptr);
  session::CreateOptions co;
  co.session_id = id;
  auto s = svc->Persistence()->Create(co);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  session::Batch b;
  b.operation_id = "op-" + id;
  session::Event e;
  e.kind = "message/complete";
  e.payload = json::RawMessage(R"({"message":{"role":"user","id":"m0","content":"hello"}})");
  b.events.push_back(std::move(e));
  ASSERT_TRUE((*s)->Append(Background(), b).ok());
  // Close returns an error value, and false means there was none. A closed session is not in use,
  // which is why the tests below expect zero active sessions.
  ASSERT_FALSE((*s)->Close(Background()));
}

TEST(SessionCatalogsTest, RootsAreReachedOnceWhateverTheSpelling) {
  testing::TempHome home;
  const std::string a = home.Join("a");
  fs::create_directories(JoinPath(a, "sessions-v4"));
  // A second spelling of the same store. Reached through the link or directly, it must resolve to
  // the one path below a and be listed once.
  fs::create_symlink(a, home.Join("link"));
  // A directory named "sessions" stands for its sibling "sessions-v4".
  EXPECT_EQ(currentSessionCatalogRoots({JoinPath(a, "sessions"), JoinPath(home.Join("link"), "sessions")}),
            (std::vector<std::string>{JoinPath(a, "sessions-v4")}));
  // The parent directory of a store is accepted as well, and a blank entry is dropped instead of
  // being taken for the current directory.
  EXPECT_EQ(currentSessionCatalogRoots({a, "  "}), (std::vector<std::string>{JoinPath(a, "sessions-v4")}));

  // The desktop's projects, one of them twice and one the global workspace.
  const std::string proj = home.Join("proj");
  fs::create_directories(proj);
  const std::string global_ws = JoinPath(config::TarnwickHomeDir(), "global-workspace");
  std::ofstream(JoinPath(config::TarnwickHomeDir(), "desktop-projects.json"))
      << R"({"projects":[{"root":")" << proj << R"("},{"root":")" << proj << R"("},{"root":")" << global_ws
      << R"("},{"root":"  "}],"other":1})";
  // Four entries become two targets: the repeated project counts once and the blank root is
  // dropped. With the user's own session directory in front that makes three, and the global
  // workspace comes before the project although the file lists it later.
  const std::vector<sessionCatalogTarget> targets = defaultSessionCatalogTargets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].path, config::SessionDir());
  EXPECT_EQ(targets[0].scope, "global");
  EXPECT_EQ(targets[1].path, config::ProjectSessionDir(global_ws));
  // The desktop file lists this workspace like any project; its path alone gives it the global
  // scope.
  EXPECT_EQ(targets[1].scope, "global");
  EXPECT_EQ(targets[2].path, config::ProjectSessionDir(proj));
  EXPECT_EQ(targets[2].scope, "project");
  EXPECT_EQ(targets[2].workspace_root, proj);
  // An empty list asks for every store of the user: the three targets above and then the desktop's
  // own store.
  const std::vector<std::string> roots = currentSessionCatalogRoots({});
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[3], config::DesktopSessionStoreDir());
}

TEST(SessionCatalogsTest, DiagnoseAndReindexCount) {
  testing::TempHome home;
  const std::string dir = home.Join("store/sessions");
  makeSession(dir, "s1");
  makeSession(dir, "s2");
  const std::string root = session::RootForSessionDir(dir);
  // Writing the sessions may already have filled the query cache. Removing it leaves two sessions
  // on disk with no index, the state that diagnose has to report.
  fs::remove_all(JoinPath(root, session::kQueryCacheDir));

  // The last argument chooses between looking (false) and repairing (true). Looking must change
  // nothing, so both sessions are reported as unindexed with none refreshed, and the degraded
  // state gives exit code 1.
  captured diagnose =
      capture([&] { return sessionCatalogCommand("sessions diagnose", {"--dir", dir, "--json"}, false); });
  EXPECT_EQ(diagnose.code, 1) << diagnose.err;
  Result<json::Value> report = json::Value::Parse(diagnose.out);
  ASSERT_TRUE(report.ok()) << diagnose.out;
  EXPECT_EQ(report->Find("state")->AsString(), "degraded");
  EXPECT_EQ(*report->Find("sourceSessions")->AsInt64(), 2);
  EXPECT_EQ(*report->Find("unindexedSessions")->AsInt64(), 2);
  EXPECT_EQ(*report->Find("refreshedSessions")->AsInt64(), 0);

  captured reindex = capture([&] { return sessionCatalogCommand("sessions reindex", {"--dir", dir, "--json"}, true); });
  EXPECT_EQ(reindex.code, 0) << reindex.err;
  // Compared as a whole, which pins the order of the fields and the indentation too. The two
  // unindexed sessions from before are now counted as refreshed and indexed.
  EXPECT_EQ(reindex.out,
            "{\n  \"state\": \"ready\",\n  \"directories\": 1,\n  \"sourceSessions\": 2,\n  \"indexedSessions\": 2,\n"
            "  \"unindexedSessions\": 0,\n  \"activeSessions\": 0,\n  \"refreshedSessions\": 2,\n"
            "  \"failedSessions\": 0,\n  \"errors\": []\n}\n");
  // The repair has lasted: both sessions are found indexed with nothing refreshed, and the exit
  // code falls to 0.
  captured again = capture([&] { return sessionCatalogCommand("sessions diagnose", {"--dir", dir}, false); });
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "current sessions: 2; indexed: 2; unindexed: 0; active: 0; refreshed: 0; failed: 0\n");
  EXPECT_EQ(again.err, "");

  // A session whose summary cannot be read is counted and listed.
  fs::create_directories(JoinPath(root, "broken"));
  std::ofstream(JoinPath(root, "broken/manifest.json")) << "{torn";
  captured broken = capture([&] { return sessionCatalogCommand("sessions diagnose", {"--dir", dir}, false); });
  EXPECT_EQ(broken.code, 1);
  // The torn manifest raises the total to 3 and counts as failed, not as unindexed: 2 indexed and
  // 1 failed. The two good sessions are still counted.
  EXPECT_EQ(broken.out, "current sessions: 3; indexed: 2; unindexed: 0; active: 0; refreshed: 0; failed: 1\n");
  EXPECT_TRUE(broken.err.starts_with("error: " + JoinPath(root, "broken") + ": ")) << broken.err;

  captured usage = capture([&] { return sessionCatalogCommand("sessions diagnose", {"x"}, false); });
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: tarnwick sessions diagnose [--dir PATH] [--json]\n");
  // A blank --dir is refused as wrong usage; it does not fall back to the default stores.
  captured blank = capture([&] { return sessionCatalogCommand("doctor sessions", {"--dir", " "}, false); });
  EXPECT_EQ(blank.code, 2);
  EXPECT_NE(blank.err.find("empty path"), std::string::npos) << blank.err;
  captured sessions = capture([&] { return sessionsCommand({"list"}); });
  EXPECT_EQ(sessions.code, 2);
  EXPECT_EQ(sessions.err, "usage: tarnwick sessions <reindex|diagnose> [--dir PATH] [--json]\n");
}

TEST(DisposableCatalogsTest, DoctorWithoutACacheDirectory) {
  testing::TempHome home;
  ::unsetenv("TARNWICK_CACHE_HOME");
  ::unsetenv("TARNWICK_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  // Clearing the variables is not enough, since the directories can also be looked up through the
  // operating system. With those lookups failing too, CacheDir has nothing left to build on and
  // gives an empty path.
  config::OSDirLookups old = config::SetOSDirLookupsForTest({[] { return Result<std::string>(Error::New("none")); },
                                                             [] { return Result<std::string>(Error::New("none")); },
                                                             [] { return Result<std::string>(Error::New("none")); }});
  ASSERT_EQ(config::CacheDir(), "");
  captured text = capture([] { return doctorCatalogsCommand({}); });
  captured js = capture([] { return doctorCatalogsCommand({"--json"}); });
  // Put back before the results are checked, so later tests in this process find the real lookups
  // again.
  config::SetOSDirLookupsForTest(old);
  // Missing catalogs are a finding, not a failure, so the exit code stays 0.
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "Tarnwick disposable catalogs\n"
            "  history  missing      schema=0 size=0 path=\n"
            "  tasks    missing      schema=0 size=0 path=\n"
            "  usage    missing      schema=0 size=0 path=\n");
  EXPECT_EQ(js.code, 0);
  // Empty integrity and error fields are left out of the JSON altogether, not printed as empty
  // strings.
  EXPECT_EQ(js.out.find("integrity"), std::string::npos);
  EXPECT_EQ(js.out.find("error"), std::string::npos);
  EXPECT_NE(js.out.find("\"name\": \"usage\""), std::string::npos) << js.out;
}

TEST(DisposableCatalogsTest, DoctorNamesEveryPathAndEveryFault) {
  testing::TempHome home;
  // history: not there, with its path; tasks: a text file; usage: healthy.
  const std::string history = historycatalog::DefaultPath();
  const std::string tasks = taskcatalog::DefaultPath();
  // Opening an ofstream does not create directories, so the parent of the tasks file has to be
  // there first.
  fs::create_directories(Dir(tasks));
  std::ofstream(tasks) << "not a database at all, just text that fills a header or so\n";
  captured usage_rebuild = capture([] { return catalogsCommand({"reindex", "usage"}); });
  ASSERT_EQ(usage_rebuild.code, 0) << usage_rebuild.err;
  // The first line end is also the last character, so without --json the status takes exactly one
  // line.
  EXPECT_EQ(usage_rebuild.out.find('\n'), usage_rebuild.out.size() - 1) << "one compact line";
  EXPECT_TRUE(json::Value::Parse(usage_rebuild.out).ok());
  // Row 2 is usage, by the fixed order of the table: history, tasks, usage.
  const std::string usage = catalogCommands()[2].path();

  captured text = capture([] { return doctorCatalogsCommand({}); });
  EXPECT_EQ(text.code, 0);
  const std::vector<std::string> lines = Split(text.out, "\n");
  ASSERT_GE(lines.size(), 4u) << text.out;
  EXPECT_EQ(lines[0], "Tarnwick disposable catalogs");
  EXPECT_EQ(lines[1], "  history  missing      schema=0 size=0 path=" + history);
  // Only the start and the end are compared, which leaves room for more detail after the message
  // and for the sizes. The long error overruns its 12 columns without being cut.
  EXPECT_TRUE(lines[2].starts_with("  tasks    error: file is not a database")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" path=" + tasks)) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  usage    ok           schema=1 size=")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" path=" + usage)) << lines[3];

  captured extra = capture([] { return doctorCatalogsCommand({"more"}); });
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: tarnwick doctor catalogs [--json]\n");
}

TEST(DisposableCatalogsTest, UsageAndUnknownCatalogs) {
  testing::TempHome home;
  // No words and a lone "reindex" are too short, while "rebuild usage" has enough words but the
  // wrong first one. All three must end in the same usage line.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{}, {"reindex"}, {"rebuild", "usage"}}) {
    captured c = capture([&] { return catalogsCommand(words); });
    EXPECT_EQ(c.code, 2);
    EXPECT_EQ(c.err, "usage: tarnwick catalogs reindex <catalog> [options]\n");
    EXPECT_EQ(c.out, "");
  }
  // With the right verb but an unknown name the message names the catalog instead of repeating the
  // usage.
  captured unknown = capture([] { return catalogsCommand({"reindex", "x"}); });
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown catalog: x\n");

  // Without projects the task catalog is rebuilt empty.
  captured tasks = capture([] { return catalogsCommand({"reindex", "tasks", "--json"}); });
  EXPECT_EQ(tasks.code, 0) << tasks.err;
  Result<json::Value> st = json::Value::Parse(tasks.out);
  ASSERT_TRUE(st.ok()) << tasks.out;
  EXPECT_EQ(st->Find("state")->AsString(), "ready");
  EXPECT_EQ(*st->Find("total")->AsInt64(), 0);
  // The line break and two spaces in front of the field show that --json gave the indented form.
  EXPECT_NE(tasks.out.find("\n  \"mode\": \"disk\",\n"), std::string::npos) << tasks.out;

  const std::string dir = home.Join("store/sessions");
  makeSession(dir, "s1");
  // The same directory given twice is indexed once, so the total is 1 and not 2. The store's
  // subagent root, which is indexed too, adds nothing because the session has no subagents.
  captured history = capture([&] { return catalogsCommand({"reindex", "history", "--dir", dir, "--dir", dir}); });
  EXPECT_EQ(history.code, 0) << history.err;
  Result<json::Value> hs = json::Value::Parse(history.out);
  ASSERT_TRUE(hs.ok()) << history.out;
  EXPECT_EQ(*hs->Find("total")->AsInt64(), 1) << history.out;
}

}  // namespace
}  // namespace tw::cli
