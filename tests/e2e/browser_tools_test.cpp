// The browser tools of a run: the model reaches them by name, and with the
// browser table enabled they drive a real Chromium that the run launches on
// the first browser call and leaves nothing of when it ends.

#include <dirent.h>

#include <regex>

#include "base/read_file.h"
#include "harness.h"
#include "testing/scoped_env.h"

namespace tw::e2e {
namespace {

// The names of the tools a request offered.
std::vector<std::string> OfferedTools(const json::Value& body) {
  std::vector<std::string> out;
  if (std::optional<json::Value> tools = body.Find("tools")) {
    for (const json::Value& t : tools->Elements()) {
      if (std::optional<json::Value> f = t.Find("function")) out.emplace_back(f->Find("name")->AsString());
    }
  }
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The browser tools are not offered directly, whatever the table says, and
// an enabled table no longer draws a warning.
TEST_F(RunE2E, TheBrowserToolsAreReachedByName) {
  constexpr std::string_view kNotice = "not supported in this build yet";
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                      "[browser]\nenabled = true\n\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  Outcome enabled = Run({"run", "hello"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  ASSERT_EQ(server_.request_count(), 1u);
  std::vector<std::string> offered = OfferedTools(Body(0));
  EXPECT_FALSE(offered.empty());
  for (const std::string& name : offered) EXPECT_FALSE(HasPrefix(name, "browser_")) << name;
  EXPECT_EQ(Count(enabled.out + enabled.err, kNotice), 0u) << enabled.out << enabled.err;
}

// The content of the last tool message of a model request.
std::string LastToolOutput(const std::string& body) {
  Result<json::Value> v = json::Value::Parse(body);
  if (!v.ok()) return "";
  std::string last;
  for (const json::Value& m : v->Find("messages")->Elements()) {
    std::optional<json::Value> role = m.Find("role");
    std::optional<json::Value> content = m.Find("content");
    if (role && role->AsString() == "tool" && content && content->IsString()) last = content->AsString();
  }
  return last;
}

// Entries of dir whose names begin with prefix.
int EntriesWith(const std::string& dir, std::string_view prefix) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with(prefix) ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// Live processes whose command line holds needle.
int ProcessesWith(const std::string& needle) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      Result<std::string> stat = ReadWholeFile(std::string("/proc/") + e->d_name + "/stat", 0, 4096);
      if (!stat.ok() || stat->find(") Z ") != std::string::npos) continue;
      Result<std::string> cmd = ReadWholeFile(std::string("/proc/") + e->d_name + "/cmdline", 0, 1 << 20);
      if (cmd.ok() && cmd->find(needle) != std::string::npos) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The model opens a page in the system's Chromium, reads it, clicks its
// button and reads the page's answer; when the run ends, no browser process
// and none of its directories are left.
TEST_F(RunE2E, TheModelDrivesARealChromium) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is not installed; run scripts/setup";
  tw::testing::TempDir tmp;
  tw::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                      "[browser]\nenabled = true\nheadless = true\nchrome_args = [\"--no-sandbox\"]\n\n"
                      "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  for (int i = 0; i < 4; ++i) {
    testing::ScriptedResponse page;
    page.path = "/page";
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body =
        "<!doctype html><title>Quiz</title><button onclick=\"document.getElementById('out').textContent="
        "'the answer is 42'\">Go</button><p id=\"out\"></p>";
    server_.Enqueue(page);
  }
  // The scripted model acts on what the tools answered it, as a model
  // would: the click names the ref and token of the snapshot it was shown.
  const std::string page_url = server_.url() + "/page";
  std::atomic<int> step{0};
  server_.SetResponder([&](const testing::RecordedRequest& req) -> std::optional<testing::ScriptedResponse> {
    if (req.path != "/v1/chat/completions") return std::nullopt;
    const std::string seen = LastToolOutput(req.body);
    ++step;
    std::string chunk;
    std::smatch token, ref;
    if (seen.empty()) {
      chunk = ToolCall("c1", "browser_open", R"({"operationId":"open-1","url":")" + page_url + R"("})");
    } else if (HasPrefix(seen, "opened tab") || HasPrefix(seen, "executed: click")) {
      chunk = ToolCall("c" + std::to_string(step.load()), "browser_snapshot", R"({"tabId":"tab-1"})");
    } else if (seen.find("the answer is 42") != std::string::npos) {
      chunk = Answer("The page says 42.");
    } else if (std::regex_search(seen, token, std::regex(R"(documentToken: (\S+))")) &&
               std::regex_search(seen, ref, std::regex(R"(button "Go" \[ref=(e\d+)\])"))) {
      chunk = ToolCall("c3", "browser_click",
                       R"({"operationId":"click-1","tabId":"tab-1","ref":")" + ref.str(1) + R"(","documentToken":")" +
                           token.str(1) + R"("})");
    } else {
      chunk = Answer("Unexpected: " + seen);
    }
    return StreamResponse(Sse({chunk, "[DONE]"}));
  });
  Outcome run = Run({"run", "go"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("The page says 42."), std::string::npos) << run.out << run.err;
  EXPECT_EQ(step.load(), 5);
  EXPECT_EQ(ProcessesWith(tmp.path()), 0);
  EXPECT_EQ(EntriesWith(tmp.path(), "tarnwick-chrome-"), 0);
  EXPECT_EQ(EntriesWith(tmp.path(), "tarnwick-browser-"), 0);
}

