// Configuration options, their deferred changes and the runtime rebuild,
// and the opening of stored sessions, on the service over scripted
// factories; the editor is the line client on the other end.

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "acp/service.h"
#include "base/sync.h"
#include "testing/acp_line_client.h"
#include "testing/acp_scripted.h"
#include "testing/temp_home.h"

namespace tw::acp {
namespace {

// One string fills the first two fields, so tests can match an option by the same short text
// wherever it shows up.
SessionConfigSelectOption choice(std::string v) {
  return {v, v, ""};
}

// Models "a/m" and "b/n"; "a/m" has effort levels low and high.
Result<SessionConfigState> scriptedState(const SessionConfigStateParams& p) {
  SessionConfigState st;
  // An empty model means the default, so a session created without one starts on a/m and is
  // offered the effort option.
  st.model = p.model.empty() ? "a/m" : p.model;
  if (st.model != "a/m" && st.model != "b/n") return Error::New("unknown model \"" + st.model + "\"");
  st.effort_override = p.effort_override;
  SessionConfigOption model{"model", "Model", "", "model", "select", st.model, {choice("a/m"), choice("b/n")}};
  st.config_options.push_back(model);
  // For b/n no effort option is added, so a switch to that model also makes the option disappear
  // from the state.
  if (st.model == "a/m") {
    // Three cases are kept apart. No override shows "low", an override holding an empty string
    // shows "auto", and any other override shows its own text, so "high" shows "high".
    const std::string current = p.effort_override ? (p.effort_override->empty() ? "auto" : *p.effort_override) : "low";
    st.config_options.push_back(
        {"effort", "Effort", "", "thought_level", "select", current, {choice("auto"), choice("low"), choice("high")}});
  }
  return st;
}

// The members depend on their declaration order: the socket pair comes first, conn takes its
// descriptor for both reading and writing, and the service is built last from conn and the
// factory. The factory's callback reads refused_model at each call, so a test can make a model
// fail after it was first accepted.
struct ConfigTest : ::testing::Test {
  ConfigTest()
      : pair(testing::MakeACPSocketPair()),
        conn(pair.first, pair.first),
        factory(std::make_shared<testing::ScriptedRebuildingACPFactory>(
            [this](const SessionConfigStateParams& p) -> Result<SessionConfigState> {
              // This check comes before scriptedState, which would accept b/n. The text names b/n
              // whatever model is refused.
              if (!refused_model.empty() && p.model == refused_model) return Error::New("model b/n went away");
              return scriptedState(p);
            })),
        svc(std::make_unique<service>(conn, factory, AgentInfo{"tarnwick", "1"})) {}
  // Sessions are closed first and their tasks waited for, so that nothing is still running in the
  // service when it is destroyed. The descriptor is closed by hand after that, because Conn's
  // destructor only waits for its own tasks.
  ~ConfigTest() override {
    svc->closeAll();
    svc->tasks()->Wait();
    svc.reset();
    ::close(pair.first);
  }
  // The handler is called directly, so the reply comes back as a value. Conn::serveRequest, which
  // would write it as a line and then run its after step, takes no part.
  std::string newSession() {
    Result<Reply> r = svc->sessionNew(Background(), R"({"cwd":"/w/p"})");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    Result<json::Value> v = json::Value::Parse(r->json);
    return std::string(v->Find("sessionId")->AsString());
  }
  // The id is pasted in as it is, while config and value are quoted, so a test may pass spaces or
  // other odd text in them. For effort and high the body ends in
  // "configId":"effort","value":"high"}.
  Result<Reply> set(const std::string& id, std::string_view config, std::string_view value) {
    return svc->sessionSetConfigOption(Background(), R"({"sessionId":")" + id + R"(","configId":)" +
                                                         json::Quote(config) + R"(,"value":)" + json::Quote(value) +
                                                         "}");
  }
  // The call lasts as long as the scripted turn, so a test that wants to act during the turn has
  // to run it on another thread.
  Result<Reply> prompt(const std::string& id, std::string_view text) {
    return svc->sessionPrompt(
        Background(), R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":)" + json::Quote(text) + "}]}");
  }
  // The next line the service wrote to the editor whose text holds `part`.
  std::string lineWith(std::string_view part) {
    // Lines that do not match are consumed and dropped, so a test must ask for lines in the order
    // they were written. An empty result means the input ended without a match.
    while (std::optional<std::string> line = pair.second.ReadLine()) {
      if (line->find(part) != std::string::npos) return *line;
    }
    return "";
  }
  // Controllers are numbered in the order the factory built them: with one session, 0 is its first
  // controller and 1 is the first replacement, even if that replacement was refused.
  std::shared_ptr<testing::ScriptedACPController> ctrl(size_t i) { return factory->inner.controllers().at(i); }

