/*
 * Runs the self-update transaction against real files in a temporary home, with a fake clock,
 * launcher and rename hook, so that crashes and races can be staged exactly. A typical test
 * prepares a hand-off, imitates the swapping process up to a chosen step, then calls rollback,
 * reconciliation, health confirmation or cancellation. It judges the outcome by what is left on
 * disk: the marker, the backup, the staging directory and the bundle at the target. The two
 * bundles differ in content, so reading a plist or comparing tree digests shows which one is
 * installed. Test hooks are process-wide, so the fixture sets them up and takes them down around
 * every test.
 */
#include "repair/update/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "repair/identity.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::repair::update {
namespace {

namespace fs = std::filesystem;

// A fake installation: an "*.app" tree that holds the running executable, a
// staged new version under the system temporary directory, and the
// injected launcher and clock.
class UpdateTransactionTest : public ::testing::Test {
 protected:
  // TMPDIR points into the temporary home, so the staging directory counts as lying under the
  // system temporary directory, which preparation requires.
  UpdateTransactionTest() : tmpdir_("TMPDIR", home_.Join("tmp")) {
    target_ = home_.Join("Applications/Tarnwick.app");
    // The backup path must be the target plus this suffix; MarkerFormatAndPaths shows another
    // suffix being refused.
    backup_ = target_ + std::string(kUpdateBackupSuffix);
    staging_ = home_.Join("tmp/tarnwick-mac-update-x1");
    app_ = staging_ + "/Tarnwick.app";
    home_.WriteFile("Applications/Tarnwick.app/Contents/Info.plist", "old plist");
    home_.WriteFile("Applications/Tarnwick.app/Contents/MacOS/tarnwick-desktop", "old binary", 0755);
    home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/Info.plist", "new plist");
    home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/MacOS/tarnwick-desktop", "new binary", 0755);
    // The module keeps a pointer to this member, so the destructor has to withdraw it.
    internal::SetClockForTest(&clock_);
    const std::string exe = target_ + "/Contents/MacOS/tarnwick-desktop";
    // The executable lies inside the target bundle, which makes markers for this target belong to
    // the running installation. ForeignMarkerIsQuarantined relies on that by naming a different
    // target.
    internal::SetLauncherForTest([exe] { return Result<std::string>(exe); });
  }
  // The destructor body runs before the members are destroyed, so the clock pointer is dropped
  // while the clock still exists. The rename hook is reset here too, because a failed fatal
  // assertion can leave a test before its own reset.
  ~UpdateTransactionTest() override {
    internal::SetClockForTest(nullptr);
    internal::SetLauncherForTest(nullptr);
    repair::internal::SetRenameNoReplaceForTest(nullptr);
  }

  // Uses EXPECT because gtest's fatal assertions need a function returning void. On failure the
  // caller gets an empty record and the test carries on, already marked as failed.
  UpdateTransaction Prepare() {
    Result<UpdateTransaction> r =
        PrepareAppBundleUpdateHandoff("1.0.0", "2.0.0", target_, backup_, 4242, app_, staging_);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : UpdateTransaction{};
  }

  // What the hand-off process does once it holds the claim: the installed
  // bundle becomes the backup and a verified copy of the staged one is
  // published. Stops after `steps` of the three moves (a crash).
  void Swap(const UpdateTransaction& r, int steps = 3) {
    // The claim must match version, creation time and identity. Its locks stay held across all the
    // moves below, as they would in the hand-off process.
    Result<UpdateClaim> claim = ClaimPendingAppBundleUpdateHandoffExact(
        r.to_version, r.created_at, pendingUpdateTransactionID(r), kRepairLockTimeout);
    // A fatal assertion here returns from Swap only, not from the test that called it.
    ASSERT_TRUE(claim.ok()) << claim.error().Message();
    if (steps >= 1) {
      // An Error that is set converts to true, so ASSERT_FALSE on a call returning Error means the
      // call succeeded.
      ASSERT_FALSE(renameRepairNodeNoReplace(target_, backup_));
    }
    const std::string copy = target_ + ".incoming";
    // The copy is made beside the target so that publishing it is a single rename. With two steps
    // it stays behind under the ".incoming" name, and the staged bundle is untouched either way.
    if (steps >= 2) fs::copy(app_, copy, fs::copy_options::recursive);
    if (steps >= 3) {
      ASSERT_FALSE(renameRepairNodeNoReplace(copy, target_));
      // The published bundle is checked while the claim is still held, before another process
      // could take the locks.
      ASSERT_FALSE(VerifyAppBundleUpdateHandoffTarget(&claim->record));
    }
    claim->release();
    // Releasing twice is deliberate: the second call must have no effect.
    claim->release();
  }

