// The session tools of a run: the model lists the saved sessions, reads an
// earlier one and names its own.

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

class SessionToolsE2E : public RunE2E {
 protected:
  // The content of the last message of request i (the tool's result).
  std::string LastToolResult(size_t i) {
    json::Value body = Body(i);
    auto msgs = body.Find("messages");
    EXPECT_TRUE(msgs);
    if (!msgs) return "";
    const json::Value last = msgs->At(msgs->size() - 1);
    EXPECT_EQ(Str(last, "role"), "tool");
    return Str(last, "content");
  }
  // The title of a stored session, replayed from its log.
  std::string Title(const std::string& id) const {
    auto s = Store().Open(id, session::kAccessRead);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return "<unreadable>";
    auto page = (*s)->Read(Background(), 0, 1000);
    (void)(*s)->Close(Background());
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return "<unreadable>";
    auto p = session::Project(page->commits);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->title : "<unreadable>";
  }
};

TEST_F(SessionToolsE2E, TheModelListsReadsAndNamesSessions) {
  server_.Enqueue(StreamResponse(Sse({Answer("The canary rollout goes to one region first."), "[DONE]"})));
  Outcome first = Run({"run", "--output-format", "json", "Plan the canary rollout"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const std::string earlier = Str(Line(first.out), "session_id");
  ASSERT_FALSE(earlier.empty());

  server_.Enqueue(StreamResponse(Sse({ToolCall("call_l", "list_sessions", "{}"), "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_r", "read_session", R"({"session":")" + earlier + R"("})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "set_session_title", R"({"title":"Plan"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Named it."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "What did we plan?"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  const std::string current = Str(Line(o.out), "session_id");
  ASSERT_FALSE(current.empty());
  ASSERT_NE(current, earlier);
  ASSERT_EQ(server_.request_count(), 5u);
  // The session tools are reached by name (use_capability lists them); they
  // are not offered directly.
  for (const char* name : {"list_sessions", "read_session", "set_session_title"}) {
    EXPECT_EQ(server_.requests()[1].body.find(std::string(R"("name":")") + name + "\""), std::string::npos) << name;
  }

  // Both sessions, the current one first: it was written last.
  const std::string listing = LastToolResult(2);
  EXPECT_EQ(listing.rfind("# Saved Sessions (2 total)\n\n| # | Timestamp | Model | Turns | Preview | Session ID\n"
                          "|---|-----------|-------|-------|-----------------|-----\n| 1 | ",
                          0),
            0u)
      << listing;
  const size_t at_current = listing.find("`" + current + "`");
  const size_t at_earlier = listing.find("`" + earlier + "`");
  EXPECT_NE(at_current, std::string::npos) << listing;
  EXPECT_NE(at_earlier, std::string::npos) << listing;
  EXPECT_LT(at_current, at_earlier) << listing;
  EXPECT_NE(listing.find(" | acme/m | "), std::string::npos) << listing;

  const std::string read = LastToolResult(3);
  EXPECT_EQ(read.rfind("# Session: " + earlier + "\n", 0), 0u) << read;
  EXPECT_NE(read.find("## User (turn 1)\nPlan the canary rollout\n\n"), std::string::npos) << read;
  EXPECT_NE(read.find("## Assistant (turn 1)\nThe canary rollout goes to one region first.\n\n"), std::string::npos)
      << read;

  EXPECT_EQ(LastToolResult(4), "Set the current conversation title to \"Plan\".");
  EXPECT_EQ(Title(current), "Plan");
  EXPECT_EQ(Title(earlier), "");
}

}  // namespace
}  // namespace tw
