// The "ask" tool: its arguments, the answers' text, the decisions it reuses
// within a turn, and its runs through the agent's tool-call pipeline.

#include "agent/ask_tool.h"

#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>
#include "agent/agent.h"
#include "agent/decision_memory.h"
#include "agent/tool_call.h"
#include "base/json.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

// Answers from a script and records what it was asked. An answer list whose
// first entry has the question id "fail" fails the call instead.
class FakeAsker : public Asker {
 public:
  // Each call of Ask that gets past the context check uses up one reply, in order. Once the script
  // is empty, the answer is an empty list, which the tool reports as a dismissal.
  explicit FakeAsker(std::vector<std::vector<event::AskAnswer>> replies = {}) : replies_(std::move(replies)) {}
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    std::lock_guard lock(mu_);
    // Recorded before anything can fail, so asked() also counts calls that end in an error or a
    // cancellation.
    asked_.push_back(questions);
    // Stands in for a real asker's wait ending with the context. It must come before the
    // empty-script case, or a cancelled call would look like a dismissal.
    TW_TRY(ctx.Err());
    if (replies_.empty()) return std::vector<event::AskAnswer>{};
    std::vector<event::AskAnswer> r = std::move(replies_.front());
    replies_.erase(replies_.begin());
    // The failing entry has already been removed, so it fails one call and the next call goes on
    // with the rest of the script.
    if (!r.empty() && r.front().question_id == "fail") return failure();
    return r;
  }
  std::vector<std::vector<event::AskQuestion>> asked() const {
    // Copies the list under the lock, so the caller's copy does not change with later calls.
    // Locking in a const method is why mu_ is mutable.
    std::lock_guard lock(mu_);
    return asked_;
  }
  static const Error& failure() {
    // One shared error, so a test can check with Is that this very failure is still found inside
    // the error the tool returns.
    static const Error err = Error::New("persist ask request: disk full");
    return err;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<event::AskAnswer>> replies_;
  std::vector<std::vector<event::AskQuestion>> asked_;
};

event::AskAnswer A(std::string id, std::vector<std::string> selected) {
  return event::AskAnswer{std::move(id), std::move(selected)};
}

// One question as the model sends it.
std::string Question(std::string header, std::string question, std::vector<std::string> labels, bool multi = false) {
  std::string opts;
  for (const std::string& l : labels) {
    if (!opts.empty()) opts += ",";
    // json::Quote supplies the surrounding quotes as well as the escaping. The description is
    // "why" for all options, which a later test compares.
    opts += R"({"label":)" + json::Quote(l) + R"(,"description":"why"})";
  }
  return R"({"header":)" + json::Quote(header) + R"(,"question":)" + json::Quote(question) + R"(,"multiSelect":)" +
         (multi ? "true" : "false") + R"(,"options":[)" + opts + "]}";
}

std::string Args(std::vector<std::string> questions, std::string decision_id = "", std::string evidence = "") {
  std::string out = R"({"questions":[)";
  for (size_t i = 0; i < questions.size(); ++i) out += (i ? "," : "") + questions[i];
  out += "]";
  // The optional keys are left out when empty, so most tests run with them absent rather than
  // present and blank.
  if (!decision_id.empty()) out += R"(,"decision_id":)" + json::Quote(decision_id);
  if (!evidence.empty()) out += R"(,"new_evidence":)" + json::Quote(evidence);
  return out + "}";
}

// The question most tests share. Its header is what appears before the choice, as in "- Library:
// spdlog".
const std::string kLibrary = Question("Library", "Which logging library should we use?", {"spdlog", "glog"});

// GoogleTest builds a new fixture for each test, so every test starts with a turn that has no
// decisions.
class AskToolTest : public ::testing::Test {
 protected:
  // A call context inside a turn, with the asker (none: no interactive user).
  Context InTurn(std::shared_ptr<Asker> asker) {
    // Every context made here shares state_, so a decision accepted through one is found through
    // another, and the test can inspect it directly.
    return withCallContext(withTurnState(Background(), state_), "call-1", nullptr, std::move(asker), false);
  }
  std::string Run(const Context& ctx, const std::string& args) {
    Result<std::string> r = tool_->Execute(ctx, args);
    // Records a failure without ending the test; the caller then gets an empty string. Tests that
    // expect an error call Execute themselves.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
  }
  static std::string IdOf(const std::string& text) {
    std::smatch m;
    // Accepts only derived ids, "dec-" and 16 lowercase hex digits, at the very end of the text.
    // An id chosen by the model, such as "my-choice", does not match.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\n\ndecision_id: (dec-[0-9a-f]{16})$"))) << text;
    return m.size() > 1 ? m[1].str() : "";
  }

