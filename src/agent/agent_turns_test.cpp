// Turns that recover from refused requests, account their usage, pause at
// their budgets and take the user's steering.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/deferred_sink.h"
#include "agent/response_language.h"
#include "agent/run_budget.h"
#include "agent/user_message_text.h"
#include "base/clock.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "extension/runtime.h"
#include "gtest/gtest.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/server_search.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

// Tools take a JSON object; an empty schema fails argument validation.
const std::string kObjectSchema = R"({"type":"object"})";

using testing::ProviderScript;
using testing::ScriptedProvider;
using tool::testing::FakeTool;

// A tool that runs a hook and counts its runs.
class HookTool : public FakeTool {
 public:
  // The hook is optional: the default nullptr becomes an empty std::function, which Execute tests
  // before calling. Name and schema go to FakeTool, whose Execute supplies the result.
  explicit HookTool(std::string name, std::function<void(const Context&)> hook = nullptr)
      : FakeTool(std::move(name), kObjectSchema), hook_(std::move(hook)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view args) const override {
    // Counted before the hook, so a run is visible even while its hook is still working. The
    // counter is mutable because Execute is const, and atomic so that it can be read from another
    // thread.
    ++runs;
    // The hook runs before the result exists, so a Steer or cancel made from it lands in the
    // middle of a tool round. The steering tests depend on that moment.
    if (hook_) hook_(ctx);
    return FakeTool::Execute(ctx, args);
  }
  mutable std::atomic<int> runs{0};

 private:
  std::function<void(const Context&)> hook_;
};

// Forwards to a recorder and lets a test react to events as they pass.
class TapSink : public event::Sink {
 public:
  TapSink(std::shared_ptr<event::testing::Recorder> rec, std::function<void(const event::Event&)> tap)
      : rec_(std::move(rec)), tap_(std::move(tap)) {}
  void Emit(event::Event e) override {
    // The tap must come before the forward: the next statement moves the event away, and a later
    // tap would look at a moved-from object.
    if (tap_) tap_(e);
    rec_->Emit(std::move(e));
  }

 private:
  std::shared_ptr<event::testing::Recorder> rec_;
  std::function<void(const event::Event&)> tap_;
};

// Builds the stream chunk of a provider refusing a request for too many output tokens. With
// (64000, 32000) the agent can ask again with 32000; with (1000, 32000) there is nothing to lower.
provider::Chunk outputLimitRefusal(int64_t requested, int64_t max) {
  provider::OutputLimitError e;
  e.requested_tokens = requested;
  e.max_output_tokens = max;
  return provider::ErrorChunk(e.ToError());
}

class AgentTurnsTest : public ::testing::Test {
 protected:
  // Reads prov_ and rec_ at the time of the call, so a test that swaps them must do so before
  // calling Make; an agent made earlier keeps the old ones. Every call gets a fresh session but
  // shares tools_. A null sink means the fixture's recorder.
  std::shared_ptr<Agent> Make(AgentOptions o = {}, event::SinkPtr sink = nullptr) {
    return Agent::New(prov_, tools_, std::make_shared<Session>(), sink ? sink : rec_, std::move(o));
  }
  // Queues one model reply holding a single tool call. Replies are consumed in queue order, one
  // per request, so the order of ToolRound and Final calls in a test is the script of the turn.
  // Unless the test says otherwise the round costs 5 + 1 = 6 tokens.
  void ToolRound(std::string id, std::string name, std::string args = "{}", int64_t prompt = 5,
                 int64_t completion = 1) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Call(std::move(id), std::move(name), std::move(args)),
                                   ScriptedProvider::Usage(prompt, completion, "tool_calls")}});
  }
  // Queues a plain text reply that finishes with "stop", which ends the turn unless steering is
  // waiting or a limit has been reached.
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  // Copies the matching events in the order they were emitted. It reads the current rec_, and some
  // tests poll it from a second thread while Run is still emitting.
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The notices, without the recovery checkpoints before each tool call.
  std::vector<event::Event> Notices() const {
    std::vector<event::Event> out;
    for (const event::Event& e : Of(event::Kind::kNotice)) {
      if (!e.recovery_checkpoint) out.push_back(e);
    }
    return out;
  }
  // "action:attempt:reason" of every stream_attempt event, and whether the
  // begin/discard/commit identifiers pair up.
  std::vector<std::string> Attempts() const {
    // A refused attempt that is repaired reads "discard:1:output_limit"; an attempt that ends the
    // sampling without success reads "commit:0:interrupted", with attempt number 0 and not its
    // own. The limit of 4 attempts is checked on every event along the way.
    std::vector<std::string> out;
    for (const event::Event& e : Of(event::Kind::kStreamAttempt)) {
      out.push_back(e.stream_attempt.action + ":" + std::to_string(e.stream_attempt.attempt) + ":" +
                    e.stream_attempt.reason);
      EXPECT_EQ(e.stream_attempt.max, 4);
    }
    return out;
  }

  // Shared with the agents, so scripts enqueued after Make still reach them.
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// ---------------------------------------------------------------------------
// Sampling with recovery.

