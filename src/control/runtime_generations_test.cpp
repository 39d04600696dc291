// Runtime generations (phase, admission, resume decisions), the hand-over
// of a real job manager's background scope to a replacement controller, and
// the model settings checks.

#include <atomic>

#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "gtest/gtest.h"
#include "jobs/jobs.h"

namespace tw::control {
namespace {

// Drives controllers with real gates, job managers and callbacks. Generations move on by
// publishing to a shared owner. Hand-overs follow one order: reserve, build the successor, commit,
// release, then publish, activate or close. The settings checks read their desired revision from a
// callback that plays back a list. Make builds most of the controllers, and Waiting supplies jobs
// that last until the test lets them go.
jobs::JobFunc Waiting(std::shared_ptr<Notification> release) {
  return [release](const Context& ctx, const jobs::OutputWriter&) {
    (void)release->Wait(ctx);
    // The result of the wait is dropped, so the job reports no error however the wait ended.
    return std::pair<std::string, Error>("", Error());
  };
}

// With no arguments the controller has no background scope and gets a runtime owner of its own.
std::shared_ptr<Controller> Make(std::shared_ptr<jobs::SessionBackgroundScope> scope = nullptr,
                                 std::shared_ptr<extension::RuntimeOwner> owner = nullptr) {
  Options o;
  o.background = std::move(scope);
  o.runtime_owner = std::move(owner);
  return Controller::New(std::move(o));
}

TEST(RuntimeGenerationsTest, PhaseAdmissionAndResume) {
  std::shared_ptr<extension::RuntimeOwner> owner = extension::NewRuntimeOwner();
  std::shared_ptr<Controller> c = Make(nullptr, owner);
  EXPECT_EQ(c->RuntimeOwner(), owner);
  // No generation is set yet, so the phase is Unknown while new work is still admitted.
  EXPECT_EQ(c->RuntimePhase(), "Unknown");
  EXPECT_FALSE(c->rejectDrainingGenerationLocked());

  c->SetRuntimeGeneration(5);
  EXPECT_EQ(c->RuntimeGeneration(), 5u);
  owner->gate->Publish(5);
  EXPECT_EQ(c->RuntimePhase(), "Active");
  EXPECT_FALSE(c->rejectDrainingGenerationLocked());

  // The counter is reached without a controller and may already hold refusals from elsewhere, so
  // the test compares against this reading instead of a fixed number.
  const uint64_t before = extension::Metrics().admit_rejects.load();
  // Publishing 6 on the shared gate is enough to make the controller on 5 drain; nothing is called
  // on the controller itself.
  owner->gate->Publish(6);
  EXPECT_EQ(c->RuntimePhase(), "Draining");
  EXPECT_TRUE(c->rejectDrainingGenerationLocked());
  // Exactly one more: the earlier admitted calls and the phase queries do not count.
  EXPECT_EQ(extension::Metrics().admit_rejects.load(), before + 1);

  // A generation without receipts resumes cleanly; an irreversible effect
  // still allows the resume but not a clean rollback.
  extension::ResumeDecision clean = c->AssessResume();
  EXPECT_TRUE(clean.allow_resume && clean.clean_rollback && !clean.has_irreversible);
  // The exact text also shows that empty notes and blocking lists are left out of the JSON.
  EXPECT_EQ(*json::Marshal(clean), R"({"allowResume":true,"cleanRollback":true,"hasIrreversible":false})");
  extension::EffectReceipt sent;
  sent.id = "message-sent:turn-5-1";
  // Filed under the controller's own generation. AssessResume looks at 5 here although 6 is the
  // published one.
  sent.generation = 5;
  sent.effect_class = extension::EffectClass::kIrreversible;
  owner->receipts->Record(sent);
  extension::ResumeDecision d = c->AssessResume();
  EXPECT_TRUE(d.allow_resume);
  EXPECT_FALSE(d.clean_rollback);
  EXPECT_TRUE(d.has_irreversible);
  EXPECT_EQ(d.notes, (std::vector<std::string>{"irreversible effect message-sent:turn-5-1 cannot be rolled back"}));
  EXPECT_TRUE(d.blocking.empty());
  EXPECT_EQ(c->LastResumeDecision(), d);

  // Without a generation of its own the controller assesses the published one.
  std::shared_ptr<Controller> fresh = Make(nullptr, owner);
  EXPECT_TRUE(fresh->AssessResume().clean_rollback);  // generation 6 has no receipts
  c->Close();
  fresh->Close();
}

// One manager and one scope are shared by the old controller and its successors, as in a real
// hand-over. Tests that keep a successor put it in next_ so that TearDown closes it.
class BackgroundReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = jobs::NewManager(nullptr);
    scope_ = std::make_shared<jobs::SessionBackgroundScope>(manager_);
    // Built before any reservation exists, so this controller does not start as a candidate.
    old_ = Make(scope_);
  }
  void TearDown() override {
    // The successor is closed before its predecessor. A test may have closed old_ already, so
    // Close has to accept a second call.
    for (auto& c : {next_, old_}) {
      if (c) c->Close();
    }
  }
  // Call this after reserving: a controller becomes a candidate only if a replacement is in
  // progress while it is being built.
  std::shared_ptr<Controller> Successor() {
    // The scope is acquired once more for the second controller, since each one gives it back when
    // it is finalised.
    EXPECT_FALSE(scope_->Acquire());
    return Make(scope_);
  }

