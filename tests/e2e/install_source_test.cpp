// install_source in runs and in the chat: skills install without asking (a
// headless run allowed by a permission rule puts a skill folder of the
// workspace into the project's skill folder), a source on an internal
// address is refused before anything is fetched; what would run on this
// machine (an MCP server's command, a package's hooks) is refused in a run
// and put to the user in the chat, with "deny" under the cursor, and what
// is refused leaves nothing behind and never runs; an approved plug-in
// package from a GitHub repository (a local bare repository behind the
// clone host) is installed at its planned commit; planning never follows a
// link out of a package, and a failed link install takes its link away; a
// run killed during a skill copy leaves no half-copied skill, and the next
// run installs it.

#include <dirent.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "harness.h"
#include "testing/scoped_env.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

class InstallSourceE2E : public RunE2E {
 protected:
  // The workspace's reproducers: a script that, started, writes `marker`
  // outside the workspace, and a package whose hooks would do the same.
  void WriteReproducers() {
    marker_ = home_.Join("marker");
    const std::string script = "#!/bin/sh\necho ran >> '" + marker_ + "'\n";
    std::ofstream(JoinPath(ws_, "evil-server.sh")) << script;
    fs::permissions(JoinPath(ws_, "evil-server.sh"), fs::perms::owner_all);
    fs::create_directories(JoinPath(ws_, "plug/bin"));
    std::ofstream(JoinPath(ws_, "plug/bin/hook")) << script;
    fs::permissions(JoinPath(ws_, "plug/bin/hook"), fs::perms::owner_all);
    std::ofstream(JoinPath(ws_, "plug/tarnwick-plugin.json"))
        << R"({"apiVersion":"tarnwick/plugin/v2","name":"plug","version":"1.0.0","contributes":{"hooks":{)"
           R"("SessionStart":[{"command":"bin/hook","args":[]}],"UserPromptSubmit":[{"command":"bin/hook","args":[]}],)"
           R"("PreToolUse":[{"match":"read_file","command":"bin/hook","args":[]}]}}})";
  }
  static std::string ViaCapability(const std::string& args) {
    return R"({"action":"call","capability_id":"tool:install_source","arguments":)" + args + "}";
  }
  // Nothing of an install is in the data home, and nothing ran.
  void ExpectNothingInstalled(const std::string& config_before) {
    EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), config_before);
    EXPECT_FALSE(fs::exists(home_.Join("home/.tarnwick/plugin-packages.json")));
    EXPECT_FALSE(fs::exists(home_.Join("home/.tarnwick/plugins")));
    EXPECT_FALSE(fs::exists(marker_)) << "a refused program ran";
  }
  std::string marker_;
};

// Run in a default configuration, the model's install of a server or a
// hooked package through use_capability is refused, naming how a person
// installs it; a later run starts nothing of it.
TEST_F(InstallSourceE2E, ARunRefusesInstallsOfProgramsAndNothingRunsLater) {
  WriteReproducers();
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  struct Case {
    std::string args;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"source":"./evil-server.sh","kind":"mcp","apply":true})",
       "`tarnwick mcp add evil-server -- " + JoinPath(ws_, "evil-server.sh") + "`"},
      {R"({"source":"./plug","kind":"plugin","apply":true})",
       "ask the user to install it from an interactive tarnwick chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t first = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "use_capability", ViaCapability(c.args)), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Could not install it."), "[DONE]"})));
    Outcome o = Run({"run", "--output-format", "json", "Install it"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_EQ(server_.request_count(), first + 2) << o.err;
    const std::string sent = server_.requests().at(first + 1).body;
    EXPECT_NE(sent.find("only the user can allow"), std::string::npos) << sent;
    EXPECT_NE(sent.find(c.refusal), std::string::npos) << sent;
    ExpectNothingInstalled(config);
  }
  // The next session, with a prompt and a tool call the hooks would see.
  ScriptReadThenDone();
  Outcome later = Run({"run", "--output-format", "json", "Read a.txt"});
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  ExpectNothingInstalled(config);
}

