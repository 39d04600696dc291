// The context report, the maintenance snapshot, the newest summary text and
// the cached estimate of the model-visible request.

#include "agent/context_report.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "base/json.h"
#include "event/recorder_for_test.h"
#include "testing/scripted_provider.h"
#include "tool/builtin/session_tools.h"
#include "tool/compressor.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ProviderScript;
using testing::ScriptedProvider;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Repeats the word and a space until there are at least 4000 characters: "alpha" gives 667 rounds
// and 4002 characters. Replies this bulky make a fold save a clear number of tokens.
std::string Long(std::string_view word) {
  std::string s;
  while (s.size() < 4000) {
    s += word;
    s += ' ';
  }
  return s;
}

class ContextReportTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Make(int64_t window, std::vector<provider::Message> messages) {
    AgentOptions o;
    o.model_ref = "scripted/m";
    o.context_window = window;
    o.max_output_tokens = 4096;
    // Each call replaces session_, while provider, registry and recorder are shared with the
    // agent. Tests can therefore add messages or tools after the agent is made and it will see
    // them.
    session_ = std::make_shared<Session>(std::move(messages));
    return Agent::New(prov_, tools_, session_, rec_, o);
  }
  std::vector<provider::Message> Conversation() const {
    // The two bulky replies sit between the system prompt and the last question, whose text
    // Compress passes as its anchor.
    return {Msg("system", "sys"),           Msg("user", "first question"),  Msg("assistant", Long("alpha")),
            Msg("user", "second question"), Msg("assistant", Long("beta")), Msg("user", "third question")};
  }
  void Compress(Agent& a) {
    // The reply must be queued before CompressContext runs, because the summary is requested from
    // the provider during that call. The blanks around S show later that the text is trimmed.
    prov_->Enqueue(ProviderScript{
        {ScriptedProvider::Text("  S  "), ScriptedProvider::Usage(50, 5, "stop"), provider::DoneChunk()}});
    Result<tool::CompressResult> r = a.CompressContext(Background(), "before", "third question", "");
    // A fatal assertion in a helper ends only the helper; the calling test goes on to its own
    // checks.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->status, "ok");
  }

  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  SessionPtr session_;
};

TEST_F(ContextReportTest, ReportAndSnapshotAfterASummary) {
  auto a = Make(100000, Conversation());
  ContextReport before = a->ContextReport();
  EXPECT_EQ(before.Window, 100000);
  // The ceiling is 256 below the window, as in the small-window test (600 gives 344), and the
  // trigger is four fifths of the window.
  EXPECT_EQ(before.HardCeiling, 99744);
  EXPECT_EQ(before.OutputBudget, 4096);
  EXPECT_EQ(before.FoldThreshold, 80000);
  EXPECT_EQ(before.SnipThreshold, 80000);
  EXPECT_EQ(before.ForceThreshold, 99744);
  EXPECT_EQ(before.CacheState, "unknown");
  // No request has been made, so there is no usage record to read.
  EXPECT_EQ(before.LatestPrompt, 0);
  EXPECT_FALSE(before.Projected);
  EXPECT_TRUE(before.LastMode.empty());
  EXPECT_EQ(a->LastCompactionSummary(), "");
  ContextMaintenanceSnapshot s0 = a->ContextMaintenanceSnapshot();
  EXPECT_EQ(s0.CheckpointState, "none");
  // With nothing installed the view is the transcript, so the two estimates must be equal and not
  // merely close.
  EXPECT_EQ(s0.CanonicalTokens, s0.ProjectedTokens);
  EXPECT_EQ(s0.ContextBudget, nullptr);  // no request yet

  Compress(*a);
  ContextReport r = a->ContextReport();
  EXPECT_EQ(r.LastMode, "summarized");
  // The trigger reads "tool" although the test calls CompressContext directly: the value comes
  // from that operation, not from its caller.
  EXPECT_EQ(r.LastTrigger, "tool");
  EXPECT_GT(r.LastSource, r.LastResult);
  EXPECT_GT(r.LastResult, 0);
  EXPECT_TRUE(r.Projected);
  EXPECT_LT(r.ProjectionTokens, r.CanonicalTokens);
  EXPECT_TRUE(r.BlockedReason.empty());

  ContextMaintenanceSnapshot s = a->ContextMaintenanceSnapshot();
  EXPECT_EQ(s.CheckpointState, "applied");
  EXPECT_LT(s.ProjectedTokens, s.CanonicalTokens);
  EXPECT_GT(s.SummaryTokens, 0);
  EXPECT_EQ(s.TriggerTokens, 80000);
  EXPECT_EQ(s.HardInputCeiling, 99744);
  // Headroom is counted from the projected view, so folding the conversation raises it.
  EXPECT_EQ(s.Headroom, 99744 - s.ProjectedTokens);
  EXPECT_EQ(s.ProjectionVersion, 1u);
  EXPECT_FALSE(s.Blocked);
  ASSERT_NE(s.LastReceipt, nullptr);
  EXPECT_EQ(s.LastSavedTokens, s.LastReceipt->saved_tokens);
  EXPECT_GT(s.LastSavedTokens, 0);
  // The receipt is a copy of its own.
  s.LastReceipt->reason = "changed";
  EXPECT_TRUE(a->compactionState().last_receipt->reason.empty());

  // The stored summary has a heading line before the provider's text, and the blanks around S are
  // gone.
  EXPECT_EQ(a->LastCompactionSummary(),
            "Summary of earlier conversation (older messages were compacted to save context):\nS");

  // A projection that no longer applies (a covered message rewritten).
  std::vector<provider::Message> edited = Conversation();
  // Index 1 is a user message inside the covered prefix. Changing index 0 would not do here, since
  // a new system prompt alone leaves a projection in force.
  edited[1].content = "first question, edited";
  session_->Replace(edited);
  ContextMaintenanceSnapshot stale = a->ContextMaintenanceSnapshot();
  // The state is not cleared by hand: the snapshot tests the projection against the rewritten
  // transcript and falls back to it.
  EXPECT_EQ(stale.CheckpointState, "none");
  EXPECT_EQ(stale.CanonicalTokens, stale.ProjectedTokens);
}

