// A compaction installed by one `tarnwick run` survives a resume: the run
// whose reported usage crosses the configured compact ratio folds the
// earlier turn and records the projection on the session log as one
// "model-context-maintenance:" batch; the resumed run restores it, starts
// from that projection without asking the provider for a second summary,
// and a later fold continues its lineage.

#include "harness.h"
#include "testing/scripted_chat.h"

namespace tw {
namespace {

using namespace e2e;

constexpr std::string_view kSummaryInstruction = "Compact the preceding conversation prefix";
constexpr std::string_view kSeedMark = "SEEDMARK";
constexpr std::string_view kDigest = "Seed digest: the user asked for a long essay.";

std::string Usage(int64_t prompt_tokens) {
  return R"("usage":{"prompt_tokens":)" + std::to_string(prompt_tokens) + R"(,"completion_tokens":10,"total_tokens":)" +
         std::to_string(prompt_tokens + 10) + "}";
}
std::string ReadCall(const std::string& id, int64_t prompt_tokens) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
         R"("finish_reason":"tool_calls"}],)" +
         Usage(prompt_tokens) + "}";
}
std::string AnswerUsing(const std::string& text, int64_t prompt_tokens) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(},"finish_reason":"stop"}],)" +
         Usage(prompt_tokens) + "}";
}
// A text of at least n bytes starting with mark.
std::string Filler(std::string_view mark, size_t n) {
  std::string s(mark);
  while (s.size() < n) s += " lorem ipsum dolor sit amet";
  return s;
}

struct MaintenanceBatch {
  std::string operation_id;
  std::vector<std::string> kinds;
  json::Value maintenance;  // the payload of its context/maintenance
};

