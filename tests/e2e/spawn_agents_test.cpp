// spawn_agents in a headless run: two read-only children answered by the
// scripted provider, their compact result document, their progress in the
// event stream, their run records beside the session, a resumed run that
// reads one child's answer back, and a subagent skill run through run_skill.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// Tells the children's requests from the parent's, since all of them arrive at the same scripted
// server.
constexpr std::string_view kChildOpening = "You are a sub-agent invoked by a parent coding agent";

// Adds readers for the two things these tests look at: the requests the server received, picked by
// their zero-based number, and the event lines the program printed.
class SpawnAgentsE2E : public RunE2E {
 protected:
  // A request repeats the conversation so far, so the last tool message is the newest result.
  // Without one the string is empty, and a search for expected text fails.
  std::string ToolContent(size_t request) const {
    json::Value body = Body(request);
    std::string out;
    if (auto messages = body.Find("messages"); messages && messages->IsArray()) {
      for (const json::Value& msg : messages->Elements()) {
        if (Str(msg, "role") == "tool") out = Str(msg, "content");
      }
    }
    return out;
  }
  // Takes the first message by position and does not check its role; no messages give an empty
  // string.
  std::string SystemPrompt(size_t request) const {
    json::Value body = Body(request);
    if (auto messages = body.Find("messages"); messages && messages->IsArray() && messages->size() > 0) {
      return Str(messages->At(0), "content");
    }
    return {};
  }
  // Lines that do not parse as JSON are dropped, so other text in the output does no harm; the
  // order of the rest is kept.
  static std::vector<json::Value> Lines(const std::string& out) {
    std::vector<json::Value> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = json::Value::Parse(line); v.ok()) lines.push_back(*v);
    }
    return lines;
  }
};

