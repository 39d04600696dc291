// The durable inbox of a session against the real session store and inbox
// store in a temporary state home: follow-ups queued during a turn run
// afterwards one at a time in order, a paused inbox runs none, a repeated
// key adds nothing, the queue operations and their outcomes, steering that
// no turn takes coming back as a follow-up, dispatch refusals and their
// retries, a controller killed while an item runs, and many threads
// enqueueing, editing and cancelling at once.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "sessioninbox/store.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using tw::testing::Eventually;

// A turn runner that records its inputs and, while holding is on, waits in
// every turn until it is released (or the turn is cancelled).
class gatedRunner : public agent::Runner {
 public:
  // Records the input before any waiting, so a test that has seen WaitActive succeed will also
  // find the text in Inputs. The cancel of a context does not notify cv_, so the wait wakes every
  // 2 ms to look at ctx.Err() again; with a plain wait a cancelled turn would hang while holding
  // is on.
  Error Run(const Context& ctx, std::string_view input) override {
    std::unique_lock lock(mu_);
    inputs_.emplace_back(input);
    ++active_;
    // Raised under the same lock as active_, so two overlapping turns cannot slip past it: a
    // second Run entering before the first has left makes this 2 and keeps it there.
    max_active_ = std::max(max_active_, active_);
    cv_.notify_all();
    while (holding_ && releases_ == 0 && !ctx.Err()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    if (releases_ > 0) --releases_;
    --active_;
    cv_.notify_all();
    // A cancelled turn reports an error, yet its input stays in inputs_. Tests that cancel
    // therefore still expect the text of the cancelled turn.
    return ctx.Err() ? Error::New("turn cancelled") : Error();
  }
  // Turning holding off frees the waiting turn and lets later ones pass straight through; turning
  // it on affects turns already running only if they are still inside the wait loop.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    holding_ = on;
    cv_.notify_all();
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  // Returns at once if a turn is already inside Run, and false after 60 seconds without one. It
  // does not tell which turn is active, so the runner should be idle before the turn one wants to
  // wait for is started.
  bool WaitActive() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return active_ > 0; });
  }
  // Returns a copy taken under the lock, in the order the turns started, so callers can compare it
  // while further turns run.
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> inputs_;
  bool holding_ = false;
  int releases_ = 0;
  int active_ = 0;
  int max_active_ = 0;
};

// Gives all three texts the same value, so a test can recognise the item by whichever text reaches
// the runner. An empty key or source is what tests pass when neither matters.
InboxRequest Followup(std::string text, std::string key = "", std::string source = "") {
  InboxRequest r;
  r.Display = text;
  r.Raw = text;
  // The move has to come after the two copies above; earlier it would leave Display or Raw with a
  // moved-from string.
  r.Submit = std::move(text);
  r.Idempotency = std::move(key);
  r.Source = std::move(source);
  return r;
}

// Both pointers are null when the service could not be created, so callers check c before using
// either.
struct inboxSession {
  std::shared_ptr<session::Service> service;
  std::shared_ptr<Controller> c;
};

// Builds a controller over the store at root without binding a session; the caller does that with
// BindFreshSession or OpenSession, or leaves it to the first enqueue. Opening the same root a
// second time, as the crash test does, reaches the sessions an earlier process left there. A
// failed service creation is reported as empty handles rather than an error.
inboxSession Open(const std::string& root, std::shared_ptr<agent::Runner> runner, event::SinkPtr sink) {
  inboxSession s;
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  if (!svc.ok()) return s;
  s.service = *svc;
  Options o;
  o.sink = std::move(sink);
  o.runner = std::move(runner);
  // The agent has no provider, so it could not answer a prompt; the turns of these tests go to the
  // runner set above.
  o.executor =
      agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, {});
  o.session_service = s.service;
  o.exclusive_session = true;
  s.c = Controller::New(o);
  return s;
}

class InboxDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Open(home_.Join("sessions"), runner_, rec_);
    ASSERT_NE(s_.c, nullptr);
    // The inbox belongs to a session, so one is bound before the test body starts. This also gives
    // SessionRoute a value that tests can pass back.
    auto ref = s_.c->BindFreshSession(Background(), "");
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    c_ = s_.c;
  }
  void TearDown() override {
    // The order matters: holding is lifted first so that a turn still waiting can end, then the
    // controller is closed and its dispatch work awaited, and only then is the service under it
    // shut down.
    runner_->Hold(false);
    c_->Close();
    c_->WaitInboxDispatchIdleForTest();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call here and in the
    // tests below means that the call succeeded.
    EXPECT_FALSE(s_.service->Shutdown(Background()));
  }
  // Starts a user turn that waits until released; returns once it runs.
  std::thread HeldTurn(std::string text) {
    // Holding goes on before the thread starts; the other way round the turn could finish before
    // WaitActive looked. The caller must join the returned thread, and first either call
    // Hold(false) or cancel the turn, or the join blocks.
    runner_->Hold(true);
    // The text is captured by copy because the thread outlives this function and its parameter.
    std::thread t([this, text] { (void)c_->Run(Background(), text); });
    EXPECT_TRUE(runner_->WaitActive());
    return t;
  }
  size_t Items() { return c_->InboxSnapshot().items.size(); }

  // Declared first and so destroyed last: the controller, the service and the runner are gone
  // before the directory holding their files is.
  tw::testing::TempHome home_;
  std::shared_ptr<gatedRunner> runner_ = std::make_shared<gatedRunner>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  inboxSession s_;
  std::shared_ptr<Controller> c_;
};