TEST_F(AgentTurnsTest, AnOutputLimitRefusalIsRepairedOnce) {
  AgentOptions o;
  o.max_output_tokens = 64000;
  auto a = Make(o);
  // The usage chunk comes ahead of the refusal, so the failed attempt has 7 prompt tokens on
  // record by the time it is refused.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Usage(7, 0, ""), outputLimitRefusal(64000, 32000)}});
  Final("hello");
  ASSERT_FALSE(a->Run(Background(), "hi"));
  auto reqs = prov_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].max_tokens, 64000);
  EXPECT_EQ(reqs[1].max_tokens, 32000);
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"begin:1:", "discard:1:output_limit", "begin:2:", "commit:2:"}));
  auto sa = Of(event::Kind::kStreamAttempt);
  // An attempt keeps one id from its begin to its discard or commit, and the repaired attempt gets
  // a new one. That lets a front end drop exactly the output of the attempt that was discarded.
  EXPECT_EQ(sa[0].stream_attempt.id, sa[1].stream_attempt.id);
  EXPECT_EQ(sa[2].stream_attempt.id, sa[3].stream_attempt.id);
  EXPECT_NE(sa[0].stream_attempt.id, sa[2].stream_attempt.id);
  // The refused attempt's tokens count: one usage event with both attempts.
  auto usage = Of(event::Kind::kUsage);
  ASSERT_EQ(usage.size(), 1u);
  // 7 tokens from the refused attempt and 5 from the accepted one make 12. The context size below
  // is not summed: it is the 5 of the last attempt, since the two prompts were never in one
  // context together.
  EXPECT_EQ(usage[0].usage->prompt_tokens, 12);
  EXPECT_EQ(usage[0].usage->request_count, 2);
  EXPECT_EQ(usage[0].usage->context_prompt_tokens, 5);

  // Refused twice: no second repair.
  rec_ = std::make_shared<event::testing::Recorder>();
  // Both are replaced before Make(o), so the request count and the attempt list of the second half
  // start from zero. The options were copied into the first agent and still ask for 64000.
  prov_ = std::make_shared<ScriptedProvider>();
  auto b = Make(o);
  prov_->Enqueue(ProviderScript{{outputLimitRefusal(64000, 32000)}});
  // Taken alone this refusal could be repaired too, as 32000 is above 16000. What stops a third
  // request is that the one repair has been used.
  prov_->Enqueue(ProviderScript{{outputLimitRefusal(32000, 16000)}});
  Error err = b->Run(Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_TRUE(provider::AsOutputLimitError(err));
  EXPECT_EQ(prov_->Requests().size(), 2u);
  EXPECT_EQ(Attempts(),
            (std::vector<std::string>{"begin:1:", "discard:1:output_limit", "begin:2:", "commit:0:interrupted"}));
}

TEST_F(AgentTurnsTest, FailuresEndTheSamplingWithoutARepair) {
  struct Case {
    std::string name;
    std::vector<ProviderScript> scripts;
    int64_t max_tokens;
    size_t posts;
    std::string want;  // a substring of the error
  };
  // A reply that completes normally with usage but no text and no tool call, which counts as a
  // failure and not as an empty answer.
  const ProviderScript empty{{ScriptedProvider::Usage(3, 0, "stop")}};
  for (const Case& c : std::vector<Case>{
           {"empty reply",
            {empty},
            0,
            1,
            "empty provider response: model returned a completed response with no content"},
           {"plain failure", {ProviderScript{{provider::ErrorChunk(Error::New("boom"))}}}, 0, 1, "boom"},
           // Asking no more than the model allows is no repair.
           {"limit not above the maximum", {ProviderScript{{outputLimitRefusal(1000, 32000)}}}, 1000, 1, "output"},
           {"no limit asked", {ProviderScript{{outputLimitRefusal(0, 32000)}}}, 0, 1, "output"},
       }) {
    // A new provider and recorder per case, set before Make, keep the counts below from including
    // earlier cases.
    prov_ = std::make_shared<ScriptedProvider>();
    rec_ = std::make_shared<event::testing::Recorder>();
    for (const ProviderScript& s : c.scripts) prov_->Enqueue(s);
    AgentOptions o;
    o.max_output_tokens = c.max_tokens;
    Error err = Make(o)->Run(Background(), "hi");
    ASSERT_TRUE(err) << c.name;
    // Only a substring is compared, so the error may be wrapped on its way up. The "output" cases
    // thereby check that the refusal itself is returned to the caller.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_EQ(prov_->Requests().size(), c.posts) << c.name;
    EXPECT_EQ(Attempts().size(), 2u) << c.name;  // begin, and the interrupted record's commit
  }
}

