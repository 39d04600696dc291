/*
 * These tests run the agent against a scripted provider, fake tools and an event recorder, so a
 * whole turn runs without a real model or real commands. A typical test queues replies, calls Run
 * and then reads what the turn left behind: recorded events, the requests the provider got, the
 * session's messages and the evidence ledger. The replies have to be queued before Run, in the
 * order the turn will ask for them. The later tests need no turn and check helpers directly:
 * message ids, display text, records of interrupted turns, the nested sink and the turn loop's
 * state.
 */
#include "agent/agent.h"

#include "agent/dispatch.h"
#include "agent/turn_loop_state.h"
#include "capability/audit.h"

#include <optional>
#include <set>

#include "event/recorder_for_test.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "gtest/gtest.h"
#include "runtimepolicy/constraints.h"
#include "testing/scripted_provider.h"
#include "tool/bindings.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;
using tool::testing::FakeTool;

// A schema every call of the fake tools satisfies.
const std::string kAnyObject = R"({"type":"object"})";

// A tool that remembers the ledger of the call context it ran in.
class LedgerProbe : public FakeTool {
 public:
  LedgerProbe() : FakeTool("probe", kAnyObject) {}
  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    seen = evidence::FromContext(ctx);
    return std::string("probed");
  }
  // Mutable because Execute is const. It is null until the first run and then holds the ledger of
  // the latest one. The shared handle keeps that ledger alive after the agent has moved on to
  // another task, which the late-record test relies on.
  mutable std::shared_ptr<evidence::Ledger> seen;
};

// Make hands the agent whatever prov_, tools_ and rec_ point to at that moment. A test that wants
// a clean event list or another tool set must therefore replace the member before it calls Make.
// prov_ is not replaced between cases, so its queue and its list of requests carry over from one
// agent to the next within a test.
class AgentTest : public ::testing::Test {
 protected:
  // Each agent gets a new empty session, so history never passes from one table case to the next.
  std::shared_ptr<Agent> Make(AgentOptions o = {}) {
    return Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
  }
  // Queues one model reply that asks for a single tool call. The turn samples again after the
  // tool's result, so another reply, in general from Final, must be queued behind it.
  void ToolRound(std::string id, std::string name, std::string args = "{}") {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Call(std::move(id), std::move(name), std::move(args)),
                                   ScriptedProvider::Usage(5, 1, "tool_calls")}});
  }
  // Queues a reply of visible text with finish reason "stop", which ends the turn.
  void Final(std::string text) {
    prov_->Enqueue(ProviderScript{{ScriptedProvider::Text(std::move(text)), ScriptedProvider::Usage(5, 1, "stop")}});
  }
  // Reads the current rec_, so after a swap it sees only the new recorder's events. The copies
  // keep the order in which they were recorded.
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// Two independent switches make an agent read-only: the option read_only_execution and the ceiling
// carried by the call context. Either one alone is enough to refuse the tool.
TEST_F(AgentTest, ReadOnlyCeilingRefusesStateChangingTools) {
  tools_->Add(std::make_shared<FakeTool>("mutate", kAnyObject, "changes things", /*read_only=*/false));
  struct Case {
    bool flag;
    std::string ceiling;
    bool blocked;
  };
  // The first row sets only the flag and the second only the ceiling, and both block. A
  // "workspace-write" ceiling, or neither switch, lets the writer run.
  for (const Case& c : std::vector<Case>{
           {true, "", true}, {false, "read-only", true}, {false, "workspace-write", false}, {false, "", false}}) {
    // A fresh recorder per case keeps the check for exactly one tool result below true; with a
    // shared one the second case would count two.
    rec_ = std::make_shared<event::testing::Recorder>();
    AgentOptions o;
    o.read_only_execution = c.flag;
    auto a = Make(o);
    ToolRound("c1", "mutate");
    Final("ok");
    Context ctx = c.ceiling.empty() ? Background() : tool::WithExecutionCeiling(Background(), c.ceiling);
    // Run gives an Error that tests false on success. A refused tool does not fail the run: the
    // refusal goes back as the call's result and the turn goes on to the queued final reply.
    ASSERT_FALSE(a->Run(ctx, "go")) << c.ceiling;
    auto results = Of(event::Kind::kToolResult);
    ASSERT_EQ(results.size(), 1u);
    if (c.blocked) {
      EXPECT_EQ(results[0].tool.output, "blocked: read-only agent cannot execute a state-changing tool");
      EXPECT_EQ(results[0].tool.err, "blocked by read-only execution boundary");
      // A refused call never ran and leaves no receipt.
      EXPECT_TRUE(a->Ledger()->Receipts().empty());
    } else {
      // A FakeTool answers with its name, a colon and the arguments it got, so "mutate:{}" proves
      // that the tool itself ran.
      EXPECT_EQ(results[0].tool.output, "mutate:{}") << c.ceiling;
      EXPECT_TRUE(a->Ledger()->Receipts().at(0).mutation);
    }
  }
}