// The held turn keeps the three items in the queue, which makes the count of 3 below exact instead
// of a race with the dispatcher. Once released, the runner must have seen 1 direct input and 3
// queued ones.
TEST_F(InboxDispatchTest, FollowupsQueuedDuringATurnRunAfterwardsInOrderOneAtATime) {
  std::thread turn = HeldTurn("first");
  for (std::string t : {"a", "b", "c"}) {
    auto r = c_->TryEnqueueFollowup(Followup(t));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->disposition, "queued_followup");
    EXPECT_FALSE(r->idempotent);
  }
  EXPECT_EQ(Items(), 3u);
  runner_->Hold(false);
  turn.join();
  // Waits for both conditions, since the last input is recorded at the start of its turn, which
  // may be before its item has left the queue.
  ASSERT_TRUE(Eventually([&] { return runner_->Inputs().size() == 4 && Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"first", "a", "b", "c"}));
  EXPECT_EQ(runner_->MaxActive(), 1);
}

TEST_F(InboxDispatchTest, AnIdleControllerDispatchesAtOnceAndAPausedInboxRunsNone) {
  ASSERT_FALSE(c_->SetInboxPaused(true));
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("one")).ok());
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("two")).ok());
  // An explicit wake, so that the empty input list below is due to the pause and not merely to
  // nobody having asked for a dispatch.
  c_->NotifyInboxRuntimeReady();
  // Without waiting for the dispatcher to settle, the check for no inputs could pass just because
  // it came too early.
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_TRUE(runner_->Inputs().empty());
  EXPECT_EQ(Items(), 2u);
  // Lifting the pause is enough to start the queue; no separate notification follows.
  ASSERT_FALSE(c_->SetInboxPaused(false));
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("three")).ok());
  ASSERT_TRUE(Eventually([&] { return runner_->Inputs().size() == 3; }));
}

