// The chat's runtime seam and its way out on a 100x30 pseudo-terminal:
// /reload picks up a changed configuration in the same session, a reload
// asked for during a turn waits for its end, slash commands answer in
// place, follow-ups typed during a turn run after it in order, and a
// terminate signal while idle leaves the terminal as it was
// and a diagnostic log with the run's milestones.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A content-only chunk with no finish_reason, so a complete reply also needs Stop() and "[DONE]"
// after it. json::Quote supplies the surrounding quotes and the escapes, which lets a text such as
// "Working.\n\n" stay valid JSON.
std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}
// The closing chunk: an empty delta with finish_reason "stop" and a usage count that adds up, 10 +
// 2 = 12.
std::string Stop() {
  return R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
}

class ChatRuntimeE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Start() {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    return StartChatTerminal(std::move(o));
  }
  // Enter goes out only after the typed text has been drawn behind the prompt mark. A fatal
  // assertion in a void helper like this returns from the helper alone; the calling test carries
  // on and meets the failure at its own next wait.
  static void Submit(testing::PtyTerminal& t, const std::string& text) {
    ASSERT_FALSE(t.Type(text));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + text));
    ASSERT_FALSE(t.Key("enter"));
  }
  // "/reload": completion lists "/reload-cmd" first; the second row is taken.
  static void Reload(testing::PtyTerminal& t) {
    ASSERT_FALSE(t.Type("/reload"));
    // Waiting for the description rather than the typed name means the completion list is up
    // before enter is pressed.
    ASSERT_TRUE(t.WaitText("reload the agent runtime"));
    // The exact name is the list's first entry.
    ASSERT_FALSE(t.Key("enter"));
  }
  // This passes on the first frame that doesn't look busy, which may be one drawn before a turn
  // has begun. Wait for some text of the turn first, as the tests here do, and use this to see the
  // turn out.
  static void WaitIdle(testing::PtyTerminal& t) {
    ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                            testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
  }
  static void Quit(testing::PtyTerminal& t) {
    WaitIdle(t);
    ASSERT_FALSE(t.Type("/quit"));
    ASSERT_FALSE(t.Key("enter"));
    std::optional<testing::ExitStatus> st = t.WaitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->Describe();
    // The predicate accepts whatever frame there is, so nothing is asked of the screen's content
    // here. The state of the terminal is judged by CheckRestored, after the process has exited.
    EXPECT_TRUE(t.WaitFrame([](const testing::TermScreen&) { return true; }));
    EXPECT_TRUE(t.CheckRestored());
  }
  // Returns the id of the run's one session, or "" when the listing fails or is empty. Finding
  // more than one session is a test failure too, so each call also checks that no extra session
  // was made.
  std::string SessionID() {
    auto list = Store().List(Background(), "", 100);
    EXPECT_TRUE(list.ok());
    if (!list.ok() || list->sessions.empty()) return "";
    EXPECT_EQ(list->sessions.size(), 1u);
    return list->sessions.front().session_id;
  }
  std::string Home() const { return home_.path() + "/home/.tarnwick"; }
};

