// The planner-executor coordinator over scripted models: routes, plan
// delivery, approval, no-op records and the planner rollback; the
// submit_plan tool, the planner registry and the texts between the models.

#include "agent/coordinator.h"

#include <string>
#include <vector>

#include "agent/planner_prompt.h"
#include "agent/submit_plan.h"
#include "agent/user_message_text.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// Two steps lack a parent_id and are the phases; the other three hang under p1 or p2 as sub-steps.
// The text must keep ending in "]}": tests add a top-level field by inserting one character before
// the end, and a step by inserting two before it.
constexpr std::string_view kTwoPhases =
    R"({"objective":"Add a README","steps":[{"id":"p1","title":"Survey the tree"},)"
    R"({"title":"Read CMakeLists.txt","parent_id":"p1"},{"id":"p2","title":"Write README.md"},)"
    R"({"title":"Describe the build","parent_id":"p2"},{"title":"Describe the layout","parent_id":"p2"}]})";

// The exact result of a first submission of kTwoPhases, compared both in the planner's
// conversation and in the direct tool test. Its counts follow from that plan, so the two constants
// change together.
constexpr std::string_view kAccepted =
    "Plan revision 1 accepted: 2 phase(s), 3 sub-step(s). The host renders it for the user and hands it to the "
    "executor — do not restate it.";

// One model reply of plain text that finishes with "stop". It holds no tool call, so it ends the
// turn of the agent that receives it.
ProviderScript Answer(std::string text) {
  return {{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 2, "stop")}};
}
// One model reply whose only content is a submit_plan call, with the arguments passed through as
// given so that tests can alter the plan's JSON.
ProviderScript Submit(std::string_view args) {
  return {{ScriptedProvider::Call("call_plan", "submit_plan", std::string(args)),
           ScriptedProvider::Usage(5, 2, "tool_calls")}};
}

// Joins the JSON of the stored messages, one per line, so that two states of a conversation can be
// compared as strings when a test checks a rollback.
std::string Stored(const SessionPtr& s) {
  std::string out;
  for (const provider::Message& m : s->Snapshot()) out += json::Marshal(m).value() + "\n";
  return out;
}

// The host's plan approver: answers with the configured decision.
class decidingApprover final : public PlannerPlanApprover {
 public:
  explicit decidingApprover(bool allow) : allow_(allow) {}
  // A refusal returns an empty Error without calling run, just as a successful run returns an
  // empty one. The coordinator therefore cannot tell the two apart by the returned value alone.
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override {
    asked.push_back(std::string(plan));
    return allow_ ? run(ctx) : Error();
  }
  // The plan texts put to the approver, one entry per call, so a test can check both how often it
  // was asked and what it was shown.
  std::vector<std::string> asked;

 private:
  bool allow_;
};

// Both agents share one recorder, so the order of events across planner and executor can be
// checked. Each has its own scripted provider: a test queues replies before Run and afterwards
// reads the requests that were made.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Looping tests call this again for a fresh executor with an empty history. The providers, the
  // registry and the recorder are not rebuilt here, so request counts run on from one pass to the
  // next.
  void SetUp() override {
    runtime_->Add(std::make_shared<tool::testing::FakeTool>("read_file", R"({"type":"object"})"));
    // Given to the executor but expected to be absent from the tools offered to the planner.
    runtime_->Add(std::make_shared<tool::testing::FakeTool>("write_file", R"({"type":"object"})", "writes", false));
    AgentOptions eo;
    eo.system_prompt = "executor";
    executor_ = Agent::New(executor_prov_, runtime_, NewSession("executor"), rec_, eo);
  }

  // Without a policy each turn takes plan_and_execute with the reason always_plan. The coordinator
  // receives the executor_ and rec_ of this moment, so a looping test must replace those before
  // calling this.
  std::shared_ptr<Coordinator> Make(PlannerPolicy policy = nullptr) {
    AgentOptions po;
    po.system_prompt = PlannerPromptWithContext("");
    // The phase events are expected to show the provider's name, planner-model, and not this
    // reference.
    po.model_ref = " gw/planner ";
    return NewCoordinatorWithPlannerPolicy(planner_prov_, NewSession(po.system_prompt), nullptr,
                                           PlannerToolRegistry(runtime_), executor_, rec_, std::move(policy), 0.2, po);
  }

  // A policy that ignores the input and gives the same route each time. The route is captured by
  // value, since the policy is called long after this function has returned.
  static PlannerPolicy Route(std::string route) {
    return [route](const Context&, std::string_view) { return PlannerDecision{route, "because"}; };
  }

  // Copies the events of one kind in the order they were recorded, so the front is the earliest
  // and the back the latest.
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<ScriptedProvider> planner_prov_ = std::make_shared<ScriptedProvider>("planner-model");
  std::shared_ptr<ScriptedProvider> executor_prov_ = std::make_shared<ScriptedProvider>("executor-model");
  std::shared_ptr<tool::Registry> runtime_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  // Built in SetUp and not by an initialiser, because its registry must first hold the tools and
  // looping tests need a new one per case.
  std::shared_ptr<Agent> executor_;
};

