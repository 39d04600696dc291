/*
 * Drives the start, hand-over and stop of sidecar processes, using fake plug-in packages in place
 * of installed ones. A test adds packages to the fixture, starts a manager and may rewrite a
 * package's scenario before the next start. Where a later start is given the previous manager and
 * a plan, kept clients move to the new manager and reloaded ones get a fresh process, until
 * rollback or drain settles which side stays. Teardown expects the clients recorded through keep()
 * to have exited, so a test has to close or drain what it started.
 */
#include "sidecar/manager.h"

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/receipts.h"
#include "extension/runtime.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/wait.h"

namespace tw::sidecar {
namespace {

protocol::SessionContext session() {
  protocol::SessionContext s;
  s.session_id = "s1";
  s.workspace_root = "/work/space";
  return s;
}

// Packages of fake sidecars that the installed-package loader returns.
class ManagerTest : public ::testing::Test {
 protected:
  // pkgs_ is still empty here and the packages a test adds later are served all the same, so the
  // loader has to see the live vector. The loader it replaces is kept for TearDown to put back.
  void SetUp() override { previous_ = testing::ServeInstalledFakePackages(pkgs_); }
  void TearDown() override {
    for (const std::shared_ptr<Client>& c : seen_) EXPECT_TRUE(testing::Eventually([&] { return c->Exited(); }));
    pluginpkg::SetLoadInstalledForTest(previous_);
  }
  // The default scenario, an empty object, gives a sidecar that starts and answers normally. An
  // optional sidecar's failure becomes a problem text, a required one's fails the whole start.
  testing::FakeSidecarPackage& add(const std::string& name, nlohmann::json scenario = nlohmann::json::object(),
                                   bool required = false) {
    // Held by pointer, so the reference returned here stays valid when a later add() makes the
    // vector grow.
    pkgs_.push_back(std::make_unique<testing::FakeSidecarPackage>(name));
    testing::FakeSidecarPackage& p = *pkgs_.back();
    p.Scenario(std::move(scenario));
    p.Runtime().required = required;
    return p;
  }
  // Remembers every client seen, to check that none is left running.
  std::shared_ptr<Manager> keep(StartResult r) {
    // A failed start has no manager, so nothing is recorded and null is returned. A client that
    // moved between managers is recorded again, which only repeats its check.
    if (r.manager) {
      for (const std::shared_ptr<Client>& c : r.manager->Clients()) seen_.push_back(c);
    }
    return r.manager;
  }
  // Equal maps from two managers show that the very same processes were kept, since a restarted
  // sidecar would have another pid.
  std::map<std::string, pid_t> pids(const Manager& m) {
    std::map<std::string, pid_t> out;
    for (const std::shared_ptr<Client>& c : m.Clients()) out[c->PluginID()] = c->Pid();
    return out;
  }
  std::vector<std::unique_ptr<testing::FakeSidecarPackage>> pkgs_;
  // Strong references, so that a client its manager has already dropped can still be asked whether
  // it exited.
  std::vector<std::shared_ptr<Client>> seen_;
  pluginpkg::LoadInstalledFunc previous_;
};

extension::RuntimePlan planOf(std::vector<std::string> unchanged, std::vector<std::string> reloaded = {}) {
  extension::RuntimePlan p;
  p.unchanged = std::move(unchanged);
  p.reloaded = std::move(reloaded);
  return p;
}

TEST_F(ManagerTest, AllLaunchFourShakeHandsAtOnceAndPlansKeepOrRestartSidecars) {
  // The pid in the name keeps test processes running side by side apart. A file left by an earlier
  // run has to go, because its presence would release the handshakes at once.
  const std::string hold = ::testing::TempDir() + "/tw-manager-hold-" + std::to_string(::getpid());
  std::remove(hold.c_str());
  // Added in reverse, so that the order a to e checked below comes from the manager and not from
  // the package list.
  for (const char* n : {"e", "d", "c", "b", "a"}) add(n, {{"holdInitialize", hold}});
  StartResult first;
  // The start returns only after the handshakes, which are held, so it needs a thread of its own.
  // `first` may be read only after the join.
  std::thread starter(
      [&] { first = StartPackagesWithPlan(Background(), "/home", nullptr, nullptr, nullptr, session()); });
  auto started = [&] {
    int n = 0;
    for (const auto& p : pkgs_) n += p->Start().is_null() ? 0 : 1;
    return n;
  };
  auto greeted = [&] {  // sidecars that were sent "extension/initialize"
    int n = 0;
    for (const auto& p : pkgs_) n += p->InFrames().empty() ? 0 : 1;
    return n;
  };
  // Every sidecar is launched before any handshake; the four workers
  // each shake hands with one, and the fifth waits for a worker.
  ASSERT_TRUE(testing::Eventually([&] { return started() == 5 && greeted() == 4; }));
  EXPECT_EQ(greeted(), 4);
  // The temporary stream is closed at the end of the statement, so the file exists from here on
  // and the held sidecars answer, which frees a worker for the fifth.
  std::ofstream(hold) << "go";
  starter.join();
  // Cleared before the hold file is removed; a sidecar launched later, such as the fresh b, would
  // otherwise wait for a file that never comes back.
  for (const auto& p : pkgs_) p->Scenario(nlohmann::json::object());
  std::remove(hold.c_str());
  ASSERT_FALSE(first.err) << first.err.Message();
  std::shared_ptr<Manager> m1 = keep(std::move(first));
  ASSERT_TRUE(m1);
  std::vector<std::string> names;
  for (const std::shared_ptr<Client>& c : m1->Clients()) names.push_back(c->PluginID());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const std::map<std::string, pid_t> before = pids(*m1);

  // Only unchanged components: the same clients move over.
  extension::RuntimePlan same = planOf({"plugin/a", "plugin/b", "plugin/c", "plugin/d", "plugin/e", "tool/x"});
  // tool/x names no plug-in and adds no client. The clients are moved rather than shared, which is
  // why m1 ends up empty.
  std::shared_ptr<Manager> m2 = keep(StartPackagesWithPlan(Background(), "/home", nullptr, m1, &same, session()));
  ASSERT_TRUE(m2);
  EXPECT_EQ(pids(*m2), before);
  EXPECT_TRUE(m1->Clients().empty());

  // b reloaded: a fresh sidecar; the old one stays with m2 until drained.
  const uint64_t adopted = extension::Metrics().sidecars_adopted.load();
  // The counters may already hold earlier starts, so only differences are compared: a, c, d and e
  // adopted make 4, the fresh b makes 1.
  const uint64_t launched = extension::Metrics().sidecars_started.load();
  std::shared_ptr<Client> old_b = m2->Get("b");
  extension::RuntimePlan reload = planOf({"plugin/a", "plugin/c", "plugin/d", "plugin/e"}, {"plugin/b"});
  StartResult third = StartPackagesWithPlan(Background(), "/home", nullptr, m2, &reload, session());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(third.problems.empty()) << third.problems.front();
  std::shared_ptr<Manager> m3 = keep(std::move(third));
  ASSERT_TRUE(m3 && m3->Get("b"));
  EXPECT_EQ(extension::Metrics().sidecars_adopted.load() - adopted, 4u);
  EXPECT_EQ(extension::Metrics().sidecars_started.load() - launched, 1u);
  EXPECT_NE(m3->Get("b")->Pid(), before.at("b"));
  EXPECT_EQ(m3->Get("a")->Pid(), before.at("a"));
  EXPECT_EQ(m2->Get("b"), old_b);

  // A failed later step: the previous manager gets its clients back and
  // the fresh b stops.
  std::shared_ptr<Client> fresh_b = m3->Get("b");
  // By the time this returns the fresh b has exited, so no polling is needed. m2 is complete
  // again, and the same plan can be started from it a second time below.
  m3->RollbackPlanStart(m2.get());
  EXPECT_TRUE(fresh_b->Exited());
  EXPECT_EQ(pids(*m2), before);
  EXPECT_EQ(m2->Get("b"), old_b);

  // Published after all: the plan drains the old b.
  std::shared_ptr<Manager> m4 = keep(StartPackagesWithPlan(Background(), "/home", nullptr, m2, &reload, session()));
  ASSERT_TRUE(m4);
  // Bound to the generation that now holds them: the kept clients and the
  // fresh b move; the old b, left to be drained, does not.
  m4->BindGeneration("s1", 7);
  for (const std::shared_ptr<Client>& c : m4->Clients()) EXPECT_EQ(c->Generation(), 7u) << c->PluginID();
  EXPECT_EQ(old_b->Generation(), 0u);
  // Called on the previous manager, after the new one has started: it stops the b that the plan
  // lists as reloaded and drops it from m2, while m4's b runs on.
  m2->DrainPlan(reload);
  EXPECT_TRUE(old_b->Exited());
  EXPECT_EQ(m2->Get("b"), nullptr);
  EXPECT_FALSE(m4->Get("b")->Exited());

  // An empty Error means success, and a second Close is as good as the first. The clients have
  // exited when Close returns, so the next check does not poll.
  EXPECT_FALSE(m4->Close());
  EXPECT_FALSE(m4->Close());
  for (const std::shared_ptr<Client>& c : seen_) EXPECT_TRUE(c->Exited()) << c->PluginID();
  Error err = m4->Adopt("z", old_b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sidecar: manager closed");
  EXPECT_EQ(m4->Detach("a"), nullptr);
}

// b and c are both required and both exit at start, yet the error names b alone.
TEST_F(ManagerTest, RequiredFailuresStopTheBatchAndOptionalOnesAreReported) {
  add("a");
  add("b", {{"exitAtStart", 3}}, true);
  add("c", {{"exitAtStart", 3}}, true);
  StartResult r = StartPackagesWithPlan(Background(), "/home", nullptr, nullptr, nullptr, session());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.manager, nullptr);
  // rfind with position 0 tests for a prefix; the cause that follows it is left open.
  EXPECT_EQ(r.err.Message().rfind("required extension runtime \"b\" failed to start: ", 0), 0u) << r.err.Message();
  const RequiredStartError* rse = r.err.Payload<RequiredStartError>();
  ASSERT_NE(rse, nullptr);
  EXPECT_EQ(rse->plugin, "b");
  // a started and was stopped again.
  const nlohmann::json a_start = pkgs_[0]->Start();
  ASSERT_FALSE(a_start.is_null());
  // Signal 0 delivers nothing and only asks whether the process exists. No manager came back to
  // ask for a's client, so its pid is the one handle left.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(a_start["pid"].get<pid_t>(), 0) != 0; }));

  // c still exits at start but is now optional, while b is healthy: the same call yields a and b
  // plus one problem for c.
  pkgs_[2]->Runtime().required = false;
  pkgs_[1]->Scenario(nlohmann::json::object());
  StartResult ok = StartPackagesWithPlan(Background(), "/home", nullptr, nullptr, nullptr, session());
  ASSERT_FALSE(ok.err) << ok.err.Message();
  ASSERT_EQ(ok.problems.size(), 1u);
  EXPECT_EQ(ok.problems[0].rfind("c: optional extension runtime failed to start: ", 0), 0u) << ok.problems[0];
  std::shared_ptr<Manager> m = keep(std::move(ok));
  EXPECT_EQ(m->Clients().size(), 2u);
  EXPECT_FALSE(m->Close());
}

TEST_F(ManagerTest, AStartWhoseContextEndedLaunchesNothing) {
  add("a");
  add("b", nlohmann::json::object(), true);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // One cancelled context shows both outcomes: required b becomes the error, optional a a problem.
  // The empty logs below show that neither process ran.
  StartResult r = StartPackagesWithPlan(ctx, "/home", nullptr, nullptr, nullptr, session());
  EXPECT_EQ(r.manager, nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("required extension runtime \"b\" failed to start: "
                                  "extension generation startup stopped before launch: ",
                                  0),
            0u)
      << r.err.Message();
  EXPECT_TRUE(Is(r.err, kErrCanceled)) << r.err.Message();
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].rfind("a: optional extension runtime failed to start: "
                                "extension generation startup stopped before launch: ",
                                0),
            0u)
      << r.problems[0];
  for (const auto& p : pkgs_) EXPECT_TRUE(p->Log().empty()) << p->installed.name;
}