  // Empty refuses nothing. It is declared before the factory so that it outlives the callback that
  // reads it.
  std::string refused_model;
  // The first member is the service's end, used in both directions; the second is the editor's
  // end, which lineWith reads.
  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::shared_ptr<testing::ScriptedRebuildingACPFactory> factory;
  std::unique_ptr<service> svc;
};

// Folds success and failure into one string, so that a refusal is checked in one comparison and an
// unexpected success shows its JSON in the failure output.
std::string answer(const Result<Reply>& r) {
  return r.ok() ? r->json : r.error().Message();
}

// Merging keeps one entry per axis, the later change winning, and leaves the model entry at the
// end of the list.
TEST(ConfigOptionsTest, MergeKeepsOnePerAxisAndMovesAChangedModelLast) {
  std::vector<sessionConfigDelta> p;
  p = mergePendingConfig(p, {"thought_level", "", std::string("high")});
  p = mergePendingConfig(p, {"model", "b/n", std::nullopt});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].axis, "model");
  // The list is now effort high, model b/n. This merge replaces b/n with a/m, and the next one
  // replaces high with low, leaving effort low at index 0 and model a/m at index 1.
  p = mergePendingConfig(p, {"model", "a/m", std::nullopt});
  p = mergePendingConfig(p, {"thought_level", "", std::string("low")});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].axis, "thought_level");
  EXPECT_EQ(*p[0].effort_override, "low");
  EXPECT_EQ(p[1].model, "a/m");

  // The second call must replace the option made by the first and not add another. Since "bogus"
  // is no known mode, the current value falls back to read-only.
  std::vector<SessionConfigOption> opts = withToolApprovalConfig({}, "DANGER-full-access ");
  opts = withToolApprovalConfig(opts, "bogus");
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].current_value, "read-only");
  // The lookup ignores spaces around the id and returns a pointer into the given vector, so the
  // result holds only while that vector is left unchanged.
  EXPECT_EQ(findConfigOption(opts, " tool_approval "), &opts[0]);
  // The category field is empty here, so the category has to be derived from the id once its
  // spaces are trimmed.
  EXPECT_EQ(configOptionCategory(SessionConfigOption{" effort ", "", "", "", "", "", {}}), "thought_level");
}

// The state starts without options, so the model option has to be created. Of the four catalog
// entries two remain: the second repeats the first apart from its spaces, and a/m, the current
// model, adds no choice.
TEST(ConfigOptionsTest, ExtensionModelsJoinTheModelOptionOnce) {
  SessionConfigState st;
  st.model = "a/m";
  std::vector<provider::Descriptor> catalog(4);
  catalog[0].ref = "plugin/acme/fast";
  catalog[0].display_name = "Fast";
  catalog[1].ref = " plugin/acme/fast ";
  catalog[2].ref = "a/m";
  catalog[3].ref = "plugin/acme/slow";
  SessionConfigState made = enrichStateWithExtensionModels(st, catalog);
  ASSERT_EQ(made.config_options.size(), 1u);
  EXPECT_EQ(made.config_options[0].id, "model");
  EXPECT_EQ(made.config_options[0].current_value, "a/m");
  ASSERT_EQ(made.config_options[0].options.size(), 2u);
  EXPECT_EQ(made.config_options[0].options[0].name, "Fast");
  // This entry has no display name, so its ref stands in as the name.
  EXPECT_EQ(made.config_options[0].options[1].name, "plugin/acme/slow");
  // Enriching a state that was already enriched must change nothing, so the same catalog can be
  // applied repeatedly without piling up choices.
  SessionConfigState again = enrichStateWithExtensionModels(made, catalog);
  EXPECT_EQ(again.config_options[0].options.size(), 2u);
}

