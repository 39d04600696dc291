/*
 * Drives the session transport end to end against real child processes: a scripted server whose
 * behaviour is set by one JSON argument and, in the last tests, the reference server run by node.
 * A test makes a transport, often gives it an endpoint factory that counts or delays starts, then
 * makes calls and compares results, diagnostics and process ids. The factories capture counters
 * and gates of the test by reference, so a transport has to be closed before those go out of
 * scope. Effects that arrive from other threads or processes are polled with Eventually.
 */
#include "plugin/session.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "mcpinteraction/broker.h"
#include "mcpwire/conn.h"
#include "plugin/stdio.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "testing/mcp/peers.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::plugin {
namespace {

using testing::Eventually;

// A stream that notes the transport's state when the handshake is first
// written, and passes everything on.
class notingConn : public mcpwire::Conn {
 public:
  notingConn(std::shared_ptr<mcpwire::Conn> inner, std::function<void()> first_write)
      : inner_(std::move(inner)), first_write_(std::move(first_write)) {}
  Result<std::string> Read() override { return inner_->Read(); }
  Error Write(const Context& ctx, std::string_view m) override {
    // The callback runs before the message goes on, because the server's reply could otherwise
    // move the state along before it is noted. call_once keeps later writes from noting anything,
    // even from another thread.
    std::call_once(once_, first_write_);
    return inner_->Write(ctx, m);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<mcpwire::Conn> inner_;
  std::function<void()> first_write_;
  std::once_flag once_;
};

// Shared set-up for the transport tests. The shell PATH lookup is replaced by one that returns an
// empty string, so results do not hang on the shell of the machine running them.
class SessionTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
  }
  // The hook is set through a free function and not on a transport, so it would carry over into
  // later tests if it were not cleared.
  void TearDown() override { setStdioShellPATHLookupForTesting(nullptr); }

  // The script is a JSON object passed as the server's one argument; "{}" asks for no special
  // behaviour.
  Spec scripted(const std::string& script) {
    Spec s;
    s.Name = "scripted";
    s.Command = testing::ScriptedMCPServer();
    s.Args = {script};
    return s;
  }
  // A failed creation is recorded and gives nullptr. ASSERT cannot be used here because it returns
  // without a value.
  std::shared_ptr<sdkSessionTransport> make(const Spec& s, const char* profile = "core-v1") {
    Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(Background(), profile, s);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }
  // Counts the endpoints started (and their children) through the real
  // stdio endpoint.
  void countStarts(sdkSessionTransport& t, std::atomic<int>& starts, std::vector<pid_t>* pids = nullptr) {
    // The transport holds this factory, so t is captured by reference; an owning pointer would
    // make the transport keep itself alive. Both starts and pids must outlive the builds.
    t.setEndpointFactoryForTesting([&t, &starts, pids](const Context& ctx) -> Result<sdkEndpoint> {
      ++starts;
      TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, t.spec()));
      if (pids) pids->push_back(child->pid());
      // Each closure shares ownership of child, which therefore lives as long as the endpoint's
      // functions do. The last one is the kill that the deadline case in sdkSessionTransport::call
      // depends on to end the process.
      return sdkEndpoint{child->conn(), [child] { child->close(); }, [child] { return child->startupStderr(); },
                         [child] { child->kill(); }};
    });
  }
  // Folds success and failure into one string, so a single comparison checks both and a mismatch
  // prints the error's message.
  static std::string text(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }
};