// With no policy the turn plans and then executes. One queued reply per model is enough, because
// the accepted submission needs no second planner request.
TEST_F(CoordinatorTest, APlannedTurnHandsTheRenderedPlanToTheExecutor) {
  planner_prov_->Enqueue(Submit(kTwoPhases));
  executor_prov_->Enqueue(Answer("README added."));
  std::shared_ptr<Coordinator> c = Make();
  ASSERT_FALSE(c->Run(Background(), "add a README"));

  // One planner request offering submit_plan and no writer; the lone
  // accepted submission ended the planner's turn.
  ASSERT_EQ(planner_prov_->Requests().size(), 1u);
  std::vector<std::string> offered;
  // The named copy keeps the tool list alive for the whole loop, whatever Requests() returns.
  const std::vector<provider::Request> planner_requests = planner_prov_->Requests();
  for (const provider::ToolSchema& s : planner_requests[0].tools) offered.push_back(s.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "submit_plan"}));
  const Transcript planner = c->PlannerAgent()->Session()->Snapshot();
  bool accepted = false;
  for (const provider::Message& m : planner) accepted |= m.role == "tool" && std::string(m.content) == kAccepted;
  EXPECT_TRUE(accepted);
  EXPECT_EQ(planner.back().role, "assistant");
  // The script holds only the submit_plan call, so this closing text comes from the program and
  // not from the model. It leaves the planner's history ending on an assistant message, ready for
  // the next input.
  EXPECT_EQ(std::string(planner.back().content), "Plan submitted to the host.");

  ASSERT_EQ(executor_prov_->Requests().size(), 1u);
  const std::vector<provider::Request> executor_requests = executor_prov_->Requests();
  // A reference into the local copy above, which has to stay in scope while the handoff is
  // examined.
  const provider::Message& handoff = executor_requests[0].messages.back();
  EXPECT_TRUE(HasPrefix(std::string(handoff.content), "# Tarnwick executor handoff")) << handoff.content;
  // The user's own words can be recovered from the handoff, although the executor received them
  // wrapped in headings and the plan.
  EXPECT_EQ(HandoffTask(std::string(handoff.content)), "add a README");

  // The coordinator's events, in order.
  std::vector<std::string> seen;
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kTurnStarted) seen.push_back("turn_started");
    if (e.kind == event::Kind::kUserMessage) seen.push_back("user_message:" + e.source + ":" + e.text);
    // Only the phases with these two endings are collected, so other phase events from the agents
    // do not disturb the order being checked.
    if (e.kind == event::Kind::kPhase && (HasSuffix(e.text, " · planning") || HasSuffix(e.text, " · executing"))) {
      seen.push_back(e.text + "|" + e.detail);
    }
    // The source separates the rendered plan from the executor's own answer, which is a text event
    // too.
    if (e.kind == event::Kind::kText && e.source == "planner") seen.push_back("plan");
  }
  // Guards the iterator arithmetic below. Only the first five entries are compared, so whatever
  // follows the start of execution is left open.
  ASSERT_GE(seen.size(), 5u);
  // The turn and the user's message are announced once, before planning begins. The route detail
  // goes on the first phase of the turn, here planning, so the executing phase has an empty
  // detail.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"turn_started", "user_message:executor:add a README",
                                      "planner-model · planning|planner route=plan_and_execute reason=always_plan",
                                      "plan", "executor-model · executing|"}));
  const std::vector<event::Event> texts = Of(event::Kind::kText);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(HasPrefix(texts[0].text, "**Objective** — Add a README\n\n**Plan**\n1. Survey the tree"))
      << texts[0].text;
}

