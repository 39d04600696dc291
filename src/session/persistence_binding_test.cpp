#include "session/persistence_binding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::MakeCommit;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(createSessionDir(dir_, "s1", WallTime(std::chrono::seconds(1'700'000'000)))); }

  // Opens the store with fault switches and binds it.
  void Bind() {
    StoreOptions opts;
    opts.write_fn = [this](const Context& c, LogWriter& w, std::string_view d) -> Error {
      switch (write_mode_.exchange(0)) {
        case 1:
          return Error::New("disk on fire");
        case 2:
          (void)writeAllContext(c, w, d.substr(0, d.size() / 2));
          return Error::New("disk on fire");
        default:
          return writeAllContext(c, w, d);
      }
    };
    opts.sync_fn = [this](int fd) -> Error {
      syncs_++;
      {
        std::lock_guard l(sync_threads_mu_);
        sync_threads_.push_back(std::this_thread::get_id());
      }
      if (fail_sync_.exchange(false)) return Error::New("EIO");
      return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
    };
    auto s = openStoreForWriting(Context(), dir_, opts);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::shared_ptr<Store>(std::move(*s));
    gen_ = store_->Manifest().writer_generation;
    binding_ = PersistenceBinding::New(
        store_, dir_, 0, [this](Duration d, std::function<void()> fn) { return clock_.AfterFunc(d, std::move(fn)); },
        [this](int fd) -> Error {
          syncs_++;
          return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
        });
  }

  // Accepts one commit of two events after `next_`.
  Commit AcceptOne() {
    Commit c = MakeCommit(next_, 2, gen_);
    next_ = c.LastSequence() + 1;
    auto r = binding_->reserve(Context(), commitHotBytes(c));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(binding_->accept(*r, nullptr, c));
    return c;
  }

  std::vector<std::string> Names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  std::vector<Commit> LogCommits() {
    auto r = Replay(dir_);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.commits;
  }

  tw::testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("sessions-v4/s1");
  FakeClock clock_;
  std::atomic<int> write_mode_{0};
  std::atomic<bool> fail_sync_{false};
  std::atomic<int> syncs_{0};
  std::mutex sync_threads_mu_;
  std::vector<std::thread::id> sync_threads_;  // guarded by sync_threads_mu_: the threads of the log's fsyncs
  std::shared_ptr<Store> store_;
  std::shared_ptr<PersistenceBinding> binding_;
  uint64_t gen_ = 0;
  uint64_t next_ = 1;
};

TEST_F(BindingTest, CommitsWithinTheDelayAreOneAppend) {
  Bind();
  AcceptOne();
  AcceptOne();
  AcceptOne();
  EXPECT_EQ(binding_->progress().state, "pending");
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(kDrainDelay);
  // The background pass runs on its own task; a flush serialises after it.
  auto r = binding_->Flush(Context());
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 6u);
  EXPECT_EQ(syncs_.load(), 1);  // one log fsync: one Append
  EXPECT_EQ(LogCommits().size(), 3u);
  EXPECT_EQ(binding_->progress().state, "ready");
  EXPECT_FALSE(binding_->Close(Context()));
}

TEST_F(BindingTest, FailedWriteKeepsCommitsQueuedUntilAFlushSucceeds) {
  Bind();
  AcceptOne();
  write_mode_ = 1;
  auto r = binding_->Flush(Context());
  EXPECT_THAT(r.error.Message(), HasSubstr("disk on fire"));
  auto p = binding_->progress();
  EXPECT_EQ(p.state, "failed");
  EXPECT_EQ(p.durable, 0u);
  AcceptOne();
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // paused: no background pass armed
  r = binding_->Flush(Context());
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 4u);
  EXPECT_EQ(binding_->progress().state, "ready");
  EXPECT_EQ(LogCommits().size(), 2u);
  EXPECT_FALSE(binding_->Close(Context()));
}

