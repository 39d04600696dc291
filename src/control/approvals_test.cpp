// Prompts to the person against a real controller: a real agent streaming
// from the scripted SSE server, the real session store, the ask tool and a
// writing tool behind the permission gate. Answers come from other threads;
// stale answers (after Clear, a rebuilt runtime, the turn's end) are refused
// and leave nothing changed; racing resolvers resolve once; cancel and close
// release every waiter.

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "agent/ask_tool.h"
#include "agent/coordinator.h"
#include "agent/submit_plan.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/headless_gate.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "guardian/guardian.h"
#include "jobs/jobs.h"
#include "mcpinteraction/broker.h"
#include "permission/gate.h"
#include "plugin/elicitation.h"
#include "provider/errors.h"
#include "sandbox/writable_roots.h"
#include "secrets/mask.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/builtin/paths.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using tw::testing::Eventually;
using tw::testing::Sse;
using tw::testing::StreamResponse;

// Builds one streamed chat chunk that holds a single complete tool call. The chat format carries
// arguments as a string that itself contains JSON, so args goes through json::Quote: {"text":"x"}
// is sent as "{\"text\":\"x\"}". The id and name are spliced in unescaped, so they must hold no
// quote or backslash.
std::string ToolCallChunk(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}

// One question with two options and no id of its own. The tests answer it under the id "q1", and
// the header "Library" comes back in the text the model receives, as in "- Library: spdlog".
const std::string kAskArgs =
    R"({"questions":[{"header":"Library","question":"Which logging library?","options":[{"label":"glog"},{"label":"spdlog"}]}]})";

// A writing tool the permission gate puts to the person.
class noteTool : public tool::Tool {
 public:
  std::string Name() const override { return "note"; }
  std::string Description() const override { return "Writes a note."; }
  std::string Schema() const override { return R"({"type":"object","properties":{"text":{"type":"string"}}})"; }
  // Being a writing tool is what sends a call to the person in workspace-write mode. formTool
  // below returns true instead, so its calls reach Execute without an approval prompt first.
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context&, std::string_view) const override {
    runs_->fetch_add(1);
    return std::string("noted");
  }
  // Execute is const, but only the pointer is const there, not the counter behind it, so a run can
  // still be counted. The counter is atomic because the turn's thread raises it, and it is public
  // so that the tests can read it.
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// A tool of an MCP server that asks the person for input while it runs: its
// arguments are the server's elicitation parameters, its output what the
// server is answered.
class formTool : public tool::Tool {
 public:
  std::string Name() const override { return "docs_form"; }
  std::string Description() const override { return "Asks for a form."; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) const override {
    // Blocks until the elicitation is settled, so the tool's output is the reply itself. If the
    // elicitation fails, the macro returns its error from Execute and nothing is marshalled.
    TW_ASSIGN_OR_RETURN(plugin::ElicitationResult r, plugin::handleElicitation(ctx, "docs", args));
    return plugin::MarshalElicitationResult(r);
  }
};

// Holds one controller around a real agent whose provider talks to server_. A test queues the
// model's responses, starts the turn on turn_, waits for the prompt with AwaitPrompt, resolves it
// from the test thread or another one, and joins the turn before it reads turn_err_. Each model
// request takes the next queued response, so the queue order has to follow the order of the
// requests.
class ApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    auto tools = std::make_shared<tool::Registry>();
    tools->Add(agent::NewAskTool());
    // The registry shares the fixture's own object, so runs_ counts the executions of the very
    // tool that the agent calls.
    tools->Add(note_);
    tools->Add(std::make_shared<formTool>());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    // The gate is built with the headless approver, which has nobody to ask.
    // EnableInteractiveApproval at the end of SetUp is what lets an undecided call wait for a
    // person.
    o.gate = std::shared_ptr<permission::Gate>(
        permission::NewGate(permission::New("ask", {}, {}, {}), NewHeadlessApprover()));
    c_ = Controller::New(o);
    // Fixes the starting preset. Later tests depend on it: applying "workspace-write" again must
    // count as no change, and refused changes must leave this value in the snapshot.
    c_->ApplyToolApprovalMode("workspace-write");
    c_->EnableInteractiveApproval();
  }
  void TearDown() override {
    // Close comes before the join because a test that stopped at a failed ASSERT may have left its
    // turn waiting at a prompt. Close releases that waiter; without it the join would hang. The
    // joinable check is needed because most tests have already joined, and joining twice throws.
    c_->Close();
    if (turn_.joinable()) turn_.join();
    // The service is shut down only after the controller that uses it has closed and its turn has
    // ended. An Error converts to true when it holds a failure, so EXPECT_FALSE here means "no
    // error", as it does throughout these tests.
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // Starts a turn on its own thread; its error lands in turn_err_.
  void StartTurn(std::string prompt) {
    // The prompt is captured by value since the thread outlives this call. Assigning to a
    // std::thread that is still joinable terminates the process, so an earlier turn must be joined
    // before the next StartTurn.
    turn_ = std::thread([this, prompt] { turn_err_ = c_->Run(Background(), prompt); });
  }
  void JoinTurn() {
    // turn_err_ is a plain Error written by the turn's thread, and the join is what makes it
    // readable here. A second call does nothing, because a joined thread is no longer joinable.
    if (turn_.joinable()) turn_.join();
  }
  // The first pending prompt once one is pending.
  // The first pending prompt once one is pending and its request event was
  // delivered (registration comes first).
  PromptIdentity AwaitPrompt() { return AwaitPromptOf(*c_, *rec_); }
  // Takes the controller and recorder as arguments so that tests with a controller of their own
  // can use it too. If no prompt shows up in time, the EXPECT fails and an identity with an empty
  // PromptID is returned, which is why several callers assert that it is not empty.
  static PromptIdentity AwaitPromptOf(Controller& c, const event::testing::Recorder& rec) {
    PromptIdentity id;
    EXPECT_TRUE(Eventually([&] {
      std::vector<PromptIdentity> ids = c.PendingPromptIdentities();
      if (ids.empty()) return false;
      for (const event::Event& e : rec.Events()) {
        // The id alone is not enough: the kPromptAnswered event carries the same item_id as the
        // request it closes. Checking the kind makes sure that it is the request that was
        // delivered.
        if (e.item_id == ids[0].PromptID &&
            (e.kind == event::Kind::kAskRequest || e.kind == event::Kind::kApprovalRequest ||
             e.kind == event::Kind::kMCPInteraction)) {
          id = ids[0];
          return true;
        }
      }
      return false;
    }));
    return id;
  }
  // Returns copies in the order of arrival. An expression such as EventsOf(k)[0].ask is valid only
  // until the end of the statement, so a test that needs the event for longer has to copy it.
  std::vector<event::Event> EventsOf(event::Kind k) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == k) out.push_back(e);
    }
    return out;
  }
  // The content of the last "tool" message of request i.
  std::string LastToolMessage(size_t i) const {
    // The placeholder makes a request without any tool message stand out in a failed comparison.
    // Requests count from 0: request 0 carries the prompt, and request 1 is the first that can
    // carry a tool result. at() throws if request i was never made.
    std::string out = "<none>";
    for (const auto& [role, content] : tw::testing::ChatRequestMessages(server_.requests().at(i).body)) {
      if (role == "tool") out = content;
    }
    return out;
  }
  // The first response makes the model call ask, the second ends the turn once the answer has been
  // sent back. A turn that ends at the prompt takes only the first, so its request count stays at
  // 1.
  void ScriptAsk() {
    server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_ask", "ask", kAskArgs), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Using it."), "[DONE]"})));
  }
  // Works as ScriptAsk does, except that the note call must pass the gate first: the second
  // response is served after the decision, with the tool's result or its refusal in the request.
  void ScriptNote() {
    server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_note", "note", R"({"text":"x"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Done."), "[DONE]"})));
  }

  // Declared first and therefore destroyed last, after the session service that keeps its files
  // below this directory.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<noteTool> note_ = std::make_shared<noteTool>();
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  std::thread turn_;
  // Written by the thread in turn_; read it only after JoinTurn.
  Error turn_err_;
};

TEST_F(ApprovalsTest, AnAnswerFromAnotherThreadReachesOnlyTheExactPrompt) {
  ScriptAsk();
  StartTurn("pick a library");
  const PromptIdentity id = AwaitPrompt();
  EXPECT_EQ(id.Kind, "ask");
  EXPECT_FALSE(id.TurnID.empty());
  ASSERT_EQ(EventsOf(event::Kind::kAskRequest).size(), 1u);
  EXPECT_EQ(EventsOf(event::Kind::kAskRequest)[0].ask.questions.at(0).prompt, "Which logging library?");

  PromptAnswer answer;
  answer.Questions = {event::AskAnswer{"q1", {"spdlog"}}};
  struct refusal {
    const char* what;
    PromptIdentity identity;
    const char* want;
  };
  // Each copy differs from the real identity in exactly one field, so a refusal can be put down to
  // that field alone. A missing turn and an unknown id read as "not pending", another turn or kind
  // as a stale turn, and another epoch as a stale runtime.
  PromptIdentity no_turn = id, other_turn = id, other_kind = id, other_epoch = id, unknown = id;
  no_turn.TurnID.clear();
  other_turn.TurnID = "turn-elsewhere";
  other_kind.Kind = "approval";
  other_epoch.RuntimeEpoch = "epoch-elsewhere";
  unknown.PromptID = "ask-999";
  const refusal refusals[] = {
      {"no turn", no_turn, "prompt is not pending"},
      {"another turn", other_turn, "prompt belongs to a stale turn"},
      {"another kind", other_kind, "prompt belongs to a stale turn"},
      {"another epoch", other_epoch, "prompt belongs to a stale runtime"},
      {"unknown prompt", unknown, "prompt is not pending"},
  };
  for (const refusal& r : refusals) {
    Error err = c_->ResolvePromptExact(r.identity, answer);
    EXPECT_EQ(err.Message(), r.want) << r.what;
  }
  // Every refusal kept the prompt pending.
  ASSERT_EQ(c_->PendingPromptIdentities().size(), 1u);

  // The answer comes from a thread that neither runs the turn nor started it. Resolving has to
  // wake the ask tool, which is blocked on the turn's own thread.
  std::thread answerer([&] { EXPECT_FALSE(c_->ResolvePromptExact(id, answer)); });
  answerer.join();
  JoinTurn();
  EXPECT_FALSE(turn_err_) << turn_err_.Message();
  EXPECT_TRUE(c_->PendingPromptIdentities().empty());
  // Request 1 is the one the agent sends after the tool has returned. The text joins the
  // question's header with the chosen label, so the model sees "Library: spdlog" and not the id
  // "q1".
  EXPECT_NE(LastToolMessage(1).find("The user answered:\n- Library: spdlog"), std::string::npos) << LastToolMessage(1);
  const std::vector<event::Event> answered = EventsOf(event::Kind::kPromptAnswered);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].item_id, id.PromptID);
  EXPECT_EQ(answered[0].interaction_state, "answered");
  EXPECT_EQ(answered[0].prompt_kind, "ask");
  bool receipt = false;
  // The loop collects with |= because other notices may be recorded as well; the receipt has to be
  // among them, at no particular place.
  for (const event::Event& e : EventsOf(event::Kind::kNotice)) receipt |= e.text == "Decision recorded: answered";
  EXPECT_TRUE(receipt);
  // The same answer again, now that the turn is over.
  EXPECT_EQ(c_->ResolvePromptExact(id, answer).Message(), "prompt belongs to a stale turn");
}