  std::shared_ptr<turnLoopState> state_ = std::make_shared<turnLoopState>();
  tool::ToolPtr tool_ = NewAskTool();
};

TEST_F(AskToolTest, DescriptionAndSchema) {
  EXPECT_EQ(tool_->Name(), "ask");
  EXPECT_TRUE(tool_->ReadOnly());
  // Compared word for word, so a change of wording in kDescription has to be made here too.
  EXPECT_EQ(tool_->Description(),
            "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely theirs to "
            "make — one you can't resolve from the request, the code, or sensible defaults. The frontend shows the "
            "options for the user to pick; their choices are returned to you. Prefer this over asking in prose for "
            "any real fork (which approach, which library, scope). Don't use it for decisions with an obvious "
            "default — pick the sensible option and proceed. Permission presets do not answer these questions for "
            "the user. Each question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a "
            "`label` and optional `description`; put any recommended option first), and `multiSelect` when more "
            "than one may apply.");
  // Parsed rather than compared as text, so the layout of kSchema is free to change. Malformed
  // JSON makes parse throw, which fails the test.
  nlohmann::json schema = nlohmann::json::parse(tool_->Schema());
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], nlohmann::json::array({"questions"}));
  // A const reference, and operator[] on a const nlohmann::json requires the key to exist.
  // Removing a key that is read below from the schema may therefore stop the test program on an
  // assertion instead of failing one comparison.
  const nlohmann::json& questions = schema["properties"]["questions"];
  EXPECT_EQ(questions["minItems"], 1);
  EXPECT_EQ(questions["maxItems"], 3);
  EXPECT_EQ(questions["description"], "1-3 related questions to ask together. Same ambiguity is asked only once.");
  EXPECT_EQ(questions["items"]["required"], nlohmann::json::array({"question", "header", "options"}));
  EXPECT_EQ(questions["items"]["properties"]["header"]["description"],
            "Very short label for the question (a tab title), e.g. \"Library\".");
  EXPECT_EQ(questions["items"]["properties"]["multiSelect"]["type"], "boolean");
  const nlohmann::json& options = questions["items"]["properties"]["options"];
  EXPECT_EQ(options["minItems"], 2);
  EXPECT_EQ(options["maxItems"], 4);
  EXPECT_EQ(options["items"]["required"], nlohmann::json::array({"label"}));
  EXPECT_EQ(schema["properties"]["decision_id"]["description"],
            "Required when reopening a previously accepted decision; cite the original decision_id.");
  EXPECT_EQ(schema["properties"]["new_evidence"]["description"],
            "Required with decision_id when asking again after the user already accepted a consequence.");
}