TEST_F(ManagerTest, ContributionsAndNamedStarts) {
  // Three contributions are expected: the declared interceptor, the provider and "open-panel". The
  // action "bad id" is left out.
  testing::FakeSidecarPackage& a =
      add("a", {{"initialize",
                 {{"providers", {{{"ref", "plugin/a/fast/m1"}, {"displayName", "Fast"}, {"model", "m1"}}}},
                  {"uiActions", {{{"actionId", "open-panel"}, {"label", "Open"}}, {{"actionId", "bad id"}}}}}}});
  a.Runtime().intercepts = {"tool.before"};
  a.Runtime().capabilities = {"providers", "ui"};
  a.Runtime().priority = 7;
  add("b");
  // Names are trimmed and blank ones skipped, which gives a manager without clients and not a
  // failure.
  StartResult none = StartPackagesByName(Background(), "/home", nullptr, {" ", ""}, session());
  ASSERT_TRUE(none.manager);
  EXPECT_TRUE(none.manager->Clients().empty());

  StartResult named = StartPackagesByName(Background(), "/home", nullptr, {" a "}, session());
  for (const std::string& p : named.problems) ADD_FAILURE() << p;
  std::shared_ptr<Manager> m = keep(std::move(named));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Clients().size(), 1u);
  std::vector<extension::contrib::Contribution> cs = m->Contributions();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].kind, "interceptor");
  EXPECT_EQ(cs[0].id, "tool.before");
  EXPECT_EQ(cs[0].priority, 7);
  EXPECT_EQ(cs[0].payload.Get<InterceptorDecl>()->priority, 7);
  EXPECT_EQ(cs[0].source.origin, "extension-runtime");
  EXPECT_EQ(cs[0].source.scope, "plugin");
  EXPECT_EQ(cs[0].source.version, "1.0.0");
  EXPECT_EQ(cs[1].kind, "provider");
  // The id is the provider's ref without its "plugin/a/" prefix.
  EXPECT_EQ(cs[1].id, "fast/m1");
  EXPECT_EQ(cs[1].payload.Get<ProviderDecl>()->descriptor.ref, "plugin/a/fast/m1");
  EXPECT_EQ(cs[2].kind, "ui_action");
  EXPECT_EQ(cs[2].id, "open-panel");
  EXPECT_EQ(PluginNameFromComponentID("plugin/ x "), "x");
  EXPECT_EQ(PluginNameFromComponentID("plugin/"), "");
  EXPECT_EQ(PluginNameFromComponentID("tool/x"), "");
  EXPECT_FALSE(m->Close());
}