  // Dereferences the result unchecked, so the path must exist. The value is comparable with the
  // tree identities stored in the record, such as backup_tree_id.
  std::string Digest(const std::string& path) { return *repairPlanTreeContentStateID(path); }

  // Declared before tmpdir_ because members are initialised in declaration order and tmpdir_ is
  // built from a path inside this home.
  tw::testing::TempHome home_;
  tw::testing::ScopedEnv tmpdir_;
  FakeClock clock_;
  std::string target_, backup_, staging_, app_;
};

TEST_F(UpdateTransactionTest, DebrisIsQuarantinedOncePerName) {
  const std::string marker = PendingUpdatePath();
  const std::string stamp_name = marker + ".unusable-20231114T221320Z";
  int i = 0;
  // Three ways to be undecodable: truncated JSON, valid JSON that is not an object, and a field of
  // the wrong type.
  for (const char* debris : {"{", "null", "{\"schemaVersion\":\"one\"}"}) {
    SCOPED_TRACE(debris);
    home_.WriteFile(*RelPath(home_.path(), marker), debris, 0600);
    Result<pendingUpdateClassification> c = classifyPendingUpdate();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->cls, PendingUpdateClass::kDebris);
    ASSERT_FALSE(ensureNoPendingUpdate());
    // The clock stands still, so all three rounds want the same stamped name. Round 0 gets it
    // bare, round 1 gets "-1" and round 2 gets "-2"; nothing quarantined earlier is overwritten.
    const std::string want = i == 0 ? stamp_name : stamp_name + "-" + std::to_string(i);
    EXPECT_EQ(home_.ReadFile(*RelPath(home_.path(), want)), debris);
    EXPECT_FALSE(PendingUpdateExists());
    ++i;
  }
}

TEST_F(UpdateTransactionTest, ValidLookingMarkerOfAnotherKindBlocks) {
  UpdateTransaction r = Prepare();
  // The marker is created exclusively, so the prepared one has to be cancelled before a modified
  // record can be written.
  ASSERT_TRUE(CancelPendingAppBundleUpdateHandoffExact(&r, kRepairLockTimeout).ok());
  r.target_kind = "zip";
  ASSERT_FALSE(writePendingUpdate(&r));
  Result<UpdateTransaction> again =
      PrepareAppBundleUpdateHandoff("1.0.0", "2.0.0", target_, backup_, 4242, app_, staging_);
  // This marker decodes but fails validation. Unlike debris it is not moved aside: preparation
  // stops with an error and leaves it in place.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "prepare update: validate pending transaction: pending update target kind is invalid");
  EXPECT_TRUE(PendingUpdateExists());
}