TEST_F(ConfigTest, ValuesAreCheckedExactlyAndAutoIsAnEmptyOverride) {
  const std::string id = newSession();
  // The option id is trimmed, in the lookup and in the message, but the value is compared as sent.
  // Its leading space survives, which is why the expected text has two spaces before "high".
  EXPECT_EQ(answer(set(id, " effort ", " high")), "session/set_config_option: invalid value  high for effort");
  EXPECT_EQ(answer(set(id, "colour", "red")), "session/set_config_option: unknown config option colour");
  EXPECT_EQ(answer(set("nope", "effort", "high")), "session/set_config_option: unknown session nope");
  Result<Reply> r = set(id, " effort ", "auto");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NE(r->json.find(R"("id":"effort","name":"Effort","category":"thought_level","type":"select",)"
                         R"("currentValue":"auto")"),
            std::string::npos)
      << r->json;
  // The choice "auto" must arrive as an override that is present but empty. An absent override
  // would mean "not chosen", and scriptedState would then answer "low".
  const SessionConfigStateParams asked = factory->asked().back();
  ASSERT_TRUE(asked.effort_override);
  EXPECT_EQ(*asked.effort_override, "");
  // Idle: rebuilt before the answer, the old controller released.
  ASSERT_EQ(factory->inner.controllers().size(), 2u);
  EXPECT_TRUE(ctrl(0)->released());
  // The build of the new controller must receive the same empty override as the state query did,
  // or the displayed value and the running session would differ.
  ASSERT_TRUE(factory->inner.params().back().effort_override);
  EXPECT_EQ(*factory->inner.params().back().effort_override, "");
}

TEST_F(ConfigTest, AToolApprovalChangeIsImmediateAndReported) {
  const std::string id = newSession();
  Result<Reply> r = set(id, "tool_approval", "read-only");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ctrl(0)->ToolApprovalMode(), "read-only");
  EXPECT_NE(lineWith("config_option_update").find(R"("currentValue":"read-only")"), std::string::npos);
  // The mode is set on the serving controller in place, so no replacement is built, unlike for a
  // model or effort change.
  EXPECT_EQ(factory->inner.controllers().size(), 1u);
}