TEST_F(SessionTransport, CreationRefusesWhatItCannotStart) {
  Spec sse;
  sse.Name = "old";
  sse.Type = "sse";
  sse.URL = "https://a.test/sse";
  Result<std::shared_ptr<sdkSessionTransport>> r = newSDKSessionTransport(Background(), "core-v1", sse);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unknown transport type \"sse\" (want stdio|http)");
  Spec blank;
  blank.Name = "b";
  // A command of nothing but white space counts as missing.
  blank.Command = " ";
  r = newSDKSessionTransport(Background(), "core-v1", blank);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stdio plugin \"b\": command is required");
  std::shared_ptr<sdkSessionTransport> t = make(scripted("{}"));
  EXPECT_EQ(t->diagnostics().State, "connecting");
  // Acceptance is not a plain date comparison: 2025-01-01 is later than the oldest accepted
  // revision, 2024-10-07, and is still refused, while the later 2027-01-01 passes.
  EXPECT_EQ(supportedProtocolVersion("2027-01-01"), true);
  EXPECT_EQ(supportedProtocolVersion("2025-03-26"), true);
  EXPECT_EQ(supportedProtocolVersion("2024-10-07"), true);
  EXPECT_EQ(supportedProtocolVersion("2024-10-06"), false);
  EXPECT_EQ(supportedProtocolVersion("2025-01-01"), false);
}

TEST_F(SessionTransport, RefusesOldProtocolRevisions) {
  // One revision that is too old, one that falls between two accepted ones, and an empty one; the
  // message is the same for each.
  for (const char* version : {"2024-09-30", "2025-05-01", ""}) {
    Spec s = scripted(std::string(R"({"protocolVersion":")") + version + "\"}");
    std::shared_ptr<sdkSessionTransport> t = make(s);
    std::atomic<int> starts{0};
    std::vector<pid_t> pids;
    countStarts(*t, starts, &pids);
    Result<std::string> r = t->call(Background(), "ping", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              std::string("MCP protocol \"") + version + "\" is unsupported; require 2024-10-07 or newer");
    sessionDiagnostics d = t->diagnostics();
    EXPECT_EQ(d.State, "failed");
    EXPECT_EQ(d.LastErrorKind, "protocol");
    ASSERT_EQ(pids.size(), 1u);
    // Signal 0 delivers nothing and just probes the pid. It still succeeds for a zombie, so a
    // failure here means that the child was also waited for by the time the call returned.
    EXPECT_NE(::kill(pids[0], 0), 0) << "child not reaped";
    t->close();
  }
  for (const char* version :
       {"2024-10-07", "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28", "2027-01-01"}) {
    std::shared_ptr<sdkSessionTransport> t = make(scripted(std::string(R"({"protocolVersion":")") + version + "\"}"));
    EXPECT_EQ(text(t->call(Background(), "ping", "")), "{}") << version;
    EXPECT_EQ(t->diagnostics().ProtocolVersion, version);
    t->close();
  }
}