// An MCP tool that declares each call's effects.
class HintedTool : public FakeTool, public tool::EffectHintProvider {
 public:
  // The flag says writer while the hint below says reader. They differ on purpose, so a test can
  // tell which of the two a decision followed.
  HintedTool() : FakeTool("mcp__srv__lookup", kAnyObject, "declares its effects", /*read_only=*/false) {}
  tool::EffectHint EffectHint(std::string_view) const override { return {.known = true, .read_only = true}; }
};

// Checks where a turn's constraints come from, the user's wording or the context, and which calls
// they stop. Each row runs one tool call in a new agent.
TEST_F(AgentTest, TurnGuardsFollowTheStatedConstraints) {
  tools_->Add(std::make_shared<FakeTool>("mutate", kAnyObject, "changes things", /*read_only=*/false));
  tools_->Add(std::make_shared<FakeTool>("deploy_site", kAnyObject, "ships it", /*read_only=*/true));
  tools_->Add(std::make_shared<FakeTool>("bash", kAnyObject, "runs commands", /*read_only=*/false));
  tools_->Add(std::make_shared<FakeTool>("mcp__srv__do", kAnyObject, "does something", /*read_only=*/false));
  tools_->Add(std::make_shared<HintedTool>());
  runtimepolicy::Constraints frozen;
  frozen.forbid_mutation = true;
  struct Case {
    std::string input;
    std::string tool;
    bool plan_mode;
    // Without a value the constraints are read from the input text. With one, the carried
    // constraints replace that reading, even when they are default-built: the row "don't deploy"
    // with empty Constraints lets deploy_site run.
    std::optional<runtimepolicy::Constraints> carried;
    std::string want;  // empty: the tool ran
    std::string args = "{}";
  };
  const std::string external = "blocked: the current constraints forbid push/publish/deploy-style actions";
  const std::string go_test = R"({"command":"go test ./..."})";
  // Rows come in pairs that differ in one thing. A plain "don't deploy" blocks deploy_site, while
  // the same words in quotation marks are text to write and forbid nothing. With "only run make
  // test", `go test ./...` is refused and `make test` runs; with "no tests", `ls` still runs
  // because it is no verification command.
  for (const Case& c : std::vector<Case>{
           {"fix it, but don't deploy", "deploy_site", false, std::nullopt, external},
           {"write \"don't deploy\" in the docs", "deploy_site", false, std::nullopt, ""},
           {"fix it", "mutate", false, frozen, "blocked: the current constraints forbid state mutation"},
           {"don't deploy", "deploy_site", false, runtimepolicy::Constraints(), ""},
           {"fix it", "mutate", true, std::nullopt,
            "blocked: plan mode forbids workspace mutations until the plan is approved"},
           {"fix it", "mutate", false, std::nullopt, ""},
           // Verification commands are recognised before they run.
           {"fix it, no tests", "bash", false, std::nullopt,
            "blocked: the current constraints forbid verification commands", go_test},
           {"fix it and only run make test", "bash", false, std::nullopt,
            "blocked: verification command is outside the user allowlist", go_test},
           {"fix it and only run make test", "bash", false, std::nullopt, "", R"({"command":"make test"})"},
           {"fix it, no tests", "bash", false, std::nullopt, "", R"({"command":"ls"})"},
           // A registered tool always gives its call a hint (its read-only
           // flag): an MCP writer is a known writer, not an opaque one.
           {"fix it", "mcp__srv__do", false, std::nullopt, ""},
           {"fix it", "mcp__srv__do", false, frozen, "blocked: the current constraints forbid state mutation"},
           {"fix it", "mcp__srv__lookup", false, std::nullopt, ""},
       }) {
    rec_ = std::make_shared<event::testing::Recorder>();
    auto a = Make();
    a->SetPlanMode(c.plan_mode);
    ToolRound("c1", c.tool, c.args);
    Final("ok");
    Context ctx = c.carried ? runtimepolicy::WithContext(Background(), *c.carried) : Background();
    ASSERT_FALSE(a->Run(ctx, c.input)) << c.input;
    auto results = Of(event::Kind::kToolResult);
    ASSERT_EQ(results.size(), 1u);
    if (c.want.empty()) {
      EXPECT_EQ(results[0].tool.output, c.tool + ":" + c.args) << c.input;
    } else {
      EXPECT_EQ(results[0].tool.output, c.want) << c.input;
      // A guard's refusal gives the same text as output and as error, unlike the read-only
      // ceiling, whose error is a fixed shorter sentence. It also leaves no receipt, since nothing
      // was executed.
      EXPECT_EQ(results[0].tool.err, c.want) << c.input;
      EXPECT_TRUE(a->Ledger()->Receipts().empty()) << c.input;
    }
  }
  // In plan mode an MCP target whose server is not authorized is refused
  // before the guards see it.
  rec_ = std::make_shared<event::testing::Recorder>();
  auto a = Make();
  a->SetPlanMode(true);
  // This tool ran in the last row of the table, outside plan mode. Here its read-only hint does
  // not spare it, because the check on the MCP target comes first.
  ToolRound("c1", "mcp__srv__lookup", "{}");
  Final("ok");
  ASSERT_FALSE(a->Run(Background(), "fix it"));
  auto results = Of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool.output,
            "blocked: MCP writer/destructive target \"mcp__srv__lookup\" is unavailable during Plan mode; finish or "
            "exit Plan mode before requesting this call");
  EXPECT_EQ(results[0].tool.err, "blocked: MCP target is unavailable during planning");
}

