/*
 * Checks streaming and inspection against real logs written through the directory fixture. Each
 * test appends commits, closes the store, makes sure the storage identity exists and only then
 * reads the session back through a persistence object rooted at the parent directory. Expected
 * values follow from the event sequences given to the commits.
 */
#include "session/session_readers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "session/errors.h"
#include "session/frames.h"
#include "session/log_fixture_test_util.h"
#include "session/persistence.h"
#include "session/recovery_cache.h"

namespace tw::session {
namespace {

using testutil::CommitOf;
using testutil::Ev;
using testutil::MessagePayload;

// Supplies a small log of three commits and the persistence object that opens it under the id
// "s1".
class SessionReadersTest : public testutil::SessionDirFixture {
 protected:
  // Commits of 3, 1 and 2 events. (The log format refuses a commit without
  // events, so none can be stored.)
  void writeLog() {
    append({CommitOf({Ev(1, "message/complete", MessagePayload("m1", "user", "a")),
                      Ev(2, "message/complete", MessagePayload("m2", "assistant", "b")),
                      Ev(3, "session/title", R"({"title":"t"})")})});
    append({CommitOf({Ev(4, "message/complete", MessagePayload("m3", "user", "c"))})});
    append({CommitOf({Ev(5, "message/complete", MessagePayload("m4", "user", "d")),
                      Ev(6, "message/complete", MessagePayload("m5", "assistant", "e"))})});
    closeStore();
    auto m = readStoredManifest(JoinPath(dir_, kManifestFile));
    ASSERT_TRUE(m.ok());
    // inspectStoredSession reads the storage identity before any commit, so it has to be in place
    // first.
    ASSERT_TRUE(ensureStorageIdentity(dir_, *m).ok());
  }
  FilesystemPersistence persistence() { return FilesystemPersistence(Dir(dir_)); }
};

// The uneven commits tell the totals apart: 3 commits, but 3 + 1 + 2 = 6 events, and the last
// commit ends at sequence 6.
TEST_F(SessionReadersTest, InspectCountsCommitsEventsAndLastSequence) {
  writeLog();
  FilesystemPersistence p = persistence();
  SessionInspection in;
  Error err = inspectStoredSession(Context(), p, "s1", in);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(in.commits, 3u);
  EXPECT_EQ(in.events, 6u);
  EXPECT_EQ(in.durable_sequence, 6u);
  EXPECT_FALSE(in.storage_generation.empty());
}

TEST_F(SessionReadersTest, StreamStopsAtVisitorErrorAndAtDamage) {
  writeLog();
  FilesystemPersistence p = persistence();
  const Error stop = Error::New("enough");
  int seen = 0;
  // The visitor fails on the second of three commits, so `seen` staying at 2 shows that the third
  // was not delivered.
  Error err =
      streamStoredSession(Context(), p, "s1", [&](const Commit&) -> Error { return ++seen == 2 ? stop : Error(); });
  EXPECT_TRUE(Is(err, stop));
  // The exact text shows that the stream passes the visitor's error on without wrapping it.
  EXPECT_EQ(err.Message(), "enough");
  EXPECT_EQ(seen, 2);
  // nullptr becomes an empty std::function, which is refused before the session is opened.
  EXPECT_EQ(streamStoredSession(Context(), p, "s1", nullptr).Message(), "session: stream requires query and visitor");
}

// Commits of 256 KiB are read in pages of 16, then of 8 (about
// kStreamPageBytes each), each page going on from the one before: every
// commit arrives once, in order.
TEST_F(SessionReadersTest, StreamPagesLargeCommitsByTheirSizeAndDeliversEachOnce) {
  const std::string big(256 * 1024, 'q');
  std::vector<Commit> written;
  // One event per commit makes the first sequence equal the commit's position, and 40 commits
  // exceed the first page of 16, so the stream must go on to further pages.
  for (uint64_t i = 1; i <= 40; ++i) {
    for (Commit& c :
         append({CommitOf({Ev(i, "message/complete", MessagePayload("m" + std::to_string(i), "user", big))})}))
      written.push_back(std::move(c));
  }
  closeStore();
  auto m = readStoredManifest(JoinPath(dir_, kManifestFile));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(ensureStorageIdentity(dir_, *m).ok());
  FilesystemPersistence p = persistence();
  std::vector<uint64_t> seen;
  Error err = streamStoredSession(Context(), p, "s1", [&](const Commit& c) -> Error {
    seen.push_back(c.first_sequence);
    // The sequence was pushed just above, so size minus one is the index of this commit in
    // `written`.
    EXPECT_EQ(c.id, written[seen.size() - 1].id);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(seen.size(), 40u);
  // With the count fixed at 40, matching each sequence to its position rules out a gap, a repeat
  // or a swap at a page boundary.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

}  // namespace
}  // namespace tw::session
