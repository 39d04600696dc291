#include "skill/skillwatch/helper_client.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "fileutil/unique_fd.h"
#include "gtest/gtest.h"
#include "proc/command.h"
#include "skill/skillwatch/back_end.h"
#include "skill/skillwatch/service.h"
#include "skill/skillwatch/watch_test_util.h"

namespace tw::skill::skillwatch {
namespace {

using testutil::Eventually;
using testutil::KernelWatches;
using testutil::TempDir;
namespace fs = std::filesystem;

// The children a client started (this test binary as the helper, its main
// asks MaybeRunHelper first) and how each ended.
struct Children {
  struct Record {
    pid_t pid = 0;
    int in = -1;        // the parent's end of its standard input
    std::string ended;  // Wait's error text ("" for a clean exit) once reaped
    bool reaped = false;
  };
  std::mutex mu;
  std::vector<Record> all;

  // Wraps a started child so that its end is recorded.
  struct Proc final : helperProcess {
    std::unique_ptr<helperProcess> inner;
    Children* owner = nullptr;
    size_t index = 0;
    void Kill() override { inner->Kill(); }
    int Stdin() override { return inner->Stdin(); }
    int Stdout() override { return inner->Stdout(); }
    pid_t Pid() const override { return inner->Pid(); }
    Error Wait() override {
      Error err = inner->Wait();
      std::lock_guard l(owner->mu);
      owner->all[index].ended = err ? err.Message() : "";
      owner->all[index].reaped = true;
      return err;
    }
  };

