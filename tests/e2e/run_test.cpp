// The built tarnwick binary answers prompts end to end: a temporary home
// with a provider entry on the scripted SSE server, the key in <home>/.env,
// a workspace holding a.txt.

#include <fstream>
#include <thread>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// The diagnostic log under the data home is the chat's: runs and the other
// commands leave none behind, a chat leaves its one.
TEST_F(RunE2E, OnlyTheChatLeavesADiagnosticLog) {
  const std::string logs = JoinPath(home_.data_home(), "logs");
  auto files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) out.push_back(e.path().filename().string());
    return out;
  };
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "hello"}).code, 0);
  ScriptReadThenDone();
  ASSERT_EQ(Run({"run", "--output-format", "json", "Read a.txt"}).code, 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"mcp", "list"}, {"trust"}, {"version"}, {"--help"}, {"run", "--bogus"}}) {
    SCOPED_TRACE(args[0]);
    (void)Run(args);
  }
  EXPECT_EQ(files(), std::vector<std::string>()) << logs;

  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  QuitIdleChat(*t);
  if (HasFatalFailure()) return;
  const std::vector<std::string> after = files();
  ASSERT_EQ(after.size(), 1u) << logs;
  EXPECT_TRUE(after[0].starts_with("cli-tui-") && after[0].ends_with(".log")) << after[0];
}

