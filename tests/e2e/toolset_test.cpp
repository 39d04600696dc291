// The tools a real run offers the model, and how the writers are bound to
// the workspace: the core tools directly and every other built-in and skill
// tool through use_capability (the configuration may name fewer), the
// writers confined to the write roots and kept off the application's own
// data.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "harness.h"

namespace tw::e2e {
namespace {

class ToolsetE2E : public RunE2E {
 protected:
  void AppendConfig(const std::string& text) {
    std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << text;
  }

  // The names of the tools of one request, in the request's order.
  std::vector<std::string> ToolNames(size_t request) const {
    std::vector<std::string> out;
    json::Value body = Body(request);
    auto tools = body.Find("tools");
    if (!tools) return out;
    for (size_t i = 0; i < tools->size(); ++i) {
      auto fn = tools->At(i).Find("function");
      out.push_back(fn ? Str(*fn, "name") : Str(tools->At(i), "name"));
    }
    return out;
  }

  // The content of the last message of a request (a tool result).
  std::string LastContent(size_t request) const {
    json::Value body = Body(request);
    auto msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "";
    return Str(msgs->At(msgs->size() - 1), "content");
  }
};

TEST_F(ToolsetE2E, TheCoreToolsAreOfferedAndTheRestReachedThroughUseCapability) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("c1", "use_capability", R"({"action":"list","limit":100})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "glob", R"({"pattern":"*.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  std::ofstream(JoinPath(ws_, "found.txt")) << "x\n";
  Outcome o = Run({"run", "--output-format", "json", "Hello"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  // The request lists the core tools in ascending byte order.
  const std::vector<std::string> want = {"ask",         "bash",           "compress",   "create_goal", "edit_file",
                                         "get_goal",    "job_kill",       "job_output", "read_file",   "todo_write",
                                         "update_goal", "use_capability", "view_image", "write_file"};
  EXPECT_EQ(ToolNames(0), want);
  EXPECT_EQ(ToolNames(2), want);

  // use_capability lists every other built-in tool, and none of the core.
  std::vector<std::string> listed;
  Result<json::Value> page = json::Value::Parse(LastContent(1));
  ASSERT_TRUE(page.ok()) << LastContent(1);
  std::optional<json::Value> caps = page->Find("capabilities");
  ASSERT_TRUE(caps && caps->size() > 0) << LastContent(1);
  for (size_t i = 0; i < caps->size(); ++i) listed.push_back(Str(caps->At(i), "id"));
  auto has = [&](const std::string& id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); };
  for (const char* id : {"tool:glob", "tool:grep", "tool:ls", "tool:history", "tool:memory", "tool:spawn_agents",
                         "tool:lsp_definition", "tool:web_fetch", "tool:multi_edit"}) {
    EXPECT_TRUE(has(id)) << id << " in " << LastContent(1);
  }
  for (const std::string& core : want) EXPECT_FALSE(has("tool:" + core)) << core;

  // A tool that is not offered directly still runs when called by its name.
  EXPECT_NE(LastContent(2).find("found.txt"), std::string::npos) << LastContent(2);
}

TEST_F(ToolsetE2E, EnabledListNamesTheBuiltinTools) {
  AppendConfig("[tools]\nenabled = [\"read_file\", \"bash\", \"memory\", \"nope\"]\n");
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Hello"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_GE(server_.request_count(), 1u);
  // memory is registered but outside the core surface, so it is not offered
  // directly; without use_capability in the list nothing lists it either.
  EXPECT_EQ(ToolNames(0), (std::vector<std::string>{"ask", "bash", "read_file"}));
}

TEST_F(ToolsetE2E, SlashCommandExpandsAProjectCommand) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/commands"));
  std::ofstream(JoinPath(ws_, ".tarnwick/commands/review.md")) << "---\ndescription: Review a file\n---\nReview $1\n";
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_s", "slash_command", R"({"command":"/review","arguments":"  a.txt "})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Review a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(LastContent(1), "Expanded /review — follow these instructions now:\n\nReview a.txt");
}

// A Claude-style package listed in the data home's installed list brings its
// commands, named after the package, and its skills.
TEST_F(ToolsetE2E, AnInstalledPackageContributesCommandsAndSkills) {
  const std::string data = home_.Join("home/.tarnwick");
  const std::string pkg = JoinPath(data, "plugins/acme");
  fs::create_directories(JoinPath(pkg, ".claude-plugin"));
  fs::create_directories(JoinPath(pkg, "commands"));
  fs::create_directories(JoinPath(pkg, "skills/fmt"));
  std::ofstream(JoinPath(pkg, ".claude-plugin/plugin.json")) << R"({"name": "acme", "version": "1.0.0"})";
  std::ofstream(JoinPath(pkg, "commands/lint.md")) << "---\ndescription: Lint a path\n---\nLint $1 with acme.\n";
  std::ofstream(JoinPath(pkg, "skills/fmt/SKILL.md")) << "---\nname: fmt\ndescription: Format with acme\n---\n\n"
                                                         "Run acme-fmt on every changed file.\n";
  std::ofstream(JoinPath(data, "plugin-packages.json"))
      << R"({"version": 1, "plugins": [{"name": "acme", "root": "plugins/acme", "manifestKind": "claude", )"
         R"("enabled": true}]})";
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_c", "slash_command", R"({"command":"/acme:lint","arguments":"src"})"), "[DONE]"})));
  // The skill by its name and by the name the skill lists show it under.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "read_skill", R"({"name":"fmt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", "read_skill", R"({"name":"/acme:fmt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_q", "read_skill", R"({"name":"acme:fmt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Linted."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Lint src"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 5u);
  EXPECT_EQ(LastContent(1), "Expanded /acme:lint — follow these instructions now:\n\nLint src with acme.");
  for (size_t i = 2; i <= 4; ++i) {
    const std::string skill = LastContent(i);
    EXPECT_NE(skill.find("# Skill: fmt"), std::string::npos) << i << ": " << skill;
    EXPECT_NE(skill.find("Run acme-fmt on every changed file."), std::string::npos) << i << ": " << skill;
  }
}

TEST_F(ToolsetE2E, TodoWriteWorksInARun) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_t", "todo_write", R"({"todos":[{"content":"Write the test","status":"in_progress"}]})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Planned."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Plan it"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(LastContent(1).find("Write the test"), std::string::npos) << LastContent(1);
}

TEST_F(ToolsetE2E, DeleteRangeEditsAFile) {
  std::ofstream(JoinPath(ws_, "lines.txt")) << "one\ntwo\nthree\n";
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_d", "delete_range", R"({"path":"lines.txt","start_anchor":"two","end_anchor":"two"})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Deleted."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Delete line two"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::ifstream in(JoinPath(ws_, "lines.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\nthree\n") << LastContent(1);
}

// A directory given with --add-dir widens the writable roots, but the
// session data under the state directory stays refused even inside it; a
// path outside every root is refused and nothing is written.
TEST_F(ToolsetE2E, WritersKeepToTheRootsAndOffTheSessionData) {
  testing::TempDir outside;
  const std::string extra = home_.path();
  const std::string planted = home_.Join("state/sessions/planted.jsonl");
  const std::string stray = outside.Join("stray.txt");
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_s", "write_file", R"({"path":")" + planted + R"(","content":"x"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_o", "write_file", R"({"path":")" + stray + R"(","content":"x"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_e", "write_file", R"({"path":")" + home_.Join("notes.txt") + R"(","content":"ok"})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "--add-dir", extra, "Write"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_FALSE(fs::exists(planted)) << LastContent(1);
  EXPECT_FALSE(fs::exists(stray)) << LastContent(2);
  EXPECT_NE(LastContent(2).find("outside the writable roots"), std::string::npos) << LastContent(2);
  EXPECT_EQ(home_.ReadFile("notes.txt"), "ok") << LastContent(3);
}

// A command may write only inside the write roots.
TEST_F(ToolsetE2E, CommandsWriteOnlyInsideTheRoots) {
  testing::TempDir outside;
  const std::string stray = outside.Join("stray.txt");
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_b", "bash", R"({"command":"echo x > )" + stray + R"("})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Write outside"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_NE(LastContent(1).find("Read-only file system"), std::string::npos) << LastContent(1);
}

// Without a usable bubblewrap the run says so once and runs no command
// unconfined.
TEST_F(ToolsetE2E, NoSandboxNoCommand) {
  testing::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_b", "bash", R"({"command":"echo x > ran.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Run it"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("warning: shell sandbox requested but unavailable on this host; refusing to run unconfined."),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran.txt")));
}

TEST_F(ToolsetE2E, NotebookEditAndCodeIndexWorkInARun) {
  std::ofstream(JoinPath(ws_, "n.ipynb"))
      << R"nb({"cells":[{"cell_type":"code","metadata":{},"source":["print(1)"],"outputs":[],"execution_count":null}],)nb"
      << R"("metadata":{},"nbformat":4,"nbformat_minor":5})";
  fs::create_directories(JoinPath(ws_, "go/pkg"));
  std::ofstream(JoinPath(ws_, "go/pkg/lib.go")) << "package pkg\n\nfunc FindWidget() int { return 1 }\n";
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_n", "notebook_edit",
                    R"nb({"path":"n.ipynb","cell_number":0,"new_source":"print(2)","edit_mode":"replace"})nb"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_c", "code_index", R"({"action":"search","path":"go","query":"FindWidget"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Edit and look"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  std::ifstream in(JoinPath(ws_, "n.ipynb"));
  const std::string nb(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(nb.find("print(2)"), std::string::npos) << LastContent(1);
  EXPECT_EQ(nb.find("print(1)"), std::string::npos);
  EXPECT_NE(LastContent(2).find("lib.go"), std::string::npos) << LastContent(2);
}

// web_fetch takes the configured proxy: a page of a host the run never
// resolves comes through a tunnel of the proxy set in [network].
TEST_F(ToolsetE2E, WebFetchGoesThroughTheConfiguredProxy) {
  testing::ScriptedServer proxy;
  proxy.Enqueue(testing::ScriptedResponse{});  // the tunnel is open
  testing::ScriptedResponse page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = "<html><body><p>Served through the proxy.</p></body></html>";
  proxy.Enqueue(page);
  AppendConfig("[network]\nproxy_mode = \"custom\"\nproxy_url = \"" + proxy.url() + "\"\n");
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_f", "web_fetch", R"({"url":"http://pages.example.test/doc"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Fetch"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(LastContent(1).find("Served through the proxy."), std::string::npos) << LastContent(1);
  const std::vector<testing::RecordedRequest> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "CONNECT pages.example.test:80");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /doc");
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  proxy.Stop();
}

// A background command of a run is a job of the run's own job manager:
// started, read back with job_output, and ended when the run closes.
TEST_F(ToolsetE2E, BackgroundCommandsAreJobsOfTheRun) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_b", "bash", R"({"command":"echo from-the-job","run_in_background":true})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_o", "job_output", R"({"job_id":"bash-1","wait":true,"timeout_ms":60000})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Start it"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(LastContent(1).find("Started background job \"bash-1\""), std::string::npos) << LastContent(1);
  EXPECT_NE(LastContent(2).find("from-the-job"), std::string::npos) << LastContent(2);
  EXPECT_NE(LastContent(2).find("[status: done]"), std::string::npos) << LastContent(2);
}

// Consecutive commands of a run share the session's persistent shell (its
// working directory and variables) and the session's temporary directory,
// which is gone once the run has ended.
TEST_F(ToolsetE2E, CommandsOfARunShareOneShell) {
  fs::create_directory(JoinPath(ws_, "sub"));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_1", "bash", R"({"command":"cd sub && export TW_KEPT=yes && echo \"tmp=$TMPDIR\""})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_2", "bash", R"({"command":"echo \"cwd=$(pwd) kept=$TW_KEPT\""})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Look around"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  const std::string first = LastContent(1);
  const size_t at = first.find("tmp=");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string tmp(TrimSpace(first.substr(at + 4, first.find('\n', at) - at - 4)));
  EXPECT_EQ(Base(tmp).rfind("tarnwick-session-tmp-", 0), 0u) << first;
  EXPECT_NE(LastContent(2).find("cwd=" + JoinPath(ws_, "sub") + " kept=yes"), std::string::npos) << LastContent(2);
  EXPECT_FALSE(fs::exists(tmp)) << tmp;
}

}  // namespace
}  // namespace tw::e2e