TEST_F(ChatRuntimeE2E, ReloadTakesTheNewConfigurationInTheSameSession) {
  server_.Enqueue(StreamResponse(Sse({Text("one done"), Stop(), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Text("two done"), Stop(), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Submit(*t, "first question");
  ASSERT_TRUE(t->WaitText("one done"));
  WaitIdle(*t);
  const std::string id = SessionID();
  // The user configuration changes under the running chat.
  {
    // Append mode keeps the configuration already in the file. The enclosing block closes the
    // stream, and so flushes it, before the reload reads the file.
    std::ofstream cfg(Home() + "/config.toml", std::ios::app);
    cfg << "\n[agent]\nsystem_prompt = \"Answer like a pirate.\"\n";
  }
  Reload(*t);
  ASSERT_TRUE(t->WaitText("runtime reloaded (generation 2)")) << t->Screen().Dump();
  Submit(*t, "second question");
  ASSERT_TRUE(t->WaitText("two done"));
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].body;
  // The first question inside the second request shows that the history outlived the reload. The
  // new prompt must be in the second request and absent from the first, which ties it to the
  // reload.
  EXPECT_NE(body.find("first question"), std::string::npos) << body;
  EXPECT_NE(body.find("Answer like a pirate."), std::string::npos) << body;
  EXPECT_EQ(requests[0].body.find("Answer like a pirate."), std::string::npos);
  Quit(*t);
  EXPECT_EQ(SessionID(), id);
}

TEST_F(ChatRuntimeE2E, AReloadDuringATurnWaitsForItsEnd) {
  // The reply has neither Stop() nor "[DONE]" and its stream is held open, so the turn keeps
  // running until ReleaseHeld().
  server_.Enqueue(StreamResponse(Sse({Text("Working.\n\n")}), StreamEnd::kHold));
  auto t = Start();
  ASSERT_TRUE(t);
  Submit(*t, "go");
  ASSERT_TRUE(t->WaitText("Working."));
  Reload(*t);
  ASSERT_TRUE(t->WaitText("reload queued \xe2\x80\x94 will run when the current work finishes"));
  // Asked again while it waits: the echo, and no second notice.
  Reload(*t);
  // WaitText would already be satisfied by the first echo, so rows are counted until two of them
  // show the command.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    int echoes = 0;
    for (int r = 0; r < s.rows(); ++r) echoes += s.Row(r).find("\xe2\x80\xba /reload") != std::string::npos ? 1 : 0;
    return echoes >= 2;
  }));
  server_.ReleaseHeld();
  ASSERT_TRUE(t->WaitText("runtime reloaded (generation 2)")) << t->Screen().Dump();
  const std::string screen = t->Text();
  size_t first = screen.find("reload queued");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first match finds any second copy of the notice.
  EXPECT_EQ(screen.find("reload queued", first + 1), std::string::npos) << t->Screen().Dump();
  Quit(*t);
}

TEST_F(ChatRuntimeE2E, FollowUpsTypedDuringATurnRunAfterItInOrder) {
  // Replies are queued in the order of the expected requests: the held one answers "go", the next
  // two answer the follow-ups.
  server_.Enqueue(StreamResponse(Sse({Text("Working.\n\n")}), StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Text("answer one"), Stop(), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Text("answer two"), Stop(), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Submit(*t, "go");
  ASSERT_TRUE(t->WaitText("Working."));
  // Typed while the turn runs: each waits in the session's durable inbox.
  Submit(*t, "first follow-up");
  ASSERT_TRUE(t->WaitText("will run when idle")) << t->Screen().Dump();
  Submit(*t, "second follow-up");
  // Both notices must be on screen before the held turn is released; otherwise the second
  // follow-up might arrive after the turn and not be queued behind it.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    int queued = 0;
    for (int r = 0; r < s.rows(); ++r) queued += s.Row(r).find("will run when idle") != std::string::npos ? 1 : 0;
    return queued >= 2;
  })) << t->Screen().Dump();
  server_.ReleaseHeld();
  ASSERT_TRUE(t->WaitText("answer two")) << t->Screen().Dump();
  WaitIdle(*t);
  // One turn each, in the order typed, each request carrying what came before.
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  // Request 0 is "go", and 1 and 2 are the follow-ups. Merged follow-ups would give two requests.
  // "answer one" in the last request shows that it was built after the first follow-up had been
  // answered.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("first follow-up"), std::string::npos) << requests[1].body;
  EXPECT_EQ(requests[1].body.find("second follow-up"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[2].body.find("second follow-up"), std::string::npos) << requests[2].body;
  EXPECT_NE(requests[2].body.find("answer one"), std::string::npos) << requests[2].body;
  Quit(*t);
}

