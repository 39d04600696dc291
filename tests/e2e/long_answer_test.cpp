// An answer far larger than the model's context window does not lock the
// session out: the next turn folds it into a summary, every request sent
// stays within the window, and the stored session keeps the whole answer.

#include "harness.h"
#include "testing/scripted_chat.h"

namespace tw {
namespace {

using namespace e2e;

constexpr std::string_view kSummaryInstruction = "Compact the preceding conversation prefix";
constexpr std::string_view kMiddleMark = "MIDDLEMARK";
constexpr std::string_view kDigest = "Digest: the user asked for a very long listing.";

std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}

class LongAnswerE2E : public RunE2E {
 protected:
  static constexpr int64_t kWindow = 100000;

  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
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
  // About 1.5 MB on each side of a mark that no request may carry whole.
  static std::string LongAnswer() {
    std::string half;
    while (half.size() < 1500000) half += "line of a very long listing 0123456789\n";
    return half + std::string(kMiddleMark) + "\n" + half;
  }
};

TEST_F(LongAnswerE2E, TheTurnAfterAnAnswerLargerThanTheWindowFoldsItAndSucceeds) {
  const std::string answer = LongAnswer();
  // Streamed in pieces: one event line has a bounded length.
  std::vector<std::string> events;
  constexpr size_t kPiece = 65536;
  for (size_t at = 0; at + kPiece < answer.size(); at += kPiece) events.push_back(Text(answer.substr(at, kPiece)));
  events.push_back(Answer(answer.substr((answer.size() - 1) / kPiece * kPiece)));
  events.push_back("[DONE]");
  server_.Enqueue(StreamResponse(Sse(events)));
  Outcome first = Run({"run", "List everything"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());

  server_.Enqueue(StreamResponse(Sse({Answer(std::string(kDigest)), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome next = Run({"run", "--continue", "Now summarise it"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("Done."), std::string::npos) << next.out;

  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < requests.size(); ++i) {
    // Every character of a request counts for at least one token.
    EXPECT_LT(static_cast<int64_t>(requests[i].body.size()), kWindow) << "request " << i;
    EXPECT_EQ(requests[i].body.find(kMiddleMark), std::string::npos) << "request " << i;
  }
  EXPECT_NE(requests[1].body.find(kSummaryInstruction), std::string::npos);
  // The turn's request starts from the summary and ends with the question.
  const auto messages = testing::ChatRequestMessages(requests[2].body);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "system");
  EXPECT_TRUE(messages[1].second.starts_with("<compaction-summary>")) << messages[1].second;
  EXPECT_NE(messages[1].second.find(kDigest), std::string::npos);
  EXPECT_EQ(messages.back().second, "Now summarise it");

  // The stored session keeps the whole answer in its transcript.
  auto s = Store().Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok());
  auto page = (*s)->Read(Background(), 0, 1000);
  (void)(*s)->Close(Background());
  ASSERT_TRUE(page.ok());
  auto p = session::Project(page->commits);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  int whole = 0;
  for (const session::MessagePtr& m : p->messages) whole += m->role == "assistant" && m->content.view() == answer;
  EXPECT_EQ(whole, 1);
}

}  // namespace
}  // namespace tw