// A capability proxy whose calls resolve to a fixed resolution.
class ProxyTool : public FakeTool, public tool::CallResolver {
 public:
  // Takes a Result, so a test can pass either a resolution or an error. The proxy itself is
  // declared a writer; a read-only ceiling that looked only at this flag would refuse even its
  // harmless calls.
  explicit ProxyTool(Result<tool::ResolvedCall> res)
      : FakeTool("use_capability", kAnyObject, "proxy", /*read_only=*/false), res_(std::move(res)) {}
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view) const override { return res_; }

 private:
  Result<tool::ResolvedCall> res_;
};

// Each resolution is tried under both ceilings. The read-only one has to judge the resolved
// action, its target and its flags together, while "workspace-write" shows what the same call
// gives when that check does not stop it.
TEST_F(AgentTest, ReadOnlyCeilingJudgesProxyCallsByTheirResolution) {
  auto reader = std::make_shared<FakeTool>("lookup", kAnyObject, "reads", /*read_only=*/true);
  auto writer = std::make_shared<FakeTool>("store", kAnyObject, "writes", /*read_only=*/false);
  auto resolution = [](std::string action, tool::ToolPtr target, bool read_only, bool skip = false) {
    tool::ResolvedCall r;
    r.proxy_action = std::move(action);
    r.target = std::move(target);
    // The name is read from r.target because the parameter was moved from on the line before and
    // is null by now.
    r.target_name = r.target ? r.target->Name() : "";
    r.read_only = read_only;
    r.skip_execute = skip;
    return r;
  };
  struct Case {
    Result<tool::ResolvedCall> res;
    std::string want;  // the ceiling's refusal; empty: the call went on
    std::string ran;   // what the call gave when it went on
  };
  const std::string proxy = "use_capability:{}";
  std::vector<Case> cases;
  // Neither of these two has a target or skips execution, so under the wider ceiling the proxy
  // itself runs and answers "use_capability:{}".
  cases.push_back({resolution("decline", nullptr, true), "decline a capability decision", proxy});
  cases.push_back({resolution("", nullptr, true), "execute an unknown dynamic capability action", proxy});
  // A resolution that needs no execution is answered with its result.
  cases.push_back({resolution("list", nullptr, true, true), "", ""});
  // An inspecting action is well formed only when it skips execution and names no target, as
  // "list" above does. This row breaks the rule by having a target, the next one by not skipping.
  cases.push_back({resolution("inspect", reader, true, true), "execute a malformed dynamic inspection", ""});
  cases.push_back({resolution("search", nullptr, true, false), "execute a malformed dynamic inspection", proxy});
  // A "call" needs a target. Skipping execution does not excuse the missing one under the
  // read-only ceiling.
  cases.push_back({resolution("call", nullptr, true, true), "execute an unresolved dynamic capability", ""});
  // A resolved target runs in the proxy's place.
  cases.push_back({resolution("call", reader, true), "", "lookup:{}"});
  cases.push_back({resolution("call", writer, false), "execute a state-changing dynamic capability", "store:{}"});
  // The target is a reader but the resolution says it is not read-only, and the resolution wins:
  // the call is refused just like the writer's.
  cases.push_back({resolution("call", reader, false), "execute a state-changing dynamic capability", "lookup:{}"});
  for (const Case& c : cases) {
    // Every case's proxy is named use_capability, so each needs a registry of its own.
    tools_ = std::make_shared<tool::Registry>();
    tools_->Add(std::make_shared<ProxyTool>(c.res));
    for (std::string ceiling : {"read-only", "workspace-write"}) {
      rec_ = std::make_shared<event::testing::Recorder>();
      auto a = Make();
      ToolRound("c1", "use_capability");
      Final("ok");
      ASSERT_FALSE(a->Run(tool::WithExecutionCeiling(Background(), ceiling), "go"));
      auto results = Of(event::Kind::kToolResult);
      ASSERT_EQ(results.size(), 1u);
      if (ceiling == "read-only" && !c.want.empty()) {
        EXPECT_EQ(results[0].tool.output, "blocked: read-only agent cannot " + c.want);
        EXPECT_EQ(results[0].tool.err, "blocked by read-only execution boundary");
      } else {
        // Also reached by rows with a refusal text when the ceiling is "workspace-write". The
        // writer row, for example, must then give "store:{}".
        EXPECT_EQ(results[0].tool.output, c.ran) << c.want << " under " << ceiling;
      }
    }
  }
  // A call the proxy cannot resolve ends with the resolution's error,
  // whatever the ceiling.
  tools_ = std::make_shared<tool::Registry>();
  // The error becomes a failed Result, so ResolveCall fails on every call.
  tools_->Add(std::make_shared<ProxyTool>(Error::New("no such capability")));
  for (std::string ceiling : {"read-only", "workspace-write"}) {
    rec_ = std::make_shared<event::testing::Recorder>();
    auto a = Make();
    ToolRound("c1", "use_capability");
    Final("ok");
    ASSERT_FALSE(a->Run(tool::WithExecutionCeiling(Background(), ceiling), "go"));
    auto results = Of(event::Kind::kToolResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].tool.output, "error: no such capability");
    EXPECT_EQ(results[0].tool.err, "no such capability");
  }
}