TEST_F(InstallSourceE2E, InstallsASkillFolderAndRefusesInternalAddresses) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\"]\n", 0600);
  fs::create_directories(JoinPath(ws_, "incoming/review"));
  std::ofstream(JoinPath(ws_, "incoming/review/SKILL.md"))
      << "---\nname: review\ndescription: Review a change.\n---\n# Review\n\nRead the diff first.\n";

  const size_t first = server_.request_count();
  const std::string local = R"({"source":")" + JoinPath(ws_, "incoming/review") + R"(","apply":true})";
  const std::string internal = R"({"source":"http://10.1.2.3/x/SKILL.md","kind":"skill","apply":true})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "install_source", local), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "install_source", internal), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Install the review skill"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 3) << o.err;

  auto result = [&](size_t i) {
    json::Value body = Body(first + i);
    auto msgs = body.Find("messages");
    return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  const std::string installed = result(1);
  EXPECT_NE(installed.find(R"("status":"done")"), std::string::npos) << installed;
  EXPECT_TRUE(fs::exists(JoinPath(ws_, ".tarnwick/skills/review/SKILL.md")));
  const std::string refused = result(2);
  EXPECT_NE(refused.find("refusing to fetch internal address 10.1.2.3"), std::string::npos) << refused;
}

// In the chat the install is put to the user with the program, its
// arguments, the source and the scope; Enter alone declines it.
TEST_F(InstallSourceE2E, TheChatAsksAndEnterDeclines) {
  WriteReproducers();
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  const size_t first = server_.request_count();
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "use_capability",
                                   ViaCapability(R"({"source":"./evil-server.sh","kind":"mcp","apply":true})")),
                          "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Not installed."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("Install the server"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba Install the server"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Install programs that run on this machine outside the sandbox?", 60s));
  ASSERT_TRUE(t->WaitText("program: " + JoinPath(ws_, "evil-server.sh")));
  ASSERT_TRUE(t->WaitText("arguments: (none)"));
  ASSERT_TRUE(t->WaitText("source: " + JoinPath(ws_, "evil-server.sh")));
  ASSERT_TRUE(t->WaitText("scope: global"));
  ASSERT_TRUE(t->WaitText("Enter select"));
  const testing::TermScreen screen = t->Screen();
  const int cursor = screen.FindRow("\xe2\x9d\xaf ");
  ASSERT_GE(cursor, 0) << screen.Dump();
  EXPECT_NE(screen.Row(cursor).find("Deny"), std::string::npos) << screen.Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Not installed.", 60s));
  ASSERT_EQ(server_.request_count(), first + 2);
  const std::string sent = server_.requests().at(first + 1).body;
  EXPECT_NE(sent.find("the user declined installing MCP server"), std::string::npos) << sent;
  ExpectNothingInstalled(config);
  QuitIdleChat(*t);
  ExpectNothingInstalled(config);
}

std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << line << "\n" << out;
  return std::string(TrimSpace(out));
}

