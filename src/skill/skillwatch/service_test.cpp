/*
 * Tests the service over a recording fake back-end, the scan-only one and the native one. With the
 * fake, a test sends events by hand and moves a fake clock, so the debounce windows can be checked
 * to the millisecond. Work that the service's own threads do is awaited with Eventually, while
 * what Subscribe, Release or Advance finish before they return is checked at once. The native test
 * runs on the real clock and counts kernel watches to see that Close leaves none behind.
 */
#include "skill/skillwatch/service.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "gtest/gtest.h"
#include "skill/skillwatch/back_end.h"
#include "skill/skillwatch/watch_test_util.h"

namespace tw::skill::skillwatch {
namespace {

using testutil::Eventually;
using testutil::KernelWatches;
using testutil::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A back-end that accepts every registration and lets the test send events.
struct FakeBackend : Backend {
  struct Reg {
    uint64_t id, gen;
    std::vector<std::string> dirs;
  };
  BackendHost* host = nullptr;
  // The service registers and cancels on its task threads while the test reads both lists.
  std::mutex mu;
  std::vector<Reg> regs;
  std::vector<uint64_t> cancels;

  void cancel(uint64_t id) override {
    std::lock_guard l(mu);
    cancels.push_back(id);
  }
  Error close() override { return {}; }
  uint64_t physicalWatches() override { return 0; }
  Error registerDirs(uint64_t id, uint64_t gen, const std::string&, const std::vector<std::string>& dirs) override {
    std::lock_guard l(mu);
    regs.push_back({id, gen, dirs});
    return {};
  }
  size_t registrations() {
    std::lock_guard l(mu);
    return regs.size();
  }
  // Needs at least one registration; with this back-end Subscribe returns after the root's first
  // one has been recorded.
  Reg last() {
    std::lock_guard l(mu);
    return regs.back();
  }
  size_t cancelled() {
    std::lock_guard l(mu);
    return cancels.size();
  }
  void send(Op op) {
    const Reg r = last();
    host->eventArrived(r.id, r.gen, op);
  }
};

struct Fixture {
  // Declared before svc so that it outlives the service, which keeps its address.
  FakeClock clock;
  FakeBackend* backend = nullptr;
  std::shared_ptr<Service> svc;
  std::atomic<int> scopes{0};
  explicit Fixture() {
    ServiceOptions o;
    o.clock = &clock;
    o.MakeBackend = [this](BackendHost& host) {
      auto b = std::make_unique<FakeBackend>();
      b->host = &host;
      backend = b.get();
      return b;
    };
    svc = Service::NewService(std::move(o));
  }
  ScopeFunc scope() {
    return [this](const Context&, const std::string& root, int) {
      scopes++;
      return std::pair<std::vector<std::string>, bool>{{root}, true};
    };
  }
};

struct Counter {
  std::mutex mu;
  std::vector<std::string> reasons;
  // The function points at this counter, so the subscription has to end before the counter goes
  // out of scope.
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view r) {
      std::lock_guard l(mu);
      reasons.emplace_back(r);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return reasons.size();
  }
};

TEST(SkillWatchService, EventsEvery50msGiveExactlyTwoNotifications) {
  // The events at 0 to 400 ms extend one window (400 + 100 = 500). The tenth, at 450, would take
  // it to 550, so it fires that window and opens another, whose timer runs out at 550: 99 ms later
  // nothing has come yet, and 1 ms more brings the second notification.
  Fixture f;
  Counter c;
  auto sub = f.svc->Subscribe("/tmp", 3, f.scope(), nullptr, c.fn());
  for (int t = 0; t <= 450; t += 50) {
    f.backend->send(kOpWrite);
    // The window opened at 0 is forced out by the event at 450.
    EXPECT_EQ(c.count(), t < 450 ? 0u : 1u) << t;
    if (t < 450) f.clock.Advance(50ms);
  }
  f.clock.Advance(99ms);
  EXPECT_EQ(c.count(), 1u);
  f.clock.Advance(1ms);
  EXPECT_EQ(c.count(), 2u);
  EXPECT_EQ(c.reasons[0], "filesystem changed");
  EXPECT_EQ(f.svc->Diagnostics().Notifications, 2u);
  EXPECT_EQ(f.svc->Diagnostics().EventsReceived, 10u);
  sub->Release();
}

TEST(SkillWatchService, OnlyCreateAndRenameRecomputeTheScope) {
  // The last case mixes two kinds: a single create or rename bit is enough.
  const std::pair<Op, bool> cases[] = {{kOpCreate, true}, {kOpRemove, false},
                                       {kOpRename, true}, {kOpWrite, false},
                                       {kOpChmod, false}, {static_cast<Op>(kOpCreate | kOpWrite), true}};
  for (const auto& [op, again] : cases) {
    Fixture f;
    Counter c;
    auto sub = f.svc->Subscribe("/tmp", 3, f.scope(), nullptr, c.fn());
    ASSERT_EQ(f.backend->registrations(), 1u);
    f.backend->send(op);
    f.clock.Advance(100ms);
    ASSERT_EQ(c.count(), 1u);
    if (again) {
      EXPECT_TRUE(Eventually([&] { return f.backend->registrations() == 2; })) << op;
      EXPECT_EQ(f.scopes.load(), 2) << op;
      // The old registration goes once the new one holds.
      EXPECT_TRUE(Eventually([&] { return f.backend->cancelled() == 1; })) << op;
    } else {
      // The scope function runs inside the firing, before Advance returns, so a count still at 1
      // shows that no new registration was started.
      EXPECT_EQ(f.scopes.load(), 1) << op;
      EXPECT_EQ(f.backend->registrations(), 1u) << op;
    }
    // Events of an outdated generation are dropped.
    if (again) {
      f.svc->Diagnostics();
      const uint64_t before = f.svc->Diagnostics().EventsReceived;
      // The first registration's id is no longer the watchID of the root, so the service finds no
      // root for the event and does not count it.
      f.backend->host->eventArrived(f.backend->regs[0].id, f.backend->regs[0].gen, kOpWrite);
      EXPECT_EQ(f.svc->Diagnostics().EventsReceived, before);
    }
    sub->Release();
  }
}

TEST(SkillWatchService, DiagnosticsSerialiseEveryCounter) {
  // The values all differ, so two counters swapped in the output would show.
  Diagnostics d;
  d.PhysicalWatches = 1;
  d.LogicalSubscriptions = 2;
  d.Scans = 3;
  d.ScannedEntries = 4;
  d.EventsReceived = 5;
  d.Notifications = 6;
  d.DegradedRoots = 7;
  d.HelperRestarts = 8;
  EXPECT_EQ(d.JSON(),
            "{\"physicalWatches\":1,\"logicalSubscriptions\":2,\"scans\":3,\"scannedEntries\":4,"
            "\"eventsReceived\":5,\"notifications\":6,\"degradedRoots\":7,\"helperRestarts\":8}");
  EXPECT_EQ(Diagnostics{}.JSON(),
            "{\"physicalWatches\":0,\"logicalSubscriptions\":0,\"scans\":0,\"scannedEntries\":0,"
            "\"eventsReceived\":0,\"notifications\":0,\"degradedRoots\":0,\"helperRestarts\":0}");
  EXPECT_EQ(String(kOpCreate), "create");
  EXPECT_EQ(String(kOpChmod), "chmod");
  // The value 3 is create and remove together, a combination without a name of its own.
  EXPECT_EQ(String(static_cast<Op>(3)), "op");
}

TEST(SkillWatchService, SubscribersOfOneRootShareOneRegistration) {
  TempDir t;
  fs::create_directory(t.path / "root");
  fs::create_directory_symlink(t.path / "root", t.path / "link");
  Fixture f;
  Counter a, b;
  auto s1 = f.svc->Subscribe((t.path / "root").string(), 3, f.scope(), nullptr, a.fn());
  auto s2 = f.svc->Subscribe((t.path / "link").string(), 3, f.scope(), nullptr, b.fn());
  EXPECT_EQ(s1->Root(), s2->Root());
  // The root already has its directories and the depth is the same, so the second subscriber joins
  // the existing registration.
  EXPECT_EQ(f.backend->registrations(), 1u);
  EXPECT_EQ(f.svc->Diagnostics().LogicalSubscriptions, 2u);
  f.backend->send(kOpWrite);
  f.clock.Advance(100ms);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(b.count(), 1u);
  // The counter goes up once per firing of a root, not once per callback.
  EXPECT_EQ(f.svc->Diagnostics().Notifications, 1u);

  // A deeper subscriber registers again; the depth never shrinks.
  auto s3 = f.svc->Subscribe((t.path / "root").string(), 5, f.scope(), nullptr, nullptr);
  // A depth of 5 exceeds the 3 in use. The count is exact at once because Subscribe has waited for
  // the registration.
  EXPECT_EQ(f.backend->registrations(), 2u);
  s3->Release();
  s1->Release();
  // The repeated Release must not count again: three subscriptions less two leave one.
  s1->Release();
  EXPECT_EQ(f.svc->Diagnostics().LogicalSubscriptions, 1u);
  const size_t cancelled = f.backend->cancelled();
  s2->Release();
  // The cancel comes with the last subscriber and runs on the thread that calls Release, so no
  // waiting is needed.
  EXPECT_EQ(f.backend->cancelled(), cancelled + 1);
  EXPECT_EQ(f.svc->Diagnostics().LogicalSubscriptions, 0u);
}

TEST(SkillWatchService, ScanOnlyServiceScansWithBackOffAndNotifiesOnChange) {
  TempDir t;
  FakeClock clock;
  std::mutex mu;
  std::string warnings;
  ServiceOptions o;
  o.clock = &clock;
  o.ScanOnly = true;
  o.Stderr = [&](std::string_view s) {
    std::lock_guard l(mu);
    warnings += s;
  };
  auto svc = Service::NewService(std::move(o));
  EXPECT_EQ(svc->BackendKind(), "scan-only");
  std::atomic<uint8_t> content{1};
  HashFunc hash = [&](const Context&, const std::string&, int) {
    HashResult h;
    h.digest[0] = content.load();
    h.entries = 3;
    h.ok = true;
    return h;
  };
  Counter c;
  auto sub = svc->Subscribe(t.str(), 3, nullptr, hash, c.fn());
  ASSERT_TRUE(Eventually([&] { return svc->Diagnostics().DegradedRoots == 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(warnings, "skillwatch: root " + t.str() +
                            " degraded to scan fallback: scan-only service has no physical watches\n");
  }
  struct Step {
    Duration wait;
    uint8_t content;
    size_t notified;
  };
  // The waits follow the back-off, with its last interval repeated, and notified is a running
  // total. The first scan notifies because there is no earlier digest, the second sees 1 again and
  // stays silent, and the changes to 2 and then 3 notify once each.
  const Step steps[] = {{2s, 1, 1}, {5s, 1, 1}, {15s, 2, 2}, {30s, 2, 2}, {30s, 3, 3}};
  uint64_t scans = 0;
  for (const Step& s : steps) {
    content = s.content;
    // The loop must already be waiting on the clock, or the advance would not count towards its
    // interval. Stopping 1 ms short then shows that the scan does not come early.
    ASSERT_TRUE(clock.AwaitTimers(1, 3000ms));
    clock.Advance(s.wait - 1ms);
    EXPECT_EQ(svc->Diagnostics().Scans, scans);
    clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return svc->Diagnostics().Scans == scans + 1; })) << s.wait.count();
    scans++;
    EXPECT_TRUE(Eventually([&] { return c.count() == s.notified; })) << scans;
  }
  EXPECT_EQ(c.reasons[0], "filesystem changed (scan fallback)");
  EXPECT_EQ(svc->Diagnostics().ScannedEntries, 15u);
  sub->Release();
  // Release removes the root and waits for its scan loop to end, so the count is 0 at once.
  EXPECT_EQ(svc->Diagnostics().DegradedRoots, 0u);
  EXPECT_FALSE(svc->Close());
}