TEST_F(AgentTurnsTest, TheTaskBudgetStopsRecoveryFromTheSecondAttempt) {
  AgentOptions o;
  o.max_output_tokens = 64000;
  // The refusal below is the same one that gets repaired when no budget is set. Here its 20 tokens
  // are already over the budget of 10, so the check before the second attempt ends the turn as a
  // pause and just one request is made.
  o.task_budget.tokens = 10;
  auto a = Make(o);
  // The first attempt always runs, whatever it costs; its refusal is
  // repairable, but its 20 tokens already spent the budget.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Usage(20, 0, ""), outputLimitRefusal(64000, 32000)}});
  Error err = a->Run(Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_TRUE(isToolLoopPause(err));
  EXPECT_EQ(err.Message(),
            "paused after reaching this task's token budget (task used 20 tokens, reaching the 10 budget) — the work "
            "so far is saved; send another message to continue");
  EXPECT_EQ(prov_->Requests().size(), 1u);
}

TEST_F(AgentTurnsTest, TheTaskDeadlinePassingDuringRecoveryPauses) {
  // Declared before the agent, which holds a pointer to it through the options, so that it is
  // destroyed after the agent.
  FakeClock clock;
  AgentOptions o;
  o.clock = &clock;
  o.max_output_tokens = 64000;
  o.task_budget.wall = std::chrono::minutes(10);
  auto a = Make(o);
  prov_->Enqueue(ProviderScript{{outputLimitRefusal(64000, 32000)}});
  // The held stream stays open after its text, so this attempt cannot finish by itself and the
  // deadline has to end it.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("Hel")}, /*hold=*/true});
  // Waiting for the second request puts the clock jump inside the recovery attempt. Moved earlier,
  // the deadline could pass before recovery began and a different path would be tested. The
  // jthread joins when the test's scope ends.
  std::jthread advance([&] {
    while (prov_->Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // 11 minutes is past the 10-minute wall budget. The fake clock makes the jump at once, without
    // real waiting.
    clock.Advance(std::chrono::minutes(11));
  });
  Error err = a->Run(Background(), "hi");
  ASSERT_TRUE(err);
  EXPECT_TRUE(isToolLoopPause(err));
  EXPECT_EQ(err.Message(),
            "paused after reaching this task's time budget (recovery reached the task deadline) — the work so far is "
            "saved; send another message to continue");
}

TEST_F(AgentTurnsTest, CancellingTheFirstAttemptReturnsAtOnce) {
  auto a = Make();
  // Usage is scripted before the text, so once the text event is seen the 4 prompt tokens have
  // already arrived and must appear in the usage event after the cancel.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Usage(4, 0, ""), ScriptedProvider::Text("Hel")}, /*hold=*/true});
  auto [ctx, cancel] = WithCancel(Background());
  // The text event proves that the first attempt is streaming, so the cancel hits an open stream
  // and not the time before the request. The cancel function is copied into the thread.
  std::jthread canceller([&, cancel = cancel] {
    while (Of(event::Kind::kText).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  Error err = a->Run(ctx, "hi");
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(prov_->Requests().size(), 1u);
  auto usage = Of(event::Kind::kUsage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].usage->prompt_tokens, 4);
  // A cancel is not a repairable failure: the attempt is closed as interrupted and no second begin
  // follows.
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"begin:1:", "commit:0:interrupted"}));
}

TEST_F(AgentTurnsTest, CancellingAnAttemptReturnsAtOnceWithTheMergedUsage) {
  AgentOptions o;
  o.max_output_tokens = 64000;
  auto a = Make(o);
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Usage(9, 0, ""), outputLimitRefusal(64000, 32000)}});
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("Hel")}, /*hold=*/true});
  auto [ctx, cancel] = WithCancel(Background());
  // The first attempt sends no text, so a text event after the second request can only come from
  // the held attempt. Cancelling there means that the usage of two attempts has to be merged.
  std::jthread canceller([&, cancel = cancel] {
    while (prov_->Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (Of(event::Kind::kText).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  Error err = a->Run(ctx, "hi");
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  auto usage = Of(event::Kind::kUsage);
  ASSERT_EQ(usage.size(), 1u);
  // The 9 tokens of the refused attempt are the floor. The held attempt was cancelled before it
  // reported any usage, so the exact total is left open, while both requests are still counted.
  EXPECT_GE(usage[0].usage->prompt_tokens, 9);
  EXPECT_EQ(usage[0].usage->request_count, 2);
}

// ---------------------------------------------------------------------------
// Round limit, task budget and the finalization round.

TEST_F(AgentTurnsTest, TheRoundLimitGetsOneGraceRoundThenPauses) {
  auto look = std::make_shared<HookTool>("look");
  tools_->Add(look);
  AgentOptions o;
  // With a limit of 2, the calls c1 and c2 run. The third request is the grace round, meant for a
  // final answer, and its call c3 is refused: three requests, two tool runs.
  o.max_steps = 2;
  auto a = Make(o);
  ToolRound("c1", "look");
  ToolRound("c2", "look");
  ToolRound("c3", "look");
  Error err = a->Run(Background(), "keep going");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "paused after 2 tool-call rounds (max_steps) — the work so far is saved; send another message to continue, "
            "or set max_steps higher or to 0 for no limit");
  EXPECT_TRUE(isToolLoopPause(err));
  // The pause is recognized through a wrapping error, while a plain error with similar words is
  // not one. Callers can therefore add context to the error, but must not build a pause from its
  // text.
  EXPECT_TRUE(isToolLoopPause(err.Wrap("run")));
  EXPECT_FALSE(isToolLoopPause(Error::New("paused after 2 tool-call rounds")));
  EXPECT_EQ(prov_->Requests().size(), 3u);
  EXPECT_EQ(look->runs.load(), 2);

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "tool_budget");
  EXPECT_EQ(notices[0].text, "Tool round limit reached; asking the assistant to summarize progress.");
  EXPECT_EQ(notices[0].detail, "budget (max_steps=2) exhausted: one grace round to finalize");

  const std::string blocked = "blocked: the tool-call round budget is exhausted; no more tools will run in this turn";
  std::vector<provider::Message> msgs = a->Session()->Snapshot();
  bool nudged = false;
  for (const provider::Message& m : msgs) {
    // The nudge is stored with the role "user" like a real message; the origin "host" is what
    // tells it from something the user typed.
    if (m.role == "user" && m.origin == "host") {
      nudged = true;
      EXPECT_EQ(m.content,
                "Your tool-call round limit (max_steps) has been reached. Do not call any more tools. Synthesize a "
                "final answer from the work already completed: what was accomplished, what remains, and any decision "
                "the user should make. The user can increase max_steps or continue in the next turn if more work is "
                "needed.");
    }
  }
  EXPECT_TRUE(nudged);
  // The refused call still gets a tool message under its own id. Without it the saved history
  // would hold a call with no result, which model APIs commonly reject when the conversation
  // continues.
  ASSERT_EQ(msgs.back().role, "tool");
  EXPECT_EQ(msgs.back().tool_call_id, "c3");
  EXPECT_EQ(msgs.back().content, blocked);
  // The answered call's result reaches the front ends too.
  auto results = Of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].tool.id, "c3");
  EXPECT_EQ(results[2].tool.output, blocked);
  EXPECT_EQ(results[2].tool.run_state, "failed");
  // The third request carries the nudge (the host's origin mark stays
  // behind: requests hold what the model sees); no fourth is made.
  const provider::Message& last = prov_->Requests()[2].messages.back();
  EXPECT_EQ(last.role, "user");
  EXPECT_TRUE(HasPrefix(last.content, "Your tool-call round limit")) << last.content;
  EXPECT_TRUE(last.origin.empty());
}

