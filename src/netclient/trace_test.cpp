#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "netclient/http.h"
#include "testing/http_server.h"

namespace tw::netclient {
namespace {

// Records every trace event as one line.
struct Events {
  std::mutex mu;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(lines, {});
  }
};

std::shared_ptr<const ClientTrace> Tracer(Events& ev) {
  auto trace = std::make_shared<ClientTrace>();
  trace->dns_start = [&ev] { ev.Add("dns"); };
  trace->connect_start = [&ev](std::string_view network, std::string_view address) {
    ev.Add("connect " + std::string(network) + " " + std::string(address));
  };
  trace->got_conn = [&ev](const ConnInfo& info) {
    ev.Add(std::string(info.reused ? "reused " : "new ") + info.remote_address);
  };
  trace->wrote_headers = [&ev] { ev.Add("headers"); };
  trace->wrote_request = [&ev] { ev.Add("written"); };
  trace->got_first_response_byte = [&ev] { ev.Add("first byte"); };
  return trace;
}

Client MustClient() {
  auto c = NewHTTPClient({}, ProxySpec{.mode = "off"});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : Client();
}

TEST(TraceTest, NewAndPooledConnections) {
  testing::ScriptedServer server;
  server.Enqueue(testing::JsonResponse(200, R"({"n":1})"));
  server.Enqueue(testing::JsonResponse(200, R"({"n":2})"));
  Client client = MustClient();
  Events ev;
  std::string addr = "127.0.0.1:" + std::to_string(server.port());

  for (int i = 0; i < 2; ++i) {
    Request req{.method = "POST", .url = server.url() + "/v1", .body = "{\"q\":1}"};
    req.trace = Tracer(ev);
    auto resp = client.Do(Background(), std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_TRUE(resp->ReadAll().ok());
  }
  std::vector<std::string> lines = ev.Take();
  std::vector<std::string> want = {"connect tcp " + addr, "new " + addr, "headers", "written",   "first byte",
                                   "reused " + addr,      "headers",     "written", "first byte"};
  // A name lookup may or may not be reported for an address literal.
  std::erase(lines, "dns");
  EXPECT_EQ(lines, want);
  EXPECT_EQ(server.connection_count(), 1);
}

TEST(TraceTest, DeadPooledConnectionIsResentOnAFreshOne) {
  testing::ScriptedServer server;
  testing::ScriptedResponse first = testing::JsonResponse(200, "{}");
  first.reset_on_next_request = true;
  server.Enqueue(first);
  server.Enqueue(testing::JsonResponse(200, R"({"ok":true})"));
  Client client = MustClient();
  Events ev;

  auto resp = client.Do(Background(), Request{.url = server.url() + "/a"});
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(resp->ReadAll().ok());
  ev.Take();

  Request req{.url = server.url() + "/b"};
  req.trace = Tracer(ev);
  auto second = client.Do(Background(), std::move(req));
  // The transport either resends by itself (two heads written) or reports
  // the broken pooled connection; both are visible to the caller.
  std::vector<std::string> lines = ev.Take();
  int heads = static_cast<int>(std::count(lines.begin(), lines.end(), "headers"));
  if (second.ok()) {
    EXPECT_EQ(heads, 2);
    EXPECT_EQ(second->ReadAll().value_or(""), R"({"ok":true})");
  } else {
    EXPECT_EQ(heads, 1);
  }
}

TEST(TraceTest, FreshConnectionIsNeverPooled) {
  testing::ScriptedServer server;
  server.Enqueue(testing::JsonResponse(200, "{}"));
  server.Enqueue(testing::JsonResponse(200, "{}"));
  Client client = MustClient();
  for (int i = 0; i < 2; ++i) {
    Request req{.url = server.url() + "/x"};
    req.fresh_connection = (i == 1);
    auto resp = client.Do(Background(), std::move(req));
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(resp->ReadAll().ok());
  }
  EXPECT_EQ(server.connection_count(), 2);
}

TEST(TypedErrorTest, ResetBeforeAnswerCarriesTheSystemError) {
  testing::ScriptedServer server;
  testing::ScriptedResponse reset;
  reset.reset_on_request = true;
  server.Enqueue(reset);
  Client client = MustClient();
  auto resp = client.Do(Background(), Request{.method = "POST", .url = server.url() + "/r", .body = "{}"});
  ASSERT_FALSE(resp.ok());
  const OpError* op = As<OpError>(resp.error());
  ASSERT_NE(op, nullptr) << resp.error().Message();
  EXPECT_EQ(op->op, "read");
  // A reset reads as ECONNRESET, or as the end of input when the kernel
  // delivered the close first.
  EXPECT_TRUE(ErrnoOf(resp.error()) == ECONNRESET || Is(resp.error(), kErrEOF)) << resp.error().Message();
}

TEST(TypedErrorTest, BodyCutOffIsAnUnexpectedEnd) {
  testing::ScriptedServer server;
  server.Enqueue(testing::StreamResponse({{"data: 1\n\n"}}, testing::StreamEnd::kClose));
  Client client = MustClient();
  auto resp = client.Do(Background(), Request{.url = server.url() + "/s"});
  ASSERT_TRUE(resp.ok());
  Result<std::string> body = resp->ReadAll();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(Is(body.error(), kErrUnexpectedEOF)) << body.error().Message();
  EXPECT_EQ(As<OpError>(body.error())->op, "read");
}

TEST(TypedErrorTest, RefusedConnectionIsADialFailure) {
  int port = 0;
  {
    testing::ScriptedServer gone;
    port = gone.port();
  }
  Client client = MustClient();
  auto resp = client.Do(Background(), Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp.ok());
  const OpError* op = As<OpError>(resp.error());
  ASSERT_NE(op, nullptr) << resp.error().Message();
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(ErrnoOf(resp.error()), ECONNREFUSED);
}

}  // namespace
}  // namespace tw::netclient