  std::shared_ptr<jobs::Manager> manager_;
  std::shared_ptr<jobs::SessionBackgroundScope> scope_;
  std::shared_ptr<Controller> old_;
  std::shared_ptr<Controller> next_;
};

TEST_F(BackgroundReplacementTest, AControllerWithoutAScopeReservesNothing) {
  std::shared_ptr<Controller> bare = Make();
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(bare);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.scope);
  // Even a null successor is accepted here, because there is nothing to hand over. With a scope
  // the same call would be refused.
  EXPECT_FALSE(r.commit(nullptr));
  r.release();
  EXPECT_FALSE(Controller::ModelReplacementBlocked(nullptr));
  // With no scope given, the answer comes from the runtime state snapshot, which is idle.
  EXPECT_FALSE(Controller::ModelReplacementBlocked(bare));
  bare->Close();
}

TEST_F(BackgroundReplacementTest, ABlockingJobPreventsTheReplacement) {
  auto release = std::make_shared<Notification>();
  // The empty session id matches a controller that has no session, which is why old_ lists the job
  // as its own.
  std::shared_ptr<jobs::Job> job = manager_->StartForSession("", "task", "watch", Waiting(release));
  ASSERT_EQ(old_->ModelReplacementJobs().size(), 1u);
  EXPECT_TRUE(Controller::ModelReplacementBlocked(old_));
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(old_);
  EXPECT_EQ(r.err.Message(), "runtime-dependent work prevents configuration replacement");
  // The refusal came before the pause, so the manager still admits work.
  EXPECT_FALSE(manager_->ReplacementInProgress());
  release->Notify();
  // Notify only lets the job go on; waiting for Done makes sure it no longer blocks before the
  // check below.
  job->Done()->Wait();
  EXPECT_FALSE(Controller::ModelReplacementBlocked(old_));
}

// Follows the whole success path, checking after each step who owns the pause and who receives
// events.
TEST_F(BackgroundReplacementTest, TheScopeChangesHandsWhenTheSuccessorIsPublished) {
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(old_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.scope, scope_);
  EXPECT_TRUE(manager_->ReplacementInProgress());
  // A second reservation is the job manager's own refusal.
  EXPECT_EQ(Controller::ReserveBackgroundReplacement(old_).err.Message(),
            "background task admission is paused for model configuration replacement");

  // Built while the manager is paused, which is what makes it a candidate.
  next_ = Successor();
  EXPECT_TRUE(next_->isBackgroundCandidate());
  EXPECT_FALSE(next_->receivesBackgroundRuntimeEvents());
  EXPECT_FALSE(old_->receivesBackgroundRuntimeEvents());  // a replacement is in progress

  std::shared_ptr<Controller> stranger = Make();
  // The stranger has no scope, so the commit fails. The reservation survives that, as the commit
  // to next_ right after it shows.
  EXPECT_EQ(r.commit(stranger).Message(), "session factory did not preserve background ownership");
  stranger->Close();
  ASSERT_FALSE(r.commit(next_));
  bool published = false;
  // Staged after the commit and before publication, the window in which the successor still holds
  // its callbacks.
  next_->StageReplacementPublication([&] { published = true; });
  r.release();  // after the commit the successor owns the release
  EXPECT_TRUE(manager_->ReplacementInProgress());

  // Publication has to do all of the success branch: run the staged callback, clear the candidate
  // flag, open the event path and resume admission. The checks below take these one by one.
  next_->PublishBackgroundScope();
  EXPECT_TRUE(published);
  EXPECT_FALSE(next_->isBackgroundCandidate());
  EXPECT_TRUE(next_->receivesBackgroundRuntimeEvents());
  EXPECT_FALSE(manager_->ReplacementInProgress());
}