TEST_F(SessionTransport, MethodsAndTheirFaults) {
  testing::TempDir dir;
  const std::string log = dir.Join("log");
  // The server itself writes the log and the pid file, so the test can count what really reached a
  // server and how many servers ran.
  Spec s = scripted(R"({"toolsPages":3,"log":")" + log + R"(","pidFile":")" + dir.Join("pids") + "\"}");
  s.WorkspaceRoot = dir.path();
  std::shared_ptr<sdkSessionTransport> t = make(s);
  // With the delay at one hour the background reconnect cannot start a server during the test.
  // That keeps the start counts exact and leaves the "reconnecting" state in place long enough to
  // be seen.
  t->setReconnectDelaysForTesting({std::chrono::hours(1)});
  std::atomic<int> starts{0};
  countStarts(*t, starts);

  // Three pages give one list.
  Result<std::string> tools = t->call(Background(), "tools/list", "");
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  // listAll copies the items of each page as raw text and joins them with commas, so the
  // byte-exact comparison holds; the cursors do not appear in the result.
  EXPECT_EQ(
      *tools,
      R"({"tools":[{"name":"tool-0","inputSchema":{"type":"object"}},{"name":"tool-1","inputSchema":{"type":"object"}},)"
      R"({"name":"tool-2","inputSchema":{"type":"object"}}]})");
  EXPECT_TRUE(Contains(text(t->call(Background(), "initialize", "")), "\"serverInfo\""));
  EXPECT_EQ(text(t->call(Background(), "resources/subscribe", "{}")),
            "error: unsupported MCP method \"resources/subscribe\"");
  // The method was refused before anything was sent, yet the error is recorded; its text fits no
  // phrase list, so classifySessionError falls through to "transport".
  EXPECT_EQ(t->diagnostics().LastErrorKind, "transport");
  // The server asks for the roots in the middle of a call.
  EXPECT_TRUE(Contains(text(t->call(Background(), "tools/call", R"({"name":"roots"})")), "file://" + dir.path()));
  EXPECT_EQ(t->diagnostics().State, "ready");
  // The successful call has cleared the kind that the refused method left behind.
  EXPECT_EQ(t->diagnostics().LastErrorKind, "");

  // A passed deadline: the server process, which may never answer again,
  // is ended with its group and nothing is sent again; the next call starts
  // a fresh one.
  {
    // The session is already up, so the 300 ms are spent on the slow call and not on a handshake.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    Result<std::string> slow = t->call(ctx, "tools/call", R"({"name":"slow"})");
    cancel();
    ASSERT_FALSE(slow.ok());
    // The returned error has a cleaned text but keeps its cause, which is what Is looks for.
    EXPECT_TRUE(Is(slow.error(), kErrDeadlineExceeded));
    EXPECT_EQ(t->diagnostics().LastErrorKind, "timeout");
  }
  const std::vector<std::string> first = Split(TrimSpace(dir.ReadFile("pids")), "\n");
  ASSERT_EQ(first.size(), 1u);
  // The process is gone some time after the kill, not at once, hence the polling.
  EXPECT_TRUE(Eventually([&] { return ::kill(std::stoi(first[0]), 0) != 0; })) << first[0];
  EXPECT_TRUE(Contains(text(t->call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"on"}})")),
                       "Echo: on"));
  EXPECT_EQ(text(t->call(Background(), "ping", "")), "{}");
  EXPECT_EQ(t->diagnostics().State, "ready");
  // One start for the first session and one after the deadline; the two calls since then shared
  // the second.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(Split(TrimSpace(dir.ReadFile("pids")), "\n").size(), 2u);
  size_t slows = 0;
  for (const std::string& line : Split(dir.ReadFile("log"), "\n")) slows += line == "tools/call slow";
  // The server logged the slow call once, which proves that it was not sent again to the new
  // process.
  EXPECT_EQ(slows, 1u);

  // The server dies during a tool call: the call is not sent again.
  Result<std::string> died = t->call(Background(), "tools/call", R"({"name":"die"})");
  // "tools/call" is not among the repeatable methods, because a tool may already have acted before
  // the connection ended. The call is reported with an unknown result instead of being sent a
  // second time.
  EXPECT_EQ(text(died),
            "error: MCP tool connection closed after dispatch; execution result is unknown and the call was not "
            "retried: connection closed");
  EXPECT_TRUE(Eventually([&] { return t->diagnostics().State == "reconnecting"; }));
  EXPECT_EQ(t->diagnostics().LastErrorKind, "stream_closed");
  const std::string logged = dir.ReadFile("log");
  size_t dies = 0;
  for (size_t at = logged.find("tools/call die"); at != std::string::npos; at = logged.find("tools/call die", at + 1)) {
    ++dies;
  }
  EXPECT_EQ(dies, 1u);
  // The next call rebuilds at once.
  EXPECT_EQ(text(t->call(Background(), "ping", "")), "{}");
  // The third start belongs to the ping just made, which did not wait for the hour-long delay.
  EXPECT_EQ(starts.load(), 3);
  EXPECT_EQ(t->diagnostics().ReconnectAttempts, 0);
  t->close();
  EXPECT_EQ(t->diagnostics().State, "closed");
  // A closed transport stays closed: a call gives an error instead of building a new session.
  EXPECT_EQ(text(t->call(Background(), "ping", "")), "error: connection closed");
}