TEST_F(RunE2E, JsonRunReadsAFileAndStoresTheSession) {
  ScriptReadThenDone();
  Outcome o = Run({"run", "--output-format", "json", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  json::Value r = Line(o.out);
  EXPECT_EQ(Str(r, "type"), "result");
  EXPECT_EQ(Str(r, "subtype"), "success");
  EXPECT_FALSE(r.Find("is_error")->AsBool());
  EXPECT_EQ(r.Find("num_turns")->AsInt64().value_or(-1), 1);
  EXPECT_EQ(Str(r, "result"), "Done.");
  const std::string id = Str(r, "session_id");
  EXPECT_EQ(r.Find("usage")->Find("input_tokens")->AsInt64().value_or(-1), 150);
  EXPECT_EQ(r.Find("usage")->Find("output_tokens")->AsInt64().value_or(-1), 10);
  EXPECT_EQ(o.out.find('<'), std::string::npos);

  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("alpha"), std::string::npos);

  // The store, through the session package.
  auto store = Store();
  auto s = store.Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_FALSE(page->commits.empty());
  EXPECT_EQ(page->commits.front().operation_id, "session-create");
  bool saw_start = false;
  for (const session::Commit& c : page->commits) {
    for (const session::Event& e : c.events) {
      if (e.kind == "turn/start") {
        saw_start = true;
        EXPECT_EQ(e.payload.str(), R"({"status":"in_progress"})");
      }
    }
  }
  EXPECT_TRUE(saw_start);
  const session::Commit& last = page->commits.back();
  EXPECT_TRUE(last.operation_id.rfind("turn-finalize:", 0) == 0) << last.operation_id;
  ASSERT_FALSE(last.events.empty());
  EXPECT_EQ(last.events.back().kind, "turn/end");
  EXPECT_EQ(last.events.back().payload.str(), R"({"status":"completed"})");
  std::vector<std::string> roles;
  for (const auto& m : Messages(id)) roles.push_back(m->role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
  (void)(*s)->Close(Background());
}

TEST_F(RunE2E, ResumeContinueAndCopy) {
  ScriptReadThenDone();
  Outcome first = Run({"run", "--output-format", "json", "Read a.txt"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = Str(Line(first.out), "session_id");

  server_.Enqueue(StreamResponse(Sse({Answer("Again done."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "--output-format", "json", "Again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Str(Line(again.out), "session_id"), id);
  json::Value b3 = Body(2);
  auto msgs = b3.Find("messages");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 6u);
  EXPECT_EQ(Str(msgs->At(1), "content"), "Read a.txt");
  EXPECT_EQ(Str(msgs->At(4), "content"), "Done.");
  EXPECT_EQ(Str(msgs->At(5), "content"), "Again");

  // --continue takes the newest session of this workspace.
  server_.Enqueue(StreamResponse(Sse({Answer("Third."), "[DONE]"})));
  Outcome cont = Run({"run", "--continue", "--output-format", "json", "Third"});
  ASSERT_EQ(cont.code, 0) << cont.err;
  EXPECT_EQ(Str(Line(cont.out), "session_id"), id);

  // --continue --copy leaves the original unchanged.
  const size_t n_before = Messages(id).size();
  ASSERT_EQ(n_before, 9u);
  server_.Enqueue(StreamResponse(Sse({Answer("Copied."), "[DONE]"})));
  Outcome copy = Run({"run", "--continue", "--copy", "Fourth"});
  ASSERT_EQ(copy.code, 0) << copy.err;
  const std::string prefix = "continuing in a session copy: session-id:";
  ASSERT_EQ(copy.out.rfind(prefix, 0), 0u) << copy.out;
  const std::string copy_id = copy.out.substr(prefix.size(), copy.out.find('\n') - prefix.size());
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(Messages(id).size(), n_before);
  EXPECT_EQ(Messages(copy_id).size(), n_before + 2);

  // Another workspace has sessions of its own only.
  testing::TempDir other;
  Outcome elsewhere = Process({"run", "--continue", "x"}, other.path()).Wait();
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_EQ(elsewhere.err, "no saved session to resume — start a new one with `tarnwick`\n");

  // An unknown query.
  Outcome none = Run({"run", "--resume", "no-such-session", "x"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: no session matches \"no-such-session\"\n");
}

// Tool outputs long enough to wait in the spill file reach every later
// request, the stored session and a resumed run byte for byte.
TEST_F(RunE2E, LongToolOutputsReachEveryLaterRequestWhole) {
  std::string files[2];
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; files[f].size() < 20000; ++i) {
      files[f] += "file " + std::to_string(f) + " line " + std::to_string(i) +
                  ": \"quoted\" \\ back\ttab \xc3\xa9 \xe2\x9c\x93\n";
    }
    std::ofstream(JoinPath(ws_, "big" + std::to_string(f) + ".txt")) << files[f];
  }
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_0", "read_file", R"({"path":"big0.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "read_file", R"({"path":"big1.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Read both"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = Str(Line(o.out), "session_id");
  ASSERT_EQ(server_.request_count(), 3u);

  // The tool messages of a request body, in order.
  auto toolContents = [&](size_t request) {
    std::vector<std::string> out;
    json::Value body = Body(request);
    for (const json::Value& m : body.Find("messages")->Elements()) {
      if (Str(m, "role") == "tool") out.push_back(Str(m, "content"));
    }
    return out;
  };
  const std::vector<std::string> first = toolContents(1);
  const std::vector<std::string> second = toolContents(2);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]);
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    const std::string& got = second[static_cast<size_t>(f)];
    EXPECT_GT(got.size(), files[f].size());
    // Every line of the file is in its output (which numbers the lines).
    for (size_t at = 0; at < files[f].size();) {
      const size_t end = files[f].find('\n', at);
      ASSERT_NE(got.find(files[f].substr(at, end - at)), std::string::npos) << files[f].substr(at, end - at);
      at = end + 1;
    }
  }

  std::vector<std::string> stored;
  for (const session::MessagePtr& m : Messages(id)) {
    if (m->role == "tool") stored.push_back(m->content.str());
  }
  EXPECT_EQ(stored, second);

  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "--output-format", "json", "Again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(toolContents(3), second);
}

TEST_F(RunE2E, AnExactIdReachesEverySession) {
  // More sessions than any listing page or catalog limit holds.
  auto store = Store();
  std::string first;
  for (int i = 0; i < 120; ++i) {
    session::CreateOptions c;
    c.cwd = ws_;
    auto s = store.Create(c);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    if (first.empty()) first = (*s)->ID();
    ASSERT_FALSE((*s)->Close(Background()));
  }
  server_.Enqueue(StreamResponse(Sse({Answer("Found."), "[DONE]"})));
  Outcome o = Run({"run", "--resume", first, "--output-format", "json", "Hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Str(Line(o.out), "session_id"), first);
}

TEST_F(RunE2E, APricedModelReportsTheRunsCost) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() +
                      "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n"
                      "prices = { \"m\" = { input = 2, output = 8, currency = \"USD\" } }\n",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  json::Value r = Line(o.out);
  // 150 input tokens at 2 and 10 output tokens at 8 per million.
  ASSERT_TRUE(r.Find("total_cost").has_value()) << o.out;
  EXPECT_NEAR(r.Find("total_cost")->AsDouble().value_or(0), 0.00038, 1e-12);
  EXPECT_EQ(Str(r, "currency"), "USD");
  ASSERT_TRUE(r.Find("original_costs").has_value()) << o.out;
  EXPECT_NEAR(r.Find("original_costs")->Find("USD")->AsDouble().value_or(0), 0.00038, 1e-12);
  ASSERT_TRUE(r.Find("cost_quote").has_value()) << o.out;
}

TEST_F(RunE2E, AResumedSessionKeepsItsModel) {
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\", \"n\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("One."), "[DONE]"})));
  Outcome first = Run({"run", "--model", "acme/n", "--output-format", "json", "Hi"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = Str(Line(first.out), "session_id");
  server_.Enqueue(StreamResponse(Sse({Answer("Two."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "--resume", id, "--output-format", "json", "Again"}).code, 0);
  server_.Enqueue(StreamResponse(Sse({Answer("Three."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "--output-format", "json", "Fresh"}).code, 0);
  EXPECT_EQ(Str(Body(0), "model"), "n");
  EXPECT_EQ(Str(Body(1), "model"), "n");
  EXPECT_EQ(Str(Body(2), "model"), "m");
}

TEST_F(RunE2E, TextToAPipeAndPrint) {
  ScriptReadThenDone();
  Outcome text = Run({"run", "Read a.txt"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  -> read_file {\"path\":\"a.txt\"}\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Done.\n"), std::string::npos);
  EXPECT_NE(text.out.find("  · 160 tok · in 150 (0 cached / 150 new) · out 10\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\33'), std::string::npos);

  ScriptReadThenDone();
  Outcome print = Run({"-p", "Read a.txt"});
  ASSERT_EQ(print.code, 0) << print.err;
  EXPECT_EQ(print.out, "Done.\n");
}

TEST_F(RunE2E, StreamJsonWritesOneEventPerLineThenTheResult) {
  ScriptReadThenDone();
  Outcome o = Run({"run", "--output-format", "stream-json", "--ablate", "planner", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<std::string> lines = Split(o.out, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_GT(lines.size(), 3u);
  for (const std::string& l : lines) EXPECT_TRUE(json::Value::Parse(l).ok()) << l;
  EXPECT_EQ(Str(*json::Value::Parse(lines.back()), "type"), "result");
  EXPECT_NE(o.out.find("read_file"), std::string::npos);
}

TEST_F(RunE2E, ReadOnlyModeRefusesAWrite) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_w", "write_file", R"({"path":"b.txt","content":"beta"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Could not write."), "[DONE]"})));
  Outcome o = Run({"run", "--permission-mode", "read-only", "--output-format", "json", "Write b.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "b.txt")));
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value b2 = Body(1);
  auto msgs = b2.Find("messages");
  ASSERT_TRUE(msgs);
  const json::Value tool = msgs->At(msgs->size() - 1);
  EXPECT_EQ(Str(tool, "role"), "tool");
  EXPECT_NE(Str(tool, "content").find("read-only"), std::string::npos) << Str(tool, "content");
}

TEST_F(RunE2E, ASessionHeldByAnotherRunIsRefused) {
  server_.Enqueue(StreamResponse(Sse({Answer("First."), "[DONE]"})));
  Outcome first = Run({"run", "--output-format", "json", "Hi"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = Str(Line(first.out), "session_id");

  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}), StreamEnd::kHold));
  Process holder({"run", "--resume", id, "--output-format", "json", "Hold"}, ws_);
  ASSERT_TRUE(server_.WaitForRequests(2));
  Outcome second = Run({"run", "--resume", id, "--output-format", "json", "Again"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("session writer is owned by another runtime"), std::string::npos) << second.err;
  holder.Signal(SIGTERM);
  server_.ReleaseHeld();
  Outcome held = holder.Wait();
  EXPECT_EQ(held.code, 1) << held.err;
  EXPECT_EQ(Str(Line(held.out), "subtype"), "error_during_execution");
}

TEST_F(RunE2E, UsageErrorsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"run"}, 2, "usage: tarnwick -p [--model NAME] <task>\n"},
      {{"run", "--max-steps", "-1", "x"}, 2, "error: --max-steps must be 0 (automatic) or a positive number, got -1\n"},
      {{"run", "--bogus", "x"}, 2, "error: unknown flag: --bogus\n"},
      {{"run", "--output-format", "xml", "x"},
       2,
       "error: unknown output format \"xml\" (want text, json, or stream-json)\n"},
      {{"run", "--permission-mode", "plan", "x"}, 2, "error: --permission-mode plan requires an interactive session\n"},
      {{"run", "--copy", "x"}, 2, "error: --copy requires --resume or --continue\n"},
      {{"run", "--ablate", "plannr", "x"},
       2,
       "error: unknown ablation module \"plannr\" (want evidence, planner, subagent, retrieval, compaction, "
       "full-fold, or none/all)\n"},
      // At the end of its input the server ends without a word.
      {{"acp", "--planner", " OFF "}, 0, ""},
      {{"acp", "--planner", "on"}, 2, "error: planner must be auto or off\n"},
      {{"acp", "--sandbox-network", "maybe"}, 2, "error: sandbox-network must be auto, on, or off\n"},
      {{"acp", "--sandbox-bash", "off"}, 2, "error: sandbox-bash must be auto or enforce\n"},
      {{"run", "--preset", "reviewer", "x"}, 1, "error: agent preset not found: \"reviewer\"\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_EQ(o.out, "") << c.args.back();
  }
  EXPECT_EQ(server_.request_count(), 0u);

  Outcome help = Run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("tarnwick — ", 0), 0u);
  Outcome version = Run({"--version", "anything"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("tarnwick ", 0), 0u);
}

TEST_F(RunE2E, ProviderRejectionInJson) {
  server_.Enqueue(testing::JsonResponse(401, R"({"error":{"message":"bad key"}})"));
  Outcome o = Run({"run", "--output-format", "json", "Hi"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  json::Value r = Line(o.out);
  EXPECT_TRUE(r.Find("is_error")->AsBool());
  EXPECT_EQ(Str(r, "subtype"), "error_during_execution");
}

// A run that fails after streamed text puts its error on a line of its own.
TEST_F(RunE2E, AFailureAfterStreamedTextStartsOnItsOwnLine) {
  const std::string text = R"({"choices":[{"delta":{"content":"Let me look"}}]})";
  server_.Enqueue(StreamResponse(Sse({text, ToolCall("c1", "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
  server_.Enqueue(testing::JsonResponse(401, R"({"error":{"message":"bad key"}})"));
  Outcome o = Run({"run", "Hi"});
  EXPECT_EQ(o.code, 1);
  const std::string both = o.out + o.err;
  const size_t at = both.find("error:");
  ASSERT_NE(at, std::string::npos) << both;
  EXPECT_TRUE(at == 0 || both[at - 1] == '\n') << both;
  // Standard output and standard error share the terminal: the error's line
  // break comes when the answer left its line open.
  if (!o.out.empty() && o.out.back() != '\n') {
    EXPECT_EQ(o.err.front(), '\n') << o.err;
  }
}

}  // namespace
}  // namespace tw
