/*
 * Tests how a session stores a conversation, hands out snapshots and counts its changes. Two
 * counters run through the cases: TranscriptVersion moves with changes to the conversation,
 * RewriteVersion with only some of the edits to what is already there. Edits replace a shared
 * record by a changed copy, so several tests take a snapshot first and check later that it still
 * reads as before. The last test runs appends, edits and snapshots from eight threads at once.
 */
#include "agent/conversation_session.h"

#include <thread>

#include "base/json.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

provider::Message Msg(std::string role, std::string content, std::string id = "") {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = std::move(id);
  return m;
}

// The content is a single character, which the concurrent test relies on when it sums content
// sizes. A repeated call id gives two calls with the same id.
provider::Message Assistant(std::string id, std::vector<std::string> call_ids) {
  provider::Message m = Msg("assistant", "a", std::move(id));
  for (std::string& c : call_ids) {
    provider::ToolCall tc;
    tc.id = std::move(c);
    tc.name = "edit";
    tc.arguments = "{}";
    m.tool_calls.push_back(std::move(tc));
  }
  return m;
}

TEST(SessionTest, NewSessionAndIdentifiers) {
  SessionPtr empty = NewSession("");
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_FALSE(empty->HasSystemMessage());
  SessionPtr s = NewSession("S");
  ASSERT_EQ(s->Len(), 1u);
  EXPECT_TRUE(s->HasSystemMessage());
  EXPECT_FALSE(s->HasContent());
  // The 128 bits are written as 3 + 25 * 5, so the first of the 26 characters holds only three
  // bits and lies between 0 and 7.
  std::string id = s->Snapshot()[0].id;
  ASSERT_EQ(id.size(), 26u);
  EXPECT_GE(id[0], '0');
  EXPECT_LE(id[0], '7');
  EXPECT_EQ(s->TranscriptVersion(), 0u);

  // The encoding: the top three bits first, the lowest five last.
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(encodeMessageID(ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  unsigned char one[16] = {};
  one[15] = 1;
  EXPECT_EQ(encodeMessageID(one), "00000000000000000000000001");

  std::string a = NewMessageID();
  // Identifiers made at different milliseconds must sort by age as plain strings; the pause makes
  // the clock move on between the two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = NewMessageID();
  EXPECT_LT(a, b);
}

TEST(SessionTest, CountersOfEveryOperation) {
  Session s;
  s.Add(Msg("user", "u", "keep"));
  EXPECT_EQ(s.Snapshot()[0].id, "keep");
  s.Add(Msg("user", "u2"));
  EXPECT_EQ(s.Snapshot()[1].id.size(), 26u);
  uint64_t v = s.TranscriptVersion();

  std::vector<provider::Message> none;
  s.AddBatch(none);
  EXPECT_EQ(s.TranscriptVersion(), v);

  // A batch is one change however many messages it holds. Missing ids are written back into the
  // caller's vector and ids already set stay. The session held two messages before, so three[0]
  // lands at index 2.
  std::vector<provider::Message> three{Msg("user", "1"), Msg("assistant", "2", "x"), Msg("user", "3")};
  s.AddBatch(three);
  EXPECT_EQ(s.TranscriptVersion(), v + 1);
  EXPECT_EQ(s.RewriteVersion(), 0);
  for (const provider::Message& m : three) EXPECT_FALSE(m.id.empty());
  EXPECT_EQ(three[1].id, "x");
  EXPECT_EQ(s.Snapshot()[2].id, three[0].id);

  // Replace moves only the transcript counter. Rewrite, ReplaceLocalMetadata and IncrementRewrite
  // move both, from v + 2 and 0 to v + 5 and 3.
  std::vector<provider::Message> next = s.Snapshot();
  s.Replace(next);
  EXPECT_EQ(s.TranscriptVersion(), v + 2);
  EXPECT_EQ(s.RewriteVersion(), 0);

  s.Rewrite(next, "  r ");
  EXPECT_EQ(s.TranscriptVersion(), v + 3);
  EXPECT_EQ(s.RewriteVersion(), 1);
  s.ReplaceLocalMetadata(next);
  EXPECT_EQ(s.RewriteVersion(), 2);
  s.IncrementRewrite();
  EXPECT_EQ(s.RewriteVersion(), 3);
  EXPECT_EQ(s.TranscriptVersion(), v + 5);
  // Noting a reason moves no counter. An empty reason is dropped, while a blank one keeps its
  // spaces, as does the reason given to Rewrite.
  s.NoteContentRewrite("   ");
  s.NoteContentRewrite("");
  EXPECT_EQ(s.TranscriptVersion(), v + 5);
  EXPECT_EQ(s.DrainContentRewriteReasons(), (std::vector<std::string>{"  r ", "   "}));
  EXPECT_TRUE(s.DrainContentRewriteReasons().empty());
}

TEST(SessionTest, LeadingSystemPrompt) {
  Session s;
  EXPECT_FALSE(s.SetLeadingSystemPrompt(""));
  EXPECT_TRUE(s.SetLeadingSystemPrompt("A"));
  EXPECT_EQ(s.TranscriptVersion(), 1u);
  EXPECT_EQ(s.RewriteVersion(), 1);
  EXPECT_FALSE(s.SetLeadingSystemPrompt("A"));
  EXPECT_EQ(s.DrainContentRewriteReasons(), std::vector<std::string>{"system_prompt_refresh"});
  EXPECT_FALSE(s.SetLeadingSystemPrompt("A"));
  EXPECT_TRUE(s.DrainContentRewriteReasons().empty());
  // This variant trims the reason and drops a blank one, so the change to C leaves nothing to
  // drain beside "why".
  EXPECT_TRUE(s.SetLeadingSystemPromptWithReason("B", "  why  "));
  EXPECT_TRUE(s.SetLeadingSystemPromptWithReason("C", "   "));
  EXPECT_EQ(s.DrainContentRewriteReasons(), std::vector<std::string>{"why"});
  // Clearing the prompt empties the system message but does not remove it, so the length stays 1.
  EXPECT_TRUE(s.SetLeadingSystemPrompt(""));
  ASSERT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.Snapshot()[0].content, "");
  EXPECT_EQ(s.Snapshot()[0].role, "system");
}

TEST(SessionTest, DecisionReceiptsLandInTheCurrentTurn) {
  provider::DecisionReceipt r;
  {
    Session s;
    // The only assistant message is older than the question, so it belongs to an earlier turn and
    // must not take the receipt. A new local-only tool message carries it instead; that is an
    // append and leaves RewriteVersion at 0.
    s.Add(Assistant("a0", {}));
    s.Add(Msg("user", "question"));
    s.AddDecisionReceipt(r);
    EXPECT_EQ(s.RewriteVersion(), 0);
    ASSERT_EQ(s.Len(), 3u);
    const provider::Message& carrier = s.Snapshot()[2];
    EXPECT_EQ(carrier.role, "tool");
    EXPECT_TRUE(carrier.local_only);
    EXPECT_TRUE(carrier.id.empty());
    EXPECT_TRUE(carrier.decision_receipt.has_value());
    EXPECT_TRUE(s.Snapshot()[0].decision_receipts.empty());
  }
  {
    Session s;
    s.Add(Msg("user", "question"));
    s.Add(Assistant("a1", {}));
    // a2 is the newest assistant message but local only, so a1 takes the receipt. This edits an
    // existing record: the rewrite counter moves and the length stays 3.
    provider::Message local = Assistant("a2", {});
    local.local_only = true;
    s.Add(local);
    Transcript before = s.Snapshot();
    s.AddDecisionReceipt(r);
    EXPECT_EQ(s.RewriteVersion(), 1);
    EXPECT_EQ(s.Len(), 3u);
    EXPECT_EQ(s.Snapshot()[1].decision_receipts.size(), 1u);
    EXPECT_TRUE(s.Snapshot()[2].decision_receipts.empty());
    EXPECT_TRUE(before[1].decision_receipts.empty());
  }
}

TEST(SessionTest, ToolCallEditsAreCopyOnWrite) {
  Session s;
  s.Add(Assistant("old", {"c1"}));
  // The id c1 now occurs three times. The edit goes to the newest message that has it, and there
  // to the first matching call only.
  s.Add(Assistant("new", {"c1", "c1"}));
  Transcript before = s.Snapshot();
  provider::ToolCall preview;
  preview.id = "c1";
  preview.diff = "+x";
  preview.added = 1;
  ASSERT_TRUE(s.UpdateToolCallPreview(preview));
  EXPECT_EQ(s.RewriteVersion(), 1);
  Transcript after = s.Snapshot();
  EXPECT_EQ(after[1].tool_calls[0].diff, "+x");
  EXPECT_EQ(after[1].tool_calls[1].diff, "");
  EXPECT_EQ(after[0].tool_calls[0].diff, "");
  EXPECT_EQ(before[1].tool_calls[0].diff, "");
  EXPECT_EQ(&before[0], &after[0]) << "an untouched record is shared";

  preview.id = "missing";
  EXPECT_FALSE(s.UpdateToolCallPreview(preview));
  provider::ToolCall res;
  res.id = "c1";
  res.resolved_name = "edit_file";
  EXPECT_FALSE(s.UpdateToolCallResolution(res)) << "no read-only flag";
  // False counts as an answer here; only a flag that was not set makes the session refuse the
  // resolution.
  res.resolved_read_only = false;
  EXPECT_TRUE(s.UpdateToolCallResolution(res));
  EXPECT_EQ(s.Snapshot()[1].tool_calls[0].resolved_name, "edit_file");
  // Two adds, one preview and one resolution make 4; the refused calls do not count.
  EXPECT_EQ(s.TranscriptVersion(), 4u);
}

// Records appended as they are stay shared with their other holders; a
// later edit of the conversation replaces its record by a changed copy, so
// what another holder keeps does not change.
TEST(SessionTest, AppendedRecordsAreSharedAndEditsCopyThem) {
  Session s;
  s.Add(Msg("user", "go", "u"));
  auto call = std::make_shared<const provider::Message>(Assistant("a", {"c1"}));
  auto result = std::make_shared<const provider::Message>(Msg("tool", "out", "r"));
  // The null entry is skipped and the other two are stored as the same objects. The whole list is
  // one change, so the version goes from 1 to 2.
  s.AddRecords({call, nullptr, result});
  EXPECT_EQ(s.TranscriptVersion(), 2u);
  Transcript snap = s.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap.refs()[1].get(), call.get());
  EXPECT_EQ(snap.refs()[2].get(), result.get());
  s.AddRecords({});
  EXPECT_EQ(s.TranscriptVersion(), 2u) << "an empty list changes nothing";

  provider::ToolCallRecord record;
  record.identity.attempt_id = "x";
  record.state = "started";
  ASSERT_TRUE(s.setToolRecoveryRecord("c1", record));
  EXPECT_FALSE(call->tool_calls[0].recovery) << "the shared record is left as it was";
  ASSERT_TRUE(s.toolRecoveryRecord("c1"));
  EXPECT_EQ(s.toolRecoveryRecord("c1")->state, "started");
  EXPECT_NE(s.Snapshot().refs()[1].get(), call.get());
  EXPECT_EQ(s.Snapshot().refs()[2].get(), result.get());
}