TEST_F(SessionTransport, AServerThatExitsIsRebuiltFiveTimesThenFailed) {
  testing::TempDir dir;
  std::shared_ptr<sdkSessionTransport> t = make(scripted(R"({"exitAfterInitialize":true})"));
  // The number of delays sets the number of rebuilds: five entries, five attempts.
  t->setReconnectDelaysForTesting(std::vector<Duration>(5, std::chrono::milliseconds(1)));
  std::atomic<int> starts{0};
  t->setEndpointFactoryForTesting([&](const Context& ctx) -> Result<sdkEndpoint> {
    // The first server exits after its handshake; every later one before it.
    Spec s = t->spec();
    // The old value of the counter is tested, so the first start sees 0 and keeps the original
    // script, and the later ones get the script that exits during the handshake.
    if (starts++ > 0) s.Args = {R"({"initialize":"exit"})"};
    TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, s));
    return sdkEndpoint{child->conn(), [child] { child->close(); }, [child] { return child->startupStderr(); }};
  });
  // "initialize" is answered from the result kept from the handshake. Nothing is sent to the
  // server, so the call succeeds even though the process is exiting.
  EXPECT_TRUE(Contains(text(t->call(Background(), "initialize", "")), "protocolVersion"));
  // Every failed rebuild reads "failed" too; the loop ends after the fifth.
  ASSERT_TRUE(Eventually([&] {
    sessionDiagnostics d = t->diagnostics();
    // Six starts are the first server plus five rebuilds. The state alone would be met too early,
    // so the attempt and start counts are awaited with it.
    return d.State == "failed" && d.ReconnectAttempts == 5 && starts.load() == 6;
  }));
  t->close();
}

TEST_F(SessionTransport, ConcurrentCallsShareOneBuild) {
  std::shared_ptr<sdkSessionTransport> t = make(scripted("{}"));
  std::atomic<int> starts{0};
  std::vector<std::string> states;
  std::mutex states_mu;
  auto note = [&] {
    // The factory and the first write may run on other threads than the test body, so the list
    // needs its own lock.
    std::lock_guard lock(states_mu);
    states.push_back(t->diagnostics().State);
  };
  t->setEndpointFactoryForTesting([&](const Context& ctx) -> Result<sdkEndpoint> {
    ++starts;
    note();
    TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, t->spec()));
    return sdkEndpoint{std::make_shared<notingConn>(child->conn(), note), [child] { child->close(); }, nullptr};
  });
  // Placeholders, as a Result needs a value or an error to start with. Each thread writes its own
  // one, and they are read after both joins.
  Result<std::string> a = Error::New("x"), b = Error::New("x");
  std::thread ta([&] { a = t->call(Background(), "tools/list", ""); });
  std::thread tb([&] { b = t->call(Background(), "tools/list", ""); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(starts.load(), 1);
  note();
  // One entry each from the factory, the first handshake write and the call to note() after the
  // joins. A second build would add more entries and fail the comparison.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "listening", "ready"}));
  t->close();
}

TEST_F(SessionTransport, CloseEndsAServerThatIgnoresItsInput) {
  testing::TempDir dir;
  const std::string pid_file = dir.Join("grandchild");
  // A server that ignores the end of its input cannot be stopped by closing the stream alone, and
  // its own child has to go as well.
  std::shared_ptr<sdkSessionTransport> t =
      make(scripted(R"({"ignoreEOF":true,"grandchild":true,"grandchildPidFile":")" + pid_file + "\"}"));
  std::atomic<int> starts{0};
  std::vector<pid_t> pids;
  countStarts(*t, starts, &pids);
  ASSERT_EQ(text(t->call(Background(), "ping", "")), "{}");
  const pid_t grandchild = std::stoi(dir.ReadFile("grandchild"));
  const auto start = std::chrono::steady_clock::now();
  t->close();
  // Bounds the wait for a server that will not leave by itself; close() must not hang on it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(::kill(pids[0], 0), 0);
  // A dead grandchild may linger as a zombie that still answers signal 0. The waitpid collects it
  // in case it has become a child of this process.
  EXPECT_TRUE(Eventually([&] { return ::kill(grandchild, 0) != 0 || ::waitpid(grandchild, nullptr, WNOHANG) > 0; },
                         std::chrono::seconds(10)) ||
              std::string(dir.ReadFile("grandchild")).empty());
}

