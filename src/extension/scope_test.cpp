/*
 * Checks how a scope tracks effects and releases them, what its receipts record, how RuntimeSet
 * wraps one scope, and which identifiers the Track helpers build. Tests make effects, usually with
 * Releasing and Fails, put them into a scope of their own, dispose it and compare the error text,
 * the run order and the remaining length. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE around a call means that it succeeded. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "extension/receipts.h"

namespace tw::extension {
namespace {

// Leaves owner, component and compensate unset; tests that need them fill them in afterwards. The
// default class leaves no receipt, so a test about receipts has to pass another one.
Effect Releasing(std::string id, std::function<Error(const Context&)> dispose,
                 EffectClass c = EffectClass::kReleasable) {
  Effect e;
  e.id = std::move(id);
  e.effect_class = c;
  e.dispose = std::move(dispose);
  return e;
}

// Scripts the outcome of a release: an empty text succeeds, any other text fails with it. The name
// is logged before the outcome is returned, so failing runs are logged too. The log is captured as
// a raw pointer and must outlive the last run.
std::function<Error(const Context&)> Fails(std::string text, std::vector<std::string>* log = nullptr,
                                           std::string name = "") {
  return [text, log, name](const Context&) {
    if (log) log->push_back(name);
    return text.empty() ? Error() : Error::New(text);
  };
}

TEST(LiveScope, DisposalReleasesNewestFirstAndJoinsEveryFailure) {
  LiveScope s(3);
  std::vector<std::string> log;
  ASSERT_FALSE(s.Track(Releasing("a", Fails("broken pipe", &log, "a"))));
  ASSERT_FALSE(s.Track(Releasing("b", Fails("timed out", &log, "b"), EffectClass::kCancellable)));
  ASSERT_FALSE(s.Track(Releasing("c", Fails("busy", &log, "c"))));
  EXPECT_EQ(s.Len(), 3u);
  Error err = s.Dispose(Background());
  // A failed release does not stop the later ones. The messages follow the release order, not the
  // tracking order, with one line for each failure.
  EXPECT_EQ(err.Message(), "dispose c: busy\ndispose b: timed out\ndispose a: broken pipe");
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_TRUE(s.Receipts().empty());  // releasable and cancellable effects leave none
  // Disposing again reports success instead of repeating the old failures, and the unchanged log
  // shows that nothing ran twice.
  EXPECT_FALSE(s.Dispose(Background()));
  EXPECT_EQ(log.size(), 3u);
}

TEST(LiveScope, TrackChecksAndTheDisposedScope) {
  LiveScope s(1);
  // An empty effect lacks both an identifier and a release function; the missing identifier is
  // reported first.
  EXPECT_EQ(s.Track(Effect{}).Message(), "extension: effect id is required");
  Effect no_release;
  no_release.id = "x\"y";
  EXPECT_EQ(s.Track(no_release).Message(), R"(extension: effect "x\"y" requires Dispose)");
  // An irreversible effect needs no release function. Reusing the identifier here also shows that
  // the rejected attempt above did not reserve it.
  no_release.effect_class = EffectClass::kIrreversible;
  EXPECT_FALSE(s.Track(no_release));
  EXPECT_EQ(s.Track(Releasing("x\"y", Fails(""))).Message(), R"(extension: duplicate effect id "x\"y")");

  int runs = 0;
  // Fails on each run, so the test sees both how often it ran and how the scope words its error.
  auto counted = [&](const Context&) {
    ++runs;
    return Error::New("gone");
  };
  ASSERT_FALSE(s.Track(Releasing("late", counted)));
  ASSERT_TRUE(s.Dispose(Background()));
  EXPECT_EQ(runs, 1);
  // Still a duplicate after disposal.
  EXPECT_EQ(s.Track(Releasing("late", counted)).Message(), R"(extension: duplicate effect id "late")");
  // A new effect into the disposed scope is released at once, its error
  // unwrapped; the same identifier again runs it again.
  EXPECT_EQ(s.Track(Releasing("after", counted)).Message(), "gone");
  EXPECT_EQ(s.Track(Releasing("after", counted)).Message(), "gone");
  // One run came from the disposal and two from the immediate releases; the rejected duplicate
  // "late" ran nothing.
  EXPECT_EQ(runs, 3);
  Effect both = Releasing("comp", Fails("release failed"), EffectClass::kCompensatable);
  both.compensate = Fails("undo failed");
  // A late compensatable effect is both released and compensated, even though the release fails.
  // Neither message gets the "dispose" or "compensate" prefix that a regular disposal adds.
  EXPECT_EQ(s.Track(both).Message(), "release failed\nundo failed");
  ASSERT_EQ(s.Receipts().size(), 1u);  // only the irreversible one, tracked while open
  // Nothing can be undone here, yet the receipt still ends with a status and a completion time.
  EXPECT_EQ(s.Receipts()[0].compensation_status, "not_applicable");
  EXPECT_FALSE(s.Receipts()[0].completed_at.IsZero());
}

TEST(LiveScope, CompensatableReceiptsRecordTheirCompletion) {
  LiveScope s(4);
  Effect ok = Releasing("file-ok", Fails(""), EffectClass::kCompensatable);
  ok.owner = "fs";
  ok.component = "plugin/acme";
  bool compensated = false;
  ok.compensate = [&](const Context&) {
    compensated = true;
    return Error();
  };
  Effect bad = Releasing("file-bad", Fails("release failed"), EffectClass::kCompensatable);
  bool bad_compensated = false;
  bad.compensate = [&](const Context&) {
    bad_compensated = true;
    return Error::New("disk full");
  };
  ASSERT_FALSE(s.Track(ok));
  ASSERT_FALSE(s.Track(bad));
  // The receipts exist as soon as the effects are tracked, before any disposal.
  ASSERT_EQ(s.Receipts().size(), 2u);
  EffectReceipt pending = s.Receipts()[0];
  EXPECT_FALSE(pending.started_at.IsZero());
  std::string text = *json::Marshal(pending);
  // A pending receipt still writes completedAt, as the zero time, while an empty status or error
  // is left out of the JSON.
  EXPECT_TRUE(Contains(text, R"("completedAt":"0001-01-01T00:00:00Z")")) << text;
  // Pins the field order and the class being written as a number. Generation 4 comes from the
  // scope's constructor, not from the effect.
  EXPECT_TRUE(HasPrefix(text, R"({"id":"file-ok","owner":"fs","generation":4,"component":"plugin/acme","class":2,)"
                              R"("startedAt":")"))
      << text;
  EXPECT_FALSE(Contains(text, "compensationStatus"));
  EXPECT_FALSE(Contains(text, "error"));

  Error err = s.Dispose(Background());
  EXPECT_TRUE(compensated);
  EXPECT_TRUE(bad_compensated);  // also when its release failed
  EXPECT_EQ(err.Message(), "dispose file-bad: release failed\ncompensate file-bad: disk full");
  // Receipts keep the tracking order although release ran in reverse, so index 0 is still file-ok.
  std::vector<EffectReceipt> done = s.Receipts();
  EXPECT_EQ(done[0].compensation_status, "applied");
  EXPECT_TRUE(done[0].error.empty());
  EXPECT_FALSE(done[0].completed_at.IsZero());
  EXPECT_TRUE(Contains(*json::Marshal(done[0]), R"("compensationStatus":"applied")"));
  EXPECT_FALSE(Contains(*json::Marshal(done[0]), "0001-01-01"));
  EXPECT_EQ(done[1].compensation_status, "failed");
  // The receipt stores the release failure without the "dispose file-bad: " prefix that the
  // returned error has, but keeps the prefix of the compensation.
  EXPECT_EQ(done[1].error, "release failed\ncompensate file-bad: disk full");
}

TEST(LiveScope, ASecondDisposeWhileTheFirstRunsDoesNothing) {
  auto s = NewEffectScope(1);
  // Starts as a failure, so the later check for success proves that the nested call really ran and
  // returned.
  Error inner = Error::New("not called");
  int runs = 0;
  ASSERT_FALSE(s->Track(Releasing("a", [&](const Context&) {
    ++runs;
    return Error();
  })));
  // Tracked last and so released first: the nested call comes while "a" is still waiting for its
  // release.
  ASSERT_FALSE(s->Track(Releasing("b", [&](const Context&) {
    ++runs;
    inner = s->Dispose(Background());  // the first disposal is still running
    return Error();
  })));
  EXPECT_FALSE(s->Dispose(Background()));
  EXPECT_FALSE(inner);
  EXPECT_EQ(runs, 2);
}

// Each effect is released either by the disposal or at once by Track, depending on which side gets
// there first, and must never be released by both or by neither.
TEST(LiveScope, TrackingRacingDisposalReleasesEachEffectOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  auto s = NewEffectScope(9);
  std::vector<std::atomic<int>> released(kThreads * kPerThread);
  Notification go;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.Wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Unique over all threads: t = 2 and i = 5 give 2005. No Track can fail as a duplicate,
        // and each effect has its own counter.
        const int n = t * kPerThread + i;
        Effect e = Releasing("e" + std::to_string(n), [&released, n](const Context&) {
          released[n].fetch_add(1);
          return Error();
        });
        EXPECT_FALSE(s->Track(std::move(e)));
      }
    });
  }
  go.Notify();
  EXPECT_FALSE(s->Dispose(Background()));
  // Destroying a jthread joins it. Track may still be releasing effects after Dispose has
  // returned, so the counters are final only from here on.
  threads.clear();
  for (size_t n = 0; n < released.size(); ++n) ASSERT_EQ(released[n].load(), 1) << "effect " << n;
  EXPECT_EQ(s->Len(), 0u);
}

// Counts through the caller's plain int, which must outlive the closer and be touched by one
// thread at a time.
class CountingCloser : public Closer {
 public:
  explicit CountingCloser(int* closes) : closes_(closes) {}
  Error Close() override {
    ++*closes_;
    return Error();
  }

 private:
  int* closes_;
};

TEST(RuntimeSet, HandleOfOneScope) {
  // Without a scope the set reads as closed and empty. Tracking is an error, while closing quietly
  // succeeds.
  RuntimeSet none;
  EXPECT_EQ(none.Track(Releasing("a", Fails(""))).Message(), "extension: nil RuntimeSet");
  EXPECT_TRUE(none.Closed());
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_EQ(none.Generation(), 0u);
  EXPECT_FALSE(none.Close());
  // False although Generation() also returns 0: there is no scope to close.
  EXPECT_FALSE(none.CloseIfGeneration(0));
  EXPECT_EQ(none.Scope(), nullptr);

  std::shared_ptr<RuntimeSet> set = NewRuntimeSet(5);
  EXPECT_EQ(set->Generation(), 5u);
  int closes = 0;
  // The null entry is skipped and uses up no number, so the four entries yield three effects.
  set->Add({std::make_shared<CountingCloser>(&closes), nullptr, std::make_shared<CountingCloser>(&closes),
            std::make_shared<FuncCloser>([&] { ++closes; })});
  EXPECT_EQ(set->Len(), 3u);
  // The three got closer-1, -2 and -3: the same identifiers are now taken.
  for (const char* id : {"closer-1", "closer-2", "closer-3"}) {
    EXPECT_EQ(set->Track(Releasing(id, Fails(""))).Message(), Sprintf("extension: duplicate effect id %q", id));
  }
  EXPECT_FALSE(set->Track(Releasing("closer-4", Fails(""))));
  // Another generation leaves the set open; only the matching 5 closes it.
  EXPECT_FALSE(set->CloseIfGeneration(4));
  EXPECT_FALSE(set->Closed());
  EXPECT_TRUE(set->CloseIfGeneration(5));
  EXPECT_EQ(closes, 3);
  EXPECT_TRUE(set->Closed());
  EXPECT_EQ(set->Len(), 0u);

  // A closer without identifier is named by its address.
  auto scope = NewEffectScope(1);
  auto closer = std::make_shared<FuncCloser>(nullptr);
  ASSERT_FALSE(scope->TrackCloser("", closer));
  char id[40];
  std::snprintf(id, sizeof id, "closer-%p", static_cast<void*>(closer.get()));
  EXPECT_EQ(scope->Track(Releasing(id, Fails(""))).Message(), Sprintf("extension: duplicate effect id %q", id));
  // A null closer counts as success but adds nothing, so the length stays at one.
  EXPECT_FALSE(scope->TrackCloser("x", nullptr));
  EXPECT_EQ(scope->Len(), 1u);
}

TEST(TrackHelpers, IdentifiersOwnersAndAbsentFunctions) {
  auto scope = NewEffectScope(7);
  int closes = 0;
  std::vector<std::string> ran;
  // The label is captured by copy because the parameter is gone once note returns; only the shared
  // list is captured by reference.
  auto note = [&](std::string what) {
    return [&ran, what] {
      ran.push_back(what);
      return Error();
    };
  };
  ASSERT_FALSE(TrackMCPClient(scope.get(), "srv", std::make_shared<CountingCloser>(&closes)));
  ASSERT_FALSE(TrackUIHub(scope.get(), 7));
  EXPECT_EQ(TrackUIHub(scope.get(), 7).Message(), R"(extension: duplicate effect id "ui-hub-gen-7")");
  ASSERT_FALSE(TrackWatcher(scope.get(), "skills", note("watcher")));
  ASSERT_FALSE(TrackEventSubscription(scope.get(), "acme", note("events")));
  ASSERT_FALSE(TrackControllerCleanup(scope.get(), "tmp", note("cleanup")));
  ASSERT_FALSE(TrackBackgroundJob(
      scope.get(), "job1", [&] { ran.push_back("cancel"); },
      [&](const Context&) {
        ran.push_back("wait");
        return Error::New("exit 1");
      }));
  // Still tracked, under bg:job2, although it has nothing to cancel or wait for.
  ASSERT_FALSE(TrackBackgroundJob(scope.get(), "job2", nullptr, nullptr));
  // Absent closers and functions, and a missing scope, track nothing.
  EXPECT_FALSE(TrackMCPClient(scope.get(), "none", nullptr));
  EXPECT_FALSE(TrackWatcher(scope.get(), "none", nullptr));
  EXPECT_FALSE(TrackEventSubscription(scope.get(), "none", nullptr));
  EXPECT_FALSE(TrackControllerCleanup(scope.get(), "none", nullptr));
  EXPECT_FALSE(TrackUIHub(nullptr, 1));
  // The client, the hub, the watcher, the subscription, the cleanup and two jobs; the duplicate
  // hub added nothing.
  EXPECT_EQ(scope->Len(), 7u);
  for (const char* id :
       {"mcp-client:srv", "watcher:skills", "event-sub:acme", "controller-cleanup:tmp", "bg:job1", "bg:job2"}) {
    EXPECT_TRUE(Contains(scope->Track(Releasing(id, Fails(""))).Message(), "duplicate")) << id;
  }
  EXPECT_EQ(scope->Dispose(Background()).Message(), "dispose bg:job1: exit 1");
  // Newest first: job2 leaves no trace, then job1 is cancelled before it is waited for. The client
  // is released without a label and shows up only in the close count.
  EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "wait", "cleanup", "events", "watcher"}));
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tw::extension
