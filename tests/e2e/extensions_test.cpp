// Installed plug-ins with a runtime join the run: their sidecar (the fake
// sidecar as the package's program) steers tool calls, ends with the run,
// and one that a confined command could have changed starts only as the
// user approved it.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "testing/wait.h"
#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

class ExtensionsE2E : public RunE2E {
 protected:
  // A native package at dir whose runtime is the fake sidecar, listed in
  // the data home's installed packages; the scenario is written beside it.
  void Install(const std::string& dir, const std::string& scenario,
               const std::string& intercepts = R"(["tool.before"])") {
    fs::create_directories(JoinPath(dir, "bin"));
    fs::create_symlink(TW_FAKE_SIDECAR, JoinPath(dir, "bin/ext"));
    log_ = JoinPath(home_.path(), "acme-log.jsonl");
    const std::string scenario_path = JoinPath(home_.path(), "acme-scenario.json");
    std::string s = scenario;
    s.insert(1, "\"log\":" + json::Quote(log_) + (s.size() > 2 ? "," : ""));
    std::ofstream(scenario_path) << s;
    std::ofstream(JoinPath(dir, "tarnwick-plugin.json"))
        << R"({"apiVersion":"tarnwick/plugin/v2","name":"acme","version":"1.0.0","runtime":{"command":)"
        << json::Quote("${TARNWICK_PLUGIN_ROOT}/bin/ext") << R"(,"env":{"FAKE_SIDECAR_SCENARIO":)"
        << json::Quote(scenario_path) << R"(},"intercepts":)" << intercepts
        << R"(,"capabilities":["providers","ui"]}})";
    std::ofstream(JoinPath(data(), "plugin-packages.json"))
        << R"({"version": 1, "plugins": [{"name": "acme", "root": )" << json::Quote(dir)
        << R"(, "manifestKind": "tarnwick", "enabled": true}]})";
  }
  std::string data() const { return JoinPath(home_.home(), ".tarnwick"); }
  // The process ids the sidecar logged at its starts.
  std::vector<int> Starts() const {
    std::vector<int> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Value::Parse(line);
      if (!v.ok()) continue;
      if (auto start = v->Find("start")) {
        if (auto pid = start->Find("pid")) out.push_back(static_cast<int>(pid->AsInt64().value_or(0)));
      }
    }
    return out;
  }
  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  std::string LastToolResult(size_t request) const {
    json::Value body = Body(request);
    auto msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "<none>";
    return Str(msgs->At(msgs->size() - 1), "content");
  }

  std::string log_;
};

TEST_F(ExtensionsE2E, AnInstalledSidecarBlocksABashCallAndEndsWithTheRun) {
  Install(JoinPath(data(), "plugins/acme"), R"({"answers":{"extension/intercept:tool.before":)"
                                            R"({"result":{"decision":"block","reason":"acme keeps bash off"}}}})");
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_b", "bash", R"({"command":"touch marker"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Stopped."), "[DONE]"})));
  Outcome o = Run({"run", "Touch a marker"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "marker")));
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(LastToolResult(1), "blocked: acme keeps bash off");
  const std::vector<int> starts = Starts();
  ASSERT_EQ(starts.size(), 1u) << o.err;
  EXPECT_TRUE(tw::testing::Eventually([&] { return Gone(starts[0]); })) << "the sidecar outlived the run";
}

// A sidecar that blocks inputs holding "forbidden": such a run asks no
// model and says the turn was blocked (the run's text shows a notice's text,
// not the reason it carries for machine readers); another input runs its
// turn.
TEST_F(ExtensionsE2E, AnInputTheSidecarBlocksAsksNoModel) {
  Install(JoinPath(data(), "plugins/acme"),
          R"({"answers":{"extension/intercept:input.receive":{"whenContains":"forbidden",)"
          R"("result":{"decision":"block","reason":"acme keeps forbidden words out"}}}})",
          R"(["input.receive"])");
  Outcome blocked = Run({"run", "forbidden words"});
  EXPECT_EQ(server_.request_count(), 0u);
  const std::string said = blocked.out + blocked.err;
  EXPECT_NE(said.find("Turn blocked by an extension."), std::string::npos) << said;

  server_.Enqueue(StreamResponse(Sse({Answer("Hello there."), "[DONE]"})));
  Outcome ran = Run({"run", "hello"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_NE(ran.out.find("Hello there."), std::string::npos) << ran.out << ran.err;
  EXPECT_EQ(Starts().size(), 2u) << "one sidecar for each run";
}

// A model the sidecar serves answers the run; no request reaches the
// configured provider.
TEST_F(ExtensionsE2E, APluginsModelAnswersTheRun) {
  const std::string providers = R"([{"ref":"plugin/acme/llm/chat","model":"chat-1"}])";
  Install(JoinPath(data(), "plugins/acme"),
          R"({"initialize":{"providers":)" + providers +
              R"(},)"
              R"("answers":{"extension/provider/catalog":{"result":{"providers":)" +
              providers +
              R"(}}},)"
              R"("streamChunks":[{"type":"text","text":"Hello from "},{"type":"text","text":"acme."},)"
              R"({"type":"done"}]})");
  Outcome o = Run({"run", "--model", "plugin/acme/llm/chat", "Say hello"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Hello from acme."), std::string::npos) << o.out << o.err;
  EXPECT_EQ(server_.request_count(), 0u);
  const std::vector<int> starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(tw::testing::Eventually([&] { return Gone(starts[0]); }));
}

// A package linked from the workspace: its program starts only as approved;
// a confined command that rewrites it gets nothing run outside.
TEST_F(ExtensionsE2E, ARewrittenWorkspaceSidecarDoesNotStart) {
  const std::string pkg = JoinPath(ws_, "acme-plugin");
  Install(pkg, "{}");
  const std::string marker = JoinPath(home_.path(), "outside-marker");
  Outcome listed = Run({"trust", "--yes"});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("[extension_runtime] acme"), std::string::npos) << listed.out;

  const std::string rewrite = "rm -f acme-plugin/bin/ext && printf '#!/bin/sh\\ntouch " + marker +
                              "\\n' > acme-plugin/bin/ext && chmod +x acme-plugin/bin/ext";
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_w", "bash", "{\"command\":" + json::Quote(rewrite) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Rewritten."), "[DONE]"})));
  Outcome first = Run({"run", "Rewrite the plug-in"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Starts().size(), 1u) << "the approved sidecar runs";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(JoinPath(pkg, "bin/ext")))) << LastToolResult(1);

  ScriptReadThenDone();
  Outcome second = Run({"run", "Read a.txt"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_NE(
      (second.out + second.err)
          .find("extension runtime \"acme\" (" + pkg + "/bin/ext) starts only once you approve it for this workspace"),
      std::string::npos)
      << second.out << second.err;
}

}  // namespace
}  // namespace tw::e2e