TEST_F(ApprovalsTest, StaleAnswersAfterClearOrARebuiltRuntimeChangeNothing) {
  ScriptAsk();
  StartTurn("pick a library");
  PromptIdentity id = AwaitPrompt();
  PromptAnswer answer;
  answer.Questions = {event::AskAnswer{"q1", {"glog"}}};

  // A rebuilt runtime stamps a new epoch: the old identity is stale.
  c_->SetPromptRuntimeEpoch("epoch-2");
  // The identity still carries the epoch it was handed out under, while the controller has moved
  // on to "epoch-2".
  EXPECT_EQ(c_->ResolvePromptExact(id, answer).Message(), "prompt belongs to a stale runtime");
  // Writing the new epoch into an old identity must not revive it. The copy now agrees with the
  // controller, yet the epoch stored when the prompt was registered still differs, so both
  // comparisons have to hold.
  PromptIdentity rebuilt = id;
  rebuilt.RuntimeEpoch = "epoch-2";
  // The prompt was registered under the old epoch.
  EXPECT_EQ(c_->ResolvePromptExact(rebuilt, answer).Message(), "prompt belongs to a stale runtime");
  // Without this reset the check after Clear would go on reporting a stale runtime instead of a
  // prompt that is gone.
  c_->SetPromptRuntimeEpoch("");

  // Clear has to move the revision even though it only removes entries, so that a reader comparing
  // revisions notices that the list it holds is out of date.
  const uint64_t revision = c_->PromptOwner().Revision();
  c_->PromptOwner().Clear();
  EXPECT_GT(c_->PromptOwner().Revision(), revision);
  EXPECT_EQ(c_->ResolvePromptExact(id, answer).Message(), "prompt is not pending");
  // The question still waits for its own answer by id; dismissing it ends
  // the turn instead of handing the model an empty answer.
  EXPECT_FALSE(c_->AnswerQuestionChecked(id.PromptID, {event::AskAnswer{"q1", {}}}));
  JoinTurn();
  // ScriptAsk queued a second response, which stays unused. A count of 1 shows that the dismissed
  // question was not passed back to the model as a tool result.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(c_->AnswerQuestionChecked(id.PromptID, answer.Questions).Message(), "prompt is not pending");
}

TEST_F(ApprovalsTest, PlanAnswersGoToThePlanDecisionResolver) {
  ScriptAsk();
  StartTurn("pick a library");
  const PromptIdentity ask = AwaitPrompt();
  // The pending ask keeps a turn open while the plan prompt is registered from the test thread.
  // The plan prompt takes over the id of that turn, as the next check shows.
  const PromptIdentity plan = c_->RegisterPlanPrompt("plan-1");
  EXPECT_EQ(plan.TurnID, ask.TurnID);
  PromptAnswer answer;
  answer.Action = "revise_plan";
  answer.Feedback = "split step 2";
  // Without a hook the answer goes to the plan decision, which finds no
  // pending plan approval of that id and changes nothing.
  EXPECT_FALSE(c_->ResolvePromptExact(plan, answer));
  // One entry is the ask and the other the plan: the call reported no error, but it settled
  // neither of them.
  EXPECT_EQ(c_->PendingPromptIdentities().size(), 2u);
  std::vector<std::string> got;
  // The hook writes to a local that is read right after ResolvePromptExact without a lock. That
  // works because the hook has to run before the call returns.
  c_->SetPlanDecisionResolver([&](const std::string& id, const std::string& action, const std::string& feedback) {
    got = {id, action, feedback};
    return Error();
  });
  EXPECT_FALSE(c_->ResolvePromptExact(plan, answer));
  EXPECT_EQ(got, (std::vector<std::string>{"plan-1", "revise_plan", "split step 2"}));
  PromptAnswer pick;
  pick.Questions = {event::AskAnswer{"q1", {"glog"}}};
  // Only the ask holds up the turn. Answering it lets JoinTurn finish, whether or not the plan
  // prompt is still listed.
  EXPECT_FALSE(c_->ResolvePromptExact(ask, pick));
  JoinTurn();
}

TEST_F(ApprovalsTest, ApprovalsResolveOnceWhenResolversRace) {
  ScriptNote();
  StartTurn("write a note");
  const PromptIdentity id = AwaitPrompt();
  ASSERT_EQ(id.Kind, "approval");
  const std::vector<event::Event> asked = EventsOf(event::Kind::kApprovalRequest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].approval.tool, "note");
  // The request tells the person which permission revision it was raised under. An answer can send
  // that number back, and the stale revision check further down depends on it.
  EXPECT_EQ(asked[0].approval.permission_revision, c_->PermissionRevision());

  // Three answers that must be refused come before the race: a permanent approval, one for another
  // permission revision and one for another execution generation. Adding 7 merely gives a number
  // that is not the current one. The prompt must outlast all three, or the resolvers below would
  // have nothing to race for.
  PromptAnswer persist;
  persist.Allow = true;
  persist.Persist = true;
  EXPECT_EQ(c_->ResolvePromptExact(id, persist).Message(),
            "permanent approval is no longer supported; allow once or for this session");
  PromptAnswer old_revision;
  old_revision.Allow = true;
  old_revision.PermissionRevision = c_->PermissionRevision() + 7;
  EXPECT_EQ(c_->ResolvePromptExact(id, old_revision).Message(), "prompt belongs to a stale runtime");
  PromptAnswer old_generation;
  old_generation.Allow = true;
  old_generation.Generation = c_->ExecutionGeneration() + 7;
  EXPECT_EQ(c_->ResolvePromptExact(id, old_generation).Message(), "prompt belongs to a stale runtime");
  ASSERT_EQ(c_->PendingPromptIdentities().size(), 1u);

  // Leaves PermissionRevision and Generation unset and is still accepted, so the two numbers are
  // compared only when the answer brings them along.
  PromptAnswer allow;
  allow.Allow = true;
  allow.Session = true;
  std::atomic<int> ok{0};
  std::vector<std::thread> resolvers;
  for (int i = 0; i < 4; ++i) {
    resolvers.emplace_back([&, i] {
      // Threads 1 and 3 answer by bare id, threads 0 and 2 by full identity, all with the same
      // approval for the session. Both entry points must end in one shared resolution: a single
      // caller gets success and the other three get an error.
      Error err = i % 2 ? c_->ApproveChecked(id.PromptID, true, true, false) : c_->ResolvePromptExact(id, allow);
      if (!err) ok.fetch_add(1);
    });
  }
  for (std::thread& t : resolvers) t.join();
  JoinTurn();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_FALSE(turn_err_) << turn_err_.Message();
  // The number of winners alone would not show a call that was released twice, so the tool's own
  // run counter is checked as well.
  EXPECT_EQ(note_->runs_->load(), 1);
  EXPECT_EQ(LastToolMessage(1), "noted");
  // Allowed for the session: the grant is listed and answers the next call.
  control::PermissionSnapshot snap = c_->PermissionSnapshot();
  ASSERT_EQ(snap.grants.size(), 1u);
  EXPECT_EQ(snap.grants[0].scope, "tool");
  ScriptNote();
  // Run is called on the test thread this time, which works only because the session grant answers
  // the gate. If a prompt were raised, nobody would be there to answer it and the call would
  // block.
  EXPECT_FALSE(c_->Run(Background(), "again"));
  EXPECT_EQ(note_->runs_->load(), 2);
  // The single request left in the recorder is the one from the first turn.
  EXPECT_EQ(EventsOf(event::Kind::kApprovalRequest).size(), 1u);
}

TEST_F(ApprovalsTest, CancelAndCloseReleaseEveryWaiter) {
  ScriptAsk();
  StartTurn("pick a library");
  AwaitPrompt();
  c_->Cancel();
  JoinTurn();
  EXPECT_TRUE(c_->PendingPromptIdentities().empty());
  // The second scripted response stays in the queue, since a cancelled turn does not go back to
  // the model.
  EXPECT_EQ(server_.request_count(), 1u);

  // Waiters outside a turn: an approval, a question and an elicitation,
  // all released by close.
  std::vector<std::thread> waiters;
  // These calls use a background context and belong to no turn, so neither a cancelled context nor
  // the end of a turn can free them. Each thread counts itself only when it sees a failure: the
  // approval and the question return an error, the elicitation returns an error together with the
  // action "cancel".
  std::atomic<int> released{0};
  waiters.emplace_back([&] {
    Result<approvalReply> r = c_->requestApprovalDecisionWithOptions(Background(), "team_change", "ada", "Allow?", "{}",
                                                                     Controller::approvalOptions{});
    if (!r.ok()) released.fetch_add(1);
  });
  waiters.emplace_back([&] {
    event::AskQuestion q;
    q.prompt = "Which?";
    q.options = {{"a", ""}, {"b", ""}};
    if (!c_->Ask(Background(), {q}).ok()) released.fetch_add(1);
  });
  waiters.emplace_back([&] {
    MCPInteractionRequest req;
    req.Server = "docs";
    req.Message = "Sign in";
    auto [result, err] = c_->Interact(Background(), req);
    if (err && result.Action == "cancel") released.fetch_add(1);
  });
  // All three have to be registered before Close is called. Closing earlier would test how a
  // closed controller turns away new requests, not how it releases those already waiting.
  ASSERT_TRUE(Eventually([&] { return c_->PendingPromptIdentities().size() == 3; }));
  // TearDown closes the same controller once more, so Close has to tolerate a second call.
  c_->Close();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(c_->PendingPromptIdentities().empty());
}