TEST_F(AgentTurnsTest, AFinalAnswerInTheGraceRoundPausesWithTheTaskBudget) {
  tools_->Add(std::make_shared<HookTool>("look"));
  AgentOptions o;
  o.task_budget.tokens = 1000;
  o.max_steps = 1;  // the task budget arms first, and stays the cause
  auto a = Make(o);
  // 600 + 400 = 1000 tokens: a total equal to the budget already counts as reaching it. The round
  // limit of 1 is reached in the same round, so this also shows which cause is reported when both
  // apply.
  ToolRound("c1", "look", "{}", 600, 400);
  Final("here is what I found");
  Error err = a->Run(Background(), "look around");
  // Run reports the pause even though the model answered as asked. The answer is not lost: it is
  // the last message of the session, with the nudge right before it.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "paused after reaching this task's token budget (task used 1000 tokens, reaching the 1000 budget) — the "
            "work so far is saved; send another message to continue");
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "This task reached its spend budget; asking for a final answer.");
  EXPECT_EQ(notices[0].detail, "task used 1000 tokens, reaching the 1000 budget");
  std::vector<provider::Message> msgs = a->Session()->Snapshot();
  EXPECT_EQ(msgs.back().content, "here is what I found");
  EXPECT_TRUE(HasPrefix(msgs[msgs.size() - 2].content, "This task has reached its token budget. Do not call any more"));

  // The next turn starts a new task with a fresh budget and the same limit.
  Final("continuing");
  // This turn costs 6 tokens. If the 1000 tokens of the previous task were carried over, it would
  // pause again instead of ending without an error.
  EXPECT_FALSE(a->Run(Background(), "continue"));
}

TEST(RunBudgetTest, CountsAndLimits) {
  // A fixed time passed in by hand keeps the elapsed times below exact.
  WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  runBudget b;
  // A round without usage still counts as a round, but adds no request.
  b.observeQuote(nullptr, nullptr);
  EXPECT_EQ(b.rounds, 1);
  EXPECT_EQ(b.requests, 0);
  provider::Usage u;
  u.prompt_tokens = 600;
  u.completion_tokens = 400;
  b.observeQuote(&u, nullptr);
  // The first usage leaves request_count unset and counts as one request; this one stands for
  // three, as after a recovery. 1 + 3 = 4.
  u.request_count = 3;
  b.observeQuote(&u, nullptr);
  EXPECT_EQ(b.requests, 4);
  EXPECT_TRUE(b.unpriced_turns);
  // Two rounds of 600 + 400 tokens give 2000, which reaches the limit. The arguments are wall
  // time, tokens, cost and the current time; a zero limit switches its axis off, so only tokens
  // can trigger here.
  EXPECT_EQ(b.exceeded(Duration::zero(), 2000, 0, now),
            (std::pair<std::string, std::string>{"token", "task used 2000 tokens, reaching the 2000 budget"}));
  // Without a priced round the cost axis is never reached.
  EXPECT_EQ(b.exceeded(Duration::zero(), 0, 0.0001, now).first, "");

  runBudget t;
  // 95.4 seconds is past the 90-second limit and short of the 96-second one. The message shows
  // whole seconds, 1m35s, while the totals keep the full 95400 ms.
  t.started = now - std::chrono::milliseconds(95400);
  EXPECT_EQ(t.exceeded(std::chrono::seconds(90), 0, 0, now),
            (std::pair<std::string, std::string>{"time", "task ran 1m35s, past the 1m30s budget"}));
  EXPECT_EQ(t.exceeded(std::chrono::seconds(96), 0, 0, now).first, "");
  EXPECT_EQ(t.totals(now).elapsed_ms, 95400);

  // Another name of the round-limit setting is used in both places.
  std::string nudge = finalizationNudge("max_steps", "", "turns", false);
  EXPECT_TRUE(HasPrefix(nudge, "Your tool-call round limit (turns) has been reached.")) << nudge;
  EXPECT_TRUE(HasSuffix(nudge, "The user can increase turns or continue in the next turn if more work is needed."));
  // The last argument adds the instruction to finish by calling submit_plan, for turns that must
  // end with that tool and not with text.
  EXPECT_NE(finalizationNudge("task_budget", "cost", "max_steps", true).find("call submit_plan now."),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Steering.

TEST_F(AgentTurnsTest, ASteerJoinsTheNextRound) {
  // Declared empty first because the tool's hook captures it by reference and must be registered
  // before the agent is made. The hook runs only inside Run, when the pointer is set.
  std::shared_ptr<Agent> a;
  tools_->Add(std::make_shared<HookTool>("look", [&](const Context&) { EXPECT_TRUE(a->Steer("use b.txt")); }));
  a = Make();
  // Steering is accepted only while a turn is running. A false result means that nothing was
  // queued, so the caller keeps the text; the same holds after the run.
  EXPECT_FALSE(a->Steer("too early"));
  ToolRound("c1", "look");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "read a.txt"));
  auto reqs = prov_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const provider::Message& last = reqs[1].messages.back();
  EXPECT_EQ(last.role, "user");
  // The model sees the marker line and then the guidance, in a user message placed after the tool
  // result. The event for the front ends carries the bare text.
  EXPECT_EQ(last.content, std::string(kSteerMarker) + "\nuse b.txt");
  // Pins the marker's length, so an edit that changes it fails here.
  EXPECT_EQ(kSteerMarker.size(), 160u);
  auto steers = Of(event::Kind::kSteer);
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0].text, "use b.txt");
  // The session runs: 0 user input, 1 assistant call, 2 tool result, 3 steer, 4 final answer. The
  // event must point at the stored steer by its id.
  EXPECT_EQ(steers[0].message_id, a->Session()->Snapshot()[3].id);
  EXPECT_TRUE(a->SteerConsumed());
  EXPECT_FALSE(a->Steer("after the run"));
  EXPECT_FALSE(a->HasUnappliedSteer());
}