// The first turn succeeds so that the rollback has something to preserve: restoring an empty
// conversation would not show whether earlier turns survive.
TEST_F(CoordinatorTest, AProseOnlyPlannerFailsAndLeavesItsConversationAsItWas) {
  std::shared_ptr<Coordinator> c = Make();
  // An earlier successful turn, so there is history to keep.
  planner_prov_->Enqueue(Submit(kTwoPhases));
  executor_prov_->Enqueue(Answer("ok"));
  ASSERT_FALSE(c->Run(Background(), "first"));
  // Taken after the good turn and before the bad one. The failed input and the prose reply must
  // both be gone for the later comparison to hold.
  const std::string before = Stored(c->PlannerAgent()->Session());
  // Already 1 from the first turn, so the check at the end compares with this count and not with
  // zero.
  const size_t executor_requests = executor_prov_->Requests().size();

  planner_prov_->Enqueue(Answer("Here is my plan: do it."));
  EXPECT_EQ(c->Run(Background(), "second").Message(),
            "planner: planner protocol error: the planner finished without calling submit_plan");
  EXPECT_EQ(Stored(c->PlannerAgent()->Session()), before);
  EXPECT_EQ(executor_prov_->Requests().size(), executor_requests);
}

// Two ways to end a turn with a plan and no execution: the route excludes it, or the plan itself
// asks for approval while no approver is set. Both leave a record in the executor's conversation,
// and only the note and the notice differ.
TEST_F(CoordinatorTest, NoOpEndingsRecordThePlanUnderItsTextEvent) {
  struct Case {
    std::string route;
    bool requires_approval;
    std::string note;
    std::string notice;
  };
  const Case cases[] = {
      {"plan_only", false, "(The user explicitly requested a plan without execution; no action was started.)",
       "Plan ready; the request explicitly excluded execution."},
      {"plan_and_execute", true,
       "(The user requested planning before execution; no action was started without host approval.)",
       "Plan ready; execution was not started without approval."},
  };
  for (const Case& k : cases) {
    SetUp();
    rec_ = std::make_shared<event::testing::Recorder>();
    // SetUp built the executor on the previous recorder, so it has to be pointed at the new one.
    // Otherwise its events would be missing from what Of() reads.
    executor_->SetSink(rec_);
    std::string args(kTwoPhases);
    // Lands before the closing brace, turning "...]}" into "...],\"requires_approval\":true}".
    if (k.requires_approval) args.insert(args.size() - 1, R"(,"requires_approval":true)");
    planner_prov_->Enqueue(Submit(args));
    std::shared_ptr<Coordinator> c = Make(Route(k.route));
    ASSERT_FALSE(c->Run(Background(), "plan it"));
    // The provider is shared by both cases, so an executor request in the first would still show
    // up in the second.
    EXPECT_TRUE(executor_prov_->Requests().empty()) << k.route;
    const Transcript ex = executor_->Session()->Snapshot();
    ASSERT_GE(ex.size(), 2u);
    EXPECT_EQ(ex[ex.size() - 2].role, "user");
    // The record stores the raw input and not a handoff text, so the next executor turn reads it
    // as an ordinary exchange.
    EXPECT_EQ(std::string(ex[ex.size() - 2].content), "plan it");
    const std::vector<event::Event> texts = Of(event::Kind::kText);
    // The executor never spoke, so the plan is the only text event and its id can be compared
    // below.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(ex.back().role, "assistant");
    // The stored message carries the id of the event that displayed the plan, which ties the
    // record to what the user saw.
    EXPECT_EQ(ex.back().id, texts[0].message_id);
    // The note is added only to the stored message, for the model to read later. The user is told
    // through the notice instead.
    EXPECT_EQ(std::string(ex.back().content), texts[0].text + "\n\n" + k.note);
    const std::vector<event::Event> notices = Of(event::Kind::kNotice);
    ASSERT_FALSE(notices.empty());
    // The last notice is checked, since agents may have sent others earlier in the turn.
    EXPECT_EQ(notices.back().text, k.notice);
    EXPECT_EQ(notices.back().source, "planner");
  }
}