TEST_F(ApprovalsTest, ElicitationsAndRepliesAreCheckedAndReplayed) {
  // Filled in by the asking thread and read only after that thread has been joined. The second
  // elicitation below reuses it.
  std::pair<MCPInteractionResult, Error> got;
  std::thread asker([&] {
    MCPInteractionRequest req;
    req.Server = "docs";
    req.Mode = "form";
    req.Message = "Your name?";
    got = c_->Interact(Background(), req);
  });
  ASSERT_TRUE(Eventually([&] { return c_->PendingPromptIdentities().size() == 1; }));
  const PromptIdentity id = c_->PendingPromptIdentities()[0];
  // Elicitations are numbered from 1 within a controller, and the number is the prompt id. The
  // second one further down gets "2" although the first has been settled by then, so numbers are
  // not reused.
  EXPECT_EQ(id.PromptID, "1");
  EXPECT_EQ(id.Kind, "mcp");

  // A second recorder receives the replay, so its events can be counted apart from the original
  // request. The replayed copy carries the same message and is marked, which lets a front end tell
  // it from a new question.
  auto replay = std::make_shared<event::testing::Recorder>();
  c_->ReplayPendingPromptsTo(replay);
  ASSERT_EQ(replay->Events().size(), 1u);
  EXPECT_EQ(replay->Events()[0].kind, event::Kind::kMCPInteraction);
  EXPECT_TRUE(replay->Events()[0].replayed);
  EXPECT_EQ(replay->Events()[0].mcp_interaction.message, "Your name?");

  std::map<std::string, json::RawMessage> content{{"name", json::RawMessage("\"Ada\"")}};
  // An unknown action must not use up the prompt: the accept on the next line answers the same id
  // and succeeds.
  EXPECT_EQ(c_->AnswerMCPInteractionChecked("1", "maybe", content).Message(), "invalid elicitation action \"maybe\"");
  EXPECT_FALSE(c_->AnswerMCPInteractionChecked("1", "accept", content));
  asker.join();
  EXPECT_FALSE(got.second);
  EXPECT_EQ(got.first.Action, "accept");
  ASSERT_EQ(got.first.Content.count("name"), 1u);
  // Content values stay raw JSON, so the string keeps its quotes.
  EXPECT_EQ(got.first.Content["name"].str(), "\"Ada\"");
  EXPECT_EQ(c_->AnswerMCPInteractionChecked("1", "accept", content).Message(), "prompt is not pending");

  // The next elicitation counts on; a declined one carries no content.
  std::thread second([&] { got = c_->Interact(Background(), MCPInteractionRequest{}); });
  ASSERT_TRUE(Eventually([&] { return c_->PendingPromptIdentities().size() == 1; }));
  EXPECT_EQ(c_->PendingPromptIdentities()[0].PromptID, "2");
  // Content is handed in together with the decline on purpose. It has to be dropped on the way,
  // which the empty map below confirms.
  EXPECT_FALSE(c_->AnswerMCPInteractionChecked("2", "decline", content));
  second.join();
  EXPECT_EQ(got.first.Action, "decline");
  EXPECT_TRUE(got.first.Content.empty());
}

TEST_F(ApprovalsTest, QuestionAndElicitationTextsAreMaskedBeforeTheyLeave) {
  const std::vector<secrets::Labeled> secret = {{"ACME_API_KEY", "sk-live-5f1e9c2a7b"}};
  // The value has to be registered before either thread starts, because the texts are masked on
  // their way out. The registration goes through a free function and not through the controller,
  // so it would outlast this test if ForgetValues did not undo it.
  secrets::RememberValues(secret);
  std::thread asker([&] {
    event::AskQuestion q;
    q.header = "Key";
    q.prompt = "Use sk-live-5f1e9c2a7b for staging?";
    // The secret also stands in an option label, since labels leave with the event just as the
    // prompt does. The answer given later picks "no", a label that masking does not touch.
    q.options = {{"yes, sk-live-5f1e9c2a7b", ""}, {"no", ""}};
    Result<std::vector<event::AskAnswer>> a = c_->Ask(Background(), {q});
    EXPECT_TRUE(a.ok());
  });
  std::thread broker([&] {
    MCPInteractionRequest req;
    req.Server = "vault";
    req.Message = "Confirm token sk-live-5f1e9c2a7b";
    (void)c_->Interact(Background(), req);
  });
  // The two threads may register in either order, so the test waits for both events instead of
  // taking the first prompt in the list.
  ASSERT_TRUE(Eventually([&] {
    return EventsOf(event::Kind::kAskRequest).size() == 1 && EventsOf(event::Kind::kMCPInteraction).size() == 1;
  }));
  // Both events are copied before the value is forgotten, so the checks below work on texts that
  // were already masked when they were recorded.
  const event::Ask ask = EventsOf(event::Kind::kAskRequest)[0].ask;
  const event::MCPInteraction it = EventsOf(event::Kind::kMCPInteraction)[0].mcp_interaction;
  secrets::ForgetValues(secret);
  EXPECT_EQ(ask.questions.at(0).prompt, "Use [secret:ACME_API_KEY] for staging?");
  EXPECT_EQ(ask.questions.at(0).options.at(0).label, "yes, [secret:ACME_API_KEY]");
  EXPECT_EQ(it.message, "Confirm token [secret:ACME_API_KEY]");
  c_->AnswerQuestion(ask.id, {event::AskAnswer{"q1", {"no"}}});
  c_->AnswerMCPInteraction(it.id, "cancel", {});
  asker.join();
  broker.join();
}

TEST_F(ApprovalsTest, PlannerApprovalRunsTheExecutionOnlyWhenAllowed) {
  // Both rounds use the same controller, the refusal first, so a refused plan must leave nothing
  // behind that gets in the way of the next one.
  for (bool allow : {false, true}) {
    int runs = 0;
    Error err;
    std::thread planner([&] {
      err = c_->RunWithPlannerApproval(Background(), "1. edit\n2. test", [&](const Context&) {
        ++runs;
        return Error();
      });
    });
    ASSERT_FALSE(AwaitPrompt().PromptID.empty());
    const std::vector<event::Event> asked = EventsOf(event::Kind::kApprovalRequest);
    ASSERT_FALSE(asked.empty());
    // back() is needed because the recorder still holds the first round's request during the
    // second round.
    EXPECT_EQ(asked.back().approval.kind, "exit_plan_mode");
    EXPECT_EQ(asked.back().approval.reason, "Planner requested host approval before execution.");
    c_->Approve(c_->PendingPromptIdentities()[0].PromptID, allow, false, false);
    planner.join();
    // Turning a plan down is an ordinary outcome and no error. The two rounds differ only in runs:
    // 0 after the refusal, 1 after the approval.
    EXPECT_FALSE(err);
    EXPECT_EQ(runs, allow ? 1 : 0);
  }
  // One receipt comes from each round: the refusal is recorded as "revise_plan" and the approval
  // as "start_execution".
  bool start = false, revise = false;
  for (const event::Event& e : EventsOf(event::Kind::kNotice)) {
    start |= e.text == "Decision recorded: start_execution";
    revise |= e.text == "Decision recorded: revise_plan";
  }
  EXPECT_TRUE(start && revise);
}

TEST_F(ApprovalsTest, PlannerApprovalRestoresThePlanAutoApproveItFound) {
  // The outer approved plan switches auto-approve on; a nested approved
  // plan finds it on, fails, and leaves it on; the outer one then restores
  // the original off.
  EXPECT_FALSE(c_->PlanAutoApprove());
  // These flags are written on the planner's thread and read only after it has been joined.
  bool on_inside = false, on_inside_inner = false, on_after_inner = false;
  Error inner_err, outer_err;
  std::thread planner([&] {
    outer_err = c_->RunWithPlannerApproval(Background(), "1. outer", [&](const Context& ctx) {
      on_inside = c_->PlanAutoApprove();
      // The inner plan is submitted from within the outer plan's execution, so its prompt can
      // appear only after the outer one has been approved. The loop below therefore answers two
      // prompts one after the other.
      inner_err = c_->RunWithPlannerApproval(ctx, "1. inner", [&](const Context&) {
        on_inside_inner = c_->PlanAutoApprove();
        return Error::New("boom");
      });
      on_after_inner = c_->PlanAutoApprove();
      return Error();
    });
  });
  for (int i = 0; i < 2; ++i) {
    const PromptIdentity id = AwaitPrompt();
    ASSERT_FALSE(id.PromptID.empty());
    c_->Approve(id.PromptID, true, false, false);
    if (i == 0) {
      // The first prompt may still be listed for a moment after its approval. Waiting until the
      // head of the list has another id keeps the next AwaitPrompt from returning the prompt that
      // was just answered. After the second approval no further prompt is due, so the wait is
      // skipped.
      ASSERT_TRUE(Eventually([&] {
        std::vector<PromptIdentity> ids = c_->PendingPromptIdentities();
        return !ids.empty() && ids[0].PromptID != id.PromptID;
      }));
    }
  }
  planner.join();
  EXPECT_FALSE(outer_err);
  EXPECT_EQ(inner_err.Message(), "boom");
  EXPECT_TRUE(on_inside);
  EXPECT_TRUE(on_inside_inner);
  EXPECT_TRUE(on_after_inner);
  EXPECT_FALSE(c_->PlanAutoApprove());
}