TEST_F(AgentTurnsTest, AFinalAnswerWithAQueuedSteerSamplesAgain) {
  std::shared_ptr<Agent> a;
  bool steered = false;
  // Steers while the first answer is still streaming, so the guidance is queued before the turn
  // can close. The flag stops the second answer from queueing another steer, which would ask for a
  // reply that is not scripted.
  auto sink = std::make_shared<TapSink>(rec_, [&](const event::Event& e) {
    if (e.kind == event::Kind::kText && !steered) steered = a->Steer("also check c.txt");
  });
  a = Make({}, sink);
  Final("first answer");
  Final("second answer");
  ASSERT_FALSE(a->Run(Background(), "read a.txt"));
  EXPECT_TRUE(steered);
  EXPECT_EQ(prov_->Requests().size(), 2u);
  EXPECT_EQ(a->Session()->Snapshot().back().content, "second answer");
}

TEST_F(AgentTurnsTest, GuidanceLeftAtTheEndIsRecordedOnce) {
  std::shared_ptr<Agent> a;
  auto [ctx, cancel] = WithCancel(Background());
  tools_->Add(std::make_shared<HookTool>("look", [&, cancel = cancel](const Context&) {
    // Three queued items whose bodies are loaded later, through the callback: one withdrawn, one
    // good, one failing to load. Cancelling only after all three are queued makes sure the turn
    // ends with them still waiting.
    EXPECT_TRUE(a->SteerItem("item-1", []() -> Result<std::string> { return ErrSteerWithdrawn; }));
    EXPECT_TRUE(a->SteerItem("item-2", []() -> Result<std::string> { return std::string("use b.txt"); }));
    EXPECT_TRUE(a->SteerItem("item-3", []() -> Result<std::string> { return Error::New("disk gone").Wrap("read"); }));
    cancel();
  }));
  a = Make();
  ToolRound("c1", "look");
  Error err = a->Run(ctx, "read a.txt");
  EXPECT_TRUE(Is(err, kErrCanceled));
  auto notices = Notices();
  // Three items leave two notices. The withdrawn one disappears without a trace, as its sender
  // took it back.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, "unapplied_steer");
  EXPECT_EQ(notices[0].level, event::kLevelWarning);
  EXPECT_EQ(notices[0].text,
            "Guidance was not applied because the turn ended before it could be processed. Send it again if it is "
            "still needed:\nuse b.txt");
  EXPECT_EQ(notices[0].item_id, "item-2");
  // A body that failed to load is named as such, never recorded empty.
  EXPECT_TRUE(HasSuffix(notices[1].text, ":\n(body load failed)")) << notices[1].text;
  EXPECT_EQ(notices[1].item_id, "item-3");
  std::vector<provider::Message> records;
  for (const provider::Message& m : a->Session()->Snapshot()) {
    // Leftover guidance is stored as local-only messages with the role "tool". Both conditions are
    // needed, because the result of a real call has that role too.
    if (m.local_only && m.role == "tool") records.push_back(m);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, notices[0].message_id);
  // SteerText undoes the marking: the first part of its result is the guidance as the user wrote
  // it.
  EXPECT_EQ(SteerText(records[0].content).first, "use b.txt");
  EXPECT_TRUE(a->HasUnappliedSteer());
  // Consumed does not mean applied: recording guidance as unapplied sets this flag as well.
  // HasUnappliedSteer is the one that tells the two outcomes apart.
  EXPECT_TRUE(a->SteerConsumed());
  // The records stay out of model requests; the next run clears the flag.
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "again"));
  // Held in a local variable so that the messages stay valid for the whole loop.
  const std::vector<provider::Request> reqs = prov_->Requests();
  for (const provider::Message& m : reqs.back().messages) {
    EXPECT_EQ(m.content.find(kSteerMarker), std::string::npos) << m.content;
  }
  EXPECT_FALSE(a->HasUnappliedSteer());
  // An empty body leaves the notice ending at its colon and line break. That is why a failed load
  // needs its own wording: the two cases would otherwise look alike.
  EXPECT_EQ(UnappliedSteerNotice(""),
            "Guidance was not applied because the turn ended before it could be processed. Send it again if it is "
            "still needed:\n");
}

TEST_F(AgentTurnsTest, ASteerWhoseBodyFailsMidRoundIsRecordedAndTheTurnGoesOn) {
  std::shared_ptr<Agent> a;
  // Neither item yields any text: item-7 fails to load, and item-8 was withdrawn. The withdrawal
  // is wrapped in another error and must still be recognized, or it would produce a second notice.
  tools_->Add(std::make_shared<HookTool>("look", [&](const Context&) {
    a->SteerItem("item-7", []() -> Result<std::string> { return Error::New("gone"); });
    a->SteerItem("item-8", []() -> Result<std::string> { return ErrSteerWithdrawn.Wrap("inbox"); });
  }));
  a = Make();
  ToolRound("c1", "look");
  // No tool of this name is registered, so the call cannot succeed, yet the turn goes on. This
  // further round also shows that the failed steer is reported once and not again each round.
  ToolRound("c2", "nothing");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "go"));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].item_id, "item-7");
  EXPECT_TRUE(HasSuffix(notices[0].text, ":\n(body load failed)"));
  EXPECT_TRUE(Of(event::Kind::kSteer).empty());
  // The flag concerns guidance left over when a turn ends. This item was dealt with in the middle
  // of a turn that then finished normally, so its notice does not raise it.
  EXPECT_FALSE(a->HasUnappliedSteer());
}