TEST_F(InboxDispatchTest, ARepeatedKeyAnswersTheFirstReceiptAndAddsNothing) {
  // Pausing keeps the first item in the queue while its key is repeated, so the count of 1 below
  // shows that nothing was added.
  ASSERT_FALSE(c_->SetInboxPaused(true));
  auto first = c_->EnqueueInbox(Followup("same", "key-1"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The key is shared between the two ways of enqueueing: an item taken in by EnqueueInbox is
  // found again by TryEnqueueFollowup.
  auto again = c_->TryEnqueueFollowup(Followup("same", "key-1"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->item_id, first->item_id);
  EXPECT_EQ(Items(), 1u);

  const std::string route = c_->SessionRoute();
  auto found = c_->LookupInboxReceiptForSession(route, "key-1");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->second);
  EXPECT_EQ(found->first.item_id, first->item_id);
  // An unknown key is not an error: the lookup succeeds and its second value is false. The empty
  // route is accepted here, whereas InboxQueue answers session_changed for an empty path.
  auto missing = c_->LookupInboxReceiptForSession("", "key-2");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->second);
  // The key exists, but the route names another session, so the lookup fails instead of answering
  // found or not found.
  auto foreign = c_->LookupInboxReceiptForSession("session-id:other", "key-1");
  EXPECT_TRUE(Is(foreign.error(), kErrInboxSessionChanged));
  InboxRequest elsewhere = Followup("x");
  elsewhere.ExpectedSessionPath = "session-id:other";
  EXPECT_EQ(c_->TryEnqueueFollowup(elsewhere).error().Message(), "inbox session changed before submission");
  // The body is judged after blanks are ignored, so two spaces count as empty.
  EXPECT_EQ(c_->TryEnqueueFollowup(Followup("  ")).error().Message(), "inbox item body is empty");
}

TEST_F(InboxDispatchTest, QueueOperationsEditMoveDeleteAndRetry) {
  ASSERT_FALSE(c_->SetInboxPaused(true));
  auto a = c_->EnqueueInbox(Followup("alpha"));
  auto b = c_->EnqueueInbox(Followup("beta"));
  ASSERT_TRUE(a.ok() && b.ok());

  // The new submit text is the first non-blank text; blank texts take it.
  auto meta = c_->UpdateInboxItem(a->item_id, "", "", "  gamma  ");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  auto read = c_->ReadInboxItem(a->item_id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->second.submit_text, "gamma");
  EXPECT_EQ(read->second.display_text, "gamma");
  EXPECT_EQ(read->second.raw_text, "gamma");
  EXPECT_EQ(c_->UpdateInboxItem(a->item_id, "", "", " ").error().Message(), "inbox item body is empty");

  InboxRequest team = Followup("deliver");
  // One invocation makes the item structured, and plain text edits of such an item are refused,
  // even with three non-blank texts.
  team.Invocations.push_back({"lead", "team", 0});
  auto t = c_->EnqueueInbox(team);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(Is(c_->UpdateInboxItem(t->item_id, "x", "x", "x").error(), kErrInboxStructuredEdit));

  // Index 0 is the front of the queue, so beta now stands before the item that was enqueued first.
  // The order of the final inputs depends on this move.
  ASSERT_FALSE(c_->MoveInboxItem(b->item_id, 0));
  EXPECT_EQ(c_->InboxSnapshot().items.front().id, b->item_id);
  EXPECT_FALSE(c_->DeleteInboxItem(t->item_id));
  EXPECT_FALSE(c_->DeleteInboxItem(t->item_id));  // already gone: success
  EXPECT_FALSE(c_->DeleteInboxItem("no-such-item"));
  // The item is still waiting to run, and retry does not apply to that state. The crash test shows
  // the state where it does.
  EXPECT_TRUE(Is(c_->RetryInboxItem(a->item_id), sessioninbox::kErrStateNotAllowed));

  ASSERT_FALSE(c_->SetInboxPaused(false));
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  // The inputs reflect all the operations at once: beta first because of the move, gamma in place
  // of alpha because of the edit, and nothing from the deleted item.
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(InboxDispatchTest, InboxQueueAnswersOutcomesAndReasons) {
  ASSERT_FALSE(c_->SetInboxPaused(true));
  auto a = c_->EnqueueInbox(Followup("alpha"));
  auto b = c_->EnqueueInbox(Followup("beta"));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string route = c_->SessionRoute();

  auto read = c_->InboxQueue(route, {.kind = "read", .itemId = a->item_id});
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_TRUE(read->edit);
  EXPECT_EQ(read->edit->text, "alpha");
  // Taken before any edit, so the table can use it twice: once while it is current and once when
  // it is stale.
  const std::string version = read->edit->contentVersion;

  // A row with a non-empty error expects the call itself to fail, and its outcome and reason are
  // then not looked at. Otherwise the call must succeed and carry exactly that outcome and reason,
  // since a conflict or a missing item is an answer and not an error.
  struct row {
    InboxQueueRequest req;
    std::string path;
    std::string outcome;
    std::string reason;
    std::string error;
  };
  // The rows run in order against one inbox and build on each other. The first edit is applied and
  // changes the content version, so the second edit with the same version gets content_changed.
  // The move with revision 1 is refused as order_changed because the queue has moved on from that
  // revision.
  const std::vector<row> rows = {
      {{.kind = "snapshot"}, route, "unchanged", "", ""},
      {{.kind = "snapshot"}, "", "unavailable", "session_changed", ""},
      {{.kind = "delete", .itemId = a->item_id}, "session-id:other", "unavailable", "session_changed", ""},
      {{.kind = "edit", .itemId = a->item_id, .text = "alpha 2", .contentVersion = version}, route, "applied", "", ""},
      {{.kind = "edit", .itemId = a->item_id, .text = "alpha 3", .contentVersion = version},
       route,
       "conflict",
       "content_changed",
       ""},
      {{.kind = "move", .itemId = b->item_id, .beforeItemId = a->item_id, .revision = 1},
       route,
       "conflict",
       "order_changed",
       ""},
      {{.kind = "move", .itemId = b->item_id, .beforeItemId = "gone", .revision = 0},
       route,
       "conflict",
       "anchor_missing",
       ""},
      {{.kind = "delete", .itemId = "gone"}, route, "unavailable", "item_missing", ""},
      {{.kind = "retry", .itemId = a->item_id}, route, "unavailable", "item_not_pending", ""},
      {{.kind = "steer", .itemId = a->item_id}, route, "", "", "turnId is required"},
      {{.kind = "enqueue_steer", .text = "x", .turnId = "t"}, route, "", "", "turnId and idempotencyKey are required"},
      {{.kind = "frobnicate"}, route, "", "", "unknown inbox queue operation \"frobnicate\""},
      {{.kind = "pause", .paused = true}, route, "applied", "", ""},
  };
  for (const row& r : rows) {
    InboxQueueRequest req = r.req;
    // The revision changes with the operations before this row, so the table cannot hold the right
    // number. It is filled in here because a stale revision would be answered with order_changed
    // before the missing anchor could show.
    if (req.kind == "move" && r.reason == "anchor_missing") req.revision = c_->InboxSnapshot().revision;
    auto got = c_->InboxQueue(r.path, req);
    if (!r.error.empty()) {
      EXPECT_EQ(got.error().Message(), r.error) << req.kind;
      continue;
    }
    ASSERT_TRUE(got.ok()) << req.kind << ": " << got.error().Message();
    EXPECT_EQ(got->outcome, r.outcome) << req.kind << " " << r.reason;
    EXPECT_EQ(got->reason, r.reason) << req.kind << " " << r.reason;
  }
  // The text is that of the applied edit, which shows that the conflicting one left the item
  // untouched.
  auto edited = c_->ReadInboxItem(a->item_id);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->second.submit_text, "alpha 2");

  // Read immediately before the move so that it is current; the same move with an old revision was
  // refused in the table above.
  const int64_t revision = c_->InboxSnapshot().revision;
  auto moved =
      c_->InboxQueue(route, {.kind = "move", .itemId = b->item_id, .beforeItemId = a->item_id, .revision = revision});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->outcome, "applied");
  ASSERT_EQ(moved->snapshot.items.size(), 2u);
  EXPECT_EQ(moved->snapshot.items.front().id, b->item_id);
  EXPECT_TRUE(runner_->Inputs().empty());  // paused throughout
}

