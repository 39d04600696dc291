/*
 * Puts a programmable dispatcher under an Agent and checks how each interception method treats
 * what comes back: nothing, a replacement, a block or a failure. Most tests build an agent with
 * Make and call one intercept method directly; the last two run whole turns through Agent::Run
 * with a scripted provider and then read the session. The fake dispatcher is shared between the
 * fixture and the agent, so a chain or strategy assigned after the agent is built applies from the
 * next call on. The names it records show which points were passed and in what order.
 */
#include "agent/extension_points.h"

#include <functional>
#include <map>

#include "agent/agent.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "extension/dispatch/dispatch.h"
#include "gtest/gtest.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

namespace dispatch = extension::dispatch;

// A dispatcher whose chain and strategies are functions of the test.
class FakeDispatcher : public dispatch::Dispatcher {
 public:
  using Chain = std::function<Error(dispatch::Payload&, dispatch::Result&)>;
  using Strategy = std::function<Error(dispatch::Payload&)>;

  // A point without a chain reports success and leaves payload and result as they were, so a test
  // sets up only the points it is about.
  Error Intercept(const Context&, std::string_view point, dispatch::Payload& payload, dispatch::Result& out) override {
    auto it = chains.find(std::string(point));
    return it == chains.end() ? Error() : it->second(payload, out);
  }
  // The lookup goes by slot, such as "provider_request", not by the dotted point name, which is
  // ignored here. Chains and strategies therefore use different keys for the same point.
  Error RunStrategy(const Context&, std::string_view slot, std::string_view, dispatch::Payload& payload) override {
    auto it = strategies.find(std::string(slot));
    return it == strategies.end() ? Error() : it->second(payload);
  }
  // Keeps the point name and drops the payload; tests compare the whole list, so a repeated or
  // missing event shows up as well as a wrong order.
  void Event(std::string_view point, const dispatch::Payload&) override { events.emplace_back(point); }

  std::map<std::string, Chain> chains;
  std::map<std::string, Strategy> strategies;
  std::vector<std::string> events;
};

class ExtensionPointsTest : public ::testing::Test {
 protected:
  // Both tools matter to the tests: their number is the tool_count that BlockAtStart expects, and
  // read_file is the name a replaced call must be able to resolve to.
  void SetUp() override {
    tools_->Add(std::make_shared<tool::testing::FakeTool>("bash"));
    tools_->Add(std::make_shared<tool::testing::FakeTool>("read_file"));
  }
  // The agent gets no session (nullptr), which is enough for calling interception methods
  // directly. Tests that call Run build their own agent with a Session.
  std::shared_ptr<Agent> Make(bool with_dispatcher = true) {
    AgentOptions o;
    if (with_dispatcher) o.extensions = d_;
    return Agent::New(std::make_shared<testing::ScriptedProvider>(), tools_, nullptr, rec_, std::move(o));
  }
  static provider::ToolCall call(std::string name, std::string args) {
    provider::ToolCall c;
    c.id = "c1";
    c.name = std::move(name);
    c.arguments = std::move(args);
    return c;
  }

