/*
 * Runs the manager against a scripted language server started as a real process, whose behaviour
 * is chosen through environment variables. The server writes its arguments and the messages it
 * receives to a log file, and the tests read that log to see what was started and sent, next to
 * the text the manager returns. Tests about time-outs and restarts put a fake clock into the
 * options and move it by hand, so no real minutes pass. The fixture owns the workspace directory,
 * the log and the managers, and closes the managers at the end.
 */
#include "lsp/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "lsp/tools.h"
#include "testing/child_process.h"
#include "testing/lsp/peers.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::lsp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A zombie waiting for its new parent counts as gone.
bool processGone(pid_t pid) {
  return testing::ProcessGone(pid);
}

class ManagerTest : public ::testing::Test {
 protected:
  // root_ and log_ are built from dir_, so dir_ has to be declared before them. Writing .keep is
  // what creates the workspace directory.
  ManagerTest() : root_(dir_.Join("ws")), log_(dir_.Join("server.log")) { dir_.WriteFile("ws/.keep", ""); }

  // A spec whose server is the scripted one, logging to log_.
  ServerSpec fake(std::map<std::string, std::string> env = {}, std::vector<std::string> exts = {".py"}) {
    ServerSpec s;
    s.command = testing::FakeLSPServer();
    s.language_id = "python";
    s.extensions = std::move(exts);
    s.env = std::move(env);
    // Set after the caller's environment is taken over, so the log path cannot be replaced by it.
    s.env["FAKE_LSP_LOG"] = log_;
    return s;
  }
  std::shared_ptr<Manager> manager(SpecTable specs, ManagerOptions o = {}) {
    auto m = Manager::New(root_, std::move(specs), std::move(o));
    // Kept so that the destructor closes the manager even when an ASSERT leaves the test early.
    managers_.push_back(m);
    return m;
  }
  ~ManagerTest() override {
    for (auto& m : managers_) m->Close();
  }
  // A log that does not exist yet gives an empty list, so tests can poll with this before the
  // server has written anything.
  std::vector<std::string> logLines(std::string_view containing) const {
    std::ifstream f(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void write(std::string_view rel, std::string_view text) { dir_.WriteFile("ws/" + std::string(rel), text); }

  testing::TempDir dir_;
  std::string root_;
  std::string log_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

// Extensions match without case, and the errors tell an unknown extension apart from a language
// without a command.
TEST_F(ManagerTest, ExtensionsChooseTheServer) {
  write("A.TSX", "let x = 1\n");
  SpecTable specs;
  specs["typescript"] = fake({}, {".ts", ".tsx"});
  // Only the extension is set; the empty command means that the language has no server.
  specs["added"].extensions = {".zz"};
  auto m = manager(specs);
  Result<std::string> r = m->Hover(Background(), "A.TSX", 1, "x");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "line=0 character=4");
  // Makefile has no extension, so the message ends after "for ".
  EXPECT_EQ(m->Hover(Background(), "Makefile", 1, "x").error().Message(), "no language server configured for ");
  EXPECT_EQ(m->Hover(Background(), "b.Zz", 1, "x").error().Message(), "no language server configured for added files");
  // The extension is served, so the query gets as far as the sync, and the missing file is
  // reported from there.
  EXPECT_EQ(m->Diagnostics(Background(), "missing.ts").error().Message(),
            "stat " + root_ + "/missing.ts: no such file or directory");
}

TEST_F(ManagerTest, FallbackProgramAndInstallHint) {
  write("a.kt", "val x = 1\n");
  testing::TempDir bin;
  // Only the fallback's name exists in this directory, so the lookup of kotlin-lsp has to fail
  // before the server is found.
  ASSERT_EQ(::symlink(testing::FakeLSPServer().c_str(), bin.Join("intellij-server").c_str()), 0);
  testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  SpecTable specs = DefaultSpecs();
  EXPECT_EQ(specs.size(), 15u);
  specs["kotlin"].env["FAKE_LSP_LOG"] = log_;
  auto m = manager(specs);
  ASSERT_TRUE(m->Definition(Background(), "a.kt", 1, "x").ok());
  std::vector<std::string> argv = logLines("\"argv\"");
  ASSERT_EQ(argv.size(), 1u);
  // The fallback received the arguments of the kotlin spec.
  EXPECT_THAT(argv[0], HasSubstr("intellij-server\",\"--stdio\"]"));

  // Hides the earlier PATH until the end of the test; the scoped values are undone in reverse
  // order.
  testing::ScopedEnv empty("PATH", bin.path() + "/none");
  auto none = manager(DefaultSpecs());
  Error err = none->Definition(Background(), "a.kt", 1, "x").error();
  EXPECT_EQ(err.Message(),
            "language server \"kotlin-lsp\" not found on PATH. Install it: install JetBrains Kotlin/kotlin-lsp: macOS: "
            "brew install JetBrains/utils/kotlin-lsp; Linux: download the standalone zip, chmod +x kotlin-lsp.sh, and "
            "symlink it as kotlin-lsp on PATH; Windows: download the standalone zip and add its bin directory "
            "containing intellij-server.exe to PATH");
  ASSERT_NE(As<NotInstalledError>(err), nullptr);
  // The payload carries the main command, not the fallback that was tried last.
  EXPECT_EQ(As<NotInstalledError>(err)->command, "kotlin-lsp");
  // A server installed meanwhile is found by the next query.
  ASSERT_EQ(::symlink(testing::FakeLSPServer().c_str(), (bin.path() + "/none").c_str()), 0);
  testing::ScopedEnv now("PATH", bin.path());
  // The same manager succeeds now because each start searches PATH again, and a program that was
  // not found leaves no recorded stop behind.
  EXPECT_TRUE(none->Definition(Background(), "a.kt", 1, "x").ok());
}

// The second letter takes one unit in UTF-16 but two bytes in UTF-8, so x is at column 6 in the
// first case and 7 in the second.
TEST_F(ManagerTest, PositionEncodingSetsTheColumns) {
  write("a.py", "h\xC3\xA9llo x\n");
  auto utf16 = manager({{"python", fake()}});
  EXPECT_EQ(*utf16->Hover(Background(), "a.py", 1, "x"), "line=0 character=6");
  auto utf8 = manager({{"python", fake({{"FAKE_LSP_ENCODING", "utf-8"}})}});
  EXPECT_EQ(*utf8->Hover(Background(), "a.py", 1, "x"), "line=0 character=7");
  EXPECT_EQ(utf8->Hover(Background(), "a.py", 2, "x").error().Message(), "symbol \"x\" not found on line 2");
}

TEST_F(ManagerTest, ContentModifiedIsRetriedThenReportedAsIndexing) {
  write("a.py", "x = 1\n");
  // The scripted server turns down the first six requests, which is as many as one query sends
  // before it gives up.
  auto m = manager({{"python", fake({{"FAKE_LSP_MODIFIED", "6"}})}});
  Result<std::string> r = m->Definition(Background(), "a.py", 1, "x");
  // Running out of retries is a successful result with the indexing text, not an error.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r,
            "the language server is still indexing this workspace \xE2\x80\x94 run the query again in a few seconds");
  EXPECT_EQ(logLines("textDocument/definition").size(), 6u);
  // The seventh request is answered.
  EXPECT_EQ(*m->Definition(Background(), "a.py", 1, "x"), "1 definition(s):\na.py:1  x = 1");
}

// Follows one document through opening, an unchanged query and two edits; the versions must go 1,
// 2, 3 and each change carries the whole text.
TEST_F(ManagerTest, EditsSendFullTextVersionsAndFreshDiagnostics) {
  write("a.py", "ok\nERROR here\n");
  auto m = manager({{"python", fake()}});
  EXPECT_EQ(*m->Diagnostics(Background(), "a.py"), "1 diagnostic(s) in a.py:\n2:1 error [fake] found ERROR");
  // Unchanged: nothing is sent again.
  EXPECT_EQ(*m->Diagnostics(Background(), root_ + "/a.py"), "1 diagnostic(s) in a.py:\n2:1 error [fake] found ERROR");
  EXPECT_EQ(logLines("didOpen").size(), 1u);
  EXPECT_THAT(logLines("didChange"), IsEmpty());

  write("a.py", "ok, now   ERROR\nERROR too\n");
  // ERROR follows ten characters on the first line, and columns are shown from 1, hence 1:11.
  EXPECT_EQ(*m->Diagnostics(Background(), "a.py"),
            "2 diagnostic(s) in a.py:\n1:11 error [fake] found ERROR\n2:1 error [fake] found ERROR");
  std::vector<std::string> changes = logLines("didChange");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_THAT(changes[0], HasSubstr("\"contentChanges\":[{\"text\":\"ok, now   ERROR\\nERROR too\\n\"}]"));
  EXPECT_THAT(changes[0], HasSubstr("\"version\":2"));
  write("a.py", "clean\n");
  EXPECT_EQ(*m->Diagnostics(Background(), "a.py"), "no diagnostics for a.py");
  EXPECT_THAT(logLines("didChange").back(), HasSubstr("\"version\":3"));
}

// The server leaves the document version out of its diagnostics, and they must still be accepted
// for the file.
TEST_F(ManagerTest, DiagnosticsWithoutVersionEndTheWaitOnceKnown) {
  write("a.py", "ERROR\n");
  auto m = manager({{"python", fake({{"FAKE_LSP_NO_VERSION", "1"}})}});
  EXPECT_EQ(*m->Diagnostics(Background(), "a.py"), "1 diagnostic(s) in a.py:\n1:1 error [fake] found ERROR");
}

// Two files of one language are queried at once. One thread starts the server while the other has
// to wait for it or find it running, so the log shows a single start.
TEST_F(ManagerTest, OneServerPerLanguageForConcurrentQueries) {
  write("a.py", "x = 1\n");
  write("b.py", "y = 2\n");
  auto m = manager({{"python", fake()}});
  // Each thread assigns its own result, and the main thread reads them only after the joins.
  Result<std::string> a = Error::New("unset"), b = Error::New("unset");
  std::thread t1([&] { a = m->Definition(Background(), "a.py", 1, "x"); });
  std::thread t2([&] { b = m->Definition(Background(), "b.py", 1, "y"); });
  t1.join();
  t2.join();
  EXPECT_EQ(*a, "1 definition(s):\na.py:1  x = 1");
  EXPECT_EQ(*b, "1 definition(s):\nb.py:1  y = 2");
  EXPECT_EQ(logLines("\"argv\"").size(), 1u);
  // Both reported locations are listed although they show the same line.
  EXPECT_EQ(*m->References(Background(), "a.py", 1, "x"), "2 reference(s):\na.py:1  x = 1\na.py:1  x = 1");
}

// The scripted server starts a child of its own here, so closing has to end the whole process
// group and not just the server.
TEST_F(ManagerTest, CloseLeavesNoServerOrChildBehind) {
  write("a.py", "x = 1\n");
  auto m = manager({{"python", fake({{"FAKE_LSP_CHILD", "1"}})}});
  ASSERT_TRUE(m->Hover(Background(), "a.py", 1, "x").ok());
  const pid_t server = m->ServerPIDs().at("python");
  std::vector<std::string> child = logLines("\"child\"");
  ASSERT_EQ(child.size(), 1u);
  // The number begins after the nine characters of {"child":, and stol stops at the first
  // character that is not a digit.
  const pid_t sleeper = static_cast<pid_t>(std::stol(child[0].substr(9)));
  m->Close();
  // The second call must be harmless.
  m->Close();
  // The server is the manager's own child and has been reaped when Close returns. The grandchild
  // is reaped by another process, so its end is polled for.
  EXPECT_TRUE(processGone(server));
  EXPECT_TRUE(testing::Eventually([&] { return processGone(sleeper); })) << sleeper;
  EXPECT_EQ(m->Hover(Background(), "a.py", 1, "x").error().Message(), "language server manager is closed");
}

TEST_F(ManagerTest, ServerRequestsAreAnswered) {
  write("a.py", "x\n");
  auto m = manager({{"python", fake({{"FAKE_LSP_REQUESTS", "1"}})}});
  ASSERT_TRUE(m->Hover(Background(), "a.py", 1, "x").ok());
  // Closing first ends the server, so the log is complete before it is read.
  m->Close();
  EXPECT_THAT(logLines("\"id\":901"), ElementsAre(R"({"jsonrpc":"2.0","id":901,"result":[null,null,null]})"));
  EXPECT_THAT(logLines("\"id\":902"), ElementsAre(R"({"jsonrpc":"2.0","id":902,"result":null})"));
  // The request with a string id is skipped without a reply.
  EXPECT_THAT(logLines("\"id\":\"str\""), IsEmpty());
}

// A server that stopped by itself is started again by the next request, at
// most three times within five minutes; then the language's requests say
// that it failed until the window has room again.
TEST_F(ManagerTest, AStoppedServerStartsAgainAtMostThreeTimesInFiveMinutes) {
  write("a.py", "x\n");
  FakeClock clock;
  ManagerOptions o;
  o.clock = &clock;
  auto m = manager({{"python", fake()}}, o);
  ASSERT_TRUE(m->Hover(Background(), "a.py", 1, "x").ok());
  // Waits until the manager itself sees the server as stopped; otherwise the next query could
  // still be sent to the dying client.
  auto crash = [&] {
    const pid_t pid = m->ServerPIDs().at("python");
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::Eventually([&] { return m->ServerPIDs().empty(); }));
    return pid;
  };
  for (int restart = 1; restart <= kMaxRestarts; ++restart) {
    SCOPED_TRACE(restart);
    const pid_t before = crash();
    // The restarts fall at 50, 100 and 150 s on the fake clock, all within one window.
    clock.Advance(std::chrono::seconds(50));
    Result<std::string> r = m->Hover(Background(), "a.py", 1, "x");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "line=0 character=0");
    // A new process id proves a real restart.
    EXPECT_NE(m->ServerPIDs().at("python"), before);
  }
  // The first start and three restarts.
  EXPECT_EQ(logLines("\"argv\"").size(), 4u);

  crash();
  const std::string failed = "language server \"" + testing::FakeLSPServer() +
                             "\" (language python) has failed: it stopped again after 3 restarts within 5 minutes "
                             "(last: EOF); a request after 3m20s starts it again";
  // Now is 150 s and the oldest restart was at 50 s, so its slot is free at 350 s, 200 s or 3m20s
  // away.
  EXPECT_EQ(m->Hover(Background(), "a.py", 1, "x").error().Message(), failed);
  EXPECT_EQ(m->Diagnostics(Background(), "a.py").error().Message(), failed);
  // The refused requests started nothing.
  EXPECT_EQ(logLines("\"argv\"").size(), 4u);
  EXPECT_THAT(m->ServerPIDs(), IsEmpty());

  // Five minutes after the first restart there is room for one more.
  clock.Advance(std::chrono::seconds(200));
  EXPECT_EQ(*m->Hover(Background(), "a.py", 1, "x"), "line=0 character=0");
  EXPECT_EQ(logLines("\"argv\"").size(), 5u);
  m->Close();  // before the clock goes
}

