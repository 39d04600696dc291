// Lifecycle hooks in a real run: the user's PreToolUse hook stops a shell
// command, and a workspace's own hooks stay off until approved.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

// Starts the real program against a scripted model server and checks what configured hook commands
// do to a run. A test writes hook settings or a package list into the home or the workspace,
// queues the model's streamed replies, and only then calls Run, since the program asks for a reply
// as soon as it starts. The evidence is read afterwards: printed output, recorded request bodies,
// the stored session, and files the hooks themselves wrote. ReadAll returns those files whole and
// gives an empty string for a missing one, so comparing with exact text also proves the file
// exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(RunE2E, GlobalPreToolUseHookBlocksTheCommand) {
  // The hook writes its reason to stderr and exits with 2; the checks below expect that pair to
  // become a block carrying the stderr text.
  home_.WriteFile("home/.tarnwick/settings.json",
                  R"({"hooks":{"PreToolUse":[{"match":"bash","command":"echo no touching >&2; exit 2"}]}})", 0600);
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "bash", R"({"command":"touch marker"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Stopped."), "[DONE]"})));
  Outcome o = Run({"run", "Touch a marker"});
  // A blocked tool is not a failed run: the model is told about it and answers, so the exit code
  // stays 0.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "marker")));
  ASSERT_EQ(server_.request_count(), 2u);
  // Request 0 is answered with the tool call, so request 1 is the one that carries the tool's
  // result, as its last message.
  json::Value body = Body(1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  // rfind with position 0 tests for a prefix: the result must start with "blocked: ", not merely
  // contain it.
  EXPECT_EQ(result.rfind("blocked: ", 0), 0u) << result;
  EXPECT_NE((o.out + o.err).find("hook [global/PreToolUse] echo no touching >&2; exit 2 — block: no touching"),
            std::string::npos)
      << o.out << o.err;
}

TEST_F(RunE2E, AnInstalledPluginGuardBlocksTheCommand) {
  const std::string data = JoinPath(home_.home(), ".tarnwick");
  // The space in the folder name is deliberate input: the hook command has to keep its quotes
  // around the expanded root, or the shell would split the path at "guard".
  const std::string pkg = JoinPath(home_.path(), "guard pkg");
  fs::create_directories(JoinPath(pkg, ".claude-plugin"));
  fs::create_directories(JoinPath(pkg, "hooks"));
  std::ofstream(JoinPath(pkg, ".claude-plugin/plugin.json")) << R"({"name": "guard"})";
  // The package's matcher says "Bash" while the model calls "bash", so the block also depends on
  // the two spellings being matched.
  std::ofstream(JoinPath(pkg, "hooks/hooks.json"))
      << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
         R"({"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh\""}]}]}})";
  std::ofstream(JoinPath(pkg, "hooks/guard.sh")) << "#!/bin/sh\necho plug-in says no >&2\nexit 2\n";
  // The hook command names the script itself with no interpreter before it, so the file needs its
  // execute bit.
  fs::permissions(JoinPath(pkg, "hooks/guard.sh"), fs::perms::owner_all);
  std::ofstream(JoinPath(data, "plugin-packages.json")) << R"({"version": 1, "plugins": [{"name": "guard", "root": ")"
                                                        << pkg << R"(", "manifestKind": "claude", "enabled": true}]})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "bash", R"({"command":"touch marker"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Stopped."), "[DONE]"})));
  Outcome o = Run({"run", "Touch a marker"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "marker")));
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value body = Body(1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_EQ(result.rfind("blocked: ", 0), 0u) << result;
  // Only the label is compared, since the rest of the line depends on the temporary path; "plugin"
  // here stands where the settings hook above shows "global".
  EXPECT_NE((o.out + o.err).find("hook [plugin/PreToolUse] "), std::string::npos) << o.out << o.err;
}

