/*
 * Exercises an agent's handling of the session-context block, from the bundle in a context to the
 * messages, events and diagnostics that result. Contexts built from four sections go into the
 * append calls or a full run, and the tests then read back what the fake checkpointer stored, what
 * the recorder received and which reasons the diagnostics give. The remaining tests cover the
 * prefix shapes that explain cache misses, the cache identity and the truncation notice. Cases
 * that reuse an agent depend on order, because a block is judged against the one the agent saw
 * before it.
 */
#include "agent/turn_context.h"

#include "agent/agent.h"
#include "agent/prefix_shape.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/fake_checkpointer.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using namespace std::string_literals;
using sessioncontext::Build;
using sessioncontext::Sections;

// Agents made in a test share the one recorder, so Of counts the events of all of them together.
// Use a separate fixture or agent-specific fields if a test must tell two agents' events apart.
class TurnContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Make(std::shared_ptr<SessionCheckpointer> cp = nullptr) {
    AgentOptions o;
    o.session_checkpointer = std::move(cp);
    return Agent::New(std::make_shared<testing::ScriptedProvider>(), std::make_shared<tool::Registry>(),
                      std::make_shared<Session>(), rec_, o);
  }
  // Fills the executor block alone; the planner block stays empty, so a planner context made from
  // this one finds nothing.
  static Context With(const Sections& s, bool initial_only = false) {
    TurnContextBundle b;
    b.executor = Build(s);
    b.initial_only = initial_only;
    return WithTurnContextBundle(Background(), b);
  }
  static provider::Message User(std::string text) {
    provider::Message m;
    m.role = "user";
    m.content = std::move(text);
    return m;
  }
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Reasons(Agent& a) const {
    event::CacheDiagnostics d;
    a.attachSessionContextDiagnostics(&d);
    return d.session_context ? d.session_context->reasons : std::vector<std::string>{"<none>"};
  }

  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  const Sections base_{"os: linux", "repo: x", "memory: a", "skill a"};
};