TEST_F(UpdateTransactionTest, MarkerFormatAndPaths) {
  UpdateTransaction r = Prepare();
  EXPECT_EQ(r.platform, std::string(kUpdatePlatform));
  EXPECT_EQ(r.created_at, "2023-11-14T22:13:20Z");
  struct stat st{};
  ASSERT_EQ(::stat(PendingUpdatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = home_.ReadFile(*RelPath(home_.path(), PendingUpdatePath()));
  // Pins the two-space indentation and the field order at the start of the file; rfind with
  // position 0 works as a starts-with test.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"fromVersion\": \"1.0.0\",", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  // The defaulted equality compares every field, so this is a full round trip through the JSON.
  EXPECT_EQ(*ReadPendingUpdate(), r);
  // A second preparation is refused while the first is pending.
  Result<UpdateTransaction> second =
      PrepareAppBundleUpdateHandoff("1.0.0", "2.0.0", target_, backup_, 4242, app_, staging_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "prepare update: a pending update already exists");

  Result<UpdateTransaction> bad = PrepareAppBundleUpdateHandoff("1", "2", target_, target_ + ".bak", 1, app_, staging_);
  // The first marker is still pending here, yet the error is about the paths, so the path check
  // comes before the check for a pending update.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "prepare update: invalid macOS bundle paths");

  // Surrounding blanks and one leading v of either case are ignored. An empty version equals
  // nothing, not even another empty one, and "vv1.2.3" loses only one v, leaving "v1.2.3".
  EXPECT_TRUE(UpdateVersionsEqual(" 1.0 ", "v1.0"));
  EXPECT_TRUE(UpdateVersionsEqual("V1.2.3", "1.2.3"));
  EXPECT_FALSE(UpdateVersionsEqual("", ""));
  EXPECT_FALSE(UpdateVersionsEqual("vv1.2.3", "1.2.3"));
}

TEST_F(UpdateTransactionTest, HealthyUpdateRemovesMarkerAndBackup) {
  UpdateTransaction r = Prepare();
  Swap(r);
  EXPECT_EQ(MarkUpdateHealthyExact("2.0.0", r.created_at, "other").Message(),
            "mark update healthy: pending transaction changed");
  // An empty identity is no error but confirms nothing, so the marker stays. Callers cannot read
  // success as proof that the update was committed.
  EXPECT_FALSE(MarkUpdateHealthyExact("2.0.0", r.created_at, ""));
  EXPECT_TRUE(PendingUpdateExists());
  // The running version carries a v that the record lacks; versions are compared in normalised
  // form.
  Error err = MarkUpdateHealthyExact("v2.0.0", r.created_at, pendingUpdateTransactionID(r));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(PendingUpdateExists());
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(home_.ReadFile("Applications/Tarnwick.app/Contents/Info.plist"), "new plist");
}

TEST_F(UpdateTransactionTest, StagingChangedAfterVerification) {
  UpdateTransaction r = Prepare();
  // The added file lies beside the staged bundle, not inside it, so the check has to cover the
  // whole staging directory.
  home_.WriteFile("tmp/tarnwick-mac-update-x1/extra", "added");
  Result<UpdateClaim> claim = ClaimPendingAppBundleUpdateHandoffExact(
      r.to_version, r.created_at, pendingUpdateTransactionID(r), kRepairLockTimeout);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().Message(), "claim update handoff: staging directory changed after verification");
  // Cleanup compares the directory with the recorded identity before deleting, so content that was
  // not there at preparation is kept.
  Error cleanup = CleanupAppBundleUpdateHandoffStaging(&r);
  EXPECT_EQ(cleanup.Message(), "staging directory changed before cleanup");
  EXPECT_EQ(home_.ReadFile("tmp/tarnwick-mac-update-x1/extra"), "added");
  // Another identity with the right version and time is refused too.
  Result<UpdateClaim> other = ClaimPendingAppBundleUpdateHandoffExact(r.to_version, " " + r.created_at + " ",
                                                                      std::string(64, 'a'), kRepairLockTimeout);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "claim update handoff: pending transaction changed");
}

