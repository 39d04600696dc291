// Session maintenance against a real session service in a temporary home:
// the person's compaction as one reported operation (one id, revisions
// rising by one, one terminal status, every report in the session log),
// its refusals beside a turn, its cancellation, the summaries at a turn's
// boundary and the "/context" report. The agent talks to the scripted SSE
// server.

#include <thread>

#include "agent/agent.h"
#include "base/strings.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = agent::NewMessageID();
  return m;
}

// A turn runner that waits until its turn is cancelled.
class blockingRunner : public agent::Runner {
 public:
  // Signals started_ first, so a test can wait until the turn is really under way, then blocks.
  // Notifying release_ ends the turn without an error; the end of its context gives "turn
  // cancelled".
  Error Run(const Context& ctx, std::string_view) override {
    started_.Notify();
    return release_.Wait(ctx) ? Error::New("turn cancelled") : Error();
  }
  Notification started_;
  Notification release_;
};

// Joins a real session service, an agent and a controller around a scripted model server. SetUp
// creates only the service; each test calls Make to build the rest with the history and window it
// needs, then reads the outcome back through the recorder or the session log.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  // The order matters. Closing the controller comes before the join, so a call still blocked on
  // turn_ can end, and the join comes before the service shuts down, so no operation is left using
  // it. The thread must be joined in any case, because destroying a joinable std::thread
  // terminates the program.
  void TearDown() override {
    if (c_) c_->Close();
    if (turn_.joinable()) turn_.join();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }
  // A controller over an agent whose conversation holds `turns` exchanges.
  void Make(int turns, int64_t window = 100000, std::shared_ptr<agent::Runner> runner = nullptr) {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    std::vector<provider::Message> history{Msg("system", "S")};
    for (int i = 0; i < turns; ++i) {
      // 400 filler characters per message give the history some bulk: six turns make twelve
      // messages of more than 400 characters each.
      history.push_back(Msg("user", "question " + std::to_string(i) + " " + std::string(400, 'q')));
      history.push_back(Msg("assistant", "answer " + std::to_string(i) + " " + std::string(400, 'a')));
    }
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    ao.context_window = window;
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    // Without a runner the agent both runs turns and does maintenance. A test's own runner
    // replaces only the turns; the executor remains the agent, so Compact still gets as far as
    // admission.
    o.runner = runner ? runner : agent_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    c_ = Controller::New(o);
    auto ref = c_->BindFreshSession(Background(), "");
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
    // The earlier exchanges, after the binding gave the agent the session's
    // own conversation.
    history.erase(history.begin());
    // With zero turns only the system message was in the list, so after the erase there is nothing
    // to add and the conversation stays as the binding left it.
    if (!history.empty()) agent_->Session()->AddBatch(history);
  }
  // Collects copies of the operation reports in recorded order, skipping other event kinds such as
  // notices.
  std::vector<event::SessionOperationInfo> Reports() const {
    std::vector<event::SessionOperationInfo> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kSessionOperation && e.session_operation) out.push_back(*e.session_operation);
    }
    return out;
  }
  // The operation ids of the session log's commits.
  std::vector<std::string> CommitIDs() {
    // Opens the session by its reference and reads its log from the start, up to 1000 commits.
    // This looks at what the service stored, not at what the sink was told.
    std::vector<std::string> out;
    auto b = service_->Open(Background(), ref_.host_id, ref_.session_id);
    EXPECT_TRUE(b.ok());
    if (!b.ok()) return out;
    auto page = (*b)->Runtime()->Session()->Read(Background(), 0, 1000);
    // Released before the page is checked, so a failed read does not leave the binding held.
    EXPECT_FALSE((*b)->Release(Background()));
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    for (const session::Commit& c : page->commits) out.push_back(c.operation_id);
    return out;
  }
  // One operation's reports: one id, revisions 1, 2, ... in order, exactly
  // one terminal report and it is the last.
  void ExpectOneOperation(const std::vector<event::SessionOperationInfo>& r, const std::string& kind) {
    // Checks the shape shared by every operation whatever its outcome. The last report's status is
    // not examined here, since it differs by test and each one checks it itself.
    ASSERT_FALSE(r.empty());
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].operation_id, r[0].operation_id);
      // Index 0 must carry revision 1; a gap or a repeat anywhere shifts the numbers and fails.
      EXPECT_EQ(r[i].operation_revision, i + 1);
      EXPECT_EQ(r[i].kind, kind);
    }
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      EXPECT_TRUE(r[i].status == "running" || r[i].status == "finalizing") << r[i].status;
    }
  }

  testing::TempDir home_;
  testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
  // Runs a test's blocking call. As a member of the fixture it can still be joined in TearDown
  // when a failed ASSERT leaves the test early.
  std::thread turn_;
};

