#include "boot/mcp_servers.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "plugin/host.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// A server the admission refuses gets no toolset at all (not even the
// connect tool that would start it); without an admission every configured
// server gets one.
TEST(BuildMCPServersTest, RefusedServersGetNoToolset) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  for (const char* name : {"alpha", "beta"}) {
    config::PluginEntry e;
    e.name = name;
    e.command = "/bin/true";
    e.source = std::string(config::kSourceUserConfig);
    cfg.plugins.push_back(e);
  }
  struct Case {
    std::function<bool(std::string_view)> admits;
    bool alpha, beta;
  } cases[] = {
      {nullptr, true, true},
      {[](std::string_view s) { return s == "alpha"; }, true, false},
      {[](std::string_view) { return false; }, false, false},
  };
  for (const Case& c : cases) {
    auto reg = std::make_shared<tool::Registry>();
    MCPServers mcp = buildMCPServers(cfg, ws.path(), "", reg, c.admits);
    EXPECT_EQ(reg->Get("mcp__alpha__connect") != nullptr, c.alpha);
    EXPECT_EQ(reg->Get("mcp__beta__connect") != nullptr, c.beta);
    EXPECT_TRUE(mcp.host->ServerNames().empty());
    mcp.close();
  }
}

}  // namespace
}  // namespace tw::boot