TEST_F(InboxDispatchTest, CancelDiscardsTheListedItemsOfItsOwnerAndTheRestRun) {
  std::thread turn = HeldTurn("running");
  auto mine = c_->TryEnqueueFollowup(Followup("mine", "", "desktop"));
  auto other = c_->TryEnqueueFollowup(Followup("other", "", "bot"));
  auto kept = c_->TryEnqueueFollowup(Followup("kept", "", "desktop"));
  ASSERT_TRUE(mine.ok() && other.ok() && kept.ok());
  // Cancels the running turn and discards only those listed items whose source is the given owner.
  // Of the two listed here, mine has the source desktop and goes, while other has the source bot
  // and stays; kept has the right source but is not listed.
  auto result = c_->CancelWithInboxItemsResult({mine->item_id, other->item_id}, "desktop");
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->DiscardedItemIDs, std::vector<std::string>{mine->item_id});
  EXPECT_EQ(result->Warning, "");
  // Joined while holding is still on, so it is the cancel that ends the turn and not a release. A
  // follow-up started in the meantime waits until holding is lifted on the next line.
  turn.join();
  runner_->Hold(false);
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"running", "other", "kept"}));
  // Cancelling must not leave the inbox paused, or the remaining items would never have run.
  EXPECT_FALSE(c_->InboxSnapshot().paused);
}

TEST_F(InboxDispatchTest, SteeringNoTurnTakesComesBackAsAFollowup) {
  // No turn is running, so there is nothing to steer and the text is refused.
  EXPECT_FALSE(c_->TrySteer("now"));
  EXPECT_EQ(c_->TrySteerInboxItemForTurn(" ", "x").error().Message(), "turnId is required");

  ASSERT_FALSE(c_->SetInboxPaused(true));
  // A paused inbox does not reject the steer: it is stored as a follow-up, and the receipt says
  // that the queue is paused so that the caller can tell the user.
  auto paused = c_->TryEnqueueAndSteer(Followup("while paused"));
  ASSERT_TRUE(paused.ok()) << paused.error().Message();
  EXPECT_EQ(paused->disposition, "queued_followup");
  EXPECT_TRUE(paused->paused);
  auto item = c_->ReadInboxItem(paused->item_id);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->first.intent, "followup");

  // The runner here is no agent run: the steer is refused and queued.
  std::thread turn = HeldTurn("running");
  // Resumed while the turn is still held, so the items queue up behind it. This leaves exactly
  // three in the queue by the time the notice has been handled.
  ASSERT_FALSE(c_->SetInboxPaused(false));
  auto refused = c_->TryEnqueueAndSteer(Followup("refused steer"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->disposition, "queued_followup");

  // Guidance the turn did not apply is handed back to the inbox.
  event::Event notice;
  notice.kind = event::Kind::kNotice;
  notice.code = "unapplied_steer";
  // Wraps the guidance in the notice's text. The controller has to get the bare words out again,
  // as the final inputs contain only "late guidance".
  notice.text = agent::UnappliedSteerNotice("late guidance");
  // Emitted through the controller's own sink and not directly into the recorder, because the
  // controller must see the notice to put its text back into the inbox.
  c_->Sink()->Emit(notice);
  ASSERT_TRUE(Eventually([&] { return Items() == 3; }));
  runner_->Hold(false);
  turn.join();
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"running", "while paused", "refused steer", "late guidance"}));
}

TEST_F(InboxDispatchTest, DispatchRefusalsAreRetriedAndNeverDropTheItem) {
  // The counters are atomic because the hook need not run on the thread that reads them.
  std::atomic<int> calls{0};
  std::atomic<int> fail_first{2};
  std::atomic<int> releases{0};
  c_->SetBeforeInboxDispatch([&](Controller&) -> Result<std::function<void()>> {
    ++calls;
    // fetch_sub returns the value before the subtraction: the calls see 2, 1 and 0, so the first
    // two are refused and the third goes through. That gives the 3 calls and the 1 release
    // expected below.
    if (fail_first.fetch_sub(1) > 0) return Error::New("runtime busy");
    // The function handed back on success is called when the dispatch is done with the runtime.
    // Refused attempts hand back none, so the count of releases stays at 1 for three calls.
    return std::function<void()>([&] { ++releases; });
  });
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("retried")).ok());
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(runner_->Inputs(), std::vector<std::string>{"retried"});

  // Not published: no retry; the runtime's readiness dispatches it.
  calls = 0;
  std::atomic<bool> published{false};
  c_->SetBeforeInboxDispatch([&](Controller&) -> Result<std::function<void()>> {
    ++calls;
    // This particular error stops the dispatcher after a single attempt, where the ordinary error
    // above made it try again.
    if (!published) return kErrInboxRuntimeNotPublished;
    // An empty function is a valid success: the dispatch proceeds and there is nothing to release.
    return std::function<void()>();
  });
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("waits")).ok());
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Items(), 1u);
  // Set before the notification; in the other order the hook could refuse once more, and nothing
  // would wake the queue afterwards.
  published = true;
  c_->NotifyInboxRuntimeReady();
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();

  // Retries that run out leave the item queued for the next wake.
  calls = 0;
  std::atomic<bool> broken{true};
  c_->SetBeforeInboxDispatch([&](Controller&) -> Result<std::function<void()>> {
    ++calls;
    if (broken) return Error::New("still broken");
    return std::function<void()>();
  });
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("kept")).ok());
  // Four calls are the first attempt and three retries. The count is checked again once the
  // dispatcher is idle, to show that no fifth follows.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 4; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(Items(), 1u);
  broken = false;
  // The inbox is not paused here, but clearing the pause still wakes the dispatcher, which is what
  // gets the kept item going.
  ASSERT_FALSE(c_->SetInboxPaused(false));
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"retried", "waits", "kept"}));
}

