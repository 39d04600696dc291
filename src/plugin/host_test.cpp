#include "plugin/host.h"

#include <gtest/gtest.h>

namespace tw::plugin {
namespace {

TEST(Host, ServersInConnectionOrderAndReplacedInPlace) {
  Host h;
  h.SetServer("b", {{.Name = "mcp__b__p", .Server = "b"}}, {{.Server = "b", .URI = "x://1"}});
  h.SetServer("a", {}, {{.Server = "a", .URI = "y://2"}});
  h.SetServer("b", {{.Name = "mcp__b__q", .Server = "b"}}, {});
  EXPECT_EQ(h.ServerNames(), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(h.Prompts().size(), 1u);
  EXPECT_EQ(h.Prompts()[0].Name, "mcp__b__q");
  ASSERT_EQ(h.Resources().size(), 1u);
  EXPECT_EQ(h.Resources()[0].URI, "y://2");
  h.RemoveServer("b");
  EXPECT_EQ(h.ServerNames(), std::vector<std::string>{"a"});
  EXPECT_EQ(NormalizeMCPName("My Server.v2"), "my_server_v2");
}

}  // namespace
}  // namespace tw::plugin