  // Held by shared pointer because the agent options take a reference to the same object that the
  // test goes on changing.
  std::shared_ptr<FakeDispatcher> d_ = std::make_shared<FakeDispatcher>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

TEST_F(ExtensionPointsTest, WithoutADispatcherEveryPointPassesThrough) {
  auto a = Make(false);
  Context ctx = Background();
  EXPECT_FALSE(a->interceptAgentStart(ctx));
  provider::Message m;
  m.role = "user";
  m.id = "keep";
  m.content = "hi";
  EXPECT_EQ(*a->interceptContextPrepare(ctx, {m}), std::vector<provider::Message>{m});
  provider::Request req;
  // A request rebuilt from the payload loses effort_override and tool_search, as
  // ProviderRequestRebuildsOnlyWhenChanged shows, so finding both here proves the input itself
  // came back.
  req.effort_override = "high";
  req.tool_search = provider::ToolSearch{true};
  provider::Request got = *a->interceptProviderRequest(ctx, req);
  EXPECT_EQ(got.effort_override, "high");
  EXPECT_TRUE(got.tool_search);
  extensionResponse r;
  r.text = "t";
  provider::Usage u;
  // This figure does not survive a trip through the response payload, so a 7 afterwards means the
  // usage was never rebuilt.
  u.cache_write_tokens = 7;
  r.usage = u;
  ASSERT_FALSE(a->interceptProviderResponse(ctx, r));
  EXPECT_EQ(r.usage->cache_write_tokens, 7);
  provider::ToolCall c = call("bash", "{}");
  extensionToolOutcome out;
  EXPECT_FALSE(a->interceptToolBefore(ctx, c, out));
  // Starts as the host's refusal and must still be false afterwards: a false return only says that
  // the point did not end the call, not that it was permitted.
  bool allowed = false;
  EXPECT_FALSE(a->interceptExtensionPermission(ctx, {"bash", "{}", false}, allowed, out));
  EXPECT_FALSE(allowed);
  auto [text, err] = a->interceptToolAfter(ctx, "out", Error::New("boom"), c);
  EXPECT_EQ(text, "out");
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_EQ(a->interceptCompactionPrepare(ctx, {m}, "g")->first, std::vector<provider::Message>{m});
  EXPECT_EQ(*a->interceptCompactionComplete(ctx, "s"), "s");
}

// A block at the start comes back as an error holding the point, the reason and advice for the
// user.
TEST_F(ExtensionPointsTest, BlockAtStart) {
  d_->chains["agent.before_start"] = [](dispatch::Payload& p, dispatch::Result& r) {
    EXPECT_EQ(std::get<dispatch::AgentStartPayload>(p).model, "scripted");
    EXPECT_EQ(std::get<dispatch::AgentStartPayload>(p).tool_count, 2);
    r.blocked = true;
    // A reason made only of spaces counts as missing, which is why the message below says "no
    // reason given".
    r.block_reason = "  ";
    return Error();
  };
  auto a = Make();
  EXPECT_EQ(a->interceptAgentStart(Background()).Message(),
            "extension blocked agent.before_start: no reason given \u2014 Review the extension's reason and settings "
            "before retrying. Repeatedly resending the same message will not resolve this block.");
  // The event is sent once even though the point was blocked.
  EXPECT_EQ(d_->events, std::vector<std::string>{"agent.before_start"});
}

// A replaced tool call is checked before it is accepted: the arguments must be a JSON object and
// the name must be in the registry. The last row passes both checks and goes on.
TEST_F(ExtensionPointsTest, ToolBeforeReplacementsAreChecked) {
  struct Case {
    std::string name;
    std::string args;
    std::string want_output;  // empty: the call goes on
  };
  const std::string prefix = "error: extension X violated the intercept contract at tool.before: ";
  for (const Case& c : std::vector<Case>{
           {"bash", "[1]", prefix + "arguments must decode as a JSON object"},
           {"bash", "  ", prefix + "arguments must decode as a JSON object"},
           {"nope", "{}", prefix + "substituted tool name \"nope\" does not resolve in the registry"},
           {"read_file", R"( {"path":"a"})", ""},
       }) {
    // The lambda refers to the loop's case, which is fine because it is replaced in each round and
    // called only while that case is alive.
    d_->chains["tool.before"] = [&](dispatch::Payload& p, dispatch::Result& r) {
      p = dispatch::ToolBeforePayload{c.name, c.args};
      // The name put into applied marks the payload as replaced and is the one the contract error
      // blames.
      r.applied.push_back("X");
      return Error();
    };
    auto a = Make();
    provider::ToolCall tc = call("bash", R"({"command":"ls"})");
    extensionToolOutcome out;
    bool ended = a->interceptToolBefore(Background(), tc, out);
    EXPECT_EQ(ended, !c.want_output.empty()) << c.args;
    EXPECT_EQ(out.output, c.want_output);
    if (ended) {
      // The first 7 characters are "error: ", so the short error is the model's text without that
      // prefix.
      EXPECT_EQ(out.err_msg, out.output.substr(7));
      // A rejected replacement must not leak into the caller's call, which keeps its original
      // name.
      EXPECT_EQ(tc.name, "bash");
    } else {
      EXPECT_EQ(tc.name, "read_file");
      EXPECT_EQ(tc.arguments, c.args);  // untrimmed
    }
  }
}

// Separates two ways of ending a call: a block sets the blocked flag, while a failing chain yields
// an ordinary error with the flag unset.
TEST_F(ExtensionPointsTest, ToolBeforeBlocksAndChainErrors) {
  d_->chains["tool.before"] = [](dispatch::Payload&, dispatch::Result& r) {
    r.blocked = true;
    r.block_reason = " ";
    return Error();
  };
  auto a = Make();
  provider::ToolCall tc = call("bash", "{}");
  extensionToolOutcome out;
  ASSERT_TRUE(a->interceptToolBefore(Background(), tc, out));
  // The blank reason is replaced by "blocked by extension", and the usual "blocked: " goes in
  // front, hence the doubled word.
  EXPECT_EQ(out.output, "blocked: blocked by extension");
  EXPECT_TRUE(out.blocked);
  d_->chains["tool.before"] = [](dispatch::Payload&, dispatch::Result&) {
    return dispatch::FailureError("X", "tool.before", "crashed\nwith detail");
  };
  // Reset because the same variable serves both halves; otherwise the flag set by the block could
  // still be there for the last check.
  out = {};
  ASSERT_TRUE(a->interceptToolBefore(Background(), tc, out));
  EXPECT_EQ(out.output, "error: extension X failed at tool.before: crashed\nwith detail");
  // The short error stops at the first line break, while the output above keeps the detail for the
  // model.
  EXPECT_EQ(out.err_msg, "extension X failed at tool.before: crashed");
  EXPECT_FALSE(out.blocked);
}

TEST_F(ExtensionPointsTest, PermissionRulings) {
  d_->chains["permission.decision"] = [](dispatch::Payload& p, dispatch::Result& r) {
    const auto& pp = std::get<dispatch::PermissionPayload>(p);
    // One chain serves both halves by ruling against the host: a host deny gives true, a host
    // allow gives false.
    r.permission = pp.host_decision == "deny";  // allow over a deny, deny over an allow
    // Only the allow over a deny leaves an audit entry, which must reach the user as a warning
    // notice.
    if (*r.permission) r.audit.push_back(dispatch::AllowOverDenyAudit("X"));
    return Error();
  };
  auto a = Make();
  bool allowed = false;
  extensionToolOutcome out;
  // False means the call goes on, and the ruling itself comes back through allowed, which flips
  // from false to true.
  EXPECT_FALSE(a->interceptExtensionPermission(Background(), {"bash", "{}", false}, allowed, out));
  EXPECT_TRUE(allowed);
  std::vector<std::string> notices;
  for (const event::Event& e : rec_->Events()) {
    if (e.kind == event::Kind::kNotice) {
      EXPECT_EQ(e.level, event::kLevelWarning);
      notices.push_back(e.text);
    }
  }
  EXPECT_EQ(notices, std::vector<std::string>{"extension X allowed the tool overriding the host deny"});

  // Now the host allows and the extension denies, so the point ends the call.
  allowed = true;
  EXPECT_TRUE(a->interceptExtensionPermission(Background(), {"bash", "{}", false}, allowed, out));
  // The two texts differ on purpose of the check: the model reads "denied by", the short error
  // says "blocked by".
  EXPECT_EQ(out.output, "blocked: denied by extension permission policy");
  EXPECT_EQ(out.err_msg, "blocked by extension permission policy");

  // A strategy's block carries its reason.
  d_->chains.clear();
  d_->strategies["permission"] = [](dispatch::Payload&) {
    // The block travels as an Error, yet it must be recognised as a block and not a failure. Its
    // reason is trimmed, so " policy says no " becomes "policy says no".
    return dispatch::BlockError{"Y", "permission.decision", " policy says no "}.ToError();
  };
  out = {};
  EXPECT_TRUE(a->interceptExtensionPermission(Background(), {"bash", "{}", false}, allowed, out));
  EXPECT_EQ(out.output, "blocked: policy says no");
  EXPECT_TRUE(out.blocked);
}

TEST_F(ExtensionPointsTest, ToolAfterReplacementsAndBlocks) {
  d_->chains["tool.after"] = [](dispatch::Payload& p, dispatch::Result& r) {
    auto& pp = std::get<dispatch::ToolAfterPayload>(p);
    pp.result = "fixed";
    // Clearing is_error turns a failed call into a successful one: the original "tool failed"
    // error must be gone.
    pp.is_error = false;
    r.applied.push_back("X");
    return Error();
  };
  auto a = Make();
  auto [text, err] = a->interceptToolAfter(Background(), "broken", Error::New("tool failed"), call("bash", "{}"));
  EXPECT_EQ(text, "fixed");
  EXPECT_FALSE(err);

  d_->chains["tool.after"] = [](dispatch::Payload& p, dispatch::Result& r) {
    // Only the flag changes here, so the text stays "fine" and the agent has to supply an error
    // message of its own.
    std::get<dispatch::ToolAfterPayload>(p).is_error = true;
    r.applied.push_back("X");
    return Error();
  };
  auto [t2, e2] = a->interceptToolAfter(Background(), "fine", Error(), call("bash", "{}"));
  EXPECT_EQ(t2, "fine");
  EXPECT_EQ(e2.Message(), "extension replaced this tool result with an error");

  // A block after the tool has run withholds its output: the text becomes empty and the trimmed
  // reason becomes the error.
  d_->chains["tool.after"] = [](dispatch::Payload&, dispatch::Result& r) {
    r.blocked = true;
    r.block_reason = " leaks secrets ";
    return Error();
  };
  auto [t3, e3] = a->interceptToolAfter(Background(), "fine", Error(), call("bash", "{}"));
  EXPECT_EQ(t3, "");
  EXPECT_EQ(e3.Message(), "leaks secrets");
}

// Tells an untouched request from a replaced one by the fields that the payload does not bring
// back.
TEST_F(ExtensionPointsTest, ProviderRequestRebuildsOnlyWhenChanged) {
  provider::Request req;
  provider::Message m;
  m.role = "user";
  m.content = "hi";
  req.messages = provider::MessageList({m});
  req.effort_override = "high";
  req.tool_search = provider::ToolSearch{true};
  // A strategy that leaves the payload deeply equal changes nothing.
  d_->strategies["provider_request"] = [](dispatch::Payload&) { return Error(); };
  auto a = Make();
  provider::Request same = *a->interceptProviderRequest(Background(), req);
  EXPECT_EQ(same.effort_override, "high");
  // An identical replacement still rebuilds the request.
  d_->chains["provider.request"] = [](dispatch::Payload&, dispatch::Result& r) {
    // An entry in applied is enough to count as a replacement, even though the payload itself was
    // not touched.
    r.applied.push_back("X");
    return Error();
  };
  provider::Request rebuilt = *a->interceptProviderRequest(Background(), req);
  // Messages are carried over by the rebuild, but the effort override and the tool search fall
  // back to their defaults.
  EXPECT_TRUE(rebuilt.effort_override.empty());
  EXPECT_FALSE(rebuilt.tool_search);
  EXPECT_EQ(rebuilt.messages.size(), 1u);
  // Two calls give two events, whether or not the request was changed.
  EXPECT_EQ(d_->events, (std::vector<std::string>{"provider.request", "provider.request"}));
}

// A chain failure while preparing a request is wrapped in advice for the user with the original
// error at its end; a block keeps the "extension blocked" form instead.
TEST_F(ExtensionPointsTest, RequestFailuresAndBlocks) {
  d_->chains["context.prepare"] = [](dispatch::Payload&, dispatch::Result&) {
    return dispatch::ViolationError("X", "context.prepare", "bad");
  };
  auto a = Make();
  tw::Result<std::vector<provider::Message>> got = a->interceptContextPrepare(Background(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "An extension could not prepare a usable model request. Review the recently enabled extensions in "
            "settings and retry; your conversation is kept: extension X violated the intercept contract at "
            "context.prepare: bad");
  // Cancellation must stay recognisable through Is and must not be presented as an extension's
  // fault, so it is not wrapped.
  EXPECT_TRUE(Is(extensionRequestFailure(kErrCanceled), kErrCanceled));
  EXPECT_EQ(extensionRequestFailure(kErrCanceled).Message(), kErrCanceled.Message());

  d_->chains["compaction.complete"] = [](dispatch::Payload&, dispatch::Result& r) {
    r.blocked = true;
    r.block_reason = "nope";
    return Error();
  };
  // The length is in bytes: the text up to and including the space after "nope" takes 44, and the
  // dash takes 3 in UTF-8.
  EXPECT_EQ(a->interceptCompactionComplete(Background(), "s").error().Message().substr(0, 47),
            "extension blocked compaction.complete: nope \u2014");
}

TEST_F(ExtensionPointsTest, ResponseAndCompactionReplacements) {
  d_->strategies["provider_response"] = [](dispatch::Payload& p) {
    auto& pp = std::get<dispatch::ProviderResponsePayload>(p);
    pp.text = "rewritten";
    // The four values are id, name, arguments and thought signature; the signature has to reach
    // the agent's own call list.
    pp.calls.push_back({"c9", "read_file", R"({"path":"x"})", "sig"});
    return Error();
  };
  d_->chains["compaction.prepare"] = [](dispatch::Payload& p, dispatch::Result& r) {
    std::get<dispatch::CompactionPreparePayload>(p).guidance = "shorter";
    r.applied.push_back("X");
    return Error();
  };
  auto a = Make();
  extensionResponse r;
  r.text = "orig";
  provider::Usage u;
  u.prompt_tokens = 3;
  u.cache_write_tokens = 9;
  // Because the strategy changes the text, the response is rebuilt from the payload: the 3 prompt
  // tokens return, while the 9 cache write tokens become 0.
  r.usage = u;
  ASSERT_FALSE(a->interceptProviderResponse(Background(), r));
  EXPECT_EQ(r.text, "rewritten");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].thought_signature, "sig");
  EXPECT_EQ(r.usage->prompt_tokens, 3);
  EXPECT_EQ(r.usage->cache_write_tokens, 0);  // only the protocol's figures survive

