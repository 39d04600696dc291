// `run --events-jsonl`: redacted records numbered from 1, tool calls and
// names as per-run labels, and a closing record naming the session by its
// opaque machine id.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "harness.h"

namespace tw::e2e {
namespace {

std::vector<json::Value> Lines(const std::string& out) {
  std::vector<json::Value> lines;
  for (std::string_view line : Split(out, "\n")) {
    if (line.empty()) continue;
    auto v = json::Value::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) lines.push_back(*v);
  }
  return lines;
}

TEST_F(RunE2E, EventsJsonlIsRedactedAndNamesTheSessionOpaquely) {
  for (const char* id : {"call_x", "call_y", "call_z"}) {
    server_.Enqueue(StreamResponse(Sse({ToolCall(id, "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
  }
  server_.Enqueue(StreamResponse(Sse({Answer("secret answer text"), "[DONE]"})));
  Outcome o = Run({"run", "--events-jsonl", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find("secret answer text"), std::string::npos);
  EXPECT_EQ(o.out.find("a.txt"), std::string::npos);
  EXPECT_EQ(o.out.find("read_file"), std::string::npos);
  EXPECT_EQ(o.out.find("call_x"), std::string::npos);
  EXPECT_EQ(o.out.find(ws_), std::string::npos);
  std::vector<json::Value> lines = Lines(o.out);
  ASSERT_GE(lines.size(), 2u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Find("schema_version")->NumberText(), "1");
    EXPECT_EQ(lines[i].Find("sequence")->NumberText(), std::to_string(i + 1));
    if (Str(lines[i], "kind") == "tool_result") {
      EXPECT_EQ(Str(lines[i], "tool_name"), "tool_name_1");
      ids.push_back(Str(lines[i], "tool_id"));
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"tool_1", "tool_2", "tool_3"}));
  const json::Value& done = lines.back();
  EXPECT_EQ(Str(done, "kind"), "run_done");
  EXPECT_TRUE(done.Find("ok")->AsBool());
  const std::string session = Str(done, "session_id");
  EXPECT_TRUE(std::regex_match(session, std::regex("session_[0-9a-f]{32}"))) << session;

  const std::string key = JoinPath(home_.state_home(), "machine-id.key");
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same session resumed gives the same opaque id.
  server_.Enqueue(StreamResponse(Sse({Answer("again"), "[DONE]"})));
  Outcome again = Run({"run", "--events-jsonl", "--continue", "Again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Str(Lines(again.out).back(), "session_id"), session);

  Outcome both = Run({"run", "--events-jsonl", "--output-format", "text", "x"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "error: --events-jsonl cannot be combined with --output-format\n");
}

}  // namespace
}  // namespace tw::e2e
