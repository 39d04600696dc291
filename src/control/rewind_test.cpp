// Checkpoints, rewind, fork and branches of a controller over the real
// session service on disk: real turns of an agent behind the chat adapter
// talking to the scripted SSE server, whose write_file calls are captured
// by the session's checkpoint store.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "control/controller.h"
#include "control/rewind.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "sandbox/confinement.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "session/store.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/builtin/file_tools.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using event::Event;
using event::Kind;
using testing::ScriptedServer;
using testing::Sse;
using testing::StreamEnd;
using testing::StreamResponse;

// Builds one streamed chat chunk that carries a tool call. The arguments field is a string holding
// JSON, so args is quoted a second time: {"path":"a.txt"} travels as "{\"path\":\"a.txt\"}". The
// chunk has no finish reason; kToolFinish follows it to end the answer.
std::string ToolCallDelta(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + json::Quote(args) + R"(}}]}}]})";
}
const std::string kToolFinish =
    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against the non-empty contents the tests expect.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own home, workspace, scripted server, session service, agent and controller.
// The agent has one tool, write_file, and the model's answers are queued on the server before a
// turn runs, so turns are real but their outcome is fixed.
class RewindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temporary path are resolved first, because the tests compare recorded
    // checkpoint paths with paths joined from ws_.
    ws_ = fs::canonical(ws_dir_.path()).string();
    // Turns count from 0 and the tests write v1, v2, v3 in order, so the content before turn n is
    // v followed by n. Rewinding to turn 1 must therefore bring back v1, and rewinding to turn 0
    // would bring back v0.
    std::ofstream(JoinPath(ws_, "a.txt")) << "v0";
    auto svc =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    service_ = *svc;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto tools = std::make_shared<tool::Registry>();
    tool::builtin::WriterOptions w;
    w.roots = {ws_};
    w.work_dir = ws_;
    tools->Add(tool::builtin::NewWriteFile(w));
    auto lease = workspacelease::New(ws_, home_.Join("leases"), nullptr, RealClock());
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    ao.workspace_root = ws_;
    ao.workspace_lease = *lease;
    agent_ = agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = ws_;
    c_ = Controller::New(o);
  }
  void TearDown() override {
    // The controller is closed before the service it uses shuts down, and the server stops last.
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  Context Ctx() const { return sandbox::WithPermissionPreset(Background(), "danger-full-access"); }

  // One turn whose model writes a.txt, then answers.
  void WriteTurn(const std::string& content) {
    // A turn makes two model requests: the first is answered with the tool call, the second, sent
    // after the tool has run, with plain text. Both answers must be queued before Run, which
    // returns only when the turn has ended.
    server_.Enqueue(StreamResponse(
        Sse({ToolCallDelta("call_" + content, "write_file", R"({"path":"a.txt","content":")" + content + R"("})"),
             kToolFinish, "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("wrote " + content), "[DONE]"})));
    Error err = c_->Run(Ctx(), "write " + content);
    ASSERT_FALSE(err) << err.Message();
  }
  void WriteTurns(std::initializer_list<std::string> contents) {
    // An ASSERT inside WriteTurn only returns from WriteTurn, so the loop needs this wrapper to
    // stop at the first failed turn.
    for (const std::string& s : contents) ASSERT_NO_FATAL_FAILURE(WriteTurn(s));
  }

  std::string A() const { return ReadFile(JoinPath(ws_, "a.txt")); }

  // Notice texts since the last call, "warning: " in front of warnings.
  std::vector<std::string> Notices() {
    // The recorder keeps all events, and seen_ marks how far earlier calls have read. A call whose
    // result is dropped therefore clears the notices made so far, which the tests use before the
    // step they want to check.
    std::vector<Event> ev = rec_->Events();
    std::vector<std::string> out;
    for (size_t i = seen_; i < ev.size(); ++i) {
      if (ev[i].kind != Kind::kNotice) continue;
      out.push_back((ev[i].level == event::kLevelWarning ? "warning: " : "") + ev[i].text);
    }
    seen_ = ev.size();
    return out;
  }

  // Reads the stored event sequence of a session, which the tests compare before and after to show
  // that nothing was appended. On failure it records the error and returns 0.
  uint64_t Sequence(const std::string& id) {
    auto snap = service_->Query()->Snapshot(Background(), "local", id);
    EXPECT_TRUE(snap.ok()) << (snap.ok() ? "" : snap.error().Message());
    return snap.ok() ? snap->event_sequence : 0;
  }
  // Flattens messages to "role:content", for example "user:write v2", so that whole conversations
  // compare as lists of strings.
  std::vector<std::string> Texts(const std::vector<provider::Message>& messages) {
    std::vector<std::string> out;
    for (const provider::Message& m : messages) out.push_back(m.role + ":" + m.content);
    return out;
  }
  std::vector<std::string> Conversation() { return Texts(agent_->Session()->Snapshot().ToVector()); }

  // Members are destroyed in reverse order, so the two directories outlive the service, agent and
  // controller that work in them.
  tw::testing::TempHome home_;
  tw::testing::TempDir ws_dir_;
  std::string ws_;
  ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  size_t seen_ = 0;
};

TEST_F(RewindTest, EveryTurnOpensACheckpointReportedOnTurnDone) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2", "v3"}));
  std::vector<checkpoint::Meta> list = c_->Checkpoints();
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Turn numbers start at 0 while the written contents start at v1, hence the offset: turn 0 has
    // the prompt "write v1".
    EXPECT_EQ(list[i].turn, i);
    EXPECT_EQ(list[i].prompt, "write v" + std::to_string(i + 1));
    EXPECT_EQ(list[i].paths, std::vector<std::string>{JoinPath(ws_, "a.txt")});
  }
  std::vector<int64_t> done;
  for (const Event& e : rec_->Events()) {
    // A finished turn without a checkpoint would appear as -1 and break the comparison below.
    if (e.kind == Kind::kTurnDone) done.push_back(e.checkpoint_turn.value_or(-1));
  }
  EXPECT_EQ(done, (std::vector<int64_t>{0, 1, 2}));
  // Each turn's summary was frozen at its end.
  std::optional<checkpoint::TurnChanges> changes = c_->CheckpointTurnChanges(1);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->files.size(), 1u);
  EXPECT_FALSE(c_->CheckpointTurnChanges(9));
  // The boundary of a turn is where its user message stands.
  std::map<int64_t, int64_t> by_index = c_->CheckpointTurnsByMessageIndex();
  ASSERT_EQ(by_index.size(), 3u);
  const std::vector<std::string> conv = Conversation();
  for (const auto& [index, turn] : by_index) {
    // Looks up the message at each recorded index: the one for turn 1 must be "user:write v2", the
    // prompt that opened that turn.
    EXPECT_EQ(conv.at(index), "user:write v" + std::to_string(turn + 1));
  }
  auto [state, ok] = c_->CheckpointFileState("a.txt");
  ASSERT_TRUE(ok);
  // The state holds the content from before the session first wrote the file, so it is still v0
  // after three writes.
  EXPECT_EQ(state.content.value_or(""), "v0");

  // Truncating at 2 forgets its boundary and hands out 2 again.
  ASSERT_FALSE(c_->checkpointState().truncateFrom(2));
  EXPECT_FALSE(c_->CheckpointHasBoundary(2));
  EXPECT_TRUE(c_->CheckpointHasBoundary(1));
  // Turn 2 was truncated, so the fourth turn run here takes number 2 and not 3, and its boundary
  // is known again.
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v4"));
  EXPECT_EQ(c_->Checkpoints().back().turn, 2);
  EXPECT_TRUE(c_->CheckpointHasBoundary(2));
}

// Three turns with room for two drop turn 0. The remaining checkpoints keep their numbers 1 and 2
// and are not counted anew.
TEST_F(RewindTest, RetainedTurnsComeFromTheConfiguration) {
  // Checked before the session's store opens: it keeps the two newest turns.
  home_.WriteFile("home/.tarnwick/config.toml", "[checkpoints]\nretain_turns = 2\n", 0600);
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2", "v3"}));
  std::vector<checkpoint::Meta> list = c_->Checkpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].turn, 1);
  EXPECT_EQ(list[1].turn, 2);
}