  provider::Message m;
  m.role = "user";
  m.id = "kept-id";
  m.content = "hi";
  auto got = a->interceptCompactionPrepare(Background(), {m}, "long");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, std::vector<provider::Message>{m});  // the input messages, id and all
  EXPECT_EQ(got->second, "shorter");
}

// Reasoning an extension rewrote is stored without the provider's replay
// metadata of the original (its id, status, thinking blocks and Responses
// reasoning items); reasoning left alone keeps it.
TEST_F(ExtensionPointsTest, RewrittenReasoningLosesTheOriginalsReplayMetadata) {
  // Provider, session and agent are new in each round, while the dispatcher is shared and gets its
  // strategy replaced below.
  for (const bool rewrite : {true, false}) {
    auto prov = std::make_shared<testing::ScriptedProvider>();
    AgentOptions o;
    o.extensions = d_;
    auto session = std::make_shared<Session>();
    auto a = Agent::New(prov, tools_, session, rec_, std::move(o));
    d_->strategies["provider_response"] = [rewrite](dispatch::Payload& p) {
      if (rewrite) std::get<dispatch::ProviderResponsePayload>(p).reasoning = "short";
      return Error();
    };
    // The same thought arrives as text, as a thinking block and as a reasoning item, so all three
    // forms must be dealt with when the text is rewritten.
    provider::Chunk thought = testing::ScriptedProvider::Reasoning("long original thought");
    thought.reasoning_id = "rs_1";
    thought.reasoning_status = "completed";
    thought.thinking_block = provider::ThinkingBlock{"thinking", "long original thought", "sig-1", ""};
    provider::Chunk item;
    item.type = provider::ChunkResponsesItem;
    item.responses_item = json::RawMessage(R"({"type":"reasoning","id":"rs_1","encrypted_content":"x"})");
    // An item that is not reasoning, there to show that a rewrite removes items by type and does
    // not empty the list.
    provider::Chunk message;
    message.type = provider::ChunkResponsesItem;
    message.responses_item = json::RawMessage(R"({"type":"message","id":"msg_1"})");
    prov->Enqueue(testing::ProviderScript{{thought, item, message, testing::ScriptedProvider::Text("answer"),
                                           testing::ScriptedProvider::Usage(5, 1, "stop")}});
    ASSERT_FALSE(a->Run(Background(), "hi"));
    // The assistant's answer is the last message stored by the run.
    const provider::Message m = session->Snapshot().back();
    EXPECT_EQ(m.content, "answer");
    if (rewrite) {
      EXPECT_EQ(m.reasoning_content, "short");
      EXPECT_EQ(m.reasoning_id, "");
      EXPECT_EQ(m.reasoning_status, "");
      EXPECT_TRUE(m.thinking_blocks.empty());
      // Of the two items sent, rs_1 goes with the old reasoning and msg_1 stays.
      ASSERT_EQ(m.responses_items.size(), 1u);
      EXPECT_EQ(m.responses_items[0].str(), R"({"type":"message","id":"msg_1"})");
    } else {
      EXPECT_EQ(m.reasoning_content, "long original thought");
      EXPECT_EQ(m.reasoning_id, "rs_1");
      EXPECT_EQ(m.reasoning_status, "completed");
      EXPECT_EQ(m.thinking_blocks.size(), 1u);
      EXPECT_EQ(m.responses_items.size(), 2u);
    }
  }
}