TEST(SkillWatchService, NativeServiceNotifiesAndCloseEndsEverything) {
  TempDir t;
  auto svc = Service::NewService({});
  EXPECT_EQ(svc->BackendKind(), "native");
  // Taken once the service exists, so the difference below shows what Subscribe adds.
  const int before = KernelWatches();
  Counter c;
  ScopeFunc scope = [](const Context&, const std::string& root, int) {
    return std::pair<std::vector<std::string>, bool>{{root}, true};
  };
  auto sub = svc->Subscribe(t.str(), 3, scope, nullptr, c.fn());
  EXPECT_EQ(svc->Diagnostics().PhysicalWatches, 1u);
  EXPECT_EQ(KernelWatches() - before, 1);
  {
    std::ofstream(t.path / "SKILL.md") << "x";
  }
  // Creating the file and writing to it can give several events, which on the real clock may fall
  // into more than one window, hence at least one.
  EXPECT_TRUE(Eventually([&] { return c.count() >= 1; }));
  EXPECT_EQ(svc->Diagnostics().DegradedRoots, 0u);
  EXPECT_FALSE(svc->Close());
  EXPECT_EQ(svc->Diagnostics().LogicalSubscriptions, 0u);
  EXPECT_EQ(KernelWatches(), before);
  EXPECT_FALSE(svc->Close());
  // A closed service hands out detached subscriptions.
  Counter late;
  auto detached = svc->Subscribe(t.str(), 3, scope, nullptr, late.fn());
  detached->Release();
  // Close has already removed the root, so this finds nothing left to end.
  sub->Release();
  EXPECT_EQ(late.count(), 0u);
}

}  // namespace
}  // namespace tw::skill::skillwatch