TEST_F(InboxDispatchTest, RunInboxTurnAndTrySubmitInboxItem) {
  ASSERT_FALSE(c_->SetInboxPaused(true));
  auto a = c_->EnqueueInbox(Followup("direct"));
  auto b = c_->EnqueueInbox(Followup("submitted"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(c_->SetInboxPaused(false));
  // Resuming dispatched the queue already; run what is left by hand.
  c_->WaitInboxDispatchIdleForTest();
  // Both items have already run and been removed, so asking for one by its id reports that it is
  // not found instead of running it twice.
  EXPECT_TRUE(Is(c_->RunInboxTurn(Background(), a->item_id), sessioninbox::kErrItemNotFound));
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"direct", "submitted"}));

  // Intake without a wake leaves an unpaused item queued until asked.
  auto d = c_->EnqueueInbox(Followup("by hand"));
  ASSERT_TRUE(d.ok());
  // Runs the item's turn before returning, so the input can be checked on the next line without
  // waiting.
  EXPECT_FALSE(c_->RunInboxTurn(Background(), d->item_id));
  EXPECT_EQ(runner_->Inputs().back(), "by hand");
  c_->WaitInboxDispatchIdleForTest();
  auto e = c_->EnqueueInbox(Followup("submitted by hand"));
  ASSERT_TRUE(e.ok());
  // Hands the item to the dispatcher and answers with its receipt; unlike RunInboxTurn it is
  // followed by a wait for the queue to empty.
  auto r = c_->TrySubmitInboxItem(e->item_id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->item_id, e->item_id);
  ASSERT_TRUE(Eventually([&] { return Items() == 0; }));
  c_->WaitInboxDispatchIdleForTest();
  EXPECT_EQ(runner_->Inputs().back(), "submitted by hand");
  EXPECT_TRUE(Is(c_->RunInboxTurn(Background(), e->item_id), sessioninbox::kErrItemNotFound));
}

// Every input the controller answers in place starts no turn, also when
// it comes from the inbox; its outcome is a notice.
TEST_F(InboxDispatchTest, CommandsAnsweredInPlaceStartNoTurn) {
  struct row {
    std::string input;
    std::string notice;  // empty: any notice
  };
  const std::vector<row> rows = {
      {"/tree", ""},
      {"/rewind", "usage: /rewind [turn] [code|conversation|both]"},
      {"/rewind soon", "usage: /rewind [turn] [code|conversation|both]"},
      {"/branch 0", "usage: /branch [turn] [name]"},
      {"/switch nowhere", ""},
      // Without a memory set the note goes nowhere.
      {"# use tabs", "remembered \xe2\x86\x92 "},
      {"/remember", "nothing to remember"},
      {"/remember the port is 8080", "remembered \xe2\x86\x92 "},
      {"/goal pause", "no running goal to pause"},
      {"/compact", "/compact is not available in this build yet"},
      {"/reload", "/reload is not available in this build yet"},
      {"/context", "/context is not available in this build yet"},
      {"/effort high", "/effort is not available in this build yet"},
      {"/plan-exec", "/plan-exec is not available in this build yet"},
      {"/docs", ""},
      {"/hooks", ""},
  };
  for (const row& r : rows) {
    // Only events after this index are examined. Otherwise the usage notice of the first /rewind
    // row would also satisfy the second one.
    const size_t before = rec_->Events().size();
    auto q = c_->TryEnqueueFollowup(Followup(r.input));
    ASSERT_TRUE(q.ok()) << r.input;
    ASSERT_TRUE(Eventually([&] { return Items() == 0; })) << r.input;
    c_->WaitInboxDispatchIdleForTest();
    std::vector<std::string> notices;
    std::vector<event::Event> events = rec_->Events();
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == event::Kind::kNotice) notices.push_back(events[i].text);
    }
    ASSERT_FALSE(notices.empty()) << r.input;
    if (!r.notice.empty()) {
      // Compares the whole text of a notice, not a part of it, and accepts it at any position
      // among the notices of this row.
      EXPECT_NE(std::find(notices.begin(), notices.end(), r.notice), notices.end()) << r.input << ": " << notices[0];
    }
  }
  EXPECT_TRUE(runner_->Inputs().empty());
  // True means that the input was dealt with as a command, false that it still needs a turn. The
  // slash must open the input: "hello /tree" is an ordinary prompt.
  EXPECT_TRUE(c_->submitCommandOrTurnReady(Background(), "/tree"));
  EXPECT_FALSE(c_->submitCommandOrTurnReady(Background(), "hello /tree"));

  // "/new" replaces the session; its inbox is the new session's.
  const std::string route = c_->SessionRoute();
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("/new")).ok());
  ASSERT_TRUE(Eventually([&] { return c_->SessionRoute() != route; }));
  c_->WaitInboxDispatchIdleForTest();
  bool told = false;
  // The whole record is searched because the notice may come before or after the change of route
  // that was waited for above.
  for (const event::Event& e : rec_->Events()) told = told || e.text == "new session";
  EXPECT_TRUE(told);
  EXPECT_TRUE(runner_->Inputs().empty());
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("in the new session")).ok());
  // One input in all: none of the commands above reached the runner, and the new session's inbox
  // dispatches without being resumed first.
  ASSERT_TRUE(Eventually([&] { return runner_->Inputs().size() == 1; }));
}

