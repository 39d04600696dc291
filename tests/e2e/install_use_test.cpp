// What install_source installed is usable in the session that installed
// it: a skill (copied, or found under a registered skill root) is read by
// the next read_skill of the same run; an MCP server from a .mcp.json,
// approved in the chat, answers the next call of its tools in the same chat,
// through use_capability and by name.

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

// Each test scripts the model by queueing replies on the server: first a call to install_source,
// then calls that use what it installed, then a plain answer. The program sends one request per
// reply, and a tool's result is the last message of the request after the reply that called it.
// The checks therefore record the request count before starting and read results at fixed offsets
// from it.
class InstallUseE2E : public RunE2E {
 protected:
  // Gives the empty string when the request has no messages, so a check on it fails with a
  // readable value instead of indexing before the first element.
  std::string LastContent(size_t request) const {
    json::Value body = Body(request);
    auto msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "";
    return Str(msgs->At(msgs->size() - 1), "content");
  }
  // The directory is relative to the workspace. The stream is a temporary, closed at the end of
  // the statement, so the file is complete before a run looks for it.
  void WriteSkill(const std::string& dir, const std::string& name, const std::string& body) {
    fs::create_directories(JoinPath(ws_, dir));
    std::ofstream(JoinPath(ws_, dir + "/SKILL.md"))
        << "---\nname: " << name << "\ndescription: Write a " << name << ".\n---\n# " << name << "\n\n"
        << body << "\n";
  }
  int ProcessesWith(const std::string& text) const {
    return static_cast<int>(tw::testing::ProcessesMentioning(text, "HOME=" + home_.Join("home")).size());
  }
};

TEST_F(InstallUseE2E, AnInstalledSkillIsReadInTheSameRun) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  // Appended to the existing config so that its other settings stay. With mode deny, the two tools
  // the script calls have to be allowed by name.
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\", \"read_skill\"]\n", 0600);
  // One skill copied into the project, and a folder of two registered as
  // a skill root.
  WriteSkill("incoming/haiku", "haiku", "Five, seven, five.");
  WriteSkill("shelf/limerick", "limerick", "Five lines, AABBA.");
  WriteSkill("shelf/sonnet", "sonnet", "Fourteen lines.");
  struct Case {
    std::string install;
    std::vector<std::pair<std::string, std::string>> reads;  // skill, a line of its body
  };
  const Case cases[] = {
      {R"({"source":")" + JoinPath(ws_, "incoming/haiku") + R"(","kind":"skill","apply":true})",
       {{"haiku", "Five, seven, five."}}},
      {R"({"source":")" + JoinPath(ws_, "shelf") + R"(","kind":"skill","mode":"register","apply":true})",
       {{"limerick", "Five lines, AABBA."}, {"sonnet", "Fourteen lines."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    // The server's count keeps growing across the cases, so the offsets are taken afresh in each.
    const size_t first = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("i1", "install_source", c.install), "[DONE]"})));
    int n = 0;
    for (const auto& [name, _] : c.reads) {
      server_.Enqueue(StreamResponse(
          Sse({ToolCall("r" + std::to_string(++n), "read_skill", R"({"name":")" + name + R"("})"), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    Outcome o = Run({"run", "--output-format", "json", "Install the skill and read it"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    // One request for the install, one for each read and one for the final answer: 3 for haiku, 4
    // for the shelf. It is an assertion because the lines below index these requests.
    ASSERT_EQ(server_.request_count(), first + c.reads.size() + 2) << o.err;
    EXPECT_NE(LastContent(first + 1).find(R"("status":"done")"), std::string::npos) << LastContent(first + 1);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      // The install result is in first + 1, so read i is in first + 2 + i: limerick at first + 2,
      // sonnet at first + 3.
      const std::string read = LastContent(first + 2 + i);
      EXPECT_NE(read.find(c.reads[i].second), std::string::npos) << read;
      EXPECT_EQ(read.find("unknown skill"), std::string::npos) << read;
    }
  }
}

TEST_F(InstallUseE2E, AServerInstalledInTheChatAnswersItsNextCall) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  home_.WriteFile("src/.mcp.json",
                  R"({"mcpServers":{"instmem":{"command":"node","args":[)" + json::Quote(script) + "]}}}");
  const std::string install = R"({"source":")" + home_.Join("src/.mcp.json") + R"(","kind":"mcp","apply":true})";
  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({ToolCall("i1", "install_source", install), "[DONE]"})));
  // The two calls reach the same echo tool by different routes and send different messages, so one
  // result cannot pass for the other.
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("c1", "use_capability",
                    R"({"action":"call","capability_id":"mcp-tool:instmem/echo","arguments":{"message":"one"}})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__instmem__echo", R"({"message":"two"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Installed and used."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  // Type and Key return something that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(t->Type("Install the server and use it"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Install programs that run on this machine outside the sandbox?", 60s));
  // The key is sent only once the choices are on the screen too, not just the question.
  ASSERT_TRUE(t->WaitText("Enter select"));
  ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(t->WaitText("Installed and used.", 60s)) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 4);
  EXPECT_NE(LastContent(first + 1).find(R"("status":"done")"), std::string::npos) << LastContent(first + 1);
  EXPECT_EQ(LastContent(first + 2), "Echo: one");
  EXPECT_EQ(LastContent(first + 3), "Echo: two");
  QuitIdleChat(*t);
  // Counted after the chat has quit: the server process it started must have ended with it.
  EXPECT_EQ(ProcessesWith(script), 0);
}

}  // namespace
}  // namespace tw::e2e