TEST_F(ContextReportTest, ABlockedReceiptAndNoWindow) {
  auto a = Make(0, Conversation());
  // The blocked receipt is recorded directly, so this test needs no scripted reply and no usage
  // record exists.
  a->recordContextMaintenanceBlocked("h", "pressure", "summary result remains above fold trigger");
  ContextReport r = a->ContextReport();
  EXPECT_EQ(r.FoldThreshold, 0);
  EXPECT_EQ(r.SnipThreshold, 0);
  EXPECT_EQ(r.BlockedReason, "summary result remains above fold trigger");
  // Trigger, mode and source describe applied maintenance only, so a blocked receipt must not fill
  // them.
  EXPECT_TRUE(r.LastTrigger.empty());
  EXPECT_TRUE(r.LastMode.empty());
  EXPECT_EQ(r.LastSource, 0);
  ContextMaintenanceSnapshot s = a->ContextMaintenanceSnapshot();
  EXPECT_TRUE(s.Blocked);
  EXPECT_EQ(s.LastSavedTokens, 0);
  EXPECT_EQ(s.Headroom, 0);
  // Window, prompt and recovery are all unset, so no budget is attached.
  EXPECT_EQ(s.ContextBudget, nullptr);
  // A recorded recovery is worth showing even without a window.
  a->setLastRecovery("failed");
  ASSERT_NE(a->ContextMaintenanceSnapshot().ContextBudget, nullptr);
  EXPECT_EQ(a->ContextMaintenanceSnapshot().ContextBudget->LastRecovery, "failed");
}

TEST_F(ContextReportTest, HeadroomIsNeverNegative) {
  // The two replies of about 4000 characters each are far more than a ceiling of 344 tokens
  // allows, so the plain difference would be negative.
  auto a = Make(600, Conversation());
  ContextMaintenanceSnapshot s = a->ContextMaintenanceSnapshot();
  EXPECT_EQ(s.HardInputCeiling, 344);
  EXPECT_GT(s.ProjectedTokens, s.HardInputCeiling);
  EXPECT_EQ(s.Headroom, 0);
}