TEST_F(AskToolTest, InvalidArgumentsFailBeforeAnyQuestionIsShown) {
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"{", "invalid args: "},
      {R"({"questions":"which?"})", "invalid args: "},
      {R"({"questions":[]})", "at least one question is required"},
      {"{}", "at least one question is required"},
      {Args({kLibrary, kLibrary, kLibrary, kLibrary}), "at most 3 questions may be asked in one clarification"},
      {Args({kLibrary, Question("Scope", "   ", {"a", "b"})}),
       "question 2: a question and at least two options are required"},
      {Args({Question("Scope", "How much?", {"all"})}), "question 1: a question and at least two options are required"},
      {Args({kLibrary, kLibrary, Question("", "How much?", {"all", " "})}), "question 3 option 2: label is required"},
      {Args({Question("", "How much?", {"All", "some", " All ", "all"})}),
       R"(question 1 option 3: duplicate label "All" also used by option 1)"},
  };
  // One asker serves all cases, so the check after the loop proves that none of them reached the
  // user.
  auto asker = std::make_shared<FakeAsker>();
  for (const Case& c : cases) {
    Result<std::string> r = tool_->Execute(InTurn(asker), c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    // A want that ends in ": " is compared as a prefix, because the JSON decoder's own message
    // follows it. The other messages must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(asker->asked().empty());
  // A rejected call must not leave a decision behind that a corrected call would then be answered
  // from.
  EXPECT_TRUE(state_->snapshotDecisions().empty());
}

// The script answers q1 twice and q3 not at all. The later q1 answer, glog, must win, and q3 must
// be shown as unanswered without turning the whole reply into a dismissal, because other questions
// have selections.
TEST_F(AskToolTest, AnswersAreFormattedAndQuestionsBuiltFromTrimmedArguments) {
  auto asker = std::make_shared<FakeAsker>(
      std::vector<std::vector<event::AskAnswer>>{{A("q1", {"spdlog"}), A("q2", {"Tests", "Docs"}), A("q1", {"glog"})}});
  std::string args = Args({Question(" Library ", "  Which logging library should we use? ", {" glog", "spdlog "}),
                           Question("Extras", "What else?", {"Tests", "Docs", "Bench"}, true),
                           Question("", "Anything to skip?", {"Nothing", "CI"})});
  std::string text = Run(InTurn(asker), args);
  std::string id = IdOf(text);
  // The third question has no header, so its prompt serves as the label, which gives the "?:" in
  // its line.
  EXPECT_EQ(text,
            "The user answered:\n- Library: glog\n- Extras: Tests, Docs\n- Anything to skip?: (left unanswered — "
            "don't assume a choice)\n\ndecision_id: " +
                id);
  // Asserted, not just expected, because the next line takes the first element.
  ASSERT_EQ(asker->asked().size(), 1u);
  const std::vector<event::AskQuestion> qs = asker->asked()[0];
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].id, "q1");
  EXPECT_EQ(qs[0].header, "Library");
  EXPECT_EQ(qs[0].prompt, "Which logging library should we use?");
  EXPECT_EQ(qs[0].options[0].label, "glog");
  EXPECT_EQ(qs[0].options[0].description, "why");
  EXPECT_FALSE(qs[0].multi);
  EXPECT_EQ(qs[1].id, "q2");
  EXPECT_TRUE(qs[1].multi);
  EXPECT_EQ(qs[2].id, "q3");
  // The id comes from the questions as built, after trimming, so it can be recomputed from what
  // the asker received.
  EXPECT_EQ(id, decisionIDForQuestions(qs));
  std::optional<acceptedDecision> d = state_->decision(id);
  ASSERT_TRUE(d);
  // Of the three prompts only the first is kept as the decision's question.
  EXPECT_EQ(d->question, "Which logging library should we use?");
  // The stored answer stops before the decision_id line, which belongs to the tool's result alone.
  EXPECT_EQ(d->answer, text.substr(0, text.find("\n\ndecision_id: ")));
}

// Covers both ways a decision is found again: by an equal derived id, and by similarity when the
// id differs. The wording of the reply tells which one applied.
TEST_F(AskToolTest, SameQuestionsTwiceAreAnsweredFromTheAcceptedDecision) {
  auto asker = std::make_shared<FakeAsker>(std::vector<std::vector<event::AskAnswer>>{{A("q1", {"spdlog"})}});
  Context ctx = InTurn(asker);
  std::string first = Run(ctx, Args({kLibrary}));
  std::string id = IdOf(first);
  // Other case, surrounding white space and another header: the same identifier.
  std::string again =
      Run(ctx, Args({Question("Other", "  WHICH LOGGING library should we use?\n", {"SPDLOG", " glog "})}));
  // Without the words "for the same ambiguity" the decision was found by its id. The answer quoted
  // is the stored one, so it shows the header Library of the first call and not Other.
  EXPECT_EQ(again, "Host reused accepted decision " + id +
                       ". The user already chose: The user answered:\n- Library: spdlog. Continue with that decision "
                       "unless you supply decision_id and new_evidence.");
  // Spacing inside the prompt makes other questions, about the same ambiguity.
  std::string inner =
      Run(ctx, Args({Question("Library", "Which logging  library should we use?", {"spdlog", "glog"})}));
  EXPECT_TRUE(inner.starts_with("Host reused accepted decision " + id + " for the same ambiguity. ")) << inner;
  // The script holds a single reply, but a second question would not fail by itself: it would come
  // back as a dismissal. The count is what proves that the user was asked once.
  EXPECT_EQ(asker->asked().size(), 1u);
}