  HelperStartFunc start(HelperStartFunc base = defaultHelperCommand) {
    return [this, base](const Context& ctx) -> Result<std::unique_ptr<helperProcess>> {
      TW_ASSIGN_OR_RETURN(std::unique_ptr<helperProcess> p, base(ctx));
      auto w = std::make_unique<Proc>();
      std::lock_guard l(mu);
      all.push_back({p->Pid(), p->Stdin(), "", false});
      w->inner = std::move(p);
      w->owner = this;
      w->index = all.size() - 1;
      return std::unique_ptr<helperProcess>(std::move(w));
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return all.size();
  }
  Record at(size_t i) {
    std::lock_guard l(mu);
    return all.at(i);
  }
};

struct RecordingHost : BackendHost {
  std::mutex mu;
  std::vector<std::tuple<uint64_t, uint64_t, Op>> events;
  std::atomic<int> died{0}, restarted{0};
  std::vector<std::string> warnings;
  void eventArrived(uint64_t id, uint64_t gen, Op op) override {
    std::lock_guard l(mu);
    events.emplace_back(id, gen, op);
  }
  void helperDied() override { died++; }
  void helperRestarted() override { restarted++; }
  void warnf(const std::string& line) override {
    std::lock_guard l(mu);
    warnings.push_back(line);
  }
  bool has(uint64_t id, uint64_t gen, Op op) {
    std::lock_guard l(mu);
    for (const auto& e : events)
      if (e == std::make_tuple(id, gen, op)) return true;
    return false;
  }
  void clear() {
    std::lock_guard l(mu);
    events.clear();
  }
};

void touch(const fs::path& p) {
  std::ofstream(p) << "";
}

TEST(SkillWatchHelperClient, ALostChildIsRestartedWithItsRegistrationsUntilTheThirdLoss) {
  TempDir t;
  const fs::path a = t.path / "a", b = t.path / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  RecordingHost host;
  Children kids;
  auto client = newHelperClient(host, kids.start());
  ASSERT_EQ(kids.count(), 1u);

  ASSERT_FALSE(client->registerDirs(1, 4, t.str(), {a.string()}));
  // A directory of two registrations counts twice.
  ASSERT_FALSE(client->registerDirs(5, 2, t.str(), {a.string()}));
  EXPECT_EQ(client->physicalWatches(), 2u);
  EXPECT_EQ(KernelWatches(kids.at(0).pid), 1);
  client->cancel(5);
  EXPECT_EQ(client->physicalWatches(), 1u);
  touch(a / "one");
  EXPECT_TRUE(Eventually([&] { return host.has(1, 4, kOpCreate); }));

  // A registration is on its way to a stopped child when the child is
  // killed: it fails, and the client starts a new child.
  const Children::Record first = kids.at(0);
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  Error pending;
  std::thread reg([&] { pending = client->registerDirs(2, 1, t.str(), {b.string()}); });
  EXPECT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(first.in, FIONREAD, &queued) == 0 && queued > 0;
  }));
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  reg.join();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending.Message(), "watch helper stopped");
  EXPECT_TRUE(Eventually([&] { return host.restarted == 1 && kids.count() == 2; }));

  // The replay gives the new child registration 1 with its generation; the
  // failed registration 2 is not part of it.
  const pid_t second = kids.at(1).pid;
  EXPECT_TRUE(Eventually([&] { return KernelWatches(second) == 1; }));
  host.clear();
  touch(a / "two");
  EXPECT_TRUE(Eventually([&] { return host.has(1, 4, kOpCreate); }));
  EXPECT_EQ(client->physicalWatches(), 1u);
  EXPECT_EQ(host.died, 0);

  // A second loss within 30 seconds restarts too; the third ends the helper.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return host.restarted == 2 && kids.count() == 3; }));
  EXPECT_TRUE(Eventually([&] { return KernelWatches(kids.at(2).pid) == 1; }));
  // The kill can land while the replay still waits for the third child's
  // reply: the failed replay tells the service first, and the restart that
  // follows finds two restarts in the window and gives up, which tells it
  // again. Either way the helper ends without a fourth child.
  ASSERT_EQ(::kill(kids.at(2).pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return host.died >= 1; }));
  EXPECT_EQ(host.restarted, 2);
  EXPECT_EQ(kids.count(), 3u);
  const Error after = client->registerDirs(3, 1, t.str(), {a.string()});
  ASSERT_TRUE(after);
  EXPECT_EQ(after.Message(), "watch helper stopped");
  EXPECT_FALSE(client->close());
  EXPECT_LE(host.died, 2);
  EXPECT_EQ(host.restarted, 2);
  EXPECT_EQ(kids.count(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(kids.at(i).reaped) << i;
}

TEST(SkillWatchHelperClient, CloseShutsAChildDownAndKillsOneThatHangs) {
  {
    RecordingHost host;
    Children kids;
    auto client = newHelperClient(host, kids.start());
    TempDir t;
    ASSERT_FALSE(client->registerDirs(1, 1, t.str(), {t.str()}));
    EXPECT_FALSE(client->close());
    // The shutdown frame ended it: it exited by itself with status 0.
    ASSERT_TRUE(kids.at(0).reaped);
    EXPECT_EQ(kids.at(0).ended, "");
    EXPECT_FALSE(client->close());
  }
  {
    // A child that never reads its frames: killed a second after the
    // shutdown frame.
    RecordingHost host;
    Children kids;
    auto sleeper = [](const Context&) -> Result<std::unique_ptr<helperProcess>> {
      struct Sleeper final : helperProcess {
        proc::Cmd cmd = proc::Command("sleep", {"600"});
        fileutil::UniqueFd in, out;
        void Kill() override { (void)cmd.process().Signal(SIGKILL); }
        int Stdin() override { return in.get(); }
        int Stdout() override { return out.get(); }
        Error Wait() override { return cmd.process().Wait(); }
        pid_t Pid() const override { return cmd.process().Pid(); }
      };
      auto s = std::make_unique<Sleeper>();
      TW_ASSIGN_OR_RETURN(s->in, s->cmd.StdinPipe());
      TW_ASSIGN_OR_RETURN(s->out, s->cmd.StdoutPipe());
      TW_TRY(s->cmd.Start());
      return std::unique_ptr<helperProcess>(std::move(s));
    };
    auto client = newHelperClient(host, kids.start(sleeper));
    EXPECT_FALSE(client->close());
    ASSERT_TRUE(kids.at(0).reaped);
    EXPECT_EQ(kids.at(0).ended, "signal: killed");
  }
}

TEST(SkillWatchHelperClient, AChildThatCannotStartMakesTheClientUnusable) {
  RecordingHost host;
  auto client = newHelperClient(
      host, [](const Context&) -> Result<std::unique_ptr<helperProcess>> { return Error::New("no such program"); });
  EXPECT_EQ(host.died, 1);
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_EQ(host.warnings[0], "skillwatch: helper start failed: no such program\n");
  const Error err = client->registerDirs(1, 1, "/", {"/"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "watch helper stopped");
  EXPECT_EQ(client->physicalWatches(), 0u);
  EXPECT_FALSE(client->close());
}

// The service over the helper back-end: watching through the child, a
// restart counted, and every root in the scan fallback after the third loss.
TEST(SkillWatchService, HelperServiceWatchesThroughItsChildAndDegradesWhenItEnds) {
  TempDir t;
  Children kids;
  std::mutex mu;
  std::string warnings;
  std::atomic<int> changes{0};
  ServiceOptions o;
  o.Helper = true;
  o.StartHelper = kids.start();
  o.Stderr = [&](std::string_view s) {
    std::lock_guard l(mu);
    warnings += s;
  };
  // Changes are writes to a file that exists: a creation would register
  // the root again, and a registration on its way to a killed child fails
  // and sends the root to the scan fallback until its next scan.
  touch(t.path / "f");
  auto svc = Service::NewService(std::move(o));
  EXPECT_EQ(svc->BackendKind(), "helper");
  auto scope = [](const Context&, const std::string& root, int) {
    return std::pair<std::vector<std::string>, bool>{{root}, true};
  };
  auto sub = svc->Subscribe(t.str(), 1, scope, nullptr, [&](std::string_view why) {
    if (why == "filesystem changed") changes++;
  });
  // The subscriber waits at most 2 seconds; the registration may come later.
  EXPECT_TRUE(Eventually([&] { return svc->Diagnostics().PhysicalWatches == 1; }));
  EXPECT_EQ(svc->Diagnostics().DegradedRoots, 0u);
  std::ofstream(t.path / "f", std::ios::app) << "1";
  EXPECT_TRUE(Eventually([&] { return changes >= 1; }));

  ASSERT_EQ(::kill(kids.at(0).pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return svc->Diagnostics().HelperRestarts == 1 && kids.count() == 2; }));
  EXPECT_TRUE(Eventually([&] { return KernelWatches(kids.at(1).pid) == 1; }));
  const int before = changes;
  std::ofstream(t.path / "f", std::ios::app) << "2";
  EXPECT_TRUE(Eventually([&] { return changes > before; }));
  EXPECT_EQ(svc->Diagnostics().DegradedRoots, 0u);

  ASSERT_EQ(::kill(kids.at(1).pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return kids.count() == 3 && KernelWatches(kids.at(2).pid) == 1; }));
  ASSERT_EQ(::kill(kids.at(2).pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return svc->Diagnostics().DegradedRoots == 1; }));
  const skillwatch::Diagnostics d = svc->Diagnostics();
  EXPECT_EQ(d.HelperRestarts, 2u);
  {
    std::lock_guard l(mu);
    EXPECT_NE(warnings.find("skillwatch: root " + t.str() + " degraded to scan fallback: watch helper stopped\n"),
              std::string::npos)
        << warnings;
  }
  EXPECT_FALSE(svc->Close());
  EXPECT_EQ(svc->Diagnostics().LogicalSubscriptions, 0u);
  EXPECT_FALSE(svc->Close());
  sub->Release();
}

}  // namespace
}  // namespace tw::skill::skillwatch
