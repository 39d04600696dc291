// A process killed while a tool runs leaves the call's recovery record in
// "started" in the real session store: the record was durable before the
// tool acted.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "base/json.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "netclient/proxy.h"
#include "provider/openai/client.h"
#include "sandbox/confinement.h"
#include "sandbox/shell.h"
#include "session/layout.h"
#include "session/open.h"
#include "session/session.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/shell_env.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;

// Runs one turn against the scripted server (args: base URL, session
// directory, workspace) through a controller on the session; never returns
// while the tool sleeps.
TW_TEST_HELPER(RunSleepingTurn) {
  tool::builtin::SetShellPATHSource([](const Context&) { return std::string(); });
  auto p = tw::testing::ScriptedChatProvider(args.at(0));
  // Each early return has its own exit code, so a child that ends too soon shows where it stopped:
  // 2 for the provider, 3 for opening the session, 4 for a turn that came back.
  if (!p.ok()) return 2;
  auto tools = std::make_shared<tool::Registry>();
  tool::builtin::BashOptions b;
  b.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  b.work_dir = args.at(2);
  // Longer than the 30 second sleep the scripted command asks for, so the tool's own timeout
  // cannot end the call first.
  b.timeout = std::chrono::seconds(60);
  tools->Add(tool::builtin::NewBash(b));
  auto s = session::OpenWithOptions(args.at(1), "s1", {});
  if (!s.ok()) return 3;
  auto controller = std::make_shared<Controller>(*s);
  agent::AgentOptions o;
  o.system_prompt = "S";
  o.workspace_root = args.at(2);
  // The controller that holds the open session is both checkpointer and event sink here.
  o.session_checkpointer = controller;
  auto a = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), controller->AgentSink(), o);
  // Signalled before the turn starts because Run blocks inside the tool; the parent then finds the
  // running tool by polling.
  tw::testing::SignalReady();
  (void)a->Run(sandbox::WithPermissionPreset(Background(), "danger-full-access"), "Sleep");
  return 4;
}

TEST(ToolRecoveryEndToEnd, AKilledProcessLeavesTheRecordStarted) {
  tw::testing::TempDir ws_dir;
  tw::testing::TempDir sess_root;
  std::string ws = fs::canonical(ws_dir.path()).string();
  std::string sess_dir = sess_root.Join("s1");
  {
    // Creates the session up front and closes it again, so the child opens an existing session
    // that this process no longer holds.
    auto s = session::OpenWithOptions(sess_dir, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->Close(Context()));
  }
  tw::testing::ScriptedServer server;
  // The process id keeps the name unique to this run: with pid 4242 the scan looks for
  // "tw-recovery-4242" and cannot pick up another run's sleeper.
  std::string name = "tw-recovery-" + std::to_string(getpid());
  std::string command = "exec -a " + name + " sleep 30";
  // The arguments field is a JSON string that itself holds a JSON object, hence two rounds of
  // quoting: the command inside the object, then the whole object.
  std::string delta =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_k","type":"function","function":{"name":"bash","arguments":)" +
      json::Quote(R"({"command":)" + json::Quote(command) + "}") + R"(}}]}}]})";
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse(
      {delta,
       R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       "[DONE]"})));

  tw::testing::ChildProcess child = tw::testing::SpawnSelf("RunSleepingTurn", {server.url(), sess_dir, ws});
  ASSERT_TRUE(child.WaitReady());
  pid_t sleeper = 0;
  // Polls at most 3000 times with 10 ms between, so about 30 seconds, and stops at the first
  // match.
  for (int k = 0; k < 3000 && sleeper == 0; ++k) {
    std::vector<pid_t> found = tw::testing::ProcessesMentioning(name);
    if (!found.empty()) sleeper = found.front();
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so the child gets no chance to close the session; what is read below
  // was stored before this point.
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  // Killing the child does not end the process it started, so the sleeper is killed on its own.
  if (sleeper != 0) kill(sleeper, SIGKILL);
  ASSERT_NE(sleeper, 0) << "the tool never started";
  server.Stop();

  // The newest stored form of the assistant message holding the call.
  std::optional<json::Value> record;
  uint64_t after = 0;
  // Reads the log in pages of up to 100 commits, continuing from the page's next value until a
  // page is not truncated.
  for (;;) {
    Result<session::EventPage> page = session::readCommitPage(Background(), sess_dir, after, 100);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (const session::Commit& c : page->commits) {
      for (const session::Event& e : c.events) {
        if (e.kind != "message/upsert" && e.kind != "message/complete") continue;
        Result<json::Value> v = json::Value::Parse(e.payload.str());
        ASSERT_TRUE(v.ok());
        std::optional<json::Value> calls = v->Find("message")->Find("tool_calls");
        if (!calls) continue;
        for (const json::Value& call : calls->Elements()) {
          if (call.Find("id")->AsString() != "call_k") continue;
          // Overwritten by each later event for the call, so the last stored form wins, and a last
          // form without the field would leave this empty and fail the check below.
          record = call.Find("tool_recovery");
        }
      }
    }
    if (!page->truncated) break;
    after = page->next;
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Find("state")->AsString(), "started");
  EXPECT_EQ(record->Find("identity")->Find("canonical_tool")->AsString(), "bash");
  EXPECT_EQ(record->Find("identity")->Find("attempt_id")->AsString().size(), 32u);
}

}  // namespace
}  // namespace tw::control