TEST_F(AgentTurnsTest, SteersRaceTheEndOfTheTurn) {
  // Every steer is either applied, recorded as unapplied, or refused.
  for (int run = 0; run < 20; ++run) {
    rec_ = std::make_shared<event::testing::Recorder>();
    prov_ = std::make_shared<ScriptedProvider>();
    auto a = Make();
    // Each steer that arrives before the turn closes can cost one more answer, so four may run
    // out. Run may then return an error, which is why the error is only printed and not asserted.
    for (int i = 0; i < 4; ++i) Final("answer");
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::jthread steerer([&] {
      // Paced, so the guidance stays a few hundred messages per run rather
      // than as many as a spinning thread can push.
      while (!stop.load()) {
        // Only accepted steers are counted. A refused one was never queued and owes no event.
        if (a->Steer("g")) ++accepted;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    Error err = a->Run(Background(), "go");
    // The thread has to be joined before the counts are compared; a steer counted afterwards would
    // upset the sum.
    stop = true;
    steerer.join();
    // Ran out of scripted answers: the rest of the guidance is unapplied.
    size_t applied = Of(event::Kind::kSteer).size();
    size_t unapplied = 0;
    // The comparison adds 1 for each unapplied notice and 0 for any other. Applied plus unapplied
    // must equal accepted: a smaller sum means lost guidance, a larger one means guidance handled
    // twice.
    for (const event::Event& e : Notices()) unapplied += e.code == "unapplied_steer";
    EXPECT_EQ(applied + unapplied, static_cast<size_t>(accepted.load())) << (err ? err.Message() : "");
  }
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

// A tool that returns a picture with its text.
class PictureTool : public FakeTool, public tool::ImageTool {
 public:
  PictureTool() : FakeTool("screenshot", kObjectSchema) {}
  // The text and the pictures come back separately, so the agent can keep the text when the model
  // cannot take the image.
  Result<tool::ImageResult> ExecuteWithImages(const Context&, std::string_view) const override {
    return tool::ImageResult{"captured", {"data:image/png;base64,AA=="}};
  }
};

// A provider whose model takes images.
class SeeingProvider : public ScriptedProvider, public provider::ModelInfoProvider {
 public:
  provider::ModelInfo ModelInfo() const override {
    provider::ModelInfo info;
    // Listing "image" here is what supportsNativeImages looks for. The plain scripted provider
    // does not pass that check.
    info.input_modalities = {"text", "image"};
    return info;
  }
};

TEST_F(AgentTurnsTest, ToolImagesForAModelWithoutEyes) {
  tools_->Add(std::make_shared<PictureTool>());
  auto a = Make();
  EXPECT_EQ(a->ImageInput(), nullptr);
  ToolRound("c1", "screenshot");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "look"));
  std::vector<provider::Message> msgs = a->Session()->Snapshot();
  // Index 2 is the tool result, after the user input and the assistant's call. The added note
  // tells the model that the tool did run, so that it does not repeat an action just to get the
  // picture.
  EXPECT_EQ(msgs[2].content,
            "captured\n[Image understanding unavailable: no image understanding model is configured. The tool "
            "already executed; its text result remains valid. Do not claim to have seen the image or repeat the "
            "original action to retry image understanding.]");

  auto seeing = std::make_shared<SeeingProvider>();
  EXPECT_TRUE(supportsNativeImages(seeing.get()));
  EXPECT_FALSE(supportsNativeImages(prov_.get()));
  EXPECT_FALSE(supportsNativeImages(nullptr));
  auto b = Agent::New(seeing, tools_, std::make_shared<Session>(), rec_, AgentOptions{});
  // A model that sees images gets the text without the note. So does any model when the tool
  // returned no picture, as the next check shows.
  EXPECT_EQ(b->processToolImages(Background(), "captured", {"x"}).text, "captured");
  EXPECT_EQ(a->processToolImages(Background(), "captured", {}).text, "captured");
}

TEST_F(AgentTurnsTest, ADrainedRuntimeGenerationCancelsTheStream) {
  std::shared_ptr<extension::RuntimeOwner> owner = extension::NewRuntimeOwner();
  EXPECT_EQ(owner->host_streams->Len(), 0u);
  // Before any generation is published nothing is tracked.
  trackPublishedHostStream(extension::WithRuntimeOwner(Background(), owner), [] {})();
  trackPublishedHostStream(Background(), [] {})();
  // Must happen before the run: without a published generation the stream is not tracked, Len()
  // stays 0 and the draining thread below would wait forever.
  owner->gate->Publish(3);
  auto a = Make();
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("Hel")}, /*hold=*/true});
  // Waits until the stream is registered and then drains the generation published above. The
  // scripted stream is held open, so the drain is what ends the run.
  std::jthread drain([&] {
    while (owner->host_streams->Len() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    owner->host_streams->Drain(3);
  });
  Error err = a->Run(extension::WithRuntimeOwner(Background(), owner), "hi");
  EXPECT_TRUE(err);
  drain.join();
  EXPECT_EQ(owner->host_streams->Len(), 0u);
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

class SearchingProvider : public ScriptedProvider, public provider::NativeToolSearchProvider {
 public:
  bool NativeToolSearchAvailable() const override { return true; }
};
class ToolessProvider : public ScriptedProvider, public provider::ToolSupportProvider {
 public:
  bool SupportsTools() const override { return false; }
};
// The finalizing method does nothing. Deriving from turnFinalizer is the mark by which the agent
// knows that a call to this tool may end the turn.
class SubmitPlan : public FakeTool, public turnFinalizer {
 public:
  SubmitPlan() : FakeTool("submit_plan", kObjectSchema) {}
  void finalizesTurn() const override {}
};

TEST_F(AgentTurnsTest, ToolSchemasOfferedToTheProvider) {
  tools_->Add(std::make_shared<FakeTool>("read_file", kObjectSchema));
  tools_->Add(std::make_shared<FakeTool>("mcp__srv__hidden", R"({"type":"object"})", "hidden one"));
  tools_->Add(std::make_shared<FakeTool>("other_hidden", kObjectSchema));
  tools_->Add(std::make_shared<SubmitPlan>());
  // Leaves two registered tools hidden. The one with the mcp__ prefix can still be offered as
  // deferred to a provider with native tool search; other_hidden is not offered to any of the
  // three agents.
  tools_->SetProviderVisibleTools(std::vector<std::string>{"read_file", "submit_plan"});
  // The switch is shared by the whole process, so the old value is kept and put back once the
  // schemas have been checked.
  bool prev = provider::SetNativeToolSearchSwitchForTesting(true);
  auto names = [](const std::vector<provider::ToolSchema>& s) {
    std::vector<std::string> out;
    // A star marks a deferred tool, so one list shows both the order and the deferral.
    for (const provider::ToolSchema& t : s) out.push_back(t.name + (t.deferred ? "*" : ""));
    return out;
  };
  auto searching = Agent::New(std::make_shared<SearchingProvider>(), tools_, nullptr, rec_, AgentOptions{});
  EXPECT_EQ(names(searching->providerToolSchemas()),
            (std::vector<std::string>{"read_file", "submit_plan", "mcp__srv__hidden*"}));
  auto plain = Agent::New(prov_, tools_, nullptr, rec_, AgentOptions{});
  EXPECT_EQ(names(plain->providerToolSchemas()), (std::vector<std::string>{"read_file", "submit_plan"}));
  auto toolless = Agent::New(std::make_shared<ToolessProvider>(), tools_, nullptr, rec_, AgentOptions{});
  EXPECT_TRUE(toolless->providerToolSchemas().empty());
  provider::SetNativeToolSearchSwitchForTesting(prev);

  provider::ToolCall plan{.id = "p", .name = "submit_plan"};
  provider::ToolCall read{.id = "r", .name = "read_file"};
  // Only a call that stands alone finalizes the turn. With read_file beside it the model still
  // expects a result to work with, so the pair does not count.
  EXPECT_TRUE(plain->singleTurnFinalizer({plan}));
  EXPECT_FALSE(plain->singleTurnFinalizer({plan, read}));
  EXPECT_FALSE(plain->singleTurnFinalizer({read}));
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

// A provider that needs reasoning with its tool calls.
class ReasoningProvider : public ScriptedProvider,
                          public provider::ToolCallReasoningPolicy,
                          public provider::EmptyReasoningFallbackPolicy {
 public:
  // With the fallback allowed, missing reasoning is acceptable and there is no cause to hold back
  // answer events.
  explicit ReasoningProvider(bool fallback) : fallback_(fallback) {}
  bool RequiresToolCallReasoning() const override { return true; }
  bool AllowsEmptyReasoningFallback() const override { return fallback_; }

 private:
  bool fallback_;
};

TEST(DeferredStreamSinkTest, HoldsAnswerEventsUntilReasoning) {
  auto rec = std::make_shared<event::testing::Recorder>();
  auto d = newReasoningAwareStreamSink(rec);
  auto ev = [](event::Kind k, std::string text) {
    event::Event e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  };
  // Held, as no reasoning has arrived yet. The notice and the blank reasoning pass straight
  // through, which leaves one event held.
  d->Emit(ev(event::Kind::kText, "a"));
  d->Emit(ev(event::Kind::kNotice, "n"));     // not an answer event: passes
  d->Emit(ev(event::Kind::kReasoning, " "));  // blank reasoning releases nothing
  EXPECT_EQ(d->Held(), 1u);
  // Real reasoning goes out first and then releases what was held, so "think" comes before "a"
  // although it arrived later. From here on text passes directly, as "b" does.
  d->Emit(ev(event::Kind::kReasoning, "think"));
  d->Emit(ev(event::Kind::kText, "b"));
  std::vector<std::string> got;
  for (const event::Event& e : rec->Events()) got.push_back(e.text);
  EXPECT_EQ(got, (std::vector<std::string>{"n", " ", "think", "a", "b"}));
  // Nothing is held any more, so a flush must not send "a" a second time.
  d->Flush();
  EXPECT_EQ(rec->Events().size(), 5u);

  // In this mode even a notice is held, although it passed through the sink above.
  deferredStreamSink all(rec, false, /*defer_all=*/true);
  all.Emit(ev(event::Kind::kNotice, "held"));
  EXPECT_EQ(all.Held(), 1u);
  // Discarded events are gone for good: the flush that follows finds nothing, and the recorder
  // stays at 5 events.
  all.Discard();
  all.Flush();
  EXPECT_EQ(rec->Events().size(), 5u);
}

TEST_F(AgentTurnsTest, ARepairedAttemptsHeldEventsAreDiscardedTheAcceptedOnesFlushed) {
  struct Case {
    bool requires_reasoning;
    bool fallback;
    std::vector<std::string> texts;  // text events that reach the sink
  };
  for (const Case& c : std::vector<Case>{
           {true, false, {"answer"}},              // the refused attempt's text never shows
           {true, true, {"partial", "answer"}},    // a fallback means no deferral
           {false, false, {"partial", "answer"}},  // nothing required: no deferral
       }) {
    rec_ = std::make_shared<event::testing::Recorder>();
    prov_ =
        c.requires_reasoning ? std::make_shared<ReasoningProvider>(c.fallback) : std::make_shared<ScriptedProvider>();
    AgentOptions o;
    o.max_output_tokens = 64000;
    auto a = Make(o);
    // The text comes before the refusal, so the failed attempt has something to hold or to leak.
    // No reasoning is sent, so a deferring sink still holds it when the refusal arrives.
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("partial"), outputLimitRefusal(64000, 32000)}});
    Final("answer");
    ASSERT_FALSE(a->Run(Background(), "hi"));
    std::vector<std::string> texts;
    for (const event::Event& e : Of(event::Kind::kText)) texts.push_back(e.text);
    EXPECT_EQ(texts, c.texts) << c.requires_reasoning << c.fallback;
  }
  // A failure that ends the sampling flushes what the attempt held.
  rec_ = std::make_shared<event::testing::Recorder>();
  prov_ = std::make_shared<ReasoningProvider>(false);
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("partial"), provider::ErrorChunk(Error::New("boom"))}});
  // This error cannot be repaired, so no later attempt will replace the partial text. It is
  // flushed, and the user sees what had arrived before the failure.
  EXPECT_TRUE(Make()->Run(Background(), "hi"));
  EXPECT_EQ(Of(event::Kind::kText).size(), 1u);
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