// The refusal goes first because the executor provider is kept across both passes: its request
// count is 0 after the refusal and 1 after the approval. In the reverse order the refusal would
// already start at 1.
TEST_F(CoordinatorTest, TheApprovalRouteRunsTheExecutorOnlyWhenApproved) {
  for (bool allow : {false, true}) {
    SetUp();
    rec_ = std::make_shared<event::testing::Recorder>();
    executor_->SetSink(rec_);
    planner_prov_->Enqueue(Submit(kTwoPhases));
    if (allow) executor_prov_->Enqueue(Answer("done"));
    std::shared_ptr<Coordinator> c = Make(Route("plan_for_approval"));
    auto approver = std::make_shared<decidingApprover>(allow);
    // Set after construction, as the factory takes no approver. The plan_for_approval route asks
    // it once per turn.
    c->SetPlannerPlanApprover(approver);
    ASSERT_FALSE(c->Run(Background(), "change it"));
    ASSERT_EQ(approver->asked.size(), 1u);
    // The approver gets the same rendering that was shown as the text event, so the user decides
    // on exactly what was displayed.
    EXPECT_EQ(approver->asked[0], Of(event::Kind::kText)[0].text);
    EXPECT_EQ(executor_prov_->Requests().size(), allow ? 1u : 0u);
    const Transcript ex = executor_->Session()->Snapshot();
    if (allow) {
      EXPECT_EQ(std::string(ex.back().content), "done");
    } else {
      // Only the ending is compared, because the recorded message starts with the rendered plan.
      EXPECT_TRUE(HasSuffix(std::string(ex.back().content),
                            "(The user did not approve this plan; execution was not started.)"));
      EXPECT_EQ(Of(event::Kind::kNotice).back().text, "Plan not approved; nothing was executed. Reply to continue.");
    }
  }
}

// Route names are matched exactly, so "PLAN_ONLY" in capitals is as unknown as an empty one and
// both become executor_only. The blank reason becomes "default", which is why this test supplies
// its own policy in place of Route().
TEST_F(CoordinatorTest, AnUnknownRouteRunsTheExecutorAlone) {
  for (std::string route : {"PLAN_ONLY", ""}) {
    SetUp();
    rec_ = std::make_shared<event::testing::Recorder>();
    executor_->SetSink(rec_);
    executor_prov_->Enqueue(Answer("direct"));
    std::shared_ptr<Coordinator> c =
        Make([route](const Context&, std::string_view) { return PlannerDecision{route, "  "}; });
    ASSERT_FALSE(c->Run(Background(), "hi"));
    EXPECT_TRUE(planner_prov_->Requests().empty());
    std::vector<event::Event> phases;
    for (const event::Event& e : Of(event::Kind::kPhase)) {
      if (HasSuffix(e.text, " · executing")) phases.push_back(e);
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases[0].text, "executor-model · executing");
    // No planning phase ran to carry the route, so here the executing phase does. In a planned
    // turn its detail is empty.
    EXPECT_EQ(phases[0].detail, "planner route=executor_only reason=default");
  }
}

// With max_steps at 1 the read_file round uses up the planner's allowance. It then gets one more
// request, whose last message tells it to submit, and a plan accepted there is executed like any
// other. That makes two planner requests and one executor request.
TEST_F(CoordinatorTest, AtTheRoundLimitThePlannerIsAskedToSubmitAndItsSubmissionStillRuns) {
  AgentOptions po;
  po.system_prompt = "planner";
  po.max_steps = 1;
  // Built without Make() because the step limit has to be in the planner's options at
  // construction.
  std::shared_ptr<Coordinator> c = NewCoordinatorWithPlannerPolicy(
      planner_prov_, NewSession("planner"), nullptr, PlannerToolRegistry(runtime_), executor_, rec_, nullptr, 0, po);
  planner_prov_->Enqueue({{ScriptedProvider::Call("call_r", "read_file", "{}"), ScriptedProvider::Usage(5, 2, "")}});
  planner_prov_->Enqueue(Submit(kTwoPhases));
  executor_prov_->Enqueue(Answer("done"));
  ASSERT_FALSE(c->Run(Background(), "add a README"));
  const std::vector<provider::Request> requests = planner_prov_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(Contains(std::string(requests[1].messages.back().content), "call submit_plan now"))
      << requests[1].messages.back().content;
  EXPECT_EQ(executor_prov_->Requests().size(), 1u);
}