TEST_F(ApprovalsTest, ModeChangesRaiseTheRevisionOnceAndEndTheTurnUnlessRaisedToFullAccess) {
  const uint64_t r0 = c_->PermissionRevision();
  // Setting the mode that already applies changes nothing: no job is reported as stopped and the
  // revision stays where it is.
  EXPECT_TRUE(c_->ApplyToolApprovalMode("workspace-write").empty());
  EXPECT_EQ(c_->PermissionRevision(), r0);
  // The name is trimmed and its case ignored, and "dont-ask" is taken as read-only. The revision
  // moves by one for the change as a whole.
  c_->SetToolApprovalMode(" Dont-Ask ");
  EXPECT_EQ(c_->ToolApprovalMode(), "read-only");
  EXPECT_EQ(c_->PermissionRevision(), r0 + 1);

  struct step {
    const char* to;
    bool turn_survives;
  };
  // From read-only: raising to full access keeps the turn; any other change
  // (raising to workspace-write, lowering) ends it.
  const step steps[] = {{"danger-full-access", true}, {"workspace-write", false}, {"read-only", false}};
  // The steps build on each other: read-only to full access, full access to workspace-write,
  // workspace-write to read-only. Reordering them would change which of them are raises and with
  // that the expected outcome.
  for (const step& s : steps) {
    // Only the tool call is queued up front. The closing answer is added further down just for the
    // turn that survives, because an unused response would be served to the first request of the
    // next step.
    server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_ask", "ask", kAskArgs), "[DONE]"})));
    StartTurn("pick");
    AwaitPrompt();
    const uint64_t before = c_->PermissionRevision();
    c_->ApplyToolApprovalMode(s.to);
    EXPECT_EQ(c_->PermissionRevision(), before + 1) << s.to;
    EXPECT_EQ(c_->AutoApproveTools(), std::string(s.to) == "danger-full-access");
    if (s.turn_survives) {
      std::vector<PromptIdentity> ids = c_->PendingPromptIdentities();
      ASSERT_EQ(ids.size(), 1u) << s.to;
      server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Using it."), "[DONE]"})));
      c_->AnswerQuestion(ids[0].PromptID, {event::AskAnswer{"q1", {"glog"}}});
    }
    JoinTurn();
    // A turn ended by the mode change has to report an error, while the one that was kept must
    // finish without any.
    EXPECT_EQ(static_cast<bool>(turn_err_), !s.turn_survives) << s.to << ": " << turn_err_.Message();
    EXPECT_TRUE(c_->PendingPromptIdentities().empty());
  }
}

TEST_F(ApprovalsTest, EveryLoweringStopsTheSessionsJobsAndNamesThem) {
  auto manager = jobs::NewManager(nullptr);
  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  o.session_service = service_;
  o.exclusive_session = true;
  o.background = std::make_shared<jobs::SessionBackgroundScope>(manager);
  // No model is needed here, since the test runs no turn; the agent is there to give the
  // controller a session to work with.
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                 nullptr, agent::AgentOptions{});
  auto c = Controller::New(o);
  // The session must be bound before any job starts, because jobs are started and listed under its
  // id.
  auto ref = c->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto start = [&] {
    return manager
        ->StartForSession(ref->session_id, "bash", "sleeper",
                          [](const Context& ctx, const jobs::OutputWriter&) -> std::pair<std::string, Error> {
                            // Nobody ever notifies this object, so the wait ends only when the
                            // job's context is cancelled. The job therefore runs until something
                            // stops it.
                            Notification never;
                            return {"", never.Wait(ctx)};
                          })
        ->ID();
  };
  c->ApplyToolApprovalMode("danger-full-access");
  const std::string first = start();
  // Raising keeps the jobs; every lowering stops them, not only the step to
  // read-only, and names what it stopped.
  EXPECT_TRUE(c->ApplyToolApprovalMode("danger-full-access").empty());
  // The return value lists the ids of the stopped jobs, so this comparison shows both that a job
  // was stopped and which one it was.
  EXPECT_EQ(c->ApplyToolApprovalMode("workspace-write"), std::vector<std::string>{first});
  // Being named as stopped does not mean that the job has already left the running list. Waiting
  // here ensures that the count of 1 further down refers to the second job alone.
  ASSERT_TRUE(Eventually([&] { return manager->RunningForSession(ref->session_id).empty(); }));
  const std::string second = start();
  EXPECT_TRUE(c->ApplyToolApprovalMode("danger-full-access").empty());
  EXPECT_EQ(manager->RunningForSession(ref->session_id).size(), 1u);
  EXPECT_EQ(c->ApplyToolApprovalMode("read-only"), std::vector<std::string>{second});
  c->Close();
}

TEST_F(ApprovalsTest, ACandidateForTheBackgroundScopeKeepsTheJobsItWillInherit) {
  auto manager = jobs::NewManager(nullptr);
  auto scope = std::make_shared<jobs::SessionBackgroundScope>(manager);
  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  o.session_service = service_;
  o.exclusive_session = true;
  o.background = scope;
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                 nullptr, agent::AgentOptions{});
  auto owner = Controller::New(o);
  auto ref = owner->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  // A session process (a persistent shell) does not block the replacement;
  // the successor inherits it.
  auto job =
      manager->StartSessionProcess(ref->session_id, "bash", "sleeper",
                                   [](const Context& ctx, const jobs::OutputWriter&) -> std::pair<std::string, Error> {
                                     // As in the test above, only a cancelled context ends this
                                     // job, so finding it in the running list later means that no
                                     // one has stopped it.
                                     Notification never;
                                     return {"", never.Wait(ctx)};
                                   });
  ASSERT_TRUE(job);
  // The reservation has to exist before the next controller is created on the same scope. That
  // controller then starts out as a candidate, while the owner still holds the jobs.
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(owner);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto next = Controller::New(o);
  ASSERT_TRUE(next->isBackgroundCandidate());
  // The candidate opens the owner's session, so its mode changes concern the very session that the
  // running job belongs to.
  auto opened = next->OpenSession(Background(), *ref);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // Raising first makes the next call a real lowering. For a controller that owns its jobs this
  // would stop the process; the candidate reports nothing stopped, and the job is still running.
  next->ApplyToolApprovalMode("danger-full-access");
  EXPECT_TRUE(next->ApplyToolApprovalMode("read-only").empty());
  EXPECT_EQ(manager->RunningForSession(ref->session_id).size(), 1u);
  // The reservation is given back without a commit, so the owner was never replaced, and both
  // controllers are closed separately.
  r.release();
  next->Close();
  owner->Close();
}

// A job carried to a replacement keeps the rights it started under: the
// replacement is not put in place while its rights differ from the ones the
// job runs with, and once in place a lowering of its rights stops the job
// as it stops any job of the session.
TEST_F(ApprovalsTest, ACarriedJobStaysUnderTheRightsItStartedWith) {
  auto manager = jobs::NewManager(nullptr);
  auto scope = std::make_shared<jobs::SessionBackgroundScope>(manager);
  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  o.session_service = service_;
  o.exclusive_session = true;
  o.background = scope;
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                 nullptr, agent::AgentOptions{});
  auto owner = Controller::New(o);
  auto ref = owner->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  // The mode is set before the job starts, so full access is the right the job carries with it.
  // The activation below is measured against it.
  owner->ApplyToolApprovalMode("danger-full-access");
  auto job =
      manager->StartSessionProcess(ref->session_id, "bash", "sleeper",
                                   [](const Context& ctx, const jobs::OutputWriter&) -> std::pair<std::string, Error> {
                                     Notification never;
                                     return {"", never.Wait(ctx)};
                                   });
  ASSERT_TRUE(job);
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(owner);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The replacement gets an agent of its own, so the two controllers do not share one while both
  // are alive.
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                 nullptr, agent::AgentOptions{});
  auto next = Controller::New(o);
  ASSERT_TRUE(next->OpenSession(Background(), *ref).ok());
  EXPECT_TRUE(next->ApplyToolApprovalMode("read-only").empty()) << "a candidate stops nothing";
  // Committing names the successor but does not yet put it in place. That is left to
  // ActivateControllerReplacement, which can still refuse.
  ASSERT_FALSE(r.commit(next));
  r.release();
  // The candidate is read-only while the job runs with full access. Taking over would leave a job
  // with more rights than its controller, so the activation is refused and the job keeps running.
  EXPECT_EQ(ActivateControllerReplacement(owner, next).Message(),
            "permission changes require stopping background jobs before replacement");
  EXPECT_FALSE(job->Finished());

  // With the candidate raised to the rights the job started under, the same activation goes
  // through.
  next->ApplyToolApprovalMode("danger-full-access");
  Error activated = ActivateControllerReplacement(owner, next);
  ASSERT_FALSE(activated) << activated.Message();
  EXPECT_FALSE(next->isBackgroundCandidate());
  // This is the kind of lowering that returned an empty list while the controller was a candidate.
  // After the takeover it stops the inherited job and names it.
  EXPECT_EQ(next->ApplyToolApprovalMode("workspace-write"), std::vector<std::string>{job->ID()});
  // The job ends on its own thread after it has been told to stop, so the test waits for that
  // before closing the controllers.
  job->Done()->Wait();
  next->Close();
  owner->Close();
}