// A server that never answers fails each request once the configured
// time-out passed, naming itself, and is kept; one that stops during a
// request fails it with the cause.
TEST_F(ManagerTest, AnUnansweredRequestEndsAtItsTimeOut) {
  write("a.py", "x\n");
  FakeClock clock;
  ManagerOptions o;
  o.clock = &clock;
  o.request_timeout = std::chrono::seconds(5);
  auto m = manager({{"python", fake({{"FAKE_LSP_HANG_QUERIES", "1"}})}}, o);
  const std::string server = "language server \"" + testing::FakeLSPServer() + "\" (language python) ";
  Result<std::string> r = Error::New("unset");
  std::thread q([&] { r = m->Hover(Background(), "a.py", 1, "x"); });
  // The request's time-out runs from before it was sent.
  EXPECT_TRUE(testing::Eventually([&] { return logLines("textDocument/hover").size() == 1; }));
  clock.Advance(std::chrono::seconds(5));
  q.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), server + "did not answer textDocument/hover within 5s (lsp.request_timeout_seconds)");
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  // at throws if the language is absent, so this also shows that the server survived the time-out.
  const pid_t pid = m->ServerPIDs().at("python");

  // Kills the server only after it has logged the request, so the stop falls in the middle of it.
  // The clock stands still here, so the time-out cannot end the request first.
  std::thread stop([&] {
    ASSERT_TRUE(testing::Eventually([&] { return logLines("textDocument/definition").size() == 1; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  });
  Result<std::string> d = m->Definition(Background(), "a.py", 1, "x");
  stop.join();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), server + "stopped: EOF");
  // The hover that timed out was not sent again.
  EXPECT_EQ(logLines("textDocument/hover").size(), 1u);
  m->Close();  // before the clock goes
}

