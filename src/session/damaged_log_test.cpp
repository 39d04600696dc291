// Opening sessions whose log or small files were cut or damaged: every
// commit before the damage is there, the damaged rest is kept beside the
// log, the open says what it recovered, and the session goes on.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/open.h"
#include "session/persistence.h"
#include "session/projection_test_util.h"
#include "session/recovery_cache.h"
#include "session/session.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessagePayload;
using testutil::ReadAll;
using testutil::WriteAll;

Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// One turn in one commit.
Batch Turn(const std::string& op, const std::string& text) {
  Batch b;
  b.operation_id = op;
  b.turn_id = "turn-" + op;
  b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  b.events.push_back(E("message/complete", MessagePayload(op + "-" + text, "user", text)));
  b.events.push_back(E("turn/end", R"({"status":"completed"})"));
  return b;
}

// One small commit of one event.
Batch Note(const std::string& op, const std::string& text) {
  Batch b;
  b.operation_id = op;
  b.events.push_back(E("message/complete", MessagePayload(op, "assistant", text)));
  return b;
}

class DamagedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when the machine has it: the sweeps below open the
    // session a few thousand times, each open flushing several files.
    char templ[] = "/dev/shm/tw-damaged-log-XXXXXX";
    if (::mkdtemp(templ) != nullptr) base_ = templ;
    root_ = JoinPath(base_, "sessions-v4");
    pristine_ = JoinPath(base_, "pristine");
    dir_ = JoinPath(root_, "s1");
    // Two turns, then two small commits, closed as a session is at exit
    // (the recovery cache then covers them all).
    auto s = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    for (int i = 1; i <= kCommits; ++i) {
      const std::string op = "op-" + std::to_string(i);
      auto c = (*s)->Append(Context(), i <= kTurns ? Turn(op, "question " + op) : Note(op, "a"));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      sequence_after_.push_back(c->LastSequence());
    }
    ASSERT_FALSE((*s)->Close(Context()));
    log_ = ReadAll(JoinPath(dir_, kLogFile));
    const int fd = ::open(JoinPath(dir_, kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdSource src(fd);
    ASSERT_FALSE(scanV4CommitFile(Context(), src, 0, 1, nullptr, nullptr, [&](int64_t begin, const Commit&) {
      begins_.push_back(begin);
      return true;
    }));
    ::close(fd);
    ASSERT_EQ(begins_.size(), static_cast<size_t>(kCommits));
    fs::copy(root_, pristine_, fs::copy_options::recursive);
  }
  void TearDown() override {
    if (base_ != tmp_.path()) fs::remove_all(base_);
  }

  // The pristine store with its log replaced by `log`.
  void Restore(const std::string& log) {
    fs::remove_all(root_);
    fs::copy(pristine_, root_, fs::copy_options::recursive);
    WriteAll(JoinPath(dir_, kLogFile), log);
  }
  // The same without the recovery cache, so the open reads the whole log
  // (with the cache it reads only the log's first bytes and its last
  // commit).
  void RestoreUncached(const std::string& log) {
    Restore(log);
    fs::remove_all(JoinPath(root_, kRecoveryCacheDir));
  }

  // How many commits of `log` verify.
  size_t VerifiedCommits(const std::string& log) {
    const std::string path = JoinPath(base_, "probe.frames");
    WriteAll(path, log);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FdSource src(fd);
    size_t n = 0;
    (void)scanV4CommitFile(Context(), src, 0, 1, nullptr, nullptr, [&](int64_t, const Commit&) {
      ++n;
      return true;
    });
    ::close(fd);
    return n;
  }

  // Opens the damaged session and checks what it holds and says; then (when
  // `go_on`) the next turn, whose operation id is that of the first lost
  // commit, is stored, and a second open finds everything whole.
  void ExpectRecovered(const std::string& what, const std::string& log, int kept, bool go_on = true) {
    SCOPED_TRACE(what);
    Restore(log);
    auto s = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const uint64_t kept_events = kept == 0 ? 0 : sequence_after_[kept - 1];
    EXPECT_EQ((*s)->EventSequence(), kept_events);
    std::optional<LogRecovery> r = (*s)->LogRecovered();
    if (kept == kCommits && log.size() == log_.size()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->turns, std::min(kept, kTurns));
      EXPECT_EQ(r->commits, kept_events);
      const size_t valid_end = kept == kCommits ? log_.size() : static_cast<size_t>(begins_[kept]);
      if (log.size() > valid_end) {
        ASSERT_FALSE(r->kept_at.empty());
        EXPECT_EQ(ReadAll(r->kept_at), log.substr(valid_end));
      } else {
        EXPECT_TRUE(r->kept_at.empty()) << r->kept_at;
      }
    }
    if (!go_on) {
      ASSERT_FALSE((*s)->Close(Context()));
      return;
    }
    const std::string next_op = "op-" + std::to_string(kept + 1);
    auto c = (*s)->Append(Context(), Turn(next_op, "asked again"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->first_sequence, kept_events + 1);
    ASSERT_FALSE((*s)->Close(Context()));

    auto again = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->EventSequence(), kept_events + 3);
    EXPECT_FALSE((*again)->LogRecovered().has_value());
    ASSERT_FALSE((*again)->Close(Context()));
    auto replay = Replay(dir_);
    ASSERT_FALSE(replay.error) << replay.error.Message();
    ASSERT_EQ(replay.commits.size(), static_cast<size_t>(kept + 1));
    for (int i = 0; i < kept; ++i) EXPECT_EQ(replay.commits[i].operation_id, "op-" + std::to_string(i + 1));
    EXPECT_EQ(replay.commits.back().operation_id, next_op);
  }

  // Cuts the log at every byte of commit `k` (from 0): every cut is opened;
  // every 16th and those at the commit's edges are continued, opened once
  // more and replayed whole.
  void CutEveryByteOf(int k) {
    const size_t from = static_cast<size_t>(begins_[k]);
    const size_t to = k + 1 < kCommits ? static_cast<size_t>(begins_[k + 1]) : log_.size();
    for (size_t cut = from; cut < to; ++cut) {
      const bool edge = cut % 16 == 0 || cut == from || cut + 1 == to;
      ExpectRecovered("cut at " + std::to_string(cut), log_.substr(0, cut), k, edge);
      if (HasFailure()) return;
    }
  }

  // Flips every byte of the last commit in [from, to): the commits before
  // it are kept, every 16th is continued and replayed.
  void FlipEveryByte(size_t from, size_t to) {
    for (size_t at = from; at < to; ++at) {
      std::string flipped = log_;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      // A few bytes of a compressed frame (its window size, say) do not
      // change what it holds: such a commit is still whole, and kept.
      const int kept = VerifiedCommits(flipped) == static_cast<size_t>(kCommits) ? kCommits : kCommits - 1;
      ExpectRecovered("flip at " + std::to_string(at), flipped, kept, at % 16 == 0);
      if (HasFailure()) return;
    }
  }

  // Opens the log with a damaged commit `lost` (from 0) and checks that
  // every other commit is kept with its sequences, that the open counts
  // the turns kept and lost, that the damaged part is kept beside the log
  // whole, and (when `go_on`) that the next turn is stored and a second
  // open finds everything whole.
  void ExpectResynced(const std::string& what, const std::string& log, int lost, bool go_on) {
    SCOPED_TRACE(what);
    RestoreUncached(log);
    auto s = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->EventSequence(), sequence_after_.back());
    std::optional<LogRecovery> r = (*s)->LogRecovered();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->turns, lost < kTurns ? kTurns - 1 : kTurns);
    EXPECT_EQ(r->commits, sequence_after_.back());
    // A flipped byte spoils one frame, and the others of its commit still
    // tell the turn it belonged to; a note belongs to none, which only its
    // first frame can tell.
    if (lost < kTurns) {
      EXPECT_EQ(r->lost_turns, 1);
    } else {
      EXPECT_LE(r->lost_turns, 1);
    }
    ASSERT_FALSE(r->kept_at.empty());
    EXPECT_EQ(ReadAll(r->kept_at), log.substr(static_cast<size_t>(begins_[lost])));
    if (!go_on) {
      ASSERT_FALSE((*s)->Close(Context()));
      return;
    }
    auto c = (*s)->Append(Context(), Turn("op-next", "asked again"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->first_sequence, sequence_after_.back() + 1);
    ASSERT_FALSE((*s)->Close(Context()));

    auto again = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->EventSequence(), sequence_after_.back() + 3);
    EXPECT_FALSE((*again)->LogRecovered().has_value());
    ASSERT_FALSE((*again)->Close(Context()));
    auto replay = Replay(dir_);
    ASSERT_FALSE(replay.error) << replay.error.Message();
    // The lost commit's sequences are held by one stand-in commit.
    ASSERT_EQ(replay.commits.size(), static_cast<size_t>(kCommits + 1));
    for (int i = 0; i < kCommits; ++i) {
      const Commit& got = replay.commits[static_cast<size_t>(i)];
      const uint64_t first = i == 0 ? 1 : sequence_after_[static_cast<size_t>(i) - 1] + 1;
      EXPECT_EQ(got.first_sequence, first);
      EXPECT_EQ(got.LastSequence(), sequence_after_[static_cast<size_t>(i)]);
      if (i == lost) {
        EXPECT_NE(got.operation_id, "op-" + std::to_string(i + 1));
        for (const Event& e : got.events) EXPECT_TRUE(e.optional) << e.kind;
      } else {
        EXPECT_EQ(got.operation_id, "op-" + std::to_string(i + 1));
      }
    }
    EXPECT_EQ(replay.commits.back().operation_id, "op-next");
  }

  // Flips every byte of commit `k`, which has commits after it: the other
  // commits are all kept; every 16th is continued and replayed.
  // Every byte of commit k, or of one half of it (half 0 or 1), so that
  // each test stays short on a busy machine.
  void FlipEveryByteOfAnEarlierCommit(int k, int half = -1) {
    const size_t from = static_cast<size_t>(begins_[k]);
    const size_t to = static_cast<size_t>(begins_[k + 1]);
    const size_t mid = from + (to - from) / 2;
    const size_t first = half == 1 ? mid : from;
    const size_t last = half == 0 ? mid : to;
    for (size_t at = first; at < last; ++at) {
      std::string flipped = log_;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      const bool edge = (at - from) % 16 == 0 || at + 1 == to;
      if (VerifiedCommits(flipped) == static_cast<size_t>(kCommits)) {
        ExpectRecovered("flip at " + std::to_string(at), flipped, kCommits, edge);
      } else {
        ExpectResynced("flip at " + std::to_string(at), flipped, k, edge);
      }
      if (HasFailure()) return;
    }
  }

  static constexpr int kTurns = 2;
  static constexpr int kCommits = 4;
  tw::testing::TempDir tmp_;
  std::string base_ = tmp_.path();
  std::string root_, pristine_, dir_;
  std::string log_;
  std::vector<int64_t> begins_;
  std::vector<uint64_t> sequence_after_;
};