TEST_F(ApprovalsTest, PresetsAndGrantsChangeOnlyAtTheExpectedRevision) {
  const uint64_t r = c_->PermissionRevision();
  struct caseT {
    const char* preset;
    uint64_t revision;
    const char* want;
  };
  // The table below keeps only a pointer to this text, so the string must outlive it. With r at 2
  // it reads "have 2, expected 5".
  const std::string stale =
      "permission revision changed: have " + std::to_string(r) + ", expected " + std::to_string(r + 3);
  const caseT cases[] = {
      {"read-only", r + 3, stale.c_str()},
      {"full", r, "permission preset must be read-only, workspace-write, or danger-full-access"},
  };
  // Each case is wrong in one way only: a valid preset at a stale revision, then an unknown preset
  // at the current one. A refused change still returns a snapshot, which shows the state as it
  // was.
  for (const caseT& c : cases) {
    Controller::permissionChange ch = c_->SetPermissionPreset(c.preset, c.revision);
    EXPECT_EQ(ch.err.Message(), c.want);
    EXPECT_EQ(ch.snapshot.revision, r);
    EXPECT_EQ(ch.snapshot.preset, "workspace-write");
  }
  Controller::permissionChange ok = c_->SetPermissionPreset("read-only", r);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.snapshot.preset, "read-only");
  EXPECT_EQ(ok.snapshot.revision, r + 1);
  const std::string json = MarshalPermissionSnapshot(ok.snapshot);
  EXPECT_NE(json.find("\"preset\":\"read-only\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"supportedPresets\":[\"read-only\",\"workspace-write\",\"danger-full-access\"]"),
            std::string::npos)
      << json;

  // The change above moved the revision to r + 1, so that is the number to expect now. Both
  // refusals use it, which shows that a failed revocation does not raise the revision.
  EXPECT_EQ(c_->RevokeSessionGrant("file", "x", r + 1).err.Message(), "unknown session grant scope \"file\"");
  EXPECT_EQ(c_->RevokeSessionGrant("tool", "note", r + 1).err.Message(), "session grant was not found");
  c_->RestoreSessionAuthorizations({"note"}, {}, {});
  EXPECT_EQ(c_->snapshotSessionAuthorizations().Grants, std::vector<std::string>{"note"});
  // The revision is read again instead of being counted on from r, so the test does not depend on
  // whether restoring the grants has moved it.
  Controller::permissionChange revoked = c_->RevokeSessionGrant("tool", "note", c_->PermissionRevision());
  EXPECT_FALSE(revoked.err);
  EXPECT_TRUE(revoked.snapshot.grants.empty());
  const uint64_t before = c_->PermissionRevision();
  // Raises the revision although no setting changes, so anything still holding the earlier number
  // becomes stale.
  c_->InvalidatePermissionSnapshots();
  EXPECT_EQ(c_->PermissionRevision(), before + 1);
}

TEST_F(ApprovalsTest, TheGuardiansDenialRefusesAndItsAllowStillAsksThePerson) {
  auto p = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(p.ok());
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(note_);
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  auto executor = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);
  auto rec = std::make_shared<event::testing::Recorder>();
  Options o;
  o.sink = rec;
  o.executor = executor;
  o.model_ref = "acme/m";
  o.session_service = service_;
  o.exclusive_session = true;
  o.gate =
      std::shared_ptr<permission::Gate>(permission::NewGate(permission::New("ask", {}, {}, {}), NewHeadlessApprover()));
  // The guardian uses the same provider as the agent, so its review takes a response from the same
  // queue. A reviewed call therefore needs three responses in this order: the tool call, the
  // verdict and the model's closing answer.
  o.guardian = guardian::NewSession(*p, nullptr, std::string(guardian::Policy()), "acme/m", nullptr, 0, rec);
  auto c = Controller::New(o);
  c->ApplyToolApprovalMode("workspace-write");
  c->EnableInteractiveApproval();
  auto count = [&](event::Kind k) {
    size_t n = 0;
    // The comparison adds 1 for each matching event and 0 for the others.
    for (const event::Event& e : rec->Events()) n += e.kind == k;
    return n;
  };

  // 1. The guardian denies: the call is refused with its rationale and
  // nobody is asked.
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_1", "note", R"({"text":"x"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse(
      {tw::testing::ChatAnswer(
           R"({"risk_level":"critical","user_authorization":"unknown","outcome":"deny","rationale":"it leaks keys"})"),
       "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Stopped."), "[DONE]"})));
  EXPECT_FALSE(c->Run(Background(), "note it"));
  EXPECT_EQ(note_->runs_->load(), 0);
  EXPECT_EQ(count(event::Kind::kApprovalRequest), 0u);
  EXPECT_EQ(count(event::Kind::kGuardianAssessment), 1u);
  // Request 0 brought the tool call and request 1 was the guardian's review, so the refusal goes
  // back to the model in request 2.
  EXPECT_NE(LastToolMessage(2).find("the guardian denied this tool call: it leaks keys"), std::string::npos)
      << LastToolMessage(2);

  // 2. The guardian allows (or cannot be read): the person still decides.
  for (const char* verdict :
       {R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"ok"})", "looks fine to me"}) {
    // The recorder keeps the events of earlier rounds, so each verdict is measured against the
    // count before it. The second verdict is plain text and not JSON: being unreadable, it counts
    // neither as a denial nor as a permission.
    const size_t asked = count(event::Kind::kApprovalRequest);
    server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_2", "note", R"({"text":"y"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer(verdict), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Done."), "[DONE]"})));
    std::thread turn([&] { EXPECT_FALSE(c->Run(Background(), "note again")); });
    ASSERT_FALSE(AwaitPromptOf(*c, *rec).PromptID.empty()) << verdict;
    EXPECT_EQ(count(event::Kind::kApprovalRequest), asked + 1) << verdict;
    // The person says no in both rounds. The run counter staying at 0 shows that a favourable
    // verdict alone does not execute the call.
    c->Approve(c->PendingPromptIdentities()[0].PromptID, false, false, false);
    turn.join();
    EXPECT_EQ(note_->runs_->load(), 0) << verdict;
  }
  c->Close();
}

TEST_F(ApprovalsTest, TheComposerProfileAppliesAtItsRevisionOnly) {
  const uint64_t r = c_->PermissionRevision();
  EXPECT_EQ(c_->ApplyComposerProfileAt(true, "read-only", "", r + 1).error().Message(),
            "permission revision changed: have " + std::to_string(r) + ", expected " + std::to_string(r + 1));
  EXPECT_EQ(c_->ApplyComposerProfileAt(true, "plan", "", r).error().Message(),
            "permission preset must be read-only, workspace-write, or danger-full-access");
  // Without a goal setter the composer's goal is refused.
  c_->SetComposerGoal(nullptr, nullptr);
  // The preset is valid and would apply on its own; only the goal fails. The mode and revision
  // checked below have not moved, so the preset is not changed when the goal cannot be stored.
  EXPECT_EQ(c_->ApplyComposerProfile(false, "read-only", "ship it").error().Message(),
            "persist goal state: goals are unavailable in this session");
  EXPECT_EQ(c_->ToolApprovalMode(), "workspace-write");
  EXPECT_EQ(c_->PermissionRevision(), r);

  std::string goal;
  c_->SetComposerGoal([&] { return goal; },
                      [&](const std::string& g) {
                        goal = g;
                        return Error();
                      });
  // The refusals have left the revision alone, so r is still the right one to expect. The preset
  // is trimmed and matched without regard to case, and the goal is stored without its surrounding
  // spaces.
  Result<std::vector<std::string>> ok = c_->ApplyComposerProfileAt(true, " Danger-Full-Access ", " ship it ", r);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(goal, "ship it");
  EXPECT_EQ(c_->ToolApprovalMode(), "danger-full-access");
  EXPECT_EQ(c_->PermissionRevision(), r + 1);
}

TEST_F(ApprovalsTest, RememberResultsBecomeNotices) {
  // The three results stand for a rule that was saved, one that was already covered and one that
  // failed. The second notice names the covering rule "Bash(make:*)" and not the narrower
  // "Bash(make test)" that was asked for. Only the failure is raised to a warning.
  c_->reportRememberResult({"Bash(make:*)", "/p/.tarnwick/settings.toml", true, "", Error()});
  c_->reportRememberResult({"Bash(make test)", "/p/.tarnwick/settings.toml", false, "Bash(make:*)", Error()});
  c_->reportRememberResult({"Bash(make:*)", "", false, "", Error::New("read-only file system")});
  std::vector<std::pair<std::string, int>> got;
  for (const event::Event& e : EventsOf(event::Kind::kNotice)) got.emplace_back(e.text, e.level);
  const std::vector<std::pair<std::string, int>> want = {
      {"permission saved to /p/.tarnwick/settings.toml: Bash(make:*)", event::kLevelInfo},
      {"permission already covered in /p/.tarnwick/settings.toml: Bash(make:*)", event::kLevelInfo},
      {"permission save failed for Bash(make:*): read-only file system", event::kLevelWarning},
  };
  // Whole lists are compared, so the order counts and any additional notice would make the test
  // fail as well.
  EXPECT_EQ(got, want);
}