TEST_F(BindingTest, UncertainAppendWhollyInTheLogIsSettledWithoutRewritingIt) {
  Bind();
  Commit c = AcceptOne();
  fail_sync_ = true;
  auto r = binding_->Flush(Context());
  ASSERT_TRUE(Is(r.error, ErrUncertainPersistence)) << r.error.Message();
  EXPECT_EQ(binding_->progress().state, "uncertain");
  const auto evidence = Names(".append-");
  ASSERT_EQ(evidence.size(), 1u);
  const auto size = fs::file_size(JoinPath(dir_, kLogFile));

  // A background pass never settles it.
  AcceptOne();
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  r = binding_->Flush(Context());
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 4u);
  // The evidence is gone; what is left is the staging file the next
  // append reuses.
  EXPECT_FALSE(fs::exists(evidence[0]));
  EXPECT_LE(Names(".append-").size(), 1u);
  auto commits = LogCommits();
  ASSERT_EQ(commits.size(), 2u);  // the first batch is not written twice
  EXPECT_EQ(commits[0].id, c.id);
  EXPECT_GT(fs::file_size(JoinPath(dir_, kLogFile)), size);
  EXPECT_EQ(store_->Tip().anchor_first, 3u);
  EXPECT_FALSE(binding_->Close(Context()));
}

