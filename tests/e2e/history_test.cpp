// The history tool of a run: a later run's model searches what an earlier
// run said, through the history catalog in the cache directory, which a run
// opens and brings up to date at its first search, and only then.

#include <regex>

#include "harness.h"
#include "projectiondb/db.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace e2e;

class HistoryE2E : public RunE2E {
 protected:
  // Whether the run's catalog holds the session's documents, read from its
  // file as another process sees it.
  bool Indexed(const std::string& session_id) {
    const std::string path = home_.Join("cache/history-search/v1.sqlite");
    if (!fs::exists(path)) return false;
    auto db = projectiondb::DB::Open("file:" + path + "?mode=ro", 1, 1);
    if (!db.ok()) return false;
    auto n =
        (*db)->QueryInt(Background(),
                        "SELECT COUNT(*) FROM history_sources s JOIN history_documents d ON d.source_path = s.path "
                        "WHERE s.health = 'ok' AND s.path LIKE ?",
                        {"%/" + session_id});
    (void)(*db)->Close();
    return n.ok() && *n > 0;
  }
};

TEST_F(HistoryE2E, ALaterRunFindsWhatAnEarlierRunSaid) {
  server_.Enqueue(StreamResponse(Sse({Answer("The canary rollout goes to one region first."), "[DONE]"})));
  Outcome first = Run({"run", "--output-format", "json", "Plan the canary rollout"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const std::string id = Str(Line(first.out), "session_id");
  ASSERT_FALSE(id.empty());
  // history is registered but reached through use_capability or by name,
  // not offered directly.
  EXPECT_EQ(server_.requests()[0].body.find(R"("name":"history")"), std::string::npos);

  // Until the second run searches, nothing indexes the first session: the
  // stream is held while the run waits for its model.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_h", "history", R"({"operation":"search","query":"canary"})")}),
                                 StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("Found it."), "[DONE]"})));
  Process second({"run", "What did we decide?"}, ws_);
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_FALSE(Indexed(id));
  server_.ReleaseHeld();
  Outcome o = second.Wait();
  EXPECT_TRUE(Indexed(id));
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(server_.request_count(), 3u);
  json::Value body = Body(2);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const json::Value tool = msgs->At(msgs->size() - 1);
  EXPECT_EQ(Str(tool, "role"), "tool");
  const std::string text = Str(tool, "content");
  EXPECT_NE(text.find("History search results for \"canary\":"), std::string::npos) << text;
  EXPECT_NE(text.find("source=project session_id=" + id + " "), std::string::npos) << text;
}

// Once every session is indexed the search says nothing about the index;
// before, its count never passes the number of sessions.
TEST_F(HistoryE2E, TheIndexIsReadyOnceEverySessionIsIndexed) {
  std::vector<std::string> ids;
  for (const char* said : {"The canary rollout goes to one region first.", "The canary waits a day."}) {
    server_.Enqueue(StreamResponse(Sse({Answer(said), "[DONE]"})));
    Outcome o = Run({"run", "--output-format", "json", "Plan the canary rollout"});
    ASSERT_EQ(o.code, 0) << o.err << o.out;
    ids.push_back(Str(Line(o.out), "session_id"));
  }
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_h", "history", R"({"operation":"search","query":"canary"})")}),
                                 StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_i", "history", R"({"operation":"search","query":"canary"})")}),
                                 StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("Found it."), "[DONE]"})));
  Process third({"run", "What did we decide?"}, ws_);
  ASSERT_TRUE(server_.WaitForRequests(3));
  server_.ReleaseHeld();
  ASSERT_TRUE(server_.WaitForRequests(4));
  auto result = [&](size_t i) {
    json::Value body = Body(i);
    auto msgs = body.Find("messages");
    EXPECT_TRUE(msgs);
    return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  std::string text = result(3);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(History index is still building \((\d+)/(\d+)\))"))) {
    EXPECT_LE(std::stoi(m[1]), std::stoi(m[2])) << text;
    EXPECT_LT(std::stoi(m[1]), std::stoi(m[2])) << text;
  }
  // The second search, once the third session is indexed too.
  ASSERT_TRUE(testing::Eventually([&] {
    auto list = Store().List(Background(), "", 100);
    if (!list.ok()) return false;
    for (const auto& s : list->sessions) {
      if (!Indexed(s.session_id)) return false;
    }
    return list->sessions.size() == 3;
  }));
  server_.ReleaseHeld();
  Outcome o = third.Wait();
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(server_.request_count(), 5u);
  text = result(4);
  EXPECT_EQ(text.find("still building"), std::string::npos) << text;
  EXPECT_NE(text.find("History search results for \"canary\":"), std::string::npos) << text;
  EXPECT_NE(text.find("session_id=" + ids[0] + " "), std::string::npos) << text;
  EXPECT_NE(text.find("session_id=" + ids[1] + " "), std::string::npos) << text;
}

TEST_F(HistoryE2E, AblatedRetrievalHasNoHistoryTool) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_h", "history", R"({"operation":"search","query":"x"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  Outcome o = Run({"run", "--ablate", "retrieval", "hello"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[0].body.find(R"("name":"read_file")"), std::string::npos);
  json::Value body = Body(1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_NE(result.find("unknown tool \"history\""), std::string::npos) << result;
}

}  // namespace
}  // namespace tw