// The full success path: "starting", "running", "finalizing" and "completed" under revisions 1 to
// 4, with the result saved between the last two.
TEST_F(MaintenanceTest, ACompactionIsOneOperationWithEveryReportDurable) {
  Make(6);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("The user asked six questions."), "[DONE]"})));
  Error err = c_->Compact(Background(), "keep the numbers");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(c_->MaintenanceRunning());
  const std::vector<event::SessionOperationInfo> r = Reports();
  ExpectOneOperation(r, "compact");
  const event::SessionOperationInfo& last = r.back();
  EXPECT_EQ(last.status, "completed");
  EXPECT_TRUE(last.applied);
  // The summary in the report comes from the model's scripted reply, which shows that the new text
  // was picked up after the body ran.
  EXPECT_TRUE(Contains(last.summary, "six questions")) << last.summary;
  EXPECT_GT(last.input_tokens, 0);
  ASSERT_GE(server_.request_count(), 1u);
  // The person's instructions must reach the summary request itself.
  EXPECT_TRUE(Contains(server_.requests()[0].body, "keep the numbers"));
  // Every report is in the log under its own revision.
  const std::vector<std::string> ids = CommitIDs();
  for (const event::SessionOperationInfo& i : r) {
    // The commit id joins the operation id and the revision, for example
    // "session-maintenance:op-…:2" for the "running" report, so the reports of one operation are
    // separate commits.
    const std::string want = "session-maintenance:" + i.operation_id + ":" + std::to_string(i.operation_revision);
    EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << want;
  }
}

TEST_F(MaintenanceTest, NothingToCompactIsANoop) {
  // No exchanges are added, so there is nothing to summarise. The operation is admitted and
  // reported all the same.
  Make(0);
  Error err = c_->Compact(Background(), "");
  const std::vector<event::SessionOperationInfo> r = Reports();
  ExpectOneOperation(r, "compact");
  if (err) {
    // A summariser that refuses an empty history fails the operation.
    EXPECT_EQ(r.back().status, "failed");
    EXPECT_EQ(r.back().detail, err.Message());
  } else {
    EXPECT_EQ(r.back().status, "noop");
    EXPECT_EQ(r.back().error_code, "no_history");
  }
  // Whichever way it ends, an empty history must not cost a model request.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MaintenanceTest, AFailedSummaryReportsTheSummarisersError) {
  Make(6);
  // Set as the default reply, not queued, so the outcome does not hang on how many requests the
  // compaction makes.
  server_.SetDefaultResponse(tw::testing::JsonResponse(400, R"({"error":{"message":"context too long"}})"));
  Error err = c_->Compact(Background(), "");
  ASSERT_TRUE(err);
  const std::vector<event::SessionOperationInfo> r = Reports();
  ExpectOneOperation(r, "compact");
  EXPECT_EQ(r.back().status, "failed");
  EXPECT_EQ(r.back().error_code, "summary_failed");
  // The report carries the same text that the caller gets back; the error is not wrapped on this
  // path.
  EXPECT_EQ(r.back().detail, err.Message());
  EXPECT_FALSE(c_->MaintenanceRunning());
  // The session stays usable: another operation is admitted.
  server_.SetDefaultResponse(StreamResponse(Sse({tw::testing::ChatAnswer("Summary."), "[DONE]"})));
  // A failed operation must give its slot back and must not put the session into recovery. The
  // history is still there, so this second compaction has work to do and succeeds.
  EXPECT_FALSE(c_->Compact(Background(), ""));
}

TEST_F(MaintenanceTest, CancelStopsTheRunningCompactionFirst) {
  Make(6);
  // The held stream keeps the compaction waiting inside its body, which gives the test time to act
  // on a running operation.
  server_.Enqueue(StreamResponse(Sse({}), testing::StreamEnd::kHold));
  Error err;
  turn_ = std::thread([&] { err = c_->Compact(Background(), ""); });
  // A request at the server proves that the body has started, so the "starting" and "running"
  // reports have already been sent.
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(c_->MaintenanceRunning());
  // Read before the cancel, because the id is empty again once the operation has finished.
  const std::string id = c_->MaintenanceOperationID();
  EXPECT_FALSE(id.empty());
  // No turn beside the maintenance.
  EXPECT_TRUE(Is(c_->Run(Background(), "hello"), kErrTurnAlreadyRunning));
  // The general cancel has to reach maintenance too, although no turn is running.
  c_->Cancel();
  turn_.join();
  EXPECT_TRUE(err);
  const std::vector<event::SessionOperationInfo> r = Reports();
  ExpectOneOperation(r, "compact");
  EXPECT_EQ(r.back().operation_id, id);
  // "cancelled" and not "partially_completed": no summary arrived, so the projection version and
  // the summary still match the baseline.
  EXPECT_EQ(r.back().status, "cancelled");
  EXPECT_FALSE(c_->MaintenanceRunning());
}