TEST_F(DamagedLogTest, EveryCutOfTheLastCommitKeepsTheCommitsBeforeIt) {
  CutEveryByteOf(kCommits - 1);
}

TEST_F(DamagedLogTest, EveryCutOfTheCommitBeforeTheLastKeepsTheCommitsBeforeIt) {
  CutEveryByteOf(kCommits - 2);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfTheLastCommitsFirstHalfKeepsTheCommitsBeforeIt) {
  const size_t from = static_cast<size_t>(begins_[kCommits - 1]);
  FlipEveryByte(from, from + (log_.size() - from) / 2);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfTheLastCommitsSecondHalfKeepsTheCommitsBeforeIt) {
  const size_t from = static_cast<size_t>(begins_[kCommits - 1]);
  FlipEveryByte(from + (log_.size() - from) / 2, log_.size());
}

TEST_F(DamagedLogTest, DamageAnywhereElse) {
  ExpectRecovered("garbage appended", log_ + std::string("not a frame at all, just bytes\n"), kCommits);
  // The commits that end before the middle.
  int before_half = 0;
  while (before_half < kCommits - 1 && static_cast<size_t>(begins_[before_half + 1]) <= log_.size() / 2) ++before_half;
  ExpectRecovered("cut in half", log_.substr(0, log_.size() / 2), before_half);
  ExpectRecovered("emptied", "", 0);
  std::string first = log_;
  first[2] = static_cast<char>(first[2] ^ 0x01);
  ExpectResynced("first frame flipped", first, 0, true);
}

