// Rewinding a session that three real runs built: the built tarnwick writes
// a.txt through the scripted server three times on one session, then a
// controller in this process rewinds code and conversation to the second
// turn, and the branch it made is resumed by the built program again.

#include <mutex>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "control/controller.h"
#include "event/event.h"
#include "session/service.h"
#include "tests/e2e/harness.h"
#include "tool/registry.h"

namespace tw::e2e {
namespace {

// The notice texts the controller posts.
class noticeSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.kind != event::Kind::kNotice) return;
    std::lock_guard lock(mu_);
    texts_.push_back(e.text);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RunE2E, RewindForksTheSessionRestoresTheFileAndUndoes) {
  std::ofstream(JoinPath(ws_, "a.txt"), std::ios::trunc) << "v0";
  std::string id;
  for (const std::string v : {"v1", "v2", "v3"}) {
    server_.Enqueue(StreamResponse(
        Sse({ToolCall("call_" + v, "write_file", R"({"path":"a.txt","content":")" + v + R"("})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("wrote " + v), "[DONE]"})));
    std::vector<std::string> args = {"run", "--permission-mode", "danger-full-access", "--output-format", "json"};
    if (!id.empty()) args.insert(args.end(), {"--resume", id});
    args.push_back("write " + v);
    Outcome o = Run(args);
    ASSERT_EQ(o.code, 0) << o.err;
    if (id.empty()) id = Str(Line(o.out), "session_id");
    ASSERT_EQ(ReadText(JoinPath(ws_, "a.txt")), v);
  }
  const std::vector<session::MessagePtr> parent_before = Messages(id);

  auto svc = session::Service::NewService(
      std::string(boot::kSessionHostID), std::make_shared<session::FilesystemPersistence>(boot::SessionStoreRoot(ws_)));
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  std::shared_ptr<session::Service> service = *svc;
  agent::AgentOptions ao;
  ao.workspace_root = ws_;
  auto executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  auto notices = std::make_shared<noticeSink>();
  control::Options co;
  co.sink = notices;
  co.executor = executor;
  co.session_service = service;
  co.exclusive_session = true;
  co.workspace_root = ws_;
  co.agent_preset = "default";  // the preset the runs recorded
  std::shared_ptr<control::Controller> c = control::Controller::New(co);
  struct closer {
    std::shared_ptr<control::Controller> c;
    std::shared_ptr<session::Service> s;
    ~closer() {
      c->Close();
      (void)s->Shutdown(Background());
    }
  } close{c, service};
  Result<session::SessionRef> opened = c->OpenSession(Background(), {std::string(boot::kSessionHostID), id});
  ASSERT_TRUE(opened.ok()) << opened.error().Message();

  std::vector<int64_t> turns;
  for (const checkpoint::Meta& m : c->Checkpoints()) turns.push_back(m.turn);
  EXPECT_EQ(turns, (std::vector<int64_t>{0, 1, 2}));

  auto [plan, err] = c->PrepareRewind(1, control::kRewindBoth);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(plan.conversation_action, "fork");
  notices->Take();
  auto [res, cerr] = c->CommitRewindInPlace(plan.plan_id);
  ASSERT_FALSE(cerr) << cerr.Message();
  ASSERT_TRUE(res.ok) << res.error;
  const std::string child = res.branch;
  EXPECT_EQ(c->CurrentBranchID(), child);
  EXPECT_EQ(ReadText(JoinPath(ws_, "a.txt")), "v1");
  const std::vector<std::string> said = notices->Take();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "forked conversation into session " + child);
  // The parent's log is as the runs left it.
  const std::vector<session::MessagePtr> parent_after = Messages(id);
  ASSERT_EQ(parent_after.size(), parent_before.size());
  for (size_t i = 0; i < parent_after.size(); ++i) EXPECT_EQ(parent_after[i]->content, parent_before[i]->content);

  // The undo belongs to the parent's checkpoints.
  ASSERT_TRUE(c->SwitchBranch(id).ok());
  ASSERT_FALSE(service->Close(Background(), std::string(boot::kSessionHostID), child));
  notices->Take();
  auto [undo, uerr] = c->UndoRewind(res.transaction_id);
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_TRUE(undo.ok);
  EXPECT_EQ(notices->Take(), std::vector<std::string>{"undid last rewind"});
  EXPECT_EQ(ReadText(JoinPath(ws_, "a.txt")), "v3");

  // The branch continues from turn 0's conversation only.
  const size_t before = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({Answer("again"), "[DONE]"})));
  Outcome again = Run({"run", "--resume", child, "--output-format", "json", "Again"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.request_count(), before + 1);
  auto msgs = Body(before).Find("messages");
  ASSERT_TRUE(msgs);
  std::vector<std::string> users;
  for (size_t i = 0; i < msgs->size(); ++i) {
    if (Str(msgs->At(i), "role") == "user") users.push_back(Str(msgs->At(i), "content"));
  }
  ASSERT_EQ(users.size(), 2u) << Body(before).Find("messages")->size();
  EXPECT_NE(users[0].find("write v1"), std::string::npos) << users[0];
  EXPECT_NE(users[1].find("Again"), std::string::npos) << users[1];
  EXPECT_EQ(ReadText(JoinPath(ws_, "a.txt")), "v3");
}

}  // namespace
}  // namespace tw::e2e