// The server never answers initialize, so the start itself has to fail at the default limit and
// leave no server behind.
TEST_F(ManagerTest, HandshakeLimitShutsAHungServerDown) {
  write("a.py", "x\n");
  FakeClock clock;
  ManagerOptions o;
  o.clock = &clock;
  auto m = manager({{"python", fake({{"FAKE_LSP_HANG_INIT", "1"}})}}, o);
  std::atomic<bool> done{false};
  Result<std::string> r = Error::New("unset");
  std::thread q([&] {
    r = m->Hover(Background(), "a.py", 1, "x");
    done = true;
  });
  // Fake time moves only in this loop, so it keeps stepping until the query returns. Each step of
  // 31 s is longer than the 30 s limit, and any further wait on the same clock is carried past as
  // well.
  while (!done) {
    clock.AwaitTimers(1, std::chrono::milliseconds(50));
    clock.Advance(std::chrono::seconds(31));
  }
  q.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "language server \"" + testing::FakeLSPServer() +
                                     "\" (language python) did not answer initialize within 30s "
                                     "(lsp.request_timeout_seconds)");
  EXPECT_THAT(m->ServerPIDs(), IsEmpty());
}

// The check's error comes back word for word, with the file as the caller gave it, and no server
// is running afterwards.
TEST_F(ManagerTest, FileCheckComesFirst) {
  write("secret.py", "x\n");
  ManagerOptions o;
  o.check_file = [](const std::string& abs, const std::string& given) {
    return HasSuffix(abs, "/secret.py") ? Error::New("open " + given + ": file does not exist") : Error();
  };
  auto m = manager({{"python", fake()}}, o);
  EXPECT_EQ(m->Diagnostics(Background(), "secret.py").error().Message(), "open secret.py: file does not exist");
  EXPECT_THAT(m->ServerPIDs(), IsEmpty());
}

