/*
 * Pins down the token estimates, window limits, output admission, fold planning and summary
 * requests of an agent by comparing them with hand-computed numbers. Each test builds agents
 * through the fixture, which wires a scripted provider, a fake clock and an event recorder, so
 * results can be read back as return values, recorded requests or recorded events. Most numbers
 * rest on one chain: request bytes become estimated tokens, the estimate is set against the window
 * less its reserve, and what remains decides clipping, folding or refusal. Learned output budgets
 * live in a cache shared by the whole process, so the fixture empties it around each test. The
 * tests that block in a summary use a second thread or a real-time budget to end it.
 */
#include "agent/context_budget.h"

#include <thread>

#include "agent/agent.h"
#include "agent/usage_accounting.h"
#include "base/clock.h"
#include "event/recorder_for_test.h"
#include "extension/runtime.h"
#include "gtest/gtest.h"
#include "provider/limit_errors.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// A scripted model that states its context budget policy.
class PolicyProvider : public ScriptedProvider, public provider::ContextBudgetPolicyProvider {
 public:
  // The policy is fixed at construction, so the admission cases vary the window and limit modes
  // through the struct they pass in here.
  explicit PolicyProvider(provider::ContextBudgetPolicy p, std::string name = "scripted")
      : ScriptedProvider(std::move(name)), policy_(p) {}
  provider::ContextBudgetPolicy ContextBudgetPolicy() const override { return policy_; }

 private:
  provider::ContextBudgetPolicy policy_;
};

// Fields not named here keep their defaults. Tests that need a local-only message or reasoning
// text set it on the returned value.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The sizes matter to the byte counts below: the name "read" is 4 bytes and the arguments are 12.
// With a two-character id such as "c1" the call carries 2 + 4 + 12 = 18 bytes of text.
provider::Message ToolCallMsg(std::string id) {
  provider::Message m = Msg("assistant", "");
  provider::ToolCall c;
  c.id = id;
  c.name = "read";
  c.arguments = "{\"path\":\"a\"}";
  m.tool_calls.push_back(c);
  return m;
}

// The id must be the one given to ToolCallMsg, so that the two form an assistant call with its
// result, a pair that folds and prefixes may not split.
provider::Message ToolResult(std::string id, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "read";
  return m;
}

// A request of one user message whose shape is exactly `bytes` request bytes.
provider::Request RequestOfBytes(int64_t bytes) {
  // The 8 bytes taken off are the fixed 4 per message and the 4 of the role "user"; 10000
  // requested bytes therefore mean 9992 bytes of content. The argument must be at least 8, because
  // a negative difference would turn into a huge size_t.
  provider::Request r;
  r.messages = provider::MessageList({Msg("user", std::string(static_cast<size_t>(bytes - 8), 'x'))});
  return r;
}

class ContextBudgetTest : public ::testing::Test {
 protected:
  // Agents in different tests may share a provider name and model, hence a cache key. Without the
  // reset a budget learned in one test would cap the admissions of the next.
  void SetUp() override { resetLearnedOutputBudgetCacheForTesting(); }
  void TearDown() override { resetLearnedOutputBudgetCacheForTesting(); }