TEST_F(SessionTransport, StartupStderrOfAFailedHandshake) {
  testing::TempDir dir;
  // The registered values are shared by the whole process, so they are taken out again at the end
  // of the test.
  secrets::RememberValues({{"startup", "registered-secret-42"}});
  Spec s = scripted(R"({"initialize":"exit","stderrBytes":20000,"stderrText":" at )" + dir.path() +
                    R"( key registered-secret-42 end"})");
  s.WorkspaceRoot = dir.path();
  std::shared_ptr<sdkSessionTransport> t = make(s);
  Result<std::string> r = t->call(Background(), "ping", "");
  ASSERT_FALSE(r.ok());
  // The error says no more than that the connection closed; what the server printed has to be
  // fetched separately through startupStderr().
  EXPECT_EQ(r.error().Message(), "connection closed");
  const std::string tail = t->startupStderr();
  EXPECT_TRUE(HasSuffix(tail, " at [redacted] key [secret:[redacted] end")) << tail.substr(tail.size() - 80);
  // The server writes 20000 bytes and more, so the start is dropped and the end is kept within
  // 16384 bytes. The lower bound makes sure that close to the full allowance survives.
  EXPECT_LE(tail.size(), 16384u);
  EXPECT_GT(tail.size(), 16000u);
  t->close();
  secrets::ForgetValues({{"startup", "registered-secret-42"}});
}

TEST_F(SessionTransport, WaitersThatGiveUpAndACloseDuringABuild) {
  std::shared_ptr<sdkSessionTransport> t = make(scripted("{}"));
  std::atomic<int> starts{0};
  Notification release;
  t->setEndpointFactoryForTesting([&](const Context& ctx) -> Result<sdkEndpoint> {
    ++starts;
    // Holds the build inside the factory until the test lets it go, so the caller certainly gives
    // up while it is still running.
    release.Wait();
    TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, t->spec()));
    return sdkEndpoint{child->conn(), [child] { child->close(); }, nullptr};
  });
  // A caller whose context ends gets its context's error; the build goes on
  // and serves the next caller.
  {
    auto [ctx, cancel] = WithCancel(Background());
    // The cancel waits until the factory has been entered; earlier, the call could end before any
    // build existed. The copy c is needed because a structured binding cannot be captured directly
    // before C++20.
    std::thread stopper([&, c = cancel] {
      EXPECT_TRUE(Eventually([&] { return starts.load() == 1; }));
      c();
    });
    // This returns while the factory is still blocked on release, so the build does not run on the
    // caller's thread.
    Result<std::string> r = t->call(ctx, "ping", "");
    stopper.join();
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  }
  release.Notify();
  EXPECT_EQ(text(t->call(Background(), "ping", "")), "{}");
  // The second caller got the session of the build that the first one abandoned; no other start
  // took place.
  EXPECT_EQ(starts.load(), 1);
  t->close();

  // Closed while a build runs: the waiter gets "connection closed" and the
  // state stays "closed".
  std::shared_ptr<sdkSessionTransport> u = make(scripted("{}"));
  Notification hold;
  std::atomic<bool> building{false};
  u->setEndpointFactoryForTesting([&](const Context& ctx) -> Result<sdkEndpoint> {
    building = true;
    hold.Wait();
    TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, u->spec()));
    return sdkEndpoint{child->conn(), [child] { child->close(); }, nullptr};
  });
  Result<std::string> waited = Error::New("x");
  std::thread waiter([&] { waited = u->call(Background(), "ping", ""); });
  ASSERT_TRUE(Eventually([&] { return building.load(); }));
  // close() may have to wait for the held build, so it gets its own thread and leaves this one
  // free to release it.
  std::thread closer([&] { u->close(); });
  // The build is let go only after the state reads "closed", so that it finishes on a transport
  // that is already closed.
  ASSERT_TRUE(Eventually([&] { return u->diagnostics().State == "closed"; }));
  hold.Notify();
  waiter.join();
  closer.join();
  EXPECT_EQ(text(waited), "error: connection closed");
  // The late end of the build must not overwrite the state with "ready" or "failed".
  EXPECT_EQ(u->diagnostics().State, "closed");
}

