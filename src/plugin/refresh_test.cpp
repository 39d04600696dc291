#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/session.h"

namespace tw::plugin {
namespace {

// A transport that answers initialize and tools/list itself and hands its
// notice handlers to the test.
class noticeTransport : public transport, public notificationTransport {
 public:
  Result<std::string> call(const Context&, std::string_view method, std::string_view) override {
    std::lock_guard lock(mu);
    if (method == "initialize")
      return std::string(R"({"protocolVersion":"2026-07-28","capabilities":{"tools":{"listChanged":true}}})");
    if (method != "tools/list") return Error::New("unexpected");
    listings.push_back(std::chrono::steady_clock::now());
    if (fail) return Error::New("list failed");
    return std::string(R"({"tools":[{"name":"a","inputSchema":{"type":"object"}}]})");
  }
  void close() override {}
  std::function<void()> registerNotification(std::string_view, notificationRouter::callback cb) override {
    std::lock_guard lock(mu);
    handler = std::move(cb);
    return [this] {
      std::lock_guard lock(mu);
      handler = nullptr;
    };
  }
  void notice() {
    notificationRouter::callback cb;
    {
      std::lock_guard lock(mu);
      cb = handler;
    }
    if (cb) cb("{}");
  }
  size_t count() {
    std::lock_guard lock(mu);
    return listings.size();
  }
  std::mutex mu;
  std::vector<MonoTime> listings;
  notificationRouter::callback handler;
  std::atomic<bool> fail{false};
};

template <class F>
bool waitFor(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// A client of server "x" over the transport, initialised, its tools listed
// once (into first) and watching for list changes.
void watchedClient(const std::shared_ptr<noticeTransport>& t, std::shared_ptr<Client>& c,
                   Result<std::vector<tool::ToolPtr>>& first) {
  Spec spec;
  spec.Name = "x";
  spec.Authorized = true;
  c = Client::newForTesting(spec, "core-v1", t);
  ASSERT_FALSE(c->initialize(Background()));
  first = c->listTools(Background());
  ASSERT_TRUE(first.ok());
  c->watchToolListChanges();
}

TEST(ToolListRefresh, BurstsCoalesceAndFailuresHoldCallsBack) {
  auto t = std::make_shared<noticeTransport>();
  std::shared_ptr<Client> c;
  Result<std::vector<tool::ToolPtr>> first = Error::New("not listed");
  watchedClient(t, c, first);
  if (HasFatalFailure()) return;
  ASSERT_EQ(t->count(), 1u);

  const MonoTime burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) t->notice();
  ASSERT_TRUE(waitFor([&] { return t->count() == 2 && !c->toolCatalogStale(); }));
  {
    std::lock_guard lock(t->mu);
    EXPECT_GE(t->listings[1] - burst, std::chrono::milliseconds(300));
  }
  // A listing with the same fingerprint publishes the revision: calls go on.
  EXPECT_EQ(t->count(), 2u);

  // A call right after a notice waits for the refresh and is sent (this
  // transport answers no tools/call).
  t->notice();
  ASSERT_TRUE(c->toolCatalogStale());
  Result<std::string> sent = (*first)[0]->Execute(Background(), "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "unexpected");
  EXPECT_EQ(t->count(), 3u);
  EXPECT_FALSE(c->toolCatalogStale());

  // A failed refresh: a call waits for a refresh of its own (or the one
  // still ending) and, when that fails too, is refused.
  log::ScopedCapture capture;
  t->fail = true;
  t->notice();
  ASSERT_TRUE(waitFor([&] { return t->count() == 4 && !capture.sink().Entries().empty(); }));
  size_t warnings = 0;
  for (const log::Entry& e : capture.sink().Entries())
    warnings += e.message == "plugin: refresh tools after list_changed failed";
  EXPECT_EQ(warnings, 1u);
  std::vector<tool::ToolPtr> tools = *c->cachedTools();
  ASSERT_EQ(tools.size(), 1u);
  Result<std::string> r = tools[0]->Execute(Background(), "{}");
  EXPECT_LE(t->count(), 5u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "MCP server \"x\" changed its tool catalog and the refresh is still pending or failed; retry so Tarnwick "
            "can apply the current schema and safety metadata");
  c->close();
}

// A call waiting for a refresh does not wait out the delay that gathers a
// burst of notices: the cycle lists at once, whether it was sleeping when
// the call came or not started yet.
TEST(ToolListRefresh, AWaitingCallEndsTheFirstDelay) {
  auto t = std::make_shared<noticeTransport>();
  std::shared_ptr<Client> c;
  Result<std::vector<tool::ToolPtr>> first = Error::New("not listed");
  watchedClient(t, c, first);
  if (HasFatalFailure()) return;
  c->setRefreshDelayForTesting(std::chrono::hours(1));

  // The notice's cycle is sleeping when the call comes.
  t->notice();
  ASSERT_TRUE(c->toolCatalogStale());
  Result<std::string> sent = (*first)[0]->Execute(Background(), "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "unexpected");
  EXPECT_EQ(t->count(), 2u);
  EXPECT_FALSE(c->toolCatalogStale());

  // No cycle runs: the call starts one that lists at once.
  c->noteToolListChanged();
  ASSERT_TRUE(c->toolCatalogStale());
  sent = (*first)[0]->Execute(Background(), "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "unexpected");
  EXPECT_EQ(t->count(), 3u);
  EXPECT_FALSE(c->toolCatalogStale());
  c->close();
}

}  // namespace
}  // namespace tw::plugin