TEST_F(AgentTurnsTest, ToolsReceiveTheLanguagePreferences) {
  std::string response, reasoning;
  // The hook reads the preferences from the context given to the tool, which is how tools learn
  // them without knowing the agent's options.
  tools_->Add(std::make_shared<HookTool>("look", [&](const Context& ctx) {
    response = ResponseLanguageFromContext(ctx);
    reasoning = ReasoningLanguageFromContext(ctx);
  }));
  AgentOptions o;
  // Spaces around the name and its letter case do not matter: " Chinese " becomes "zh" and
  // "english" becomes "en".
  o.response_language = " Chinese ";
  o.reasoning_language = "english";
  auto a = Make(o);
  EXPECT_TRUE(a->HostProgressSignatures().empty());
  ToolRound("c1", "look");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "look"));
  EXPECT_EQ(response, "zh");
  EXPECT_EQ(reasoning, "en");
  // The turn input carries both blocks, reasoning first.
  const std::string input = prov_->Requests()[0].messages.back().content;
  // The user's own words come last, after the two blocks and separated by blank lines.
  EXPECT_EQ(input, ReasoningLanguageBlock("en") + "\n\n" + ResponseLanguageBlock("zh") + "\n\nlook");
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

// A tool with a long answer.
class ChattyTool : public FakeTool {
 public:
  ChattyTool() : FakeTool("grep", kObjectSchema) {}
  // One-byte characters keep the byte counts in the checks exact.
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string(100000, 'g'); }
};