TEST_F(SessionTransport, ProgressRightAfterUnregisteringStillCounts) {
  std::shared_ptr<sdkSessionTransport> t = make(scripted("{}"));
  std::atomic<int> lines{0};
  std::function<void()> unregister = t->registerProgress("tarnwick-9", [&](std::string_view) { ++lines; });
  // Unregistering before the call is even sent makes the progress late in every run instead of
  // leaving it to timing. The repeated call checks that doing it twice does no harm.
  unregister();
  unregister();
  Result<std::string> r =
      t->call(Background(), "tools/call",
              R"({"name":"progress","arguments":{"steps":2},"_meta":{"progressToken":"tarnwick-9"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Two steps give two lines, so the callback was still reached.
  EXPECT_EQ(lines.load(), 2);
  t->close();
}

TEST_F(SessionTransport, LeavesNoDescriptorBehind) {
  auto open_fds = [] {
    size_t n = 0;
    // The count includes ".", ".." and the descriptor of this directory stream. They add the same
    // amount each time, so the counts are good for comparing with each other and not as absolute
    // numbers.
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  auto round = [&] {
    std::shared_ptr<sdkSessionTransport> t = make(scripted("{}"));
    EXPECT_EQ(text(t->call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"x"}})")),
              R"({"content":[{"type":"text","text":"Echo: x"}]})");
    t->close();
  };
  round();  // the process-wide helpers (the group watcher) are made once
  const size_t before = open_fds();
  // Several full sessions, so that even one descriptor left behind per session shows up in the
  // total.
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(open_fds(), before);
}

// ---------------------------------------------------------------------------
// The real reference server.

class everythingBroker : public mcpinteraction::Broker {
 public:
  std::pair<mcpinteraction::Result, Error> Interact(const Context&, const mcpinteraction::Request& r) override {
    // The request may come in on a thread other than the one that reads asked, so both sides take
    // mu.
    std::lock_guard lock(mu);
    asked.push_back(r);
    return {answer, Error()};
  }
  std::mutex mu;
  std::vector<mcpinteraction::Request> asked;
  // To be set before the call is made; Interact returns it unchanged for each request.
  mcpinteraction::Result answer;
};

// Derives from SessionTransport to get the same PATH hook and the make, countStarts and text
// helpers.
class Everything : public SessionTransport {
 protected:
  Spec everything(const std::string& script) {
    Spec s;
    s.Name = "everything";
    s.Command = "node";
    s.Args = {script};
    return s;
  }
};