TEST_F(UpdateTransactionTest, ProbationAwaitsHealthThenCommitsAfterADay) {
  UpdateTransaction r = Prepare();
  Swap(r);
  UpdateReconcileResult res;
  Error err = ReconcilePendingUpdate("2.0.0", &res);
  EXPECT_TRUE(err.SameAs(ErrPendingUpdateAwaitingHealth)) << err.Message();
  EXPECT_TRUE(res.unfinished);
  EXPECT_TRUE(res.awaiting_health);
  // Exactly kPendingHealthStaleAfter after the creation time, so the boundary itself already
  // counts as stale.
  clock_.Advance(std::chrono::hours(24));
  err = ReconcilePendingUpdate("2.0.0", &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.cleared);
  EXPECT_TRUE(res.committed);
  // The same result object was true here after the first call, so reconciliation must overwrite
  // old values.
  EXPECT_FALSE(res.unfinished);
  EXPECT_FALSE(PendingUpdateExists());
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(UpdateTransactionTest, RollbackWithNoFreeRetainedName) {
  UpdateTransaction r = Prepare();
  Swap(r);
  // Every candidate name appears taken. The search for a free one must give up after a bounded
  // number of attempts, and since this is the first move of the rollback, nothing has changed on
  // disk.
  repair::internal::SetRenameNoReplaceForTest(
      [](std::string_view, std::string_view) { return ErrnoError("rename", "", EEXIST); });
  UpdateRollbackResult res;
  Error err = RollbackPendingUpdateExact(&r, &res);
  repair::internal::SetRenameNoReplaceForTest(nullptr);
  EXPECT_EQ(err.Message(), "rollback update: move failed bundle: cannot allocate retained update path");
  EXPECT_FALSE(res.rolled_back);
  EXPECT_FALSE(res.manual_recovery);
  EXPECT_TRUE(PendingUpdateExists());
  EXPECT_EQ(home_.ReadFile("Applications/Tarnwick.app/Contents/Info.plist"), "new plist");
}

TEST_F(UpdateTransactionTest, TargetRecreatedBeforeRestore) {
  UpdateTransaction r = Prepare();
  Swap(r);
  const std::string target = target_;
  // Performs the real rename, then puts an empty directory where the live bundle was, as another
  // process might between moving it aside and restoring the backup.
  repair::internal::SetRenameNoReplaceForTest([target](std::string_view from, std::string_view to) {
    Error err = fileutil::RenameNoReplace(from, to);
    if (!err && from == target) fs::create_directory(target);
    return err;
  });
  UpdateRollbackResult res;
  Error err = RollbackPendingUpdateExact(&r, &res);
  repair::internal::SetRenameNoReplaceForTest(nullptr);
  EXPECT_EQ(err.Message(), "rollback update: target bundle was recreated before restore");
  // The original now exists only at the backup path while the target is occupied, so a person has
  // to decide. The marker and an intact backup are kept for that.
  EXPECT_TRUE(res.manual_recovery);
  EXPECT_FALSE(res.rolled_back);
  EXPECT_TRUE(PendingUpdateExists());
  EXPECT_EQ(Digest(backup_), r.backup_tree_id);
}

// Each state of a transaction's life, as a crash leaves it, and what the
// next reconciliation (from the version that runs then) makes of it.
TEST_F(UpdateTransactionTest, CrashResumeAtEveryState) {
  struct Case {
    const char* name;
    int swap_steps;  // -1: no claim; 0..3 moves of the hand-off
    const char* running;
    bool want_cleared;
    bool want_rolled_back;
  };
  // The dividing line is the first move: while the installed bundle is still in place the marker
  // is simply cleared, and after that the backup has to come back. In the last case the swap is
  // complete, but the running version is not the new one, so it is rolled back instead of awaiting
  // health.
  const Case cases[] = {
      {"prepared", -1, "1.0.0", true, false},
      {"claimed, hand-off died", 0, "1.0.0", true, false},
      {"swapping: installed bundle moved aside", 1, "1.0.0", false, true},
      {"swapping: copy made, not published", 2, "1.0.0", false, true},
      {"probation seen by another version", 3, "1.0.0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = Digest(target_);
    UpdateTransaction r = Prepare();
    if (c.swap_steps >= 0) Swap(r, c.swap_steps);
    // Swap itself made this copy under a name of its own, so it is removed here; otherwise the
    // directory listing below would find it after the two-step case.
    fs::remove_all(target_ + ".incoming");
    UpdateReconcileResult res;
    Error err = ReconcilePendingUpdate(c.running, &res);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.unfinished);
    EXPECT_EQ(res.cleared, c.want_cleared);
    EXPECT_EQ(res.rolled_back, c.want_rolled_back);
    EXPECT_FALSE(res.manual_recovery);
    EXPECT_FALSE(PendingUpdateExists());
    EXPECT_EQ(Digest(target_), original);
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_FALSE(fs::exists(staging_));
    // No retained copy of the staged bundle is left beside the target.
    for (const auto& e : fs::directory_iterator(Dir(target_))) {
      EXPECT_EQ(e.path().string(), target_);
    }
    // Reconciliation deleted the staging directory, so it is rebuilt for the next round's
    // preparation.
    home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/Info.plist", "new plist");
    home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/MacOS/tarnwick-desktop", "new binary", 0755);
  }
}

// The rollback's own crash points: after the live bundle went aside, after
// the backup came back, after the marker was moved to its cleanup name.
TEST_F(UpdateTransactionTest, RollbackResumesAfterACrash) {
  UpdateTransaction r = Prepare();
  Swap(r);
  const std::string original = r.backup_tree_id;
  // Crash after moving the live bundle aside.
  Result<std::string> live = retainUpdateRollbackNode(target_, "tarnwick-failed");
  ASSERT_TRUE(live.ok());
  UpdateRollbackResult res;
  // The target is missing and the backup is present, so only the second half of the rollback
  // remains to be done.
  ASSERT_FALSE(RollbackPendingUpdateExact(&r, &res));
  EXPECT_TRUE(res.rolled_back);
  EXPECT_EQ(Digest(target_), original);
  EXPECT_TRUE(fs::exists(*live));  // the retained bundle stays
  EXPECT_FALSE(PendingUpdateExists());

  // Crash after the backup came back: no backup, the target is the original.
  fs::remove_all(staging_);
  home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/Info.plist", "new plist");
  home_.WriteFile("tmp/tarnwick-mac-update-x1/Tarnwick.app/Contents/MacOS/tarnwick-desktop", "new binary", 0755);
  // Versions, paths and owner are the same as before, so a new creation time is what sets this
  // transaction apart.
  clock_.Advance(std::chrono::seconds(1));
  UpdateTransaction second = Prepare();
  // No swap took place, so the target still matches the recorded original and there is no backup.
  // The rollback takes that as already restored, removes the marker and reports success.
  ASSERT_FALSE(RollbackPendingUpdateExact(&second, &res));
  EXPECT_TRUE(res.rolled_back);
  EXPECT_FALSE(PendingUpdateExists());

  // Crash after the marker went to its cleanup name: nothing to do.
  clock_.Advance(std::chrono::seconds(1));
  UpdateTransaction third = Prepare();
  ASSERT_TRUE(moveRepairNodeToUniqueCleanup(PendingUpdatePath()).ok());
  ASSERT_FALSE(RollbackPendingUpdateExact(&third, &res));
  // The previous call left this true, so a rollback that finds no marker must reset the result as
  // well as succeed.
  EXPECT_FALSE(res.rolled_back);
  EXPECT_EQ(res.target_path, "");
}

TEST_F(UpdateTransactionTest, BackupDigestMismatchMovesNothing) {
  UpdateTransaction r = Prepare();
  Swap(r);
  home_.WriteFile("Applications/Tarnwick.app.tarnwick-update-backup/Contents/Info.plist", "edited");
  UpdateRollbackResult res;
  Error err = RollbackPendingUpdateExact(&r, &res);
  // The backup is checked before the live bundle is moved, so a damaged backup does not cost the
  // user the working installation.
  EXPECT_EQ(err.Message(), "rollback update: backup bundle digest mismatch");
  EXPECT_EQ(home_.ReadFile("Applications/Tarnwick.app/Contents/Info.plist"), "new plist");
  // Confirming health would delete the backup, so it is refused as well when the backup is not the
  // bundle recorded at preparation.
  EXPECT_EQ(MarkUpdateHealthyExact("2.0.0", r.created_at, pendingUpdateTransactionID(r)).Message(),
            "mark update healthy: rollback backup differs from prepared bundle");
  EXPECT_TRUE(PendingUpdateExists());
}

TEST_F(UpdateTransactionTest, ForeignMarkerIsQuarantined) {
  UpdateTransaction r = Prepare();
  ASSERT_TRUE(CancelPendingAppBundleUpdateHandoffExact(&r, kRepairLockTimeout).ok());
  // Another installation's marker: the running executable is not inside it.
  r.target_path = home_.Join("Elsewhere/Tarnwick.app");
  // Rebuilt from the new target so that the record stays consistent and differs only in which
  // installation it names.
  r.backup_path = r.target_path + std::string(kUpdateBackupSuffix);
  ASSERT_FALSE(writePendingUpdate(&r));
  EXPECT_EQ(classifyPendingUpdate()->cls, PendingUpdateClass::kForeign);
  UpdateReconcileResult res;
  ASSERT_FALSE(ReconcilePendingUpdate("1.0.0", &res));
  EXPECT_TRUE(res.unfinished);
  EXPECT_TRUE(res.cleared);
  EXPECT_FALSE(PendingUpdateExists());
  // A foreign marker counts as cleared but is renamed, so its content is still there afterwards.
  EXPECT_TRUE(fs::exists(PendingUpdatePath() + ".unusable-20231114T221320Z"));
}

TEST_F(UpdateTransactionTest, PreparationRefusals) {
  // A staging directory that is a link leading out of the temporary directory.
  home_.WriteFile("outside/sub/Tarnwick.app/Contents/Info.plist", "x");
  fs::create_directory_symlink(home_.Join("outside"), home_.Join("tmp/tarnwick-mac-update-link"));
  Result<UpdateTransaction> linked = PrepareAppBundleUpdateHandoff(
      "1.0.0", "2.0.0", target_, backup_, 4242, home_.Join("tmp/tarnwick-mac-update-link/sub/Tarnwick.app"),
      home_.Join("tmp/tarnwick-mac-update-link/sub"));
  // The path as written lies under the temporary directory; only following the link shows that it
  // does not.
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(),
            "prepare update: handoff staging directory resolves outside the system temporary directory");
  // Something already at the backup path.
  fs::create_directory(backup_);
  Result<UpdateTransaction> busy =
      PrepareAppBundleUpdateHandoff("1.0.0", "2.0.0", target_, backup_, 4242, app_, staging_);
  // Even an empty directory blocks preparation, since the installed bundle is later moved to that
  // path without replacing anything.
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "prepare update: handoff backup path already exists");
  EXPECT_FALSE(PendingUpdateExists());
  // A staging directory not named as ours.
  UpdateTransaction named;
  named.target_path = target_;
  named.backup_path = backup_;
  named.handoff_owner_pid = 1;
  named.handoff_app_path = home_.Join("tmp/x/tarnwick-mac-update-1/A.app");
  named.handoff_staging_path = home_.Join("tmp/x/tarnwick-mac-update-1");
  // The last path component has the expected prefix, but the directory sits one level down, under
  // "x", and is refused all the same.
  EXPECT_EQ(validateAppBundleHandoffMetadata(&named).Message(), "handoff staging directory has an unexpected name");
  UpdateTransaction only_owner;
  // One hand-off field without the others is refused instead of being treated as a record with no
  // hand-off.
  only_owner.handoff_owner_pid = 7;
  EXPECT_EQ(validateAppBundleHandoffMetadata(&only_owner).Message(), "handoff metadata is incomplete");
}