// An unknown tool name is a mistake the model can recover from, so it becomes an error result and
// the turn goes on. Duplicate call ids end the run with an error, since a result could no longer
// be matched to one call.
TEST_F(AgentTest, UnknownToolsAndDuplicateCallIDs) {
  auto a = Make();
  ToolRound("c1", "nope");
  Final("fine");
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(Of(event::Kind::kToolResult).at(0).tool.output, "error: unknown tool \"nope\"");

  // Both calls have the id "x". No final reply is queued because the run must stop at this one.
  prov_->Enqueue(ProviderScript{{ScriptedProvider::Call("x", "nope", "{}"), ScriptedProvider::Call("x", "nope", "{}"),
                                 ScriptedProvider::Usage(1, 1, "tool_calls")}});
  Error err = a->Run(Background(), "again");
  EXPECT_EQ(err.Message(), "provider returned duplicate tool call IDs");
}

TEST_F(AgentTest, EmptyAnswersAfterAToolRoundAreRetriedOnce) {
  tools_->Add(std::make_shared<FakeTool>("look", kAnyObject));
  auto a = Make();
  ToolRound("c1", "look");
  // Reasoning without an answer: a completed reply with nothing at all is a
  // failed sampling, not an empty answer.
  const ProviderScript silent{{ScriptedProvider::Reasoning("thinking"), ScriptedProvider::Usage(1, 0, "stop")}};
  // Two silent replies are needed: the first triggers the retry, the second is the retry's own
  // answer. After that the run ends without an error, although nothing visible was said.
  prov_->Enqueue(silent);
  prov_->Enqueue(silent);
  ASSERT_FALSE(a->Run(Background(), "go"));
  // One request for the tool round, one for the first silent reply and one for the retry.
  EXPECT_EQ(prov_->Requests().size(), 3u);
  std::vector<event::Event> notices;
  // Recovery checkpoints are notices too and are left out, so that the count below is about the
  // empty answer alone.
  for (const event::Event& e : Of(event::Kind::kNotice)) {
    if (!e.recovery_checkpoint) notices.push_back(e);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "empty_final");
  // The 8 is the length of "thinking", the only reasoning the script sends.
  EXPECT_EQ(notices[0].detail,
            "empty final answer blocked: scripted returned no visible answer text (finish=stop, reasoning=8 "
            "chars); retrying");

  rec_ = std::make_shared<event::testing::Recorder>();
  AgentOptions o;
  o.require_visible_final = true;
  auto strict = Make(o);
  // With require_visible_final the run fails instead of ending quietly. No tool round comes first
  // here, and it takes three silent replies before the error is returned.
  for (int i = 0; i < 3; ++i) prov_->Enqueue(silent);
  EXPECT_EQ(strict->Run(Background(), "go").Message(), "model finished without a visible final answer 3 times");
}

