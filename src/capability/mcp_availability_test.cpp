/*
 * Checks the off messages, the serial rule, the per-server gate, the shared tool state and the
 * conversion of app results. The gate test uses real threads and orders them with notifications
 * and the semaphore's waiter count instead of sleeps. The remaining tests run on one thread and
 * compare returned values.
 */
#include "capability/mcp_availability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "plugin/schema_cache.h"
#include "provider/message.h"
#include "tool/mcp_app.h"

namespace tw::capability {
namespace {

TEST(MCPAvailabilityTest, OffMessages) {
  EXPECT_EQ(mcpServerOffMessage("docs", config::MCPDecision::kAwaitingUserDecision),
            "MCP server \"docs\" is off [awaiting_user_decision]: this project declares it, and it starts only "
            "after the user reviews and enables it (tarnwick mcp enable docs, /mcp connect, or the MCP panel). "
            "Tell the user if it is needed.");
  EXPECT_NE(mcpServerOffMessage("docs", config::MCPDecision::kChangedSinceEnabled).find("[changed_since_enabled]"),
            std::string::npos);
  EXPECT_EQ(mcpServerOffMessage("docs", config::MCPDecision::kDisabled),
            "MCP server \"docs\" is disabled in this session");
}

// The cases cover both sources of the answer: a known setting in any case or padding decides
// alone, while an empty or unknown one leaves it to the name. A blank name with no setting is not
// serial.
TEST(MCPAvailabilityTest, SerialServers) {
  struct Case {
    std::string name;
    std::string concurrency;
    bool serial;
  } cases[] = {
      {"My CHROME tools", "", true},
      {"My CHROME tools", " Parallel ", false},
      {"docs", "SERIAL", true},
      {"docs", "", false},
      {"  ", "", false},
      {"playwright-x", "other", true},
  };
  for (const Case& c : cases) {
    config::PluginEntry e;
    e.name = c.name;
    e.concurrency = c.concurrency;
    EXPECT_EQ(mcpServerIsSerial(e), c.serial) << c.name << "/" << c.concurrency;
  }
}

// One thread holds the gate while a second is cancelled in the queue and a third waits its turn.
// The counters then show how many operations ran and how many were inside at once.
TEST(MCPAvailabilityTest, SerialCallsNeverOverlapAndACancelledWaiterNeverRuns) {
  MCPServerGates gates;
  // Both runs of op wait on release, which is notified once: it stays notified, so the second run
  // passes straight through.
  Notification holding, release;
  std::atomic<int> inside{0}, max_inside{0}, runs{0};
  auto op = [&]() -> Error {
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    ++runs;
    holding.Notify();
    release.Wait();
    --inside;
    return Error();
  };
  std::thread first([&] { EXPECT_FALSE(gates.withServerGate(Background(), "chrome-devtools", true, op)); });
  // Without this wait the next thread could take the gate first and run instead of queueing.
  holding.Wait();

  auto [ctx, cancel] = WithCancel(Background());
  // The context is copied through an initialiser because C++17 lambdas cannot capture a structured
  // binding directly.
  std::thread waiter([&, c = ctx] {
    Error err = gates.withServerGate(c, "chrome-devtools", true, [&] {
      ++runs;
      return Error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "waiting for exclusive access to MCP server \"chrome-devtools\": " + kErrCanceled.Message());
  });
  while (gates.gate("chrome-devtools").Waiters() == 0) std::this_thread::yield();
  // The waiter is known to be queued by now, so the cancellation hits a pending Acquire and not a
  // call that has yet to start.
  cancel();
  waiter.join();
  // Only the first holder has run; the cancelled waiter's operation would have made this 2.
  EXPECT_EQ(runs.load(), 1);

  // A second caller waits for the holder, then runs alone.
  std::thread second([&] { EXPECT_FALSE(gates.withServerGate(Background(), "chrome-devtools", true, op)); });
  while (gates.gate("chrome-devtools").Waiters() == 0) std::this_thread::yield();
  // Another server is not held up by the first.
  EXPECT_FALSE(gates.withServerGate(Background(), "other-browser", true, [] { return Error(); }));
  release.Notify();
  first.join();
  second.join();
  // Two operations ran in total, yet the highest number inside at once stayed at 1.
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(runs.load(), 2);
}

TEST(MCPAvailabilityTest, SharedStateAndObservationJSON) {
  MCPProxySharedState s;
  EXPECT_FALSE(s.snapshotLiveTools());
  plugin::CachedTool t;
  t.Name = "q";
  // Storing a list also marks the server connected, which is why no markConnected call is needed
  // before the check below.
  s.setLiveTools("docs", {t});
  std::optional<CachedTools> snap = s.snapshotLiveTools();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("docs").size(), 1u);
  EXPECT_EQ(s.connected().count("docs"), 1u);
  // The padded name shows that clearing trims, and one call empties both the lists and the
  // connected set.
  s.clearServer("  docs ");
  EXPECT_FALSE(s.snapshotLiveTools());
  EXPECT_TRUE(s.connected().empty());

  MCPListObservation o{"docs", "remote", "startup", 12, 3, 400, true};
  // The JSON keys follow the order in which the record's fields are listed.
  EXPECT_EQ(*json::Marshal(o),
            R"({"server":"docs","source":"remote","trigger":"startup","duration_ms":12,"tool_count":3,)"
            R"("schema_bytes":400,"network_call":true})");
}

TEST(MCPAvailabilityTest, AppPresentationsNeedAServerAndATool) {
  EXPECT_FALSE(toProviderMCPApp(nullptr));
  tool::MCPAppResult r;
  r.server = "charts";
  // A tool name of blanks counts as missing, so there is no presentation although the server is
  // set.
  r.tool = "  ";
  EXPECT_FALSE(toProviderMCPApp(&r));
  r.tool = "plot";
  r.generation = 4;
  r.csp = {{"img-src", {"https://example.com"}}};
  r.structured = json::RawMessage("not json");
  std::optional<provider::MCPAppPresentation> p = toProviderMCPApp(&r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->server, "charts");
  EXPECT_EQ(p->tool, "plot");
  EXPECT_EQ(p->generation, 4u);
  EXPECT_EQ(p->csp, r.csp);
  // Only valid JSON is kept as the structured result.
  EXPECT_TRUE(p->structured.str().empty());
}

}  // namespace
}  // namespace tw::capability
