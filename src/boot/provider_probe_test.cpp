/*
 * Runs the probe against a local scripted server through the real OpenAI adapter, so both the
 * request body on the wire and the reading of the reply are checked. Each case queues its response
 * before probing, because the probe blocks until the server replies.
 */
#include "boot/provider_probe.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "provider/openai/client.h"
#include "testing/http_server.h"

namespace tw::boot {
namespace {

config::ProviderEntry entryFor(const tw::testing::ScriptedServer& server) {
  config::ProviderEntry e;
  e.name = "acme";
  e.kind = "openai";
  e.base_url = server.url() + "/v1";
  e.model = "m";
  e.models = {"m"};
  return e;
}

// The content goes through the JSON quoter, so text with quotes or line breaks still gives a valid
// event.
std::string answer(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + R"(},"finish_reason":"stop"}]})";
}

TEST(ProviderProbeTest, OneTinyRequestAndTheFirstSignOfAnAnswer) {
  // The entry's kind is "openai", so that adapter has to be registered before the probe can build
  // a provider.
  provider::openai::RegisterAdapter();
  tw::testing::ScriptedServer server;
  // Usage first, then the text: the text answers.
  server.Enqueue(tw::testing::StreamResponse(
      tw::testing::Sse({R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5}})",
                        answer("OK"), "[DONE]"})));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the probe succeeded.
  ASSERT_FALSE(ProbeProviderConnection(Background(), "probe-key", entryFor(server), {}));
  ASSERT_EQ(server.requests().size(), 1u);
  Result<json::Value> body = json::Value::Parse(server.requests()[0].body);
  ASSERT_TRUE(body.ok());
  const std::optional<json::Value> messages = body->Find("messages");
  ASSERT_TRUE(messages && messages->IsArray());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->At(0).Find("role")->AsString(), "user");
  EXPECT_EQ(messages->At(0).Find("content")->AsString(), "Reply with OK.");
  EXPECT_EQ(body->Find("tools"), std::nullopt);
  const std::string raw = server.requests()[0].body;
  // Either spelling of the output limit is accepted; the value must be 16.
  EXPECT_TRUE(raw.find(R"("max_tokens":16)") != std::string::npos ||
              raw.find(R"("max_completion_tokens":16)") != std::string::npos)
      << raw;
  // The key given is the one sent.
  EXPECT_NE(server.requests()[0].Header("authorization").find("probe-key"), std::string::npos);

  // A stream that closes without a word.
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({})));
  // A blank key leaves the entry's own credentials in place.
  Error err = ProbeProviderConnection(Background(), "", entryFor(server), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "provider closed the connection without a response");
}

}  // namespace
}  // namespace tw::boot
