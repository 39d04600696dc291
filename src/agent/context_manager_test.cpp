// The context manager, pruning, chunked summaries and context-limit recovery:
// pure pieces directly, the rest through the chat-completions adapter against
// the scripted server on 127.0.0.1 (or the in-memory model where only the
// fold arithmetic matters).

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/chunked_summary.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "netclient/proxy.h"
#include "provider/openai/client.h"
#include "testing/fake_checkpointer.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/scripted_provider.h"

namespace tw::agent {
namespace {

using testing::ScriptedServer;
using testing::Sse;
using testing::StreamResponse;

// Each message gets a new ID, which lets the chunk test tell otherwise equal messages apart.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = NewMessageID();
  return m;
}

// The members of the request body's "messages" array as (role, content).
int64_t OutputLimit(const std::string& body) {
  // Returns -1 for a body that is not JSON and 0 when no limit member with an integer value is
  // present, so neither can pass for a real limit.
  Result<json::Value> v = json::Value::Parse(body);
  if (!v.ok()) return -1;
  for (const auto& [name, value] : v->Members()) {
    if ((name == "max_tokens" || name == "max_completion_tokens") && value.AsInt64().ok()) return *value.AsInt64();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Pruning.

TEST(PruneTest, LongToolResultsKeepTheirHeadAndTail) {
  struct Case {
    std::string text;
    bool pruned;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string multi;
  // 8193 characters but 16386 bytes: the threshold and the cuts have to count characters, not
  // bytes.
  for (int i = 0; i < 8193; ++i) multi += e_acute;
  std::string invalid(8193, '\xFF');  // every invalid byte is one character
  // 8192 characters are still kept whole; the cut starts at 8193.
  std::vector<Case> cases = {
      {std::string(8192, 'a'), false}, {std::string(8193, 'a'), true}, {multi, true}, {invalid, true}, {"", false}};
  for (const Case& c : cases) {
    auto [out, cut] = pruneToolResultContent(c.text);
    EXPECT_EQ(cut, c.pruned) << c.text.size();
    if (!c.pruned) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    // Bytes per character in the case at hand, used to turn the character limits into byte
    // offsets.
    size_t unit = c.text == multi ? 2 : 1;
    // For one-byte characters that is 4096 + 35 + 1024 = 5155 bytes, for two-byte ones 8192 + 35 +
    // 2048 = 10275.
    EXPECT_EQ(out.size(), 4096 * unit + kPruneMarker.size() + 1024 * unit);
    EXPECT_EQ(out.substr(0, 4096 * unit), c.text.substr(0, 4096 * unit));
    EXPECT_EQ(out.substr(4096 * unit, kPruneMarker.size()), kPruneMarker);
    EXPECT_EQ(out.substr(out.size() - 1024 * unit), c.text.substr(c.text.size() - 1024 * unit));
    // A cut inside a character would break the UTF-8. The invalid text is exempt because it was
    // not valid to begin with.
    EXPECT_TRUE(c.text == invalid || ValidUTF8(out));
  }
  // The text has four bytes and its last character takes two, so it begins at offset 2. Asking for
  // more characters than there are gives offset 0.
  EXPECT_EQ(byteOffsetBeforeLastRunes("ab" + e_acute, 1), 2u);
  EXPECT_EQ(byteOffsetBeforeLastRunes("ab", 5), 0u);
}

TEST(ContextManagerDecisionTest, ReasonsAndSizesChooseTheSteps) {
  struct Case {
    std::string_view reason;
    int64_t tokens;
    int64_t ceiling;
    bool prune;
    int attempts;
  };
  // A size equal to the ceiling already counts as reaching it: manual at 100 of 100 prunes and
  // gets four attempts. With ceiling 0 manual also gets four attempts, but does not prune.
  const Case cases[] = {
      {kReasonPressure, 10, 100, true, 2}, {kReasonOverflow, 10, 100, true, 1}, {kReasonManual, 10, 100, false, 1},
      {kReasonManual, 100, 100, true, 4},  {kReasonManual, 10, 0, false, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldPruneBeforeFold(c.reason, c.tokens, c.ceiling), c.prune) << c.reason << " " << c.tokens;
    EXPECT_EQ(maxSummariesFor(c.reason, c.tokens, c.ceiling), c.attempts) << c.reason << " " << c.tokens;
  }
  // All but the last check use trigger 50 and ceiling 100. A size of 60 lies between them and
  // separates pressure, which must go on, from overflow, which may stop; 100 is no longer below
  // the ceiling. The last one has no ceiling, so even 500 lands.
  EXPECT_TRUE(foldLanded(kReasonPressure, 49, 50, 100));
  EXPECT_FALSE(foldLanded(kReasonPressure, 60, 50, 100));
  EXPECT_TRUE(foldLanded(kReasonOverflow, 60, 50, 100));
  EXPECT_FALSE(foldLanded(kReasonOverflow, 100, 50, 100));
  EXPECT_TRUE(foldLanded(kReasonManual, 500, 50, 0));
}

TEST(MaintenanceProjectionTest, AnInstallNeedsTheConversationAndStateItWasPreparedFrom) {
  auto conv = std::make_shared<Session>(std::vector<provider::Message>{Msg("user", "one"), Msg("assistant", "two")});
  AgentOptions o;
  o.context_window = 100000;
  auto rec = std::make_shared<event::testing::Recorder>();
  auto a = Agent::New(std::make_shared<testing::ScriptedProvider>(), nullptr, conv, rec, o);
  // Reads the transcript, its version, the compaction state and the visible messages at the moment
  // of the call. Whether a request is stale therefore depends only on what happens between this
  // call and the install.
  auto request = [&] {
    Session::Versioned snap = conv->snapshotWithVersion();
    maintenanceProjectionRequest r;
    r.trigger = "pressure";
    r.action = "prune";
    r.source = a->compactionState();
    r.transcript = snap.messages;
    r.transcriptVersion = snap.version;
    r.visible = a->modelVisibleMessages().ToVector();
    r.maintained = r.visible;
    // Shortens the last message, standing in for a pruned tool result, so that the maintained list
    // differs from the visible one.
    r.maintained.back().content = "2";
    r.affectedToolResults = 1;
    return r;
  };
  maintenanceProjectionRequest stale = request();
  // Adding a message moves the conversation past the version held in the stale request, so the
  // install must refuse it.
  conv->Add(Msg("user", "three"));
  auto [installed, err] = a->installMaintenanceProjection(Background(), stale);
  EXPECT_FALSE(installed);
  EXPECT_TRUE(err.SameAs(errCompressConversationChanged)) << err.Message();

  maintenanceProjectionRequest fresh = request();
  auto [ok, ok_err] = a->installMaintenanceProjection(Background(), fresh);
  ASSERT_TRUE(ok) << ok_err.Message();
  CompactionState st = a->compactionState();
  EXPECT_EQ(st.projection.projection_version, 1u);
  // The three covered messages are "one", "two" and the "three" added after the stale request.
  EXPECT_EQ(st.projection.covered_count, 3);
  EXPECT_EQ(st.last_receipt->operation_id, "prune-1-" + st.last_receipt->output_hash);
  EXPECT_GE(st.last_receipt->saved_tokens, 0);
  EXPECT_EQ(a->CheckpointState(), "applied");
  // A second install from the same source finds the generation moved.
  auto [again, again_err] = a->installMaintenanceProjection(Background(), fresh);
  EXPECT_FALSE(again);
  EXPECT_TRUE(Is(again_err, errCompressConversationChanged));
}

TEST(MaintenanceProjectionTest, ACommitAcceptedWithoutDurabilityStaysPending) {
  auto conv = std::make_shared<Session>(std::vector<provider::Message>{Msg("user", "one"), Msg("assistant", "two")});
  auto store = std::make_shared<testing::FakeCheckpointer>();
  // The store accepts the commit without an error but does not report it as durable.
  store->model_context = {true, false, Error()};
  AgentOptions o;
  o.context_window = 100000;
  o.session_checkpointer = store;
  auto a = Agent::New(std::make_shared<testing::ScriptedProvider>(), nullptr, conv, nullptr, o);
  Session::Versioned snap = conv->snapshotWithVersion();
  maintenanceProjectionRequest r;
  r.trigger = "overflow";
  r.action = "prune";
  r.source = a->compactionState();
  r.transcript = snap.messages;
  r.transcriptVersion = snap.version;
  r.visible = a->modelVisibleMessages().ToVector();
  r.maintained = r.visible;
  auto [installed, err] = a->installMaintenanceProjection(Background(), r);
  EXPECT_FALSE(installed);
  // summaryFailed recognises this kind of error and passes it on without writing a receipt, so the
  // install has to return it in this form.
  ASSERT_TRUE(isCompactionPersistenceError(err)) << err.Message();
  EXPECT_EQ(err.Message(), "persist prune projection: model context commit was accepted but is not durable");
  EXPECT_EQ(a->CheckpointState(), "pending");
  // The new projection is in place in memory although installed is false; only the checkpoint
  // state shows that storage is still open.
  EXPECT_EQ(a->compactionState().projection.projection_version, 1u);
  ASSERT_EQ(store->calls().model_contexts.size(), 1u);
  EXPECT_EQ(store->calls().model_contexts[0].reason, "prune");
}

// ---------------------------------------------------------------------------
// Chunked summaries.

// A user message of exactly `bytes` bytes of wire size.
provider::Message WireSized(int64_t bytes, bool reasoning, bool items) {
  provider::Message m = Msg("user", "");
  // The overhead is measured on the empty message and the rest is filled with one-byte characters.
  // bytes must not be below the overhead: a negative difference would become a huge size_t.
  int64_t overhead = messageWireBytes(reasoning, items, m);
  m.content = std::string(static_cast<size_t>(bytes - overhead), 'x');
  return m;
}

TEST(ChunkedSummaryTest, ChunksAreCutNewestFirstWithOverlap) {
  std::vector<provider::Message> fold;
  // Six messages make 61440 bytes, just short of 64 KiB (65536), and seven make 71680. Counting
  // from the newest, the first cut thus falls after seven messages.
  for (int i = 0; i < 10; ++i) fold.push_back(WireSized(10240, false, false));
  ASSERT_EQ(messageWireBytes(false, false, fold[0]), 10240);
  auto chunks = splitExtractChunks(fold, kExtractOverlapBytes, false, false);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 5u);  // the older 3 units and 2 of overlap
  EXPECT_EQ(chunks[1].size(), 7u);  // the first 7 to reach 64 KiB
  EXPECT_EQ(chunks[0][0].id, fold[0].id);
  EXPECT_EQ(chunks[0][4].id, fold[4].id);
  // The newer chunk holds messages 3 to 9 and the older one 0 to 4, so messages 3 and 4 appear in
  // both as the overlap.
  EXPECT_EQ(chunks[1][0].id, fold[3].id);

  // A single chunk needs one call. Three chunks need one call each and another to merge them,
  // which makes four.
  EXPECT_EQ(minimumChunkedSummaryCalls(1), 1);
  EXPECT_EQ(minimumChunkedSummaryCalls(3), 4);
  // Pins the length of the instruction in bytes, so any change to its wording has to update this
  // number.
  EXPECT_EQ(extractFragmentInstruction(1, 2).size(), 838u);
  EXPECT_TRUE(HasPrefix(extractFragmentInstruction(1, 2), "This is fragment 1/2 of an over-length session"));
  // A fragment of one message offers no place to split it, which is reported through ok.
  auto [lo, hi, ok] = splitExtractFragment({fold[0]});
  EXPECT_FALSE(ok);
}

TEST(ChunkedSummaryTest, TheCallBudgetIsCheckedBeforeAnyRequest) {
  auto prov = std::make_shared<testing::ScriptedProvider>();
  auto a = Agent::New(prov, nullptr, std::make_shared<Session>(), nullptr, AgentOptions{});
  chunkedSummaryRun run;
  run.agent = a.get();
  // Starts the run with its 64 calls already used, so that even the single call needed for one
  // short message is over the budget.
  run.calls = 64;
  auto [r, err] = run.summarize(Background(), {Msg("user", "hi")}, "focus", 0);
  EXPECT_EQ(err.Message(), "chunked summary call budget exhausted (64): 64 used, 1 required");
  // A negative reservation is an error of its own and is not treated as needing no calls.
  EXPECT_EQ(run.requireCalls(-1).Message(), "invalid chunked summary call reservation (-1)");
  EXPECT_TRUE(prov->Requests().empty());
}

// ---------------------------------------------------------------------------
// Through the chat-completions adapter.

class ContextWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The learned output budgets outlive an agent, and the tests here share one model_ref. Without
    // the reset before and after, a window learned in one test could change the limits in the
    // next.
    resetLearnedOutputBudgetCacheForTesting();
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    prov_ = *p;
  }
  void TearDown() override {
    server_.Stop();
    resetLearnedOutputBudgetCacheForTesting();
  }
  std::shared_ptr<Agent> Make(std::vector<provider::Message> history, AgentOptions o) {
    // Set here for every test, whatever the options passed in say.
    o.model_ref = "acme/m";
    session_ = std::make_shared<Session>(std::move(history));
    return Agent::New(prov_, nullptr, session_, rec_, std::move(o));
  }
  std::vector<event::Event> Of(event::Kind kind) const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  void Refuse(int64_t prompt, int64_t completion) {
    // The limit error is read out of this sentence, so its wording and the order of its numbers
    // matter. The window is fixed at 200000; Refuse(150000, 60000) reports 210000 requested
    // tokens.
    std::string text = Sprintf(
        "This model's maximum context length is 200000 tokens. However, you requested %d tokens (%d in the "
        "messages, %d in the completion).",
        prompt + completion, prompt, completion);
    server_.Enqueue(testing::JsonResponse(
        400, R"({"error":{"message":)" + json::Quote(text) + R"(,"type":"invalid_request_error"}})"));
  }

  ScriptedServer server_;
  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  SessionPtr session_;
};

TEST_F(ContextWireTest, ALimitRefusalRetriesWithTheLearnedOutputBudgetOnce) {
  AgentOptions o;
  o.context_window = 200000;
  auto a = Make({Msg("user", "earlier"), Msg("assistant", "reply")}, o);
  // Responses are served in the order they are queued: first the refusal, then the answer to the
  // retry.
  Refuse(150000, 60000);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("fits"), "[DONE]"})));
  ASSERT_FALSE(a->Run(Background(), "next"));
  ASSERT_EQ(server_.request_count(), 2u);
  // The learned room is 200000 - 150000 - 8192 = 41808, less than the 60000 the provider had
  // assumed.
  EXPECT_EQ(OutputLimit(server_.requests()[1].body), 41808);
  bool noticed = false;
  for (const event::Event& e : Of(event::Kind::kNotice)) {
    if (e.detail ==
        "recovery=learned_retry next_output=41808 window=200000 prompt=150000 completion=60000 "
        "requested=210000") {
      noticed = true;
      EXPECT_EQ(e.text, "Adjusted the output budget to fit the shared context window.");
    }
  }
  EXPECT_TRUE(noticed);
  EXPECT_EQ(a->lastAdmission().LastRecovery, "learned_retry");

  // A second refusal in one sampling ends it without compacting.
  Refuse(150000, 60000);
  Refuse(150000, 60000);
  // A new run starts a new sampling with its own recovery count, so its first refusal still gets a
  // learned retry and only the second one ends it.
  EXPECT_TRUE(a->Run(Background(), "again"));
  // Two requests from the first run and two refused ones from this run; a compaction would have
  // added a summary request.
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(a->lastAdmission().LastRecovery, "failed");
  EXPECT_TRUE(Of(event::Kind::kCompactionStarted).empty());
}

