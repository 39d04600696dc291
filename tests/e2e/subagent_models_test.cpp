// The general subagent on a model of its own: agent.subagent_models "task"
// names the second model of the scripted server, the child's request goes
// to it, its transcript stays beside the session under ".subagents", and a
// later run's history search finds what the child said.

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "projectiondb/db.h"

namespace tw {
namespace {

using namespace e2e;

class SubagentModelsE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme/m\"\n" + std::string(kNoEnvironmentProbes) +
                        "[agent]\nsubagent_models = { task = \"acme/m2\" }\n"
                        "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                        server_.url() +
                        "/v1\"\nmodels = [\"m\", \"m2\"]\nsupported_efforts = [\"low\", \"medium\", \"high\"]\n"
                        "api_key_env = \"ACME_API_KEY\"\n",
                    0600);
  }
  std::string Model(size_t request) const { return Str(Body(request), "model"); }
  // Whether the run's catalog holds documents of a child's transcript.
  bool ChildIndexed() {
    const std::string path = home_.Join("cache/history-search/v1.sqlite");
    if (!fs::exists(path)) return false;
    auto db = projectiondb::DB::Open("file:" + path + "?mode=ro", 1, 1);
    if (!db.ok()) return false;
    auto n =
        (*db)->QueryInt(Background(),
                        "SELECT COUNT(*) FROM history_sources s JOIN history_documents d ON d.source_path = s.path "
                        "WHERE s.health = 'ok' AND s.path LIKE ?",
                        {"%.subagents%"});
    (void)(*db)->Close();
    return n.ok() && *n > 0;
  }
};

TEST_F(SubagentModelsE2E, TheTaskModelAnswersTheChild) {
  server_.Enqueue(StreamResponse(Sse(
      {ToolCall("call_s", "spawn_agents", R"({"tasks":[{"title":"look","task":"Find the bird","read_only":true}]})"),
       "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("The kestrel nests under the old bridge."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Found."), "[DONE]"})));
  Outcome first = Run({"run", "where is the bird"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(Model(0), "m");
  EXPECT_EQ(Model(1), "m2");
  EXPECT_EQ(Model(2), "m");

  // The child's run record and transcript stand under ".subagents".
  const std::string children = JoinPath(boot::SessionStoreRoot(ws_), ".subagents");
  ASSERT_TRUE(fs::is_directory(children));
  bool transcript = false;
  for (const auto& e : fs::recursive_directory_iterator(children)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("kestrel") != std::string::npos) transcript = true;
  }
  EXPECT_TRUE(transcript);

  // The next run's search finds the child's words in the project's store,
  // which the run indexes at that search.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_h", "history", R"({"operation":"search","query":"kestrel"})")}),
                                 StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("It was the kestrel."), "[DONE]"})));
  Process second({"run", "what did the helper find?"}, ws_);
  ASSERT_TRUE(server_.WaitForRequests(4));
  server_.ReleaseHeld();
  Outcome o = second.Wait();
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(ChildIndexed());
  ASSERT_EQ(server_.request_count(), 5u);
  json::Value body = Body(4);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string text = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_NE(text.find("kestrel"), std::string::npos) << text;
  EXPECT_NE(text.find("source=project"), std::string::npos) << text;
}

// An effort the execution model does not support stops the run before any
// request, as a bad value (exit 2).
TEST_F(SubagentModelsE2E, AnUnsupportedEffortStopsTheRunBeforeAnyRequest) {
  Outcome o = Run({"run", "--effort", "max", "hello"});
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_NE(o.err.find("execution model \"acme/m\": effort=\"max\" (source=session effort override, API=openai, "
                       "supported=[low medium high]): "),
            std::string::npos)
      << o.err;
  EXPECT_EQ(server_.request_count(), 0u);
}

// The chat refuses the same effort at its start the same way: the error
// line and exit 2, nothing sent.
TEST_F(SubagentModelsE2E, AnUnsupportedEffortStopsTheChatAtItsStart) {
  testing::PtyOptions o = ColourTerminal({"--effort", "max"}, ws_);
  o.rows = 30;
  o.cols = 200;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  std::optional<testing::ExitStatus> st = (*term)->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 2) << st->Describe();
  EXPECT_TRUE((*term)->WaitText("execution model \"acme/m\": effort=\"max\" (source=session effort override"));
  EXPECT_TRUE((*term)->CheckRestored());
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tw