// Request 0 is the parent's, 1 and 2 are the children's in either order, and 3 is the parent's
// again with the result document.
TEST_F(SpawnAgentsE2E, TwoReadersAnswerAndTheirRunsAreRecorded) {
  const std::string args =
      R"({"tasks":[{"title":"look","task":"Read a.txt","read_only":true},{"title":"scan","task":"List files","read_only":true}]})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", "spawn_agents", args), "[DONE]"})));
  // Both children get the same answer, so it does not matter whose request reaches the server
  // first.
  server_.Enqueue(StreamResponse(Sse({Answer("child found alpha"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("child found alpha"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Both done."), "[DONE]"})));
  Outcome o = Run({"run", "--events-jsonl", "survey the tree"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.requests().size(), 4u) << ToolContent(1);
  EXPECT_TRUE(HasPrefix(SystemPrompt(1), kChildOpening)) << SystemPrompt(1).substr(0, 100);
  EXPECT_TRUE(HasPrefix(SystemPrompt(2), kChildOpening));
  EXPECT_FALSE(HasPrefix(SystemPrompt(0), kChildOpening));

  // The model gets one compact document, keys in declaration order.
  const std::string doc = ToolContent(3);
  Result<json::Value> v = json::Value::Parse(doc);
  ASSERT_TRUE(v.ok()) << doc;
  std::optional<json::Value> agents = v->Find("agents");
  ASSERT_TRUE(agents && agents->IsArray());
  ASSERT_EQ(agents->size(), 2u);
  std::vector<std::string> refs;
  for (size_t i = 0; i < 2; ++i) {
    const json::Value a = agents->At(i);
    EXPECT_EQ(Str(a, "status"), "completed") << doc;
    EXPECT_EQ(Str(a, "head"), "child found alpha") << doc;
    std::vector<std::string> keys;
    for (const auto& [k, _] : a.Members()) keys.emplace_back(k);
    // Compares the order of the keys as well as their names. There is no "read" key here, because
    // these children answered without reading a file.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "status", "ref", "head", "more", "retryable"})) << doc;
    refs.push_back(Str(a, "ref"));
    EXPECT_TRUE(HasPrefix(refs.back(), "sa_"));
  }
  // One line without breaks is what makes the document compact.
  EXPECT_EQ(doc.find('\n'), std::string::npos);

  // Each child's run record stands beside the session, completed.
  for (const std::string& ref : refs) {
    // The reference is also the file name: a reference sa_1 would have its record in
    // .subagents/sa_1.meta.json.
    const std::string meta = JoinPath(boot::SessionStoreRoot(ws_), ".subagents", ref + ".meta.json");
    std::ifstream in(meta);
    ASSERT_TRUE(in.good()) << meta;
    std::stringstream text;
    text << in.rdbuf();
    Result<json::Value> m = json::Value::Parse(text.str());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Str(*m, "status"), "completed");
  }

  // Progress: per child a status stream that starts queued, running (two
  // records on one channel before its final one, which carries the run's
  // duration), and a tool result of the child.
  std::vector<json::Value> lines = Lines(o.out);
  // Grouped by tool_id, with the records of each id in the order they were printed, so that
  // records[0] is the first status of its channel.
  std::map<std::string, std::vector<json::Value>> progress;
  std::set<std::string> results;
  for (const json::Value& l : lines) {
    if (Str(l, "kind") == "tool_progress") progress[Str(l, "tool_id")].push_back(l);
    if (Str(l, "kind") == "tool_result") results.insert(Str(l, "tool_id"));
  }
  int children = 0;
  for (const auto& [id, records] : progress) {
    if (records.size() < 3) continue;  // the group's own running and final status
    ++children;
    EXPECT_EQ(Str(records[0], "tool_name"), Str(records[1], "tool_name"));
    EXPECT_EQ(records[0].Find("tool_duration_ms"), std::nullopt);
    // The id that showed progress must also have ended in a tool result.
    EXPECT_TRUE(results.count(id)) << id;
  }
  EXPECT_EQ(children, 2);

  // A resumed run reads a child's answer back.
  auto list = Store().List(Background(), "", 100);
  ASSERT_TRUE(list.ok());
  // The children's runs must not show up as sessions of their own; the one listed is the parent's,
  // which is resumed next.
  ASSERT_EQ(list->sessions.size(), 1u);
  // Queued only now, because the reference is made during the first run and cannot be scripted
  // ahead.
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_r", "read_subagent_result", R"({"ref":")" + refs[0] + R"("})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Read it."), "[DONE]"})));
  Outcome resumed = Run({"run", "--resume", list->sessions[0].session_id, "what did the first helper say"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  // The server counts over both runs: four requests from the first and two from this one, so
  // request 5 carries the result of read_subagent_result.
  ASSERT_EQ(server_.requests().size(), 6u);
  const std::string read = ToolContent(5);
  EXPECT_TRUE(HasPrefix(read, "Subagent result " + refs[0] + " (status=completed")) << read.substr(0, 200);
  EXPECT_NE(read.find("child found alpha"), std::string::npos) << read;
}

// Here the child takes two turns: request 1 gets the read_file call, request 2 brings the file's
// content back, and request 3 is the parent's with the document.
TEST_F(SpawnAgentsE2E, AReaderReportsThePathsItRead) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_s", "spawn_agents", R"({"tasks":[{"title":"look","task":"Read a.txt","read_only":true}]})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_c", "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("a.txt says alpha"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "what does a.txt say"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.requests().size(), 4u) << ToolContent(1);
  // The child saw the file's content.
  EXPECT_NE(ToolContent(2).find("alpha"), std::string::npos) << ToolContent(2);
  const std::string doc = ToolContent(3);
  Result<json::Value> v = json::Value::Parse(doc);
  ASSERT_TRUE(v.ok()) << doc;
  const json::Value a = v->Find("agents")->At(0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : a.Members()) keys.emplace_back(k);
  // The same keys as for a child that read nothing, with "read" added between "more" and
  // "retryable".
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "status", "ref", "head", "more", "read", "retryable"})) << doc;
  ASSERT_EQ(a.Find("read")->size(), 1u) << doc;
  // Only the end is compared, which leaves open whether the path is reported as relative or
  // absolute.
  EXPECT_TRUE(HasSuffix(a.Find("read")->At(0).AsString(), "a.txt")) << doc;
  EXPECT_EQ(Str(a, "head"), "a.txt says alpha");
}

// The skill runs as a child with a request of its own: request 0 is the parent's, 1 the child's,
// and 2 the parent's with the child's answer and reference as the tool result.
TEST_F(SpawnAgentsE2E, ASubagentSkillRunsThroughRunSkill) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_k", "run_skill", R"({"name":"explore","arguments":"list src"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("src holds main.cpp"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Explored."), "[DONE]"})));
  Outcome o = Run({"run", "explore the source"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.requests().size(), 3u) << ToolContent(1);
  const std::string result = ToolContent(2);
  EXPECT_NE(result.find("src holds main.cpp"), std::string::npos) << result;
  EXPECT_NE(result.find("Subagent reference: sa_"), std::string::npos) << result;
}

TEST_F(SpawnAgentsE2E, ABadCallStartsNoChild) {
  std::string nine = "{\"tasks\":[";
  // Nine tasks are one more than the eight allowed; the comma goes before every task but the
  // first, which keeps the array valid JSON, so only its length is wrong.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"title":"t","task":"x"})";
  nine += "]}";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_n", "spawn_agents", nine), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Too many."), "[DONE]"})));
  Outcome o = Run({"run", "too much"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Both requests are the parent's, the call and the turn after its error; a started child would
  // have sent one more.
  ASSERT_EQ(server_.requests().size(), 2u);
  // The schema's bound answers before the tool runs.
  EXPECT_NE(ToolContent(1).find("expected at most 8 items"), std::string::npos) << ToolContent(1);
}

}  // namespace
}  // namespace tw
