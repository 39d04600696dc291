// An installed plug-in's sidecar in the chat on a 100x30 pseudo-terminal:
// its declared action runs as a slash command, and /reload after an edit of
// its manifest starts it anew while the chat keeps its conversation; with
// two plug-ins that intercept tool calls, editing one restarts only its
// sidecar.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
namespace fs = std::filesystem;

// One streamed piece of an answer. It carries no finish reason, so the tests follow it with Stop()
// to end the turn.
std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}
std::string Stop() {
  return R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
}

// Drives the chat through files: Install and Manifest write what the chat reads about its
// plug-ins, and each sidecar's own log, read by Starts, tells which processes were launched.
class ChatExtensionsE2E : public RunE2E {
 protected:
  std::string data() const { return home_.path() + "/home/.tarnwick"; }
  std::string pkg(const std::string& name = "acme") const { return data() + "/plugins/" + name; }
  // intercepts: a JSON list of interception points, or empty for none.
  void Manifest(const std::string& version, const std::string& name = "acme", const std::string& intercepts = "") {
    // The stream is a temporary, so the file is truncated, written and closed by the end of this
    // statement, and a Reload that follows finds the whole manifest. The intercepts text goes in
    // unquoted and must already be valid JSON.
    std::ofstream(pkg(name) + "/tarnwick-plugin.json")
        << R"({"apiVersion":"tarnwick/plugin/v2","name":)" << json::Quote(name) << R"(,"version":)"
        << json::Quote(version) << R"(,"runtime":{"command":)" << json::Quote("${TARNWICK_PLUGIN_ROOT}/bin/ext")
        << R"(,"env":{"FAKE_SIDECAR_SCENARIO":)" << json::Quote(pkg(name) + "/scenario.json") << "}"
        << (intercepts.empty() ? std::string() : R"(,"intercepts":)" + intercepts) << R"(,"capabilities":["ui"]}})";
  }
  // Call once for each test, before the chat starts: create_symlink throws if bin/ext already
  // exists.
  void Install(const std::vector<std::string>& names = {"acme"}, const std::string& intercepts = "") {
    std::string entries;
    for (const std::string& name : names) {
      // An ofstream creates no directories, so this has to precede the writes below, including the
      // package list in data().
      fs::create_directories(pkg(name) + "/bin");
      fs::create_symlink(TW_FAKE_SIDECAR, pkg(name) + "/bin/ext");
      // The scenario declares the action "fix" and its reply. The reply starts with the plug-in's
      // name, so "acme fixed it" on the screen shows which sidecar answered.
      std::ofstream(pkg(name) + "/scenario.json")
          << R"({"log":)" << json::Quote(pkg(name) + "/log.jsonl")
          << R"(,"initialize":{"uiActions":[{"actionId":"fix","label":"Fix it"}]},)"
          << R"("answers":{"extension/ui/action":{"result":{"accepted":true,"message":)"
          << json::Quote(name + " fixed it") << "}}}}";
      Manifest("1.0.0", name, intercepts);
      if (!entries.empty()) entries += ", ";
      entries += R"({"name": )" + json::Quote(name) + R"(, "root": )" + json::Quote(pkg(name)) +
                 R"(, "manifestKind": "tarnwick", "enabled": true})";
    }
    std::ofstream(data() + "/plugin-packages.json") << R"({"version": 1, "plugins": [)" << entries << "]}";
  }
  // Returns the logged process ids in file order, one for each start record that has a pid. A log
  // that does not exist yet gives an empty list.
  std::vector<int64_t> Starts(const std::string& name = "acme") const {
    std::vector<int64_t> out;
    std::ifstream in(pkg(name) + "/log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Value::Parse(line);
      // A line that does not parse, such as one still being written, is passed over.
      if (!v.ok()) continue;
      if (auto start = v->Find("start")) {
        if (auto pid = start->Find("pid")) out.push_back(pid->AsInt64().value_or(0));
      }
    }
    return out;
  }
  void Reload(testing::PtyTerminal& t) {
    // An ASSERT that fails inside the lambda leaves only the lambda, not Reload.
    ASSERT_TRUE(GiveUntilTaken(
        t,
        [&] {
          ASSERT_FALSE(t.Type("/reload"));
          ASSERT_TRUE(t.WaitText("reload the agent runtime"));
          ASSERT_FALSE(t.Key("enter"));
        },
        "runtime reloaded", "reload queued"));
  }
  static void Submit(testing::PtyTerminal& t, const std::string& text) {
    ASSERT_FALSE(t.Type(text));
    // Enter is held back until the composer shows the whole text, so it cannot submit a part of
    // it.
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + text));
    ASSERT_FALSE(t.Key("enter"));
  }
  static void WaitIdle(testing::PtyTerminal& t) {
    ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return s.FindRow("esc to interrupt") < 0; },
                            testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
  }
};