// Closing the controller while an item's turn runs cancels the turn; the
// item is acknowledged before the inbox closes, so it does not come back.
TEST_F(InboxDispatchTest, AnItemWhoseTurnEndsAtCloseIsAcknowledged) {
  runner_->Hold(true);
  ASSERT_TRUE(c_->TryEnqueueFollowup(Followup("at close")).ok());
  ASSERT_TRUE(runner_->WaitActive());
  // The route and the session reference are read while the controller is still open, as they are
  // needed below to find the inbox on disk.
  const std::string route = c_->SessionRoute();
  auto [ref, bound] = c_->SessionRef();
  ASSERT_TRUE(bound);
  // Holding stays on, so the turn can end only by the cancel that closing brings. TearDown closes
  // the same controller again, so a second Close has to be harmless.
  c_->Close();
  c_->WaitInboxDispatchIdleForTest();
  auto dir = s_.service->SessionDir(Background(), ref.host_id, ref.session_id);
  ASSERT_TRUE(dir.ok());
  // Opens the stored inbox directly, under the same route, to check what a later controller would
  // find there and not what this one remembers.
  auto store = sessioninbox::Store::OpenAt(route, *dir + "/inbox", 0, 0, 0);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_TRUE((*store)->Snapshot().items.empty());
  (*store)->Close();
  EXPECT_EQ(runner_->Inputs(), std::vector<std::string>{"at close"});
}

// Eight threads enqueue, edit, move, delete and cancel while the queue
// drains: every item that was not removed runs exactly once.
TEST_F(InboxDispatchTest, ConcurrentIntakeEditsAndCancelsLoseNothingAndRunNothingTwice) {
  // 8 threads with 6 texts each make 48 distinct texts, 12 for each of the four cases below.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  std::mutex mu;
  std::set<std::string> removed;  // texts whose items were deleted or discarded
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique to the thread and the step, so a text identifies its item later on. The edit
        // below writes the same text back for that reason.
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = c_->TryEnqueueFollowup(Followup(text, "", "desktop"));
        // A refused enqueue is not forgiven: its text is not in removed, so the final loop misses
        // it among the inputs and fails.
        if (!r.ok()) continue;
        // The sum shifts the cases between threads, so different operations meet at the same time.
        // Thread 1 at step 2 gives 3 and moves its item, while thread 2 at step 2 gives 0 and
        // edits.
        switch ((t + i) % 4) {
          case 0: {
            // Edited while it may be running: either the edit lands (and the
            // new text runs) or the item is no longer pending.
            (void)c_->UpdateInboxItem(r->item_id, "", "", text);
            break;
          }
          case 1: {
            // Deleting an item that is already gone also succeeds, so a text can be in removed
            // although it ran. The final loop therefore asks nothing about removed texts beyond
            // not running twice.
            if (!c_->DeleteInboxItem(r->item_id)) {
              std::lock_guard lock(mu);
              removed.insert(text);
            }
            break;
          }
          case 2: {
            auto res = c_->CancelWithInboxItemsResult({r->item_id}, "desktop");
            // The call can succeed without discarding anything, for instance when the item has
            // already run. Only a discarded item is noted; any other must turn up among the
            // inputs.
            if (res.ok() && !res->DiscardedItemIDs.empty()) {
              std::lock_guard lock(mu);
              removed.insert(text);
            }
            break;
          }
          default:
            (void)c_->MoveInboxItem(r->item_id, 0);
            (void)c_->InboxSnapshot();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Gives the queue one more wake after all threads are done, and makes sure that it is not paused
  // while the test waits for it to drain.
  ASSERT_FALSE(c_->SetInboxPaused(false));
  ASSERT_TRUE(Eventually([&] {
    sessioninbox::InboxSnapshot s = c_->InboxSnapshot();
    return s.items.empty();
  })) << c_->InboxSnapshot().items.size();
  c_->WaitInboxDispatchIdleForTest();
  std::vector<std::string> ran = runner_->Inputs();
  std::multiset<std::string> counted(ran.begin(), ran.end());
  // Goes over everything that ran, removed or not, to find a text that ran twice; the loop below
  // finds those that never ran.
  for (const std::string& text : ran) EXPECT_EQ(counted.count(text), 1u) << text;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
      const bool was_removed = removed.count(text) > 0;
      // A deleted item may have run before its delete came (the delete of
      // a running item finds it gone); one never both stays and vanishes.
      if (!was_removed) {
        EXPECT_EQ(counted.count(text), 1u) << text;
      }
    }
  }
  EXPECT_EQ(runner_->MaxActive(), 1);
}

