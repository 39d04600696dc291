// The turns that are not a person's plain message and the hand-over to a
// replacement controller: the recovery turn after an opaque provider
// refusal (the chat-completions adapter against the scripted SSE server),
// the pending recovery hidden while a turn runs, the subagent profile runs
// and their refusals, and the replacement's refusals and draft copy. A real
// session service in a temporary home.

#include <thread>

#include "agent/agent.h"
#include "agent/recovery_errors.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "control/compose.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "imagecodec/imagecodec.h"
#include "provider/protocol_recovery.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

// Each message gets a new id, so repeated calls with the same text still give separate messages.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = agent::NewMessageID();
  return m;
}

// A finished tool turn whose reasoning the history carries.
std::vector<provider::Message> ToolTurn() {
  // The assistant message has no text, just reasoning marked complete and one call. The tool
  // result below answers that call through the shared id "c1", and a closing answer ends the turn.
  provider::Message a = Msg("assistant", "");
  a.reasoning_content = "list first";
  a.reasoning_state = "complete";
  provider::ToolCall c;
  c.id = "c1";
  c.name = "bash";
  c.arguments = R"({"command":"ls"})";
  a.tool_calls.push_back(c);
  provider::Message r = Msg("tool", "a.txt");
  r.tool_call_id = "c1";
  r.name = "bash";
  r.tool_run_state = "completed";
  return {Msg("user", "list"), a, r, Msg("assistant", "One file.")};
}

// A turn runner that waits until it is released.
class blockingRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override {
    // Notified before the wait, so a test that sees it knows the turn is inside the runner and
    // stays there until released.
    started_.Notify();
    // A wait ended by the context gives an error; a release gives the empty error, which is
    // success.
    return release_.Wait(ctx) ? Error::New("turn cancelled") : Error();
  }
  Notification started_;
  Notification release_;
};

// Holds one session service and one scripted server for all controllers of a test. Base builds the
// options and a new agent, Make turns options into a controller that TearDown will close, and
// OfferRecovery prepares the newest agent.
class SpecialRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  // The order matters: controllers close while the service and server still exist, and the thread
  // is joined before either goes. A std::thread destroyed while still joinable would end the whole
  // program.
  void TearDown() override {
    for (auto& c : controllers_) c->Close();
    if (turn_.joinable()) turn_.join();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }
  // Each call replaces agent_ with a new agent, so OfferRecovery acts on the one from the latest
  // call. A given runner takes over the turns, while the executor stays the agent, which is still
  // the one asked about pending recoveries.
  Options Base(std::shared_ptr<agent::Runner> runner = nullptr) {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    o.runner = runner ? runner : agent_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = home_.path();
    return o;
  }
  // With bind false the controller starts without a session, for tests that open a chosen one
  // themselves. Each successful bind overwrites ref_, so a test that needs an earlier reference
  // must copy it first.
  std::shared_ptr<Controller> Make(Options o, bool bind = true) {
    auto c = Controller::New(std::move(o));
    controllers_.push_back(c);
    if (bind) {
      auto ref = c->BindFreshSession(Background(), "");
      EXPECT_TRUE(ref.ok());
      if (ref.ok()) ref_ = *ref;
    }
    return c;
  }
  // Leaves the agent with a pending recovery record: an opaque refusal of
  // the request after a finished tool turn.
  std::string OfferRecovery() {
    // The finished tool turn has to be in the history before the refused request is sent. The 400
    // answer has an empty body, so it gives no reason for the refusal.
    agent_->Session()->AddBatch(ToolTurn());
    server_.Enqueue(testing::JsonResponse(400, ""));
    // An Error is true when it holds a failure, so this expects the run to fail. It calls the
    // agent directly, which works even when the controller has been given another runner.
    EXPECT_TRUE(agent_->Run(Background(), "continue"));
    std::optional<provider::ProtocolRecoveryAction> pending = agent_->PendingProtocolRecovery();
    EXPECT_TRUE(pending);
    return pending ? pending->id : "";
  }

  testing::TempDir home_;
  testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::vector<std::shared_ptr<Controller>> controllers_;
  session::SessionRef ref_;
  std::thread turn_;
};