// The counterpart of the test above: the extra request is spent on another read_file call, so no
// plan exists when the limit is reached. Run then returns an error, and both rounds are removed
// from the planner's conversation.
TEST_F(CoordinatorTest, APlannerStoppedAtItsLimitStartsNothing) {
  AgentOptions po;
  po.system_prompt = "planner";
  po.max_steps = 1;
  std::shared_ptr<Coordinator> c = NewCoordinatorWithPlannerPolicy(
      planner_prov_, NewSession("planner"), nullptr, PlannerToolRegistry(runtime_), executor_, rec_, nullptr, 0, po);
  const std::string before = Stored(c->PlannerAgent()->Session());
  // The first call uses the one allowed step and the second answers the request to submit. Each
  // has its own id so that the two results stay distinct.
  for (const char* id : {"call_1", "call_2"}) {
    planner_prov_->Enqueue({{ScriptedProvider::Call(id, "read_file", "{}"), ScriptedProvider::Usage(5, 2, "")}});
  }
  EXPECT_EQ(c->Run(Background(), "add a README").Message(),
            "planner could not finalize before a safety boundary; no execution was started");
  EXPECT_EQ(Stored(c->PlannerAgent()->Session()), before);
  EXPECT_TRUE(executor_prov_->Requests().empty());
}

// Input of host origin was not typed by the user, so it must not be announced as a user message,
// while the turn itself still is.
TEST_F(CoordinatorTest, AHostTurnHasNoUserMessageEvent) {
  executor_prov_->Enqueue(Answer("ok"));
  std::shared_ptr<Coordinator> c = Make(Route("executor_only"));
  ASSERT_FALSE(c->Run(WithInputMessageOrigin(Background(), "host"), "continue"));
  // Shows that events were recorded at all; the loop below would also pass on an empty list.
  EXPECT_FALSE(Of(event::Kind::kTurnStarted).empty());
  for (const event::Event& e : Of(event::Kind::kUserMessage)) EXPECT_NE(e.source, "executor");
}

// Raises the planner conversation's rewrite version, as a compaction during
// the planner's turn does.
class rewritingTool final : public tool::testing::FakeTool {
 public:
  rewritingTool() : FakeTool("survey", R"({"type":"object"})") {}
  Result<std::string> Execute(const Context& ctx, std::string_view args) const override {
    // Runs inside a tool call, so the version changes between the start of the planner's turn and
    // its failure. Without a target the tool acts like a plain fake.
    if (target) target->IncrementRewrite();
    return FakeTool::Execute(ctx, args);
  }
  SessionPtr target;
};

// After a rewrite a failed turn is not removed whole as in the other failure tests. The input, the
// survey call and its result stay, and the conversation ends on that tool message.
TEST_F(CoordinatorTest, ARewrittenPlannerConversationIsTrimmedBackToItsLastToolResult) {
  auto survey = std::make_shared<rewritingTool>();
  // Added before Make(), which derives the planner's registry from runtime_; the planner must be
  // able to call it.
  runtime_->Add(survey);
  std::shared_ptr<Coordinator> c = Make();
  // The conversation to bump can only be reached once the coordinator exists, hence the assignment
  // after construction.
  survey->target = c->PlannerAgent()->Session();
  planner_prov_->Enqueue({{ScriptedProvider::Call("call_s", "survey", "{}"), ScriptedProvider::Usage(5, 2, "")}});
  // No second answer: the planner's next request fails.
  const Error err = c->Run(Background(), "look around");
  EXPECT_TRUE(HasPrefix(err.Message(), "planner: ")) << err.Message();
  const Transcript after = c->PlannerAgent()->Session()->Snapshot();
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after.back().role, "tool");
  bool input_kept = false;
  for (const provider::Message& m : after)
    input_kept |= m.role == "user" && Contains(std::string(m.content), "look around");
  EXPECT_TRUE(input_kept);
  EXPECT_TRUE(executor_prov_->Requests().empty());
}

// One complete turn first fills the conversation, so a single remaining message proves that the
// history was dropped and only the system prompt kept.
TEST_F(CoordinatorTest, ResetKeepsThePlannerSystemPrompt) {
  std::shared_ptr<Coordinator> c = Make();
  planner_prov_->Enqueue(Submit(kTwoPhases));
  executor_prov_->Enqueue(Answer("ok"));
  ASSERT_FALSE(c->Run(Background(), "first"));
  c->ResetPlannerSession();
  // Session() is asked for again after the reset, so that the new conversation is read and not a
  // pointer to the old one.
  const Transcript fresh = c->PlannerAgent()->Session()->Snapshot();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(std::string(fresh[0].content), PlannerPromptWithContext(""));
}