// A reworded prompt with a third option still leads to the earlier decision, although the derived
// id is different.
TEST_F(AskToolTest, SameAmbiguityInOtherWordsReusesTheDecision) {
  auto asker = std::make_shared<FakeAsker>(std::vector<std::vector<event::AskAnswer>>{{A("q1", {"glog"})}});
  Context ctx = InTurn(asker);
  std::string id = IdOf(Run(ctx, Args({kLibrary})));
  std::string text =
      Run(ctx, Args({Question("library", "What logging package do you prefer?", {"spdlog", "glog", "plain stderr"})}));
  // The id in the message is that of the accepted decision, not the one derived from the new
  // wording, since the model has to cite it to reopen the question.
  EXPECT_EQ(text, "Host reused accepted decision " + id +
                      " for the same ambiguity. The user already chose: The user answered:\n- Library: glog. Continue "
                      "with that decision; to reopen it, cite decision_id " +
                      id + " and supply new_evidence.");
  EXPECT_EQ(asker->asked().size(), 1u);
  // A different ambiguity is asked.
  std::string other = Run(ctx, Args({Question("Scope", "How much should the refactor cover?", {"Parser", "Module"})}));
  EXPECT_EQ(asker->asked().size(), 2u);
  // The one scripted reply is used up, so the asker returns no answers and the tool words that as
  // a dismissal. It is enough to show that the question got through.
  EXPECT_EQ(other.rfind("The user dismissed the question without choosing", 0), 0u) << other;
}

TEST_F(AskToolTest, ReopeningWithEvidenceAsksAgainAndReplacesTheAnswer) {
  auto asker = std::make_shared<FakeAsker>(
      std::vector<std::vector<event::AskAnswer>>{{A("q1", {"spdlog"})}, {A("q1", {"glog"})}});
  Context ctx = InTurn(asker);
  std::string id = IdOf(Run(ctx, Args({kLibrary})));
  // The identifier alone, without evidence, gives the decision back.
  EXPECT_EQ(Run(ctx, Args({kLibrary}, "  " + id + " ")).rfind("Host reused accepted decision " + id + ". ", 0), 0u);
  // Id and evidence together lead past the reuse message to the asker, which now gives its second
  // reply, glog.
  std::string reopened = Run(ctx, Args({kLibrary}, id, "spdlog does not build on the target"));
  EXPECT_EQ(reopened, "The user answered:\n- Library: glog\n\ndecision_id: " + id);
  EXPECT_EQ(asker->asked().size(), 2u);
  EXPECT_EQ(state_->decision(id)->answer, "The user answered:\n- Library: glog");
  // Still one entry: the new answer was stored under the old id and did not add a second decision.
  EXPECT_EQ(state_->snapshotDecisions().size(), 1u);
}

