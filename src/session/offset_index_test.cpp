/*
 * Exercises the sparse offset index against real session logs on disk: when a stored index is
 * accepted, when it is rebuilt, and how writers and page reads use it. Tests mostly write a log of
 * two-event commits, load the index through the session directory, and then change the log or the
 * index file and load again. Commit n therefore covers sequences 2n-1 and 2n, which is where the
 * expected numbers come from. Later tests go through the store's append path and the commit page
 * readers, which depend on the same index. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include "session/offset_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/layout.h"
#include "session/store.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MakeCommits;
using testutil::ReadAll;

class OffsetIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(createSessionDir(dir_, "s", WallTime(std::chrono::seconds(5)))); }

  // Writes a log of `count` two-event commits directly; their offsets.
  std::vector<int64_t> WriteLog(int count, size_t payload = 16) {
    commits_ = MakeCommits(1, count, 1, payload);
    StringWriter w;
    auto sizes = encodeV4Commits(Context(), w, nullptr, commits_);
    EXPECT_TRUE(sizes.ok());
    testutil::WriteAll(LogPath(), w.out);
    std::vector<int64_t> offsets;
    int64_t off = 0;
    // A commit's offset is the sum of the encoded sizes before it, so the first is 0 and the total
    // length of the log is not in the result.
    for (int64_t s : *sizes) {
      offsets.push_back(off);
      off += s;
    }
    return offsets;
  }
  std::string LogPath() const { return JoinPath(dir_, kLogFile); }
  std::string IndexPath() const { return JoinPath(dir_, kOffsetIndexFile); }
  // The session directory doubles as the index directory, so the index file lands beside the log,
  // at IndexPath().
  Result<sparseIndex> Load() { return loadOrBuildSparseIndex(Context(), dir_, dir_); }

  tw::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.Join("sessions-v4/s");
  std::vector<Commit> commits_;
};

TEST_F(OffsetIndexTest, MissingLogIsEmptyAndWritesNothing) {
  fs::remove(LogPath());
  auto idx = Load();
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->last_sequence, 0u);
  EXPECT_TRUE(idx->entries.empty());
  EXPECT_FALSE(fs::exists(IndexPath()));
  // With no entries the checkpoint falls back to the start of the log, whatever sequence is asked
  // for.
  EXPECT_EQ(idx->checkpoint(0), (sparseIndexEntry{1, 0}));
  EXPECT_EQ(idx->checkpoint(99), (sparseIndexEntry{1, 0}));
}

TEST_F(OffsetIndexTest, OneEntryPer256Commits) {
  auto offsets = WriteLog(256);
  auto idx = Load();
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  // 256 commits fill exactly one spacing; only commit 257 would open a second entry.
  EXPECT_THAT(idx->entries, ::testing::ElementsAre(sparseIndexEntry{1, 0}));
  EXPECT_EQ(idx->commit_count, 256u);
  EXPECT_EQ(idx->last_sequence, 512u);
  EXPECT_TRUE(HasSuffix(ReadAll(IndexPath()), "}\n"));

  // The longer log no longer matches the stored index, so the next load has to scan again.
  offsets = WriteLog(600);
  idx = Load();
  ASSERT_TRUE(idx.ok());
  // Entries fall on commits 1, 257 and 513, whose first sequences are 1, 2*256+1 = 513 and 2*512+1
  // = 1025.
  ASSERT_EQ(idx->entries.size(), 3u);
  EXPECT_EQ(idx->entries[1], (sparseIndexEntry{513, offsets[256]}));
  EXPECT_EQ(idx->entries[2], (sparseIndexEntry{1025, offsets[512]}));
  EXPECT_EQ(idx->checkpoint(0), idx->entries[0]);
  // The scan must reach the commit holding sequence after+1. For 511 that is 512, the second event
  // of commit 256, which lies before entry 1; for 512 it is 513, exactly where entry 1 starts.
  EXPECT_EQ(idx->checkpoint(511), idx->entries[0]);
  EXPECT_EQ(idx->checkpoint(512), idx->entries[1]);
  EXPECT_EQ(idx->checkpoint(1023), idx->entries[1]);
  EXPECT_EQ(idx->checkpoint(1024), idx->entries[2]);
  EXPECT_EQ(idx->checkpoint(1'000'000), idx->entries[2]);
}

TEST_F(OffsetIndexTest, StaleGarbageAndForeignFilesAreRebuilt) {
  // 300 commits give two entries, which the equal-offsets case below needs.
  WriteLog(300);
  auto good = Load();
  ASSERT_TRUE(good.ok());
  const std::string good_text = ReadAll(IndexPath());
  // Serialises a changed copy in the form the writer uses, newline included, so each text is
  // rejected for its one changed field and not for its formatting.
  auto with = [&](auto mutate) {
    sparseIndex copy = *good;
    mutate(copy);
    return *json::Marshal(copy) + "\n";
  };
  // In order: text that does not parse, a foreign codec, a first entry not at offset 0, one not at
  // sequence 1, offsets that do not increase, no entries for a log that has commits, and a
  // modification time one nanosecond off.
  const std::vector<std::string> bad = {
      "garbage{",
      with([](sparseIndex& i) { i.codec = "other/v1"; }),
      with([](sparseIndex& i) { i.entries[0] = {1, 8}; }),
      with([](sparseIndex& i) { i.entries[0] = {2, 0}; }),
      with([](sparseIndex& i) { i.entries[1].offset = i.entries[0].offset; }),
      with([](sparseIndex& i) { i.entries.clear(); }),
      with([](sparseIndex& i) { i.log_mod_time_ns++; }),
  };
  for (const auto& text : bad) {
    testutil::WriteAll(IndexPath(), text);
    auto idx = Load();
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->entries, good->entries);
    // The log has not changed, so the rebuild must reproduce the first file byte for byte.
    EXPECT_EQ(ReadAll(IndexPath()), good_text) << text.substr(0, 60);
  }
}

TEST_F(OffsetIndexTest, ChangedLogsInvalidateTheIndex) {
  WriteLog(10, 3000);
  auto first = Load();
  ASSERT_TRUE(first.ok());
  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  const std::string log = ReadAll(LogPath());
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  for (size_t at : {size_t{100}, log.size() - 100}) {
    SCOPED_TRACE(at);
    // Another log of the same size and time whose first or last 4 KiB differ.
    std::string other = log;
    other[at] ^= 0x01;
    testutil::WriteAll(LogPath(), other);
    // Putting the old times back leaves the fingerprint as the only difference; otherwise the new
    // modification time alone would reject the index and the fingerprint would go untested.
    ASSERT_EQ(::utimensat(AT_FDCWD, LogPath().c_str(), times, 0), 0);
    struct stat now;
    ASSERT_EQ(::stat(LogPath().c_str(), &now), 0);
    fileutil::UniqueFd fd(::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC));
    auto fingerprint = sparseLogIdentity(fd.get(), now);
    ASSERT_TRUE(fingerprint.ok());
    EXPECT_NE(*fingerprint, first->log_identity);
    EXPECT_FALSE(readValidSparseIndex(dir_, now, *fingerprint).has_value());
    // Loading therefore scans the log (and meets the changed byte) instead of trusting the file.
    auto swapped = Load();
    EXPECT_TRUE(Is(swapped.error(), ErrDamagedStore)) << (swapped.ok() ? "ok" : swapped.error().Message());
  }
  // Touching or appending invalidates it too.
  testutil::WriteAll(LogPath(), log);
  auto touched = Load();
  ASSERT_TRUE(touched.ok());
  EXPECT_NE(touched->log_mod_time_ns, first->log_mod_time_ns);
  StringWriter w;
  // Ten commits used sequences 1 to 20, so the eleventh starts at 21 and ends at 22.
  ASSERT_TRUE(encodeV4Commits(Context(), w, nullptr, MakeCommits(21, 1, 1)).ok());
  testutil::WriteAll(LogPath(), log + w.out);
  auto appended = Load();
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(appended->last_sequence, 22u);
  EXPECT_EQ(appended->commit_count, 11u);
}

TEST_F(OffsetIndexTest, EqualSizeAndTimeWithOtherLastBytesIsRebuilt) {
  WriteLog(20, 300);
  const std::string log = ReadAll(LogPath());
  // The explicit length 12 keeps the NUL bytes of the literal, which would otherwise end the
  // string early. Both fills give a tail of 62 bytes.
  auto torn = [](char fill) { return std::string("QV4F\x00\x00\x03\xe8\x00\x00\x03\xe8", 12) + std::string(50, fill); };
  testutil::WriteAll(LogPath(), log + torn('a'));
  auto first = Load();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  // The same commits with another torn tail of the same length, same time.
  testutil::WriteAll(LogPath(), log + torn('b'));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, LogPath().c_str(), times, 0), 0);
  auto rebuilt = Load();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  EXPECT_NE(rebuilt->log_identity, first->log_identity);
  EXPECT_EQ(rebuilt->entries, first->entries);
  // The torn tail adds nothing: 20 commits of two events end at sequence 40.
  EXPECT_EQ(rebuilt->last_sequence, 40u);
  EXPECT_EQ(json::Unmarshal<sparseIndex>(ReadAll(IndexPath()))->log_identity, rebuilt->log_identity);
}

TEST_F(OffsetIndexTest, WriterAdoptsAReadersIndex) {
  WriteLog(3);
  {
    auto store = openStoreForWriting(Context(), dir_);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE((*store)->Index().partial);
    // The three commits end at sequence 6, so this one takes 7 and 8. A partial index follows the
    // new end but has no entries to store, hence no file.
    ASSERT_FALSE((*store)->Append(Context(), MakeCommits(7, 1, 1)));
    EXPECT_FALSE(fs::exists(IndexPath()));
    EXPECT_EQ((*store)->Index().last_sequence, 8u);
    ASSERT_FALSE((*store)->Close(Context()));
  }
  auto store = openStoreForWriting(Context(), dir_);
  ASSERT_TRUE(store.ok());
  auto built = Load();  // a reader builds the index in the session directory
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->commit_count, 4u);
  // This append finds the reader's complete index of four commits, takes it over in place of the
  // partial one, adds its own commit and stores the result.
  ASSERT_FALSE((*store)->Append(Context(), MakeCommits(9, 1, 2)));
  sparseIndex idx = (*store)->Index();
  EXPECT_FALSE(idx.partial);
  EXPECT_EQ(idx.commit_count, 5u);
  auto stored = json::Unmarshal<sparseIndex>(ReadAll(IndexPath()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->commit_count, 5u);
  EXPECT_EQ(stored->last_sequence, 10u);
  EXPECT_EQ(Load()->log_identity, stored->log_identity);  // valid for the log as it is
}

TEST_F(OffsetIndexTest, RebuildAfterAnUncertainAppendIncludesItsCommits) {
  bool fail_sync = false;
  StoreOptions opts;
  // The flag is captured by reference so flushes can start failing while the store is open; it is
  // declared before the store and so outlives it.
  opts.sync_fn = [&](int) { return fail_sync ? Error::New("EIO") : Error(); };
  auto store = openStoreForWriting(Context(), dir_, opts);
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE((*store)->Append(Context(), MakeCommits(1, 1, 1)));
  fail_sync = true;
  // The two commits (sequences 3 to 6) are written but their flush fails, so the index stays at 2
  // until a rebuild reads them back from the log.
  EXPECT_TRUE(Is((*store)->Append(Context(), MakeCommits(3, 2, 1)), ErrUncertainPersistence));
  EXPECT_EQ((*store)->Index().last_sequence, 2u);
  ASSERT_FALSE((*store)->rebuildWriterIndex());
  EXPECT_EQ((*store)->Index().last_sequence, 6u);
  fail_sync = false;
  // Sequence 7 follows on only because the rebuild moved the end to 6. The count is 1 + 2 + 1 = 4.
  EXPECT_FALSE((*store)->Append(Context(), MakeCommits(7, 1, 1)));
  EXPECT_EQ(json::Unmarshal<sparseIndex>(ReadAll(IndexPath()))->commit_count, 4u);
}

TEST_F(OffsetIndexTest, CancelledBuildWritesNothing) {
  WriteLog(5);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto idx = loadOrBuildSparseIndex(ctx, dir_, dir_);
  EXPECT_TRUE(Is(idx.error(), kErrCanceled));
  EXPECT_FALSE(fs::exists(IndexPath()));
}

TEST_F(OffsetIndexTest, CommitPages) {
  WriteLog(600);
  const std::string cache = tmp_.Join("sessions-v4/.query-cache/s");
  // A limit of 0 selects the default of 100 commits, and `next` is the last sequence returned: 100
  // * 2 = 200.
  auto page = readCommitPageWithCache(Context(), dir_, cache, 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->commits.size(), 100u);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next, 200u);
  // The index goes to the cache directory, and reading leaves the session directory without one.
  EXPECT_TRUE(fs::exists(JoinPath(cache, kOffsetIndexFile)));
  EXPECT_FALSE(fs::exists(IndexPath()));

  page = readCommitPageWithCache(Context(), dir_, cache, 1100, 1000);  // inside commit 551 (1101..1102)
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->commits.size(), 50u);
  EXPECT_EQ(page->commits[0], commits_[550]);
  EXPECT_FALSE(page->truncated);
  EXPECT_EQ(page->next, 1200u);
  // Sequence 1102 is wanted, but commits are not split, so 1101 is returned again and callers must
  // expect the overlap.
  page = readCommitPageWithCache(Context(), dir_, cache, 1101, 1);  // straddling commit comes whole
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->commits[0].first_sequence, 1101u);
  page = readCommitPage(Context(), dir_, 1200, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->commits.empty());
  // An empty page reports 0 and not the position asked for; passing it back would start again from
  // the first commit.
  EXPECT_EQ(page->next, 0u);
  EXPECT_EQ(readCommitPage(Context(), dir_, 0, 1001).error().Message(), "session: read limit must be 1..1000 commits");
}

TEST_F(OffsetIndexTest, APageResumesWhereThePageBeforeStoppedWhileTheLogIsUnchanged) {
  const std::vector<int64_t> offsets = WriteLog(600);  // sequences 1..1200
  auto page = readCommitPage(Context(), dir_, 0, 250);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_TRUE(page->resume);
  EXPECT_EQ(page->resume->after, page->next);
  // Index 250 is the 251st commit, the first one not yet read.
  EXPECT_EQ(page->resume->offset, offsets[250]);
  EXPECT_EQ(page->resume->log_path, LogPath());

  // A traversal resuming page after page reads every commit once, in order.
  std::vector<Commit> all = page->commits;
  std::optional<PageResume> resume = page->resume;
  // The 600 commits come as pages of 250, 250 and 100; the last is not truncated and carries no
  // resume.
  while (page->truncated) {
    ASSERT_TRUE(resume);
    page = readCommitPageWithCache(Context(), dir_, dir_, page->next, 250, &*resume);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    all.insert(all.end(), page->commits.begin(), page->commits.end());
    resume = page->resume;
  }
  EXPECT_FALSE(resume);
  EXPECT_EQ(all, commits_);

  // The resume is where the read starts: moved by a commit, the read finds
  // the wrong first sequence there.
  page = readCommitPage(Context(), dir_, 0, 250);
  ASSERT_TRUE(page.ok() && page->resume);
  PageResume moved = *page->resume;
  // The position still says after 500 while the offset points at the commit starting at 503, not
  // 501. The error proves that the offset is really used.
  moved.offset = offsets[251];
  auto read = readCommitPageWithCache(Context(), dir_, dir_, page->next, 250, &moved);
  EXPECT_TRUE(Is(read.error(), ErrDamagedStore)) << (read.ok() ? "read" : read.error().Message());

  // One for another place, or taken before the log changed, is not used.
  read = readCommitPageWithCache(Context(), dir_, dir_, page->next + 2, 250, &moved);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->commits.front(), commits_[251]);
  // The rewritten log no longer matches the one the resume was taken from. Its offset is still the
  // wrong one, so a correct page shows that it was dropped.
  WriteLog(700);
  read = readCommitPageWithCache(Context(), dir_, dir_, page->next, 250, &moved);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->commits.front(), commits_[250]);
  EXPECT_EQ(read->commits.size(), 250u);
}

}  // namespace
}  // namespace tw::session