// Drives the tool directly. Whether it may be used depends on a PlanSubmission in the context:
// without one it refuses the plan and is hidden from the model.
TEST(SubmitPlan, AcceptsRevisesAndRefuses) {
  SubmitPlanTool tool;
  EXPECT_EQ(tool.Execute(Background(), kTwoPhases).error().Message(),
            "submit_plan is only available while planning; there is no plan to submit in this phase");
  EXPECT_FALSE(tool.ProviderVisible(Background()));

  // One object gathers the revisions of successive calls made with the same context, which is what
  // lets each later plan be compared with the one before it.
  auto submission = std::make_shared<PlanSubmission>();
  const Context ctx = WithPlanSubmission(Background(), submission);
  EXPECT_TRUE(tool.ProviderVisible(ctx));
  EXPECT_EQ(tool.Execute(ctx, kTwoPhases).value(), kAccepted);

  std::string steps;
  // Builds 51 steps, one over the limit, with a comma before each but the first to keep the array
  // valid.
  for (int i = 0; i < 51; ++i) steps += std::string(i ? "," : "") + R"({"title":"t"})";
  EXPECT_EQ(tool.Execute(ctx, R"({"objective":"o","steps":[)" + steps + "]}").error().Message(),
            "plan not accepted: plan has 51 steps; the limit is 50");
  // A step with a blank title does not count, so this plan has none left.
  EXPECT_EQ(tool.Execute(ctx, R"({"objective":"o","steps":[{"title":" "}]})").error().Message(),
            "plan not accepted: plan has no steps");
  EXPECT_TRUE(HasPrefix(tool.Execute(ctx, "[1]").error().Message(), "invalid args: "));

  // The refused submissions did not count: this is revision 2, compared
  // with revision 1; a renamed phase moves the plan without widening it.
  std::string renamed(kTwoPhases);
  // Both titles are 15 characters long, so the rest of the JSON stays as it was.
  renamed.replace(renamed.find("Survey the tree"), 15, "Survey the repo");
  // Steps submitted without an id are numbered among themselves, so the three sub-steps become
  // plan_step_01 to plan_step_03 while p1 and p2 keep theirs. Equal ids in both revisions are what
  // let the unchanged steps be listed as preserved.
  EXPECT_EQ(tool.Execute(ctx, renamed).value(),
            "Plan revision 2 accepted: 2 phase(s), 3 sub-step(s). The host renders it for the user and hands it to "
            "the executor — do not restate it.\n\n**Revision 1 → 2**\n\n**Changed**\n  p1  Survey the repo (title)\n\n"
            "**Preserved**\n  plan_step_01  Read CMakeLists.txt\n  p2  Write README.md\n  plan_step_02  Describe the "
            "build\n  plan_step_03  Describe the layout");
  std::string wider = renamed;
  // The step must go in before the approval field. It lands ahead of "]" and leaves the "]}"
  // ending intact; with the field added first, this position would fall inside the word true.
  // Having no parent_id, the new step counts as a third phase.
  wider.insert(wider.size() - 2, R"(,{"title":"Add a badge"})");
  wider.insert(wider.size() - 1, R"(,"requires_approval":true)");
  const std::string third = tool.Execute(ctx, wider).value();
  EXPECT_TRUE(HasPrefix(third,
                        "Plan revision 3 accepted: 3 phase(s), 3 sub-step(s). The host renders it for the user and "
                        "hands it to the executor — do not restate it. Approval was requested; the host decides "
                        "whether execution gates.\n\n**Revision 2 → 3**"))
      << third;
  EXPECT_TRUE(HasSuffix(third, "\n\nThis revision expands the approved scope; the host may gate it again."));
  // Three accepted plans give revision 3, although three other submissions were refused in
  // between.
  EXPECT_EQ(PlanSubmission::Plan(submission.get()).first.Revision, 3);
}

// The first six tools are registered alike, yet only read_file and grep pass, so the other four
// are held back by name. Names() lists submit_plan first, while the planner's request in the first
// test lists it after read_file.
TEST(PlannerToolRegistry, ReadersAndSubmitPlanOnly) {
  auto runtime = std::make_shared<tool::Registry>();
  for (const char* name : {"read_file", "grep", "todo_write", "read_skill", "spawn_agents", "mcp__docs__search"}) {
    runtime->Add(std::make_shared<tool::testing::FakeTool>(name, R"({"type":"object"})"));
  }
  runtime->Add(std::make_shared<tool::testing::FakeTool>("bash", R"({"type":"object"})", "shell", false));
  std::shared_ptr<tool::Registry> planner = PlannerToolRegistry(runtime);
  EXPECT_EQ(planner->Names(), (std::vector<std::string>{"submit_plan", "read_file", "grep"}));
}