TEST_F(Everything, ToolsProgressAndEnvironment) {
  // The macro provides script, which everything() passes to node.
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  testing::TempDir dir;
  // Marks the variable as a credential, so the value put into this process's environment next must
  // be held back from the child.
  secrets::RegisterCredentialEnvKeys({"TW_EVERYTHING_TEST_SECRET"});
  testing::ScopedEnv secret("TW_EVERYTHING_TEST_SECRET", "must-not-reach-the-server");
  Spec s = everything(script);
  s.StateDir = dir.Join("state");
  // This value is expected to lose: with a state directory set, the server's TMPDIR points below
  // it.
  s.Env = {{"TMPDIR", "/elsewhere"}};
  std::shared_ptr<sdkSessionTransport> t = make(s, "core-v1");
  std::atomic<int> starts{0};
  countStarts(*t, starts);

  Result<std::string> a = Error::New("x"), b = Error::New("x");
  std::thread ta([&] { a = t->call(Background(), "tools/list", ""); });
  std::thread tb([&] { b = t->call(Background(), "tools/list", ""); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(t->diagnostics().ProtocolVersion, "2025-11-25");
  EXPECT_TRUE(Contains(*a, "\"name\":\"echo\""));
  // The "core-v1" profile does not get this tool listed; the elicitation test makes its transport
  // with "interactive-v1" and does.
  EXPECT_FALSE(Contains(*a, "trigger-elicitation-request"));

  EXPECT_TRUE(Contains(text(t->call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})")),
                       "\"text\":\"Echo: hi\""));

  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::function<void()> unregister = t->registerProgress("tarnwick-1", [&](std::string_view l) {
    // Lines can arrive on another thread while the call is still waiting for its result.
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });
  // The token must equal the registered one, as it ties the progress to the callback. It reaches
  // the server because callToolParams keeps "_meta" when the parameters are rebuilt.
  Result<std::string> long_run = t->call(
      Background(), "tools/call",
      R"({"name":"trigger-long-running-operation","arguments":{"duration":1,"steps":3},"_meta":{"progressToken":"tarnwick-1"}})");
  unregister();
  ASSERT_TRUE(long_run.ok()) << long_run.error().Message();
  {
    std::lock_guard lock(lines_mu);
    // Three steps give three lines, each checked one ending in its count and a newline.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(HasSuffix(lines[0], "(1/3)\n")) << lines[0];
    EXPECT_TRUE(HasSuffix(lines[2], "(3/3)\n")) << lines[2];
  }

  Result<std::string> env = t->call(Background(), "tools/call", R"({"name":"get-env","arguments":{}})");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  // The environment comes back as JSON inside the text, so paths are escaped once more.
  const std::string state = s.StateDir;
  EXPECT_TRUE(Contains(*env, "XDG_CACHE_HOME\\\": \\\"" + state + "/cache\\\"")) << env->substr(0, 400);
  EXPECT_TRUE(Contains(*env, "TMPDIR\\\": \\\"" + state + "/tmp\\\""));
  EXPECT_FALSE(Contains(*env, "must-not-reach-the-server"));
  EXPECT_FALSE(Contains(*env, "/elsewhere"));
  for (const char* sub : {"/cache", "/state", "/tmp"}) {
    struct stat st;
    ASSERT_EQ(::stat((state + sub).c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: access for the owner and no
    // one else.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  t->close();
}

TEST_F(Everything, ElicitationReachesTheCallsBroker) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  std::shared_ptr<sdkSessionTransport> t = make(everything(script), "interactive-v1");
  Result<std::string> tools = t->call(Background(), "tools/list", "");
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  ASSERT_TRUE(Contains(*tools, "\"trigger-elicitation-request\""));

  auto broker = std::make_shared<everythingBroker>();
  broker->answer.Action = "accept";
  // The contents are raw JSON, so the string needs its own quotes inside the literal while true
  // stands bare.
  broker->answer.Content = {{"name", json::RawMessage(R"("Ada")")}, {"check", json::RawMessage("true")}};
  // The broker travels in the context of this one call; the transport itself is not told about it.
  const Context ctx = mcpinteraction::WithBroker(Background(), broker);
  Result<std::string> r = t->call(ctx, "tools/call", R"({"name":"trigger-elicitation-request","arguments":{}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  {
    std::lock_guard lock(broker->mu);
    ASSERT_EQ(broker->asked.size(), 1u);
    EXPECT_EQ(broker->asked[0].Server, "everything");
    EXPECT_EQ(broker->asked[0].Mode, "form");
    EXPECT_TRUE(Contains(broker->asked[0].RequestedSchema.str(), "\"properties\""));
  }
  // The name from the broker's answer comes back in the tool's result, which shows that the answer
  // made the whole way to the server.
  EXPECT_TRUE(Contains(*r, "- Name: Ada")) << r->substr(0, 600);
  t->close();
}

}  // namespace
}  // namespace tw::plugin