// The port of the DevTools endpoint of the one browser launched with its
// profile in dir, or 0.
int DevToolsPort(const std::string& dir) {
  int port = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (!std::string_view(e->d_name).starts_with("tarnwick-chrome-")) continue;
      Result<std::string> text = ReadWholeFile(dir + "/" + e->d_name + "/DevToolsActivePort", 0, 4096);
      if (text.ok()) port = std::atoi(text->c_str());
    }
    ::closedir(d);
  }
  return port;
}

// A confined command, with the network on, cannot reach the DevTools port
// of the browser the run launched (which would grant it the whole browser
// and its files), while the port answers outside the sandbox.
TEST_F(RunE2E, AConfinedCommandCannotReachTheBrowsersDevToolsPort) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is not installed; run scripts/setup";
  if (std::system("bwrap --unshare-user --ro-bind / / true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bubblewrap cannot confine on this machine";
  }
  tw::testing::TempDir tmp;
  tw::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                      "[browser]\nenabled = true\nheadless = true\nchrome_args = [\"--no-sandbox\"]\n\n"
                      "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  std::atomic<int> step{0};
  std::atomic<int> port{0};
  std::atomic<bool> answered_outside{false};
  server_.SetResponder([&](const testing::RecordedRequest& req) -> std::optional<testing::ScriptedResponse> {
    if (req.path != "/v1/chat/completions") return std::nullopt;
    const std::string seen = LastToolOutput(req.body);
    ++step;
    std::string chunk;
    if (seen.empty()) {
      chunk = ToolCall("c1", "browser_open", R"({"operationId":"open-1","url":"about:blank"})");
    } else if (HasPrefix(seen, "opened tab")) {
      port = DevToolsPort(tmp.path());
      answered_outside =
          std::system(("curl -sS -m 10 -o /dev/null http://127.0.0.1:" + std::to_string(port.load()) + "/json/version")
                          .c_str()) == 0;
      const std::string command = "curl -sS -m 10 http://127.0.0.1:" + std::to_string(port.load()) +
                                  "/json/version && echo devtools=reached || echo devtools=refused";
      chunk = ToolCall("c2", "bash", "{\"command\":" + json::Quote(command) + "}");
    } else {
      chunk = Answer("Done.");
    }
    return StreamResponse(Sse({chunk, "[DONE]"}));
  });
  Outcome run = Run({"run", "go"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  ASSERT_EQ(step.load(), 3) << run.out << run.err;
  ASSERT_GT(port.load(), 0);
  EXPECT_TRUE(answered_outside.load());
  const std::string seen = LastToolOutput(server_.requests().back().body);
  EXPECT_EQ(seen.find("devtools=reached"), std::string::npos) << seen;
  // The command ran and curl failed, or (without a forwarder) the command
  // was not run at all.
  EXPECT_TRUE(seen.find("devtools=refused") != std::string::npos ||
              seen.find("so the command was not run") != std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("webSocketDebuggerUrl"), std::string::npos) << seen;
  EXPECT_EQ(ProcessesWith(tmp.path()), 0);
}

}  // namespace
}  // namespace tw::e2e