TEST_F(BackgroundReplacementTest, ActivationFinishesAReservedHandOver) {
  auto release = std::make_shared<Notification>();
  // Started as a session process, not with StartForSession as in the blocking test, so the manager
  // does not report it as blocking and the replacement may go ahead with it running.
  std::shared_ptr<jobs::Job> job = manager_->StartSessionProcess("", "bash", "watch", Waiting(release));
  ASSERT_TRUE(job);
  EXPECT_FALSE(Controller::ModelReplacementBlocked(old_)) << "a session process moves with the session";
  Controller::backgroundReservation r = Controller::ReserveBackgroundReplacement(old_);
  ASSERT_FALSE(r.err) << r.err.Message();
  next_ = Successor();
  ASSERT_FALSE(r.commit(next_));
  r.release();
  // The caller's release after the commit changes nothing, so the pause lasts until activation.
  EXPECT_TRUE(manager_->ReplacementInProgress());

  // Activation alone must finish the staged hand-over; the test makes no separate publish call.
  ASSERT_FALSE(ActivateControllerReplacement(old_, next_));
  EXPECT_FALSE(manager_->ReplacementInProgress()) << "admission resumes";
  EXPECT_FALSE(next_->isBackgroundCandidate());
  EXPECT_TRUE(next_->receivesBackgroundRuntimeEvents());
  // The job is still waiting on its notification, so if it had finished here the hand-over would
  // have stopped it.
  EXPECT_FALSE(job->Finished()) << "the job runs on under the replacement";
  release->Notify();
  job->Done()->Wait();
}

// Make gives a controller with no session bound to it, so the adoption is refused.
TEST(ModelContextTest, AdoptionNeedsAnExclusiveSession) {
  std::shared_ptr<Controller> c = Make();
  EXPECT_FALSE(c->SessionBinding().bound);
  EXPECT_EQ(c->AdoptRebuiltModelContext({}).Message(), "model-context adoption requires an exclusive v3 session");
  c->Close();
}

TEST_F(BackgroundReplacementTest, ADiscardedSuccessorResumesAdmission) {
  // Discarded before the commit: the reserving caller's release resumes.
  Controller::backgroundReservation first = Controller::ReserveBackgroundReplacement(old_);
  ASSERT_FALSE(first.err);
  std::shared_ptr<Controller> dropped = Successor();
  // This successor was never committed, so it holds no release and closing it cannot end the
  // pause. That remains the reservation's duty.
  dropped->Close();
  EXPECT_TRUE(manager_->ReplacementInProgress());
  first.release();
  EXPECT_FALSE(manager_->ReplacementInProgress());

  // Discarded after the commit: its finalisation runs the rollback, then
  // the release.
  Controller::backgroundReservation second = Controller::ReserveBackgroundReplacement(old_);
  ASSERT_FALSE(second.err);
  std::shared_ptr<Controller> committed = Successor();
  ASSERT_FALSE(second.commit(committed));
  std::vector<std::string> order;
  // Records whether the manager was still paused when the rollback ran, which proves the order
  // without staging a second callback.
  committed->StageReplacementRollback(
      [&] { order.push_back(manager_->ReplacementInProgress() ? "rollback-while-paused" : "rollback-after-release"); });
  // After the commit this does nothing, so the pause is still on when the successor closes.
  second.release();
  EXPECT_TRUE(manager_->ReplacementInProgress());
  committed->Close();
  // A single entry also shows that closing ran the rollback exactly once.
  EXPECT_EQ(order, (std::vector<std::string>{"rollback-while-paused"}));
  EXPECT_FALSE(manager_->ReplacementInProgress());

  // A closed controller with a scope counts as blocked.
  old_->Close();
  // Closing gives the scope back, yet the controller remembers that it was given one, so its
  // closed state is still examined and blocks.
  EXPECT_TRUE(Controller::ModelReplacementBlocked(old_));
}