// Does not use the fixture, since that binds a session in SetUp and this test needs a controller
// without one.
TEST(InboxIntakeTest, AControllerWithoutASessionBindsOneFirstAndAClosedOneRefuses) {
  tw::testing::TempHome home;
  auto runner = std::make_shared<gatedRunner>();
  inboxSession s = Open(home.Join("sessions"), runner, nullptr);
  ASSERT_NE(s.c, nullptr);
  EXPECT_EQ(s.c->SessionRoute(), "");
  auto r = s.c->TryEnqueueFollowup(Followup("first words"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The route is no longer empty, so the enqueue itself bound a session before storing the item.
  EXPECT_NE(s.c->SessionRoute(), "");
  ASSERT_TRUE(Eventually([&] { return runner->Inputs().size() == 1; }));
  s.c->Close();
  s.c->WaitInboxDispatchIdleForTest();
  EXPECT_FALSE(s.c->TryEnqueueFollowup(Followup("after close")).ok());
  // A closed controller can still be asked for its snapshot and answers with an empty one.
  EXPECT_TRUE(s.c->InboxSnapshot().items.empty());
  EXPECT_FALSE(s.service->Shutdown(Background()));
}

// ---- the real agent on the scripted provider

// The front end's sink that also shows the queue.
class queueSink final : public event::Sink, public InboxChangeSink {
 public:
  void Emit(event::Event e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Size and revision are appended under one lock, so equal positions in the two vectors belong to
  // the same change.
  void InboxChanged(const sessioninbox::InboxSnapshot& snapshot) override {
    std::lock_guard lock(mu_);
    sizes_.push_back(snapshot.items.size());
    revisions_.push_back(snapshot.revision);
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<int64_t> Revisions() {
    std::lock_guard lock(mu_);
    return revisions_;
  }
  std::vector<event::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
  std::vector<size_t> sizes_;
  std::vector<int64_t> revisions_;
};

TEST(InboxAgentTest, AnItemSteeredIntoTheRunningTurnIsAppliedAndAcknowledged) {
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("s")));
  ASSERT_TRUE(svc.ok());
  auto provider = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(provider.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  auto sink = std::make_shared<queueSink>();
  Options o;
  // Passed as an ordinary event sink and registered nowhere else; the controller itself has to
  // recognise that it also takes queue changes.
  o.sink = sink;
  // No runner is set in these options, so the turns go to this agent, which can take steering
  // while it runs, unlike the test runner above.
  o.executor =
      agent::Agent::New(*provider, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  o.model_ref = "acme/m";
  o.system_prompt = "S";
  o.session_service = *svc;
  o.exclusive_session = true;
  auto c = Controller::New(o);
  ASSERT_TRUE(c->BindFreshSession(Background(), "").ok());

  // The first answer holds its stream open until released.
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("working")}),
                                             tw::testing::StreamEnd::kHold));
  // The answer to the second request, which the agent makes only because the guidance arrived
  // during the first.
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("steered"), "[DONE]"})));
  std::thread turn([&] { (void)c->Run(Background(), "start"); });
  // Once the server has the first request, the turn is surely under way. Steering earlier could
  // find no turn and come back as a follow-up.
  ASSERT_TRUE(server.WaitForRequests(1));
  auto r = c->TryEnqueueAndSteer(Followup("use the staging database"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->disposition, "steer_accepted");
  // An accepted item stays in the inbox in this state until the turn has taken its text, so it is
  // not lost if the turn never gets that far.
  EXPECT_EQ(c->InboxSnapshot().items.at(0).state, "steer_accepted");
  server.ReleaseHeld();
  turn.join();
  ASSERT_TRUE(Eventually([&] { return c->InboxSnapshot().items.empty(); }));
  // Guards the index 1 in the next statement.
  ASSERT_GE(server.request_count(), 2u);
  const std::string second = server.requests()[1].body;
  EXPECT_NE(second.find("use the staging database"), std::string::npos);
  // The front end saw the queue change: one item, then none.
  ASSERT_TRUE(Eventually([&] {
    // The sink is told of changes asynchronously, so an empty snapshot does not yet mean that the
    // sink has heard of it.
    std::vector<size_t> sizes = sink->Sizes();
    return !sizes.empty() && sizes.back() == 0;
  }));
  const std::vector<size_t> sizes = sink->Sizes();
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 1u), sizes.end());
  c->Close();
  c->WaitInboxDispatchIdleForTest();
  server.Stop();
  EXPECT_FALSE((*svc)->Shutdown(Background()));
}

// The store tells each change on a task of its own, in no fixed order; the
// front end still sees the queue only move forward and ends on its last
// state.
TEST(InboxAgentTest, TheFrontEndNeverSeesAnOlderQueueAfterANewerOneAndEndsOnTheLast) {
  tw::testing::TempHome home;
  auto sink = std::make_shared<queueSink>();
  inboxSession s = Open(home.Join("sessions"), std::make_shared<gatedRunner>(), sink);
  ASSERT_NE(s.c, nullptr);
  ASSERT_TRUE(s.c->BindFreshSession(Background(), "").ok());
  // With the queue paused no item is dispatched, so the threads below are the only ones that
  // change it and the count of 40 is exact.
  ASSERT_FALSE(s.c->SetInboxPaused(true));
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  // Starts one thread per writer number and returns after all have ended, so the body may refer to
  // local variables of the test.
  auto together = [&](const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(body, w);
    for (std::thread& t : threads) t.join();
  };
  together([&](int w) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(s.c->TryEnqueueFollowup(Followup("item " + std::to_string(w) + "/" + std::to_string(i))).ok());
    }
  });
  const sessioninbox::InboxSnapshot full = s.c->InboxSnapshot();
  ASSERT_EQ(full.items.size(), static_cast<size_t>(kWriters * kEach));
  together([&](int w) {
    // Each writer takes every fourth item from its own number on: writer 1 deletes the indexes 1,
    // 5, 9 up to 37. No item is deleted by two threads and none is left out.
    for (size_t i = static_cast<size_t>(w); i < full.items.size(); i += kWriters) {
      EXPECT_FALSE(s.c->DeleteInboxItem(full.items[i].id));
    }
  });
  const sessioninbox::InboxSnapshot last = s.c->InboxSnapshot();
  ASSERT_TRUE(last.items.empty());
  ASSERT_TRUE(Eventually([&] {
    std::vector<int64_t> revisions = sink->Revisions();
    // Waits for the very last revision and not just for an empty queue, so that no notification
    // still to come is missed in the checks below.
    return !revisions.empty() && revisions.back() == last.revision;
  }));
  const std::vector<int64_t> revisions = sink->Revisions();
  // Sorted allows the same revision twice in a row but no step back, and it does not ask that each
  // revision is shown.
  EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()))
      << "revisions seen: " << ::testing::PrintToString(revisions);
  EXPECT_EQ(sink->Sizes().back(), 0u);
  s.c->Close();
  s.c->WaitInboxDispatchIdleForTest();
  EXPECT_FALSE(s.service->Shutdown(Background()));
}

