/*
 * Runs the repair against real files in a temporary home and compares the files, the report and
 * the journal afterwards. Some tests go through the whole repair; others call the journal steps by
 * hand and stop partway, to stand in for a process that ended there. The fixed clock makes the
 * quarantine names predictable, so tests can spell them out.
 */
#include "repair/config_repair.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "config/paths.h"
#include "repair/identity.h"
#include "repair/snapshot.h"
#include "testing/temp_home.h"

namespace tw::repair {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGood = "default_model = \"a\"\n";
// The array is never closed, so this is not valid TOML.
constexpr const char* kBroken = "default_model = [\n";

WallTime fixedTime() {
  return WallTime(std::chrono::seconds(1797426845));  // 2026-12-16T13:14:05Z
}

class ConfigRepairTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and work_ is built from home_, so home_ has to
  // come first.
  testing::TempHome home_;
  std::string cfg_ = config::UserConfigPath();
  std::string work_ = home_.Join("work");
  ConfigRepairOptions opts(bool apply) {
    ConfigRepairOptions o;
    o.root = work_;
    o.apply = apply;
    o.now = fixedTime;
    return o;
  }
  void writeSnapshot(const std::string& text) {
    const std::string lkg = lastKnownGoodConfigPath();
    fs::create_directories(Dir(lkg));
    // WriteFile takes a path relative to the temporary home, so the home's prefix and the slash
    // after it are cut off.
    home_.WriteFile(lkg.substr(home_.path().size() + 1), text, 0600);
  }
  // A failed read yields a marker text, so a missing file shows up as a failed comparison and does
  // not end the test early.
  std::string read(const std::string& p) {
    auto r = ReadWholeFile(p);
    return r.ok() ? *r : "<missing>";
  }
};

// Even with apply set, valid files must leave no trace: no transaction record and no log.
TEST_F(ConfigRepairTest, ValidFilesAreLeftAlone) {
  fs::create_directories(work_);
  home_.WriteFile("home/.tarnwick/config.toml", kGood, 0600);
  home_.WriteFile("work/tarnwick.toml", kGood);
  auto rep = InspectAndRepairConfig(opts(true));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_EQ(rep->Checks.size(), 2u);
  for (const ConfigCheck& c : rep->Checks) EXPECT_TRUE(c.Exists && c.Valid) << c.Scope << c.Error;
  EXPECT_TRUE(rep->Applied.empty());
  EXPECT_FALSE(fs::exists(repairTransactionPath()));
  EXPECT_FALSE(fs::exists(repairLogPath()));
}

TEST_F(ConfigRepairTest, DryRunChangesNothing) {
  home_.WriteFile("home/.tarnwick/config.toml", kBroken, 0600);
  auto rep = InspectAndRepairConfig(opts(false));
  ASSERT_TRUE(rep.ok());
  EXPECT_FALSE(rep->Checks[0].Valid);
  EXPECT_NE(rep->Checks[0].Error, "");
  EXPECT_EQ(read(cfg_), kBroken);
  // Not even the directory for the transaction record may appear in a dry run.
  EXPECT_FALSE(fs::exists(Dir(repairTransactionPath())));
}

TEST_F(ConfigRepairTest, ApplyQuarantinesAndRestoresTheSnapshot) {
  home_.WriteFile("home/.tarnwick/config.toml", kBroken, 0600);
  writeSnapshot(kGood);
  auto rep = InspectAndRepairConfig(opts(true));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string q = cfg_ + ".tarnwick-quarantine-20261216T131405Z";
  EXPECT_EQ(read(q), kBroken);
  EXPECT_EQ(read(cfg_), kGood);
  struct stat st{};
  ASSERT_EQ(::stat(cfg_.c_str(), &st), 0);
  // The restored config must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rep->Applied, (std::vector<std::string>{"quarantined global config at " + q,
                                                    "restored global config from last-known-good snapshot"}));
  EXPECT_TRUE(rep->Checks[0].Valid);
  auto last = ReadLastRepair();
  ASSERT_TRUE(last.ok()) << last.error().Message();
  ASSERT_EQ(last->Changes.size(), 1u);
  EXPECT_EQ(last->Changes[0].Scope, "global");
  // A committed change has lost its Prepared mark, which sets it apart from one that was only
  // journaled.
  EXPECT_FALSE(last->Changes[0].Prepared);
  EXPECT_EQ(read(last->Changes[0].PreviousPath), kBroken);
  EXPECT_EQ(Split(read(repairLogPath()), "\n").size(), 2u);  // one line and the final empty piece
  EXPECT_FALSE(fs::exists(pendingRepairTransactionPath()));
}