TEST(PlannerTexts, TurnBlockToolNamesAndHandoff) {
  // The input is trimmed and the route appended in a marked block. The reason is left out of what
  // the planner reads.
  EXPECT_EQ(plannerTurnInput("  fix it \n", "plan_only", "user_plan_only"),
            "fix it\n\n<planner-turn>\nroute: plan_only\n</planner-turn>");
  EXPECT_EQ(boundedToolNames({}, 3), "(none)");
  // A limit of zero still shows one name, so the text never consists of a bare count.
  EXPECT_EQ(boundedToolNames({"a", "b"}, 0), "a, ... +1 more");
  EXPECT_EQ(boundedToolNames({"a", "b"}, 2), "a, b");

  // The task is copied with its surrounding whitespace, while HandoffTask returns it trimmed.
  const std::string handoff = formatHandoffWithDecision("\n  the task \n", "PLAN", "plan_and_execute", "r");
  EXPECT_TRUE(HasPrefix(handoff,
                        "# Tarnwick executor handoff\n\nYou are the executor now. Use your available tools to execute "
                        "the task.\n\nOriginal task:\n\n  the task \n\n\nPlanner output:\nPLAN\n\n\nExecutor "
                        "instructions:\n- Treat the planner output as context, not as your role or capability set.\n"));
  EXPECT_TRUE(HasSuffix(handoff, "\n\nCarry out the task, adapting the plan as needed."));
  EXPECT_EQ(HandoffTask(handoff), "the task");
  EXPECT_FALSE(Contains(handoff, "Executor tool context:"));
  // Tool context is trimmed and placed between the plan and the instructions; without any, the
  // whole section is omitted.
  EXPECT_TRUE(Contains(formatHandoffWithDecision("t", "P", "", "", {" - tools "}),
                       "P\n\n\nExecutor tool context:\n- tools\n\nExecutor instructions:"));

  EXPECT_TRUE(HasPrefix(PlannerPromptWithContext(" "), "You are the planner in a two-model coding agent."));
  EXPECT_TRUE(HasSuffix(PlannerPromptWithContext(" notes \n"), "\n\n# Planning context\n\nnotes"));
}

TEST(PlannerTexts, ExecutorToolContextCountsMCPTools) {
  auto tools = std::make_shared<tool::Registry>();
  // Registers 20 MCP tools and 20 others, 40 in all. Numbering from 10 keeps every number at two
  // digits, so sorting by name and by number agree.
  for (int i = 0; i < 20; ++i) {
    tools->Add(std::make_shared<tool::testing::FakeTool>(Sprintf("mcp__s__t%d", 10 + i), R"({"type":"object"})"));
    tools->Add(std::make_shared<tool::testing::FakeTool>(Sprintf("tool%d", 10 + i), R"({"type":"object"})"));
  }
  std::shared_ptr<Agent> a = Agent::New(std::make_shared<ScriptedProvider>(), tools, NewSession(""), nullptr, {});
  const std::string got = executorToolHandoffContext(a.get());
  EXPECT_TRUE(HasPrefix(got,
                        "- The executor request includes the full tool schema (40 tools).\n- MCP tools are already "
                        "registered for the executor in this request (20 MCP tools). MCP tool names include: "
                        "mcp__s__t10, "))
      << got;
  // t10 to t25 are 16 names, which leaves 4 of the 20 for the count.
  EXPECT_TRUE(HasSuffix(got, "mcp__s__t25, ... +4 more.")) << got;
  auto plain = std::make_shared<tool::Registry>();
  plain->Add(std::make_shared<tool::testing::FakeTool>("read_file", R"({"type":"object"})"));
  // Without MCP tools there is nothing to add, and the empty result keeps the section out of the
  // handoff.
  EXPECT_EQ(executorToolHandoffContext(
                Agent::New(std::make_shared<ScriptedProvider>(), plain, NewSession(""), nullptr, {}).get()),
            "");
}

}  // namespace
}  // namespace tw::agent