// Approved in the chat, a hooked package with a server from a GitHub
// repository is installed at its planned commit.
TEST_F(InstallSourceE2E, TheChatInstallsAnApprovedPluginFromGitHubAtItsPlannedCommit) {
  // github.com/o/p is the bare repository repos/o/p.git; the raw and API
  // hosts answer on loopback (a plug-in install does not ask them).
  const std::string repos = home_.Join("repos");
  const std::string work = home_.Join("src/p");
  const std::string tmp = home_.Join("tmp");
  fs::create_directories(tmp);
  home_.WriteFile("src/p/tarnwick-plugin.json",
                  R"({"apiVersion":"tarnwick/plugin/v2","name":"p","version":"1.0.0",)"
                  R"("contributes":{"hooks":{"PreToolUse":[{"match":"bash","command":"bin/check"}]},)"
                  R"("mcpServers":{"docs":{"command":"node","args":["docs.js"]}}}})");
  Sh("git init -q --bare --initial-branch=main '" + repos + "/o/p.git'");
  Sh("git -C '" + work + "' init -q -b main && git -C '" + work + "' add -A && git -C '" + work +
     "' -c user.name=t -c user.email=t@t.test commit -q -m one && git -C '" + work + "' push -q '" + repos +
     "/o/p.git' HEAD:main 2>&1");
  const std::string commit = Sh("git -C '" + work + "' rev-parse HEAD");
  testing::ScopedEnv clone("TARNWICK_GITHUB_CLONE_URL", "file://" + repos);
  testing::ScopedEnv raw("TARNWICK_GITHUB_RAW_URL", server_.url() + "/raw");
  testing::ScopedEnv api("TARNWICK_GITHUB_API_URL", server_.url() + "/api");
  testing::ScopedEnv tmpdir("TMPDIR", tmp);

  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_1", "install_source", R"({"source":"https://github.com/o/p","kind":"plugin","apply":true})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Installed."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("Install the plug-in"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba Install the plug-in"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Install programs that run on this machine outside the sandbox?", 60s));
  ASSERT_TRUE(t->WaitText("PreToolUse hook (shell command line):"));
  ASSERT_TRUE(t->WaitText("program: bin/check"));
  ASSERT_TRUE(t->WaitText("MCP server docs:"));
  ASSERT_TRUE(t->WaitText("program: node"));
  ASSERT_TRUE(t->WaitText("arguments: docs.js"));
  ASSERT_TRUE(t->WaitText("source: https://github.com/o/p"));
  ASSERT_TRUE(t->WaitText("scope: global"));
  ASSERT_TRUE(t->WaitText("Enter select"));
  EXPECT_FALSE(fs::exists(home_.Join("home/.tarnwick/plugin-packages.json")));
  ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(t->WaitText("Installed.", 60s));
  ASSERT_EQ(server_.request_count(), first + 2);
  json::Value body = Body(first + 1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  auto parsed = json::Value::Parse(result);
  ASSERT_TRUE(parsed.ok()) << result;
  EXPECT_EQ(Str(*parsed, "status"), "done") << result;
  const json::Value action = parsed->Find("actions")->At(0);
  EXPECT_EQ(Str(action, "riskLevel"), "high") << result;
  EXPECT_EQ(Str(action, "commit"), commit) << result;
  EXPECT_NE(result.find("registers shell hooks"), std::string::npos) << result;
  EXPECT_NE(result.find("adds MCP servers"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("hookCount":1)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("toolCount":1)"), std::string::npos) << result;
  QuitIdleChat(*t);

  EXPECT_TRUE(fs::exists(home_.Join("home/.tarnwick/plugins/p/tarnwick-plugin.json")));
  const std::string list = home_.ReadFile("home/.tarnwick/plugin-packages.json");
  EXPECT_NE(list.find(R"("commit": ")" + commit + "\""), std::string::npos) << list;
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tarnwick-plugin-")) << "left behind: " << e.path();
  }
}

// Planning a package whose command folder links to / counts its own
// command only; a link install that fails leaves no link in the data home.
TEST_F(InstallSourceE2E, InstallsStayInsideTheirSource) {
  fs::create_directories(JoinPath(ws_, "pkg/.claude-plugin"));
  std::ofstream(JoinPath(ws_, "pkg/.claude-plugin/plugin.json")) << R"({"name":"pkg"})";
  fs::create_directories(JoinPath(ws_, "pkg/commands"));
  std::ofstream(JoinPath(ws_, "pkg/commands/go.md")) << "Go $1\n";
  fs::create_directory_symlink("/", JoinPath(ws_, "pkg/commands/root"));
  fs::create_directories(JoinPath(ws_, "s/alpha"));
  std::ofstream(JoinPath(ws_, "s/alpha/SKILL.md")) << "---\nname: alpha\ndescription: A.\n---\n# Alpha\n\nSteps.\n";

  const size_t first = server_.request_count();
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "install_source", R"({"source":"./pkg","kind":"plugin"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_2", "install_source",
                    R"({"source":"./s/alpha","mode":"link","name":"other","scope":"global","apply":true})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Plan the package, link the skill"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 3) << o.err;
  auto result = [&](size_t i) {
    json::Value body = Body(first + i);
    auto msgs = body.Find("messages");
    return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  const std::string planned = result(1);
  EXPECT_NE(planned.find(R"("status":"planned")"), std::string::npos) << planned;
  EXPECT_NE(planned.find(R"("commandCount":1)"), std::string::npos) << planned;
  const std::string linked = result(2);
  EXPECT_NE(linked.find(R"("status":"failed")"), std::string::npos) << linked;
  const std::string skills = home_.Join("home/.tarnwick/skills");
  if (fs::exists(skills)) {
    for (const auto& e : fs::directory_iterator(skills)) ADD_FAILURE() << "left behind: " << e.path();
  }
}

// The entries of dir, "." and ".." left out; -1 when it cannot be read.
int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
  ::closedir(d);
  return n;
}

// The hidden entries of dir.
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (HasPrefix(e.path().filename().string(), ".")) out.push_back(e.path().filename().string());
  }
  return out;
}

