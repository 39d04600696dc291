/*
 * Runs Post against a scripted local HTTP server and checks both what was sent and which error
 * text comes back. Each test sets the token variable through a ScopedEnv first, because Post reads
 * the environment on every call. Replies are queued before the call that consumes them, and the
 * server's record of requests then shows what arrived.
 */
#include "reporttransport/post.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"

namespace tw::reporttransport {
namespace {

// Names match without regard to ASCII case and the first match wins. The "<absent>" marker lets a
// test tell a missing header from one sent empty.
std::string header(const tw::testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "<absent>";
}

class ReportPostTest : public ::testing::Test {
 protected:
  netclient::Client client_ = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "off"}).value();
  tw::testing::ScriptedServer server_;
};

TEST_F(ReportPostTest, TokenTravelsOnlyOverTlsOrLoopback) {
  tw::testing::ScopedEnv token("TARNWICK_REPORT_TOKEN", " secret-token ");
  // A host off this machine over plain http: refused before any connection.
  Error err = Post(Background(), client_, "http://reports.example.invalid/crash", R"({"a":1})");
  EXPECT_EQ(err.Message(), "report token requires HTTPS (except local loopback)");

  server_.Enqueue(tw::testing::JsonResponse(200, "{}"));
  ASSERT_FALSE(Post(Background(), client_, server_.url() + "/crash", R"({"a":1})"));
  ASSERT_EQ(server_.request_count(), 1u);
  const tw::testing::RecordedRequest r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  // The variable was set with a space at both ends, so this also covers the trimming.
  EXPECT_EQ(header(r, "X-Tarnwick-Report-Token"), "secret-token");

  server_.Enqueue(tw::testing::JsonResponse(204, ""));
  ASSERT_FALSE(Post(Background(), client_, "http://localhost:" + std::to_string(server_.port()) + "/crash", "{}"));
}

TEST_F(ReportPostTest, BlankTokenIsNoToken) {
  tw::testing::ScopedEnv token("TARNWICK_REPORT_TOKEN", "  \t ");
  server_.Enqueue(tw::testing::JsonResponse(200, "{}"));
  ASSERT_FALSE(Post(Background(), client_, server_.url() + "/crash", "{}"));
  EXPECT_EQ(header(server_.requests().at(0), "X-Tarnwick-Report-Token"), "<absent>");
}

TEST_F(ReportPostTest, RedirectIsAnErrorAndNotFollowed) {
  tw::testing::ScopedEnv token("TARNWICK_REPORT_TOKEN", "secret-token");
  tw::testing::ScriptedResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", server_.url() + "/elsewhere"}};
  server_.Enqueue(redirect);
  // Were the redirect followed, this 200 would answer the second request and Post would succeed;
  // the error and the count of 1 both rule that out.
  server_.SetDefaultResponse(tw::testing::JsonResponse(200, "{}"));
  Error err = Post(Background(), client_, server_.url() + "/crash", "{}");
  EXPECT_EQ(err.Message(), "crash endpoint returned 302 Found");
  EXPECT_EQ(server_.request_count(), 1u);

  // The body is 1 MiB, far above the 1024 bytes Post reads, and the status still decides the
  // error.
  tw::testing::ScriptedResponse failing = tw::testing::JsonResponse(500, std::string(1 << 20, 'x'));
  server_.Enqueue(failing);
  EXPECT_EQ(Post(Background(), client_, server_.url() + "/crash", "{}").Message(),
            "crash endpoint returned 500 Internal Server Error");
}

}  // namespace
}  // namespace tw::reporttransport