TEST_F(AgentTest, AStartingTaskGetsAFreshLedger) {
  auto probe = std::make_shared<LedgerProbe>();
  tools_->Add(probe);
  auto a = Make();
  ToolRound("c1", "probe");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "one"));
  std::shared_ptr<evidence::Ledger> first = probe->seen;
  ASSERT_EQ(first, a->Ledger());
  EXPECT_EQ(first->Len(), 1u);
  // The second task calls no tool, so probe->seen still points to the first ledger and the new one
  // has to stay empty.
  Final("plain");
  ASSERT_FALSE(a->Run(Background(), "two"));
  // A call of the previous task that records late lands in its own ledger,
  // not in the new task's.
  first->Record(evidence::Receipt{});
  EXPECT_NE(a->Ledger(), first);
  EXPECT_EQ(a->Ledger()->Len(), 0u);
}

// Follows one input through both of its forms: the message kept in the session and the copy sent
// to the provider, which may differ.
TEST_F(AgentTest, TurnInputAndRequests) {
  AgentOptions o;
  o.system_prompt = "SYS";
  o.temperature = 0.7;
  o.classifier_task_text = "fixed task";
  auto a = Make(o);
  Final("hi");
  // The spaces around the format name must be trimmed before it reaches the request.
  Context ctx = WithResponseFormat(WithRawUserInput(Background(), ""), "  json_object ");
  ASSERT_FALSE(a->Run(ctx, "composed input"));
  provider::Request r = prov_->Requests().at(0);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, "system");
  EXPECT_EQ(r.messages[0].content, "SYS");
  // The creation time belongs to the history: the stored message has one, the message sent has
  // zero.
  EXPECT_EQ(r.messages[1].created_at, 0);
  EXPECT_EQ(r.temperature, 0.7);
  ASSERT_TRUE(r.response_format);
  EXPECT_EQ(r.response_format->type, "json_object");
  std::vector<provider::Message> conv = a->Session()->Snapshot();
  // The session holds the user's message and the answer. The system prompt appears only in the
  // request.
  ASSERT_EQ(conv.size(), 2u);
  // An empty raw input falls back to the task text.
  EXPECT_EQ(conv[0].raw_content, "fixed task");
  EXPECT_EQ(conv[0].content, "composed input");
  EXPECT_GT(conv[0].created_at, 0);
  EXPECT_EQ(conv[1].content, "hi");
  // The turn may finish within the same millisecond, yet the stored duration is at least 1.
  EXPECT_GE(conv[1].work_duration_ms, 1);
  EXPECT_EQ(a->ActiveTurnCreatedAt(), 0);

  // A trailing execution-policy block leaves the request, not the history.
  Final("ok");
  std::string policed = "do it\n\n<execution-policy mode=\"strict\">rules</execution-policy>\n";
  ASSERT_FALSE(a->Run(Background(), policed));
  EXPECT_EQ(prov_->Requests().at(1).messages.back().content, "do it");
  // Index 2 is the second turn's user message, since the first turn stored entries 0 and 1. It
  // keeps the policy block that the request lost.
  EXPECT_EQ(a->Session()->Snapshot()[2].content, policed);
  Final("ok");
  // Text follows the block here, so it is not trailing and must reach the provider unchanged.
  std::string inner = "x <execution-policy>p</execution-policy> more";
  ASSERT_FALSE(a->Run(Background(), inner));
  EXPECT_EQ(prov_->Requests().at(2).messages.back().content, inner);
}