// The launch decides what runs for the program found on PATH: a refusal
// starts nothing, a launch runs its own vector (the sandbox in front), and a
// confined server is named no process to watch, which it could not see.
TEST_F(ManagerTest, TheLaunchDecidesWhatStarts) {
  write("a.py", "x\n");
  std::vector<std::string> seen;
  ManagerOptions refuse;
  // The hook records its arguments before refusing: the language, the program found and the spec.
  refuse.launch = [&](const std::string& language, const std::string& program, const ServerSpec& s) -> Result<Launch> {
    seen = {language, program, s.command};
    return Error::New("not approved");
  };
  auto refused = manager({{"python", fake()}}, refuse);
  EXPECT_EQ(refused->Hover(Background(), "a.py", 1, "x").error().Message(), "not approved");
  EXPECT_THAT(seen, ElementsAre("python", testing::FakeLSPServer(), testing::FakeLSPServer()));
  EXPECT_THAT(refused->ServerPIDs(), IsEmpty());
  // An empty log shows that no process ran at all, which an empty list of running servers alone
  // would not.
  EXPECT_THAT(logLines("\"argv\""), IsEmpty());

  for (bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "plain");
    // Both rounds share one log file, so it is removed to keep the counts below per round.
    std::remove(log_.c_str());
    ManagerOptions o;
    o.launch = [confined](const std::string&, const std::string& program, const ServerSpec&) -> Result<Launch> {
      Launch l;
      // env replaces itself with the program, and the extra argument marks that this vector was
      // used instead of the spec's.
      l.argv = {"/usr/bin/env", program, "--from-launch"};
      l.confined = confined;
      return l;
    };
    auto m = manager({{"python", fake()}}, o);
    ASSERT_TRUE(m->Hover(Background(), "a.py", 1, "x").ok());
    EXPECT_THAT(logLines("\"argv\""), ElementsAre(HasSubstr("\"--from-launch\"]")));
    const std::vector<std::string> init = logLines("\"method\":\"initialize\"");
    ASSERT_EQ(init.size(), 1u);
    // An unconfined server is given the process id of this test; a confined one gets null.
    EXPECT_THAT(init[0], HasSubstr(confined ? "\"processId\":null" : "\"processId\":" + std::to_string(::getpid())));
    m->Close();
  }
}

