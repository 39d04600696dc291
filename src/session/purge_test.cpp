/*
 * Purges sessions from a FilesystemPersistence in a temporary store and checks what is left on
 * disk. One test has a child process run the PurgeUntilStep helper, which kills itself at a named
 * step; the parent then purges the same session again over whatever the child left. The other
 * tests run in one process and cover the order of steps, a missing session, and states in which
 * the purge must refuse. The helper uses purgeWithTombstone, whose extra callback receives each
 * step name, while the repeat purge goes through PurgeWithTombstone, which has no such callback.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/persistence.h"
#include "session/test_util.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;

// Purges args[1] in store root args[0] and dies by SIGKILL at step args[2].
TW_TEST_HELPER(PurgeUntilStep) {
  FilesystemPersistence p(args.at(0));
  const std::string step = args.at(2);
  Error err = p.purgeWithTombstone(
      Context(), args.at(1),
      [&] {
        testutil::WriteAll(JoinPath(args.at(0), "tombstone-" + args.at(1)), "x");
        return Error();
      },
      [&](std::string_view at) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays exactly as
        // it was at this step.
        if (at == step) ::kill(::getpid(), SIGKILL);
      });
  // Reached only when no reported step equals args[2]; the parent then sees a normal exit instead
  // of a signal and fails.
  return err ? 1 : 0;
}

class PurgeTest : public ::testing::Test {
 protected:
  void MakeSession(const std::string& id) {
    FilesystemPersistence p(root_);
    CreateOptions o;
    o.session_id = id;
    auto s = p.Create(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The writer must be closed here, because a purge is refused while the session's writer lock
    // is held.
    ASSERT_FALSE((*s)->Close(Context()));
    fs::create_directories(JoinPath(root_, ".query-cache", id));
    // The cache entry is written by hand so that ExpectGone has something to prove for
    // .query-cache.
    testutil::WriteAll(JoinPath(root_, ".query-cache", id, "catalog-metadata.json"), "{}");
  }
  void ExpectGone(const std::string& id) {
    EXPECT_FALSE(fs::exists(JoinPath(root_, id)));
    EXPECT_FALSE(fs::exists(JoinPath(root_, ".purging", id)));
    EXPECT_FALSE(fs::exists(JoinPath(root_, ".purging", id + ".receipt")));
    EXPECT_FALSE(fs::exists(JoinPath(root_, ".query-cache", id)));
  }

  tw::testing::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string root_ = tmp_.Join("sessions-v4");
};

TEST_F(PurgeTest, KilledAtEveryStepAndRunAgainEndsClean) {
  for (const char* step : {"before-tombstone", "after-tombstone", "before-rename", "after-rename",
                           "after-content-removal", "after-cleanup"}) {
    SCOPED_TRACE(step);
    // Each step gets its own session, for example "s-before-rename", so leftovers of one round
    // cannot affect the next.
    const std::string id = std::string("s-") + step;
    MakeSession(id);
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("PurgeUntilStep", {root_, id, step});
    tw::testing::ExitStatus st = child.Wait();
    EXPECT_EQ(st.signal, SIGKILL) << st.Describe();
    // The receipt must already be complete before the rename and still be there after it, since it
    // is what lets the next run recognise the staging directory as its own.
    if (std::string(step) == "before-rename" || std::string(step) == "after-rename") {
      EXPECT_EQ(testutil::ReadAll(JoinPath(root_, ".purging", id + ".receipt")),
                "tarnwick-session-purge-v1\n" + id + "\n");
    }
    FilesystemPersistence p(root_);
    int tombstones = 0;
    Error err = p.PurgeWithTombstone(Context(), id, [&] {
      ++tombstones;
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    // The tombstone callback runs again even when the killed run had got past it, so a callback
    // must tolerate being repeated for one session.
    EXPECT_EQ(tombstones, 1);
    ExpectGone(id);
  }
}

TEST_F(PurgeTest, StepsInOrderAndAMissingSessionStillRunsTheTombstone) {
  MakeSession("s1");
  FilesystemPersistence p(root_);
  std::vector<std::string> steps;
  Error err =
      p.purgeWithTombstone(Context(), "s1", [] { return Error(); }, [&](std::string_view s) { steps.emplace_back(s); });
  ASSERT_FALSE(err) << err.Message();
  // Compares the whole list, so an added, dropped or reordered step fails; the tombstone has to
  // come before the rename.
  EXPECT_EQ(steps, (std::vector<std::string>{"before-tombstone", "after-tombstone", "before-rename", "after-rename",
                                             "after-content-removal", "after-cleanup"}));
  ExpectGone("s1");
  bool ran = false;
  EXPECT_FALSE(p.PurgeWithTombstone(Context(), "never-there", [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
}

TEST_F(PurgeTest, UnsafeOrForeignStateChangesNothing) {
  MakeSession("s1");
  FilesystemPersistence p(root_);
  auto tomb = [] { return Error(); };
  // A receipt with other content.
  fs::create_directories(JoinPath(root_, ".purging"));
  testutil::WriteAll(JoinPath(root_, ".purging", "s1.receipt"), "something else\n");
  EXPECT_EQ(p.PurgeWithTombstone(Context(), "s1", tomb).Message(), "session purge receipt mismatch");
  EXPECT_TRUE(fs::exists(JoinPath(root_, "s1")));
  // Each case undoes its own setup, so that the next refusal has a single cause.
  fs::remove(JoinPath(root_, ".purging", "s1.receipt"));
  // A staging directory beside an existing session.
  fs::create_directories(JoinPath(root_, ".purging", "s1"));
  EXPECT_EQ(p.PurgeWithTombstone(Context(), "s1", tomb).Message(), "session purge staging collision");
  fs::remove(JoinPath(root_, ".purging", "s1"));
  // A staging directory without receipt and without session.
  fs::create_directories(JoinPath(root_, ".purging", "ghost"));
  // With no receipt, nothing shows that a purge created this directory, so it is refused rather
  // than resumed.
  EXPECT_EQ(p.PurgeWithTombstone(Context(), "ghost", tomb).Message(), "unowned session purge staging directory");
  // A ".purging" that is a link.
  fs::remove_all(JoinPath(root_, ".purging"));
  fs::create_directories(tmp_.Join("elsewhere"));
  fs::create_directory_symlink(tmp_.Join("elsewhere"), JoinPath(root_, ".purging"));
  EXPECT_EQ(p.PurgeWithTombstone(Context(), "s1", tomb).Message(), "unsafe session maintenance directory");
  EXPECT_TRUE(fs::exists(JoinPath(root_, "s1")));
  // Removes the link itself, not the directory it points to.
  fs::remove(JoinPath(root_, ".purging"));

  // A live writer: the lock-held error and no tombstone.
  auto s = p.Open("s1", "write");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  bool ran = false;
  Error held = p.PurgeWithTombstone(Context(), "s1", [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(held, identitylock::kErrLockHeld)) << held.Message();
  // The lock is tested before the tombstone, so a refused purge records nothing.
  EXPECT_FALSE(ran);
  auto maintenance = p.AcquireMaintenance("s1");
  ASSERT_FALSE(maintenance.ok());
  EXPECT_TRUE(Is(maintenance.error(), ErrWriterOwned));
  EXPECT_EQ(maintenance.error().Message(), "session writer is owned by another runtime");
  ASSERT_FALSE((*s)->Close(Context()));
  // Once the writer has closed, the same call succeeds and yields a function that gives the
  // maintenance hold back.
  auto got = p.AcquireMaintenance("s1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  (*got)();
}

}  // namespace
}  // namespace tw::session