// An id has 26 characters in an alphabet without I, L, O and U. The first ten carry the time and
// must never go backwards.
TEST(MessageIDTest, CrockfordAndTimeOrdered) {
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewMessageID();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    // Only the time part is compared, as the rest need not grow between two ids of the same
    // millisecond. The minimum covers the first round, when prev is still empty.
    EXPECT_GE(id.substr(0, 10), prev.substr(0, std::min<size_t>(10, prev.size())));
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DisplayTest, Helpers) {
  EXPECT_EQ(DisplayAssistantText("All set.\n[goal:complete]"), "All set.");
  // The marker's reason is kept as written, leading space included, which is why two spaces follow
  // "Blocked:". With no reason the line is dropped, and a marker in capitals is not recognised at
  // all.
  EXPECT_EQ(StripGoalMarkers("x\n  [goal:blocked: waiting]  "), "x\n\u26A0\uFE0F Blocked:  waiting");
  EXPECT_EQ(StripGoalMarkers("x\n[goal:blocked:]"), "x");
  EXPECT_EQ(StripGoalMarkers("[GOAL:COMPLETE]"), "[GOAL:COMPLETE]");
  EXPECT_EQ(DisplayAssistantText("<autoresearch-evidence>e</autoresearch-evidence>"), "");
  // An opening tag that is never closed hides everything after it, while a closing tag on its own,
  // as in the next check, is left as plain text.
  EXPECT_EQ(DisplayAssistantText("keep <autoresearch-evidence>never closed"), "keep");
  EXPECT_EQ(StripAutoResearchEvidenceBlocks("a </autoresearch-evidence> b"), "a </autoresearch-evidence> b");
  // Texts with and without markers read as stripping both in turn does.
  for (std::string_view text : {"", "  plain  \n\n text \n", "\t\u00a0x\u3000", "line\r\n  line2\n\n",
                                "[goal: not a marker", " a\n[goal:continue]\n b ", "\n<autoresearch-evidence>e",
                                " x <autoresearch-evidence>e</autoresearch-evidence> y\n[goal:complete]\n"}) {
    EXPECT_EQ(DisplayAssistantText(text), StripGoalMarkers(StripAutoResearchEvidenceBlocks(text))) << text;
  }
  EXPECT_EQ(truncateUTF8Bytes("a\u00e9b", 2), "a");
  EXPECT_EQ(truncateUTF8Bytes("a\u00e9b", 3), "a\u00e9");
  EXPECT_EQ(truncateUTF8Bytes("a\u00e9b", 0), "");
  // Leading @ references are skipped to reach the prose. If nothing but references is there, the
  // text is kept, so the preview is not empty.
  EXPECT_EQ(previewProse("@file.go explain this"), "explain this");
  EXPECT_EQ(previewProse("@a @b"), "@a @b");
  EXPECT_EQ(previewProse("@a"), "@a");
  EXPECT_EQ(previewProse("  \tplain"), "plain");
  // An origin that is not recognised, such as "bot", counts as the user's; "host" is kept.
  EXPECT_EQ(inputMessageOrigin(WithInputMessageOrigin(Background(), "bot")), "user");
  EXPECT_EQ(inputMessageOrigin(WithInputMessageOrigin(Background(), "host")), "host");
  EXPECT_FALSE(responseFormatFromRequest(WithResponseFormat(Background(), "   ")));
  EXPECT_EQ(ParentSession(Background()), "");
  EXPECT_EQ(ParentSession(WithParentSession(Background(), " abc ")), "abc");
  auto s1 = std::make_shared<Session>();
  auto s2 = std::make_shared<Session>();
  Context ctx = WithUserMessageIdentity(Background(), s1, "ID1");
  // The identity holds only for the session it was set with. Another session under the same
  // context must not take over "ID1".
  EXPECT_EQ(turnUserMessageID(ctx, s1), "ID1");
  EXPECT_NE(turnUserMessageID(ctx, s2), "ID1");
}

// The three calls include a repeated id, whose name differs only in spaces, and one with a blank
// name. They shrink to two calls in the record and one not-started tool, and the first call's
// arguments are dropped.
TEST(InterruptedTest, DisplayRecord) {
  std::vector<provider::ToolCall> calls(3);
  calls[0].id = "a";
  calls[0].name = "read_file";
  calls[0].arguments = "{}";
  calls[1].id = "a";
  calls[1].name = " read_file ";
  calls[2].id = "b";
  calls[2].name = "  ";
  provider::Message m = interruptedDisplayRecord("m1", "  ", "why", calls, true, kErrCanceled);
  EXPECT_EQ(m.role, "tool");
  EXPECT_TRUE(m.local_only);
  EXPECT_EQ(m.content, "  ");
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].arguments, "");
  ASSERT_TRUE(m.interrupted_turn);
  EXPECT_EQ(m.interrupted_turn->terminal_status, "interrupted");
  EXPECT_FALSE(m.interrupted_turn->failure_diagnostic);
  // The text was only spaces, so no dropped text is reported, though the content itself is kept as
  // it came.
  EXPECT_FALSE(m.interrupted_turn->dropped_partial_text);
  EXPECT_TRUE(m.interrupted_turn->dropped_partial_reasoning);
  ASSERT_EQ(m.interrupted_turn->not_started_tools.size(), 1u);
  // An error other than the cancellation above marks the turn as failed rather than interrupted.
  provider::Message f = interruptedDisplayRecord("m2", "x", "", {}, true, Error::New("connection refused"));
  EXPECT_EQ(f.interrupted_turn->terminal_status, "failed");
}