// Neither -1 nor 0 may act as a limit: with either taken literally the three checkpoints could not
// all remain.
TEST_F(RewindTest, ANonPositiveRetentionKeepsTheDefault) {
  home_.WriteFile("home/.tarnwick/config.toml", "[checkpoints]\nretain_turns = -1\nblob_quota_bytes = 0\n", 0600);
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2", "v3"}));
  EXPECT_EQ(c_->Checkpoints().size(), 3u);
}

TEST(CheckpointManager, ContinuesTheStoreAndForgetsTruncatedBoundaries) {
  tw::testing::TempDir dir;
  tw::testing::TempDir ws;
  {
    // This store goes out of scope before the manager opens the same directory, so what the
    // manager knows below was read from disk. The boundaries are twice the turn number: 0, 2, 4, 6
    // and 8.
    std::shared_ptr<checkpoint::Store> s = checkpoint::New(dir.Join("fc"), ws.path());
    for (int t = 0; t < 5; ++t) {
      s->Begin(t, "p", t * 2, "turn-" + std::to_string(t));
      (void)s->FreezeTurnChanges(t);  // the turn's end writes its record
    }
  }
  checkpointManager m;
  // Before a store is bound, the manager is disabled and opening a checkpoint reports failure
  // instead of crashing.
  EXPECT_FALSE(m.enabled());
  EXPECT_FALSE(m.beginWithObserver("p", 0, "x", nullptr).ok);
  m.bindStore(checkpoint::New(dir.Join("fc"), ws.path()));
  // Turns 0 to 4 are on disk, so numbering continues at 5.
  EXPECT_EQ(m.nextTurn(), 5);
  EXPECT_EQ(m.turnID(3), "turn-3");
  checkpointManager::begun b = m.beginWithObserver("p", 10, "turn-5", nullptr);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.turn, 5);
  // A boundary matches when store, turn and message index all agree. The checks below change the
  // index and then the store, and each change alone is enough to fail.
  EXPECT_TRUE(m.matchesBoundary(b.store, 5, 10));
  EXPECT_FALSE(m.matchesBoundary(b.store, 5, 11));
  EXPECT_FALSE(m.matchesBoundary(checkpoint::New("", ws.path()), 5, 10));
  // A turn that added no message shares its index with the next one.
  ASSERT_TRUE(m.beginWithObserver("p", 10, "turn-6", nullptr).ok);
  // Turns 5 and 6 both start at message 10, and the lookup keeps the earlier of them.
  EXPECT_EQ(m.turnsByMessageIndex().at(10), 5);

  // Drops turns 3 to 6 and leaves 0, 1 and 2. The boundary of turn 2 is still 2 * 2 = 4, and the
  // next turn is 3.
  ASSERT_FALSE(m.truncateFrom(3));
  EXPECT_EQ(m.nextTurn(), 3);
  EXPECT_FALSE(m.boundary(3).second);
  EXPECT_EQ(m.boundary(2), (std::pair<int64_t, bool>{4, true}));
  EXPECT_EQ(m.list().size(), 3u);
  // A store opened again finds the truncation on disk.
  checkpointManager again;
  again.bindStore(checkpoint::New(dir.Join("fc"), ws.path()));
  EXPECT_EQ(again.nextTurn(), 3);
}

