/*
 * Checks the routers and text helpers by registering callbacks that append to local vectors,
 * dispatching literal messages and comparing what was collected. No server is involved, and the
 * callbacks run within the dispatch call, so results can be compared right after it.
 */
#include "plugin/notifications.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tw::plugin {
namespace {

TEST(Notifications, ListenersOfOneMethod) {
  notificationRouter r;
  std::vector<std::string> a, b;
  auto ua =
      r.registerNotification(" notifications/tools/list_changed ", [&](std::string_view p) { a.emplace_back(p); });
  auto ub = r.registerNotification("notifications/tools/list_changed", [&](std::string_view p) { b.emplace_back(p); });
  // A blank method registers nothing, yet still returns a function that can be called.
  auto none = r.registerNotification("  ", [&](std::string_view) { FAIL(); });
  none();
  r.dispatchNotification("notifications/tools/list_changed", "{}");
  // Has no listener, so neither vector may grow.
  r.dispatchNotification("notifications/prompts/list_changed", "{}");
  EXPECT_EQ(a, std::vector<std::string>{"{}"});
  EXPECT_EQ(b, std::vector<std::string>{"{}"});
  EXPECT_EQ(r.methods(), 1u);
  ua();
  // The second call must leave the other listener alone and not fail.
  ua();
  ub();
  EXPECT_EQ(r.methods(), 0u);
}

TEST(Notifications, ProgressByToken) {
  progressRouter r;
  std::vector<std::string> got;
  auto u17 = r.registerProgress("17", [&](std::string_view l) { got.emplace_back("17:" + std::string(l)); });
  auto ut = r.registerProgress("tarnwick-1", [&](std::string_view l) { got.emplace_back("t:" + std::string(l)); });
  EXPECT_TRUE(r.dispatchProgress(R"({"progressToken":17,"progress":3,"total":10,"message":" Copying "})"));
  // A blank message falls back to the default text, and without a total only the progress is
  // shown.
  EXPECT_TRUE(r.dispatchProgress(R"({"progressToken":"tarnwick-1","progress":0.5,"message":"  "})"));
  EXPECT_TRUE(r.dispatchProgress(R"({"progressToken":"tarnwick-1","total":4,"message":"Done"})"));
  // A boolean is no valid token: its key is empty and nothing is called.
  EXPECT_FALSE(r.dispatchProgress(R"({"progressToken":true,"progress":1})"));
  EXPECT_FALSE(r.dispatchProgress("not json"));
  EXPECT_EQ(got, (std::vector<std::string>{"17:Copying (3/10)\n", "t:MCP progress (0.5)\n", "t:Done\n"}));
  r.clear();
  EXPECT_FALSE(r.dispatchProgress(R"({"progressToken":17,"progress":1})"));
  // Unregistering after clear() finds no entry and must do nothing.
  u17();
  ut();

  EXPECT_EQ(formatMCPNumber(7), "7");
  EXPECT_EQ(formatMCPNumber(2.5), "2.5");
  // Would switch to an exponent in shortest general notation, as would the next value.
  EXPECT_EQ(formatMCPNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(formatMCPNumber(1e-7), "0.0000001");
  EXPECT_EQ(progressTokenKey(*json::Value::Parse("\"x\"")), "x");
  EXPECT_EQ(progressTokenKey(*json::Value::Parse("null")), "");
}

TEST(Notifications, Roots) {
  EXPECT_TRUE(mcpRoots("  ").empty());
  // Cleaning removes "./" and cancels "x/..", leaving "/home/u/My Project"; the space is then
  // escaped in the URI but not in the name.
  std::vector<mcpRoot> r = mcpRoots("/home/u/My Project/./x/..");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].URI, "file:///home/u/My%20Project");
  EXPECT_EQ(r[0].Name, "My Project");
  r = mcpRoots("/");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].URI, "file:///");
  EXPECT_EQ(r[0].Name, "/");
}

}  // namespace
}  // namespace tw::plugin
