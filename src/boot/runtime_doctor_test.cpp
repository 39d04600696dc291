/*
 * Checks the doctor's report in its text and JSON forms, the component states a build arrives at,
 * and the binding of a runtime owner. The first tests fill in statuses and owners by hand and
 * compare the rendered output. The fixture tests replace the package loader with an in-memory
 * list, then run the build's finishing steps over it and inspect the resulting plan and status.
 * The lifecycle counters are shared by the whole process, so no test expects a particular value of
 * them.
 */
#include "boot/runtime_doctor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/runtime_owner.h"
#include "extension/runtime.h"
#include "pluginpkg/installed.h"
#include "sidecar/manager.h"

namespace tw::boot {
namespace {

// Drops one trailing line feed, then returns what follows the last one left: "a\nb\n" gives "b".
// When none is left, rfind returns npos, and adding 1 wraps to 0, so the whole text comes back.
std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

// The null status ends the status text before its metrics line, which is why the complete output
// can be compared here.
TEST(RuntimeDoctorTest, WithoutABuildResultEverythingIsUnavailable) {
  RuntimeDoctorReport r = CollectRuntimeDoctor(nullptr);
  EXPECT_EQ(RenderRuntimeDoctorText(r),
            "runtime status: unavailable\nrecoverability: clean=false irreversible=false\n"
            "resume: allow=true cleanRollback=false\n");
  EXPECT_EQ(r.published_generation, 0u);
  EXPECT_EQ(RuntimeDoctorJSON(r).find("\"status\""), std::string::npos);
}

TEST(RuntimeDoctorTest, StatusTextLines) {
  extension::RuntimeStatus empty;
  const std::string text = FormatRuntimeStatus(&empty);
  // The comparison stops before the metrics line, whose numbers depend on what ran earlier in the
  // process.
  EXPECT_EQ(text.substr(0, text.find("metrics:")), "published generation: 0\ncomponents: (none)\n");
  EXPECT_TRUE(lastLine(text).starts_with("metrics: publishes=")) << text;
  EXPECT_NE(text.find(" fullRebuilds="), std::string::npos);
  EXPECT_NE(text.find(" subgraphRebuilds="), std::string::npos);

  extension::RuntimeStatus s;
  s.published_generation = 7;
  extension::RuntimePlanView plan;
  plan.from_generation = 6;
  plan.to_generation = 7;
  plan.added = {"plugin/a", "plugin/b"};
  plan.provider_changed = true;
  s.plan = plan;
  // The three components cover the ways a reason is shown: an error on the same line, the general
  // reason when an inactive one has neither error nor diagnostics, and diagnostics listed below an
  // active one.
  extension::ComponentStatus failed;
  failed.id = "plugin/a";
  failed.state = "Inactive";
  failed.generation = 7;
  failed.error = "boom";
  extension::ComponentStatus quiet;
  quiet.id = "plugin/b";
  quiet.state = "Inactive";
  quiet.generation = 7;
  extension::ComponentStatus active;
  active.id = "plugin/c";
  active.state = "Active";
  active.generation = 7;
  active.diagnostics = {"first", "second"};
  s.components = {failed, quiet, active};
  extension::EffectReceipt receipt;
  receipt.id = "file-write:7:1";
  receipt.owner = "write";
  receipt.effect_class = extension::EffectClass::kCompensatable;
  receipt.compensation_status = "prior_captured";
  s.receipts = {receipt};
  const std::string full = FormatRuntimeStatus(&s);
  // Only the added list is filled, so the other plan labels must not appear. The class number is
  // computed from the enum, which keeps the test independent of how its values are numbered.
  EXPECT_EQ(full.substr(0, full.find("metrics:")),
            "published generation: 7\n"
            "plan: from=6 to=7 prefixChanged=false providerChanged=true\n"
            "  added: plugin/a, plugin/b\n"
            "components:\n"
            "  plugin/a state=Inactive gen=7 error=boom\n"
            "  plugin/b state=Inactive gen=7\n"
            "    - not activated (missing required dependency or optional runtime)\n"
            "  plugin/c state=Active gen=7\n"
            "    - first\n"
            "    - second\n"
            "effect receipts:\n"
            "  file-write:7:1 class=" +
                std::to_string(static_cast<int>(extension::EffectClass::kCompensatable)) +
                " owner=write compensation=prior_captured\n");
}

TEST(RuntimeDoctorTest, DrainingGenerationsAndTheOwnersDecision) {
  BuildResult result;
  result.owner = extension::NewRuntimeOwner();
  // Each publish supersedes the one before: 5 ends up published while 3 and 4 are still draining,
  // and the sweep made while collecting leaves both in the list.
  for (uint64_t g : {3, 4, 5}) result.owner->gate->Publish(g);
  RuntimeDoctorReport r = CollectRuntimeDoctor(&result);
  EXPECT_EQ(r.published_generation, 5u);
  const std::string text = RenderRuntimeDoctorText(r);
  EXPECT_EQ(lastLine(text), "draining generations: [3 4]") << text;
  // The result has an owner but no status, so the owner's sections follow an unavailable status.
  EXPECT_TRUE(text.starts_with("runtime status: unavailable\n")) << text;
  EXPECT_NE(RuntimeDoctorJSON(r).find("\"drainingGenerations\":[3,4]"), std::string::npos) << RuntimeDoctorJSON(r);
}

// A data home's runtime packages, served to the package loader.
class RuntimeStatusTest : public ::testing::Test {
 protected:
  // The hook reads pkgs_ at each call, so packages a test adds later are seen, and it ignores the
  // path it is given. The previous loader is kept to be put back.
  void SetUp() override {
    previous_ = pluginpkg::SetLoadInstalledForTest([this](std::string_view) {
      pluginpkg::LoadResult r;
      for (const pluginpkg::InstalledPackage& p : pkgs_) r.packages.push_back(p);
      return r;
    });
  }
  // The hook captures this fixture, so it must not stay installed after the fixture is destroyed.
  void TearDown() override { pluginpkg::SetLoadInstalledForTest(previous_); }
  void add(const std::string& name, std::vector<pluginpkg::CapabilityRef> requires_,
           std::vector<pluginpkg::CapabilityRef> provides) {
    pluginpkg::InstalledPackage p;
    p.installed.name = name;
    p.package.manifest.name = name;
    p.package.manifest.version = "1.0.0";
    // The runtime is assigned first because the next lines write through it.
    p.package.manifest.runtime = pluginpkg::RuntimeSpec{};
    p.package.manifest.runtime->command = "/bin/true";
    p.package.manifest.runtime->replaces = {"system_prompt", "not a slot"};
    p.package.manifest.requires_ = std::move(requires_);
    p.package.manifest.provides = std::move(provides);
    pkgs_.push_back(std::move(p));
  }
  std::vector<pluginpkg::InstalledPackage> pkgs_;
  pluginpkg::LoadInstalledFunc previous_;
};

TEST_F(RuntimeStatusTest, ComponentsAreActiveOrInactiveWithTheirReasons) {
  // No package provides n/k/i, so this requirement stays unmet, while the other two packages
  // require nothing.
  add("needy", {{"n", "k", "i", "", ">=1.0.0"}}, {});
  add("quiet", {}, {});
  add("giver", {}, {{"acme", "tool", "grep", "1.0.0", "", "sha256:x"}});
  Result<std::shared_ptr<const extension::DependencyGraph>> graph = buildRuntimeGraph("/home");
  // An unmet requirement does not make building the graph fail; it shows up later as the
  // component's state.
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  BuildResult result;
  finalizeBuildResult(result, "/home", false);
  ASSERT_TRUE(result.status);
  ASSERT_TRUE(result.plan);
  // The identifiers come out in alphabetical order with a "plugin/" prefix, although the packages
  // were added as needy, quiet, giver.
  EXPECT_EQ(result.plan->added, (std::vector<std::string>{"plugin/giver", "plugin/needy", "plugin/quiet"}));
  std::map<std::string, extension::ComponentStatus> by_id;
  for (const extension::ComponentStatus& c : result.status->components) by_id[c.id] = c;
  // Checked before the lookups, since operator[] would quietly add a blank entry for a missing
  // component.
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["plugin/needy"].state, "Inactive");
  EXPECT_EQ(by_id["plugin/needy"].diagnostics.back(), "missing required capability n/k/i (versionRange=>=1.0.0)");
  EXPECT_EQ(by_id["plugin/quiet"].state, "Active");
  EXPECT_EQ(by_id["plugin/giver"].state, "Active");