// A turn reports its checkpoint only while the conversation object is the one it opened with and a
// user message made no earlier than the opening stands at the boundary. Each part below breaks one
// of these conditions, apart from the second, which meets them all.
TEST_F(RewindTest, ReplacedConversationOrWrongMessageReportsNoCheckpointTurn) {
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v1"));
  // The conversation object replaced during the turn (a switch or a fork).
  guardedTurnCompletion replaced;
  c_->beginCheckpoint("p", &replaced);
  ASSERT_TRUE(replaced.checkpoint);
  std::shared_ptr<agent::Session> before = agent_->Session();
  std::vector<provider::Message> msgs = before->Snapshot().ToVector();
  provider::Message user;
  user.role = "user";
  user.id = agent::NewMessageID();
  user.content = "hello";
  // The time is valid on purpose, so the replaced conversation object is left as the reason for
  // the refusal.
  user.created_at = replaced.checkpoint->openedAt + 1;
  msgs.push_back(user);
  agent_->SetSession(before->CloneWithMessages(msgs));
  EXPECT_FALSE(c_->validatedCheckpointTurn(&replaced));
  // The same conversation with the user message: reported.
  guardedTurnCompletion fine;
  c_->beginCheckpoint("p", &fine);
  // A message created at the very moment of the opening still counts, so the comparison includes
  // equality.
  user.created_at = fine.checkpoint->openedAt;
  agent_->Session()->Add(user);
  EXPECT_EQ(c_->validatedCheckpointTurn(&fine), fine.checkpoint->turn);
  // An assistant message, or a user message made before the opening.
  guardedTurnCompletion assistant;
  c_->beginCheckpoint("p", &assistant);
  provider::Message reply;
  reply.role = "assistant";
  reply.id = agent::NewMessageID();
  reply.content = "hi";
  agent_->Session()->Add(reply);
  EXPECT_FALSE(c_->validatedCheckpointTurn(&assistant));
  guardedTurnCompletion early;
  c_->beginCheckpoint("p", &early);
  user.id = agent::NewMessageID();
  user.created_at = early.checkpoint->openedAt - 1000;
  agent_->Session()->Add(user);
  EXPECT_FALSE(c_->validatedCheckpointTurn(&early));
  // A turn without completion data is accepted and simply reports no checkpoint.
  EXPECT_FALSE(c_->validatedCheckpointTurn(nullptr));
}