TEST_F(ChatRuntimeE2E, SlashCommandsAnswerInPlace) {
  // One reply is enough, since only the unknown command reaches the model. The request count below
  // confirms that the commands before it were answered without a request.
  server_.Enqueue(StreamResponse(Sse({Text("as a message"), Stop(), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  Submit(*t, "/diff-fold");
  ASSERT_TRUE(t->WaitText("diff expanded — showing all lines (/diff-fold to fold)"));
  Submit(*t, "/sandbox");
  ASSERT_TRUE(t->WaitText("phase 1  OS bash sandbox"));
  // The configured model has no context window: the report says so (the
  // completion list's "thresholds" is not the answer).
  Submit(*t, "/context");
  ASSERT_TRUE(t->WaitText("context: maintenance disabled (context_window = 0)")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("canonical")) << t->Screen().Dump();
  Submit(*t, "/nosuch hi");
  ASSERT_TRUE(t->WaitText("unknown command: /nosuch \xe2\x80\x94 sent as a regular message"));
  ASSERT_TRUE(t->WaitText("as a message"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("/nosuch hi"), std::string::npos);
  WaitIdle(*t);
  Submit(*t, "/new");
  ASSERT_TRUE(t->WaitText("new session started \xe2\x80\x94 previous transcript saved"));
  Submit(*t, "/clear");
  ASSERT_TRUE(t->WaitText("Clear current context without saving?"));
  // The key is pressed only once the question is showing, so that it answers the question.
  ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(t->WaitText("current context cleared"));
  // "/exit" is "/quit".
  ASSERT_FALSE(t->Type("/exit"));
  ASSERT_FALSE(t->Key("enter"));
  std::optional<testing::ExitStatus> st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Describe();
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_TRUE(t->CheckRestored());
}

TEST_F(ChatRuntimeE2E, TerminationWhileIdleLeavesTheTerminalAndADiagnosticLog) {
  auto t = Start();
  ASSERT_TRUE(t);
  // A zero result only means that the signal was sent. The exit status below tells whether the
  // program ended successfully.
  ASSERT_EQ(kill(t->pid(), SIGTERM), 0);
  std::optional<testing::ExitStatus> st = t->WaitExit(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Describe();
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_TRUE(t->CheckRestored());
  // The session is durable.
  EXPECT_FALSE(SessionID().empty());

  const std::string dir = Home() + "/logs";
  struct stat ds{};
  ASSERT_EQ(::stat(dir.c_str(), &ds), 0);
  // The mask drops the file type bits, leaving the permissions: the directory is open to its owner
  // alone, and the log below is 0600.
  EXPECT_EQ(ds.st_mode & 0777, 0700u);
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("cli-tui-") && name.ends_with(".log")) logs.push_back(e.path().string());
  }
  // Fatal, because logs[0] is read next.
  ASSERT_EQ(logs.size(), 1u);
  struct stat fst{};
  ASSERT_EQ(::stat(logs[0].c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  std::stringstream buf;
  buf << std::ifstream(logs[0]).rdbuf();
  const std::string log = buf.str();
  size_t at = 0;
  // Each search starts at the previous match, so a milestone logged too early is not found and
  // fails the test. The trailing space makes the whole name match, not just a prefix of a longer
  // one.
  for (const char* m : {"diagnostics_started", "config_load_begin", "config_load_done", "controller_build_begin",
                        "controller_build_done", "terminal_takeover_begin", "first_frame", "terminal_released"}) {
    const size_t next = log.find(std::string("milestone=") + m + " ", at);
    ASSERT_NE(next, std::string::npos) << m << " missing or out of order in:\n" << log;
    at = next;
  }
  EXPECT_NE(log.find("watchdog_state phase=idle gen=0 source=booted"), std::string::npos) << log;
  EXPECT_NE(log.find("source=closed"), std::string::npos) << log;
  // The provider key never reaches the log.
  EXPECT_EQ(log.find("ACME_API_KEY=k"), std::string::npos);
}

}  // namespace
}  // namespace tw