// The order of the two calls matters. The first needs a turn without decisions, and the decision
// it leaves is what makes the second call's unknown id an error.
TEST_F(AskToolTest, CitedUnknownDecision) {
  auto asker = std::make_shared<FakeAsker>(
      std::vector<std::vector<event::AskAnswer>>{{A("q1", {"spdlog"})}, {A("q1", {"Module"})}});
  Context ctx = InTurn(asker);
  // Without decisions in the turn the cited identifier names the new one.
  std::string text = Run(ctx, Args({kLibrary}, " my-choice ", "new"));
  // The cited id is trimmed and then used in place of a derived one, for the result as well as for
  // the stored decision.
  EXPECT_TRUE(text.ends_with("\n\ndecision_id: my-choice")) << text;
  ASSERT_TRUE(state_->decision("my-choice"));
  // With one, an unknown identifier is refused.
  Result<std::string> r =
      tool_->Execute(ctx, Args({Question("Scope", "How much?", {"Parser", "Module"})}, "dec-0000000000000000", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "unknown decision_id \"dec-0000000000000000\"; cite the original accepted decision_id and include "
            "new_evidence to reopen it");
  // The refusal comes before the asker is called, so the second scripted reply stays unused.
  EXPECT_EQ(asker->asked().size(), 1u);
}

TEST_F(AskToolTest, WithoutAnInteractiveUserNothingIsRemembered) {
  const std::string fallback =
      "No interactive user answered. This is a model-assumption fallback, not a user answer. Proceed with your best "
      "judgment, state the assumption you made, and prefer the safest reversible option when choices differ in risk.";
  // This context has a call but no asker, while the next one has no call context at all. Both must
  // end in the same fallback.
  EXPECT_EQ(Run(InTurn(nullptr), Args({kLibrary})), fallback);
  EXPECT_EQ(Run(withTurnState(Background(), state_), Args({kLibrary})), fallback);
  EXPECT_TRUE(state_->snapshotDecisions().empty());
  // Outside a turn the user is asked every time.
  auto asker = std::make_shared<FakeAsker>();
  // Built without a turn state, so there is nowhere to keep a decision, and the second identical
  // call finds none.
  Context outside = withCallContext(Background(), "call-1", nullptr, asker, false);
  Run(outside, Args({kLibrary}));
  Run(outside, Args({kLibrary}));
  EXPECT_EQ(asker->asked().size(), 2u);
}

// Both questions come back with empty selections, and the only choice belongs to q9, which was
// never asked. That choice must not count, so the reply is the dismissal.
TEST_F(AskToolTest, DismissalIsRemembered) {
  auto asker = std::make_shared<FakeAsker>(
      std::vector<std::vector<event::AskAnswer>>{{A("q1", {}), A("q2", {}), A("q9", {"x"})}});
  Context ctx = InTurn(asker);
  const std::string dismissed =
      "The user dismissed the question without choosing — read this as \"don't decide for me, let's just talk.\" Do "
      "not pick an option, run a tool, or take any further action toward this; stop and wait for the user's next "
      "message.";
  std::string args = Args({kLibrary, Question("Scope", "How much?", {"Parser", "Module"})});
  std::string text = Run(ctx, args);
  std::string id = IdOf(text);
  EXPECT_EQ(text, dismissed + "\n\ndecision_id: " + id);
  // A dismissal is reused like any other answer, so the model cannot bring the same questions up
  // again in this turn just by repeating the call.
  EXPECT_EQ(Run(ctx, args), "Host reused accepted decision " + id + ". The user already chose: " + dismissed +
                                ". Continue with that decision unless you supply decision_id and new_evidence.");
  EXPECT_EQ(asker->asked().size(), 1u);
}

TEST_F(AskToolTest, AskerFailureIsTheCallsError) {
  auto asker = std::make_shared<FakeAsker>(std::vector<std::vector<event::AskAnswer>>{{A("fail", {})}});
  Result<std::string> r = tool_->Execute(InTurn(asker), Args({kLibrary}));
  ASSERT_FALSE(r.ok());
  // The tool puts "ask: " before the asker's message, and the next check makes sure the original
  // error can still be recognised underneath.
  EXPECT_EQ(r.error().Message(), "ask: persist ask request: disk full");
  EXPECT_TRUE(Is(r.error(), FakeAsker::failure()));
  // A failed question leaves no decision, so the model may ask it again in the same turn.
  EXPECT_TRUE(state_->snapshotDecisions().empty());

  // A cancelled turn ends the question with the cancellation.
  auto [cctx, cancel] = WithCancel(InTurn(asker));
  // Cancelled before the call, so the fake asker returns the context's error at once. By now its
  // script is empty, and without its context check the call would succeed as a dismissal.
  cancel();
  r = tool_->Execute(cctx, Args({kLibrary}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("ask: ")) << r.error().Message();
  EXPECT_TRUE(state_->snapshotDecisions().empty());
}

// Through the agent: the pipeline carries the agent's asker and the turn's
// state into the call; decisions end with the turn.
class AskThroughAgentTest : public ::testing::Test {
 protected:
  // The asker is given to the agent and not to the tool, so these tests show that it reaches the
  // tool through the call context. It may be null, which means that no user can be asked.
  std::shared_ptr<Agent> Make(std::shared_ptr<Asker> asker) {
    tools_->Add(NewAskTool());
    AgentOptions o;
    o.asker = std::move(asker);
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  // Rounds of one ask call each, then a final answer.
  void Turn(const std::vector<std::string>& args) {
    // Each entry becomes one model reply that calls the tool, and the closing text ends the run.
    // Two entries therefore queue three replies, and all of them must be queued before Run.
    for (size_t i = 0; i < args.size(); ++i) {
      // calls_ goes on counting across turns, so call ids stay unique within the session: call-1
      // and call-2 in a first turn of two calls, then call-3.
      prov_->Enqueue(ProviderScript{{ScriptedProvider::Call("call-" + std::to_string(++calls_), "ask", args[i]),
                                     ScriptedProvider::Usage(5, 1, "tool_calls")}});
    }
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text("done"), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  std::vector<std::string> ToolResults(const Agent& a) const {
    std::vector<std::string> out;
    // The session keeps the messages of earlier turns, so the results of all turns so far come
    // back together, oldest first.
    for (const provider::Message& m : a.Session()->Snapshot()) {
      if (m.role == "tool") out.push_back(m.content);
    }
    return out;
  }

  int calls_ = 0;
  // Shared with the agent, so a test can queue replies for a further turn after the agent has been
  // made.
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Three calls with two scripted replies: the second call, in the same turn as the first, reuses
// its decision, and the third, in a new turn, must ask again.
TEST_F(AskThroughAgentTest, DecisionsLastOneTurn) {
  auto asker = std::make_shared<FakeAsker>(
      std::vector<std::vector<event::AskAnswer>>{{A("q1", {"spdlog"})}, {A("q1", {"glog"})}});
  auto a = Make(asker);
  // Differs from kLibrary only in letter case and outer white space, which leaves the derived id
  // the same.
  std::string upper = Args({Question("Library", " WHICH LOGGING LIBRARY SHOULD WE USE?", {"SpdLog", "GLOG"})});
  Turn({Args({kLibrary}), upper});
  // Run returns an error value that is false on success, so ASSERT_FALSE means the turn went well.
  ASSERT_FALSE(a->Run(Background(), "set up logging"));
  Turn({upper});
  ASSERT_FALSE(a->Run(Background(), "and again"));

  ASSERT_EQ(asker->asked().size(), 2u);
  std::vector<std::string> results = ToolResults(*a);
  ASSERT_EQ(results.size(), 3u);
  // The id follows the last space of the result. Its form is checked next, so a changed ending
  // does not go unnoticed.
  std::string id = results[0].substr(results[0].rfind(' ') + 1);
  EXPECT_TRUE(std::regex_match(id, std::regex("dec-[0-9a-f]{16}"))) << results[0];
  EXPECT_EQ(results[0], "The user answered:\n- Library: spdlog\n\ndecision_id: " + id);
  EXPECT_EQ(results[1], "Host reused accepted decision " + id +
                            ". The user already chose: The user answered:\n- Library: spdlog. Continue with that "
                            "decision unless you supply decision_id and new_evidence.");
  // The id equals that of the first turn because it depends on the questions alone. The answer is
  // the new one, glog, which shows that the id was carried over but the decision was not.
  EXPECT_EQ(results[2], "The user answered:\n- Library: glog\n\ndecision_id: " + id);
}

TEST_F(AskThroughAgentTest, WithoutAnAskerTheModelProceedsOnItsOwn) {
  auto a = Make(nullptr);
  Turn({Args({kLibrary})});
  ASSERT_FALSE(a->Run(Background(), "set up logging"));
  std::vector<std::string> results = ToolResults(*a);
  ASSERT_EQ(results.size(), 1u);
  // The beginning is enough here, since the fixture for direct calls compares the whole text. This
  // test is about the missing asker getting through the agent without an error.
  EXPECT_TRUE(results[0].starts_with("No interactive user answered.")) << results[0];
}

}  // namespace
}  // namespace tw::agent