TEST_F(ApprovalsTest, WriteAccessOutsideTheRootsIsAskedOnceOrForTheSession) {
  const std::string ws = home_.Join("ws");
  const std::string extra = home_.Join("extra");
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(extra);
  // Each controller made here has only ws as a writable root, so extra, a sibling directory, lies
  // outside. They share the fixture's recorder, which is why the checks below take the last event
  // or compare counts.
  auto make = [&](bool interactive) {
    Options o;
    o.sink = rec_;
    o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                   nullptr, agent::AgentOptions{});
    o.workspace_root = ws;
    o.writable_roots = sandbox::NewWritableRootSet({ws});
    auto c = Controller::New(o);
    c->ApplyToolApprovalMode("workspace-write");
    if (interactive) c->EnableInteractiveApproval();
    return c;
  };
  agent::WriteAccessCheck check;
  check.tool = "write_file";
  check.subject = extra + "/a.txt";
  check.declaration.directories = {extra};
  check.declaration.justification = "write the report";
  check.expandable = true;

  auto c = make(true);
  // The order matters: "once" must leave nothing behind, so that the second round asks again,
  // while a grant for the session would already have answered it.
  for (const char* scope : {"once", "session"}) {
    // Starts out as an error, so the check after the join fails if the call did not deliver a
    // decision.
    Result<agent::WriteAccessDecision> d = Error::New("not decided");
    std::thread call([&] { d = c->CheckWriteAccess(Background(), check); });
    PromptIdentity id = AwaitPromptOf(*c, *rec_);
    const event::Event asked = EventsOf(event::Kind::kApprovalRequest).back();
    EXPECT_EQ(asked.approval.kind, "write_access");
    ASSERT_NE(asked.approval.write_access, nullptr);
    EXPECT_EQ(asked.approval.write_access->justification, "write the report");
    EXPECT_FALSE(c->ResolveApproval(id.PromptID, true, scope));
    call.join();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_TRUE(d->allow);
    // A single permission travels in the decision itself, as roots for this one call, and the
    // session records nothing. A permission for the session is the reverse: the root is recorded
    // there and the decision carries none.
    if (std::string(scope) == "once") {
      EXPECT_FALSE(d->per_call_roots.empty());
      EXPECT_TRUE(c->snapshotSessionAuthorizations().WriteRoots.empty());
    } else {
      EXPECT_TRUE(d->per_call_roots.empty());
      EXPECT_EQ(c->snapshotSessionAuthorizations().WriteRoots.size(), 1u);
    }
  }
  // Granted for the session: nobody is asked again.
  const size_t asked = EventsOf(event::Kind::kApprovalRequest).size();
  // Runs on the test thread, so it has to be answered from the recorded grant; a prompt would
  // block here with nobody to resolve it.
  Result<agent::WriteAccessDecision> again = c->CheckWriteAccess(Background(), check);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->allow);
  EXPECT_EQ(EventsOf(event::Kind::kApprovalRequest).size(), asked);
  c->Close();

  // A sub-agent may not widen its roots; a run without a person is refused.
  auto headless = make(false);
  // Both refusals below come back as decisions with a reason and not as errors, so the checks look
  // at allow and not only at ok(). Calling rfind from position 0 compares just the beginning of
  // the reason, which leaves the rest of the wording free.
  agent::WriteAccessCheck sub = check;
  sub.expandable = false;
  Result<agent::WriteAccessDecision> d = headless->CheckWriteAccess(Background(), sub);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->allow);
  EXPECT_EQ(d->reason.rfind("this sub-agent cannot expand write access.", 0), 0u) << d->reason;
  d = headless->CheckWriteAccess(Background(), check);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->allow);
  EXPECT_EQ(d->reason.rfind("this directory is outside the writable roots.", 0), 0u) << d->reason;
  headless->Close();
}

TEST_F(ApprovalsTest, AServersElicitationDuringAToolCallIsAnsweredThroughTheBroker) {
  const std::string form =
      R"({"mode":"form","message":"Your name?","requestedSchema":{"type":"object","properties":{"name":{"type":"string"}}},"elicitationId":"el-7"})";
  const std::string secret_url =
      R"({"mode":"url","message":"Sign in","url":"https://docs.test/login?PassWord=hunter2"})";
  // The two calls come in separate model responses, so their results go out in different requests:
  // the form's reply in request 1, the address's reply in request 2.
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_form", "docs_form", form), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_url", "docs_form", secret_url), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Registered."), "[DONE]"})));
  StartTurn("register me");
  const PromptIdentity id = AwaitPrompt();
  EXPECT_EQ(id.Kind, "mcp");
  EXPECT_EQ(id.PromptID, "1");
  EXPECT_FALSE(id.TurnID.empty());
  const std::vector<event::Event> asked = EventsOf(event::Kind::kMCPInteraction);
  EXPECT_EQ(asked.size(), 1u);
  if (!asked.empty()) {
    EXPECT_EQ(asked[0].mcp_interaction.server, "docs");
    EXPECT_EQ(asked[0].mcp_interaction.mode, "form");
    EXPECT_EQ(asked[0].mcp_interaction.elicitation_id, "el-7");
    EXPECT_EQ(asked[0].turn_id, id.TurnID);
  }

  PromptAnswer answer;
  answer.Action = "maybe";
  // The refused action leaves the elicitation pending, which is why the same identity can be
  // accepted right afterwards.
  EXPECT_EQ(c_->ResolvePromptExact(id, answer).Message(), "invalid elicitation action \"maybe\"");
  answer.Action = "accept";
  answer.Content = {{"name", json::RawMessage("\"Ada\"")}};
  std::thread answerer([&] { EXPECT_FALSE(c_->ResolvePromptExact(id, answer)); });
  answerer.join();
  // One answer is enough for the turn to finish although the tool runs twice, because the second
  // elicitation is settled without asking the person.
  JoinTurn();
  EXPECT_FALSE(turn_err_) << turn_err_.Message();
  // The server got the person's answer; the address with a password in its
  // query was never shown and was answered "cancel".
  EXPECT_NE(LastToolMessage(1).find(R"({"action":"accept","content":{"name":"Ada"}})"), std::string::npos)
      << LastToolMessage(1);
  EXPECT_NE(LastToolMessage(2).find(R"({"action":"cancel"})"), std::string::npos) << LastToolMessage(2);
  EXPECT_EQ(EventsOf(event::Kind::kMCPInteraction).size(), 1u);
  EXPECT_TRUE(c_->PendingPromptIdentities().empty());
  EXPECT_EQ(c_->ResolvePromptExact(id, answer).Message(), "prompt belongs to a stale turn");
}

TEST_F(ApprovalsTest, CancellingTheTurnReleasesAPendingElicitation) {
  // A single response is queued, as the cancelled turn must not ask the model again.
  server_.Enqueue(
      StreamResponse(Sse({ToolCallChunk("call_form", "docs_form", R"({"mode":"form","message":"Name?"})"), "[DONE]"})));
  StartTurn("register me");
  const PromptIdentity id = AwaitPrompt();
  EXPECT_EQ(id.Kind, "mcp");
  c_->Cancel();
  JoinTurn();
  EXPECT_TRUE(c_->PendingPromptIdentities().empty());
  // This call goes by the prompt id alone and brings no turn, so the answer is "not pending" and
  // not the stale turn that ResolvePromptExact would report.
  EXPECT_EQ(c_->AnswerMCPInteractionChecked(id.PromptID, "accept", {}).Message(), "prompt is not pending");
}

TEST_F(ApprovalsTest, ARebuiltControllerGetsTheOutsideFoldersBack) {
  home_.WriteFile("outside/notes/a.md", "a");
  const std::string outside = home_.Join("outside/notes");
  auto old_tools = std::make_shared<tool::builtin::PathResolver>();
  // The resolver is attached before the folder is registered, and on the fresh controller before
  // the restore. It is through this link that the file tools learn which token stands for which
  // folder.
  c_->ExternalFolders().setToolRefs(old_tools);
  Result<ExternalFolderRefs::registered> reg = c_->ExternalFolders().RegisterExternalFolderRef(outside);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  c_->RestoreSessionAuthorizations({"note"}, {}, {});
  // The snapshot is what carries grants and folders from one controller to the next. It maps each
  // token to its root, so a restored token keeps its meaning and texts that already mention it
  // stay usable.
  const SessionAuthorizations auth = c_->snapshotSessionAuthorizations();
  ASSERT_EQ(auth.externalFolderRefs.count(reg->token), 1u);
  EXPECT_EQ(auth.externalFolderRefs.at(reg->token), reg->root);

  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  o.model_ref = "acme/m";
  std::shared_ptr<Controller> fresh = Controller::New(o);
  auto fresh_tools = std::make_shared<tool::builtin::PathResolver>();
  fresh->ExternalFolders().setToolRefs(fresh_tools);
  // Before the restore the new controller does not know the token, so the lookup that succeeds
  // below owes its result to the restored map.
  EXPECT_FALSE(fresh->ExternalFolders().externalFolderRefTarget(reg->token));
  fresh->RestoreSessionAuthorizations(auth.Grants, auth.WriteRoots, auth.externalFolderRefs);
  // The path is split at the token: the root comes from the map, and what follows the token
  // becomes the subpath "a.md".
  std::optional<externalFolderTarget> t = fresh->ExternalFolders().externalFolderRefTarget(reg->token + "/a.md");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root, reg->root);
  EXPECT_EQ(t->subpath, "a.md");
  // The file tools of the rebuilt runtime read below the folder again.
  EXPECT_TRUE(fresh_tools->Resolve(reg->token + "/a.md").has_value());
  EXPECT_EQ(fresh->snapshotSessionAuthorizations().Grants, std::vector<std::string>{"note"});
  fresh->Close();
}

// A runner that plans first: every turn puts its plan to the approver on
// the approval route and counts the executions it was allowed to run.
class planningRunner : public agent::Runner, public agent::PlannerPlanApproverSetter {
 public:
  void SetPlannerPlanApprover(std::shared_ptr<agent::PlannerPlanApprover> approver) override {
    std::lock_guard lock(mu_);
    approver_ = std::move(approver);
  }
  Error Run(const Context& ctx, std::string_view) override {
    std::shared_ptr<agent::PlannerPlanApprover> approver;
    {
      // The pointer is copied under the lock and used after it is released. RunWithPlannerApproval
      // waits for a person, and holding mu_ for that long would block anyone who sets another
      // approver.
      std::lock_guard lock(mu_);
      approver = approver_;
    }
    // Makes a runner that was not connected to an approver visible as an error instead of running
    // the plan unasked.
    if (!approver) return Error::New("no plan approver");
    return approver->RunWithPlannerApproval(ctx, "1. edit\n2. test", [this](const Context&) {
      executions.fetch_add(1);
      return Error();
    });
  }
  std::atomic<int> executions{0};

 private:
  std::mutex mu_;
  std::shared_ptr<agent::PlannerPlanApprover> approver_;
};