TEST_F(ChatExtensionsE2E, ASidecarsActionRunsAndAReloadStartsItAnew) {
  Install();
  // Two answers serve the whole test: the slash action between the questions goes to the sidecar
  // and uses none.
  server_.Enqueue(StreamResponse(Sse({Text("one done"), Stop(), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Text("two done"), Stop(), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Submit(*t, "first question");
  ASSERT_TRUE(t->WaitText("one done"));
  WaitIdle(*t);
  ASSERT_EQ(Starts().size(), 1u);

  ASSERT_FALSE(t->Type("/acme:fix main.go"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /acme:fix main.go"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("acme fixed it")) << t->Screen().Dump();

  // The version is the only change, from 1.0.0 to 1.0.1.
  Manifest("1.0.1");
  Reload(*t);
  const std::vector<int64_t> starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  // The log keeps the first start, so two entries with different pids mean a new process, not a
  // second record of the old one.
  EXPECT_NE(starts[0], starts[1]);
  Submit(*t, "second question");
  ASSERT_TRUE(t->WaitText("two done"));
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request still holds the first question, so the reload kept the conversation.
  EXPECT_NE(requests[1].body.find("first question"), std::string::npos);
  QuitIdleChat(*t);
}

// Editing one of two plug-ins whose sidecars intercept tool calls restarts
// only that one's sidecar; the other keeps its process and the chat its
// conversation.
TEST_F(ChatExtensionsE2E, EditingOnePlugInRestartsOnlyItsSidecar) {
  Install({"acme", "beta"}, R"(["tool.before"])");
  server_.Enqueue(StreamResponse(Sse({Text("one done"), Stop(), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Text("two done"), Stop(), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Submit(*t, "first question");
  ASSERT_TRUE(t->WaitText("one done"));
  WaitIdle(*t);
  // Both lists are taken before the edit, as the baseline for the comparisons after the reload.
  const std::vector<int64_t> acme = Starts("acme");
  const std::vector<int64_t> beta = Starts("beta");
  ASSERT_EQ(acme.size(), 1u);
  ASSERT_EQ(beta.size(), 1u);

  Manifest("1.0.1", "acme", R"(["tool.before", "tool.after"])");
  Reload(*t);
  const std::vector<int64_t> acme_after = Starts("acme");
  ASSERT_EQ(acme_after.size(), 2u);
  EXPECT_NE(acme_after[1], acme[0]);
  // Comparing whole lists rules out both a changed pid and an added start.
  EXPECT_EQ(Starts("beta"), beta);
  // Signal 0 delivers nothing and only checks that the process exists. The log alone would not
  // show that beta's sidecar had exited.
  EXPECT_EQ(::kill(static_cast<pid_t>(beta[0]), 0), 0);
  // The restaged sidecar still serves its action.
  ASSERT_FALSE(t->Type("/acme:fix main.go"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /acme:fix main.go"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("acme fixed it")) << t->Screen().Dump();
  Submit(*t, "second question");
  ASSERT_TRUE(t->WaitText("two done"));
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("first question"), std::string::npos);
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
