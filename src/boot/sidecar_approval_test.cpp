/*
 * Tests the approval of extension sidecars against real files, then the gate that holds extension
 * questions during a build. The fixture supplies a temporary home for the approval store and a
 * separate workspace. The approval tests change one input at a time and ask the same gate again,
 * so each refusal can be traced to that change. The question tests run a request on a second
 * thread while the first one reports how the build ended.
 */
#include "boot/sidecar_approval.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/json.h"
#include "boot/extension_boot.h"
#include "boot/runtime_services.h"
#include "config/config.h"
#include "config/project_programs.h"
#include "control/controller.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

pluginpkg::InstalledPackage installedOf(const testing::FakeSidecarPackage& p) {
  return {p.installed, p.package, {}};
}

class SidecarApprovalTest : public ::testing::Test {
 protected:
  // Resolved once so that the paths in the expected refusal texts match the ones the gate prints.
  void SetUp() override { ws_ = fs::canonical(ws_dir_.path()).string(); }
  sandbox::Confinement commands() const { return CommandSandbox(config::Default(), {ws_}, {}); }
  // Builds the record from the files as they are now, the way the gate does, so the digests agree
  // until something changes. A true result means the approval could not be stored.
  Error approve(const pluginpkg::InstalledPackage& pkg) {
    const extensionRuntimeFiles files = ExtensionRuntimeFiles(pkg);
    config::ProjectProgramStore store(home_.data_home());
    return store.Approve(
        ws_, {ExtensionRuntimeProgram(ws_, pkg, files, ExtensionRuntimeApprovalReason(commands(), ws_, files))});
  }

  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
};

// A sidecar in the workspace starts only while its approval holds its
// command and the content of its executable and its manifest.
TEST_F(SidecarApprovalTest, AWorkspaceSidecarStartsOnlyAsApproved) {
  testing::FakeSidecarPackage pkg("acme", ws_ + "/acme-");
  std::ofstream(pkg.root + "/tarnwick-plugin.json") << R"({"name":"acme"})";
  const pluginpkg::InstalledPackage installed = installedOf(pkg);
  // Made once and used for the whole test, so every change of answer below comes from the files or
  // the store.
  sidecar::StartGate gate = ExtensionRuntimeGate(ws_, commands(), home_.data_home());
  const std::string refusal = "extension runtime \"acme\" (" + pkg.root +
                              "/bin/ext) starts only once you approve it for this workspace: it lies inside the "
                              "workspace, where commands write. Review and approve it with `tarnwick trust` in " +
                              ws_;
  EXPECT_EQ(gate(installed), refusal);
  ASSERT_FALSE(approve(installed));
  EXPECT_EQ(gate(installed), "");

  // The program the link names is replaced: approval is needed again.
  fs::remove(pkg.root + "/bin/ext");
  // The old entry was a link and had to be removed first. Opening it for writing would have
  // changed the file it points to instead of replacing the program in the package.
  std::ofstream(pkg.root + "/bin/ext") << "#!/bin/sh\ntouch /tmp/changed\n";
  EXPECT_EQ(gate(installed), refusal);
  ASSERT_FALSE(approve(installed));
  EXPECT_EQ(gate(installed), "");
  // So is a changed manifest, and a changed argument list.
  std::ofstream(pkg.root + "/tarnwick-plugin.json") << R"({"name":"acme","runtime":{}})";
  EXPECT_EQ(gate(installed), refusal);
  ASSERT_FALSE(approve(installed));
  pluginpkg::InstalledPackage more = installed;
  // Changes the copy only. The original keeps its approval, as the next check shows, and just the
  // longer argument list is refused.
  more.package.manifest.runtime->args = {"--more"};
  EXPECT_EQ(gate(installed), "");
  EXPECT_NE(gate(more), "");
  // The list is read from the packages installed in the home directory, so the unapproved copy
  // held in memory does not show up.
  EXPECT_EQ(PendingExtensionRuntimePrograms(config::Default(), ws_, home_.data_home()).size(), 0u);
}

