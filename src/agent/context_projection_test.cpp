/*
 * Checks the projection in two ways: through an agent working on a live session, and through the
 * pure functions alone. The fixture builds a ten-message session, and Install then puts a
 * hand-made two-message projection over all ten. The agent tests change the transcript, the system
 * prompt or the model reference and look at the list the model would see, or ask projectionValid
 * directly. The last two tests compare digests made message by message with digests of the same
 * list projected in one piece.
 */
#include "agent/context_projection.h"

#include "agent/agent.h"
#include "agent/pinned_revision.h"
#include "gtest/gtest.h"
#include "provider/normalize.h"
#include "provider/projection.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = NewSession("S");
    // The system prompt S is at index 0 and m1 to m9 follow, odd numbers from the user and even
    // ones from the assistant. That makes ten messages, the covered count Install relies on.
    for (int i = 1; i < 10; ++i) session_->Add(Msg(i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
    agent_ = Make("acme/m");
  }
  // Agents made here share session_, so two of them see the same transcript and differ only in
  // their model reference. The session must exist before the call.
  std::shared_ptr<Agent> Make(std::string model) {
    AgentOptions o;
    o.workspace_id = "ws";
    o.model_ref = std::move(model);
    return Agent::New(std::make_shared<testing::ScriptedProvider>(), std::make_shared<tool::Registry>(), session_,
                      nullptr, o);
  }
  // A projection over the first ten messages: the system prompt and a
  // summary.
  CompactionState Install(Agent& a) {
    Transcript t = session_->Snapshot();
    CompactionState st;
    st.projection.messages =
        Transcript::FromMessages({t[0], Msg("user", "<compaction-summary>\nS\n</compaction-summary>")});
    st.projection.covered_count = 10;
    // Both hashes are taken from the same snapshot that supplies t[0], with the same count of ten.
    // A count that differs from covered_count would bind the projection to another prefix.
    st.projection.covered_prefix_hash = coveredPrefixHash(t, 10);
    st.projection.pinned_context_hash = pinnedContextCoverageHash(t, 10);
    st.projection.projection_version = 1;
    // The key comes from the agent that receives the state, which is why the projection applies to
    // that agent.
    st.prompt_cache_key = a.currentPromptCacheKey();
    a.replaceCompactionState(st);
    return st;
  }
  static std::vector<std::string> Contents(const Transcript& t) {
    std::vector<std::string> out;
    // Twelve characters are enough to tell the messages apart: a summary shows up as
    // "<compaction-", whatever its body holds.
    for (const provider::Message& m : t) out.push_back(m.content.substr(0, 12));
    return out;
  }

  SessionPtr session_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(ProjectionTest, TheModelSeesTheProjectionThenLaterMessages) {
  Install(*agent_);
  session_->Add(Msg("user", "m10"));
  // Two projection messages stand in for the ten covered ones and m10 is the first message after
  // them, so the model sees 2 + 1 = 3.
  EXPECT_EQ(Contents(agent_->modelVisibleMessages()), (std::vector<std::string>{"S", "<compaction-", "m10"}));
  EXPECT_EQ(agent_->currentProjectionVersion(), 1u);
  EXPECT_EQ(agent_->ModelHistorySnapshot().size(), 3u);
}

TEST_F(ProjectionTest, AnEditedCoveredMessageGivesTheWholeTranscript) {
  Install(*agent_);
  std::vector<provider::Message> edited = session_->Snapshot();
  // Index 3 is m3, well inside the covered ten, so the prefix no longer has the recorded hash.
  edited[3].content = "changed";
  session_->Rewrite(edited, "edit");
  EXPECT_EQ(agent_->modelVisibleMessages().size(), 10u);
  // Ignoring a stale projection and dropping it are checked apart: the view above is already the
  // whole transcript, and after this call the version reads 0 instead of 1.
  agent_->InvalidateProjectionIfStale();
  EXPECT_EQ(agent_->currentProjectionVersion(), 0u) << "a stale projection is dropped";
}

TEST_F(ProjectionTest, ANewSystemPromptAloneKeepsTheProjection) {
  Install(*agent_);
  ASSERT_TRUE(session_->SetLeadingSystemPrompt("S2"));
  // The projection was stored with the prompt S, yet the view starts with S2: leading system
  // messages come from the current transcript, not from the stored copy.
  EXPECT_EQ(Contents(agent_->modelVisibleMessages()), (std::vector<std::string>{"S2", "<compaction-"}));
  agent_->InvalidateProjectionIfStale();
  EXPECT_EQ(agent_->currentProjectionVersion(), 1u);
}

TEST_F(ProjectionTest, AnotherModelReferenceInvalidatesIt) {
  CompactionState st = Install(*agent_);
  auto other = Make("acme/other");
  // The state carries the key of acme/m while this agent computes one for acme/other, so it falls
  // back to all ten messages. The first agent still sees two.
  other->replaceCompactionState(st);
  EXPECT_EQ(other->modelVisibleMessages().size(), 10u);
  EXPECT_EQ(agent_->modelVisibleMessages().size(), 2u);
  EXPECT_TRUE(projectionValid(session_->Snapshot(), "", st)) << "an empty key skips the key test";
}

TEST_F(ProjectionTest, ShortTranscriptsAndPinnedChangesInvalidate) {
  CompactionState st = Install(*agent_);
  Transcript t = session_->Snapshot();
  // Nine messages are fewer than the covered count of ten, so there is no full prefix to compare.
  EXPECT_FALSE(projectionValid(Transcript(std::vector<MessageRef>(t.refs().begin(), t.refs().begin() + 9)), "", st));
  // A transcript without a leading system message cannot be a refresh.
  std::vector<provider::Message> no_sys = t.ToVector();
  // The role counts in the digest, so the direct match fails as well and the refresh rule is the
  // one left to refuse the list.
  no_sys[0].role = "user";
  EXPECT_FALSE(projectionValid(Transcript::FromMessages(no_sys), "", st));
}

TEST(ProjectionFunctionsTest, FingerprintsAndMerging) {
  EXPECT_EQ(summaryContentHash(""), "");
  EXPECT_EQ(summaryContentHash("x").size(), 32u);
  Transcript t = Transcript::FromMessages({Msg("user", "a")});
  EXPECT_EQ(coveredPrefixHash(t, 0), "");
  provider::Message a = Msg("user", "a");
  provider::Message b = a;
  // Identifier, origin and creation time are the only differences between a and b, and none of
  // them counts in the digest.
  b.id = "other";
  b.origin = "host";
  b.created_at = 5;
  EXPECT_EQ(providerVisibleFingerprint(std::vector<provider::Message>{a}),
            providerVisibleFingerprint(std::vector<provider::Message>{b}));
  EXPECT_EQ(providerVisibleFingerprint(std::vector<provider::Message>{a}).size(), 32u);
  provider::Message both = a;
  // A message holding both forms of image has no storage view, and its fingerprint is the empty
  // string instead of 32 digits.
  both.images = {"https://x/y.png"};
  both.image_inputs.resize(1);
  EXPECT_EQ(providerVisibleFingerprint(std::vector<provider::Message>{both}), "");

  // Newlines at the end of a part do not add up: "one\n\n" and "two\n" are each followed by
  // exactly one blank line.
  std::vector<provider::Message> merged =
      coalesceProjectionUserRuns({Msg("user", "one\n\n"), Msg("user", "two\n"), Msg("user", "three")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "one\n\ntwo\n\nthree");
  // The summary comes second in the input but leads the merged message, with the user's text after
  // it.
  merged =
      coalesceProjectionUserRuns({Msg("user", "ask"), Msg("user", "<compaction-summary>\nS\n</compaction-summary>\n")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "<compaction-summary>\nS\n</compaction-summary>\n\nask");
  EXPECT_EQ(promptCacheKey(" ws ", "id", " m "), "ws|id|m");
}

TEST(ProjectionFunctionsTest, TheStreamedPrefixDigestIsTheWholeListsDigest) {
  auto call = [](std::string id, std::string args) {
    provider::ToolCall c;
    c.id = std::move(id);
    c.name = "read";
    c.arguments = std::move(args);
    return c;
  };
  auto result = [](std::string id, std::string content) {
    provider::Message m = Msg("tool", std::move(content));
    m.tool_call_id = std::move(id);
    m.name = "read";
    return m;
  };
  provider::Message asst = Msg("assistant", "");
  asst.tool_calls = {call("c1", "{}"), call("c2", "{\"a\":")};
  provider::Message local = Msg("tool", "carrier");
  local.local_only = true;
  provider::Message raw = Msg("user", "typed");
  raw.raw_content = "raw";
  raw.origin = "host";
  // After a plain list come results out of call order with a local-only message between them, a
  // result before its call and one after an interruption, and a repeated result. Normalising these
  // depends on neighbouring messages, where a streamed digest could go wrong.
  std::vector<std::vector<provider::Message>> cases = {
      {Msg("system", "S"), Msg("user", "u")},
      {Msg("user", "u"), asst, result("c2", "two"), local, result("c1", "one"), Msg("user", "next")},
      {result("orphan", "x"), asst, Msg("user", "cut short"), result("c1", "late")},
      {raw, asst, result("c1", "one"), result("c1", "again"), result("c2", "two")},
  };
  for (const std::vector<provider::Message>& list : cases) {
    // The reference projects first and normalises second, over the complete list.
    provider::MessageList whole = provider::NormalizeMessages(provider::ModelMessages(list));
    EXPECT_EQ(coveredPrefixHash(Transcript::FromMessages(list), static_cast<int64_t>(list.size())),
              providerVisibleFingerprint(whole.ToVector()));
  }
}

TEST(ProjectionFunctionsTest, TheModelProjectionDigestIsTheProjectedListsDigest) {
  provider::ToolCall call;
  call.id = "c1";
  call.name = "read_file";
  call.arguments = R"({"path":"a.txt"})";
  provider::ToolCallRecord record;
  record.identity.attempt_id = std::string(32, 'a');
  record.state = "completed";
  provider::Message asst = Msg("assistant", "looking");
  asst.tool_calls = {call};
  provider::Message recorded = asst;
  recorded.tool_calls[0].recovery = record;
  provider::Message result = Msg("tool", "alpha");
  result.tool_call_id = "c1";
  result.name = "read_file";
  provider::Message stated = result;
  stated.tool_run_state = "completed";
  stated.read_result = json::RawMessage(R"({"path":"a.txt"})");
  provider::Message local = Msg("tool", "carrier");
  local.local_only = true;
  provider::Message host = Msg("user", "typed");
  host.origin = "host";
  host.raw_content = "raw";
  provider::Message both = Msg("user", "x");
  both.images = {"https://x/y.png"};
  both.image_inputs.resize(1);
  // The empty list and the list of one local-only message both project to nothing. The list with
  // both image forms makes the two sides agree on a message that has no fingerprint.
  std::vector<std::vector<provider::Message>> cases = {
      {},
      {Msg("system", "S"), Msg("user", "u")},
      {Msg("user", "u"), asst, result, Msg("assistant", "done")},
      {Msg("user", "u"), recorded, stated, local, Msg("assistant", "done")},
      {host, local, recorded, result},
      {local},
      {Msg("user", "u"), both, recorded},
  };
  for (const std::vector<provider::Message>& list : cases) {
    // A failure prints the list's size, which is 4 for two of the cases.
    EXPECT_EQ(modelProjectionFingerprint(list),
              providerVisibleFingerprint(provider::ModelMessages(provider::MessageList(list)).ToVector()))
        << list.size();
  }
}

}  // namespace
}  // namespace tw::agent