TEST_F(ApprovalsTest, APlanOnTheApprovalRouteWaitsForThePlanDecision) {
  auto runner = std::make_shared<planningRunner>();
  auto rec = std::make_shared<event::testing::Recorder>();
  Options o;
  o.sink = rec;
  o.runner = runner;
  o.executor = agent_;
  o.model_ref = "acme/m";
  o.session_service = service_;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  // Creating the controller has not given the runner an approver yet; the turn further down gets
  // one only because EnableInteractiveApproval is called first.
  EXPECT_EQ(runner->Run(Background(), "x").Message(), "no plan approver");
  c->EnableInteractiveApproval();

  Error err;
  std::thread turn([&] { err = c->Run(Background(), "draft a plan and wait for my approval"); });
  PromptIdentity id = AwaitPromptOf(*c, *rec);
  EXPECT_EQ(id.Kind, "plan");
  std::vector<event::Event> asked;
  for (const event::Event& e : rec->Events()) {
    if (e.kind == event::Kind::kApprovalRequest) asked.push_back(e);
  }
  EXPECT_EQ(asked.size(), 1u);
  if (!asked.empty()) {
    EXPECT_EQ(asked[0].approval.tool, "exit_plan_mode");
    EXPECT_EQ(asked[0].approval.reason, "Planner requested host approval before execution.");
  }

  // Refusals leave the plan pending.
  PromptAnswer answer;
  answer.Action = "maybe";
  EXPECT_EQ(c->ResolvePromptExact(id, answer).Message(), "unknown plan decision \"maybe\"");
  EXPECT_EQ(c->ResolvePlanDecision("  ", "start_execution").Message(), "empty plan approval id");
  EXPECT_EQ(c->PendingPromptIdentities().size(), 1u);

  // A revision with feedback becomes the next turn; nothing is executed.
  EXPECT_FALSE(c->SetInboxPaused(true));
  answer.Action = "revise_plan";
  answer.Feedback = "  split step 2 ";
  std::thread answerer([&] { EXPECT_FALSE(c->ResolvePromptExact(id, answer)); });
  answerer.join();
  turn.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(runner->executions.load(), 0);
  EXPECT_TRUE(c->PendingPromptIdentities().empty());
  const sessioninbox::InboxSnapshot inbox = c->InboxSnapshot();
  ASSERT_EQ(inbox.items.size(), 1u);
  EXPECT_EQ(inbox.items[0].source, "plan_revision");
  // The key is derived from the prompt id, which ties the queued revision to the one plan it
  // answers.
  EXPECT_EQ(inbox.items[0].idempotency_key, "plan-revision:" + id.PromptID);
  bool recorded = false, receipt = false;
  for (const event::Event& e : rec->Events()) {
    if (e.kind == event::Kind::kPromptAnswered && e.domain_kind == "plan/state") {
      recorded = true;
      EXPECT_EQ(e.item_id, id.PromptID);
      EXPECT_EQ(e.interaction_state, "rejected");
      // The payload is compared as exact text, key order included. The feedback arrives here
      // without the spaces it was given with.
      EXPECT_EQ(e.domain_payload.str(),
                R"({"decision":"revise_plan","feedback":"split step 2","requestId":")" + id.PromptID + "\"}");
    }
    receipt |= e.kind == event::Kind::kNotice && e.text == "Decision recorded: revise_plan";
  }
  EXPECT_TRUE(recorded && receipt);
  // Starting a plan that has already been decided reports no error, but it must not run anything
  // either. The total of 1 execution at the end would otherwise come out higher.
  EXPECT_EQ(c->ResolvePlanDecision(id.PromptID, "start_execution").Message(), "");

  // A bare allow (as a bot channel sends it) starts the execution, once.
  std::thread again([&] { err = c->Run(Background(), "draft a plan and wait for my approval"); });
  id = AwaitPromptOf(*c, *rec);
  PromptAnswer allow;
  // No Action is set. For a plan prompt, Allow on its own is read as the decision to start the
  // execution.
  allow.Allow = true;
  EXPECT_FALSE(c->ResolvePromptExact(id, allow));
  again.join();
  EXPECT_FALSE(err) << err.Message();
  // The counter covers both turns: nothing from the revised plan and one execution from the
  // approved one.
  EXPECT_EQ(runner->executions.load(), 1);
  c->Close();
}

// Without a person to ask a plan is declined at once instead of waiting.
TEST_F(ApprovalsTest, APlannersPlanOnTheApprovalRouteRunsOnlyOnceApproved) {
  const std::string plan =
      R"({"objective":"Edit","steps":[{"id":"p1","title":"Edit a.txt"},{"title":"Check it","parent_id":"p1"}]})";
  for (bool allow : {false, true}) {
    // Both rounds share one server, so requests are counted from this starting point.
    const size_t requests = server_.requests().size();
    auto planner = tw::testing::ScriptedChatProvider(server_.url());
    auto executor_prov = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(planner.ok() && executor_prov.ok());
    auto tools = std::make_shared<tool::Registry>();
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    auto executor = agent::Agent::New(*executor_prov, tools, std::make_shared<agent::Session>(), nullptr, ao);
    // The planner and the executor have separate sessions and provider objects, but both draw from
    // the same response queue. The policy function ignores its input and always returns the same
    // decision, so every turn here puts its plan up for approval first.
    auto coordinator = agent::NewCoordinatorWithPlannerPolicy(
        *planner, agent::NewSession("planner"), nullptr, agent::PlannerToolRegistry(tools), executor, nullptr,
        [](const Context&, std::string_view) { return agent::PlannerDecision{"plan_for_approval", "user"}; }, 0,
        agent::AgentOptions{});
    auto rec = std::make_shared<event::testing::Recorder>();
    Options o;
    o.sink = rec;
    o.runner = coordinator;
    o.executor = executor;
    o.model_ref = "acme/m";
    o.session_service = service_;
    o.exclusive_session = true;
    std::shared_ptr<Controller> c = Controller::New(o);
    c->EnableInteractiveApproval();
    server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_p", "submit_plan", plan), "[DONE]"})));
    // The executor turns to the model only after an approval, so its response is queued only then.
    // If it were queued in the refused round, it would be served to the planner in the next one.
    if (allow) server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Edited."), "[DONE]"})));

    Error err;
    std::thread turn([&] { err = c->Run(Background(), "edit a.txt"); });
    const PromptIdentity id = AwaitPromptOf(*c, *rec);
    ASSERT_FALSE(id.PromptID.empty());
    c->Approve(id.PromptID, allow, false, false);
    turn.join();
    EXPECT_FALSE(err) << err.Message();
    // A refused plan costs one request, the planner's. An approved one costs two, the planner's
    // and the executor's.
    EXPECT_EQ(server_.requests().size(), requests + (allow ? 2 : 1));
    bool declined = false;
    for (const event::Event& e : rec->Events()) {
      declined |=
          e.kind == event::Kind::kNotice && e.text == "Plan not approved; nothing was executed. Reply to continue.";
    }
    EXPECT_EQ(declined, !allow);
    EXPECT_FALSE(c->PlanAutoApprove());
    c->Close();
  }
}

TEST_F(ApprovalsTest, APlannersQuestionReachesThePerson) {
  const std::string plan = R"({"objective":"Use glog","steps":[{"title":"Add glog"}]})";
  auto planner = tw::testing::ScriptedChatProvider(server_.url());
  auto executor_prov = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(planner.ok() && executor_prov.ok());
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(agent::NewAskTool());
  auto executor = agent::Agent::New(*executor_prov, tools, std::make_shared<agent::Session>(), nullptr, {});
  // The planner's tools are derived from the executor's registry, which is why the ask tool was
  // added to that registry before this call.
  auto coordinator = agent::NewCoordinatorWithPlannerPolicy(*planner, agent::NewSession("planner"), nullptr,
                                                            agent::PlannerToolRegistry(tools), executor, nullptr,
                                                            nullptr, 0, agent::AgentOptions{});
  auto rec = std::make_shared<event::testing::Recorder>();
  Options o;
  o.sink = rec;
  o.runner = coordinator;
  o.executor = executor;
  o.model_ref = "acme/m";
  o.session_service = service_;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  c->EnableInteractiveApproval();
  const size_t requests = server_.requests().size();
  // The three responses are used in turn: the planner asks its question, submits its plan after
  // the answer, and the executor then carries the plan out.
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_ask", "ask", kAskArgs), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_p", "submit_plan", plan), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Added."), "[DONE]"})));
  Error err;
  std::thread turn([&] { err = c->Run(Background(), "pick a logger"); });
  const PromptIdentity id = AwaitPromptOf(*c, *rec);
  ASSERT_FALSE(id.PromptID.empty());
  c->AnswerQuestion(id.PromptID, {event::AskAnswer{"q1", {"glog"}}});
  turn.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(server_.requests().size(), requests + 3);
  EXPECT_NE(server_.requests()[requests + 1].body.find("glog"), std::string::npos);
  c->Close();
}