TEST_F(UpdateTransactionTest, CancelAfterTheSwapIsRefused) {
  UpdateTransaction r = Prepare();
  Swap(r);
  Result<UpdateTransaction> cancelled = CancelPendingAppBundleUpdateHandoffExact(&r, kRepairLockTimeout);
  ASSERT_FALSE(cancelled.ok());
  // The target now holds the new bundle and no longer matches the tree recorded at preparation.
  // Dropping the marker at this point would leave the backup with nothing that refers to it.
  EXPECT_EQ(cancelled.error().Message(), "cancel update handoff: installed bundle changed after prepare");
  EXPECT_TRUE(PendingUpdateExists());
}

TEST_F(UpdateTransactionTest, DiscardingAYoungProbationRetiresIt) {
  UpdateTransaction r = Prepare();
  Swap(r);
  UpdateReconcileResult res;
  // The clock has not moved, so plain reconciliation would still be awaiting health; abandoning
  // commits at once without the day's wait.
  Error err = AbandonPendingUpdate("2.0.0", &res);
  // The commit during abandon confirms the healthy probation first.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.cleared);
  EXPECT_TRUE(res.committed);
  EXPECT_FALSE(PendingUpdateExists());
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(UpdateTransactionTest, ModifiedLiveBundleIsRetained) {
  UpdateTransaction r = Prepare();
  Swap(r);
  // This makes the live tree differ from the staged one. An unmodified bundle is not kept after a
  // rollback, as CrashResumeAtEveryState checks, but one with changes must survive.
  home_.WriteFile("Applications/Tarnwick.app/Contents/Resources/added", "by hand");
  UpdateRollbackResult res;
  Error err = RollbackPendingUpdateExact(&r, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.rolled_back);
  EXPECT_FALSE(res.manual_recovery);
  EXPECT_EQ(Digest(target_), r.backup_tree_id);
  int retained = 0;
  for (const auto& e : fs::directory_iterator(Dir(target_))) {
    // Matched by prefix because the rest of the name is a nanosecond time and an attempt number.
    if (e.path().string().rfind(target_ + ".tarnwick-failed-", 0) == 0) {
      ++retained;
      EXPECT_TRUE(fs::exists(e.path() / "Contents/Resources/added"));
    }
  }
  EXPECT_EQ(retained, 1);
}

TEST_F(UpdateTransactionTest, NoBackupAndAnotherTargetMovesNothing) {
  UpdateTransaction r = Prepare();
  Swap(r);
  // With the new bundle at the target and no backup, the original is nowhere to be found, unlike
  // the resumed rollback where the target already is the original.
  fs::remove_all(backup_);
  UpdateRollbackResult res;
  Error err = RollbackPendingUpdateExact(&r, &res);
  EXPECT_EQ(err.Message(), "rollback update: backup bundle: lstat " + backup_ + ": no such file or directory");
  // The added message prefixes must keep the underlying error kind, so callers can still test for
  // a missing file.
  EXPECT_TRUE(Is(err, kErrNotExist));
  EXPECT_EQ(home_.ReadFile("Applications/Tarnwick.app/Contents/Info.plist"), "new plist");
  EXPECT_TRUE(PendingUpdateExists());
}

}  // namespace
}  // namespace tw::repair::update
