// The controller's transcript: the memory projection of a controller that
// is not bound exclusively (built from the conversation, fed by committed
// envelopes, unavailable once the ledger failed), and the follow of an
// exclusively bound one over the real session store, with its history page
// and record positions.

#include "control/transcript_projection.h"

#include <functional>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"
#include "turnevent/ledger.h"

namespace tw::control {
namespace {

// Takes the model's place in a turn: the controller calls Run and the test decides through script
// what happens while the turn is running. Without a script the turn ends at once with success.
class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

provider::Message Msg(std::string id, std::string role, std::string content) {
  provider::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each test builds c_ itself through Base, because the tests need different kinds of controller:
// one without a session service, whose transcript lives in memory, and one bound exclusively to a
// session in the store.
class TranscriptProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  void TearDown() override {
    // The controller goes first, so that it no longer uses the service when that shuts down. c_ is
    // null when a test stopped before building it.
    if (c_) c_->Close();
    // An Error is true when it holds a failure, so EXPECT_FALSE asks for success here and on the
    // Run calls below.
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // The messages become the agent's starting conversation. The provider points at the local
  // server, but no answers are queued there, since the scripted runner does the work of the turn.
  std::shared_ptr<agent::Agent> NewAgent(std::vector<provider::Message> messages) {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    return agent::Agent::New(*p, std::make_shared<tool::Registry>(),
                             std::make_shared<agent::Session>(std::move(messages)), nullptr, ao);
  }

  Options Base(std::shared_ptr<agent::Agent> a, bool exclusive) {
    Options o;
    o.runner = runner_;
    o.executor = std::move(a);
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    // Both options are set together or not at all. Without them the controller has no store to
    // read from and builds its projection from the executor's conversation.
    if (exclusive) {
      o.session_service = service_;
      o.exclusive_session = true;
    }
    return o;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the service
  // and the controller that use the files in it.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<scriptRunner> runner_ = std::make_shared<scriptRunner>();
  std::shared_ptr<Controller> c_;
};

TEST(ComposePrefixesTest, TheUsersOwnTextRemains) {
  struct row {
    std::string in, want;
  };
  // The rows cover no prefix, one prefix and two stacked ones. The first row also shows that
  // blanks around the text are trimmed.
  const std::vector<row> rows = {
      {"  plain words ", "plain words"},
      {"<hook-context>\nnote\n</hook-context>\n\nfix it", "fix it"},
      {"<hook-context>a</hook-context>\n\n<active-goal>g</active-goal>\n\nfix it", "fix it"},
  };
  for (const row& r : rows) EXPECT_EQ(StripComposePrefixes(r.in), r.want) << r.in;

  // Both entries go together with the heading and the blank lines between them: only what follows
  // the last known entry is the person's text.
  EXPECT_EQ(StripReferencedContextPrefix("Referenced context:\n\n<file path=\"a.go\">\nx\n</file>\n\n<dir "
                                         "path=\"d\">\ny\n</dir>\n\nexplain a.go"),
            "explain a.go");
  EXPECT_EQ(StripReferencedContextPrefix("Referenced context:\n\n<path-instructions>p</path-instructions>\n\ngo"),
            "go");
  // Other text, and an unknown entry, stay as they are.
  EXPECT_EQ(StripReferencedContextPrefix("  hello "), "  hello ");
  // The heading is still removed in front of an unknown entry, and stripping stops there, so the
  // result begins at that entry.
  EXPECT_EQ(StripReferencedContextPrefix("Referenced context:\n\n<other>x</other>\n\ngo"), "<other>x</other>\n\ngo");
}

// The stages share one controller and build on each other: snapshot of the initial conversation, a
// turn, a new epoch, a ledger failure and the rebind that ends it. Reordering them changes what
// the later checks see.
TEST_F(TranscriptProjectionTest, AMemoryTranscriptShowsTheUsersTextFollowsTurnsAndFailsWithTheLedger) {
  // Both kinds of prefix are stacked here, the hook context before the referenced file, so the
  // record shows the bare request only if both are stripped in that order.
  provider::Message composed = Msg("m_user", "user",
                                   "<hook-context>\nremember the tests\n</hook-context>\n\nReferenced context:\n\n"
                                   "<file path=\"main.go\">\npackage main\n</file>\n\nfix the crash in main.go");
  c_ = Controller::New(
      Base(NewAgent({Msg("m_sys", "system", "S"), composed, Msg("m_ans", "assistant", "done")}), false));

  Result<transcript::Snapshot> first = c_->TranscriptSnapshot(transcript::PageRequest{});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->records.has_value());
  std::vector<std::string> texts;
  for (const transcript::Record& r : *first->records) texts.push_back(r.message.role + ":" + r.message.content);
  // Three messages went in and two records come out: the system message is not part of the
  // transcript.
  EXPECT_EQ(texts, (std::vector<std::string>{"user:fix the crash in main.go", "assistant:done"}));
  // The records come from the conversation alone so far; no envelope has been committed, so
  // nothing is covered.
  EXPECT_EQ(first->covered_through_seq, 0u);
  const std::string epoch = first->identity.runtime_epoch;
  // The length and the alphabet fit 16 bytes in unpadded base32: 128 bits at 5 bits a character,
  // rounded up, make 26 characters.
  ASSERT_EQ(epoch.size(), 26u);
  EXPECT_EQ(epoch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << epoch;

  // A controller that is not bound exclusively cannot be followed.
  auto [follow, follow_err] = c_->TranscriptFollow(Background(), transcript::FollowRequest{});
  EXPECT_EQ(follow_err.Message(), "transcript projection is unavailable");

  // A running turn keeps its epoch; the committed envelopes reach the
  // memory projection.
  std::string during;
  runner_->script = [&](const Context&) -> Error {
    // This epoch must not show in the snapshot taken right after it, because readers of a running
    // turn would otherwise see their runtime change under them.
    c_->BindTranscriptRuntimeEpoch("EPOCHDURINGTURN");
    Result<transcript::Snapshot> s = c_->TranscriptSnapshot(transcript::PageRequest{});
    // A failed snapshot leaves during empty, which the comparison after the run then reports.
    if (s.ok()) during = s->identity.runtime_epoch;
    return Error();
  };
  // Run returns only after the turn has ended, so during is set and the terminal event has been
  // handled by the time it is read.
  ASSERT_FALSE(c_->Run(Background(), "next"));
  EXPECT_EQ(during, epoch);
  Result<transcript::Snapshot> after = c_->TranscriptSnapshot(transcript::PageRequest{});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_GE(after->covered_through_seq, 2u);  // turn_started .. turn_done
  EXPECT_EQ(after->runtime.status, "completed");

  // With no turn running the same call takes effect at once, as the next snapshot shows.
  c_->BindTranscriptRuntimeEpoch("EPOCHAFTERTURN");
  Result<transcript::Snapshot> rebound = c_->TranscriptSnapshot(transcript::PageRequest{});
  ASSERT_TRUE(rebound.ok());
  EXPECT_EQ(rebound->identity.runtime_epoch, "EPOCHAFTERTURN");
  // The ledger still names the finished turn; binding another epoch does not clear it.
  EXPECT_EQ(c_->turnEventLedger().GetRuntimeIdentity().turn_id.empty(), false);

  // Records the failure directly, so no real disk error has to be provoked. From here on the
  // projection must refuse to answer rather than show a state that was not saved.
  c_->failTurnEventLedger(Error::New("disk is gone"));
  Result<transcript::Snapshot> failed = c_->TranscriptSnapshot(transcript::PageRequest{});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Contains(failed.error().Message(), "transcript projection is unavailable")) << failed.error().Message();
  EXPECT_TRUE(Contains(failed.error().Message(), "disk is gone")) << failed.error().Message();
  // The error carries both the class, for callers that test with Is, and the cause in its text,
  // for the person reading it.
  EXPECT_TRUE(Is(failed.error(), kErrTranscriptProjectionUnavailable));
  EXPECT_FALSE(c_->TranscriptContent(transcript::ContentRequest{}).ok());

  // A new binding starts a fresh projection.
  c_->rebindTurnEvents();
  // A rebind clears the recorded ledger failure; without that this read would fail like the one
  // before.
  EXPECT_TRUE(c_->TranscriptSnapshot(transcript::PageRequest{}).ok());
}

TEST_F(TranscriptProjectionTest, AFollowCarriesTheNewestHistoryAndThePositionsOfOlderRecords) {
  // The agent starts with no messages, so whatever the follow returns comes from the session's
  // log.
  c_ = Controller::New(Base(NewAgent({}), true));
  auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  std::shared_ptr<session::Runtime> runtime = service_->Runtime(ref->host_id, ref->session_id);
  ASSERT_TRUE(runtime);

  // Forty messages, so the newest-anchored page of 32 leaves older ones out.
  std::vector<provider::Message> seeded;
  // The ids run from m_100 to m_139. A page of the 32 newest therefore holds m_108 to m_139 and
  // leaves out m_100 to m_107.
  for (int i = 0; i < 40; ++i) {
    seeded.push_back(
        Msg("m_" + std::to_string(100 + i), i % 2 == 0 ? "user" : "assistant", "text " + std::to_string(i)));
  }
  // The messages are recorded from inside a turn, the way an agent records its own.
  runner_->script = [&](const Context& ctx) -> Error { return c_->RecordSessionMessages(ctx, "seed", seeded); };
  ASSERT_FALSE(c_->Run(Background(), "seed"));

  auto [follow, err] = c_->TranscriptFollow(Background(), transcript::FollowRequest{});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(follow.follow.snapshot.has_value());
  ASSERT_TRUE(follow.history.has_value());
  EXPECT_EQ(follow.history->status, "ready");
  ASSERT_EQ(follow.history->messages.size(), 32u);
  EXPECT_EQ(follow.history->messages.back().message_id, "m_139");
  // The follow must not cover more than the log holds durably, or a client could be shown
  // something that a restart loses.
  EXPECT_GE(runtime->Session()->StateSnapshot().durable_sequence, follow.follow.snapshot->covered_through_seq);
  Result<std::string> text = json::Marshal(follow);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(Contains(*text, "\"history\":{")) << text->substr(0, 200);
  // Checks the order of the keys as well: the protocol version comes first in the text.
  EXPECT_TRUE(HasPrefix(*text, "{\"protocolVersion\":2,\"subscription\":")) << text->substr(0, 80);

  // Positions: a record on the page gets none, a record in both lists is
  // located once, an unknown one is skipped, an older one is placed.
  transcript::Snapshot snap;
  // The hand-made snapshot claims the same coverage as the real one, so that it fits the history
  // page it is looked up with.
  snap.covered_through_seq = follow.follow.snapshot->covered_through_seq;
  auto record = [](std::string id) {
    transcript::Record r;
    r.message.message_id = std::move(id);
    return r;
  };
  snap.records = std::vector<transcript::Record>{record("m_139"), record("m_101"), record(""), record("m_nowhere")};
  snap.active_records = std::vector<transcript::Record>{record("m_101"), record("m_100")};
  Result<std::map<std::string, int64_t>> positions =
      currentFollowRecordPositions(Background(), service_, ref->host_id, ref->session_id, snap, *follow.history);
  ASSERT_TRUE(positions.ok()) << positions.error().Message();
  // Of the six entries only m_100 and m_101 count: m_139 is on the page, one id is empty, one is
  // unknown, and m_101 occurs twice.
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_TRUE(positions->contains("m_100"));
  EXPECT_TRUE(positions->contains("m_101"));
  // Positions follow the order of the log, so the message recorded first has the smaller one.
  EXPECT_LT(positions->at("m_100"), positions->at("m_101"));

  // A page of another generation makes the positions unusable.
  session::HistoryWindowPage moved = *follow.history;
  // Any difference in the generation text is enough; the messages on the page stay the same, which
  // shows that the generation alone decides.
  moved.generation += ":other";
  Result<std::map<std::string, int64_t>> changed =
      currentFollowRecordPositions(Background(), service_, ref->host_id, ref->session_id, snap, moved);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(), "transcript history changed while locating active records");

  // The reader over the service and runtime answers like the controller.
  runtimeTranscriptReader reader(service_, runtime);
  auto [again, again_err] = reader.TranscriptFollow(Background(), transcript::FollowRequest{});
  ASSERT_FALSE(again_err) << again_err.Message();
  EXPECT_EQ(again.history->messages.size(), 32u);
  // The controller's own snapshot reads the runtime's projection.
  EXPECT_TRUE(c_->TranscriptSnapshot(transcript::PageRequest{}).ok());
}

}  // namespace
}  // namespace tw::control