// A write that fails part way (a full disk) leaves the log as it was: the
// part written is cut off at once, the failure is a plain one, and the next
// flush appends the batch. Only a cut that cannot be flushed leaves the
// append uncertain; it is settled as one that never reached the log.
TEST_F(BindingTest, HalfWrittenAppendIsCutBackAndAppendedAgain) {
  for (const bool cut_unflushed : {false, true}) {
    SCOPED_TRACE(cut_unflushed ? "cut not flushed" : "cut flushed");
    fs::remove_all(dir_);
    ASSERT_FALSE(createSessionDir(dir_, "s1", WallTime(std::chrono::seconds(1'700'000'000))));
    next_ = 1;
    Bind();
    const auto size = fs::file_size(JoinPath(dir_, kLogFile));
    Commit c = AcceptOne();
    write_mode_ = 2;
    fail_sync_ = cut_unflushed;
    auto r = binding_->Flush(Context());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(Is(r.error, ErrUncertainPersistence), cut_unflushed) << r.error.Message();
    EXPECT_THAT(r.error.Message(), HasSubstr("disk on fire"));
    EXPECT_EQ(binding_->progress().state, cut_unflushed ? "uncertain" : "failed");
    EXPECT_EQ(fs::file_size(JoinPath(dir_, kLogFile)), size);
    // A plain failure gives its staging file up; an uncertain one keeps it
    // as evidence until it is settled.
    const auto evidence = Names(".append-");
    EXPECT_EQ(evidence.size(), cut_unflushed ? 1u : 0u);
    r = binding_->Flush(Context());
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.durable, 2u);
    EXPECT_TRUE(Names("events.uncertain-").empty());
    for (const auto& e : evidence) EXPECT_FALSE(fs::exists(e)) << e;
    EXPECT_LE(Names(".append-").size(), 1u);
    auto commits = LogCommits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].id, c.id);
    EXPECT_FALSE(binding_->Close(Context()));
    binding_.reset();
    store_.reset();
  }
}

TEST_F(BindingTest, UncertainTailThatDiffersStaysUncertain) {
  Bind();
  AcceptOne();
  fail_sync_ = true;
  auto r = binding_->Flush(Context());
  ASSERT_TRUE(Is(r.error, ErrUncertainPersistence));
  // Damage the last byte of the log.
  const std::string log = JoinPath(dir_, kLogFile);
  std::string data = testutil::ReadAll(log);
  data.back() ^= 0x55;
  testutil::WriteAll(log, data);
  r = binding_->Flush(Context());
  EXPECT_TRUE(Is(r.error, ErrUncertainPersistence));
  EXPECT_THAT(r.error.Message(), HasSubstr("on-disk tail does not match batch at offset 0"));
  EXPECT_EQ(binding_->progress().state, "uncertain");
  EXPECT_TRUE(Is(binding_->Close(Context()), ErrUncertainPersistence));
}

TEST_F(BindingTest, Reservations) {
  Bind();
  // Weights are clamped to 1..16 MiB; the largest fits an empty queue.
  auto small = binding_->reserve(Context(), -5);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->bytes(), 1);
  (*small)->release();
  auto big = binding_->reserve(Context(), kQueueBudgetBytes * 2);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)->bytes(), kQueueBudgetBytes);

  // A full budget makes the next reserve wait: until a release...
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto r = binding_->reserve(Context(), 10);
    got = r.ok();
    if (r.ok()) (*r)->release();
  });
  (*big)->release();
  waiter.join();
  EXPECT_TRUE(got);

  // A reservation dropped unused gives its room back.
  {
    ASSERT_TRUE(binding_->reserve(Context(), kQueueBudgetBytes).ok());
  }
  {
    auto whole = binding_->reserve(Context(), kQueueBudgetBytes);
    ASSERT_TRUE(whole.ok());
  }

  // ...or the end of its context.
  big = binding_->reserve(Context(), kQueueBudgetBytes);
  ASSERT_TRUE(big.ok());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto timed = binding_->reserve(ctx, 10);
  cancel();
  EXPECT_TRUE(timed.error().SameAs(kErrDeadlineExceeded));

  // Accepting twice; a foreign reservation.
  Commit c = MakeCommit(1, 2, gen_);
  ASSERT_FALSE(binding_->accept(*big, nullptr, c));
  EXPECT_EQ(binding_->accept(*big, nullptr, c).Message(), "session: queue reservation is no longer valid");
  auto other = PersistenceBinding::New(nullptr, dir_, 0);
  auto foreign = other->reserve(Context(), 1);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(binding_->accept(*foreign, nullptr, c).Message(), "session: missing or foreign queue reservation");
  EXPECT_EQ(binding_->accept(nullptr, nullptr, c).Message(), "session: missing or foreign queue reservation");

  // A waiter wakes and fails once the binding stops accepting; an open
  // reservation handed to accept then is returned.
  ASSERT_FALSE(binding_->Flush(Context()).error);
  auto open = binding_->reserve(Context(), 1);
  auto filler = binding_->reserve(Context(), kQueueBudgetBytes - 1);
  ASSERT_TRUE(open.ok() && filler.ok());
  std::thread stopped([&] {
    auto r = binding_->reserve(Context(), 10);
    EXPECT_EQ(r.error().Message(), "session runtime is closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  binding_->stopAccepting();
  stopped.join();
  EXPECT_EQ(binding_->accept(*open, nullptr, c).Message(), "session runtime is closed");
  (*filler)->release();
  EXPECT_FALSE(binding_->Close(Context()));
  EXPECT_EQ(LogCommits().size(), 1u);
}

TEST_F(BindingTest, FlushThroughAndClose) {
  Bind();
  AcceptOne();
  auto r = binding_->FlushThrough(Context(), 2);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 2u);
  const int syncs = syncs_;
  r = binding_->FlushThrough(Context(), 1);  // already durable: no pass
  EXPECT_FALSE(r.error);
  EXPECT_EQ(syncs_.load(), syncs);
  r = binding_->FlushThrough(Context(), 9);
  EXPECT_EQ(r.error.Message(), "session: watermark 9 was not accepted");

  // Close writes what is queued; a second Close returns the first result.
  AcceptOne();
  EXPECT_FALSE(binding_->Close(Context()));
  EXPECT_FALSE(binding_->Close(Context()));
  EXPECT_EQ(LogCommits().size(), 2u);
  EXPECT_EQ(binding_->reserve(Context(), 1).error().Message(), "session runtime is closed");
  EXPECT_TRUE(Is(binding_->FlushThrough(Context(), 10).error, kErrClosed));
}

// A caller that nothing can cancel waits for the pass whatever happens, so
// its flush writes on its own thread; a cancellable caller's pass runs on a
// task that outlives its wait. A flush with nothing queued writes nothing.
TEST_F(BindingTest, FlushOfAnUncancellableCallerWritesOnItsThread) {
  Bind();
  auto threads = [&] {
    std::lock_guard l(sync_threads_mu_);
    return sync_threads_;
  };
  AcceptOne();
  DurableResult r = binding_->Flush(Context());
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 2u);
  EXPECT_EQ(threads(), std::vector<std::thread::id>{std::this_thread::get_id()});

  r = binding_->Flush(Context());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.durable, 2u);
  EXPECT_EQ(syncs_.load(), 1);

  AcceptOne();
  auto [ctx, cancel] = WithCancel(Context());
  r = binding_->Flush(ctx);
  cancel();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 4u);
  ASSERT_EQ(threads().size(), 2u);
  EXPECT_NE(threads()[1], std::this_thread::get_id());

  AcceptOne();
  r = binding_->FlushThrough(WithoutCancel(ctx), 6);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.durable, 6u);
  ASSERT_EQ(threads().size(), 3u);
  EXPECT_EQ(threads()[2], std::this_thread::get_id());
  EXPECT_EQ(LogCommits().size(), 3u);
  EXPECT_FALSE(binding_->Close(Context()));
}