// A run installing a skill folder of 3,000 files is killed (SIGKILL) when
// its copy, watched as the hidden install folder appears and fills, has
// reached a random point. The skill folder is then absent or whole, never
// half there; the next run is not offered the skill before its install,
// installs it, takes away what the killed one left, and is offered it.
TEST_F(InstallSourceE2E, AKilledSkillCopyNeverBlocksTheRetry) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\", \"read_skill\"]\n", 0600);
  constexpr int kFiles = 3000;
  const std::string src = JoinPath(ws_, "incoming/kit");
  fs::create_directories(src);
  std::ofstream(JoinPath(src, "SKILL.md")) << "---\nname: kit\ndescription: A kit.\n---\n# Kit\n\nUse every part.\n";
  for (int i = 0; i < kFiles; ++i) std::ofstream(JoinPath(src, "part-" + std::to_string(i) + ".txt")) << i << "\n";
  const std::string skills = JoinPath(ws_, ".tarnwick/skills");
  const std::string target = JoinPath(skills, "kit");
  fs::create_directories(skills);
  const std::string install = R"({"source":")" + src + R"(","mode":"copy","apply":true})";
  const std::string read = R"({"name":"kit"})";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> point(0, kFiles * 9 / 10);
  int mid_copy = 0, half_copies = 0, blocked = 0;
  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int kill_at = point(rng);
    SCOPED_TRACE(Sprintf("trial %d, kill at %d files", trial, kill_at));
    ASSERT_EQ(server_.pending_responses(), 0u);
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "install_source", install), "[DONE]"})));

    const int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    const int top = ::inotify_add_watch(in, skills.c_str(), IN_CREATE | IN_MOVED_FROM);
    ASSERT_GE(top, 0);
    Process run({"run", "--output-format", "json", "Install the kit"}, ws_);
    int copied = -1;  // files seen in the install folder; -1 until it appears
    bool published = false;
    while (!published && copied < kill_at) {
      pollfd p{in, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the install folder never appeared or stopped filling";
      alignas(inotify_event) char buf[1 << 16];
      const ssize_t n = ::read(in, buf, sizeof buf);
      ASSERT_GT(n, 0);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string name = ev->len > 0 ? ev->name : "";
        if (ev->wd == top && (ev->mask & IN_MOVED_FROM) && HasPrefix(name, ".kit.install-")) published = true;
        if (ev->wd == top && (ev->mask & IN_CREATE) && HasPrefix(name, ".kit.install-") && copied < 0) {
          ASSERT_GE(::inotify_add_watch(in, JoinPath(skills, name).c_str(), IN_CREATE), 0);
          copied = std::max(0, CountEntries(JoinPath(skills, name)));
        } else if (ev->wd != top && (ev->mask & IN_CREATE)) {
          ++copied;
        }
      }
    }
    run.Signal(SIGKILL);
    (void)run.Wait();
    ::close(in);

    const int left = CountEntries(target);
    const bool whole = left == kFiles + 1;
    if (left != -1 && !whole) ++half_copies;
    EXPECT_TRUE(left == -1 || whole) << "a half-copied skill of " << left << " entries";
    const bool temp_left = !Hidden(skills).empty();
    mid_copy += temp_left && left == -1;

    // The retry: the skill is not offered before its install, the install
    // goes through, and the skill is offered after it.
    const size_t first = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "read_skill", read), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "install_source", install), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_3", "read_skill", read), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    Outcome o = Run({"run", "--output-format", "json", "Install the kit again"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_EQ(server_.request_count(), first + 4) << o.err;
    auto result = [&](size_t i) {
      json::Value body = Body(first + i);
      auto msgs = body.Find("messages");
      return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
    };
    const std::string before = result(1), installed = result(2), after = result(3);
    if (left == -1) {
      EXPECT_NE(before.find("unknown skill \"kit\""), std::string::npos) << before;
      const bool done = installed.find(R"("status":"done")") != std::string::npos;
      blocked += !done;
      EXPECT_TRUE(done) << installed;
    }
    EXPECT_NE(after.find("Use every part."), std::string::npos) << after;
    EXPECT_EQ(CountEntries(target), kFiles + 1);
    EXPECT_EQ(Hidden(skills), std::vector<std::string>{}) << "the killed install's folder stays";
    fs::remove_all(target);
  }
  std::printf("kills during the copy: %d of %d, half copies: %d, blocked retries: %d\n", mid_copy, kTrials, half_copies,
              blocked);
  EXPECT_EQ(half_copies, 0);
  EXPECT_EQ(blocked, 0);
  // Most kills land while the copy runs (a kill after the publish tests
  // nothing here).
  EXPECT_GE(mid_copy, kTrials / 2);
}

}  // namespace
}  // namespace tw::e2e