TEST(ModelSettingsTest, ChoicesAreCheckedAgainstTheRuntimeAndTheConfiguration) {
  // The callback returns entry i on read i and stays on the last entry, so a one-element list acts
  // as a fixed configuration and a longer one as a configuration that changes between reads.
  std::vector<std::string> desired = {"rev-2"};
  std::atomic<size_t> reads{0};
  // Captured by reference, as the list and the counter are, so later assignments change what the
  // running controller sees.
  Error continuation;
  Options o;
  o.model_connection_target = "https://api.example.test";
  o.model_settings_revision = "rev-1";
  o.current_model_settings = [&]() -> Result<std::string> {
    const size_t i = reads.fetch_add(1);
    return desired[std::min(i, desired.size() - 1)];
  };
  o.model_continuation = [&] { return continuation; };
  std::shared_ptr<Controller> c = Controller::New(o);
  EXPECT_TRUE(c->TracksModelSettings());
  EXPECT_EQ(c->ModelConnectionTarget(), "https://api.example.test");
  ASSERT_EQ(c->ModelRuntimeIdentity().size(), 26u);
  Controller::modelSettingsState state = c->ModelSettingsState();
  EXPECT_EQ(state.applied, "rev-1");
  EXPECT_EQ(state.desired, "rev-2");

  ModelApplicationChoice choice;
  choice.mode = "applied_once";
  choice.expected_applied_revision = "rev-1";
  choice.expected_desired_revision = "rev-2";
  choice.expected_runtime_identity = c->ModelRuntimeIdentity();
  // The applied rev-1 and the desired rev-2 differ, and that is no obstacle: a choice has to name
  // both correctly, not find them equal.
  EXPECT_FALSE(c->ValidateModelApplicationIdentity(choice));
  EXPECT_FALSE(c->ValidateModelApplicationChoice(choice));

  ModelApplicationChoice other = choice;
  // Everything else in the choice still matches, so the refusal can only come from the mode.
  other.mode = "desired";
  EXPECT_EQ(c->ValidateModelApplicationChoice(other).Message(), "unsupported model application choice");
  other = choice;
  other.expected_runtime_identity = "X";
  EXPECT_EQ(c->ValidateModelApplicationChoice(other).Message(),
            "model configuration or runtime changed; review the current settings");

  // The choice itself stays valid, so validation gets as far as the continuation and fails there.
  continuation = Error::New("provider key missing");
  Error unusable = c->ValidateModelApplicationChoice(choice);
  // Both parts of the joined error must survive: the sentinel for code to match, the cause for a
  // person to read.
  EXPECT_TRUE(Is(unusable, kErrCurrentConfigurationUnusable));
  EXPECT_TRUE(Contains(unusable.Message(), "provider key missing")) << unusable.Message();
  // Cleared so that the next case gets past the continuation to the second read.
  continuation = Error();

  // The configuration changes between the two reads of the desired revision.
  reads.store(0);
  desired = {"rev-2", "rev-3"};
  EXPECT_EQ(c->ValidateModelApplicationChoice(choice).Message(),
            "model configuration or runtime changed; review the current settings");
  c->Close();

  // With no callbacks at all, the continuation check refuses, while the settings state is simply
  // empty and carries no error.
  std::shared_ptr<Controller> blind = Controller::New(Options{});
  EXPECT_FALSE(blind->TracksModelSettings());
  EXPECT_EQ(blind->ValidateModelContinuation().Message(), "runtime cannot verify the current configuration");
  Controller::modelSettingsState none = blind->ModelSettingsState();
  EXPECT_TRUE(none.applied.empty() && none.desired.empty() && !none.err);
  blind->Close();
}

// Each row sets the three inputs and lists the actions in their exact order. The first row turns
// everything on to show that applying overrides the rest.
TEST(ModelSettingsTest, AvailableActions) {
  struct row {
    bool applying, blockers, can_use;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {true, true, true, {}},
      {false, false, false, {"retry"}},
      {false, true, false, {"retry", "view_blockers", "stop_selected"}},
      {false, true, true, {"retry", "view_blockers", "stop_selected", "applied_once"}},
      {false, false, true, {"retry", "applied_once"}},
  };
  for (const row& r : rows) {
    ModelApplicationDetails d;
    d.applying = r.applying;
    // One job is enough, since only whether the list is empty matters to the actions.
    if (r.blockers) d.blocking_jobs.push_back(jobs::View{"job-1", "task", "watch", "running", 1});
    d.can_use_applied = r.can_use;
    // Filled beforehand to show that the list is rebuilt rather than added to, also when applying
    // returns early.
    d.available_actions = {"stale"};
    d.SetAvailableActions();
    EXPECT_EQ(d.available_actions, r.want);
    json::Writer w;
    WriteJson(w, d);
    // Applying gives an empty list, never a missing one.
    EXPECT_TRUE(Contains(w.str(), "\"availableActions\":[")) << w.str();
  }
}

}  // namespace
}  // namespace tw::control