TEST_F(ApprovalsTest, ANewSessionStartsThePlannersConversationAfresh) {
  const std::string plan = R"({"objective":"Edit","steps":[{"title":"Edit a.txt"}]})";
  auto planner = tw::testing::ScriptedChatProvider(server_.url());
  auto executor_prov = tw::testing::ScriptedChatProvider(server_.url());
  ASSERT_TRUE(planner.ok() && executor_prov.ok());
  auto tools = std::make_shared<tool::Registry>();
  auto executor = agent::Agent::New(*executor_prov, tools, std::make_shared<agent::Session>(), nullptr, {});
  auto coordinator = agent::NewCoordinatorWithPlannerPolicy(*planner, agent::NewSession("planner"), nullptr,
                                                            agent::PlannerToolRegistry(tools), executor, nullptr,
                                                            nullptr, 0, agent::AgentOptions{});
  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  o.runner = coordinator;
  o.executor = executor;
  o.model_ref = "acme/m";
  o.session_service = service_;
  o.exclusive_session = true;
  std::shared_ptr<Controller> c = Controller::New(o);
  server_.Enqueue(StreamResponse(Sse({ToolCallChunk("call_p", "submit_plan", plan), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Edited."), "[DONE]"})));
  // Interactive approval is not enabled here and Run is called on the test thread, so the plan has
  // to be carried out without raising a prompt.
  ASSERT_FALSE(c->Run(Background(), "edit a.txt"));
  EXPECT_GT(coordinator->PlannerAgent()->Session()->Len(), 1u);
  ASSERT_FALSE(c->NewSession());
  const agent::Transcript fresh = coordinator->PlannerAgent()->Session()->Snapshot();
  // What remains is the system prompt "planner" that the planner's session was created with.
  // Everything the first turn added is gone, so nothing from the old conversation reaches the next
  // plan.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(std::string(fresh[0].content), "planner");
  c->Close();
}

TEST(PlanApproval, NobodyToAskDeclinesThePlan) {
  Options o;
  o.sink = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c = Controller::New(o);
  int runs = 0;
  // Called on the test thread, so the plan has to be turned down at once; waiting for a prompt
  // would hang the test. As with a person's refusal, no error is returned.
  EXPECT_FALSE(c->RunWithPlannerApproval(Background(), "1. edit", [&](const Context&) {
    ++runs;
    return Error();
  }));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(c->PendingPromptIdentities().empty());
  c->Close();
}

TEST(ApprovalManager, ASecondResolutionWaitsForTheFirstAndResolvesNothing) {
  approvalManager m;
  auto r = std::make_shared<pendingRequest>();
  r->id = "approval-1";
  r->prompt_kind = "approval";
  r->tool = "exit_plan_mode";
  m.add(r);
  // The tool name has to match the one the approval was raised for. Under another name nothing is
  // resolved and the request stays available for the calls below.
  EXPECT_FALSE(m.resolveToolAfter("approval-1", "note", nullptr).resolved);
  // A failing callback keeps the approval pending.
  approvalManager::resolution failed =
      m.resolveToolAfter("approval-1", "exit_plan_mode", [](const pendingRequest&) { return Error::New("busy"); });
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.err.Message(), "busy");
  ASSERT_NE(m.find("approval-1"), nullptr);

  // The two notifications hold the first resolution inside its callback: entered says that it has
  // got there, and release lets it go on. The second thread is started in between, while the first
  // one is not finished.
  Notification entered, release;
  approvalManager::resolution first, second;
  std::thread a([&] {
    first = m.resolveToolAfter("approval-1", "exit_plan_mode", [&](const pendingRequest& p) {
      EXPECT_EQ(p.id, "approval-1");
      entered.Notify();
      release.Wait();
      return Error();
    });
  });
  entered.Wait();
  std::atomic<bool> second_done{false};
  std::thread b([&] {
    second = m.resolveToolAfter("approval-1", "exit_plan_mode", nullptr);
    second_done = true;
  });
  // The second resolution waits while the first one's callback runs (the
  // approval is still listed as pending meanwhile).
  EXPECT_NE(m.find("approval-1"), nullptr);
  // The second caller must not get an outcome while the first callback is running, because that
  // callback can still fail and leave the approval to be resolved again.
  EXPECT_FALSE(second_done.load());
  release.Notify();
  a.join();
  b.join();
  EXPECT_TRUE(first.resolved);
  // The resolution hands back the request itself, so the winner can go on working with it after
  // the manager has dropped it.
  ASSERT_NE(first.request, nullptr);
  EXPECT_EQ(first.request->tool, "exit_plan_mode");
  // The loser gets neither a resolution nor an error. That sets it apart from the failed callback
  // above, which reported "busy" and kept the approval pending.
  EXPECT_FALSE(second.resolved);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(m.find("approval-1"), nullptr);
}

TEST(ToolApprovalModes, StricterApprovalAndTeamCeiling) {
  struct caseT {
    const char* a;
    const char* b;
    const char* want;
  };
  // An empty side sets no limit, so the other one applies. Otherwise the stricter of the two wins,
  // whichever side it stands on, in the order read-only, workspace-write, danger-full-access. An
  // unknown name counts as the strictest: "bogus" turns full access into read-only.
  const caseT cases[] = {
      {"", "workspace-write", "workspace-write"},
      {"danger-full-access", "", "danger-full-access"},
      {"danger-full-access", "workspace-write", "workspace-write"},
      {"workspace-write", "danger-full-access", "workspace-write"},
      {"workspace-write", "read-only", "read-only"},
      {"read-only", "danger-full-access", "read-only"},
      {"Danger-Full-Access", "bogus", "read-only"},
  };
  for (const caseT& c : cases) EXPECT_EQ(stricterApproval(c.a, c.b), c.want) << c.a << " / " << c.b;

  auto c = Controller::New(Options{});
  c->ApplyToolApprovalMode("danger-full-access");
  const uint64_t r = c->PermissionRevision();
  // The ceiling narrows only the gate used by sub-agents; the controller's own mode stays at full
  // access. The revision rises all the same, as the rights a sub-agent has are different now.
  std::function<void()> release = c->holdTeamCeiling("read-only");
  EXPECT_EQ(c->ToolApprovalMode(), "danger-full-access");
  EXPECT_EQ(c->PermissionRevision(), r + 1);
  EXPECT_EQ(dynamic_cast<SharedHeadlessGate*>(c->SubagentGate().get())->Mode(), "read-only");
  release();
  // A second release must have no effect. The revision ends at r + 2, one step for the hold and
  // one for the first release.
  release();
  EXPECT_EQ(c->PermissionRevision(), r + 2);
  EXPECT_EQ(dynamic_cast<SharedHeadlessGate*>(c->SubagentGate().get())->Mode(), "danger-full-access");
  // An empty ceiling limits nothing, so neither the hold nor its release moves the revision. The
  // returned function must still be callable.
  c->holdTeamCeiling("")();
  EXPECT_EQ(c->PermissionRevision(), r + 2);
  c->Close();
}

TEST(HeadlessApprovalGate, RefusesFreshApprovalToolsAndUndecidedCalls) {
  std::shared_ptr<agent::Gate> g = BuildHeadlessApprovalGate("read-only", {"Bash(ls:*)"}, {}, {"forget"}, {});
  struct caseT {
    const char* tool;
    const char* args;
    bool read_only;
    bool allowed;
    std::string_view reason;
  };
  // An empty reason in the table means that the text is not compared. The two tools that need a
  // fresh approval are refused with a reason of their own, and "forget" is refused by the rule
  // list it was passed in. write_file matches no rule and is refused because nobody can be asked,
  // while read_file passes as a reading call.
  const caseT cases[] = {
      {"remember", "{}", false, false, kFreshApprovalRefusal},
      {"exit_plan_mode", "{}", false, false, kFreshApprovalRefusal},
      {"forget", "{}", false, false, permission::kDeniedReason},
      {"write_file", R"({"path":"a"})", false, false, ""},
      {"read_file", R"({"path":"a"})", true, true, ""},
  };
  for (const caseT& c : cases) {
    Result<agent::Gate::Decision> d = g->Check(Background(), c.tool, c.args, c.read_only);
    // A refusal is a regular decision and not an error, so ok() holds for the refused calls too.
    ASSERT_TRUE(d.ok()) << c.tool;
    EXPECT_EQ(d->allowed, c.allowed) << c.tool;
    if (!c.reason.empty()) {
      EXPECT_EQ(d->reason, c.reason) << c.tool;
    }
  }
}

TEST(AuthenticationGate, TextsStatesAndRetry) {
  struct caseT {
    AuthenticationState state;
    const char* want;
  };
  // The fields are filled by position. The text names the provider and falls back to the model
  // reference when the provider is empty, as in the second case. An unknown status gets a general
  // sentence. A message given in the last field replaces the composed text and is passed through
  // unchanged, spaces included.
  const caseT cases[] = {
      {{"missing_credential", "acme", "", "", 0, "", ""},
       "acme is missing its API key; use /setup here, or exit and run `tarnwick setup` in your shell"},
      {{"authentication_rejected", "", "acme/m", "", 401, "", ""},
       "acme/m rejected the configured credential; update it with /setup, choose another model, or retry "
       "explicitly"},
      {{"credential_store_unavailable", "", "", "", 0, "", ""},
       "credentials for the selected model connection could not be read; open credential diagnostics before "
       "retrying"},
      {{"weird", "acme", "", "", 0, "", ""}, "model authentication is not ready"},
      {{"missing_credential", "acme", "", "", 0, "", "  set ACME_API_KEY  "}, "  set ACME_API_KEY  "},
  };
  for (const caseT& c : cases) EXPECT_EQ(AuthenticationError{c.state}.Text(), c.want) << c.state.status;
  EXPECT_TRUE(AuthenticationState{}.Ready());
  // Fields that are not set are left out of the JSON, so a default state shrinks to its status,
  // which is written as "ready".
  EXPECT_EQ(MarshalAuthenticationState({}), R"({"status":"ready"})");
  EXPECT_EQ(MarshalAuthenticationState(
                {"authentication_rejected", "acme", "acme/m", "ACME_API_KEY", 401, "authentication_rejected", ""}),
            R"({"status":"authentication_rejected","providerName":"acme","modelRef":"acme/m","keyEnv":"ACME_API_KEY",)"
            R"("httpStatus":401,"code":"authentication_rejected"})");

  authenticationGate g;
  g.init({}, "acme/m", nullptr);
  // Nothing has failed yet, so there is nothing to retry. The return value tells the caller
  // whether a recorded failure was cleared.
  EXPECT_FALSE(g.RetryAuthentication());
  provider::APIError refused;
  refused.status = 401;
  // The refusal is wrapped in another error on purpose: the gate has to look through the chain to
  // find the status 401.
  g.recordFailure(Errorf("request: %w", {refused.ToError()}), "acme/m");
  EXPECT_EQ(g.snapshot().status, "authentication_rejected");
  Error err = g.admissionError();
  // Callers can recover the typed error and do not have to compare texts. The provider name "acme"
  // in the message can only stem from the model reference "acme/m", as init was given a default
  // state.
  ASSERT_NE(As<AuthenticationError>(err), nullptr);
  EXPECT_EQ(err.Message(),
            "acme rejected the configured credential; update it with /setup, choose another model, or retry "
            "explicitly");
  // The retry clears the failure once, and the gate admits calls again. The second attempt at the
  // end returns false, because the state is ready by then.
  EXPECT_TRUE(g.RetryAuthentication());
  EXPECT_EQ(g.snapshot().status, "ready");
  EXPECT_EQ(g.snapshot().code, "");
  EXPECT_FALSE(g.admissionError());
  EXPECT_FALSE(g.RetryAuthentication());
}

}  // namespace
}  // namespace tw::control