class CompactionResumeE2E : public RunE2E {
 protected:
  // A window of 80,000 tokens folding at half of it (the default ratio would
  // fold at 64,000): the default estimate of a quarter token per byte keeps
  // each conversation here below the trigger; a reported prompt of 50,000
  // tokens teaches a calibration that crosses it.
  static constexpr int64_t kWindow = 80000;
  static constexpr int64_t kCrossing = 50000;

  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[agent]\ncompact_ratio = 0.5\n[[providers]]\nname = \"acme\"\n"
                    "kind = \"openai\"\nbase_url = \"" +
                        server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\ncontext_window = " +
                        std::to_string(kWindow) + "\n",
                    0600);
  }

  std::string OnlySession() {
    auto page = Store().List(Background(), "", 10);
    EXPECT_TRUE(page.ok());
    if (!page.ok() || page->sessions.size() != 1) return "";
    return page->sessions[0].session_id;
  }
  std::vector<MaintenanceBatch> MaintenanceBatches(const std::string& id) {
    auto s = Store().Open(id, session::kAccessRead);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return {};
    auto page = (*s)->Read(Background(), 0, 1000);
    (void)(*s)->Close(Background());
    EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().Message());
    if (!page.ok()) return {};
    std::vector<MaintenanceBatch> out;
    for (const session::Commit& c : page->commits) {
      if (c.operation_id.rfind("model-context-maintenance:", 0) != 0) continue;
      MaintenanceBatch b;
      b.operation_id = c.operation_id;
      for (const session::Event& e : c.events) {
        b.kinds.push_back(e.kind);
        if (e.kind != "context/maintenance") continue;
        auto v = json::Value::Parse(e.payload.str());
        EXPECT_TRUE(v.ok()) << e.payload.str();
        if (v.ok()) b.maintenance = *v;
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  static int64_t Generation(const MaintenanceBatch& b) {
    auto g = b.maintenance.Find("generation");
    if (!g || !g->IsNumber()) return -1;
    Result<int64_t> n = g->AsInt64();
    return n.ok() ? *n : -1;
  }

  // The body of request i (the server hands out copies).
  std::string Request(size_t i) const {
    const std::vector<testing::RecordedRequest> all = server_.requests();
    EXPECT_LT(i, all.size());
    return i < all.size() ? all[i].body : std::string();
  }
  bool IsSummaryRequest(size_t i) const { return Request(i).find(kSummaryInstruction) != std::string::npos; }
  // Request i starts from the compacted projection: after the system prompt
  // the summary stands in for the folded turn, whose text is gone.
  void ExpectCompacted(size_t i) const {
    EXPECT_FALSE(IsSummaryRequest(i)) << "request " << i;
    const auto messages = testing::ChatRequestMessages(Request(i));
    ASSERT_GE(messages.size(), 2u) << "request " << i;
    EXPECT_EQ(messages[0].first, "system");
    EXPECT_TRUE(messages[1].second.starts_with("<compaction-summary>"))
        << "request " << i << ": " << messages[1].second;
    EXPECT_NE(messages[1].second.find(kDigest), std::string::npos) << "request " << i;
    for (const auto& [role, content] : messages) {
      EXPECT_EQ(content.find(kSeedMark), std::string::npos) << "request " << i << " " << role;
    }
  }
};

TEST_F(CompactionResumeE2E, ACompactionInstalledByOneRunIsRestoredByTheNext) {
  // 1. A session holding one long exchange.
  server_.Enqueue(StreamResponse(Sse({AnswerUsing(Filler(kSeedMark, 60000), 150), "[DONE]"})));
  Outcome seeded = Run({"run", "Write a long essay"});
  ASSERT_EQ(seeded.code, 0) << seeded.err;
  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(MaintenanceBatches(id).empty());

  // 2. The next run's first answer reports a prompt that crosses the
  // ratio: before the request after it the essay is folded (one summary
  // request), and that request carries the projection.
  server_.Enqueue(StreamResponse(Sse({ReadCall("call_a", kCrossing), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({AnswerUsing(std::string(kDigest), 150), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({AnswerUsing("Read it.", 150), "[DONE]"})));
  Outcome compacted = Run({"run", "--resume", id, "Read a.txt"});
  ASSERT_EQ(compacted.code, 0) << compacted.err;
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_FALSE(IsSummaryRequest(1));
  EXPECT_NE(Request(1).find(kSeedMark), std::string::npos);
  ASSERT_TRUE(IsSummaryRequest(2));
  ExpectCompacted(3);
  const std::vector<std::string> kinds = {"model/context-replace", "context/maintenance"};
  std::vector<MaintenanceBatch> batches = MaintenanceBatches(id);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].kinds, kinds);
  EXPECT_EQ(Generation(batches[0]), 1);
  const std::string first = batches[0].operation_id;

  // 3. The resumed run restores the compaction: no second summary, and
  // both its requests start from the compacted projection.
  server_.Enqueue(StreamResponse(Sse({ReadCall("call_b", 150), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({AnswerUsing(Filler("DETAILMARK", 30000), 150), "[DONE]"})));
  Outcome resumed = Run({"run", "--resume", id, "next"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.request_count(), 6u);
  ExpectCompacted(4);
  ExpectCompacted(5);
  EXPECT_EQ(testing::ChatRequestMessages(Request(4)).back(), (std::pair<std::string, std::string>{"user", "next"}));
  batches = MaintenanceBatches(id);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].operation_id, first);

  // 4. A fold in a later resumed run continues the restored lineage: its
  // record is the second generation (an agent that restored nothing would
  // start again at the first).
  server_.Enqueue(StreamResponse(Sse({ReadCall("call_c", kCrossing), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({AnswerUsing("Second digest.", 150), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({AnswerUsing("Done.", 150), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "again"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.request_count(), 9u);
  ASSERT_TRUE(IsSummaryRequest(7));
  EXPECT_EQ(Request(8).find("DETAILMARK"), std::string::npos);
  batches = MaintenanceBatches(id);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].kinds, kinds);
  EXPECT_EQ(Generation(batches[1]), 2);
}

}  // namespace
}  // namespace tw
