// Session creation, prompt turns, modes and the session methods, called on
// the service directly over a scripted factory.

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "acp/service.h"
#include "agent/run_budget.h"
#include "base/sync.h"
#include "testing/acp_line_client.h"
#include "testing/acp_scripted.h"
#include "testing/temp_home.h"

namespace tw::acp {
namespace {

// The methods are called directly, so their answers come back as return values. The socket pair
// carries only what the service sends on its own, such as updates and status lines, which tests
// read from pair.second.
struct SessionMethodsTest : ::testing::Test {
  SessionMethodsTest()
      : pair(testing::MakeACPSocketPair()),
        conn(pair.first, pair.first),
        factory(std::make_shared<testing::ScriptedACPFactory>()),
        svc(std::make_unique<service>(conn, factory, AgentInfo{"tarnwick", "1"})) {}
  // The order matters: closeAll ends the sessions, the wait lets background tasks finish, and only
  // then do the service and the descriptor they write to go away.
  ~SessionMethodsTest() override {
    svc->closeAll();
    svc->tasks()->Wait();
    svc.reset();
    ::close(pair.first);
  }
  // Does not run the reply's follow-up, so no command list is written to the socket. Tests that
  // read the next line rely on that.
  std::string newSession() {
    Result<Reply> r = svc->sessionNew(Background(), R"({"cwd":"/w/p"})");
    EXPECT_TRUE(r.ok());
    Result<json::Value> v = json::Value::Parse(r->json);
    return std::string(v->Find("sessionId")->AsString());
  }
  // Splices bare members after the session id: with id "s1" and rest "prompt":[] the params become
  // {"sessionId":"s1","prompt":[]}. The call returns only when the turn has ended, so a test that
  // needs a running turn calls it from another thread.
  Result<Reply> prompt(const std::string& id, std::string_view rest) {
    return svc->sessionPrompt(Background(), R"({"sessionId":")" + id + R"(",)" + std::string(rest) + "}");
  }
  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::shared_ptr<testing::ScriptedACPFactory> factory;
  // Held by pointer so that the destructor can end the service before it closes the socket.
  std::unique_ptr<service> svc;
};

// Folds success and failure into one string to compare. The error code is lost, so tests that care
// about it check it separately.
std::string answer(const Result<Reply>& r) {
  return r.ok() ? r->json : r.error().Message();
}

TEST_F(SessionMethodsTest, NewSessionAnswersModesAndRefusesARelativeCwd) {
  // The path is cleaned on the way in: "/w//p/" reaches the factory as "/w/p".
  Result<Reply> r = svc->sessionNew(Background(), R"({"cwd":"/w//p/"})");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->json.find(R"("modes":{"currentModeId":"normal","availableModes":[{"id":"normal","name":"Normal")"),
            std::string::npos);
  EXPECT_EQ(factory->params().back().cwd, "/w/p");
  Result<Reply> rel = svc->sessionNew(Background(), R"({"cwd":"rel"})");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(ErrorCode(rel.error()), kCodeInvalidParams);
  EXPECT_EQ(rel.error().Message(), "session/new: cwd must be an absolute path");
}

TEST_F(SessionMethodsTest, PromptRefusals) {
  const std::string id = newSession();
  // An image adds no text, so the first case counts as empty. The third has an empty prompt too
  // but complains about recoveryId, which shows that the action is looked at first. In the last,
  // the typed command is taken as a recovery request rather than sent as text.
  const struct {
    std::string params;
    int64_t code;
    std::string message;
  } cases[] = {
      {R"("prompt":[{"type":"image","data":"AA==","mimeType":"image/png"}])", kCodeInvalidParams,
       "session/prompt: empty prompt"},
      {R"("prompt":[{"type":"text","text":"hi"}],"action":"x")", kCodeInvalidParams,
       "session/prompt: unsupported action x"},
      {R"("prompt":[],"action":"protocol_recovery")", kCodeInvalidParams, "session/prompt: missing recoveryId"},
      {R"("prompt":[{"type":"text","text":"/recover-context"}])", kCodeInvalidRequest,
       "session/prompt: protocol recovery is unavailable or stale"},
  };
  for (const auto& c : cases) {
    // The cases share one session, so a refusal must also leave it free: otherwise the next case
    // would be told that a prompt is already active.
    Result<Reply> r = prompt(id, c.params);
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(ErrorCode(r.error()), c.code) << c.params;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The prompt is empty as well, but the unknown session is what gets reported.
  Result<Reply> unknown = svc->sessionPrompt(Background(), R"({"sessionId":"nope","prompt":[]})");
  EXPECT_EQ(answer(unknown), "session/prompt: unknown session nope");
}

TEST_F(SessionMethodsTest, OnePromptAtATimeAndCancel) {
  Notification started;
  factory->turn = [&](const Context& ctx, std::string_view, testing::ScriptedACPController&) -> Error {
    started.Notify();
    // Keeps the turn running until it is cancelled, so that the second prompt is certain to meet
    // an active one.
    ctx.Wait();
    return Error::New("stopped");
  };
  const std::string id = newSession();
  auto first = std::async(std::launch::async, [&] { return prompt(id, R"("prompt":[{"type":"text","text":"a"}])"); });
  // Without this wait the second prompt could arrive first and be accepted.
  started.Wait();
  Result<Reply> second = prompt(id, R"("prompt":[{"type":"text","text":"b"}])");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ErrorCode(second.error()), kCodeInvalidRequest);
  EXPECT_EQ(second.error().Message(), "session/prompt: session already has an active prompt");
  svc->sessionCancel(Background(), R"({"sessionId":")" + id + R"("})");
  // The turn returned the error "stopped", yet a cancelled prompt is answered as a normal result
  // with its own stop reason.
  EXPECT_EQ(answer(first.get()), R"({"stopReason":"cancelled"})");
  // A malformed cancel is ignored.
  svc->sessionCancel(Background(), "[1]");
}

TEST_F(SessionMethodsTest, StopReasons) {
  // The two pauses differ: the step limit has its own stop reason, while a spent task budget ends
  // like a finished turn. An ordinary error fails the request, with the method name put in front.
  const struct {
    Error err;
    std::string answer;
  } cases[] = {
      {Error(), R"({"stopReason":"end_turn"})"},
      {agent::maxStepsPause(2, "max_steps"), R"({"stopReason":"max_turn_requests"})"},
      {agent::taskBudgetPause("tokens", "10"), R"({"stopReason":"end_turn"})"},
      {Error::New("broken"), "session/prompt: broken"},
  };
  for (const auto& c : cases) {
    // The script refers to the current case, so it is replaced on each pass, before the prompt
    // that runs it. A new session per case keeps one outcome from affecting the next.
    factory->turn = [&](const Context&, std::string_view, testing::ScriptedACPController&) { return c.err; };
    const std::string id = newSession();
    EXPECT_EQ(answer(prompt(id, R"("prompt":[{"type":"text","text":"go"}])")), c.answer);
  }
}

TEST_F(SessionMethodsTest, ModesAndGoalDraft) {
  const std::string id = newSession();
  // Mode ids from a client are matched exactly: "Plan" is refused, not put in lower case.
  EXPECT_EQ(answer(svc->sessionSetMode(Background(), R"({"sessionId":")" + id + R"(","modeId":"Plan"})")),
            "session/set_mode: unknown modeId Plan");
  EXPECT_EQ(answer(svc->sessionSetMode(Background(), R"({"sessionId":")" + id + R"(","modeId":"goal"})")), "{}");
  ASSERT_TRUE(prompt(id, R"("prompt":[{"type":"text","text":"ship it"}])").ok());
  // Choosing goal mode only marks a draft; the text of the first prompt then becomes the goal.
  EXPECT_EQ(factory->controllers().back()->Goal(), "ship it");
  EXPECT_EQ(answer(svc->sessionList(Background(), R"({"cursor":"x"})")), "session/list: unsupported cursor");
  EXPECT_EQ(answer(svc->sessionList(Background(), R"({"cwd":"app"})")), "session/list: cwd must be an absolute path");
  // The leading space makes the id invalid; it is not trimmed away.
  EXPECT_EQ(answer(svc->sessionClose(Background(), R"({"sessionId":" a"})")), "session/close: invalid sessionId");
}

TEST_F(SessionMethodsTest, StatusOfASessionAfterATurn) {
  factory->turn = [](const Context&, std::string_view, testing::ScriptedACPController& c) {
    // Leaves a goal running although the turn itself returns no error.
    c.setGoalStatus("running");
    return Error();
  };
  const std::string id = newSession();
  Result<Reply> fresh = svc->sessionStatus(Background(), R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(fresh.ok());
  // Before the first turn the status sequence is still at 0.
  EXPECT_NE(fresh->json.find(R"("schemaVersion":2,"sequence":0)"), std::string::npos) << fresh->json;
  ASSERT_TRUE(prompt(id, R"("prompt":[{"type":"text","text":"go"}])").ok());
  Result<Reply> after = svc->sessionStatus(Background(), R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(after.ok());
  // A turn that ends without an error while its goal is still running counts as paused, not
  // completed.
  EXPECT_NE(after->json.find(R"("phase":"paused","turnOutcome":{"kind":"paused","reason":"goal is not complete"})"),
            std::string::npos)
      << after->json;
  EXPECT_EQ(answer(svc->sessionStatus(Background(), R"({"sessionId":"x"})")),
            "_tarnwick/session/status: unknown session x");
}

TEST_F(SessionMethodsTest, SlashCommands) {
  // The names collide on purpose. "deploy" is a command, a prompt and the target of an action, and
  // the prompt's entry is the one listed. "review" is a command and a skill, and the command is
  // listed. Only one entry per name remains.
  factory->setup = [](testing::ScriptedACPController& c) {
    c.commands = {{"deploy", "", "target"}, {"review", "Review the diff", ""}};
    c.skills = {{"review", "a skill"}, {"pkg:lint", ""}};
    c.prompts = {{"deploy", "", true}};
    c.actions = {{"ext", "go", "Go now", "/deploy"}, {"ext", "run", "", "/ext:run"}};
  };
  Result<Reply> r = svc->sessionNew(Background(), R"({"cwd":"/w/p"})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->after);
  // The command list is sent by the follow-up, not by sessionNew itself, so the test has to run it
  // as the server would after answering.
  r->after();
  std::optional<std::string> line = pair.second.ReadLine();
  ASSERT_TRUE(line);
  // The entries come out sorted by name, and empty descriptions are filled with a generated
  // sentence. "review" has no input member because its hint is empty.
  EXPECT_NE(
      line->find(R"("update":{"sessionUpdate":"available_commands_update","availableCommands":[)"
                 R"({"name":"deploy","description":"Run the deploy MCP prompt","input":{"hint":"arguments"}},)"
                 R"({"name":"ext:run","description":"Run the ext:run extension action","input":{"hint":"arguments"}},)"
                 R"({"name":"pkg:lint","description":"Run the pkg:lint skill","input":{"hint":"instructions"}},)"
                 R"({"name":"review","description":"Review the diff"}]})"),
      std::string::npos)
      << *line;
  const std::string id = std::string(json::Value::Parse(r->json)->Find("sessionId")->AsString());
  std::shared_ptr<testing::ScriptedACPController> ctrl = factory->controllers().back();
  // One text for each route: an MCP prompt, a skill, an extension action and an unknown command.
  for (const char* text : {"/deploy prod", "/pkg:lint now", "/ext:run region=eu fast", "/other  x"}) {
    ASSERT_TRUE(prompt(id, R"("prompt":[{"type":"text","text":)" + json::Quote(text) + "}]").ok()) << text;
  }
  // The first three are replaced by what their route produced. The unknown "/other  x" reaches the
  // turn unchanged, with both spaces kept.
  EXPECT_EQ(ctrl->turnInputs(),
            (std::vector<std::string>{"ran deploy prod", "skill pkg:lint", "action output", "/other  x"}));
  ASSERT_EQ(ctrl->invoked().size(), 1u);
  EXPECT_EQ(ctrl->invoked()[0].first, "/ext:run");
  // A word with an equals sign is split into name and value, so region=eu becomes region: eu. The
  // bare word "fast" is filed under arg1.
  EXPECT_EQ(ctrl->invoked()[0].second, (std::map<std::string, std::string>{{"arg1", "fast"}, {"region", "eu"}}));
}

TEST_F(SessionMethodsTest, APauseAtTheRoundLimitWarnsBeforeTheAnswer) {
  factory->turn = [](const Context&, std::string_view, testing::ScriptedACPController&) {
    // The 2 and the setting name "max_steps" both reappear in the warning text checked below.
    return agent::maxStepsPause(2, "max_steps");
  };
  const std::string id = newSession();
  EXPECT_EQ(answer(prompt(id, R"("prompt":[{"type":"text","text":"go"}])")), R"({"stopReason":"max_turn_requests"})");
  std::vector<std::string> events;
  std::string chunk;
  // Status lines carry an event and session updates carry an update, so one loop sorts both. It
  // stops at the first update with text, which leaves events holding just what was written before
  // the warning.
  while (chunk.empty()) {
    std::optional<std::string> line = pair.second.ReadLine();
    ASSERT_TRUE(line);
    Result<json::Value> v = json::Value::Parse(*line);
    ASSERT_TRUE(v.ok());
    std::optional<json::Value> params = v->Find("params");
    if (std::optional<json::Value> ev = params->Find("event")) events.emplace_back(ev->AsString());
    if (std::optional<json::Value> update = params->Find("update")) {
      chunk = std::string(update->Find("content")->Find("text")->AsString());
    }
  }
  EXPECT_EQ(chunk,
            "\n\n[warning] paused after 2 tool-call rounds (max_steps) — the work so far is saved; send another "
            "message to continue, or set max_steps higher or to 0 for no limit");
  // The pause has already been reported as a status event by the time the warning text is sent.
  EXPECT_EQ(events, (std::vector<std::string>{"phase", "pause"}));
}

// The session/update and status lines the server has written so far, up to
// the one that contains `until`.
std::vector<std::string> linesUntil(testing::ACPLineClient& client, std::string_view until) {
  std::vector<std::string> out;
  while (true) {
    std::optional<std::string> line = client.ReadLine();
    if (!line) return out;
    out.push_back(*line);
    if (line->find(until) != std::string::npos) return out;
  }
}

TEST_F(SessionMethodsTest, ModeChangesAreReportedOnce) {
  const std::string id = newSession();
  const std::string set = R"({"sessionId":")" + id + R"(","modeId":"plan"})";
  EXPECT_EQ(answer(svc->sessionSetMode(Background(), set)), "{}");
  // Setting the mode it already has succeeds but must not send a second update.
  EXPECT_EQ(answer(svc->sessionSetMode(Background(), set)), "{}");
  EXPECT_TRUE(factory->controllers().back()->PlanMode());
  // A turn then reports its start and its end, and no second mode update.
  ASSERT_TRUE(prompt(id, R"("prompt":[{"type":"text","text":"go"}])").ok());
  // Completion is the last event expected from the turn, so by then a repeated mode update would
  // have been read too.
  std::vector<std::string> lines = linesUntil(pair.second, R"("event":"completion")");
  int mode_updates = 0;
  std::vector<std::string> events;
  for (const std::string& l : lines) {
    if (l.find(R"("sessionUpdate":"current_mode_update","currentModeId":"plan")") != std::string::npos) ++mode_updates;
    for (const char* ev : {"phase", "completion"}) {
      // The closing quote is part of the search, so a longer event name that starts the same way
      // does not match.
      if (l.find(std::string(R"("event":")") + ev + "\"") != std::string::npos) events.emplace_back(ev);
    }
  }
  EXPECT_EQ(mode_updates, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"phase", "completion"}));
}

TEST_F(SessionMethodsTest, ADeletedSessionWritesNoMetadataAgain) {
  testing::TempDir dir;
  // Has to be set before the session is created; the metadata path of the new session depends on
  // it.
  factory->sessions_dir = dir.path();
  const std::string id = newSession();
  const std::string path = metaPathFor(dir.path(), id);
  struct stat st{};
  // Shows that the file existed, so its absence after the delete means something.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Keeps the session object alive past its deletion, as a turn that is still finishing would.
  std::shared_ptr<acpSession> s = svc->session(id);
  ASSERT_TRUE(s);
  const std::string del = R"({"sessionId":")" + id + R"("})";
  EXPECT_EQ(answer(svc->sessionDelete(Background(), del)), "{}");
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // A late end-of-turn step of the deleted session.
  s->saveMetaIfPresent();
  // Both late writes must leave the file absent; otherwise the deleted session would show up in
  // the list again.
  s->persistAfterTurn("late");
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // Deleting a session that is already gone succeeds, so a client can repeat the request.
  EXPECT_EQ(answer(svc->sessionDelete(Background(), del)), "{}");
  EXPECT_EQ(answer(svc->sessionList(Background(), "")), R"({"sessions":[]})");
}

TEST_F(SessionMethodsTest, NoCommandsNoUpdate) {
  Result<Reply> r = svc->sessionNew(Background(), R"({"cwd":"/w/p"})");
  ASSERT_TRUE(r.ok());
  // The follow-up exists even when there are no commands, and then writes nothing.
  r->after();
  const std::string id = std::string(json::Value::Parse(r->json)->Find("sessionId")->AsString());
  // The next line is the status update of the prompt's start, not a command list.
  ASSERT_TRUE(prompt(id, R"("prompt":[{"type":"text","text":"hi"}])").ok());
  // Absence cannot be read from a socket directly, since waiting for a line would block. The
  // prompt makes sure one arrives, and its kind shows that no command list came before it.
  std::optional<std::string> line = pair.second.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("_tarnwick/session/status_update"), std::string::npos) << *line;
}

}  // namespace
}  // namespace tw::acp
