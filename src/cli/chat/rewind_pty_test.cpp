// The rewind picker on a real pseudo-terminal over a real controller: two
// turns of an agent talking to the scripted SSE server wrote a.txt "v1" and
// "v2"; Esc Esc opens the picker on the session's checkpoints, choosing the
// last turn and the code scope puts a.txt back to "v1", and the screen shows
// the controller's notice; choosing its conversation moves the chat onto a
// new branch cut before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/path.h"
#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "control/chat_dialogs.h"
#include "control/controller.h"
#include "event/sink.h"
#include "sandbox/confinement.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/tui_driver.h"
#include "tool/builtin/file_tools.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;

// The controller's events reach the chat as they do in the terminal chat:
// as agent event messages of its program.
class programSink : public event::Sink {
 public:
  void Emit(event::Event e) override {
    std::lock_guard l(mu_);
    if (driver_) driver_->Send(tui::Msg(agentEventMsg{std::move(e)}));
  }
  void Attach(testing::TuiDriver* d) {
    std::lock_guard l(mu_);
    driver_ = d;
  }

 private:
  std::mutex mu_;
  testing::TuiDriver* driver_ = nullptr;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChatRewindTerminal, PickerRewindsCodeAndConversationOverTheController) {
  testing::TempDir home, ws_dir;
  const std::string ws = fs::canonical(ws_dir.path()).string();
  std::ofstream(JoinPath(ws, "a.txt")) << "v0";
  testing::ScriptedServer server;
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("s")));
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  auto p = testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto tools = std::make_shared<tool::Registry>();
  tool::builtin::WriterOptions w;
  w.roots = {ws};
  w.work_dir = ws;
  tools->Add(tool::builtin::NewWriteFile(w));
  auto lease = workspacelease::New(ws, home.Join("leases"), nullptr, RealClock());
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  ao.workspace_root = ws;
  ao.workspace_lease = *lease;
  auto agent = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);

  auto session = std::make_shared<control::ChatDialogSession>();
  auto sink = std::make_shared<programSink>();
  control::Options o;
  o.sink = session->Observe(sink);
  o.executor = agent;
  o.model_ref = "acme/m";
  o.system_prompt = "S";
  o.session_service = *svc;
  o.exclusive_session = true;
  o.workspace_root = ws;
  std::shared_ptr<control::Controller> c = control::Controller::New(o);
  session->Bind(c);
  session->BindAgent(agent);

  const Context ctx = sandbox::WithPermissionPreset(Background(), "danger-full-access");
  for (const std::string v : {"v1", "v2"}) {
    const std::string call = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_)" + v +
                             R"(","type":"function","function":{"name":"write_file","arguments":)" +
                             json::Quote(R"({"path":"a.txt","content":")" + v + R"("})") + R"(}}]}}]})";
    server.Enqueue(testing::StreamResponse(
        testing::Sse({call, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"})));
    server.Enqueue(testing::StreamResponse(testing::Sse({testing::ChatAnswer("wrote " + v), "[DONE]"})));
    Error err = c->Run(ctx, "write " + v);
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_EQ(ReadAll(JoinPath(ws, "a.txt")), "v2");

  chatTUI chat;
  chat.ctrl = session;
  chat.nowMillis = [] { return int64_t{0}; };  // every second Esc is in time
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  sink->Attach(&t);

  // A lone ESC is a key once the decoder's wait has passed.
  auto key = [&](std::string_view k) {
    ASSERT_FALSE(t.Key(k));
    ASSERT_TRUE(t.WaitIdle());
    t.Advance(std::chrono::milliseconds(60));
    ASSERT_TRUE(t.WaitIdle());
  };
  key("esc");
  key("esc");
  ASSERT_TRUE(t.WaitText("Rewind \xe2\x80\x94 pick a turn"));
  ASSERT_TRUE(t.WaitText("1. write v1"));
  ASSERT_TRUE(t.WaitText("2. write v2"));
  key("enter");  // the last turn
  key("d");      // its code only
  ASSERT_TRUE(t.WaitText("rewound code \xe2\x80\x94 1 file(s) restored, 0 removed"));
  EXPECT_EQ(ReadAll(JoinPath(ws, "a.txt")), "v1");
  EXPECT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) { return s.FindRow("pick a turn") < 0; }));

  // The conversation of the last turn: it moves onto a new branch cut
  // before that turn, the screen says so and shows the branch, the turn's
  // prompt is back in the composer; the files stay.
  const std::string parent = c->CurrentBranchID();
  key("esc");
  key("esc");
  ASSERT_TRUE(t.WaitText("2. write v2"));
  key("enter");
  key("c");
  const std::string child = c->CurrentBranchID();
  EXPECT_NE(child, parent);
  ASSERT_TRUE(t.WaitText("forked conversation into session " + child));
  // The transcript is the branch's: the first turn and the rewind mark, the
  // second turn gone; its prompt is in the composer below.
  EXPECT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) {
    return s.FindRow("wrote v1") >= 0 && s.FindRow("-- rewound to turn 2 --") >= 0 && s.FindRow("wrote v2") < 0 &&
           s.FindRow("\xe2\x94\x82 \xe2\x80\xba write v2") < 0 &&
           s.FindRow("\xe2\x80\xba write v2") > s.FindRow("forked conversation");
  })) << t.term().Screen().Dump();
  EXPECT_EQ(ReadAll(JoinPath(ws, "a.txt")), "v1");
  EXPECT_FALSE(t.Quit());
  sink->Attach(nullptr);
  c->Close();
  EXPECT_FALSE((*svc)->Shutdown(Background()));
  server.Stop();
}

}  // namespace
}  // namespace tw::cli::chat