// Looks at the runtime state twice: while the stream is held, when it must describe the operation,
// and after the cancel, when no trace of it may remain.
TEST_F(MaintenanceTest, TheRuntimeStateShowsTheRunningOperation) {
  Make(6);
  server_.Enqueue(StreamResponse(Sse({}), testing::StreamEnd::kHold));
  Error err;
  turn_ = std::thread([&] { err = c_->Compact(Background(), ""); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  const std::string id = c_->MaintenanceOperationID();
  event::RuntimeStateSnapshot s = c_->RuntimeStateSnapshot();
  EXPECT_EQ(s.phase, "executing");
  EXPECT_EQ(s.activity, "compacting");
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.cancellable);
  // No cancel has been requested yet, which is also why the maintenance activity further down is
  // "running" and not "cancelling".
  EXPECT_FALSE(s.cancel_requested);
  ASSERT_TRUE(s.maintenance);
  EXPECT_EQ(s.maintenance->operation_id, id);
  EXPECT_EQ(s.maintenance->kind, "compact");
  EXPECT_EQ(s.maintenance->activity, "running");
  EXPECT_EQ(s.maintenance->status, "running");
  // "starting" took revision 1 and "running" took 2; the state shows the latest report.
  EXPECT_EQ(s.maintenance->operation_revision, 2u);
  EXPECT_EQ(s.maintenance->runtime_epoch, c_->PromptRuntimeEpoch());
  c_->Cancel();
  turn_.join();
  EXPECT_TRUE(err);
  s = c_->RuntimeStateSnapshot();
  EXPECT_EQ(s.phase, "idle");
  EXPECT_FALSE(s.running);
  // The maintenance part disappears with the slot; the last report does not linger in the state.
  EXPECT_FALSE(s.maintenance);
  EXPECT_TRUE(s.activity.empty());
}

// Covers the path where even the terminal report cannot be stored. The front end must still hear
// of it, through the sink behind the ledger, and the session must refuse further work.
TEST_F(MaintenanceTest, AnUnsavableReportLeavesTheSessionRequiringRecovery) {
  Make(6);
  server_.Enqueue(StreamResponse(Sse({}), testing::StreamEnd::kHold));
  Error err;
  turn_ = std::thread([&] { err = c_->Compact(Background(), ""); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  // The session goes away under the running operation: its last report
  // cannot be made durable.
  ASSERT_FALSE(c_->ReleaseSessionRuntimeBinding());
  // Only now may the body return. Releasing the stream before the binding is gone could let the
  // terminal report be stored normally.
  server_.ReleaseHeld();
  turn_.join();
  ASSERT_TRUE(err);
  const std::vector<event::SessionOperationInfo> r = Reports();
  ASSERT_GE(r.size(), 2u);
  const event::SessionOperationInfo& last = r.back();
  EXPECT_EQ(last.operation_id, r.front().operation_id);
  EXPECT_EQ(last.status, "recovery_required");
  // Tells this case apart from "save_failed", where the result could not be saved but the report
  // itself could still be sent.
  EXPECT_EQ(last.error_code, "operation_persist_failed");
  EXPECT_FALSE(last.detail.empty());
  EXPECT_EQ(c_->Phase(), "recovery_required");
  // Recovery blocks new work through the phase, not by keeping the slot, so the operation itself
  // is over.
  EXPECT_FALSE(c_->MaintenanceRunning());
  // Nothing more is admitted until the session is recovered.
  Error again = c_->Compact(Background(), "");
  // The refusal comes from the recovery phase, so its text differs from the one for an operation
  // that is already running.
  EXPECT_EQ(again.Message(),
            "session recovery is required before another turn can start: session maintenance requires recovery");
}

TEST_F(MaintenanceTest, MaintenanceIsRefusedWhileATurnRuns) {
  auto runner = std::make_shared<blockingRunner>();
  // The blocking runner takes the turn while the agent stays idle as the executor, so the refusal
  // can only come from the admission check.
  Make(2, 100000, runner);
  turn_ = std::thread([&] { (void)c_->Run(Background(), "work"); });
  // Compact must not be tried before the turn has begun, or it could be admitted. The wait is
  // bounded so that a turn that does not start fails the test instead of hanging it.
  ASSERT_TRUE(runner->started_.WaitFor(std::chrono::seconds(30)));
  Error err = c_->Compact(Background(), "");
  EXPECT_EQ(err.Message(), "turn already running: session maintenance is already running");
  // The error must also match the one used for turns, so callers can treat both kinds of busy
  // session alike.
  EXPECT_TRUE(Is(err, kErrTurnAlreadyRunning));
  // Refused before a run is published, so not even a "starting" report exists.
  EXPECT_TRUE(Reports().empty());
  runner->release_.Notify();
  turn_.join();
}

TEST_F(MaintenanceTest, SummariesNeedAnExecutorAndAKnownBoundary) {
  // A controller without options has no executor, and that check comes before the turn is looked
  // up.
  auto bare = std::make_shared<Controller>(nullptr);
  EXPECT_EQ(bare->SummarizeFrom(Background(), 1).Message(), "checkpoints unavailable");
  Make(2);
  EXPECT_EQ(c_->SummarizeUpTo(Background(), 7).Message(), "summarize unavailable for turn 7 (resumed session)");
  EXPECT_EQ(c_->SummarizeFrom(Background(), 7).Message(), "summarize unavailable for turn 7 (resumed session)");
  // Both summaries fail while resolving the turn, before an operation id is made.
  EXPECT_TRUE(Reports().empty());
  // Each refusal is also a warning for the person.
  int warnings = 0;
  for (const event::Event& e : rec_->Events())
    if (e.kind == event::Kind::kNotice && e.level == event::kLevelWarning &&
        e.text == "summarize unavailable for turn 7 (resumed session)")
      warnings++;
  // One warning for each of the two calls on c_. The bare controller's refusal has a different
  // text and does not count.
  EXPECT_EQ(warnings, 2);
}

TEST_F(MaintenanceTest, TheContextReport) {
  auto bare = std::make_shared<Controller>(nullptr);
  EXPECT_EQ(bare->ContextReport(), std::make_pair(std::string("context: unavailable"), std::string()));

  // A window of 0 turns maintenance off and selects the short report of two lines.
  Make(3, 0);
  auto [off_title, off_body] = c_->ContextReport();
  EXPECT_EQ(off_title, "context: maintenance disabled (context_window = 0)");
  std::vector<std::string> off = Split(off_body, "\n");
  ASSERT_EQ(off.size(), 2u) << off_body;
  // "latest prompt" has 13 characters, so five spaces fill the column and the value starts at
  // index 18. It is 0 because no model request has been made.
  EXPECT_TRUE(HasPrefix(off[0], "latest prompt     0")) << off[0];
  EXPECT_TRUE(HasPrefix(off[1], "canonical         ")) << off[1];

  // Make replaces c_, and TearDown closes only the controller found there at the end, so the first
  // one is closed here.
  c_->Close();
  Make(30, 128000);
  auto [title, body] = c_->ContextReport();
  EXPECT_TRUE(HasPrefix(title, "context ")) << title;
  EXPECT_TRUE(Contains(title, " / 128,000 (")) << title;
  EXPECT_TRUE(Contains(title, ") · next: ")) << title;
  std::vector<std::string> labels;
  for (const std::string& l : Split(body, "\n")) {
    // Guards the index below: a line of 18 characters or fewer would have no value to look at.
    ASSERT_GT(l.size(), 18u) << l;
    EXPECT_NE(l[18], ' ') << l;  // the label column is 18 wide
    labels.emplace_back(TrimSpace(l.substr(0, 18)));
  }
  const std::vector<std::string> want{"window",     "latest prompt",    "canonical", "model-visible",
                                      "thresholds", "last maintenance", "cache"};
  // Compares the whole list, so the order of the lines is checked too, and a "blocked" line would
  // fail the test.
  EXPECT_EQ(labels, want) << body;
  // The latest prompt is still 0, which makes its share of the 128000 window 0%.
  EXPECT_TRUE(Contains(body, "(0% of window)")) << body;
  EXPECT_TRUE(Contains(body, "none this session")) << body;
  EXPECT_TRUE(Contains(body, "snip ")) << body;
}

}  // namespace
}  // namespace tw::control
