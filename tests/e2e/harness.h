#pragma once

// What the end-to-end tests share: the built tarnwick in a temporary home
// with a provider entry on the scripted SSE server, the key in
// <home>/.tarnwick/.env, a workspace holding a.txt.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/projection.h"
#include "session/session.h"
#include "testing/chat_screen.h"
#include "testing/http_server.h"
#include "testing/pty_terminal.h"
#include "testing/temp_home.h"

extern char** environ;

namespace tw::e2e {

namespace fs = std::filesystem;
using testing::ScriptedServer;
using testing::Sse;
using testing::StreamEnd;
using testing::StreamResponse;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A running tarnwick with its output pipes.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& dir) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> argv_s = {TARNWICK_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TARNWICK_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  Outcome Wait() {
    Outcome o;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// tarnwick with args on a colour terminal in dir: this process's
// environment without NO_COLOR, and TERM=xterm-256color.
inline testing::PtyOptions ColourTerminal(const std::vector<std::string>& args, const std::string& dir) {
  testing::PtyOptions o;
  o.argv = {TARNWICK_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NO_COLOR=")) continue;
    o.env.emplace_back(*e);
  }
  testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
  o.cwd = dir;
  return o;
}

// o spawned on a 100x30 terminal, ready once the composer's prompt is drawn;
// null (the test failed) when it does not start.
inline std::unique_ptr<testing::PtyTerminal> StartChatTerminal(testing::PtyOptions o) {
  o.rows = 30;
  o.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  EXPECT_TRUE(term.ok()) << term.error().Message();
  if (!term.ok()) return nullptr;
  EXPECT_TRUE((*term)->WaitFrame(
      [](const testing::TermScreen& s) {
        for (int r = 0; r < s.rows(); ++r) {
          if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
        }
        return false;
      },
      testing::PtyTerminal::kDefaultTimeout, "the composer"));
  return std::move(*term);
}

// tarnwick on a 100x30 colour terminal in dir as a terminal user outside
// continuous integration who has not opted out of usage statistics sees it:
// this process's environment without the variables that decide the policy,
// and an empty endpoint, so nothing is ever sent.
inline testing::PtyOptions UsageQuestionTerminal(const std::string& dir) {
  testing::PtyOptions o;
  o.argv = {TARNWICK_BIN};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string_view name = v.substr(0, v.find('='));
    bool policy = false;
    for (std::string_view p : {"TARNWICK_TELEMETRY", "DO_NOT_TRACK", "CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS",
                               "GITLAB_CI", "BUILDKITE", "CIRCLECI", "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
      policy = policy || name == p;
    }
    if (!policy) o.env.emplace_back(v);
  }
  testing::PtyTerminal::SetEnv(o.env, "TERM", "xterm-256color");
  testing::PtyTerminal::SetEnv(o.env, "TARNWICK_TELEMETRY_ENDPOINT", "");
  o.rows = 30;
  o.cols = 100;
  o.cwd = dir;
  return o;
}

// Ctrl+C twice on the idle chat's empty composer (while a turn runs Ctrl+C
// interrupts it instead), then a successful exit.
// How many rows of the screen show `text`.
inline int RowsShowing(const testing::TermScreen& s, std::string_view text) {
  int n = 0;
  for (int r = 0; r < s.rows(); ++r) n += s.Row(r).find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The answer of a turn is drawn a moment before the turn has ended: a
// command that rebuilds the runtime, given in that moment, is refused with
// `refusal` and takes effect when given again, as a user would. Runs `give`
// (which enters the command) until the screen shows `taken` rather than one
// more refusal.
inline ::testing::AssertionResult GiveUntilTaken(testing::PtyTerminal& t, const std::function<void()>& give,
                                                 std::string_view taken, std::string_view refusal) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int before = RowsShowing(t.Screen(), refusal);
    give();
    if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the command was not entered";
    ::testing::AssertionResult seen = t.WaitFrame(
        [&](const testing::TermScreen& s) { return s.FindRow(taken) >= 0 || RowsShowing(s, refusal) > before; });
    if (!seen) return seen;
    if (t.Screen().FindRow(taken) >= 0) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "still refused after 20 attempts:\n" << t.Screen().Dump();
}

inline void QuitIdleChat(testing::PtyTerminal& t) {
  ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                          testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
  ASSERT_FALSE(t.Key("ctrl+c"));
  ASSERT_TRUE(t.WaitText("press Ctrl+C again to quit"));
  ASSERT_FALSE(t.Key("ctrl+c"));
  std::optional<testing::ExitStatus> st = t.WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Describe();
}

inline std::string ToolCall(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}
inline std::string Answer(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":150,"completion_tokens":10,"total_tokens":160}})";
}

class RunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh home has no usage-statistics preference: the chat would ask
    // for one before it starts.
    ::setenv("TARNWICK_TELEMETRY", "off", 1);
    ws_ = fs::canonical(ws_dir_.path()).string();
    std::ofstream(JoinPath(ws_, "a.txt")) << "alpha";
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                        "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                        "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                    0600);
    home_.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  }
  void TearDown() override { server_.Stop(); }

  // The runs of these tests leave the environment section out (no probes,
  // no session-context block of its own); the tests of that section take
  // this table out of the configuration. It comes before the provider's
  // table, which stays the last one.
  static constexpr std::string_view kNoEnvironmentProbes = "[environment]\nenabled = false\n";

  Outcome Run(const std::vector<std::string>& args) { return Process(args, ws_).Wait(); }

  void ScriptReadThenDone() {
    server_.Enqueue(StreamResponse(Sse({ToolCall("call_a", "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  }

  json::Value Body(size_t i) const {
    auto v = json::Value::Parse(server_.requests().at(i).body);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
  static json::Value Line(const std::string& out) {
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    auto v = json::Value::Parse(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }
  static std::string Str(const json::Value& v, std::string_view key) {
    auto f = v.Find(key);
    return f && f->IsString() ? std::string(f->AsString()) : std::string("<missing>");
  }

  // The conversation of a stored session, replayed from its log.
  std::vector<session::MessagePtr> Messages(const std::string& id) const {
    auto s = Store().Open(id, session::kAccessRead);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return {};
    auto page = (*s)->Read(Background(), 0, 1000);
    EXPECT_TRUE(page.ok());
    (void)(*s)->Close(Background());
    if (!page.ok()) return {};
    auto p = session::Project(page->commits);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return {};
    return {p->model_messages.begin(), p->model_messages.end()};
  }

  session::FilesystemPersistence Store() const { return session::FilesystemPersistence(boot::SessionStoreRoot(ws_)); }

  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
  ScriptedServer server_;
};

}  // namespace tw::e2e