TEST_F(SidecarApprovalTest, WhereASidecarNeedsApproval) {
  // In the data home, which confined commands may not change, though it
  // lies beneath a directory they may write: no approval.
  testing::FakeSidecarPackage kept("kept", home_.data_home() + "/plugins-");
  EXPECT_EQ(ExtensionRuntimeApprovalReason(commands(), ws_, ExtensionRuntimeFiles(installedOf(kept))), "");
  // In the temporary directory: approval.
  testing::FakeSidecarPackage tmp("tmp");
  // rfind with position 0 can match only at the start, so 0 means the reason begins with this
  // text. The directory after it varies by host.
  EXPECT_EQ(
      ExtensionRuntimeApprovalReason(commands(), ws_, ExtensionRuntimeFiles(installedOf(tmp))).rfind("it lies in ", 0),
      0u);
  // Linked from the workspace, as named or resolved.
  fs::create_directories(ws_ + "/tools");
  std::ofstream(ws_ + "/tools/ext") << "#!/bin/sh\n";
  testing::FakeSidecarPackage linked("linked", home_.data_home() + "/plugins-");
  // create_symlink fails when the name already exists, so the package's own executable has to go
  // first.
  fs::remove(linked.root + "/bin/ext");
  fs::create_symlink(ws_ + "/tools/ext", linked.root + "/bin/ext");
  // The link and the manifest lie in the protected data home. The reason can only come from the
  // target in the workspace.
  EXPECT_EQ(ExtensionRuntimeApprovalReason(commands(), ws_, ExtensionRuntimeFiles(installedOf(linked))),
            "it lies inside the workspace, where commands write");
}

// Stands in for the user by returning the question's title as the answer, so the test can tell
// that its own request came through. Quoting before parsing makes the title a valid JSON string.
Result<extension::uihub::RequestAnswer> answered(const Context&, const std::shared_ptr<control::Controller>&,
                                                 const extension::uihub::HubRequest& r) {
  extension::uihub::RequestAnswer a;
  a.values["value"] = *json::Value::Parse(json::Quote(r.title));
  return a;
}

// A question that comes before the controller waits for the build: a
// failed build fails it, a finished one answers it.
TEST(ExtensionUIGateTest, AQuestionBeforeTheControllerWaitsForTheBuild) {
  extension::uihub::HubRequest req;
  req.title = "Proceed?";
  {
    extensionUIGate gate(answered);
    // Written by the asking thread and read only after join, so it needs no lock. Empty would mean
    // that the request never returned.
    std::optional<Result<extension::uihub::RequestAnswer>> got;
    std::jthread asker([&] { got = gate.Request(Background(), req); });
    // May run before or after the request begins. The result has to be the same, so the gate must
    // remember a failure for requests that come later.
    gate.Failed();
    asker.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().Message(), "extension UI request arrived but the session build failed");
  }
  {
    extensionUIGate gate(answered);
    auto c = control::Controller::New(control::Options{});
    std::optional<Result<extension::uihub::RequestAnswer>> got;
    std::jthread asker([&] { got = gate.Request(Background(), req); });
    // Hands over the controller, and the waiting request is then answered by the handler given to
    // the constructor.
    gate.Ready(c);
    asker.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().Message();
    EXPECT_EQ((*got)->values.at("value").AsString(), "Proceed?");
    EXPECT_EQ(gate.Current(), c);
    c->Close();
  }
  {
    extensionUIGate gate(answered);
    // Ready without a controller must turn into an error, as the handler would otherwise be called
    // with a null pointer.
    gate.Ready(nullptr);
    EXPECT_EQ(gate.Request(Background(), req).error().Message(),
              "extension UI request: controller readiness signalled without a controller");
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    extensionUIGate waiting(answered);
    // Neither Ready nor Failed is called on this gate, so the cancelled context is the only thing
    // that can end the wait.
    EXPECT_TRUE(waiting.Request(ctx, req).error());
  }
}

}  // namespace
}  // namespace tw::boot