TEST(InterruptedTest, RecoveryBlock) {
  // No record gives no block, whereas an empty record still gives the full block with
  // "completed_tools: none".
  EXPECT_EQ(interruptedRecoveryBlock(std::nullopt), "");
  provider::InterruptedTurnRecovery r;
  EXPECT_EQ(interruptedRecoveryBlock(r),
            "<interrupted-turn-recovery>\nThe previous turn was interrupted. Treat these as host-verified recovery "
            "facts, not as a new task.\ncompleted_tools: none\nUse these facts when deciding the next action. "
            "Read-only or idempotent calls may be retried when useful. For outcome-unknown calls, inspect workspace "
            "or external state before retrying operations with side effects, and ask the user when the safe action "
            "cannot be inferred. Calls marked not_started may be planned again with complete arguments. The user's "
            "new message takes precedence. If it is unrelated to the interrupted task, do not resume that "
            "task.\n</interrupted-turn-recovery>");
  // One more than the 24 entries shown, so the last, t<24, is replaced by "... 1 omitted". The "<"
  // in the names must come out as "&lt;", or a tool name could be read as a tag of the block.
  for (int i = 0; i < 25; ++i) r.not_started_tools.push_back({"id" + std::to_string(i), "t<" + std::to_string(i)});
  for (int i = 0; i < 200; ++i) r.write_checks.push_back({"c", "p", "s"});
  // The 300-character file name is cut to 240 characters and an ellipsis. The 2 and 1 are the
  // added and removed lines, shown as "+2/-1".
  r.completed_tools.push_back({"x", "edit", {std::string(300, 'f')}, 2, 1});
  r.user_confirmed_tools.push_back({"u", "deploy"});
  r.dropped_partial_reasoning = true;
  std::string b = interruptedRecoveryBlock(r);
  EXPECT_NE(b.find("Preserve the stated provenance"), std::string::npos);
  EXPECT_NE(b.find("- edit files=" + std::string(240, 'f') + "\u2026 diff=+2/-1\n"), std::string::npos);
  EXPECT_NE(b.find("- t&lt;0 id=id0\n"), std::string::npos);
  EXPECT_NE(b.find("- ... 1 omitted\n"), std::string::npos);
  EXPECT_EQ(b.find("t&lt;24"), std::string::npos);
  size_t checks = 0;
  // Each search starts one past the last hit, so no line is counted twice. Of the 200 write checks
  // 192 are listed.
  for (size_t p = b.find("write_postcondition:"); p != std::string::npos; p = b.find("write_postcondition:", p + 1)) {
    ++checks;
  }
  EXPECT_EQ(checks, 192u);
  EXPECT_NE(b.find("unsafe_partial_output: excluded from model context (reasoning)\n"), std::string::npos);
}

TEST(InterruptedTest, PendingRecordLookup) {
  // The provider, tools and sink may be null here because no turn is run; only the session is
  // read.
  auto a = Agent::New(nullptr, nullptr, std::make_shared<Session>(), nullptr, {});
  provider::Message rec = interruptedDisplayRecord("m1", "x", "", {}, true, Error());
  provider::Message host;
  host.role = "user";
  // The role is "user" but the origin is the host, so this message does not settle the
  // interruption. The later one without a host origin does, and the pending record is no longer
  // found.
  host.origin = "host";
  host.content = "continue";
  a->Session()->AddBatch({rec, host});
  ASSERT_TRUE(a->transcriptInterruptedRecovery());
  provider::Message user;
  user.role = "user";
  user.content = "new task";
  a->Session()->Add(user);
  EXPECT_FALSE(a->transcriptInterruptedRecovery());
}

// A tool whose run takes 5 ms of the given clock.
class SlowTool : public FakeTool {
 public:
  explicit SlowTool(FakeClock& clock) : FakeTool("slow", kAnyObject), clock_(clock) {}
  Result<std::string> Execute(const Context&, std::string_view) const override {
    // Moves the fake clock without waiting, so the measured time is exactly 5 ms. The tool does
    // not own the clock, which must outlive every run.
    clock_.Advance(std::chrono::milliseconds(5));
    return std::string("ok");
  }