TEST_F(ContextWireTest, ARefusalWithoutRoomCompactsAndRetries) {
  AgentOptions o;
  o.context_window = 200000;
  auto a = Make({Msg("user", std::string(400, 'q')), Msg("assistant", std::string(400, 'a')),
                 Msg("user", std::string(400, 'r')), Msg("assistant", std::string(400, 'b'))},
                o);
  // The room is 200000 - 195000 - 8192 = -3192, so no output limit can fit and recovery has to
  // compact.
  Refuse(195000, 15000);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("S"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("fits"), "[DONE]"})));
  size_t before = session_->Len();
  Error run = a->Run(Background(), "next");
  ASSERT_FALSE(run) << run.Message();
  // The refused request, the summary request and the rebuilt request.
  ASSERT_EQ(server_.request_count(), 3u);
  auto retried = tw::testing::ChatRequestMessages(server_.requests()[2].body);
  ASSERT_FALSE(retried.empty());
  // The history has no system message, so the summary that replaced the older messages comes
  // first.
  EXPECT_TRUE(HasPrefix(retried.front().second, "<compaction-summary>")) << server_.requests()[2].body;
  bool noticed = false;
  for (const event::Event& e : Of(event::Kind::kNotice)) {
    if (e.text == "Compacted context after a shared-window overflow and retried.") {
      noticed = true;
      // Only the start is compared, because the number depends on the size of the rebuilt request.
      EXPECT_TRUE(HasPrefix(e.detail, "recovery=compacted next_output="));
    }
  }
  EXPECT_TRUE(noticed);
  ASSERT_EQ(Of(event::Kind::kCompactionStarted).size(), 1u);
  // The trigger shows that the fold came from the recovery and not from the pressure check before
  // the request.
  EXPECT_EQ(Of(event::Kind::kCompactionStarted)[0].compaction.trigger, "overflow");
  EXPECT_EQ(Of(event::Kind::kCompactionDone).size(), 1u);
  EXPECT_EQ(a->lastAdmission().LastRecovery, "compacted");
  // The two added messages are "next" and the final answer.
  EXPECT_EQ(session_->Len(), before + 2);  // the transcript keeps everything
}