// Two generations of one plug-in: generation 1's sidecar never answers
// "tool.before"; its in-flight interception ends when the gate expires
// generation 1's drain, while generation 2's fresh sidecar answers.
TEST_F(ManagerTest, ADrainedGenerationsInterceptionIsCancelledWhileTheNextAnswers) {
  testing::FakeSidecarPackage& b = add("b", {{"silent", {"tool.before"}}});
  b.Runtime().intercepts = {"tool.before"};
  // The gate's drain limit runs on this clock, so its 30 seconds pass without waiting.
  FakeClock clock;
  std::shared_ptr<extension::RuntimeOwner> owner = extension::NewRuntimeOwner(&clock);
  extension::RuntimePlan first;
  first.added = {"plugin/b"};
  std::shared_ptr<Manager> g1 = keep(StartPackagesWithPlan(Background(), "/home", nullptr, nullptr, &first, session()));
  ASSERT_TRUE(g1 && g1->Get("b"));
  owner->gate->Publish(1);

  auto [turn, cancel_turn] = WithCancel(Background());
  // This is the gate's handle on generation 1's work: when the drain expires it calls cancel_turn,
  // which ends the interception.
  owner->gate->RegisterDrainCancel(1, cancel_turn);
  Result<protocol::InterceptResult> g1_result = Error::New("not run");
  // The context is copied in by an init capture, as a structured binding cannot be captured by
  // default before C++20. The limit of 60 seconds lies beyond the 30 second drain, so the drain
  // ends the call first.
  std::thread inflight([&, turn = turn] {
    g1_result = g1->Get("b")->Intercept(turn, "tool.before", json::RawMessage("{}"), std::chrono::seconds(60));
  });
  // Generation 2 may be published only once the request has reached the sidecar; otherwise nothing
  // would be in flight to drain.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const std::string& f : b.InFrames()) {
      if (f.find("extension/intercept") != std::string::npos) return true;
    }
    return false;
  }));

  b.Scenario(nlohmann::json::object());  // generation 2's sidecar answers
  extension::RuntimePlan second;
  second.reloaded = {"plugin/b"};
  std::shared_ptr<Manager> g2 = keep(StartPackagesWithPlan(Background(), "/home", nullptr, g1, &second, session()));
  ASSERT_TRUE(g2 && g2->Get("b"));
  EXPECT_NE(g2->Get("b")->Pid(), g1->Get("b")->Pid());
  owner->gate->Publish(2);
  // The watch has to be in place before the clock is advanced. Generation 1 admits no new work
  // from here, though its pending call goes on.
  owner->gate->ScheduleDrainWatch();
  EXPECT_FALSE(owner->gate->AdmitNewWork(1));

  Result<protocol::InterceptResult> g2_result =
      g2->Get("b")->Intercept(Background(), "tool.before", json::RawMessage("{}"));
  ASSERT_TRUE(g2_result.ok()) << g2_result.error().Message();
  EXPECT_EQ(g2_result->decision, "continue");

  clock.Advance(std::chrono::seconds(30));
  inflight.join();
  ASSERT_FALSE(g1_result.ok());
  EXPECT_TRUE(turn.Done());
  EXPECT_TRUE(owner->receipts->Get("drain-timeout-1"));
  // Stops the old b, which g1 still holds; closing g2 stops only the fresh one.
  g1->DrainPlan(second);
  EXPECT_FALSE(g2->Close());
}

}  // namespace
}  // namespace tw::sidecar