TEST_F(RewindTest, BothScopeForksRestoresCodeAndUndoes) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2", "v3"}));
  const std::string parent = c_->CurrentBranchID();
  const std::vector<std::string> parent_conv = Conversation();
  // Read before the commit, since afterwards the controller is bound to the branch and its
  // checkpoint state is no longer the parent's.
  const int64_t boundary = c_->checkpointState().boundary(1).first;
  const uint64_t parent_seq = Sequence(parent);
  Notices();

  auto [plan, err] = c_->PrepareRewind(1, kRewindBoth);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(plan.conversation_action, "fork");
  EXPECT_TRUE(plan.can_files);
  EXPECT_TRUE(plan.can_conversation);
  // In place, so the controller must end up on the branch, and the conversation checks further
  // down read the branch's messages.
  auto [res, cerr] = c_->CommitRewindInPlace(plan.plan_id);
  ASSERT_FALSE(cerr) << cerr.Message();
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_FALSE(res.partial);
  EXPECT_TRUE(res.conversation_forked);
  // The store gave no operation id of its own, or the same one; either way the caller sees the
  // transaction id.
  EXPECT_EQ(res.operation_id, res.transaction_id);
  // Turn 1 wrote v2 and turn 2 wrote v3; taking both back leaves what turn 0 wrote.
  EXPECT_EQ(A(), "v1");
  ASSERT_FALSE(res.branch.empty());
  EXPECT_NE(res.branch, parent);
  EXPECT_EQ(c_->CurrentBranchID(), res.branch);
  // The fork reports before the files are restored, and the in-place commit adds no second fork
  // notice.
  EXPECT_EQ(Notices(), (std::vector<std::string>{"forked conversation into session " + res.branch,
                                                 "rewound code — 1 file(s) restored, 0 removed"}));
  // The parent is untouched; the branch holds the conversation before turn 1.
  EXPECT_EQ(Sequence(parent), parent_seq);
  // The boundary is the index of turn 1's user message, so the branch holds the messages in front
  // of it and not the message itself.
  EXPECT_EQ(Conversation(), std::vector<std::string>(parent_conv.begin(), parent_conv.begin() + boundary));
  Result<std::vector<BranchInfo>> branches = c_->Branches();
  ASSERT_TRUE(branches.ok()) << branches.error().Message();
  ASSERT_EQ(branches->size(), 2u);
  // Branches are listed oldest first, so the second entry is the child.
  EXPECT_EQ((*branches)[1].ParentID, parent);

  // The undo belongs to the parent's store: back on the parent it restores v3.
  Result<BranchInfo> back = c_->SwitchBranch(parent);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  EXPECT_EQ(Conversation(), parent_conv);
  auto [undo, uerr] = c_->UndoRewind(res.transaction_id);
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_TRUE(undo.ok);
  EXPECT_EQ(A(), "v3");
  EXPECT_EQ(Notices(), (std::vector<std::string>{"switched to branch " + parent, "undid last rewind"}));
  // An unknown transaction is the store's refusal.
  auto [again, aerr] = c_->UndoRewind("tx-nope");
  // The refusal comes back as the error and appears once as a warning with the same text.
  EXPECT_TRUE(aerr);
  EXPECT_EQ(Notices(), std::vector<std::string>{"warning: " + aerr.Message()});
}

TEST_F(RewindTest, CodeAndConversationScopesAlone) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  const std::string parent = c_->CurrentBranchID();
  Notices();
  auto [code, err] = c_->PrepareRewind(1, kRewindCode);
  ASSERT_FALSE(err) << err.Message();
  // A plan for code alone leaves the conversation action empty, because PrepareRewind marks a fork
  // only when the scope includes the conversation.
  EXPECT_EQ(code.conversation_action, "");
  auto [res, cerr] = c_->CommitRewind(code.plan_id);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_TRUE(res.ok);
  EXPECT_FALSE(res.conversation_forked);
  EXPECT_EQ(A(), "v1");
  // No fork was made, so the controller is still on the session it started with.
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  EXPECT_EQ(Notices(), std::vector<std::string>{"rewound code — 1 file(s) restored, 0 removed"});

  // Not in place: the branch is made and closed, the controller stays.
  auto [conv, err2] = c_->PrepareRewind(0, kRewindConversation);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(conv.conversation_action, "fork");
  auto [res2, cerr2] = c_->CommitRewind(conv.plan_id);
  ASSERT_FALSE(cerr2) << cerr2.Message();
  EXPECT_TRUE(res2.ok);
  EXPECT_TRUE(res2.written.empty());
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  // The branch exists in the store but has no open runtime, since the controller did not move to
  // it.
  EXPECT_FALSE(service_->Runtime("local", res2.branch));
  EXPECT_EQ(Notices(), std::vector<std::string>{"forked conversation; parent session is unchanged"});
  // A conversation-only commit does not pass through the store's file commit, so this checks that
  // the plan was discarded all the same.
  EXPECT_FALSE(c_->checkpointState().storeRef()->PeekPlan(conv.plan_id).second);
  EXPECT_EQ(A(), "v1");
}

// The files a code rewind puts back are the session's own: right after it,
// an earlier turn rewinds code and conversation without a conflict.
TEST_F(RewindTest, ACodeRewindThenAnEarlierBothScopeRewind) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2", "v3"}));
  auto [code, err] = c_->PrepareRewind(2, kRewindCode);
  ASSERT_FALSE(err) << err.Message();
  auto [res, cerr] = c_->CommitRewind(code.plan_id);
  ASSERT_TRUE(res.ok) << res.error;
  // Turn 2 wrote v3, so going back before it restores v2.
  EXPECT_EQ(A(), "v2");
  auto [both, berr] = c_->PrepareRewind(1, kRewindBoth);
  ASSERT_FALSE(berr) << berr.Message();
  // The file now holds v2 because the rewind put it there, not because a turn has just written it.
  // The preview must still accept it as the session's own content.
  EXPECT_TRUE(both.can_files) << both.disabled_reason;
  auto [res2, cerr2] = c_->CommitRewindInPlace(both.plan_id);
  ASSERT_FALSE(cerr2) << cerr2.Message();
  ASSERT_TRUE(res2.ok) << res2.error;
  EXPECT_FALSE(res2.partial);
  EXPECT_TRUE(res2.conversation_forked);
  EXPECT_EQ(A(), "v1");
}