// The cases run in order against one agent, so the expected reasons are differences from the
// previous case and not from base_. The second case keeps "os: mac" from the first and therefore
// reports memory and skills without "runtime_changed". The third repeats the second, so no block
// is appended and the call returns false.
TEST_F(TurnContextTest, ChangedSectionsGiveTheirReasons) {
  auto cp = std::make_shared<testing::FakeCheckpointer>();
  auto a = Make(cp);
  Result<bool> r = a->AppendTurnContextAndUserChecked(With(base_), User("hi"));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(Reasons(*a), std::vector<std::string>{"first_seen"});
  auto calls = cp->calls();
  ASSERT_EQ(calls.message_batches.size(), 1u);
  // Block and user text reach the checkpointer as one batch, block first, so neither can be stored
  // without the other.
  EXPECT_EQ(calls.message_batches[0].first, "turn-context-and-user");
  ASSERT_EQ(calls.message_batches[0].second.size(), 2u);
  EXPECT_EQ(calls.message_batches[0].second[0].origin, "host");
  EXPECT_EQ(calls.message_batches[0].second[1].content, "hi");
  EXPECT_EQ(calls.boundaries, std::vector<std::string>{"user_admitted"});
  // The host's block travels with the user's message but is not announced as a user message of its
  // own.
  ASSERT_EQ(Of(event::Kind::kUserMessage).size(), 1u);

  struct Case {
    Sections s;
    std::vector<std::string> reasons;
  };
  Sections env = base_;
  env.environment = "os: mac";
  Sections mem_skills = env;
  mem_skills.background_memory = "memory: b";
  mem_skills.skills_catalog = "skill b";
  for (const Case& c : std::vector<Case>{
           {env, {"runtime_changed"}}, {mem_skills, {"memory_changed", "skills_changed"}}, {mem_skills, {}}}) {
    Result<bool> again = a->AppendTurnContextAndUserChecked(With(c.s), User("next"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, !c.reasons.empty());
    EXPECT_EQ(Reasons(*a), c.reasons);
  }
  // Another digest over four equal sections.
  sessioncontext::Snapshot prev = Build(base_);
  // Copying the snapshot and replacing just its digest leaves no section to blame, which forces
  // the fallback reason.
  sessioncontext::Snapshot next = prev;
  next.digest = "other";
  EXPECT_EQ(changedTurnContextReasons(prev, next), std::vector<std::string>{"snapshot_changed"});
}

// A local-only message does not count as prior conversation, so the first agent still accepts an
// initial-only block. An ordinary user message does count, so the second agent refuses it. Once
// the first agent has its block, a changed one is refused too, although a block without the flag
// would be sent again.
TEST_F(TurnContextTest, InitialOnlyBlocksOpenAConversationOnly) {
  auto a = Make();
  provider::Message local;
  local.role = "tool";
  local.local_only = true;
  a->Session()->Add(local);
  EXPECT_TRUE(a->AppendTurnContext(With(base_, true)));
  EXPECT_EQ(Reasons(*a), std::vector<std::string>{"first_seen"});

  auto b = Make();
  b->Session()->Add(User("hello"));
  EXPECT_FALSE(b->AppendTurnContext(With(base_, true)));
  Sections changed = base_;
  changed.environment = "os: mac";
  EXPECT_FALSE(a->AppendTurnContext(With(changed, true))) << "an initial-only block is never re-sent";
}

TEST_F(TurnContextTest, RolesAndAlteredBundles) {
  TurnContextBundle b;
  b.executor = Build(base_);
  Context ctx = WithTurnContextBundle(Background(), b);
  EXPECT_FALSE(turnContextFromContext(ctx).snapshot.content.empty());
  // The planner role reads the planner's own empty block and does not fall back to the executor's.
  EXPECT_TRUE(turnContextFromContext(withPlannerTurnContext(ctx)).snapshot.content.empty());
  EXPECT_EQ(String(turnContextFromContext(withPlannerTurnContext(ctx)).role), "planner");
  EXPECT_TRUE(turnContextFromContext(WithoutTurnContextBundle(ctx)).snapshot.content.empty());
  // The digest was computed before this edit, so the content no longer parses to it and the lookup
  // yields an empty snapshot.
  b.executor.content += "x";
  EXPECT_TRUE(turnContextFromContext(WithTurnContextBundle(Background(), b)).snapshot.content.empty());

  // A failed committed append appends and announces nothing.
  auto cp = std::make_shared<testing::FakeCheckpointer>();
  // With the checkpointer failing, the error must come back to the caller while session, events
  // and boundaries stay untouched. This holds the rule that the commit comes before any visible
  // effect.
  cp->messages.err = Error::New("disk full");
  auto a = Make(cp);
  Result<bool> r = a->AppendTurnContextAndUserChecked(ctx, User("hi"));
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_EQ(a->Session()->Len(), 0u);
  EXPECT_TRUE(Of(event::Kind::kUserMessage).empty());
  EXPECT_TRUE(cp->calls().boundaries.empty());
}

TEST_F(TurnContextTest, PrefixShapes) {
  // Both names are equal, so the differing descriptions have to settle the order, which keeps the
  // shape independent of the order of registration.
  std::vector<provider::ToolSchema> tools(2);
  tools[0].name = "b";
  tools[0].description = "2";
  tools[1].name = "b";
  tools[1].description = "1";
  std::vector<provider::ToolSchema> sorted = normalizeToolSchemas(tools);
  EXPECT_EQ(sorted[0].description, "1");
  EXPECT_EQ(tools[0].description, "2") << "the caller's list is not sorted";

  PrefixShape p = CaptureShape("sys", tools, 3);
  EXPECT_EQ(p.system_hash.size(), 16u);
  EXPECT_EQ(p.log_rewrite_version, 3);
  // The two shapes are identical, so the reason passed in is what marks the prefix as changed. The
  // null usage leaves the cache figures at zero.
  event::CacheDiagnostics same = CompareShape(nullptr, {"system_prompt_refresh"}, p, p);
  EXPECT_TRUE(same.prefix_changed);
  EXPECT_EQ(same.prefix_change_reasons, std::vector<std::string>{"system_prompt_refresh"});
  EXPECT_EQ(same.cache_hit_tokens, 0);

  // An empty system hash in the first shape suppresses the system prompt reason even though the
  // second shape has another prompt.
  PrefixShape no_system = p;
  no_system.system_hash.clear();
  EXPECT_TRUE(CompareShape(nullptr, {}, no_system, CaptureShape("other", tools, 3)).prefix_change_reasons.empty());
  // Role "user" and origin "host" are both needed for the message to be recognised as a block; its
  // text alone would not do.
  Transcript with_block = Transcript::FromMessages({[&] {
    provider::Message m = User(Build(base_).content);
    m.origin = "host";
    return m;
  }()});
  PrefixShape ctx_shape = captureTurnContextShape("sys", tools, 3, with_block);
  EXPECT_EQ(ctx_shape.session_context_digest, Build(base_).digest);
  EXPECT_NE(ctx_shape.prefix_hash, p.prefix_hash);
  EXPECT_EQ(CompareShape(nullptr, {}, ctx_shape, p).prefix_change_reasons, std::vector<std::string>{"session_context"});

  provider::ToolSchema big;
  big.name = "x";
  big.parameters = json::RawMessage("{}");
  std::string base_json = *json::Marshal(std::vector<provider::ToolSchema>{big});
  // The padding brings the encoded list to 4003 bytes. The expected 1000 shows division by four
  // rounding down, as rounding up would give 1001.
  big.description = std::string(4003 - base_json.size(), 'd');
  EXPECT_EQ(CaptureShape("", {big}, 0).tool_schema_tokens, 1000);
}

TEST_F(TurnContextTest, CacheIdentityAndTruncationNotice) {
  auto a = Make();
  std::string id = a->cacheSessionIdentity();
  // The prefix takes 9 characters and leaves 26 for the generated part; asking again must return
  // the same identity.
  EXPECT_EQ(id.rfind("tarnwick-", 0), 0u);
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(a->cacheSessionIdentity(), id);
  auto cp = std::make_shared<testing::FakeCheckpointer>();
  // The s suffix keeps the zero byte inside the string; a plain literal would end there and the
  // test would miss a truncated identity.
  cp->cache_identity = "session\0h"s;
  EXPECT_EQ(Make(cp)->cacheSessionIdentity(), "session\0h"s);

  // 511 lies just under the threshold and 512 on it. The later 900 adds no second notice, so the
  // recorded detail keeps the first count.
  a->notePromptTruncation(511);
  EXPECT_TRUE(Of(event::Kind::kNotice).empty());
  a->notePromptTruncation(512);
  a->notePromptTruncation(900);
  std::vector<event::Event> notes = Of(event::Kind::kNotice);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, "prompt_truncated_by_server");
  EXPECT_EQ(notes[0].detail, "accepted_prompt_tokens=512");
  EXPECT_EQ(notes[0].level, event::kLevelWarning);
}