// The two notifications hold the turn open: started proves that it is running, and release lets it
// end. Everything between them is therefore certain to happen during the turn.
TEST_F(ConfigTest, ASwitchDuringATurnIsAppliedAfterItBeforeTheAnswer) {
  Notification started, release;
  factory->inner.turn = [&](const Context&, std::string_view, testing::ScriptedACPController& self) -> Error {
    started.Notify();
    release.Wait();
    // The turn changes the approval mode on its own.
    self.SetToolApprovalMode("danger-full-access");
    return Error();
  };
  const std::string id = newSession();
  // The launch policy matters: a deferred call would not begin before get(), and started.Wait()
  // would then block forever.
  auto turn = std::async(std::launch::async, [&] { return prompt(id, "go"); });
  started.Wait();
  Result<Reply> r = set(id, "model", "b/n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The answer and the update line already show b/n although no replacement exists yet. The editor
  // sees the chosen value at once, while the rebuild waits for the turn.
  EXPECT_NE(r->json.find(R"("currentValue":"b/n")"), std::string::npos) << r->json;
  EXPECT_NE(lineWith("config_option_update").find(R"("currentValue":"b/n")"), std::string::npos);
  EXPECT_EQ(factory->inner.controllers().size(), 1u) << "rebuilt while the turn ran";
  release.Notify();
  // The rebuild happens before the prompt is answered, so once get() returns the second controller
  // can be checked without any further waiting.
  ASSERT_TRUE(turn.get().ok());
  ASSERT_EQ(factory->inner.controllers().size(), 2u);
  EXPECT_EQ(factory->inner.params().back().model, "b/n");
  EXPECT_TRUE(ctrl(0)->released());
  // The drift of the turn went with the session to its new controller.
  EXPECT_EQ(ctrl(1)->ToolApprovalMode(), "danger-full-access");
  Result<Reply> status = svc->sessionStatus(Background(), R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->json.find(R"("model":"b/n")"), std::string::npos) << status->json;
}

// The switch is accepted while the turn runs and fails only when it is applied afterwards. The
// prompt itself must still succeed, and the session stays on its old controller and model.
TEST_F(ConfigTest, AQueuedSwitchThatFailsIsReportedAndDropped) {
  Notification started, release;
  factory->inner.turn = [&](const Context&, std::string_view, testing::ScriptedACPController&) -> Error {
    started.Notify();
    release.Wait();
    return Error();
  };
  const std::string id = newSession();
  auto turn = std::async(std::launch::async, [&] { return prompt(id, "go"); });
  started.Wait();
  ASSERT_TRUE(set(id, "model", "b/n").ok());
  // Set while the turn is still held, so the earlier set call was accepted and the refusal strikes
  // when the queued switch asks the factory again.
  refused_model = "b/n";
  release.Notify();
  ASSERT_TRUE(turn.get().ok());
  EXPECT_EQ(factory->inner.controllers().size(), 1u);
  // This search also consumes the update line that announced b/n during the turn. The next
  // config_option_update found is therefore the one sent after the failure, which puts the editor
  // back on a/m.
  EXPECT_NE(lineWith("session config switch failed after turn: model b/n went away"), "");
  EXPECT_NE(lineWith("config_option_update").find(R"("currentValue":"a/m")"), std::string::npos);
  // Nothing stays pending: the next prompt is admitted.
  factory->inner.turn = nullptr;
  EXPECT_TRUE(prompt(id, "again").ok());
}

// The first two refusals come from the state of the serving controller and are invalid requests.
// The third comes from a replacement that was already built, and is an internal error.
TEST_F(ConfigTest, RefusalsOfTheRebuild) {
  const std::string id = newSession();
  event::RuntimeStateSnapshot waiting;
  waiting.pending_prompt = true;
  ctrl(0)->setRuntimeState(waiting);
  Result<Reply> r = set(id, "model", "b/n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), kCodeInvalidRequest);
  EXPECT_EQ(r.error().Message(), "session config: answer pending prompts before switching config");

  event::RuntimeStateSnapshot jobs;
  jobs.background_jobs = 1;
  ctrl(0)->setRuntimeState(jobs);
  // The change is to effort on purpose: a switch of the model alone may go ahead while background
  // jobs run, so it would not reach this refusal.
  r = set(id, "effort", "high");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "session config: stop background jobs before switching config");

  ctrl(0)->setRuntimeState({});
  // The factory binds the replacement to a runtime of its own.
  factory->inner.setup = [](testing::ScriptedACPController& c) {
    c.runtime = testing::IdentityToken<session::Runtime>();
  };
  // The session is idle again, so a replacement really is built. It is rejected because its
  // runtime is not the one the session holds.
  r = set(id, "model", "b/n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), kCodeInternalError);
  EXPECT_EQ(r.error().Message(), "session config: replacement changed the current session runtime");
  EXPECT_FALSE(ctrl(0)->released()) << "the old controller serves on";
  EXPECT_TRUE(ctrl(1)->released());
  // After the rejection the session must still be usable, so a prompt is run on the controller
  // that was kept.
  EXPECT_TRUE(prompt(id, "still here").ok());
}

// A model-only switch while a background job runs: the job's scope is
// reserved, the replacement is built on the session's runtime with it and
// takes the reservation over; any other change, or one the controller
// reports blocked, is refused before anything is built.
TEST_F(ConfigTest, AModelSwitchCarriesRunningBackgroundJobs) {
  // The scope is compared by identity, so the test can tell that the very same scope, and not
  // merely an equal one, reached the replacement.
  const auto scope = testing::IdentityToken<jobs::SessionBackgroundScope>();
  factory->inner.setup = [&](testing::ScriptedACPController& c) {
    // Only a controller without a scope gets this one, so a scope that came with a replacement's
    // parameters is left in place.
    if (!c.background) c.background = scope;
  };
  const std::string id = newSession();
  // A turn is run first so that there is a conversation to carry over, which the check on
  // adopted() at the end relies on.
  ASSERT_TRUE(prompt(id, "start a job").ok());
  event::RuntimeStateSnapshot jobs;
  jobs.background_jobs = 1;
  ctrl(0)->setRuntimeState(jobs);

  Result<Reply> r = set(id, "effort", "high");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), kCodeInvalidRequest);
  EXPECT_EQ(r.error().Message(), "session config: stop background jobs before switching config");
  // Now even a switch of the model alone is refused. The two checks below show that this happens
  // before a reservation is made and before the factory is asked to build.
  ctrl(0)->replacement_blocked = true;
  EXPECT_EQ(answer(set(id, "model", "b/n")), "session config: stop background jobs before switching config");
  EXPECT_EQ(ctrl(0)->ledger->reserved, 0);
  EXPECT_EQ(factory->inner.controllers().size(), 1u);

  ctrl(0)->replacement_blocked = false;
  r = set(id, "model", "b/n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(factory->inner.controllers().size(), 2u);
  const SessionParams built = factory->inner.params().back();
  EXPECT_EQ(built.model, "b/n");
  EXPECT_EQ(built.session_runtime, ctrl(0)->runtime);
  EXPECT_EQ(built.background_scope, scope);
  EXPECT_EQ(ctrl(1)->runtime, ctrl(0)->runtime);
  // The ledger follows one reservation through its life: reserved once, committed once to the
  // replacement, never given back, and activated once.
  EXPECT_EQ(ctrl(0)->ledger->reserved, 1);
  EXPECT_EQ(ctrl(0)->ledger->committed, 1);
  EXPECT_EQ(ctrl(0)->ledger->released, 0) << "the committed reservation is the replacement's";
  EXPECT_EQ(ctrl(0)->ledger->activated, 1);
  EXPECT_TRUE(ctrl(0)->released());
  // The conversation became the replacement's model context.
  ASSERT_EQ(ctrl(1)->adopted().size(), 1u);
}

// Each stage of the hand-over is made to fail in turn, from the reservation to the commit and
// beyond. Whatever fails, the first controller must go on serving and the attempted replacement,
// if one was built, must be released.
TEST_F(ConfigTest, AFailedHandOverGivesTheJobsBackToTheServingController) {
  const auto scope = testing::IdentityToken<jobs::SessionBackgroundScope>();
  const std::string id = newSession();
  ctrl(0)->background = scope;
  event::RuntimeStateSnapshot jobs;
  jobs.background_jobs = 1;
  ctrl(0)->setRuntimeState(jobs);

  // When the reservation itself fails, nothing has been built yet, so the controller count stays
  // at one and the error text is passed on behind the usual prefix.
  ctrl(0)->reserve_error = Error::New("runtime-dependent work prevents configuration replacement");
  Result<Reply> r = set(id, "model", "b/n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), kCodeInternalError);
  EXPECT_EQ(r.error().Message(), "session config: runtime-dependent work prevents configuration replacement");
  EXPECT_EQ(factory->inner.controllers().size(), 1u);
  // Cleared so that the cases below get past the reservation and fail at their own stage.
  ctrl(0)->reserve_error = Error();

  // The setup spoils the new controller in one way; the code and message are what the editor
  // should then get. The loop also uses the code to tell whether the failure came before the
  // commit.
  struct refusal {
    std::function<void(testing::ScriptedACPController&)> setup;
    int64_t code;
    std::string message;
  };
  const std::vector<refusal> refusals = {
      {[](testing::ScriptedACPController& c) { c.background = testing::IdentityToken<jobs::SessionBackgroundScope>(); },
       kCodeInternalError, "session config: session factory did not preserve background ownership"},
      {[](testing::ScriptedACPController& c) { c.runtime = testing::IdentityToken<session::Runtime>(); },
       kCodeInternalError, "session config: replacement changed the current session runtime"},
      {[](testing::ScriptedACPController& c) { c.inherit_error = Error::New("goal round in flight"); },
       kCodeInvalidRequest, "session config: active Goal continuation must finish before switching config"},
  };
  // The ledger belongs to the first controller and is not reset between cases, so the expected
  // count is a running total: 1 after the first case, 2 after the second and still 2 after the
  // goal refusal.
  int released = 0;
  for (const refusal& want : refusals) {
    factory->inner.setup = want.setup;
    r = set(id, "model", "b/n");
    ASSERT_FALSE(r.ok()) << want.message;
    EXPECT_EQ(ErrorCode(r.error()), want.code) << want.message;
    EXPECT_EQ(r.error().Message(), want.message);
    // The last controller in the list is the replacement built in this round.
    EXPECT_TRUE(factory->inner.controllers().back()->released()) << want.message;
    // Before a commit the reservation is given back; after one (the goal
    // refusal) the released replacement gives it back as it closes.
    if (want.code == kCodeInternalError) ++released;
    EXPECT_EQ(ctrl(0)->ledger->released, released) << want.message;
    EXPECT_FALSE(ctrl(0)->released()) << "the old controller serves on";
  }
  // Activation comes after all the steps that failed here, so it must not have happened in any
  // round.
  EXPECT_EQ(ctrl(0)->ledger->activated, 0);
}

// The session has no runtime for a replacement to share. Once a prompt has given the conversation
// some content, a model switch is refused as an internal error.
TEST(ConfigOptionsTest, WithoutASessionRuntimeOnlyAFreshConversationMoves) {
  auto pair = testing::MakeACPSocketPair();
  Conn conn(pair.first, pair.first);
  auto factory = std::make_shared<testing::ScriptedConfigACPFactory>(scriptedState);
  // Set before sessionNew, since the session's controller is built there and would otherwise be
  // bound to a runtime.
  factory->inner.bind_runtimes = false;
  {
    service svc(conn, factory, AgentInfo{"tarnwick", "1"});
    Result<Reply> made = svc.sessionNew(Background(), R"({"cwd":"/w/p"})");
    ASSERT_TRUE(made.ok());
    const std::string id(json::Value::Parse(made->json)->Find("sessionId")->AsString());
    ASSERT_TRUE(
        svc.sessionPrompt(Background(), R"({"sessionId":")" + id + R"(","prompt":[{"type":"text","text":"hi"}]})")
            .ok());
    Result<Reply> r =
        svc.sessionSetConfigOption(Background(), R"({"sessionId":")" + id + R"(","configId":"model","value":"b/n"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorCode(r.error()), kCodeInternalError);
    EXPECT_EQ(r.error().Message(), "session config: rebuilding a conversation requires a current session runtime");
    svc.closeAll();
    svc.tasks()->Wait();
  }
  ::close(pair.first);
}

// Offering a model option is not enough for switching: the state must also name the current model,
// and here that name is empty.
TEST(ConfigOptionsTest, WithoutAConfigurationStateModelSwitchingIsUnavailable) {
  auto pair = testing::MakeACPSocketPair();
  Conn conn(pair.first, pair.first);
  // A state that names no model but offers the option.
  auto factory = std::make_shared<testing::ScriptedConfigACPFactory>([](const SessionConfigStateParams&) {
    SessionConfigState st;
    st.config_options.push_back({"model", "Model", "", "model", "select", "", {choice("x/y")}});
    return Result<SessionConfigState>(st);
  });
  {
    service svc(conn, factory, AgentInfo{"tarnwick", "1"});
    Result<Reply> made = svc.sessionNew(Background(), R"({"cwd":"/w/p"})");
    ASSERT_TRUE(made.ok());
    const std::string id(json::Value::Parse(made->json)->Find("sessionId")->AsString());
    // The value x/y is one of the offered choices, so the request passes the option and value
    // checks and is refused for the missing model.
    Result<Reply> r =
        svc.sessionSetConfigOption(Background(), R"({"sessionId":")" + id + R"(","configId":"model","value":"x/y"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorCode(r.error()), kCodeInvalidRequest);
    EXPECT_EQ(r.error().Message(), "session/set_config_option: model switching is unavailable in this session");
    svc.closeAll();
    svc.tasks()->Wait();
  }
  ::close(pair.first);
}

// Stored sessions opened again.
struct LoadTest : ::testing::Test {
  // The directory is given to the factory before the service is created, so the service never
  // works with a factory that has no session store.
  LoadTest()
      : pair(testing::MakeACPSocketPair()),
        conn(pair.first, pair.first),
        factory(std::make_shared<testing::ScriptedACPFactory>()) {
    factory->sessions_dir = dir.path();
    svc = std::make_unique<service>(conn, factory, AgentInfo{"tarnwick", "1"});
  }
  ~LoadTest() override {
    svc->closeAll();
    svc->tasks()->Wait();
    svc.reset();
    ::close(pair.first);
  }
  std::string lineWith(std::string_view part) {
    while (std::optional<std::string> line = pair.second.ReadLine()) {
      if (line->find(part) != std::string::npos) return *line;
    }
    return "";
  }
  // Declared first and so destroyed last, which keeps the directory in place until the service and
  // the factory are gone.
  testing::TempDir dir;
  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::shared_ptr<testing::ScriptedACPFactory> factory;
  std::unique_ptr<service> svc;
};

TEST_F(LoadTest, AMetadataFileWithoutAStoredSessionIsUnknown) {
  const std::string id = "0b3c2d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  acpSessionMeta m;
  m.session_id = id;
  m.cwd = "/w/p";
  // An Error converts to true on failure, so this asserts that the metadata was written.
  ASSERT_FALSE(saveACPMeta(metaPathFor(dir.path(), id), m));
  Result<Reply> r = svc->sessionLoad(Background(), R"({"sessionId":")" + id + R"(","cwd":"/w/p"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), kCodeInvalidParams);
  EXPECT_EQ(r.error().Message(), "session/load: unknown session " + id);
  // A controller had to be built to look for the stored conversation. When none is found, it must
  // be closed and not left behind.
  ASSERT_EQ(factory->controllers().size(), 1u);
  EXPECT_TRUE(factory->controllers()[0]->closed());
  // A session id becomes part of the metadata file's path, so one containing a slash is refused
  // for its form, before any lookup.
  EXPECT_EQ(answer(svc->sessionResume(Background(), R"({"sessionId":"a/b"})")), "session/resume: invalid sessionId");
  // No session x exists either, yet the answer is about the directory: the parameters are checked
  // before the session is searched for.
  EXPECT_EQ(answer(svc->sessionLoad(Background(), R"({"sessionId":"x","cwd":"rel"})")),
            "session/load: cwd must be an absolute path");
}

TEST_F(LoadTest, AStoredSessionResumesAndALiveOneIsAnsweredAgain) {
  Result<Reply> made = svc->sessionNew(Background(), R"({"cwd":"/w/p"})");
  ASSERT_TRUE(made.ok());
  const std::string id(json::Value::Parse(made->json)->Find("sessionId")->AsString());
  // Plan mode is chosen so that there is a setting to find again. Closing the session next forces
  // the resume to rebuild it from what was stored.
  ASSERT_TRUE(svc->sessionSetMode(Background(), R"({"sessionId":")" + id + R"(","modeId":"plan"})").ok());
  ASSERT_TRUE(svc->sessionClose(Background(), R"({"sessionId":")" + id + R"("})").ok());

  Result<Reply> resumed = svc->sessionResume(Background(), R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_NE(resumed->json.find(R"("currentModeId":"plan")"), std::string::npos) << resumed->json;
  ASSERT_EQ(factory->controllers().size(), 2u);
  EXPECT_EQ(factory->controllers()[1]->opened(), id);
  EXPECT_TRUE(factory->controllers()[1]->PlanMode());
  // Over the connection, serveRequest runs this step after writing the reply. Here it is run by
  // hand, and it sends the editor an empty plan.
  ASSERT_TRUE(resumed->after);
  resumed->after();
  EXPECT_NE(lineWith(R"("sessionUpdate":"plan","entries":[])"), "");

  // Live: nothing is built again.
  Result<Reply> again = svc->sessionLoad(Background(), R"({"sessionId":")" + id + R"(","cwd":"/elsewhere"})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(factory->controllers().size(), 2u);
  // Loading a live session with another directory must not overwrite the stored one, so the file
  // still holds /w/p along with the plan mode.
  Result<LoadedMeta> meta = loadACPMeta(metaPathFor(dir.path(), id));
  ASSERT_TRUE(meta.ok() && meta->found);
  EXPECT_EQ(meta->meta.cwd, "/w/p");
  EXPECT_EQ(meta->meta.collaboration_mode, "plan");
}

}  // namespace
}  // namespace tw::acp