// A flipped byte in a commit with commits after it loses that commit only:
// the scan finds the next commit that verifies and keeps every one after.
TEST_F(DamagedLogTest, EveryFlippedByteOfTheFirstCommitsFirstHalfKeepsEveryCommitAfterIt) {
  FlipEveryByteOfAnEarlierCommit(0, 0);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfTheFirstCommitsSecondHalfKeepsEveryCommitAfterIt) {
  FlipEveryByteOfAnEarlierCommit(0, 1);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfTheSecondCommitsFirstHalfKeepsEveryCommitAfterIt) {
  FlipEveryByteOfAnEarlierCommit(1, 0);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfTheSecondCommitsSecondHalfKeepsEveryCommitAfterIt) {
  FlipEveryByteOfAnEarlierCommit(1, 1);
}

TEST_F(DamagedLogTest, EveryFlippedByteOfAMiddleCommitKeepsEveryCommitAfterIt) {
  FlipEveryByteOfAnEarlierCommit(kCommits - 2);
}

// A frame of a commit that passes for a frame header inside another frame's
// bytes is not taken: the scan that looks past damage accepts a commit only
// where its frames verify and its sequences follow on.
TEST_F(DamagedLogTest, AFrameHeaderCopiedIntoDamageIsNotTakenForACommit) {
  // The first commit's bytes in front of themselves with their header's
  // first byte broken, then the second commit's begin frame alone (a commit
  // cut short), then the rest: only the whole commits after it are kept.
  std::string log = log_;
  const size_t second = static_cast<size_t>(begins_[1]);
  std::string damaged = log.substr(0, second);
  damaged[0] = static_cast<char>(damaged[0] ^ 0x5a);
  Restore(damaged + log.substr(second, 40) + log.substr(second));
  auto s = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->EventSequence(), sequence_after_.back());
  ASSERT_TRUE((*s)->LogRecovered().has_value());
  ASSERT_FALSE((*s)->Close(Context()));
  auto replay = Replay(dir_);
  ASSERT_FALSE(replay.error) << replay.error.Message();
  ASSERT_EQ(replay.commits.size(), static_cast<size_t>(kCommits));
  for (int i = 1; i < kCommits; ++i) EXPECT_EQ(replay.commits[i].operation_id, "op-" + std::to_string(i + 1));
}