// Covers both sides of the id check, with the admission count and the server's request count
// showing how far each call got.
TEST_F(SpecialRunsTest, ARecoveryTurnRunsOnlyForThePendingRecord) {
  auto c = Make(Base());
  const std::string id = OfferRecovery();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c->PendingProtocolRecovery());
  EXPECT_EQ(c->PendingProtocolRecovery()->id, id);

  // Another id: refused by identity before the admission callback, and no
  // request reaches the provider.
  int admitted = 0;
  // Taken after OfferRecovery has made its own request, so the later counts are relative to it.
  const size_t before = server_.request_count();
  Error err = c->RunProtocolRecoveryWithAdmission(Background(), "AAAAAAAAAAAAAAAAAAAAAAAAAA", "", [&] {
    ++admitted;
    return Error();
  });
  EXPECT_TRUE(Is(err, agent::ErrProtocolRecoveryUnavailable));
  EXPECT_EQ(err.Message(), "protocol recovery is unavailable or stale");
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(server_.request_count(), before);

  // The pending record (a blank id means it): the fixed prompt with the
  // guidance.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Recovered."), "[DONE]"})));
  // The guidance has outer spaces here and is expected without them in the request body below.
  err = c->RunProtocolRecoveryWithAdmission(Background(), "", "  check the deploy ", [&] {
    ++admitted;
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(admitted, 1);
  // One request more than before: the admitted turn reached the provider once.
  ASSERT_EQ(server_.request_count(), before + 1);
  const std::string body = server_.requests().back().body;
  EXPECT_TRUE(Contains(body, "Preserve completed tool results.")) << body;
  EXPECT_TRUE(Contains(body, "User guidance: check the deploy")) << body;
  // The successful turn used up the record, so the same id that was good at the start is refused
  // next.
  EXPECT_FALSE(c->PendingProtocolRecovery());
  // Nothing pending any more: the command is refused.
  EXPECT_TRUE(Is(c->SubmitProtocolRecovery(id, ""), agent::ErrProtocolRecoveryUnavailable));
}

// The turn runs in the blocking runner while the recovery record sits in the agent, so the two can
// be held side by side for as long as the checks need.
TEST_F(SpecialRunsTest, NoRecoveryIsPendingWhileATurnRuns) {
  auto runner = std::make_shared<blockingRunner>();
  auto c = Make(Base(runner));
  const std::string id = OfferRecovery();
  ASSERT_TRUE(c->PendingProtocolRecovery());
  turn_ = std::thread([&] { (void)c->Run(Background(), "other work"); });
  // Without this wait the checks below could run before the turn has started and still see the
  // pending record. The time limit turns a hang into a failure.
  ASSERT_TRUE(runner->started_.WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(c->PendingProtocolRecovery());
  // The id is the right one, so the refusal comes from the running turn alone.
  EXPECT_TRUE(
      Is(c->RunProtocolRecoveryWithAdmission(Background(), id, "", nullptr), agent::ErrProtocolRecoveryUnavailable));
  runner->release_.Notify();
  // Joined before the next check, because the record shows again once the controller's turn is
  // over, not as soon as the runner is released.
  turn_.join();
  // The other turn did not go through the agent, so its record is still there under the same id.
  ASSERT_TRUE(c->PendingProtocolRecovery());
  EXPECT_EQ(c->PendingProtocolRecovery()->id, id);
}

// First the refusals, which must leave the run list empty, then two good runs whose recorded
// requests are compared field by field.
TEST_F(SpecialRunsTest, SubagentProfilesRunByTheirSlashNameAndRefuseTheRest) {
  std::vector<SubagentSkillRun> runs;
  Options o = Base();
  skill::Skill review;
  review.Name = "review";
  review.RunAs = "subagent";
  skill::Skill fmt;
  fmt.Name = "fmt";
  skill::Skill audit;
  audit.Name = "audit";
  audit.Plugin = "sec";
  audit.RunAs = "subagent";
  o.skills = {review, fmt, audit};
  // Only the ordinary runner is set. The read-only one stays empty, which the last refused row
  // depends on.
  o.skill_runner = [&](const Context&, const SubagentSkillRun& r) -> Result<std::string> {
    runs.push_back(r);
    return std::string("LGTM");
  };
  auto c = Make(std::move(o));

  struct tc {
    std::string name, task;
    bool read_only;
    std::string want;
  };
  // Each row passes the checks before the one it is meant to fail. "audit" is refused although a
  // skill has that name, since a plugin's skill is found by its prefixed name, and "fmt" is found
  // but has no RunAs.
  const tc refused[] = {
      {"  ", "look", false, "subagent name is required"},
      {"review", " \n", false, "subagent task is required"},
      {"nope", "look", false, "unknown or disabled subagent profile \"nope\""},
      {"audit", "look", false, "unknown or disabled subagent profile \"audit\""},
      {"fmt", "look", false, "skill \"fmt\" is not runAs=subagent"},
      {"review", "look", true, "subagent skill runner is unavailable for \"review\""},
  };
  for (const tc& t : refused) {
    auto r = c->RunSubagentProfile(Background(), t.name, t.task, t.read_only);
    ASSERT_FALSE(r.ok()) << t.name;
    EXPECT_EQ(r.error().Message(), t.want);
  }
  EXPECT_TRUE(runs.empty());

  // The leading slash and the outer spaces of the task are dropped, as the recorded run shows.
  auto r = c->RunSubagentProfile(Background(), "/review", "  check the diff ", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "LGTM");
  r = c->RunSubagentProfile(Background(), "sec:audit", "scan", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].profile, "review");
  EXPECT_EQ(runs[0].skill, "review");
  EXPECT_EQ(runs[0].task, "check the diff");
  // The run carries the session that Make bound, so the subagent's work can be tied to its parent.
  EXPECT_EQ(runs[0].parent_session, ref_.session_id);
  EXPECT_FALSE(runs[0].read_only);
  // Looked up as "sec:audit", but the skill field holds the plain name.
  EXPECT_EQ(runs[1].skill, "audit");

  // A missing image the task names fails before the run.
  auto missing = c->RunSubagentProfile(Background(), "review", "see @.tarnwick/attachments/gone.png", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Contains(missing.error().Message(), "gone.png")) << missing.error().Message();
  EXPECT_EQ(runs.size(), 2u);
}

// Name, task, skill and runner are all valid here, so nothing but the authentication status can
// stop the run.
TEST_F(SpecialRunsTest, SubagentProfilesPassTheAuthenticationGateFirst) {
  Options o = Base();
  o.authentication.status = "missing_credential";
  o.authentication.provider_name = "acme";
  skill::Skill review;
  review.Name = "review";
  review.RunAs = "subagent";
  o.skills = {review};
  bool ran = false;
  o.skill_runner = [&](const Context&, const SubagentSkillRun&) -> Result<std::string> {
    ran = true;
    return std::string();
  };
  auto c = Make(std::move(o));
  auto r = c->RunSubagentProfile(Background(), "review", "look", false);
  ASSERT_FALSE(r.ok());
  // Checks the error's type instead of its wording, so the message can change without breaking the
  // test.
  EXPECT_NE(As<AuthenticationError>(r.error()), nullptr) << r.error().Message();
  EXPECT_FALSE(ran);
}

// Goes from missing controllers through a wrong workspace and a wrong session to a successor that
// is accepted.
TEST_F(SpecialRunsTest, AReplacementStaysInItsWorkspaceAndSession) {
  EXPECT_EQ(ActivateControllerReplacement(nullptr, nullptr).Message(), "session runtime is not attached");
  EXPECT_EQ(ActivateSessionAPIReplacement(nullptr, nullptr).Message(), "session runtime is not attached");
  auto old_controller = Make(Base());
  // Copied because the next bound controller overwrites ref_, and the successor must open this
  // first session.
  const session::SessionRef ref = ref_;

  Options elsewhere = Base();
  elsewhere.workspace_root = home_.Join("other");
  // Not bound to a session, yet the refusal names the workspace, so that check comes before the
  // session one.
  auto stranger = Make(std::move(elsewhere), false);
  EXPECT_EQ(ActivateControllerReplacement(old_controller, stranger).Message(),
            "background ownership cannot cross workspaces");

  // Same workspace, but Make binds a fresh session, which leaves the session as the difference.
  auto other_session = Make(Base());
  EXPECT_EQ(ActivateControllerReplacement(old_controller, other_session).Message(),
            "background ownership cannot cross sessions");

  // A successor of the same session takes the drafts the person staged.
  imagecodec::Image img;
  img.width = 2;
  img.height = 2;
  // 2 by 2 pixels at 4 bytes each make the 16 bytes.
  img.rgba.assign(16, 0x40);
  const std::string png = "data:image/png;base64," + Base64Encode(*imagecodec::EncodePNG(img));
  auto staged = old_controller->StageImage(Background(), "shot.png", "image/png", png);
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  // The old controller gives up its binding so that the successor can open the session, then opens
  // it again, which puts both on the same session before the hand-over.
  ASSERT_FALSE(old_controller->ReleaseSessionRuntimeBinding());
  auto successor = Make(Base(), false);
  ASSERT_TRUE(successor->OpenSession(Background(), ref).ok());
  ASSERT_TRUE(old_controller->OpenSession(Background(), ref).ok());
  // The draft cannot be read yet, which proves that the later read succeeds because of the
  // activation and not because the session is shared.
  EXPECT_FALSE(successor->ReadDraftImage(Background(), staged->id).ok());
  Error err = ActivateSessionAPIReplacement(old_controller, successor);
  ASSERT_FALSE(err) << err.Message();
  auto read = successor->ReadDraftImage(Background(), staged->id);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().Message());
}

}  // namespace
}  // namespace tw::control
