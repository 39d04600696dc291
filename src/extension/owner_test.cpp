/*
 * Exercises the runtime owner and the stores behind it: file writes that are undone from captured
 * prior content, receipts for messages and irreversible effects, and host streams that end with
 * their generation's drain. Recording a write returns an id that ties together the receipt, the
 * held prior and the later compensation, so the undo always starts from that id. The generation
 * published on the gate goes into the file-write ids, and its drain decides when streams are
 * cancelled. The file tests work in a temporary directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/runtime.h"
#include "gtest/gtest.h"

namespace tw::extension {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory and clock. The owner receives a pointer to clock_, which as a
// fixture member outlives the test body and the owner pointer local to it.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tw-owner-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl rather
    // than a literal.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  FakeClock clock_;
};

TEST_F(OwnerTest, AFileWriteCanBeUndoneOnce) {
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner(&clock_);
  const std::string path = dir_ + "/a.txt";
  std::ofstream(path) << "hello";
  ::chmod(path.c_str(), 0600);
  const std::string id = o->RecordFileWrite(path, true, "hello");
  // The middle number is the published generation, 0 before any Publish, and the last one counts
  // writes. The count runs on across generations: the next id below is 3:2, not 3:1.
  EXPECT_EQ(id, "file-write:0:1");
  std::optional<EffectReceipt> r = o->receipts->Get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compensation_status, "prior_captured");
  // The error field also carries this note when nothing failed; 5 is the length of "hello".
  EXPECT_EQ(r->error, "prior_bytes=5 retained=true");
  EXPECT_EQ(r->owner, "write_file");
  EXPECT_TRUE(o->AssessRecoverability(0).clean);
  std::ofstream(path, std::ios::trunc) << "changed by the agent";
  ASSERT_FALSE(o->ApplyFileWriteCompensation(id));
  EXPECT_EQ(readFile(path), "hello");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file keeps its mode
  EXPECT_EQ(o->receipts->Get(id)->compensation_status, "applied");
  EXPECT_EQ(o->file_priors->RetainedBytes(), 0);
  // The first undo released the prior, as the zero retained bytes show. A second one has nothing
  // to restore, and it turns the receipt from "applied" to "failed", so generation 0 no longer
  // counts as clean.
  Error again = o->ApplyFileWriteCompensation(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "extension: no prior captured for file-write:0:1");
  EXPECT_EQ(o->receipts->Get(id)->compensation_status, "failed");
  EXPECT_FALSE(o->AssessRecoverability(0).clean);

  // Under a published generation; a new file is removed again, twice.
  o->gate->Publish(3);
  const std::string fresh = dir_ + "/sub/new.txt";
  // With false for "existed", undoing means deleting the file. Asking the store directly succeeds
  // twice, even with the file already gone, unlike the second undo through the owner above.
  const std::string id2 = o->RecordFileWrite(fresh, false, "");
  EXPECT_EQ(id2, "file-write:3:2");
  fs::create_directories(dir_ + "/sub");
  std::ofstream(fresh) << "new";
  ASSERT_FALSE(o->file_priors->Compensate(id2));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(o->file_priors->Compensate(id2));
}

TEST_F(OwnerTest, ALinkPutAtThePathIsNotFollowed) {
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner(&clock_);
  const std::string path = dir_ + "/b.txt";
  const std::string elsewhere = dir_ + "/elsewhere.txt";
  std::ofstream(elsewhere) << "keep me";
  // The file does not exist here; the owner takes the caller's word that it did and what it held.
  // That leaves the path free for the link, through which a plain write would overwrite
  // elsewhere.txt.
  const std::string id = o->RecordFileWrite(path, true, "prior");
  fs::create_symlink(elsewhere, path);
  Error err = o->ApplyFileWriteCompensation(id);
  ASSERT_TRUE(err);
  EXPECT_EQ(readFile(elsewhere), "keep me");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(o->receipts->Get(id)->compensation_status, "failed");
  // A missing file with its parent gone is written back, 0644.
  const std::string gone = dir_ + "/deep/er/c.txt";
  const std::string id2 = o->RecordFileWrite(gone, true, "back");
  ASSERT_FALSE(o->ApplyFileWriteCompensation(id2));
  EXPECT_EQ(readFile(gone), "back");
  struct stat st{};
  ASSERT_EQ(::stat(gone.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FilePriorStoreTest, PriorsAreBounded) {
  FilePriorStore s;
  // 8 << 20 is 8388608 bytes, the largest prior that is held; one byte more is refused. Held at
  // once, a, c, d and e make 4 * 8 = 32 MiB, the total limit, so even the single byte of f no
  // longer fits.
  const std::string eight(8 << 20, 'x');
  EXPECT_TRUE(s.Capture("a", "/p", eight, true));
  EXPECT_FALSE(s.Capture("b", "/p", eight + "y", true));
  EXPECT_TRUE(s.Capture("c", "/p", eight, true));
  EXPECT_TRUE(s.Capture("d", "/p", eight, true));
  EXPECT_TRUE(s.Capture("e", "/p", eight, true));  // exactly 32 MiB
  EXPECT_FALSE(s.Capture("f", "/p", "z", true));
  EXPECT_TRUE(s.Capture("e", "/p", "small", true));  // replacing a held prior
  // Replacing e gives back its 8 MiB before the 5 bytes of "small" are counted, which leaves a, c
  // and d in full.
  EXPECT_EQ(s.RetainedBytes(), 3 * (8 << 20) + 5);
  EXPECT_FALSE(s.Capture("", "/p", "x", true));
  EXPECT_FALSE(s.Capture("g", "", "x", true));
  s.Forget("a");
  // Forgetting an id twice must not subtract its size twice: the total falls by 8 MiB once.
  s.Forget("a");
  EXPECT_EQ(s.RetainedBytes(), 2 * (8 << 20) + 5);
  // A truncated prior blocks a clean rollback.
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  const std::string id = o->RecordFileWrite("/nowhere", true, eight + "y");
  EXPECT_EQ(o->receipts->Get(id)->compensation_status, "prior_truncated");
  EXPECT_EQ(o->receipts->Get(id)->error, "prior_bytes=8388609 retained=false");
  EXPECT_FALSE(o->AssessRecoverability(0).clean);
}

TEST(OwnerMessagesTest, AMessageIsRecordedOncePerGeneration) {
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  EXPECT_TRUE(o->RecordMessageSentOnce(1, "turn-1-1", "control"));
  EXPECT_FALSE(o->RecordMessageSentOnce(1, "turn-1-1", "control"));
  // The same key is new again under another generation, because the generation is part of what is
  // remembered.
  EXPECT_TRUE(o->RecordMessageSentOnce(2, "turn-1-1", "control"));
  // Evicting generation 1's receipts (33 newer generations) frees the key.
  for (uint64_t g = 3; g <= 35; ++g) o->RecordProviderSubmit(g, "s", "providerext");
  EXPECT_FALSE(o->receipts->Get("message-sent:turn-1-1"));
  EXPECT_TRUE(o->RecordMessageSentOnce(1, "turn-1-1", "control"));

  MessageSendGuard g;
  EXPECT_TRUE(g.TryRecord(4, "m"));
  EffectReceipt r;
  // The key sits between the prefix and the "#gen-4" suffix. ForgetReceipt has to strip both to
  // free "m", or the next TryRecord would return false.
  r.id = "message-sent:m#gen-4";
  r.generation = 4;
  g.ForgetReceipt(r);
  EXPECT_TRUE(g.TryRecord(4, "m"));
  // An empty key is not deduplicated, so both calls return true.
  EXPECT_TRUE(g.TryRecord(4, ""));
  EXPECT_TRUE(g.TryRecord(4, ""));
}

TEST(OwnerResumeTest, DecisionsNeverRefuse) {
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  EXPECT_EQ(*json::Marshal(o->DecideResume(7)), R"({"allowResume":true,"cleanRollback":true,"hasIrreversible":false})");
  LiveScope scope(7);
  ASSERT_FALSE(o->TrackIrreversible(&scope, "sent-mail", "tool"));
  EXPECT_EQ(scope.Len(), 1u);
  EXPECT_TRUE(o->TrackIrreversible(&scope, "sent-mail", "tool"));  // the scope refuses the duplicate
  // Without a scope the call reports no error, and "x" does not show up among the notes of
  // generation 7 below.
  EXPECT_FALSE(o->TrackIrreversible(nullptr, "x", "tool"));
  ResumeDecision d = o->DecideResume(7);
  // An irreversible effect rules out a clean rollback but not the resume. The refused duplicate
  // has left no second note.
  EXPECT_EQ(
      *json::Marshal(d),
      R"({"allowResume":true,"cleanRollback":false,"hasIrreversible":true,"notes":["irreversible effect sent-mail cannot be rolled back"]})");
  EXPECT_EQ(d, DecideResume(o->receipts.get(), 7));
}

TEST(HostStreamsTest, StreamsFollowTheirGenerationsDrain) {
  FakeClock clock;
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner(&clock);
  HostStreamRegistry& reg = *o->host_streams;
  int zero = 0;
  // The trailing () calls the returned release at once, so nothing stays tracked and the cancel
  // callback does not run; zero is checked at the end.
  reg.Track(0, [&] { ++zero; })();
  EXPECT_EQ(reg.Len(), 0u);
  o->gate->Publish(1);
  int a = 0, b = 0;
  auto release_a = reg.Track(1, [&] { ++a; });
  // Dropping the returned release does not release the stream: it still counts, and only the drain
  // ends it.
  reg.Track(1, [&] { ++b; });
  EXPECT_EQ(reg.Count(1), 2u);
  release_a();
  // Releasing is idempotent; a second call that counted again would take away the stream of b.
  release_a();
  EXPECT_EQ(reg.Count(1), 1u);
  EXPECT_EQ(o->gate->PendingCancels(1), 1u);  // one hook per generation
  o->gate->Publish(2);
  o->gate->ScheduleDrainWatch();
  // The time passes on the fake clock only. Generation 1's drain ends within these 30 seconds and
  // cancels b, while a was released before and stays at 0.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(reg.Count(1), 0u);
  // Generation 1 is over: a stream tracked under it is cancelled in Track.
  int late = 0;
  reg.Track(1, [&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(reg.Count(1), 0u);
  EXPECT_EQ(zero, 0);
}

TEST(HostStreamsTest, ReleasesRaceTheDrainOncePerStream) {
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  o->gate->Publish(7);
  std::vector<std::atomic<int>> cancelled(400);
  std::vector<std::function<void()>> releases;
  // i is captured by value because the loop variable is gone when the callback runs; the counters
  // are captured by reference and outlive the thread, which is joined below.
  for (int i = 0; i < 400; ++i) releases.push_back(o->host_streams->Track(7, [&, i] { cancelled[i].fetch_add(1); }));
  std::thread t([&] {
    for (auto& r : releases) r();
  });
  o->gate->Publish(8);
  o->gate->ForceExpireDrain(7);
  t.join();
  EXPECT_EQ(o->host_streams->Len(), 0u);
  // Either side may win for a given stream, so 0 and 1 are both right; 2 would mean a double
  // cancel.
  for (const std::atomic<int>& c : cancelled) EXPECT_LE(c.load(), 1);
}

}  // namespace
}  // namespace tw::extension