// An answer many times the window is folded too: its summary reads the
// answer's head and tail, and no request holds more characters than the
// window has tokens, while the transcript keeps the whole answer.
TEST_F(ContextWireTest, AnAnswerLargerThanTheWindowIsFoldedThroughItsHeadAndTail) {
  constexpr int64_t kWindow = 20000;
  AgentOptions o;
  o.context_window = kWindow;
  std::string answer;
  for (int i = 0; i < 100000; ++i) answer += "\xc3\xa9";  // 100,000 two-byte characters
  auto a = Make({Msg("user", "list it"), Msg("assistant", answer)}, o);
  // No refusal is queued: the pressure check before the turn has to fold the answer by itself.
  // Request 0 is therefore the summary and request 1 the turn.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("S"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("fits"), "[DONE]"})));
  Error run = a->Run(Background(), "next");
  ASSERT_FALSE(run) << run.Message();
  ASSERT_EQ(server_.request_count(), 2u);
  auto characters = [](std::string_view s) {
    int64_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte
    // character counts once.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  for (const tw::testing::RecordedRequest& r : server_.requests()) EXPECT_LT(characters(r.body), kWindow);
  auto summary = tw::testing::ChatRequestMessages(server_.requests()[0].body);
  bool cut = false;
  for (const auto& [role, content] : summary) {
    if (role != "assistant") continue;
    cut = content.find(" bytes of this message elided for the summary ...]") != std::string::npos;
    // Whole characters at both ends show that the elision did not cut through one of the two-byte
    // characters.
    EXPECT_TRUE(HasPrefix(content, "\xc3\xa9\xc3\xa9")) << content.substr(0, 16);
    EXPECT_TRUE(HasSuffix(content, "\xc3\xa9\xc3\xa9"));
  }
  EXPECT_TRUE(cut);
  auto turn = tw::testing::ChatRequestMessages(server_.requests()[1].body);
  ASSERT_FALSE(turn.empty());
  EXPECT_TRUE(HasPrefix(turn.front().second, "<compaction-summary>")) << turn.front().second;
  // The new user message stays outside the fold and follows the summary word for word.
  EXPECT_EQ(turn.back().second, "next");
  ASSERT_GE(session_->Len(), 2u);
  EXPECT_EQ(session_->Snapshot()[1].content.view(), answer);
}

TEST_F(ContextWireTest, AManualCompactionFallsBackToFragmentsAndAMerge) {
  // The messages are measured with the provider's own replay settings, so that their sizes match
  // what the chunk splitter computes.
  provider::SharedWindowInputPolicy policy = sharedWindowInputPolicyOf(prov_.get());
  std::vector<provider::Message> history{Msg("system", "sys")};
  for (int i = 0; i < 10; ++i) {
    provider::Message m = WireSized(10240, policy.replays_ordinary_reasoning, policy.replays_responses_items);
    m.role = i % 2 == 0 ? "user" : "assistant";
    history.push_back(std::move(m));
  }
  auto a = Make(history, AgentOptions{});
  // The finish reason "length" marks the single summary as truncated. CompactNow allows the
  // chunked fallback, so two fragment requests and a merge follow, four requests in all.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("cut short", "length"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("F1"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("F2"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("M"), "[DONE]"})));
  ASSERT_FALSE(a->CompactNow(Background(), ""));
  ASSERT_EQ(server_.request_count(), 4u);
  // The instruction of a summary request is its last message, so this is where the fragment number
  // and the merge text are looked for.
  auto last_of = [&](size_t i) { return tw::testing::ChatRequestMessages(server_.requests()[i].body).back().second; };
  EXPECT_NE(last_of(1).find("This is fragment 1/2 of"), std::string::npos);
  EXPECT_NE(last_of(2).find("This is fragment 2/2 of"), std::string::npos);
  auto merge = tw::testing::ChatRequestMessages(server_.requests()[3].body);
  bool digest = false;
  for (const auto& [role, content] : merge) {
    digest = digest || content == "Session fragment briefings (2 fragments, oldest to newest):";
  }
  EXPECT_TRUE(digest);
  EXPECT_NE(last_of(3).find("Merge them into the session's final resume briefing"), std::string::npos);
  std::vector<provider::Message> visible = a->modelVisibleMessages().ToVector();
  // The system message and the merged summary are all that remains visible.
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_NE(visible[1].content.find("\nM\n"), std::string::npos);
  // The system message and the ten history messages are still in the transcript.
  EXPECT_EQ(session_->Len(), 11u);
}

// ---------------------------------------------------------------------------
// Folds that stay above the trigger, with the in-memory model.

// Hooks whose only effect is the PreCompact text.
class CompactHooks : public ToolHooks {
 public:
  PreResult PreToolUse(const Context&, std::string_view, std::string_view) override { return {}; }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  void PostToolUseFailure(const Context&, std::string_view, std::string_view, std::string_view, const Error&) override {
  }
  void SubagentStop(const Context&, std::string_view) override {}
  // Keeps the triggers in call order, one for each fold, and returns a fixed text that the test
  // looks for in the summary request.
  std::string PreCompact(const Context&, std::string_view trigger) override {
    triggers.push_back(std::string(trigger));
    return "keep the API names";
  }
  std::vector<std::string> triggers;
};

class FoldProgressTest : public ::testing::Test {
 protected:
  // active_chars sets the size of the message that belongs to the running turn. Folds replace only
  // the older messages, so this size decides how far the context can shrink.
  std::shared_ptr<Agent> Make(size_t active_chars) {
    AgentOptions o;
    o.context_window = 10000;
    o.compact_ratio = 0.5;
    o.model_ref = "scripted/m";
    o.tool_hooks = hooks_;
    std::vector<provider::Message> history{Msg("system", "sys")};
    for (int i = 0; i < 8; ++i) history.push_back(Msg(i % 2 == 0 ? "user" : "assistant", std::string(1000, 'h')));
    provider::Message active = Msg("user", std::string(active_chars, 'q'));
    // The same value is passed to setActiveTurnCreatedAtForTesting below; the match is what marks
    // this message as the active turn.
    active.created_at = 777;
    history.push_back(active);
    session_ = std::make_shared<Session>(std::move(history));
    auto a = Agent::New(prov_, nullptr, session_, rec_, o);
    a->setActiveTurnCreatedAtForTesting(777);
    return a;
  }
  // Queues one complete model answer: the text, a usage chunk that ends with "stop", and the done
  // chunk.
  void Summary(size_t chars) {
    provider::Chunk done;
    done.type = provider::ChunkDone;
    prov_->Enqueue({{testing::ScriptedProvider::Text(std::string(chars, 's')),
                     testing::ScriptedProvider::Usage(10, 10, "stop"), done}});
  }

  std::shared_ptr<testing::ScriptedProvider> prov_ = std::make_shared<testing::ScriptedProvider>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<CompactHooks> hooks_ = std::make_shared<CompactHooks>();
  SessionPtr session_;
};

TEST_F(FoldProgressTest, AFoldAboveTheTriggerIsBlockedAfterTwoAttempts) {
  auto a = Make(24000);
  // One answer for each of the two attempts that pressure allows. The 24000 characters of the
  // active turn keep the context above the trigger after both.
  Summary(2000);
  Summary(1000);
  // No error is expected: the result is above the trigger but below the ceiling, so the turn may
  // go on with it.
  ASSERT_FALSE(a->PrepareContext(Background()));
  EXPECT_EQ(prov_->Requests().size(), 2u);
  CompactionState st = a->compactionState();
  ASSERT_NE(st.last_receipt, nullptr);
  EXPECT_EQ(st.last_receipt->status, "blocked");
  int64_t tokens = a->estimatedVisibleRequestTokens(a->modelVisibleMessages().ToVector());
  EXPECT_EQ(st.last_receipt->reason, Sprintf("summary result remains above fold trigger after 2 attempts (%d >= %d)",
                                             tokens, a->compactTrigger()));
  EXPECT_TRUE(a->compactionProgressState().stuck);
  // foldContext adds its number of attempts, which is two here.
  EXPECT_EQ(a->compactionProgressState().consecutive, 2);

  // Each fold ran the PreCompact hooks and sent their text as focus.
  EXPECT_EQ(hooks_->triggers, (std::vector<std::string>{"pressure", "pressure"}));
  EXPECT_NE(prov_->Requests()[0].messages.back().content.find("keep the API names"), std::string::npos);

  // The same input under "pressure" sends nothing.
  ASSERT_FALSE(a->PrepareContext(Background()));
  EXPECT_EQ(prov_->Requests().size(), 2u);
}

TEST_F(FoldProgressTest, AtTheCeilingTheFailureIsTheContextLimit) {
  // With 40000 characters in the active turn even a folded history leaves the input at or above
  // the ceiling, where pressure must fail instead of handing back the context.
  auto a = Make(40000);
  Summary(1000);
  Error err = a->PrepareContext(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, errContextExceedsProviderLimit)) << err.Message();
  // The system message, eight history messages and the active one: a failed maintenance leaves the
  // transcript complete.
  EXPECT_EQ(session_->Len(), 10u);
}

}  // namespace
}  // namespace tw::agent