TEST_F(AgentTurnsTest, ALongToolResultIsBoundedForTheModelAndKeptWhole) {
  tools_->Add(std::make_shared<ChattyTool>());
  auto a = Make();
  ToolRound("c1", "grep");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "search"));
  const std::vector<provider::Request> reqs = prov_->Requests();
  const provider::Message& sent = reqs[1].messages.back();
  EXPECT_EQ(sent.role, "tool");
  EXPECT_LT(sent.content.size(), 32768u);
  // The cut names the tool, the call and a reference to the stored result, so the model can tell
  // which output was shortened.
  EXPECT_NE(sent.content.find("…[truncated tool=grep call_id=c1 result_ref=tr-"), std::string::npos);
  provider::Message stored = a->Session()->Snapshot()[2];
  // The session keeps the whole output next to the shortened content, so bounding the request
  // loses no data.
  EXPECT_EQ(stored.raw_content, std::string(100000, 'g'));
  auto results = Of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].tool.truncated);
  // Front ends get the same shortened text as the model, with the truncated flag set.
  EXPECT_EQ(results[0].tool.output, sent.content);
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  // 100000 - 89000 leaves 11000 bytes of the original in the message, well under the bound checked
  // above.
  EXPECT_EQ(notices[0].text, "tool output truncated: 89000 of 100000 bytes elided");
}

}  // namespace
}  // namespace tw::agent

namespace tw::agent {
namespace {

TEST_F(AgentTurnsTest, AnEmptyAnswerInTheGraceRoundPausesWithoutARetry) {
  tools_->Add(std::make_shared<HookTool>("look"));
  AgentOptions o;
  // One round is allowed, so the second request is already the grace round.
  o.max_steps = 1;
  auto a = Make(o);
  ToolRound("c1", "look");
  // Reasoning without any text counts as an empty answer. In the grace round it must not lead to
  // another request, as the limit is already spent; the turn pauses after two requests.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Reasoning("thinking"), ScriptedProvider::Usage(1, 0, "stop")}});
  Error err = a->Run(Background(), "look");
  EXPECT_TRUE(isToolLoopPause(err)) << err.Message();
  EXPECT_EQ(prov_->Requests().size(), 2u);
  for (const event::Event& e : Notices()) EXPECT_NE(e.code, "empty_final");
}

}  // namespace
}  // namespace tw::agent
