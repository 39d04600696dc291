// Agent presets in a real run: a project preset's body joins the system
// prompt and its tools list is all the model may use.

#include <fstream>

#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

std::vector<std::string> OfferedTools(const json::Value& body) {
  std::vector<std::string> names;
  auto tools = body.Find("tools");
  if (!tools) return names;
  for (size_t i = 0; i < tools->size(); ++i) {
    auto fn = tools->At(i).Find("function");
    if (fn && fn->Find("name")) names.emplace_back(fn->Find("name")->AsString());
  }
  return names;
}

TEST_F(RunE2E, AProjectPresetRestrictsToolsAndAddsItsBody) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md"))
      << "---\nname: Reviewer\ntools: [read_file, grep, frobnicate]\n---\nReview only; never change files.\n";
  server_.Enqueue(StreamResponse(Sse({Answer("Looks fine."), "[DONE]"})));
  Outcome o = Run({"run", "--preset", "reviewer", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 1u);
  // The core tools the preset admits are offered; grep is admitted too but
  // reached through use_capability.
  EXPECT_EQ(OfferedTools(Body(0)), (std::vector<std::string>{"read_file", "use_capability"}));
  EXPECT_NE(server_.requests()[0].body.find("Review only; never change files."), std::string::npos);
  EXPECT_NE((o.out + o.err).find("agent preset \"reviewer\" lists unavailable tools: frobnicate"), std::string::npos)
      << o.out << o.err;

  // A broken preset file fails the run with its path and reason.
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md")) << "---\nnope: 1\n---\nx\n";
  o = Run({"run", "--preset", "reviewer", "hi"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(JoinPath(ws_, ".tarnwick/presets/reviewer.md") + ": frontmatter: "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

// A preset that names one MCP server: only that server's tools are
// registered (its connect tool before it ever ran), none of them offered
// directly; the other configured server gets none, so nothing in the run
// can start it, not even a call by name.
TEST_F(RunE2E, APresetLetsOnlyItsMCPServersIn) {
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"alpha\"\ncommand = \"/bin/true\"\n"
      << "[[plugins]]\nname = \"beta\"\ncommand = \"/bin/true\"\n";
  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/db.md")) << "---\ntools: [read_file, \"mcp:alpha\"]\n---\n";
  auto lastContent = [&](size_t request) {
    std::optional<json::Value> msgs = Body(request).Find("messages");
    return msgs && msgs->size() > 0 ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__beta__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
  Outcome o = Run({"run", "--preset", "db", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(OfferedTools(Body(0)), (std::vector<std::string>{"read_file", "use_capability"}));
  EXPECT_NE(lastContent(1).find("unknown tool \"mcp__beta__connect\""), std::string::npos) << lastContent(1);
  // Without the preset both servers' connect tools are there: a call by
  // name reaches beta's.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__beta__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
  o = Run({"run", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(lastContent(3).find("unknown tool"), std::string::npos) << lastContent(3);
  for (const std::string& t : OfferedTools(Body(2))) EXPECT_NE(t.rfind("mcp__", 0), 0u) << t;
}

// "include-runtime-context: false" keeps the session-context block (here the
// memory index of a saved fact) out of the preset's requests.
TEST_F(RunE2E, APresetWithoutRuntimeContextGetsNoSessionContext) {
  auto HasSessionContext = [](const json::Value& body) {
    std::optional<json::Value> msgs = body.Find("messages");
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      if (Str(msgs->At(i), "role") == "user" &&
          Str(msgs->At(i), "content").find("<session-context") != std::string::npos)
        return true;
    }
    return false;
  };
  const std::string fact =
      R"({"title":"Deploy target","type":"project","description":"where staging deploys go","body":"Staging deploys go to eu-west-2."})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "remember", fact), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Noted."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "remember where staging deploys go"}).code, 0);

  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/bare.md")) << "---\ninclude-runtime-context: false\n---\nBe brief.\n";
  server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
  size_t at = server_.request_count();
  Outcome o = Run({"run", "--preset", "bare", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(HasSessionContext(Body(at)));
  EXPECT_NE(server_.requests()[at].body.find("Be brief."), std::string::npos);

  server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
  at = server_.request_count();
  ASSERT_EQ(Run({"run", "hi"}).code, 0);
  EXPECT_TRUE(HasSessionContext(Body(at)));
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

class ResumedPresetE2E : public RunE2E {
 protected:
  // A first run under the project preset "reviewer" (whose prompt is
  // "Review carefully."), answered "Reviewed."; id is its session's.
  void FirstRunUnderReviewer(std::string& id) {
    fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
    std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md")) << "---\nname: Reviewer\n---\nReview carefully.\n";
    server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
    Outcome first = Run({"run", "--preset", "reviewer", "--output-format", "json", "hi"});
    ASSERT_EQ(first.code, 0) << first.err;
    id = Str(Line(first.out), "session_id");
    ASSERT_FALSE(id.empty()) << first.out;
  }
};

// A run under a project preset records the preset in its session and sends
// the preset's prompt; a resumed run keeps the preset without recording it
// again.
TEST_F(ResumedPresetE2E, ASessionKeepsThePresetItStartedWith) {
  std::string id;
  FirstRunUnderReviewer(id);
  if (HasFatalFailure()) return;
  EXPECT_NE(server_.requests()[0].body.find("Review carefully."), std::string::npos);

  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "--output-format", "json", "again"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("Review carefully."), std::string::npos);

  auto s = Store().Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  (void)(*s)->Close(Background());
  std::vector<std::string> presets;
  for (const session::Commit& c : page->commits) {
    for (const session::Event& e : c.events) {
      if (e.kind == "session/agent-preset") presets.push_back(e.payload.str());
    }
  }
  EXPECT_EQ(presets, std::vector<std::string>{R"({"preset":"reviewer"})"});
}

// A resumed run shows what its runtime's start reports once, whether the
// run asks for the preset the session recorded or for another one (its
// runtime is then built again for the session's own).
TEST_F(ResumedPresetE2E, AResumedRunShowsItsStartNoticesOnceWhicheverPresetItAsksFor) {
  std::string id;
  FirstRunUnderReviewer(id);
  if (HasFatalFailure()) return;

  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml", config + "[permissions]\nallow = [\"Read\", \"Bash(git\"]\n", 0600);
  const std::string notice = "  ! 1 permission rule(s) match nothing.\n";
  auto count = [&](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find(notice); at != std::string::npos; at = out.find(notice, at + 1)) ++n;
    return n;
  };
  for (const std::vector<std::string>& preset :
       {std::vector<std::string>{"--preset", "reviewer"}, std::vector<std::string>{"--preset", "default"},
        std::vector<std::string>{}}) {
    const size_t at = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
    std::vector<std::string> args = {"run", "--resume", id};
    args.insert(args.end(), preset.begin(), preset.end());
    args.push_back("again");
    Outcome again = Run(args);
    ASSERT_EQ(again.code, 0) << again.err << again.out;
    EXPECT_EQ(count(again.out), 1u) << again.out;
    ASSERT_EQ(server_.request_count(), at + 1);
    EXPECT_NE(server_.requests()[at].body.find("Review carefully."), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::e2e