TEST_F(RewindTest, RefusalsLeaveEverythingAsItWas) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  const std::string parent = c_->CurrentBranchID();
  // Held so that the test can look into the store directly and see whether a refused plan is still
  // there.
  std::shared_ptr<checkpoint::Store> store = c_->checkpointState().storeRef();
  Notices();

  // A plan made before another turn is stale.
  auto [plan, err] = c_->PrepareRewind(0, kRewindBoth);
  ASSERT_FALSE(err) << err.Message();
  // Another turn moves the session on after the preview, which is what makes the plan stale.
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v3"));
  Notices();
  auto [stale, serr] = c_->CommitRewindInPlace(plan.plan_id);
  EXPECT_EQ(serr.Message(), "conversation changed since preview");
  ASSERT_EQ(stale.conflicts.size(), 1u);
  EXPECT_EQ(stale.conflicts[0].reason, "stale_plan");
  EXPECT_EQ(stale.conflicts[0].path, "");
  EXPECT_EQ(A(), "v3");
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  // The refusal came before the fork and the commit, so the plan has not been used up.
  EXPECT_TRUE(store->PeekPlan(plan.plan_id).second);
  EXPECT_EQ(Notices(), std::vector<std::string>{"warning: conversation changed since preview"});

  // Never issued.
  auto [unknown, uerr] = c_->CommitRewind("plan-never");
  EXPECT_EQ(uerr.Message(), "unknown or expired plan \"plan-never\"");
  // The revision check already turns away an unknown id, so the result is the one stalePlan
  // builds, with its single conflict. The later lookup in commitRewindReady would return none.
  ASSERT_EQ(unknown.conflicts.size(), 1u);

  // Both scopes at a turn without a known boundary: all or nothing.
  auto [none, nerr] = c_->PrepareRewind(7, kRewindBoth);
  ASSERT_FALSE(nerr) << nerr.Message();
  // The session has turns 0 to 2, so turn 7 has no boundary. PrepareRewind returns a disabled plan
  // without an error, and the typed command turns that plan into a refusal.
  EXPECT_FALSE(none.can_files);
  EXPECT_FALSE(none.can_conversation);
  EXPECT_EQ(none.disabled_reason, "conversation boundary unavailable");
  EXPECT_EQ(c_->executeRewindCommand(7, kRewindBoth).Message(),
            "rewind unavailable: conversation boundary unavailable");

  // A fork at a turn nobody knows creates nothing and says nothing.
  Notices();
  Result<std::string> fork = c_->Fork(7);
  EXPECT_EQ(fork.error().Message(), "rewind checkpoint 7 has no current turn identity");
  EXPECT_TRUE(Notices().empty());
  // Still just the session itself: the refused fork left no child behind.
  EXPECT_EQ(c_->Branches()->size(), 1u);
  EXPECT_EQ(A(), "v3");
}

TEST_F(RewindTest, AFileConflictAfterTheForkLeavesAPartialBranch) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  auto [plan, err] = c_->PrepareRewind(1, kRewindBoth);
  ASSERT_FALSE(err) << err.Message();
  // Someone edits the file between preview and commit.
  std::ofstream(JoinPath(ws_, "a.txt"), std::ios::trunc) << "by hand";
  Notices();
  auto [res, cerr] = c_->CommitRewindInPlace(plan.plan_id);
  // The fork had succeeded before the file conflict was found, so the commit is reported as ok and
  // partial, with the store's message in the result and not as an error.
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.partial);
  EXPECT_FALSE(res.error.empty());
  EXPECT_EQ(c_->CurrentBranchID(), res.branch);
  // The edit made by hand is not overwritten.
  EXPECT_EQ(A(), "by hand");
  std::vector<std::string> notices = Notices();
  // The first notice announces the new session, the second warns that the code was not restored.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "warning: session branch created; code was not fully restored because of a conflict");
}