  // With sidecars running but none of these plug-ins' clients.
  result.extensions = std::make_shared<sidecar::Manager>();
  // The same graph is evaluated again, now with a manager present, and quiet turns from Active to
  // Inactive. The map is cleared afterwards so that no state from the first round remains in it.
  attachPlanAndStatus(result, nullptr, result.plan->graph, 0, nullptr);
  by_id.clear();
  for (const extension::ComponentStatus& c : result.status->components) by_id[c.id] = c;
  EXPECT_EQ(by_id["plugin/quiet"].state, "Inactive");
  EXPECT_EQ(by_id["plugin/quiet"].diagnostics.back(), "runtime client not started");
  // A provider whose client is not running also reports the capability it cannot offer, named
  // without its version or digest.
  EXPECT_EQ(by_id["plugin/giver"].diagnostics.back(),
            "capability Unavailable: acme/tool/grep (runtime client not started)");
  (void)result.extensions->Close();
}

// An empty package list still yields a status and a plan, so callers get an empty component list
// and a no-op plan rather than null pointers.
TEST_F(RuntimeStatusTest, NoPackagesNoComponentsAndNothingToPublish) {
  BuildResult result;
  result.owner = extension::NewRuntimeOwner();
  finalizeBuildResult(result, "/home", true);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->components.empty());
  EXPECT_TRUE(result.plan->IsNoOp());
  EXPECT_EQ(result.owner->gate->Published(), 0u);  // no snapshot: nothing published
}

// The first bind stores its owner in the options' reload state, and the second, given the same
// options, returns that owner instead of a new one. The owner can also be reached through the
// returned context.
TEST(RuntimeOwnerTest, ABuildKeepsTheReloadsOwnerAndRecordsWrites) {
  Options o;
  boundRuntimeOwner first = bindRuntimeOwner(Background(), o);
  ASSERT_TRUE(first.owner);
  EXPECT_EQ(o.reload.owner, first.owner);
  EXPECT_EQ(extension::RuntimeOwnerFromContext(first.ctx), first.owner);
  boundRuntimeOwner again = bindRuntimeOwner(Background(), o);
  EXPECT_EQ(again.owner, first.owner);
  EXPECT_EQ(first.record_file_write("/tmp/x", true, "hello"), "file-write:0:1");
  // Looking the id up in the owner's own store shows that the write callback recorded its receipt
  // there.
  std::optional<extension::EffectReceipt> r = first.owner->receipts->Get("file-write:0:1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compensation_status, "prior_captured");
}

}  // namespace
}  // namespace tw::boot
