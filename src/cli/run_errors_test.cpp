#include "cli/run_errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "session/errors.h"
#include "session/frames.h"
#include "session/store.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

constexpr const char* kDiskFull = "the disk is full (no space left on device): free disk space, then run again";

// The error of a session append on a disk that fills halfway through the
// batch, with the flush of the log cut back failing or not.
Error HalfWrittenAppendError(bool cut_flush_fails) {
  ::tw::testing::TempDir tmp;
  const std::string dir = tmp.Join("sessions-v4/s1");
  EXPECT_FALSE(session::createSessionDir(dir, "s1", WallTime(std::chrono::seconds(1'700'000'000))));
  session::StoreOptions opts;
  opts.write_fn = [](const Context& c, session::LogWriter& w, std::string_view d) -> Error {
    (void)session::writeAllContext(c, w, d.substr(0, d.size() / 2));
    return ErrnoError("write", "events.frames", ENOSPC);
  };
  opts.sync_fn = [cut_flush_fails](int fd) -> Error {
    if (cut_flush_fails) return ErrnoError("sync", "events.frames", ENOSPC);
    return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
  };
  auto store = session::openStoreForWriting(Context(), dir, opts);
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return Error::New("no store");
  const uint64_t gen = (*store)->Manifest().writer_generation;
  Error err = (*store)->Append(Context(), session::testutil::MakeCommits(1, 2, gen));
  (void)(*store)->Close(Context());
  return err;
}

// A full disk reads as a full disk; the uncertainty of the log is added
// exactly when an append may have changed it.
TEST(CLIRunErrors, FullDiskAndUncertainLog) {
  const Error other = Error::New("provider: 500 internal server error");
  EXPECT_TRUE(userFacingRunError(other).SameAs(other));
  EXPECT_FALSE(userFacingRunError(Error()));

  const Error sqlite = Error::New("session: recovery database: database or disk is full");
  EXPECT_EQ(userFacingRunError(sqlite).Message(), kDiskFull);

  const Error certain = HalfWrittenAppendError(false);
  ASSERT_TRUE(certain);
  EXPECT_FALSE(Is(certain, session::ErrUncertainPersistence)) << certain.Message();
  const Error shown = userFacingRunError(certain.Wrap("record session event"));
  EXPECT_EQ(shown.Message(), kDiskFull);
  EXPECT_TRUE(Is(shown, certain));

  const Error uncertain = HalfWrittenAppendError(true);
  ASSERT_TRUE(Is(uncertain, session::ErrUncertainPersistence)) << uncertain.Message();
  const auto* w = As<session::UncertainWrite>(uncertain);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(userFacingRunError(uncertain.Wrap("record session event")).Message(),
            std::string(kDiskFull) + "; session persistence result is uncertain: append at offset " +
                std::to_string(w->start) + " may have changed the log");
}

}  // namespace
}  // namespace tw::cli