// ---- a controller killed while an item runs

// A runner whose first turn tells the parent and then never returns.
class stuckRunner : public agent::Runner {
 public:
  // Signals from inside the turn, so the parent kills the process only when an item is really in
  // flight. The context is ignored: nothing but the kill ends this turn.
  Error Run(const Context&, std::string_view) override {
    tw::testing::SignalReady();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

// args: store root, file for the session id.
TW_TEST_HELPER(InboxItemRunsWhenKilled) {
  inboxSession s = Open(args.at(0), std::make_shared<stuckRunner>(), nullptr);
  // Each step that can fail has its own exit code, 10 to 14, which tells the parent's test log how
  // far the child came.
  if (!s.c) return 10;
  auto ref = s.c->BindFreshSession(Background(), "");
  if (!ref.ok()) return 11;
  {
    // The enclosing block closes the file before the queue is started. A kill discards what a
    // stream still buffers, so an id not yet written out would be lost.
    std::ofstream out(args.at(1));
    out << ref->session_id;
  }
  // Paused until all three items are stored; otherwise the first would start at once and the kill
  // could come before the others were enqueued.
  if (s.c->SetInboxPaused(true)) return 12;
  for (std::string t : {"first", "second", "third"}) {
    if (!s.c->TryEnqueueFollowup(Followup(t)).ok()) return 13;
  }
  // This starts the first item, whose turn gives the ready signal; the other two wait behind it.
  if (s.c->SetInboxPaused(false)) return 14;
  // Keeps the process alive for the kill; returning would end it in an orderly way, which is not
  // the case under test.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(InboxCrashTest, AKilledControllersInFlightItemIsRecoveredPausedAndEveryItemRunsOnce) {
  tw::testing::TempHome home;
  const std::string root = home.Join("sessions");
  const std::string id_file = home.Join("session-id");
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("InboxItemRunsWhenKilled", {root, id_file});
  ASSERT_TRUE(child.WaitReady(std::chrono::seconds(120)));
  child.Kill(SIGKILL);
  // Makes sure that the child died from the signal and did not leave earlier with one of its exit
  // codes. Waiting also means that the process is gone before its store is opened again.
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  std::string id;
  std::ifstream(id_file) >> id;
  ASSERT_FALSE(id.empty());

  auto runner = std::make_shared<gatedRunner>();
  auto rec = std::make_shared<event::testing::Recorder>();
  inboxSession s = Open(root, runner, rec);
  ASSERT_NE(s.c, nullptr);
  // The host name must be the one Open gives its service, as the session was stored under it.
  auto opened = s.c->OpenSession(Background(), {"local", id});
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  bool told = false;
  for (const event::Event& e : rec->Events()) {
    told =
        told || e.text == "Recovered 3 pending instruction(s). Inbox is paused — review with /queue before resuming.";
  }
  EXPECT_TRUE(told);
  sessioninbox::InboxSnapshot snap = s.c->InboxSnapshot();
  ASSERT_EQ(snap.items.size(), 3u);
  EXPECT_TRUE(snap.paused);
  // The turn had started but its end was never recorded, so the item is neither pending nor done,
  // and it is not sent again without being asked for.
  EXPECT_EQ(snap.items[0].state, "uncertain");
  s.c->WaitInboxDispatchIdleForTest();
  // Checked after the dispatcher is idle: opening the session must not run anything by itself.
  EXPECT_TRUE(runner->Inputs().empty());

  // The person reviews the queue: the interrupted item is sent again and
  // the queue resumed.
  ASSERT_FALSE(s.c->RetryInboxItem(snap.items[0].id));
  ASSERT_FALSE(s.c->SetInboxPaused(false));
  ASSERT_TRUE(Eventually([&] { return s.c->InboxSnapshot().items.empty(); }));
  s.c->WaitInboxDispatchIdleForTest();
  // The retried item keeps its place at the front, and the new runner sees each text once.
  EXPECT_EQ(runner->Inputs(), (std::vector<std::string>{"first", "second", "third"}));
  s.c->Close();
  s.c->WaitInboxDispatchIdleForTest();
  EXPECT_FALSE(s.service->Shutdown(Background()));
}

}  // namespace
}  // namespace tw::control