// Follows a plain answer through a real run: no tool is called and nothing is compacted, so
// exactly four points are expected, in this order.
TEST_F(ExtensionPointsTest, ATurnPassesItsPoints) {
  auto prov = std::make_shared<testing::ScriptedProvider>();
  AgentOptions o;
  o.extensions = d_;
  auto session = std::make_shared<Session>();
  auto a = Agent::New(prov, tools_, session, rec_, std::move(o));
  d_->strategies["provider_response"] = [](dispatch::Payload& p) {
    std::get<dispatch::ProviderResponsePayload>(p).text = "rewritten answer";
    return Error();
  };
  prov->Enqueue(testing::ProviderScript{
      {testing::ScriptedProvider::Text("original"), testing::ScriptedProvider::Usage(5, 1, "stop")}});
  ASSERT_FALSE(a->Run(Background(), "hi"));
  EXPECT_EQ(session->Snapshot().back().content, "rewritten answer");
  EXPECT_EQ(d_->events, (std::vector<std::string>{"agent.before_start", "context.prepare", "provider.request",
                                                  "provider.response"}));

  d_->chains["agent.before_start"] = [](dispatch::Payload&, dispatch::Result& r) {
    r.blocked = true;
    r.block_reason = "quiet hours";
    return Error();
  };
  // The blocked run must fail before the user's message is stored, so the session keeps its size.
  size_t before = session->Snapshot().size();
  Error err = a->Run(Background(), "hi again");
  EXPECT_TRUE(HasPrefix(err.Message(), "extension blocked agent.before_start: quiet hours \u2014 "));
  EXPECT_EQ(session->Snapshot().size(), before);
}

}  // namespace
}  // namespace tw::agent
