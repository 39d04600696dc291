/*
 * Builds a whole runtime and drives its session tools through the registry, as a caller would. The
 * title tool is run in three states of the controller: before a session is bound, while one is
 * bound, and after Close. Only the middle one may write a title and reach the host's callback,
 * which records its calls in a local list.
 */
#include "boot/session_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "session/runtime.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

// A runtime's session tools: the two readers over the workspace's store,
// and the title tool bound to the runtime's controller, which reports each
// title it writes to the host.
TEST(BootSessionToolsTest, TheTitleToolRenamesTheControllersSessionAndTellsTheHost) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  struct change {
    std::string dir, id, title;
  };
  std::vector<change> changes;
  Options o;
  // The path is made canonical so that SessionStoreRoot, called with it below, gives the directory
  // the callback reports.
  o.workspace_root = fs::canonical(ws.path()).string();
  // Lets the runtime be built on a machine that has no credentials set up.
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  o.err = &err;
  o.on_session_title_changed = [&](const std::string& dir, const std::string& id, const std::string& title) {
    changes.push_back({dir, id, title});
    return Error();
  };
  Result<BuildResult> built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_TRUE(built->tools->Get("list_sessions"));
  EXPECT_TRUE(built->tools->Get("read_session"));
  tool::ToolPtr t = built->tools->Get("set_session_title");
  ASSERT_TRUE(t);

  // No session is bound yet.
  ASSERT_FALSE(built->controller->SessionRef().second);
  EXPECT_EQ(t->Execute(Background(), R"({"title":"Plan"})").error().Message(),
            "set_session_title: current session is unavailable");
  // The failed call must not reach the host either.
  EXPECT_TRUE(changes.empty());
  // The tool was fetched before this binding and is not fetched again, so it looks up the session
  // on each call.
  auto ref = built->controller->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto out = t->Execute(Background(), R"({"title":"Plan"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "Set the current conversation title to \"Plan\".");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].dir, SessionStoreRoot(o.workspace_root));
  EXPECT_EQ(changes[0].id, ref->session_id);
  EXPECT_EQ(changes[0].title, "Plan");

  auto listed = built->tools->Get("list_sessions")->Execute(Background(), "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  // The listing shows the ID in backquotes. Finding it proves that the read tools see the session
  // the controller has just bound.
  EXPECT_NE(listed->find("`" + ref->session_id + "`"), std::string::npos) << *listed;
  built->controller->Close();

  // A closed controller has no session.
  EXPECT_EQ(t->Execute(Background(), R"({"title":"Plan"})").error().Message(),
            "set_session_title: current session is unavailable");
}

}  // namespace
}  // namespace tw::boot