TEST_F(RewindTest, PreviewDuringATurnIsRefused) {
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v1"));
  // The stream sends one piece of text and then stays open, so the turn keeps running until it is
  // cancelled.
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}), StreamEnd::kHold));
  // Counted before the thread starts, so a higher number later shows that the held request has
  // reached the server.
  const size_t requests = server_.request_count();
  std::thread turn([&] { (void)c_->Run(Ctx(), "hold"); });
  bool running = false;
  // Waits for both signs that the turn is under way, checking every 5 ms for at most 12000 rounds,
  // which is about 60 seconds of sleeping.
  for (int k = 0; k < 12000 && !running; ++k) {
    running = c_->Phase() == "running" && server_.request_count() > requests;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(running);
  Notices();
  // The first of five refused operations, each with its own wording. They give the five warnings
  // counted below.
  auto [plan, err] = c_->PrepareRewind(0, kRewindCode);
  EXPECT_EQ(err.Message(), "cannot rewind while a turn is running");
  EXPECT_EQ(c_->Branch("x").error().Message(), "cannot branch while a turn is running");
  EXPECT_EQ(c_->Fork(0).error().Message(), "cannot fork while a turn is running");
  EXPECT_EQ(c_->SwitchBranch("x").error().Message(), "cannot switch branches while a turn is running");
  EXPECT_EQ(c_->UndoRewind("tx").second.Message(), "cannot undo rewind while a turn is running");
  // Notices outside a turn's own events reach the sink on its publishing
  // task, so they are counted as they arrive.
  size_t refusals = 0;
  EXPECT_TRUE(tw::testing::Eventually([&] {
    // Notices hands out a notice once, so the count has to add up across repeated calls.
    for (const std::string& n : Notices()) refusals += HasPrefix(n, "warning: cannot ") ? 1 : 0;
    return refusals >= 5;
  }));
  // The wait ends at five or more; this check also rules out an operation that warned twice.
  EXPECT_EQ(refusals, 5u);
  // Ends the held turn. Without it the join below would go on waiting for a stream that does not
  // finish.
  c_->Cancel();
  turn.join();
  EXPECT_EQ(A(), "v1");
}

TEST_F(RewindTest, RewindCommandCommitsOnlyWithoutConfirmation) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  // Scratch gaps need no confirmation.
  c_->checkpointState().storeRef()->RecordGap("scratch", "scratch path", "write_file", "tmp/x");
  Error ok = c_->executeRewindCommand(1, kRewindCode);
  EXPECT_FALSE(ok) << ok.Message();
  // The scratch gap did not stop the command, and going back before turn 1 restored v1.
  EXPECT_EQ(A(), "v1");
  // Any other gap needs a confirmation a typed command cannot give.
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v3"));
  c_->checkpointState().storeRef()->RecordGap("bash_side_effect", "shell", "bash", "");
  Notices();
  // Turn 2 is the one that has just written v3. The shell gap makes the plan need a confirmation,
  // so the command refuses before it commits.
  Error err = c_->executeRewindCommand(2, kRewindCode);
  EXPECT_TRUE(Is(err, kErrRewindNeedsConfirmation)) << err.Message();
  // One warning and not two, because the failure is reported at the place where it arises and not
  // again by its callers.
  EXPECT_EQ(Notices(), std::vector<std::string>{"warning: " + err.Message()});
  EXPECT_EQ(A(), "v3");
}

TEST_F(RewindTest, BranchNeedsACompletedTurn) {
  // Creates a bound session that has no turn yet, the first of two states in which there is
  // nothing to branch.
  Result<session::SessionRef> ref = c_->EnsureSession(Background(), {});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  EXPECT_EQ(c_->Branch("early").error().Message(), "nothing to branch yet");
  // A turn that started and never ended.
  session::Batch batch;
  // Appended to the session directly, because a turn run through the controller would also record
  // its end.
  batch.operation_id = "open-turn";
  batch.turn_id = "turn-open";
  session::Event e;
  e.kind = "turn/start";
  e.payload = json::RawMessage(R"({"status":"in_progress"})");
  batch.events.push_back(e);
  ASSERT_TRUE(service_->Runtime("local", ref->session_id)->Session()->Append(Background(), batch).ok());
  // Clears the warning of the first refusal, so the list below shows the second one alone.
  Notices();
  EXPECT_EQ(c_->Branch("early").error().Message(), "nothing to branch yet");
  EXPECT_EQ(Notices(), std::vector<std::string>{"warning: nothing to branch yet"});
  // Neither refused attempt created a child.
  EXPECT_EQ(c_->Branches()->size(), 1u);
}