// Repeats the repair's own order of journal, then rename, and leaves out the commit. Reconciling
// must then finish the commit under the same transaction ID.
TEST_F(ConfigRepairTest, ACrashAfterTheMoveIsCommittedByTheNextRun) {
  home_.WriteFile("home/.tarnwick/config.toml", kBroken, 0600);
  RepairTransaction tx = newRepairTransaction(fixedTime());
  RepairChange c;
  c.Scope = "global";
  c.TargetPath = cfg_;
  c.PreviousPath = quarantinePath(cfg_, fixedTime());
  // Taken before the move, as in the repair, so that reconciling can compare the node with it.
  c.PreviousStateID = repairPlanReleaseNodeStateFor(cfg_, cfg_);
  c.Prepared = true;
  tx.Changes.push_back(c);
  ASSERT_FALSE(persistPreparedRepairTransaction(tx));
  EXPECT_TRUE(persistPreparedRepairTransaction(tx)) << "the pending journal is created only once";
  ASSERT_FALSE(renameRepairFileNoReplace(cfg_, c.PreviousPath));
  // The process ends here; the next repair finds the change applied.
  ASSERT_FALSE(reconcilePreparedRepairTransaction());
  auto last = ReadLastRepair();
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->ID, tx.ID);
  EXPECT_FALSE(last->Changes[0].Prepared);
  EXPECT_FALSE(fs::exists(pendingRepairTransactionPath()));
  // With the journal gone, another reconcile has nothing to do and reports no error.
  EXPECT_FALSE(reconcilePreparedRepairTransaction());
}

// The counterpart of the crash test: the journal is written but the rename is not made.
// Reconciling must drop the journal without recording a repair and leave the broken file where it
// is.
TEST_F(ConfigRepairTest, AMoveThatNeverHappenedIsDiscarded) {
  home_.WriteFile("home/.tarnwick/config.toml", kBroken, 0600);
  RepairTransaction tx = newRepairTransaction(fixedTime());
  RepairChange c;
  c.Scope = "global";
  c.TargetPath = cfg_;
  c.PreviousPath = quarantinePath(cfg_, fixedTime());
  c.PreviousStateID = repairPlanReleaseNodeStateFor(cfg_, cfg_);
  c.Prepared = true;
  tx.Changes.push_back(c);
  ASSERT_FALSE(persistPreparedRepairTransaction(tx));
  ASSERT_FALSE(reconcilePreparedRepairTransaction());
  EXPECT_FALSE(fs::exists(repairTransactionPath()));
  EXPECT_FALSE(fs::exists(pendingRepairTransactionPath()));
  EXPECT_EQ(read(cfg_), kBroken);
}

TEST_F(ConfigRepairTest, AFileChangedAfterConfirmationIsNotMoved) {
  home_.WriteFile("home/.tarnwick/config.toml", kBroken, 0600);
  ConfigRepairOptions o = opts(true);
  const std::string bound = repairPlanFileSnapshotFor(cfg_, cfg_).id;
  // Binds the id of the first content; the file is then rewritten with other content that is just
  // as invalid, so only the id can stop the move.
  o.confirmed[cfg_] = bound;
  home_.WriteFile("home/.tarnwick/config.toml", "default_model = [[\n", 0600);
  const std::string now = repairPlanFileSnapshotFor(cfg_, cfg_).id;
  auto rep = InspectAndRepairConfig(o);
  ASSERT_FALSE(rep.ok());
  // Both ids are in the message, which shows that the comparison used the bound state and the
  // state on disk.
  EXPECT_EQ(rep.error().Message(),
            "repair plan preview changed since confirmation; re-preview and re-confirm (expected " + bound + ", got " +
                now + ")");
  EXPECT_EQ(read(cfg_), "default_model = [[\n");
  EXPECT_FALSE(fs::exists(quarantinePath(cfg_, fixedTime())));
}

TEST_F(ConfigRepairTest, StateIDsAndPreviousPaths) {
  // An id has exactly 64 lowercase hex digits, the length of a SHA-256 in hex; one digit less or
  // an upper-case letter is refused.
  EXPECT_TRUE(validRepairStateID(std::string(64, 'a')));
  EXPECT_FALSE(validRepairStateID(std::string(63, 'a')));
  EXPECT_FALSE(validRepairStateID(std::string(64, 'A')));
  RepairChange c;
  c.Scope = "global";
  c.TargetPath = cfg_;
  // The name has the quarantine form but lies in another directory than the target.
  c.PreviousPath = "/elsewhere/config.toml.tarnwick-quarantine-x";
  EXPECT_EQ(validateRepairChange(c).Message(), "repair transaction previous path is invalid");
  // Both scope and path are wrong now, so this also fixes the order: the scope is checked first.
  c.Scope = "other";
  EXPECT_EQ(validateRepairChange(c).Message(), "repair transaction scope is invalid");
}

}  // namespace
}  // namespace tw::repair