 private:
  FakeClock& clock_;
};

TEST_F(AgentTest, TurnPhasesFeedTheCapabilityAudit) {
  FakeClock clock;
  tools_->Add(std::make_shared<SlowTool>(clock));
  AgentOptions o;
  o.clock = &clock;
  o.capability_audit = std::make_shared<capability::Audit>();
  // Make gets a copy of the options, but the audit handle in it points to the same object, so the
  // test can read the totals afterwards.
  auto a = Make(o);
  ToolRound("c1", "slow");
  Final("done");
  ASSERT_FALSE(a->Run(Background(), "go"));
  std::vector<std::string> phases;
  for (const event::Event& e : Of(event::Kind::kTurnPhase)) phases.push_back(e.phase_name);
  EXPECT_EQ(phases, (std::vector<std::string>{"working", "checking", "working"}));
  EXPECT_EQ(o.capability_audit->PhaseMs("tool"), 5);
  // The model phases took no time on this clock: nothing was added.
  EXPECT_EQ(o.capability_audit->PhaseMs("provider"), 0);
  // An unknown phase name and a negative time are both ignored, so neither total below moves.
  o.capability_audit->RecordPhaseMs("bogus", 5);
  o.capability_audit->RecordPhaseMs("provider", -1);
  EXPECT_EQ(o.capability_audit->PhaseMs("bogus"), 0);
  EXPECT_EQ(o.capability_audit->PhaseMs("provider"), 0);
}

TEST(DispatchTest, NestedSinkAndNames) {
  auto parent = std::make_shared<event::testing::Recorder>();
  // Tool events pass through with the prefix before their id: "c9" arrives as "call_p/sub-1/c9".
  // Two calls with equal ids in different subagents thus stay distinct for the parent.
  nestedSink child("call_p/sub-1", parent);
  event::Event result;
  result.kind = event::Kind::kToolResult;
  result.tool.id = "c9";
  child.Emit(result);
  event::Event text;
  text.kind = event::Kind::kText;
  child.Emit(text);
  event::Event usage;
  usage.kind = event::Kind::kUsage;
  child.Emit(usage);
  usage.usage_source = "compaction";
  child.Emit(usage);
  // Four events were sent and three arrive: the subagent's text is not passed on. A usage event
  // without a source is marked "subagent", and one that has a source keeps it.
  auto got = parent->Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tool.id, "call_p/sub-1/c9");
  EXPECT_EQ(got[0].tool.parent_id, "call_p/sub-1");
  EXPECT_EQ(got[1].usage_source, "subagent");
  EXPECT_EQ(got[2].usage_source, "compaction");

  tool::Registry reg;
  reg.Add(std::make_shared<FakeTool>("mcp__srv__connect"));
  // A connect tool alone does not show a completed connection. Another tool of the same server
  // must be registered, as mcp__srv__query is next.
  EXPECT_FALSE(completedMCPConnect(&reg, "mcp__srv__connect").second);
  reg.Add(std::make_shared<FakeTool>("mcp__srv__query"));
  EXPECT_EQ(completedMCPConnect(&reg, "mcp__srv__connect"), (std::pair<std::string, bool>{"srv", true}));
  EXPECT_FALSE(completedMCPConnect(&reg, "mcp__srv__").second);
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("ab"), "ab");
}

TEST(TurnLoopStateTest, DecisionsAndClasses) {
  turnLoopState s;
  EXPECT_TRUE(s.snapshotDecisions().empty());
  s.rememberDecisionAmbiguity("b", "q", "first", {}, {}, {});
  s.rememberDecisionAmbiguity("a", "q", "x", {}, {}, {});
  s.rememberDecisionAmbiguity("b", "q", "second", {}, {}, {});
  auto all = s.snapshotDecisions();
  ASSERT_EQ(all.size(), 2u);
  // Decisions are kept by id and returned in id order, not in the order they were added. The
  // second entry for "b" replaces the first, so three calls leave two decisions.
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].answer, "second");
  s.setDispatchClasses({{"c1", tool::CallClass{true, true, true, "k", "g"}}});
  EXPECT_TRUE(s.dispatchClass("c1")->parallel_safe);
  EXPECT_FALSE(s.dispatchClass("c2"));
}

}  // namespace
}  // namespace tw::agent