TEST_F(RewindTest, BranchAndNamedForkSwitchAndDrawTheTree) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  const std::string root = c_->CurrentBranchID();
  const std::vector<std::string> root_conv = Conversation();
  // A fork before the second turn, named.
  Result<std::string> fork = c_->ForkNamed(1, " second try ");
  ASSERT_TRUE(fork.ok()) << fork.error().Message();
  EXPECT_EQ(c_->CurrentBranchID(), *fork);
  EXPECT_LT(Conversation().size(), root_conv.size());
  // Back to the root first; otherwise the copy would be made from the fork and have that as its
  // parent.
  ASSERT_TRUE(c_->SwitchBranch(root).ok());
  // A copy of the whole session.
  Result<std::string> copy = c_->Branch("  the copy  ");
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ(c_->CurrentBranchID(), *copy);
  // A branch copies the whole conversation, unlike a fork, which stops in front of a turn.
  EXPECT_EQ(Conversation().size(), root_conv.size());
  Result<std::vector<BranchInfo>> list = c_->Branches();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, root);
  EXPECT_EQ((*list)[1].Name, "second try");
  EXPECT_EQ((*list)[1].ParentID, root);
  EXPECT_EQ((*list)[2].Name, "the copy");
  EXPECT_EQ((*list)[2].ParentID, root);
  const std::string tree = c_->BranchTreeText();
  EXPECT_EQ(tree, FormatBranchTree(*list, *copy));
  // The fork is drawn with the connector for a child that has siblings after it, the copy with the
  // one for the last child. The copy also shows its two turns and the mark of the current branch.
  EXPECT_NE(tree.find("   ├─ " + shortBranchID(*fork) + "  second try"), std::string::npos) << tree;
  EXPECT_NE(tree.find("   └─ " + shortBranchID(*copy) + "  the copy  2 turns  current"), std::string::npos) << tree;

  // Switching by title, case and blanks ignored.
  Result<BranchInfo> sw = c_->SwitchBranch("  SECOND TRY ");
  ASSERT_TRUE(sw.ok()) << sw.error().Message();
  EXPECT_EQ(c_->CurrentBranchID(), *fork);
  // A name made of blanks is empty once trimmed and gets the usage text, while an unknown name
  // gets "not found". Neither moves the controller.
  EXPECT_EQ(c_->SwitchBranch("   ").error().Message(), "usage: /switch <branch id|name>");
  EXPECT_EQ(c_->SwitchBranch("nope").error().Message(), "branch \"nope\" not found");
  EXPECT_EQ(c_->CurrentBranchID(), *fork);
}

TEST_F(RewindTest, AFailedBindingClosesTheChildAndKeepsTheParent) {
  ASSERT_NO_FATAL_FAILURE(WriteTurn("v1"));
  const std::string parent = c_->CurrentBranchID();
  // A plan state the controller cannot restore, inherited by every child.
  std::shared_ptr<session::Runtime> rt = service_->Runtime("local", parent);
  ASSERT_TRUE(rt);
  session::Batch batch;
  batch.operation_id = "bad-plan-state";
  session::Event e;
  e.kind = "plan/state";
  e.payload = json::RawMessage(R"({"enabled":"yes"})");
  batch.events.push_back(e);
  // Written into the parent's log, so a child made from it carries the same event and fails when
  // the controller tries to bind to it.
  ASSERT_TRUE(rt->Session()->Append(Background(), batch).ok());
  Result<std::string> child = c_->Branch("b");
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().Message().find("plan state"), std::string::npos) << child.error().Message();
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  Result<std::vector<BranchInfo>> branches = c_->Branches();
  // The child was created before the binding failed, so it is listed, but its runtime must have
  // been closed again.
  ASSERT_EQ(branches->size(), 2u);
  for (const BranchInfo& b : *branches) {
    if (b.ID != parent) {
      EXPECT_FALSE(service_->Runtime("local", b.ID)) << "child left open";
    }
  }
}

TEST_F(RewindTest, ForkRequestsConcernTheBoundSession) {
  ASSERT_NO_FATAL_FAILURE(WriteTurns({"v1", "v2"}));
  Result<session::ForkTargetSet> targets = c_->ForkTargets();
  ASSERT_TRUE(targets.ok()) << targets.error().Message();
  EXPECT_EQ(targets->targets.size(), 2u);
  Result<session::ForkRequest> req = c_->CheckpointForkRequest(0);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_TRUE(req->before_turn);
  const session::Snapshot snap = service_->Runtime("local", c_->CurrentBranchID())->Session()->ExecutionSnapshot();
  // A fork before a turn ends at the last event in front of that turn: if turn 0 started at
  // sequence 5, the boundary would be 4.
  EXPECT_EQ(req->boundary_sequence, snap.projection.turns.at(0).start_sequence - 1);
  const Error unknown_err = c_->CheckpointForkRequest(5).error();
  // The refusal is read as a typed error, so the test checks its reason code and not the wording.
  const session::ForkUnavailableError* unknown = As<session::ForkUnavailableError>(unknown_err);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->reason, "history_unverifiable");

  // Made here, it creates a titled child without moving the controller.
  const std::string parent = c_->CurrentBranchID();
  Result<std::string> child = c_->CreateForkSession(*req, "  picked  ");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // CreateForkSession makes the child but leaves the controller where it was, unlike Fork and
  // Branch.
  EXPECT_EQ(c_->CurrentBranchID(), parent);
  ASSERT_EQ(c_->Branches()->size(), 2u);

  // A request made before a switch to another branch is stale.
  Result<session::ForkRequest> req1 = c_->CheckpointForkRequest(1);
  ASSERT_TRUE(req1.ok());
  // Branching moves the controller to the new child, so req1 now names a source session that is no
  // longer the bound one.
  ASSERT_TRUE(c_->Branch("elsewhere").ok());
  Result<std::string> stale = c_->CreateForkSession(*req1, "");
  ASSERT_FALSE(stale.ok());
  const session::ForkUnavailableError* fe = As<session::ForkUnavailableError>(stale.error());
  ASSERT_TRUE(fe) << stale.error().Message();
  EXPECT_EQ(fe->reason, "stale_source");
  // The root, the picked child and the branch made above; the stale request added nothing.
  EXPECT_EQ(c_->Branches()->size(), 3u);
}