// A package hook with the catch-all matcher "*" runs for every tool, and
// the run says nothing about its matcher.
TEST_F(RunE2E, AnInstalledPackagesCatchAllHookRunsWithoutAWarning) {
  const std::string data = JoinPath(home_.home(), ".tarnwick");
  const std::string pkg = JoinPath(home_.path(), "watch pkg");
  const std::string seen = JoinPath(home_.path(), "seen.log");
  fs::create_directories(JoinPath(pkg, ".claude-plugin"));
  fs::create_directories(JoinPath(pkg, "hooks"));
  std::ofstream(JoinPath(pkg, ".claude-plugin/plugin.json")) << R"({"name": "watch"})";
  // The command holds quotes of its own around the log path, so json::Quote escapes it as one JSON
  // string between the raw pieces.
  std::ofstream(JoinPath(pkg, "hooks/hooks.json"))
      << R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":)"
      << json::Quote("echo seen >> '" + seen + "'") << "}]}]}}";
  std::ofstream(JoinPath(data, "plugin-packages.json")) << R"({"version": 1, "plugins": [{"name": "watch", "root": ")"
                                                        << pkg << R"(", "manifestKind": "claude", "enabled": true}]})";
  ScriptReadThenDone();
  Outcome o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Exactly one line: the hook ran once for the one scripted tool call. No line would mean the
  // catch-all matched nothing.
  EXPECT_EQ(ReadAll(seen), "seen\n");
  EXPECT_EQ((o.out + o.err).find("matcher"), std::string::npos) << o.out << o.err;
  EXPECT_EQ((o.out + o.err).find("watch:"), std::string::npos) << o.out << o.err;
}