// Arguments are checked in the tools before the manager is asked, so bad calls must leave no
// server running.
TEST_F(ManagerTest, ToolsCheckArgumentsBeforeAnyServer) {
  write("a.py", "x = 1\n");
  auto m = manager({{"python", fake()}});
  std::vector<tool::ToolPtr> tools = Tools(m);
  std::vector<std::string> names;
  for (const tool::ToolPtr& t : tools) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->ReadOnly());
    EXPECT_TRUE(json::Valid(t->Schema())) << t->Name();
  }
  EXPECT_THAT(names, ElementsAre("lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"));
  EXPECT_EQ(tools[0]->Description(),
            "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears on, and the symbol "
            "text itself.");
  // In turn: a line below 1, a missing symbol and a missing file, all answered with the same
  // message.
  for (std::string_view args :
       {R"({"file":"a.py","line":0,"symbol":"x"})", R"({"file":"a.py","line":1})", R"({"line":1,"symbol":"x"})"}) {
    EXPECT_EQ(tools[0]->Execute(Background(), args).error().Message(), "file, line (>=1) and symbol are required");
  }
  // A line given as a string fails in decoding, before the check for required values.
  EXPECT_THAT(tools[2]->Execute(Background(), R"({"file":"a.py","line":"1","symbol":"x"})").error().Message(),
              ::testing::StartsWith("invalid args: "));
  EXPECT_EQ(tools[3]->Execute(Background(), R"({"file":""})").error().Message(), "file is required");
  EXPECT_THAT(m->ServerPIDs(), IsEmpty());

  // The symbol is the digit 1, found at column 4 of "x = 1".
  EXPECT_EQ(*tools[2]->Execute(Background(), R"({"file":"a.py","line":1,"symbol":"1"})"), "line=0 character=4");
  EXPECT_EQ(*tools[2]->Execute(Background(), R"({"file":")" + root_ + R"(/a.py","line":1,"symbol":"x"})"),
            "line=0 character=0");
  // The relative and the absolute name opened the document only once.
  EXPECT_EQ(logLines("didOpen").size(), 1u);
  EXPECT_EQ(*tools[3]->Execute(Background(), R"({"file":"a.py"})"), "no diagnostics for a.py");
}

}  // namespace
}  // namespace tw::lsp