TEST_F(ContextReportTest, UsedTokensAreEstimatedOncePerState) {
  auto a = Make(100000, Conversation());
  EXPECT_EQ(a->contextUsageCacheForTesting(), nullptr);
  int64_t first = a->ContextUsedTokens();
  std::shared_ptr<const contextUsage> cached = a->contextUsageCacheForTesting();
  ASSERT_NE(cached, nullptr);
  // The cached figure must be the one a direct measure of the same view gives.
  EXPECT_EQ(first, a->estimatedVisibleRequestTokens(a->modelVisibleMessages().ToVector()));
  EXPECT_EQ(a->ContextUsedTokens(), first);
  // Pointers are compared because a new calculation stores a new entry even when its figure is the
  // same.
  EXPECT_EQ(a->contextUsageCacheForTesting(), cached);  // not computed again

  // Adding a message changes the transcript version, one part of the cache key.
  session_->Add(Msg("assistant", "more words here"));
  EXPECT_GT(a->ContextUsedTokens(), first);
  EXPECT_NE(a->contextUsageCacheForTesting(), cached);

  // The entry is read again before each change, so each miss is due to that change alone. Holding
  // it also keeps the old object alive, so a new entry cannot take its address.
  cached = a->contextUsageCacheForTesting();
  // The agent shares this registry, so adding a tool changes its schema revision. The schema is
  // part of the request, hence the larger figure.
  tools_->Add(tool::builtin::NewTodoWrite());
  int64_t with_tool = a->ContextUsedTokens();
  EXPECT_NE(a->contextUsageCacheForTesting(), cached);
  EXPECT_GT(with_tool, cached->tokens);

  cached = a->contextUsageCacheForTesting();
  // Only the entry is checked here, not whether the figure rises or falls under the new
  // calibration.
  a->setPromptTokenCalibration(1000, requestCalibrationShape{4000, 4000, 0, 0});
  a->ContextUsedTokens();
  EXPECT_NE(a->contextUsageCacheForTesting(), cached);

  // Another conversation is another key.
  cached = a->contextUsageCacheForTesting();
  // The new session is built from the same kind of conversation, but it is another object and that
  // alone must miss.
  a->SetSession(std::make_shared<Session>(Conversation()));
  a->ContextUsedTokens();
  EXPECT_NE(a->contextUsageCacheForTesting(), cached);
}

// A long conversation is measured in runs; a tool call with its results
// straddling the end of a run, one whose result is missing and a pending
// write intent come out as in the measure of the whole request in one piece,
// and so does the footer's cheap window view.
TEST_F(ContextReportTest, UsedTokensInRunsEqualTheWholeRequest) {
  std::vector<provider::Message> conv = {Msg("system", "sys")};
  for (int i = 0; conv.size() < 700; ++i) {
    // The first group takes indexes 254 to 256 and the second 511 to 513. Index 256 thus falls
    // between two results, and index 512 between a call message and its first result.
    if (conv.size() == 254 || conv.size() == 511) {
      provider::Message call = Msg("assistant", "");
      for (int k = 0; k < 3; ++k) {
        provider::ToolCall c;
        c.id = "call-" + std::to_string(i) + "-" + std::to_string(k);
        c.name = "read_file";
        c.arguments = R"({"path":"a.txt"})";
        // The third call carries the write intent and is also the one left without a result, as
        // the loop below makes only two.
        if (k == 2) c.write_intents.push_back(json::RawMessage(R"({"path":"b.txt"})"));
        call.tool_calls.push_back(std::move(c));
      }
      conv.push_back(std::move(call));
      for (int k = 0; k < 2; ++k) {
        provider::Message result = Msg("tool", "contents " + std::to_string(k));
        // The same i and k rebuild the call's identifier. The continue below still advances i, so
        // the second group gets identifiers of its own.
        result.tool_call_id = "call-" + std::to_string(i) + "-" + std::to_string(k);
        result.name = "read_file";
        conv.push_back(std::move(result));
      }
      continue;
    }
    // The two Chinese characters take three bytes each in UTF-8, so byte and character counts
    // differ within a message.
    conv.push_back(Msg(i % 2 == 0 ? "user" : "assistant", "message number " + std::to_string(i) + " 你好"));
  }
  auto a = Make(100000, conv);
  tools_->Add(tool::builtin::NewTodoWrite());
  const Transcript visible = a->modelVisibleMessages();
  // A visible list of 512 messages or fewer would miss the second group's crossing, and the
  // comparison would prove less than it seems to.
  ASSERT_GT(visible.size(), 512u);
  provider::Request whole;
  // The reference is normalised once as a complete list, where calls and results can be paired
  // whatever their distance, and it includes the tool schemas.
  whole.messages = provider::MessageList(a->normalizeModelRequestMessages(visible.ToVector()));
  whole.tools = a->providerToolSchemas();
  const int64_t in_one_piece = a->estimatedRequestTokens(whole);
  EXPECT_EQ(a->estimatedVisibleRequestTokensInParts(visible), in_one_piece);
  EXPECT_EQ(a->estimatedVisibleRequestTokens(visible.ToVector()), in_one_piece);
  // The checks above ran without a calibration; this one repeats the comparison with one set,
  // through the caching call.
  a->setPromptTokenCalibration(1000, requestCalibrationShape{4000, 4000, 10, 30});
  EXPECT_EQ(a->ContextUsedTokens(), a->estimatedVisibleRequestTokens(a->modelVisibleMessages().ToVector()));
  const ContextReport r = a->ContextReport();
  const Agent::ContextLimitsView limits = a->ContextLimits();
  // ContextLimits measures no transcript, yet it must give the same window and trigger as the full
  // report.
  EXPECT_EQ(limits.window, r.Window);
  EXPECT_EQ(limits.fold_threshold, r.FoldThreshold);
}

}  // namespace
}  // namespace tw::agent
