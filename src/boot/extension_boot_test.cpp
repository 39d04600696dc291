#include "boot/extension_boot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/receipts.h"
#include "pluginpkg/installed.h"
#include "provider/provider.h"
#include "sidecar/client.h"
#include "sidecar/manager.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/wait.h"

namespace tw::boot {
namespace {

using njson = nlohmann::json;

class ExtensionBootTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = testing::ServeInstalledFakePackages(pkgs_); }
  void TearDown() override { pluginpkg::SetLoadInstalledForTest(previous_); }
  testing::FakeSidecarPackage& add(const std::string& name, njson scenario, std::vector<std::string> replaces) {
    pkgs_.push_back(std::make_unique<testing::FakeSidecarPackage>(name));
    pkgs_.back()->Scenario(std::move(scenario));
    pkgs_.back()->Runtime().replaces = std::move(replaces);
    return *pkgs_.back();
  }
  extensionBoot boot() {
    extensionBoot eb;
    eb.session.session_id = "boot-7";
    eb.session.workspace_root = "/work";
    eb.session.generation = 7;
    eb.on_warning = [this](std::string_view w) { warnings_.emplace_back(w); };
    return eb;
  }
  std::shared_ptr<sidecar::Manager> start() {
    Result<std::shared_ptr<sidecar::Manager>> m =
        preflightExtensionRuntimes(Background(), "/home", nullptr, nullptr, boot());
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : nullptr;
  }
  std::vector<std::unique_ptr<testing::FakeSidecarPackage>> pkgs_;
  std::vector<std::string> warnings_;
  pluginpkg::LoadInstalledFunc previous_;
};

TEST_F(ExtensionBootTest, TwoSidecarsClaimingOneSlotFailAndLeaveNothingRunning) {
  add("alpha", njson::object(), {"system_prompt"});
  add("beta", njson::object(), {"system_prompt"});
  std::shared_ptr<sidecar::Manager> m = start();
  ASSERT_TRUE(m);
  std::vector<std::shared_ptr<sidecar::Client>> clients = m->Clients();
  ASSERT_EQ(clients.size(), 2u);
  legacyInputs in;
  in.system_prompt = "base";
  Result<assembledSnapshot> r = assembleLegacySnapshot(Background(), 7, m, in, boot());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Errorf("boot: %w", r.error()).Message(),
            "boot: extension: replacement slot \"system_prompt\" claimed by [plugin alpha plugin beta]");
  EXPECT_TRUE(hardExtensionError(r.error()));
  EXPECT_TRUE(m->Clients().empty());
  for (const auto& c : clients) EXPECT_TRUE(testing::Eventually([&] { return c->Exited(); }));
}

TEST_F(ExtensionBootTest, APromptStrategyAndTheGenerationsResources) {
  add("acme",
      {{"answers",
        {{"extension/intercept:system_prompt.build",
          {{"result",
            {{"decision", "replace"}, {"replacement", {{"prompt", "from acme"}, {"workspaceRoot", "/work"}}}}}}}}}},
      {"system_prompt"});
  std::shared_ptr<sidecar::Manager> m = start();
  ASSERT_TRUE(m);
  std::shared_ptr<sidecar::Client> client = m->Get("acme");
  ASSERT_TRUE(client);
  legacyInputs in;
  in.system_prompt = "base";
  Result<assembledSnapshot> r = assembleLegacySnapshot(Background(), 7, m, in, boot());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->system_prompt, "from acme");
  EXPECT_EQ(r->snapshot->SystemPrompt(), "from acme");
  EXPECT_EQ(r->snapshot->Generation(), 7u);
  ASSERT_TRUE(r->dispatcher);
  // The manager, the UI hub and the client's event subscription.
  EXPECT_EQ(r->runtime->Len(), 3u);
  // Disposing the generation's resources ends its sidecars.
  (void)r->runtime->Close();
  EXPECT_TRUE(testing::Eventually([&] { return client->Exited(); }));

  // A preserved prompt wins over a complete preset's, which wins over the
  // strategy's; without sidecars there is no dispatcher.
  in.preset_prompt = "preset";
  Result<assembledSnapshot> preset = assembleLegacySnapshot(Background(), 8, nullptr, in, boot());
  ASSERT_TRUE(preset.ok()) << preset.error().Message();
  EXPECT_EQ(preset->system_prompt, "preset");
  EXPECT_FALSE(preset->dispatcher);
  const std::string kept = "kept";
  in.preserved_prompt = &kept;
  EXPECT_EQ(assembleLegacySnapshot(Background(), 9, nullptr, in, boot())->system_prompt, "kept");
}

TEST(LegacyContributionsTest, OnlyKernelIdentifiersAndModelReferences) {
  legacyInputs in;
  for (const char* name : {"fix", "has space", ""}) {
    command::Command c;
    c.Name = name;
    in.commands.push_back(c);
  }
  for (const char* ref : {"openai/gpt", "bare", "a/b/c"}) {
    provider::Descriptor d;
    d.ref = ref;
    in.providers.push_back(d);
  }
  std::vector<std::string> got;
  for (const extension::contrib::Contribution& c : legacyContributions(in)) got.push_back(c.kind + ":" + c.id);
  EXPECT_EQ(got, (std::vector<std::string>{"command:fix", "provider:openai/gpt"}));
}

TEST_F(ExtensionBootTest, NoRuntimePackageNoManager) {
  Result<std::shared_ptr<sidecar::Manager>> m =
      preflightExtensionRuntimes(Background(), "/home", nullptr, nullptr, boot());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*m);
  EXPECT_FALSE(*preflightExtensionRuntimes(Background(), "  ", nullptr, nullptr, boot()));
}

}  // namespace
}  // namespace tw::boot