TEST(SessionTest, ReadsRangesAndIdentifiers) {
  Session s;
  // Indexes 3 and 7 share an id to show that IndexOfID answers with the newest match.
  for (int i = 0; i < 10; ++i) s.Add(Msg("user", std::to_string(i), i == 3 || i == 7 ? "dup" : ""));
  auto contents = [](const Transcript& t) {
    std::vector<std::string> out;
    for (const provider::Message& m : t) out.push_back(m.content);
    return out;
  };
  // The end is exclusive and both bounds are cut to the conversation: -5 to 2 gives messages 0 and
  // 1, and 4 to 100 gives 10 - 4 = 6 messages.
  EXPECT_EQ(contents(s.MessageRange(-5, 2)), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(s.MessageRange(4, 100).size(), 6u);
  EXPECT_TRUE(s.MessageRange(7, 3).empty());
  EXPECT_TRUE(s.MessageRange(10, 12).empty());
  EXPECT_EQ(s.IndexOfID("dup"), 7);
  EXPECT_EQ(s.IndexOfID(""), -1);
  EXPECT_EQ(s.IndexOfID("nope"), -1);
}

TEST(SessionTest, ClonesAndContentDigests) {
  SessionPtr s = NewSession("S");
  s->Add(Msg("user", "hello"));
  s->Add(Msg("assistant", "hi"));
  s->NoteContentRewrite("r");
  std::string own = s->CacheIdentity();

  std::vector<provider::Message> same = s->Snapshot();
  // New ids and times must not show in the digest, so the clone counts as unchanged and keeps its
  // source's version. Changed content, as further down, moves the clone's version on by one.
  for (provider::Message& m : same) {
    m.id = NewMessageID();
    m.created_at = 42;
  }
  SessionPtr clone = s->CloneWithMessages(same);
  EXPECT_EQ(clone->TranscriptVersion(), s->TranscriptVersion());
  EXPECT_EQ(*clone->ContentDigest(), *s->ContentDigest());
  EXPECT_EQ(clone->DrainContentRewriteReasons(), std::vector<std::string>{"r"});
  std::string cid = clone->CacheIdentity();
  EXPECT_NE(cid, own);
  EXPECT_EQ(cid.size(), 9u + 26u);
  EXPECT_EQ(cid.rfind("tarnwick-", 0), 0u);
  EXPECT_EQ(s->CacheIdentity(), own);

  same[1].content = "changed";
  EXPECT_EQ(s->CloneWithMessages(same)->TranscriptVersion(), s->TranscriptVersion() + 1);
  std::swap(same[1], same[2]);
  EXPECT_NE(*ContentDigestForMessages(same), *s->ContentDigest());
  EXPECT_EQ(*ContentDigestForMessages(std::vector<provider::Message>{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SessionTest, AUserTurnExpiresThePendingProtocolRecovery) {
  Session s;
  provider::Message older = Msg("assistant", "a");
  older.protocol_recovery = json::RawMessage(R"({"state":"pending","id":"old"})");
  provider::Message newer = Msg("assistant", "b");
  // The state stands between other members so that the check below can show that only its value
  // changes, while the order and the array stay as written.
  newer.protocol_recovery = json::RawMessage(R"({"id":"r1","state":"pending","n":[1,2]})");
  s.Add(older);
  s.Add(newer);
  Transcript before = s.Snapshot();
  s.Add(Msg("assistant", "no turn"));
  EXPECT_EQ(s.RewriteVersion(), 0);
  std::vector<provider::Message> steer{Msg("user", "<response-language>en</response-language>")};
  s.AddBatch(steer);
  EXPECT_EQ(s.RewriteVersion(), 0) << "only transient blocks: no user turn";
  s.Add(Msg("user", "next task"));
  EXPECT_EQ(s.RewriteVersion(), 1);
  // Only the newest recovery record is expired. The older one stays pending, even after the next
  // user message.
  EXPECT_EQ(s.Snapshot()[1].protocol_recovery.str(), R"({"id":"r1","state":"expired","n":[1,2]})");
  EXPECT_EQ(s.Snapshot()[0].protocol_recovery.str(), R"({"state":"pending","id":"old"})");
  EXPECT_EQ(before[1].protocol_recovery.str(), R"({"id":"r1","state":"pending","n":[1,2]})");
  s.Add(Msg("user", "again"));
  EXPECT_EQ(s.RewriteVersion(), 1) << "the newest record is no longer pending";
}

TEST(SessionTest, ConcurrentAppendsEditsAndSnapshots) {
  Session s;
  for (int i = 0; i < 8; ++i) s.Add(Assistant("m" + std::to_string(i), {"c" + std::to_string(i)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        // With i from 0 to 199, each thread appends 67 times (0, 3, up to 198), edits 67 times and
        // reads 66 times.
        switch (i % 3) {
          case 0:
            s.Add(Msg("user", "x"));
            break;
          case 1: {
            provider::ToolCall c;
            c.id = "c" + std::to_string(t);
            c.diff = std::to_string(i);
            s.UpdateToolCallPreview(c);
            break;
          }
          default: {
            Transcript snap = s.Snapshot();
            size_t n = 0;
            for (const provider::Message& m : snap) n += m.content.size();
            // The eight messages added before the threads start hold one character each and none
            // is removed, so no snapshot may sum to less than 8.
            EXPECT_GE(n, 8u);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Previews add no messages, so the total is 8 + 8 * 67 = 544.
  EXPECT_EQ(s.Len(), 8u + 8u * 67u);
}

}  // namespace
}  // namespace tw::agent