  // Each call gets a new session but shares the tools, the recorder and, unless one is passed, the
  // provider. Events of several agents in one test therefore land in the same list. The fake clock
  // is filled in just when the options name none, which lets a test ask for the real one.
  std::shared_ptr<Agent> Make(AgentOptions o = {}, std::shared_ptr<provider::Provider> prov = nullptr) {
    if (!o.clock) o.clock = &clock_;
    return Agent::New(prov ? prov : prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  // Reads whatever recorder rec_ points to at the time of the call, so after a test swaps the
  // recorder the earlier events are no longer counted.
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// ---------------------------------------------------------------------------
// Estimates and calibration.

TEST_F(ContextBudgetTest, EstimatesCalibrateToTheReportedPromptTokens) {
  auto a = Make();
  EXPECT_EQ(a->estimatedRequestTokens(provider::Request{}), 0);
  // Without a calibration the estimate is a quarter token a byte: 10000 / 4 = 2500.
  EXPECT_EQ(a->estimatedRequestTokens(RequestOfBytes(10000)), 2500);

  // 3000 tokens for 10000 bytes is a ratio of 0.3, so a request of twice the size is estimated at
  // 20000 × 0.3 = 6000 instead of 5000.
  a->setPromptTokenCalibration(3000, a->requestCalibrationShapeOf(RequestOfBytes(10000)));
  EXPECT_EQ(a->estimatedRequestTokens(RequestOfBytes(20000)), 6000);

  // Ratios of 2.0 or more and 0.05 or less are not used.
  for (int64_t reported : {20000, 500}) {
    // The two reports sit exactly on the limits: 20000 / 10000 = 2.0 and 500 / 10000 = 0.05. Both
    // are refused, and the estimate falls back to 20000 / 4 = 5000.
    promptTokenCalibration cal{reported, 10000, 0, 0, 0};
    EXPECT_FALSE(calibratedPromptTokensWith(&cal, {20000, 0, 0, 0}).has_value()) << reported;
    EXPECT_EQ(estimatedShapeTokensWith(&cal, {20000, 0, 0, 0}), 5000) << reported;
  }

  // A larger share of CJK text than the sample adds a quarter token per excess byte.
  promptTokenCalibration ascii{3000, 10000, 0, 0, 0};
  // The sample held no CJK text, so the 3000 CJK bytes here are all excess. The other 7000 bytes
  // are charged at 0.3, giving 2100, and the excess at a quarter, giving 750.
  EXPECT_EQ(estimatedShapeTokensWith(&ascii, {10000, 0, 1000, 3000}), 2100 + 750);
}

TEST_F(ContextBudgetTest, SuspectlyLowReportsAreNotLearnedButNoted) {
  auto a = Make();
  // About 25000 tokens would be expected for 100000 bytes. A report of 600 suggests that the
  // server cut the prompt, and learning it would shrink all later estimates by a factor of about
  // 40.
  a->setPromptTokenCalibration(600, a->requestCalibrationShapeOf(RequestOfBytes(100000)));
  EXPECT_EQ(a->estimatedRequestTokens(RequestOfBytes(100000)), 25000);
  auto notices = Of(event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "prompt_truncated_by_server");
  EXPECT_EQ(notices[0].detail, "accepted_prompt_tokens=600");

  // Below the 8,192-byte floor the same report is learned; no second notice.
  a->setPromptTokenCalibration(600, a->requestCalibrationShapeOf(RequestOfBytes(5000)));
  // 600 / 5000 is 0.12, inside the usable range, so the calibrated estimate gives back the
  // reported figure.
  EXPECT_EQ(a->estimatedRequestTokens(RequestOfBytes(5000)), 600);
  // This report is lower still per byte than the first one, yet the number of notices stays at
  // one: the user is not told the same thing again.
  a->setPromptTokenCalibration(600, a->requestCalibrationShapeOf(RequestOfBytes(200000)));
  EXPECT_EQ(Of(event::Kind::kNotice).size(), 1u);
}

TEST_F(ContextBudgetTest, ShapeCountsWhatAProviderSees) {
  provider::Message local = Msg("user", "hidden");
  local.local_only = true;
  provider::Message plain = Msg("assistant", "ab");
  plain.reasoning_content = "thinking";
  provider::Message calling = ToolCallMsg("c1");
  calling.reasoning_content = "thinking";
  auto shape = [](bool replays, std::vector<provider::Message> ms) {
    return requestCalibrationShapeWithPolicy(replays, false, provider::MessageList(std::move(ms)), {});
  };
  // A local-only message is not sent to the provider, so not even its fixed overhead is counted.
  EXPECT_EQ(shape(false, {local}).requestChars, 0);
  // 4 bytes of overhead, 9 for the role "assistant" and 2 of content. The reasoning adds its 8
  // bytes in the next check, where the provider replays it.
  EXPECT_EQ(shape(false, {plain}).requestChars, 4 + 9 + 2);
  EXPECT_EQ(shape(true, {plain}).requestChars, 4 + 9 + 2 + 8);
  // A message with tool calls counts its 8 reasoning bytes even when replay is off. The rest is 4
  // + 9 for the message, then 8 of overhead for the call, 2 for its id, 4 for its name and 12 for
  // its arguments, 47 in all.
  EXPECT_EQ(shape(false, {calling}).requestChars, 4 + 9 + 8 + 8 + 2 + 4 + 12);
  EXPECT_EQ(shape(false, {calling}).compactChars, 4 + 12);
  // Each of the two characters takes 3 bytes in UTF-8, hence 2 runes and 6 bytes; the ASCII
  // letters stay out of both figures.
  requestCalibrationShape cjk = shape(false, {Msg("user", "中文ab")});
  EXPECT_EQ(cjk.cjkRunes, 2);
  EXPECT_EQ(cjk.cjkBytes, 6);
}

TEST_F(ContextBudgetTest, MessageEstimates) {
  EXPECT_EQ(estimateTextTokens("abc"), 3);
  EXPECT_EQ(estimateTextTokens("中文中文"), 4);
  // Bytes that are not valid UTF-8 count one token each, so broken text still has a size.
  EXPECT_EQ(estimateTextTokens("\xff\xfe"), 2);
  // Even an empty message costs 4 tokens, while a local-only one below costs nothing.
  EXPECT_EQ(estimateMessagesTokens({provider::Message{}}), 4);
  provider::Message local = Msg("user", "abc");
  local.local_only = true;
  EXPECT_EQ(estimateMessagesTokens({local}), 0);
  EXPECT_EQ(estimateMessagesTokens({ToolCallMsg("c1")}), 4 + 8 + 2 + 4 + 12);  // the role is not counted
}

// ---------------------------------------------------------------------------
// Thresholds.

TEST_F(ContextBudgetTest, ThresholdsFollowTheEffectiveWindow) {
  AgentOptions o;
  o.context_window = 200000;
  auto a = Make(o);
  // The learned window is smaller than the configured 200000 and takes its place, so the figures
  // below are computed from 100000.
  a->learnContextBudget(100000, 0, false);
  EXPECT_EQ(a->effectiveContextWindow(), 100000);
  EXPECT_EQ(a->compactTrigger(), 80000);
  // 256 tokens are held back from the window: 100000 − 256 = 99744.
  EXPECT_EQ(a->hardInputCeiling(), 99744);
  EXPECT_EQ(a->recentTailBudget(), 16000);
  EXPECT_EQ(a->summaryOutputBudget(), 8192);
  // The limit is the window less the summary's output and a margin of 5 %: 100000 − 8192 − 5000 =
  // 86808. The second value tells whether there is a limit at all.
  EXPECT_EQ(a->safeSummaryPromptTokenLimit(), std::make_pair(int64_t{86808}, true));

  auto none = Make();
  // Zero stands for no threshold here, not for one that is reached at once. The summary still gets
  // an output budget although there is no window to derive it from.
  EXPECT_EQ(none->compactTrigger(), 0);
  EXPECT_EQ(none->hardInputCeiling(), 0);
  EXPECT_EQ(none->recentTailBudget(), 1);
  EXPECT_EQ(none->summaryOutputBudget(), 8192);
  EXPECT_FALSE(none->safeSummaryPromptTokenLimit().second);

  AgentOptions live;
  live.context_window = 1000;
  // A ratio that makes no sense is replaced by the default of 0.8, so a bad live setting yields
  // 800 and not a negative trigger.
  live.compact_ratio_source = [] { return -1.0; };
  EXPECT_EQ(Make(live)->compactTrigger(), 800);
  AgentOptions ablated;
  ablated.context_window = 1000;
  ablated.compact_ratio = 0.7;
  // The ablation overrides the configured ratio: 1000 × 0.5 = 500, where 0.7 would have given 700.
  ablated.ablation = ablation::Set::Of({"compaction"});
  EXPECT_EQ(Make(ablated)->compactTrigger(), 500);
  EXPECT_EQ((compactionThreshold{0.7, nullptr}).ratio(), 0.7);
  // A live source wins whatever it returns, even 0. Judging the value is left to the code that
  // uses the ratio.
  EXPECT_EQ((compactionThreshold{0.7, [] { return 0.0; }}).ratio(), 0.0);
  AgentOptions tiny;
  // With a window of 1 the plain arithmetic would give 0 for the trigger and a negative ceiling.
  // Both are held at 1, because 0 already means that there is no window.
  tiny.context_window = 1;
  auto t = Make(tiny);
  EXPECT_EQ(t->compactTrigger(), 1);
  EXPECT_EQ(t->hardInputCeiling(), 1);
  // A quarter of the window, kept within 512 and 8192: 1000 gives 250 and is raised to 512, 20000
  // gives 5000, and 200000 gives 50000 and is cut to 8192.
  for (auto [window, want] : std::vector<std::pair<int64_t, int64_t>>{{1000, 512}, {20000, 5000}, {200000, 8192}}) {
    AgentOptions w;
    w.context_window = window;
    EXPECT_EQ(Make(w)->summaryOutputBudget(), want) << window;
  }
}

// ---------------------------------------------------------------------------
// Admission.

TEST_F(ContextBudgetTest, AdmissionReserve) {
  // Integer division drops the fraction: 200000 / 128 is 1562.5. The next two calls hit the
  // bounds, since 20000 / 128 is 156 and 2000000 / 128 is 15625.
  EXPECT_EQ(admissionReserve(200000), 1562);
  EXPECT_EQ(admissionReserve(20000), 256);
  EXPECT_EQ(admissionReserve(2000000), 8192);
  EXPECT_EQ(admissionReserve(0), 8192);
}

TEST_F(ContextBudgetTest, SharedWindowClipsOrRefusesTheOutput) {
  using provider::ContextWindowMode;
  using provider::OutputLimitMode;
  struct Case {
    ContextWindowMode window;
    OutputLimitMode limit;
    int64_t prompt_bytes;
    int64_t max_tokens;
    int64_t want_max;  // -2: refused
    std::string recovery;
  };
  // At four bytes a token this is a prompt of 120000 tokens. A window of 128000 less the reserve
  // of 1000 then leaves 7000 for the output, far below the automatic 32000.
  const int64_t prompt120k = 480000;
  // The modes decide what becomes of the 7000 that remain. A provider that takes no limit is
  // clipped in the record but gets no max_tokens, and an independent window does not charge the
  // prompt against the output. A prompt of 127000 plus the reserve fills the window exactly and is
  // refused. With 10000 prompt tokens the full 32000 fit, so the field is written just under
  // kAlways. A negative max_tokens rules out a clip, so the request is refused.
  for (const Case& c : std::vector<Case>{
           {ContextWindowMode::kShared, OutputLimitMode::kOmitWhenSafe, prompt120k, 0, 7000, "proactive_clip"},
           {ContextWindowMode::kShared, OutputLimitMode::kUnsupported, prompt120k, 0, 0, "proactive_clip"},
           {ContextWindowMode::kIndependent, OutputLimitMode::kOmitWhenSafe, prompt120k, 0, 0, "none"},
           {ContextWindowMode::kShared, OutputLimitMode::kOmitWhenSafe, 4 * 127000, 0, -2, "none"},
           {ContextWindowMode::kShared, OutputLimitMode::kOmitWhenSafe, 40000, 0, 0, "none"},
           {ContextWindowMode::kShared, OutputLimitMode::kAlways, 40000, 0, 32000, "none"},
           {ContextWindowMode::kShared, OutputLimitMode::kOmitWhenSafe, prompt120k, -1, -2, "none"},
       }) {
    provider::ContextBudgetPolicy p;
    p.window_mode = c.window;
    p.limit_mode = c.limit;
    p.auto_output_tokens = 32000;
    AgentOptions o;
    o.context_window = 128000;
    auto a = Make(o, std::make_shared<PolicyProvider>(p));
    provider::Request req = RequestOfBytes(c.prompt_bytes);
    req.max_tokens = c.max_tokens;
    Error err = a->applyAdmissionToRequest(&req);
    contextAdmission adm = a->lastAdmission();
    // The marker is -2 because 0 and -1 are real values of max_tokens with meanings of their own.
    if (c.want_max == -2) {
      EXPECT_TRUE(Is(err, errContextExceedsProviderLimit)) << err.Message();
      // A refusal leaves the request as the caller built it.
      EXPECT_EQ(req.max_tokens, c.max_tokens);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(req.max_tokens, c.want_max) << provider::String(c.limit);
    }
    EXPECT_EQ(adm.LastRecovery, c.recovery);
    // 128000 / 128 = 1000, the same for each case, whether the window is shared or not and whether
    // the request was admitted or refused.
    EXPECT_EQ(adm.ReserveTokens, 1000);
  }
  provider::ContextBudgetPolicy p{ContextWindowMode::kShared, 32000, 0, OutputLimitMode::kOmitWhenSafe};
  AgentOptions o;
  o.context_window = 128000;
  auto a = Make(o, std::make_shared<PolicyProvider>(p));
  provider::Request req = RequestOfBytes(prompt120k);
  ASSERT_FALSE(a->applyAdmissionToRequest(&req));
  contextAdmission adm = a->lastAdmission();
  EXPECT_EQ(adm.PromptTokens, 120000);
  EXPECT_EQ(adm.PhysicalRemaining, 7000);
  EXPECT_TRUE(adm.Clipped);
  EXPECT_TRUE(adm.ApplyMaxTokens);
  EXPECT_EQ(adm.Source, "official");
  req = RequestOfBytes(4 * 127000);
  // The same prompt was refused with recovery "none" in the table, on a new agent. This agent has
  // clipped before, so the record still shows that earlier recovery.
  Error err = a->applyAdmissionToRequest(&req);
  EXPECT_NE(err.Message().find("leaves no shared-window output budget"), std::string::npos) << err.Message();
  EXPECT_EQ(a->lastAdmission().LastRecovery, "proactive_clip");  // carried until a recovery changes it
}

TEST_F(ContextBudgetTest, LearnedLimitsCapLaterAdmissionsAndOutliveTheAgent) {
  AgentOptions o;
  o.context_window = 200000;
  o.model_ref = "scripted/m1";
  auto a = Make(o);
  // The budget goes both to this agent and to the process-wide cache under the provider and model,
  // which is how agent b can find it later.
  a->learnOutputBudget(16000);
  provider::Request req = RequestOfBytes(1000);
  ASSERT_FALSE(a->applyAdmissionToRequest(&req));
  EXPECT_EQ(a->lastAdmission().AutoOutputTokens, 16000);
  EXPECT_EQ(a->lastAdmission().MaxOutputTokens, 16000);
  a->learnOutputBudget(20000);  // only ever shrinks
  EXPECT_EQ(a->learnedCompletionBudget(), 16000);

  // Cache entries last a day, so after 23 hours a new agent for the same model still starts with
  // the learned budget.
  clock_.Advance(std::chrono::hours(23));
  auto b = Make(o);
  EXPECT_EQ(b->learnedCompletionBudget(), 16000);
  ASSERT_FALSE(b->applyAdmissionToRequest(&req));
  EXPECT_EQ(b->lastAdmission().MaxOutputTokens, 16000);
  AgentOptions other = o;
  // The model is part of the cache key, so another model of the same provider learns nothing from
  // this one.
  other.model_ref = "scripted/m2";
  EXPECT_EQ(Make(other)->learnedCompletionBudget(), 0);
  // 25 hours have now passed since the budget was stored. The read by agent b at 23 hours did not
  // prolong the entry.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(Make(o)->learnedCompletionBudget(), 0);

  // A learned window below the configured one is the admission's source.
  a->learnContextBudget(100000, 0, false);
  // The agent was configured with 200000; the smaller observed window replaces it and is named as
  // the source.
  ASSERT_FALSE(a->applyAdmissionToRequest(&req));
  EXPECT_EQ(a->lastAdmission().Source, "learned");
  EXPECT_EQ(a->lastAdmission().WindowTokens, 100000);
  EXPECT_EQ(a->lastAdmission().WindowMode, "shared");  // an observed window makes an unknown mode shared
}

// ---------------------------------------------------------------------------
// Fold plan.

TEST_F(ContextBudgetTest, FoldPlan) {
  auto a = Make();
  // No window is configured, so there is no budget for a kept tail: the fold runs from behind the
  // system message to the end of the list.
  std::vector<provider::Message> two{Msg("system", "s"), Msg("user", "u")};
  auto p = a->planCompaction(two, 1, false);
  EXPECT_EQ(p.start, 1);
  EXPECT_EQ(p.end, 2);
  EXPECT_TRUE(p.ok);
  EXPECT_FALSE(a->planCompaction(two, 2, false).ok);

  // A learned window alone does not bound the plan.
  a->learnContextBudget(120000, 0, false);
  EXPECT_EQ(a->compactTrigger(), 96000);
  EXPECT_EQ(a->planCompaction(two, 1, false).end, 2);

  AgentOptions o;
  o.context_window = 1000;  // tail budget 160 tokens
  auto w = Make(o);
  // Even at a quarter token a byte this text is 500 tokens, more than the whole tail budget of
  // 160, so one such message cannot be part of the tail.
  std::string big(2000, 'x');
  std::vector<provider::Message> ms{Msg("system", "s"),  Msg("user", big),  Msg("assistant", big),
                                    Msg("user", "next"), ToolCallMsg("c1"), ToolResult("c1", "ok")};
  p = w->planCompaction(ms, 1, false);
  EXPECT_EQ(p.start, 1);
  EXPECT_EQ(p.end, 3);  // the tail starts at the small user message
  // A tail that would begin with a tool result takes its assistant message.
  EXPECT_EQ(tailStart(ms, 1, 0, 0, 0.25), 4);
  // When that reaches the start the fold is empty.
  std::vector<provider::Message> only{Msg("system", "s"), ToolCallMsg("c1"), ToolResult("c1", "ok")};
  EXPECT_EQ(tailStart(only, 1, 0, 0, 0.25), 1);
  p = w->planCompaction(only, 1, false);
  EXPECT_FALSE(p.ok);
}

TEST_F(ContextBudgetTest, UnitsAndTheRunningTurn) {
  std::vector<provider::Message> ms{Msg("user", "go")};
  for (int i = 0; i < 5; ++i) {
    ms.push_back(ToolCallMsg("c" + std::to_string(i)));
    ms.push_back(ToolResult("c" + std::to_string(i), "r"));
  }
  // The user message is one unit and each call with its result is another: 1 + 5 = 6 units over 11
  // messages. Folding by units keeps a call and its result on the same side.
  std::vector<extractMessageSpan> units = extractMessageUnits(ms);
  ASSERT_EQ(units.size(), 6u);
  EXPECT_EQ(units[1], (extractMessageSpan{1, 3}));
  EXPECT_EQ(activeTurnFoldBoundary(ms, 0, 5), 0);   // two units: the fold stops before the turn
  // The tool units begin at 1, 3, 5, 7 and 9. Keeping the newest two puts the boundary at 7,
  // before a call and not before a result.
  EXPECT_EQ(activeTurnFoldBoundary(ms, 0, 11), 7);  // five units: the newest two stay
}

TEST_F(ContextBudgetTest, SummaryRecognition) {
  EXPECT_TRUE(isCompactionSummary(Msg("user", "\n  <compaction-summary>x")));
  // Newlines and spaces are skipped before the tag, a tab is not. The role counts as well, so an
  // assistant that quotes the tag is not taken for a summary.
  EXPECT_FALSE(isCompactionSummary(Msg("user", "\t<compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(Msg("assistant", "<compaction-summary>x")));
}

// ---------------------------------------------------------------------------
// Runs and errors.

TEST_F(ContextBudgetTest, LadderAndErrorClassification) {
  provider::ContextLimitError with_prompt;
  with_prompt.prompt_tokens = 9000;
  summaryLadder l = newSummaryLadder(1);
  EXPECT_TRUE(l.next());
  std::vector<bool> grants;
  // An overflow that reports its prompt size is granted three more tries and the fourth is
  // refused, which keeps the fold loop finite. One that reports no size switches to the slim
  // request at once.
  for (int i = 0; i < 4; ++i) grants.push_back(l.absorbOverflow(with_prompt.ToError()));
  EXPECT_EQ(grants, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(l.slim);
  EXPECT_EQ(l.attempts, 3);
  summaryLadder bare = newSummaryLadder(1);
  EXPECT_TRUE(bare.absorbOverflow(provider::ContextLimitError{}.ToError()));
  EXPECT_TRUE(bare.slim);
  // Just a context overflow earns another try; other errors end the loop.
  EXPECT_FALSE(newSummaryLadder(1).absorbOverflow(Error::New("other")));

  // Both causes are in the chain, and the empty summary decides the code.
  Error both = Errorf("%w: %w", errSummaryEmpty, errCheckpointCandidateRejected);
  EXPECT_EQ(AsSummaryError(summaryError(both))->Code, "summary_empty");
  EXPECT_EQ(AsSummaryError(summaryError(Errorf("%w: x", errCompressConversationChanged)))->Code,
            "summary_context_changed");
  // A cancellation comes back as the same error, with no summary code, so callers can tell it from
  // a failed summary.
  EXPECT_TRUE(summaryError(kErrCanceled).SameAs(kErrCanceled));
  EXPECT_EQ(errSummaryBudgetExceeded.Message(), "summary_budget_exceeded");
  Error persisted = makeCompactionPersistenceError(Error::New("disk full"));
  // The summary is already installed when this error arises, so it must not be relabelled as a
  // provider failure. An unknown error, as in the next check, does get that label.
  EXPECT_TRUE(summaryRequestError(Background(), persisted).SameAs(persisted));
  EXPECT_EQ(AsSummaryError(summaryRequestError(Background(), Error::New("boom")))->Code, "summary_provider_error");
}

TEST_F(ContextBudgetTest, NestedRunsShareTheOuterWorkContext) {
  auto a = Make();
  auto [work, finish] = a->beginCompactionRun(Background());
  ASSERT_NE(currentCompactionRun(work), nullptr);
  auto [inner, inner_finish] = a->beginCompactionRun(work);
  EXPECT_TRUE(inner.SameAs(work));
  // The inner finish hands the error back untouched and does not end the shared context. Mapping a
  // deadline and closing the run belong to the outer finish.
  EXPECT_TRUE(inner_finish(kErrDeadlineExceeded).SameAs(kErrDeadlineExceeded));
  EXPECT_FALSE(work.Done());
  EXPECT_FALSE(finish(Error()));
  EXPECT_TRUE(work.Done());  // the outer finish ends the run
}

TEST_F(ContextBudgetTest, BudgetExpiryIsASummaryErrorAndCancellationIsNot) {
  AgentOptions o;
  // The budget has to run out while summarize blocks this thread, and nothing could advance the
  // fake clock meanwhile.
  o.clock = &RealClock();
  auto a = Make(o);
  a->setCompactionBudgetForTesting(std::chrono::milliseconds(50));
  // The stream stays open after its first chunk, so the summary can end just by the budget, and
  // the partial text must not pass for a result.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("partial")}, /*hold=*/true});
  auto [work, finish] = a->beginCompactionRun(Background());
  Agent::summaryOutcome s = a->summarize(work, {Msg("user", "hello")}, "");
  Error err = finish(s.err);
  ASSERT_NE(AsSummaryError(err), nullptr) << err.Message();
  EXPECT_EQ(AsSummaryError(err)->Code, "summary_budget_exceeded");

  // A long budget leaves the cancellation as the one thing that can end the second run in
  // practice.
  a->setCompactionBudgetForTesting(std::chrono::seconds(300));
  // This script holds as well, so the second run blocks until it is cancelled even if the first
  // script was left unused in the queue.
  prov_->Enqueue(ProviderScript{{}, /*hold=*/true});
  auto [user, cancel] = WithCancel(Background());
  auto [work2, finish2] = a->beginCompactionRun(user);
  // Under load the budget may end before the first request reached the model.
  const size_t before = prov_->Requests().size();
  // Waits for a request beyond those already recorded, so the cancellation meets a running stream
  // and not a summary that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    while (prov_->Requests().size() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  s = a->summarize(work2, {Msg("user", "hello")}, "");
  canceller.join();
  err = finish2(s.err);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(AsSummaryError(err), nullptr);
}

TEST_F(ContextBudgetTest, ADrainedRuntimeGenerationCancelsTheSummaryAndReleasesItsRegistration) {
  std::shared_ptr<extension::RuntimeOwner> owner = extension::NewRuntimeOwner();
  owner->gate->Publish(2);
  auto a = Make();
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("par")}, /*hold=*/true});
  // summarize blocks the main thread, so the drain has to come from another one.
  std::thread drain([&] {
    // The model holds the stream once it has the request; the registration came before.
    while (prov_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One registration exists while the stream runs. Draining generation 2 cancels it, and the
    // main thread then sees the summary fail.
    EXPECT_EQ(owner->host_streams->Len(), 1u);
    owner->host_streams->Drain(2);
  });
  Agent::summaryOutcome s = a->summarize(extension::WithRuntimeOwner(Background(), owner), {Msg("user", "x")}, "");
  drain.join();
  EXPECT_TRUE(s.err);
  EXPECT_EQ(owner->host_streams->Len(), 0u);

  // After the new generation is published a summary runs through again. The count of 0 at the end
  // shows that a success gives up its registration just as the cancelled run did.
  owner->gate->Publish(3);
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("done"), provider::DoneChunk()}});
  s = a->summarize(extension::WithRuntimeOwner(Background(), owner), {Msg("user", "x")}, "");
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(owner->host_streams->Len(), 0u);
}

TEST_F(ContextBudgetTest, GateSerialisesAndHonoursTheContext) {
  auto a = Make();
  compactionGate& g = a->compactionRunMu();
  // The gate is now held, so the second acquire below cannot succeed, and the cancellation is its
  // way out.
  ASSERT_FALSE(g.acquire(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // The result does not depend on whether the cancel comes before or during the wait. A failed
  // acquire does not own the gate, so there is one Unlock for the first holder and none for this
  // call.
  EXPECT_TRUE(Is(g.acquire(ctx), kErrCanceled));
  t.join();
  g.Unlock();
  // Succeeds just if the abandoned wait left nothing behind in the gate.
  EXPECT_FALSE(g.acquire(Background()));
  g.Unlock();
}

TEST_F(ContextBudgetTest, SafeSummaryPrefix) {
  std::vector<provider::Message> ms{Msg("system", "s")};
  for (int i = 0; i < 20; ++i) {
    ms.push_back(ToolCallMsg("c" + std::to_string(i)));
    ms.push_back(ToolResult("c" + std::to_string(i), std::string(2000, 'x')));
  }
  auto none = Make();
  // The list has 1 + 40 = 41 messages, and without a window there is no limit, so the whole of it
  // may be summarised.
  EXPECT_EQ(none->maximumSafeSummaryPrefixEnd(ms, 1, 41, ""), 41);
  AgentOptions small;
  small.context_window = 600;  // limit 600 - 512 - 256 < 1
  EXPECT_EQ(Make(small)->maximumSafeSummaryPrefixEnd(ms, 1, 41, ""), 1);
  AgentOptions o;
  // The limit is 12000 less 3000 of output and a margin of 600, that is 8400. The tool results
  // alone are 40000 bytes or 10000 tokens, so the prefix must end before the list does.
  o.context_window = 12000;
  auto a = Make(o);
  int end = a->maximumSafeSummaryPrefixEnd(ms, 1, 41, "");
  EXPECT_GT(end, 1);
  EXPECT_LT(end, 41);
  EXPECT_NE(ms[static_cast<size_t>(end)].role, "tool");
  // The same answer as measuring the summary request of every prefix.
  provider::Message cjk = Msg("user", "中文的内容");
  // Index 5 lies between two call and result pairs. The CJK text is priced differently from the
  // rest, so the estimate of a prefix is no longer simply proportional to its bytes.
  ms.insert(ms.begin() + 5, cjk);
  a->setPromptTokenCalibration(900, a->requestCalibrationShapeOf(RequestOfBytes(4000)));
  for (int64_t window : {9000, 12000, 20000}) {
    AgentOptions w;
    w.context_window = window;
    w.system_prompt = "You help.";
    auto b = Make(w);
    b->setPromptTokenCalibration(900, b->requestCalibrationShapeOf(RequestOfBytes(4000)));
    int64_t limit = b->safeSummaryPromptTokenLimit().first;
    // Starting at 2 means starting on a tool result, which the search must accept as a beginning
    // although it may not stop in front of one.
    for (int lo : {1, 2}) {
      // The slow reference: each prefix is built into a full summary request, so the system
      // prompt, tools, instruction and focus are measured too. The longest one that fits is then
      // moved back from any tool result that would follow it.
      int want = lo;
      for (int e = lo + 1; e <= 42; ++e) {
        std::vector<provider::Message> part(ms.begin() + lo, ms.begin() + e);
        if (b->estimatedRequestTokens(b->summaryRequest(part, "f")) <= limit) want = e;
      }
      while (lo < want && want < 42 && ms[static_cast<size_t>(want)].role == "tool") --want;
      EXPECT_EQ(b->maximumSafeSummaryPrefixEnd(ms, lo, 42, "f"), want) << window << " " << lo;
    }
  }
  // Takes the inserted message out again, because end was computed on the list without it.
  ms.erase(ms.begin() + 5);
  std::vector<provider::Message> fold(ms.begin() + 1, ms.begin() + end);
  EXPECT_FALSE(a->validateSafeSummaryRequest(fold, "", false));
  // The calibration has since lowered the ratio to 900 / 4000 = 0.225, but the tool results alone
  // still come to 9000 tokens against a limit of 8400. The shorter fold fitted at the higher ratio
  // and so fits now.
  std::vector<provider::Message> all(ms.begin() + 1, ms.end());
  Error err = a->validateSafeSummaryRequest(all, "", false);
  EXPECT_TRUE(Is(err, errCheckpointCandidateRejected));
  EXPECT_NE(
      err.Message().find("exceeds safe prompt budget (" + std::to_string(a->safeSummaryPromptTokenLimit().first) + ")"),
      std::string::npos)
      << err.Message();
}

// ---------------------------------------------------------------------------
// Summary requests.

TEST_F(ContextBudgetTest, InstructionAndTranscript) {
  // A focus of blanks counts as none, so no empty focus paragraph is appended.
  std::string plain = compactionInstructionWithFocus("   ");
  EXPECT_NEAR(static_cast<double>(plain.size()), 1580, 80);
  EXPECT_TRUE(plain.starts_with("Compact the preceding conversation prefix into a durable resume briefing.\n"));
  EXPECT_TRUE(plain.ends_with(
      "Rules: be terse \xE2\x80\x94 bullet points and fragments, not prose. Preserve identifiers, paths, and numbers "
      "exactly. Merge valid facts from any existing <compaction-summary> and remove facts superseded by later "
      "messages. Do NOT invent anything not present in the messages; if something is unknown, leave it out rather "
      "than guessing. Output only the structured Markdown briefing. Do not call tools. Do not output reasoning."));
  for (const char* h :
       {"## Standing facts & constraints\n", "## Goal\nThe user's request and intent.\n", "## Decisions & rationale\n",
        "## Files & code\n", "## Commands & outcomes\n", "## Errors & fixes\n", "## Pending & next step\n"}) {
    EXPECT_NE(plain.find(std::string("\n\n") + h), std::string::npos) << h;
  }
  EXPECT_EQ(compactionInstructionWithFocus("  keep the API  "),
            plain + "\n\nAdditional focus for this compaction (prioritize keeping this):\nkeep the API");

  EXPECT_EQ(summarizeToolArgs(""), "(no arguments)");
  // Arguments that are not an object have no keys to list, so their size stands in for them.
  EXPECT_EQ(summarizeToolArgs("[1,2]"), "(5 bytes)");
  EXPECT_EQ(summarizeToolArgs("null"), "{} (0 keys)");
  // Keys are sorted, not kept in input order, and the values are left out, which keeps long file
  // contents out of the transcript.
  EXPECT_EQ(summarizeToolArgs(R"({"path":"a","content":"b"})"), "{content, path} (2 keys)");
  EXPECT_EQ(slimToolResult(std::string(2000, 'y')), std::string(2000, 'y'));
  // Exactly 2000 bytes pass unchanged. The first byte beyond is cut and the note added, so the
  // reader of the transcript knows that text is missing.
  EXPECT_EQ(slimToolResult(std::string(2001, 'y')),
            std::string(2000, 'y') + "\n[... tool result truncated for summarization]");

  provider::Message two = Msg("assistant", "");
  two.tool_calls = {ToolCallMsg("a").tool_calls[0], ToolCallMsg("b").tool_calls[0]};
  EXPECT_EQ(renderTranscript({Msg("user", "hi"), two, ToolResult("a", "ok")}),
            "[user]\nhi\n\n[assistant calls read] {path} (1 keys)\n[assistant calls read] {path} (1 keys)\n\n"
            "[tool read result]\nok\n\n");
}

TEST_F(ContextBudgetTest, SummaryRequestBeginsLikeTheOrdinaryRequest) {
  AgentOptions o;
  o.system_prompt = "You are helpful.";
  // The tool definitions go along although the instruction forbids calls: they are part of how an
  // ordinary request begins.
  tools_->Add(std::make_shared<tool::testing::FakeTool>("read"));
  auto a = Make(o);
  provider::Request req = a->summaryRequest({Msg("user", "hello")}, "");
  // The system prompt, the one message to fold and the instruction, which comes last so that
  // everything before it matches the ordinary request.
  ASSERT_EQ(req.messages.size(), 3u);
  EXPECT_EQ(req.messages[0].role, "system");
  EXPECT_EQ(req.messages[0].content, "You are helpful.");
  EXPECT_EQ(req.messages[2].origin, "host");
  EXPECT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.max_tokens, 8192);
  // A list with its own system message keeps it.
  EXPECT_EQ(a->summaryRequest({Msg("system", "own"), Msg("user", "x")}, "").messages[0].content, "own");
  // The slim form gives up that common beginning: it has its own system prompt and no tools, and
  // the conversation becomes text inside a single user message.
  provider::Request slim = a->slimSummaryRequest({Msg("user", "hello")}, "");
  ASSERT_EQ(slim.messages.size(), 2u);
  EXPECT_EQ(slim.messages[0].content, kSlimSummarySystemPrompt);
  EXPECT_TRUE(slim.messages[1].content.starts_with("Conversation transcript to compact:\n\n[user]\nhello\n\n"));
  EXPECT_TRUE(slim.tools.empty());
}

TEST_F(ContextBudgetTest, SummaryRunOutcomes) {
  auto a = Make();
  auto usage = [](std::string finish) {
    provider::Usage u;
    u.prompt_tokens = 100;
    u.completion_tokens = 10;
    u.total_tokens = 110;
    u.finish_reason = std::move(finish);
    return provider::UsageChunk(u);
  };
  struct Case {
    std::vector<provider::Chunk> chunks;
    std::string text;
    std::string code;
  };
  // Text cut off by the length limit is dropped, not used in part. Reasoning stands in for a
  // missing text, but not when the model also called a tool.
  std::vector<Case> cases{
      {{ScriptedProvider::Text("  brief  "), usage("stop")}, "brief", ""},
      {{ScriptedProvider::Text("cut"), usage("length")}, "", "summary_output_truncated"},
      {{ScriptedProvider::Reasoning(" thought "), usage("stop")}, "thought", ""},
      {{ScriptedProvider::Reasoning("thought"), ScriptedProvider::Call("c", "read", "{}"), usage("stop")},
       "",
       "summary_empty"},
      {{usage("stop"), provider::ErrorChunk(Error::New("upstream broke"))}, "", "summary_provider_error"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case lets the count of usage events below start from zero. The agent
    // keeps its old sink until SetSink replaces it.
    rec_ = std::make_shared<event::testing::Recorder>();
    a->SetSink(rec_);
    std::vector<provider::Chunk> chunks = c.chunks;
    // A stream that ends in an error gets no closing chunk after it.
    if (chunks.back().type != provider::ChunkError) chunks.push_back(provider::DoneChunk());
    prov_->Enqueue(ProviderScript{chunks});
    Agent::summaryOutcome s = a->summarize(Background(), {Msg("user", "hello")}, "");
    EXPECT_EQ(s.text, c.text);
    if (c.code.empty()) {
      EXPECT_FALSE(s.err) << s.err.Message();
    } else {
      ASSERT_NE(AsSummaryError(s.err), nullptr) << s.err.Message();
      EXPECT_EQ(AsSummaryError(s.err)->Code, c.code);
    }
    auto usages = Of(event::Kind::kUsage);
    // The tokens were spent whether or not the summary was usable, so failed runs report their
    // usage once as well.
    ASSERT_EQ(usages.size(), 1u) << c.text << c.code;
    EXPECT_EQ(usages[0].usage_source, "compaction");
  }
  // The successful run of one request calibrated the estimate.
  EXPECT_TRUE(a->calibratedPromptTokens({1000, 0, 0, 0}).has_value());
}

TEST_F(ContextBudgetTest, SummaryAdmissionBelowTheMinimumFailsBeforeAnyCall) {
  provider::ContextBudgetPolicy p{provider::ContextWindowMode::kShared, 0, 0, provider::OutputLimitMode::kAlways};
  AgentOptions o;
  o.context_window = 2000;
  auto prov = std::make_shared<PolicyProvider>(p);
  auto a = Make(o, prov);
  // 2000 − 256 reserve − a prompt of 1,600 tokens leaves 144 output tokens.
  Agent::summaryOutcome s = a->runSummaryRequest(Background(), [&] {
    provider::Request r = RequestOfBytes(6400);
    // The request asks for 512 tokens, and clipping it to the 144 that remain would leave too
    // little for a usable summary.
    r.max_tokens = 512;
    return r;
  }());
  EXPECT_NE(s.err.Message().find("summary output budget too small (144 tokens)"), std::string::npos) << s.err.Message();
  // The refusal comes from the arithmetic alone, before the provider sees a request.
  EXPECT_TRUE(prov->Requests().empty());
}

TEST_F(ContextBudgetTest, TelemetryLine) {
  summaryFoldResult r;
  r.Mode = "summarized";
  r.SummaryInput = "cache_prefix";
  r.FoldTokens = 400;
  provider::Usage u;
  u.prompt_tokens = 10;
  r.Usage = u;
  compactionTelemetry t = compactionTelemetryFromSummary("pressure", 9000, r);
  // Spans was left at 0 in the result; a summary without a span count is reported as one span.
  EXPECT_EQ(t.spans, 1);
  EXPECT_EQ(t.reqs, 1);
  auto a = Make();
  a->emitCompactionTelemetry(t);
  auto notices = Of(event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "compaction telemetry");
  EXPECT_EQ(notices[0].detail,
            "trigger=pressure mode=summarized summary_input=cache_prefix cache=unknown src=9000 fold=400 spans=1 "
            "proj=0 in=10 out=0 hit=0 miss=0 write=0 reqs=1 user_kept=0 user_dropped=0");
  // Figures that carry an error produce no notice, so the count stays at the one from before.
  t.error = "boom";
  a->emitCompactionTelemetry(t);
  EXPECT_EQ(Of(event::Kind::kNotice).size(), 1u);
}

}  // namespace
}  // namespace tw::agent