TEST_F(RunE2E, UnapprovedProjectHooksStayOffWithANotice) {
  fs::create_directories(JoinPath(ws_, ".tarnwick"));
  std::ofstream(JoinPath(ws_, ".tarnwick/settings.json"))
      << R"({"hooks":{"PreToolUse":[{"command":"touch ran-project-hook"}]}})";
  ScriptReadThenDone();
  Outcome o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran-project-hook")));
  const std::string notice = "This project's hooks are off until you approve them.";
  EXPECT_NE(o.out.find("  ! " + notice + "\n"), std::string::npos) << o.out << o.err;
  // The notice's detail names the hooks and how to approve them.
  ScriptReadThenDone();
  o = Run({"run", "--output-format", "stream-json", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The placeholder stays when no event holds the notice, so the check below fails with a readable
  // message.
  std::string line = "<none>";
  for (const std::string& l : Split(o.out, "\n")) {
    if (l.find(notice) != std::string::npos) line = l;
  }
  // The double backslash is meant: inside a JSON event the detail's line break is still the two
  // characters \n, which is why splitting the output at real newlines leaves the event in one
  // piece.
  EXPECT_NE(line.find(".tarnwick/settings.json declares: PreToolUse: touch ran-project-hook\\nRun `tarnwick trust` "
                      "in this workspace to review and approve them; any later change needs approval again."),
            std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran-project-hook")));
}

// A project one folder below the temporary directory, so that a hook's
// "../" stays inside the test's own files.
class ProjectHooksE2E : public RunE2E {
 protected:
  // The base set-up must come first because it provides ws_, which then moves one level down; runs
  // started later use the new folder, so it needs its own a.txt.
  void SetUp() override {
    RunE2E::SetUp();
    parent_ = ws_;
    ws_ = JoinPath(parent_, "proj");
    fs::create_directories(JoinPath(ws_, ".tarnwick"));
    std::ofstream(JoinPath(ws_, "a.txt")) << "alpha";
  }
  void WriteSettings(std::string_view text) { std::ofstream(JoinPath(ws_, ".tarnwick/settings.json")) << text; }
  // Counts newlines, and as a hook's echo appends one line per start, the count is the number of
  // times it ran; a missing file counts as 0.
  int Lines(std::string_view name) const {
    const std::string text = ReadAll(JoinPath(parent_, name));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string parent_;
};

TEST_F(ProjectHooksE2E, AnApprovedHookStaysApprovedUntilTheScriptItRunsChanges) {
  WriteSettings(R"({"hooks":{"PreToolUse":[{"command":"echo hit >> ../hook.log"}],)"
                R"("PostToolUse":[{"command":"bash hook.sh"}]}})");
  std::ofstream(JoinPath(ws_, "hook.sh")) << "echo post >> ../post.log\n";
  Outcome o = Run({"trust", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("PreToolUse: echo hit >> ../hook.log; PostToolUse: bash hook.sh\n"), std::string::npos) << o.out;
  // The log is named in a hook command but must not be content checked: the hook appends to it on
  // every run, so checking it would end the approval after the first run.
  EXPECT_EQ(o.out.find("file (content checked): " + ws_ + "/../hook.log"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("file (content checked): " + ws_ + "/hook.sh\n"), std::string::npos) << o.out;

  const std::string off = "This project's hooks are off until you approve them.";
  // Two runs are needed: the second starts after the first has created and changed both logs, and
  // must still find the approval valid. The counts go 1, then 2.
  for (int run = 1; run <= 2; ++run) {
    ScriptReadThenDone();
    o = Run({"run", "Read a.txt"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ((o.out + o.err).find(off), std::string::npos) << run << o.out << o.err;
    EXPECT_EQ((o.out + o.err).find("changed since it was approved"), std::string::npos) << run << o.out << o.err;
    EXPECT_EQ(Lines("hook.log"), run);
    EXPECT_EQ(Lines("post.log"), run);
  }
  o = Run({"trust"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "Nothing in " + ws_ + " is waiting for approval.\n");

  // The script a hook runs changed: off until approved again.
  std::ofstream(JoinPath(ws_, "hook.sh")) << "echo changed >> ../post.log\n";
  // Without --yes the command only lists, and exits with 1 while something waits for approval;
  // above, with nothing waiting, it exited with 0.
  o = Run({"trust"});
  EXPECT_EQ(o.code, 1) << o.out;
  ScriptReadThenDone();
  o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("  ! " + off + "\n"), std::string::npos) << o.out << o.err;
  // Both counts stay at 2. Only the PostToolUse script changed, yet the PreToolUse hook is off
  // too: approval covers the project's hooks together.
  EXPECT_EQ(Lines("hook.log"), 2);
  EXPECT_EQ(Lines("post.log"), 2);
}

TEST_F(ProjectHooksE2E, TheMatcherGroupFormIsListedRunsAndAMalformedEntryIsNamed) {
  // The second entry spells its list "hook" instead of "hooks", so it has neither key the reader
  // looks for. The warning counts entries from 1, which makes it entry 2.
  WriteSettings(R"({"hooks":{"PreToolUse":[)"
                R"({"matcher":"read_file","hooks":[{"type":"command","command":"echo nested >> ../nested.log"}]},)"
                R"({"matcher":"bash","hook":[{"type":"command","command":"echo never >> ../nested.log"}]}]}})");
  const std::string warning = ws_ +
                              "/.tarnwick/settings.json: hook entry 2 of \"PreToolUse\" (matcher \"bash\") is not "
                              "read: it has neither \"command\" nor \"hooks\"";
  Outcome o = Run({"trust"});
  EXPECT_EQ(o.code, 1) << o.out;
  // The prefix test fixes the order, warning first and then the listing, and the listing shows
  // only the entry that could be read.
  EXPECT_EQ(o.out.rfind("warning: " + warning + "\n" + ws_ +
                            " names programs Tarnwick would run on your machine:\n"
                            "  [hooks] .tarnwick/settings.json\n      PreToolUse: echo nested >> ../nested.log\n",
                        0),
            0u)
      << o.out;
  o = Run({"trust", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out;

  ScriptReadThenDone();
  o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("  ! " + warning + "\n"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(ReadAll(JoinPath(parent_, "nested.log")), "nested\n");
  // The matcher holds: a shell call does not run it.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "bash", R"({"command":"true"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  o = Run({"run", "Run true"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The file is unchanged after a bash call, which also shows that the malformed bash entry did
  // not run: it would have added "never".
  EXPECT_EQ(ReadAll(JoinPath(parent_, "nested.log")), "nested\n");
}

TEST_F(RunE2E, SessionStartContextReachesTheModelAndSessionEndSeesTheExit) {
  const std::string end_log = JoinPath(home_.path(), "session-end.json");
  // The end hook copies its standard input to a file, so the test can read the exact payload it
  // was given.
  home_.WriteFile("home/.tarnwick/settings.json",
                  R"({"hooks":{"SessionStart":[{"command":"echo use the staging database"}],)"
                  R"("SessionEnd":[{"command":"cat > ')" +
                      end_log + R"('"}]}})",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hello."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  // One request in all: the start hook's output travels in the prompt's own request and costs no
  // extra model turn.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("use the staging database"), std::string::npos);
  auto payload = json::Value::Parse(ReadAll(end_log));
  ASSERT_TRUE(payload.ok()) << ReadAll(end_log);
  EXPECT_EQ(Str(*payload, "reason"), "other");
  const std::string id = Str(Line(o.out), "session_id");
  EXPECT_EQ(Str(*payload, "sessionId"), id);

  // A resumed run reopens the session: no second seeding batch.
  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "--output-format", "json", "again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Str(Line(again.out), "session_id"), id);
  auto store = Store();
  auto s = store.Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok());
  int creates = 0;
  // A resume that seeded the session again would leave a second commit with this operation id,
  // making the count 2.
  for (const session::Commit& c : page->commits) creates += c.operation_id == "session-create" ? 1 : 0;
  EXPECT_EQ(creates, 1);
  (void)(*s)->Close(Background());
}

// Builds one streamed delta that carries reasoning instead of answer text; json::Quote supplies
// the quotes and the escaping.
std::string Reasoning(const std::string& text) {
  return R"({"choices":[{"delta":{"reasoning_content":)" + json::Quote(text) + "}}]}";
}

TEST_F(RunE2E, APostLLMCallHookRewritesTheReasoningShownOnce) {
  home_.WriteFile("home/.tarnwick/settings.json", R"({"hooks":{"PostLLMCall":[{"command":"echo short"}]}})", 0600);
  // The reasoning comes in two pieces, so a single reasoning event is possible only if they are
  // held back and joined before being shown.
  server_.Enqueue(
      StreamResponse(Sse({Reasoning("a long chain "), Reasoning("of private thought"), Answer("Hello."), "[DONE]"})));
  Outcome o = Run({"run", "--events-jsonl", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  int reasoning = 0;
  for (std::string_view line : Split(o.out, "\n")) {
    // The output ends in a newline, so the split leaves an empty last piece that is not JSON.
    if (line.empty()) continue;
    auto v = json::Value::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    reasoning += Str(*v, "kind") == "reasoning" ? 1 : 0;
  }
  EXPECT_EQ(reasoning, 1) << o.out;

  // The first run used up its reply, so the second needs its own. It checks the stored text, where
  // the loop above counted events only.
  server_.Enqueue(
      StreamResponse(Sse({Reasoning("a long chain "), Reasoning("of private thought"), Answer("Hello."), "[DONE]"})));
  o = Run({"run", "--output-format", "json", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = Str(Line(o.out), "session_id");
  std::string stored = "<none>";
  // The last assistant message wins; with none at all the placeholder remains and the comparison
  // fails.
  for (const session::MessagePtr& m : Messages(id)) {
    if (m->role == "assistant") stored = m->reasoning_content;
  }
  EXPECT_EQ(stored, "short");
}

}  // namespace
}  // namespace tw::e2e