TEST_F(TurnContextTest, UsageEventsTellWhyThePrefixChanged) {
  auto prov = std::make_shared<testing::ScriptedProvider>();
  AgentOptions o;
  o.system_prompt = "S";
  auto a = Agent::New(prov, std::make_shared<tool::Registry>(), std::make_shared<Session>(), rec_, o);
  // One script is queued for each of the two runs, which gives one usage event per run.
  for (int i = 0; i < 2; ++i) {
    prov->Enqueue(testing::ProviderScript{
        {testing::ScriptedProvider::Text("ok"), testing::ScriptedProvider::Usage(5, 1, "stop")}});
  }
  ASSERT_FALSE(a->Run(With(base_), "one"));
  // The rewrite is noted between the runs, so its reason must surface with the second request,
  // after the reason for the changed block.
  a->Session()->NoteContentRewrite("rewind_truncate");
  Sections changed = base_;
  changed.environment = "os: mac";
  ASSERT_FALSE(a->Run(With(changed), "two"));
  std::vector<event::Event> usage = Of(event::Kind::kUsage);
  ASSERT_EQ(usage.size(), 2u);
  ASSERT_TRUE(usage[0].cache_diagnostics);
  EXPECT_FALSE(usage[0].cache_diagnostics->prefix_changed) << "the first request is compared with itself";
  ASSERT_TRUE(usage[0].cache_diagnostics->session_context);
  EXPECT_EQ(usage[0].cache_diagnostics->session_context->reasons, std::vector<std::string>{"first_seen"});
  ASSERT_TRUE(usage[1].cache_diagnostics);
  EXPECT_EQ(usage[1].cache_diagnostics->prefix_change_reasons,
            (std::vector<std::string>{"session_context", "rewind_truncate"}));
  EXPECT_EQ(usage[1].cache_diagnostics->session_context->reasons, std::vector<std::string>{"runtime_changed"});
}

}  // namespace
}  // namespace tw::agent