TEST_F(BindingTest, PublishesAfterAPassAndSkipsWhatIsCurrent) {
  Bind();
  std::vector<uint64_t> written, published;
  bindingSources src;
  src.metadata = [&](uint64_t d, const std::string& path) -> Result<bool> {
    written.push_back(d);
    fs::create_directories(fs::path(path).parent_path());
    testutil::WriteAll(path, "{\"sequence\":" + std::to_string(d) + "}\n");
    return true;
  };
  src.recovery_published = [&](uint64_t d, bool cached) {
    EXPECT_FALSE(cached);
    published.push_back(d);
  };
  binding_->setSources(src, false);
  // A flush answers once the log is durable; the catalogue record follows
  // on the flush's task (settle waits for it).
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  binding_->settle();
  ASSERT_FALSE(binding_->Flush(Context()).error);  // same durable sequence: the file is current
  binding_->settle();
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  binding_->settle();
  EXPECT_EQ(written, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(published, (std::vector<uint64_t>{2, 2, 4}));
  EXPECT_TRUE(fs::exists(tmp_.Join("sessions-v4/.query-cache/s1/catalog-metadata.json")));
  EXPECT_FALSE(binding_->Close(Context()));
}

// Flushes that follow a publication within the interval share the next
// one, made for the durable sequence reached when the interval ends (or at
// settle, or at Close), so a burst of flushes writes the files once.
TEST_F(BindingTest, FlushesWithinTheIntervalShareOnePublication) {
  Bind();
  binding_->setPublishInterval(std::chrono::hours(1));
  std::mutex mu;
  std::vector<uint64_t> written, published;
  auto seen = [&](const std::vector<uint64_t>& v) {
    std::lock_guard l(mu);
    return v;
  };
  bindingSources src;
  src.metadata = [&](uint64_t d, const std::string& path) -> Result<bool> {
    std::lock_guard l(mu);
    written.push_back(d);
    fs::create_directories(fs::path(path).parent_path());
    testutil::WriteAll(path, "{\"sequence\":" + std::to_string(d) + "}\n");
    return true;
  };
  src.recovery_published = [&](uint64_t d, bool) {
    std::lock_guard l(mu);
    published.push_back(d);
  };
  // Told of every write, publication or not, without the binding's lock.
  std::vector<uint64_t> durable;
  src.durable = [&](uint64_t d) {
    EXPECT_EQ(binding_->durableSequence(), d);
    std::lock_guard l(mu);
    durable.push_back(d);
  };
  binding_->setSources(src, false);
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  binding_->settle();
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2}));  // the first one at once

  // Two flushes within the interval: one publication, which settle makes
  // at once.
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  ASSERT_TRUE(clock_.AwaitTimers(1));
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2}));
  binding_->settle();
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2, 6}));
  EXPECT_EQ(seen(published), (std::vector<uint64_t>{2, 6}));
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // Left alone, it is made when the interval ends; at Close at the latest.
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2, 6}));
  clock_.Advance(std::chrono::hours(1));
  binding_->settle();  // waits for the timer's task
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2, 6, 8}));
  AcceptOne();
  ASSERT_FALSE(binding_->Flush(Context()).error);
  ASSERT_TRUE(clock_.AwaitTimers(1));
  EXPECT_FALSE(binding_->Close(Context()));
  EXPECT_EQ(seen(written), (std::vector<uint64_t>{2, 6, 8, 10}));
  EXPECT_EQ(seen(published), (std::vector<uint64_t>{2, 6, 8, 10}));
  EXPECT_EQ(seen(durable), (std::vector<uint64_t>{2, 4, 6, 8, 10}));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(BindingWeightTest, CommitHotBytes) {
  Commit c;
  EXPECT_EQ(commitHotBytes(c), 512);
  Event e;
  e.id = "ab";
  e.kind = "tool/start";
  e.payload = json::RawMessage("{}");
  c.events.push_back(e);
  EXPECT_EQ(commitHotBytes(c), 512 + 256 + 2 + 10 + 2);
  sessioncontent::Ref ref;
  ref.digest = std::string(64, 'a');
  ref.media_type = "application/json";
  c.events[0].payload_ref = ref;
  EXPECT_EQ(commitHotBytes(c), 512 + 256 + 2 + 10 + 2 + 64 + 64 + 16);
  c.events[0].payload = json::RawMessage(std::string(20'000'000, 'x'));
  EXPECT_EQ(commitHotBytes(c), kQueueBudgetBytes);
}

}  // namespace
}  // namespace tw::session