// Branches come oldest first, ties by identifier, whatever the order of
// their identifiers in the store; across several listing pages too.
TEST(RewindControllerAlone, BranchesAreListedOldestFirst) {
  tw::testing::TempDir root;
  std::vector<std::pair<int, std::string>> want;
  for (int i = 0; i < 250; ++i) {
    const std::string id = Sprintf("s%03d", i);
    // 97 and 125 share no factor, so the first 125 sessions take each second once and the next 125
    // repeat them in the same order. Sessions 0 and 125 tie at 0, and session 2 gets 194 - 125 =
    // 69.
    const int at = (i * 97) % 125;  // a shuffle with ties
    ASSERT_FALSE(
        session::createSessionDir(JoinPath(root.path(), id), id, WallTime(std::chrono::seconds(1'700'000'000 + at))));
    want.emplace_back(at, id);
  }
  // Sorts by time and then by identifier. The identifiers are padded to three digits, so their
  // text order is also their number order.
  std::sort(want.begin(), want.end());
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root.path()));
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  (*svc)->MetadataOnlyListings();
  Options o;
  // The agent has no model provider, which is enough here because no turn is run.
  o.executor = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                 nullptr, agent::AgentOptions{});
  o.session_service = *svc;
  std::shared_ptr<Controller> c = Controller::New(o);
  Result<std::vector<BranchInfo>> list = c->Branches();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> ids, want_ids;
  for (const BranchInfo& b : *list) ids.push_back(b.ID);
  for (const auto& [at, id] : want) want_ids.push_back(id);
  EXPECT_EQ(ids, want_ids);
  c->Close();
  EXPECT_FALSE((*svc)->Shutdown(Background()));
}

// With neither a session service nor an executor, the queries return empty values and the
// operations return an error that names what is unavailable.
TEST(RewindControllerAlone, WithoutSessionOrAgent) {
  Options o;
  std::shared_ptr<Controller> c = Controller::New(o);
  EXPECT_TRUE(c->Checkpoints().empty());
  EXPECT_FALSE(c->CheckpointFileState("a.txt").second);
  EXPECT_EQ(c->PrepareRewind(0, kRewindCode).second.Message(), "checkpoints unavailable");
  EXPECT_EQ(c->Branch("x").error().Message(), "branch unavailable");
  EXPECT_EQ(c->BranchTreeText(), "branches: session runtime is not attached");
  EXPECT_EQ(c->CurrentBranchID(), "");
  EXPECT_EQ(c->ForkTargets().error().Message(), "checkpoints unavailable");
  c->Close();
}

TEST(RewindControllerAlone, APersistenceFailureAfterATruncationPutsTheMessagesBack) {
  auto a = agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                             agent::AgentOptions{});
  Options o;
  o.executor = a;
  std::shared_ptr<Controller> c = Controller::New(o);
  // Three messages, so that cutting at index 1 would visibly leave one.
  for (const char* text : {"one", "two", "three"}) {
    provider::Message m;
    m.role = "user";
    m.content = text;
    a->Session()->Add(m);
  }
  // No session to persist to.
  std::unique_ptr<checkpoint::ConversationApplier> applier = c->newConversationApplier();
  Error err = applier->ApplyConversationTruncate(1, "");
  EXPECT_EQ(err.Message(), "persist conversation after rewind: session runtime is not attached");
  // The truncation had already been applied when persisting failed, and all three messages are
  // back.
  EXPECT_EQ(a->Session()->Len(), 3u);
  // Index 4 lies beyond the three messages, so the cut is refused before anything changes.
  EXPECT_EQ(applier->ApplyConversationTruncate(4, "").Message(),
            "conversation rewind unavailable: the conversation was compacted past this point");
  // Restoring puts exactly the recorded messages in place; persisting fails.
  std::string two = R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])";
  EXPECT_EQ(applier->RestoreConversation(two).Message(), "restore conversation: session runtime is not attached");
  // Unlike the truncation above, a restore is kept in memory although persisting it failed: the
  // two messages stay.
  EXPECT_EQ(a->Session()->Len(), 2u);
  EXPECT_TRUE(applier->RestoreConversation("{not json"));
  // The text is parsed before the conversation is replaced, so bad JSON leaves the two messages in
  // place.
  EXPECT_EQ(a->Session()->Len(), 2u);
  c->Close();
}

}  // namespace
}  // namespace tw::control