// A torn append of a commit the caches never saw is a crash while writing:
// its bytes are kept, and nothing is reported lost.
TEST_F(DamagedLogTest, ATornAppendAloneIsKeptWithoutANotice) {
  // The first bytes of a fifth commit after the four the cache covers.
  Restore(log_);
  auto s = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE((*s)->Append(Context(), Turn("op-5", "question 5")).ok());
  ASSERT_FALSE((*s)->Close(Context()));
  const std::string five = ReadAll(JoinPath(dir_, kLogFile));
  ASSERT_GT(five.size(), log_.size() + 30);
  Restore(log_ + five.substr(log_.size(), 30));
  auto again = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->EventSequence(), sequence_after_.back());
  EXPECT_FALSE((*again)->LogRecovered().has_value());
  ASSERT_FALSE((*again)->Close(Context()));
}

TEST_F(DamagedLogTest, ADamagedManifestIsRebuiltAndAHeaderSetAside) {
  struct damage {
    std::string name;
    std::string file;
    std::string bytes;
  };
  const std::string manifest = ReadAll(JoinPath(dir_, kManifestFile));
  const std::vector<damage> cases = {
      {"manifest cut", std::string(kManifestFile), manifest.substr(0, manifest.size() / 2)},
      {"manifest of another format", std::string(kManifestFile), "{\"schemaVersion\":9}"},
      {"manifest emptied", std::string(kManifestFile), ""},
      {"header cut", std::string(kHeaderFile), "{\"schemaVersion\":1,\"sessionId\":\"s1\",\"crea"},
      {"header of another version", std::string(kHeaderFile),
       "{\"schemaVersion\":3,\"sessionId\":\"s1\",\"createdAt\":\"2026-01-01T00:00:00Z\",\"cwd\":\"\",\"origin\":\"new\"}"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    Restore(log_);
    WriteAll(JoinPath(dir_, d.file), d.bytes);
    FilesystemPersistence store(root_);
    auto page = store.List(Context(), "", 10);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    ASSERT_EQ(page->sessions.size(), 1u);
    EXPECT_EQ(page->sessions[0].error, "");
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(d.file + ".damaged-", 0) == 0) aside = ReadAll(e.path().string()) == d.bytes;
    }
    EXPECT_TRUE(aside);
    auto s = store.Open("s1", kAccessWrite);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->EventSequence(), sequence_after_.back());
    auto c = (*s)->Append(Context(), Turn("op-5", "after the repair"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*s)->Close(Context()));
  }
}

// A session's manifest is written at creation without a flush of its own:
// a power loss right after leaves it empty or cut, before or after the
// first commit. Both open again, the listing shows no error, the header's
// working directory stays and the next commit is stored.
TEST(CreatedSessionTest, AManifestThatNeverReachedTheDiskIsRebuilt) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after a commit" : "before any commit");
    tw::testing::TempDir tmp;
    const std::string root = JoinPath(tmp.path(), "sessions-v4");
    FilesystemPersistence store(root);
    CreateOptions o;
    o.session_id = "fresh";
    o.cwd = "/work/project";
    auto s = store.Create(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    if (committed) {
      ASSERT_TRUE((*s)->Append(Context(), Turn("op-1", "first")).ok());
    }
    ASSERT_FALSE((*s)->Close(Context()));
    const std::string dir = JoinPath(root, "fresh");
    const std::string manifest = ReadAll(JoinPath(dir, kManifestFile));
    for (const std::string& torn : {std::string(), manifest.substr(0, manifest.size() / 3)}) {
      WriteAll(JoinPath(dir, kManifestFile), torn);
      FilesystemPersistence again(root);
      auto page = again.List(Context(), "", 10);
      ASSERT_TRUE(page.ok()) << page.error().Message();
      ASSERT_EQ(page->sessions.size(), 1u);
      EXPECT_EQ(page->sessions[0].error, "");
      EXPECT_EQ(page->sessions[0].cwd, "/work/project");
      auto w = again.Open("fresh", kAccessWrite);
      ASSERT_TRUE(w.ok()) << w.error().Message();
      auto c = (*w)->Append(Context(), Note("op-after-" + std::to_string(torn.size()), "after the repair"));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ASSERT_FALSE((*w)->Close(Context()));
    }
  }
}

}  // namespace
}  // namespace tw::session
