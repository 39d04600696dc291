// The adapter end to end against a scripted HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/chunk_test_util.h"
#include "provider/errors.h"
#include "provider/responses/client.h"
#include "provider/stream_interrupt.h"
#include "testing/http_server.h"

namespace tw::provider::responses {
namespace {

using tw::testing::ScriptedServer;
using tw::testing::Sse;
using tw::testing::StreamResponse;

// base_url ends in /v1, to which the client adds /responses. The key and display name are checked
// again in the request header and in AuthError.
std::shared_ptr<Client> Connect(const ScriptedServer& server, std::string mode = "") {
  Config c;
  c.name = "openai";
  c.display_name = "OpenAI";
  c.protocol = "responses";
  c.base_url = server.url() + "/v1";
  c.model = "gpt-x";
  c.api_key = "sk-test";
  c.mode = std::move(mode);
  return New(c);
}

Message Msg(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

Request Ask(std::vector<Message> msgs) {
  Request r;
  r.messages = MessageList(std::move(msgs));
  return r;
}

// A completed text-only response.
testing::ScriptedResponse Answer(std::string id, std::string text) {
  // The text is quoted as JSON, but the id is pasted in as it is, so pass only ids that need no
  // escaping. The output list is left empty, so the text reaches the client through the delta
  // alone.
  return StreamResponse(
      Sse({R"({"type":"response.output_text.delta","item_id":"m","content_index":0,"delta":)" + json::Quote(text) + "}",
           R"({"type":"response.completed","response":{"id":")" + id +
               R"(","output":[],"usage":{"input_tokens":5,"output_tokens":2}}})"}));
}

// The three answers are served in the order they are queued, one for each Stream call, so
// requests()[n] is the body sent for answer n + 1.
TEST(ResponsesStreamE2ETest, BodyAndContinuation) {
  ScriptedServer server;
  server.Enqueue(Answer("resp_1", "Hello"));
  server.Enqueue(Answer("resp_2", "Fine"));
  server.Enqueue(Answer("resp_3", "Again"));
  std::shared_ptr<Client> client = Connect(server);

  std::vector<Message> history{Msg(kRoleSystem, "be <brief>"), Msg(kRoleUser, "hi")};
  Result<ChunkStream> first = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Draining matters beyond the check: the response id is recorded only in the end phase of
  // reading. Without it the next request could be built before there is anything to continue from.
  std::vector<Chunk> chunks = Drain(*first);
  ASSERT_EQ(chunks.back().type, ChunkDone);
  const testing::RecordedRequest r1 = server.requests()[0];
  EXPECT_EQ(r1.path, "/v1/responses");
  EXPECT_EQ(r1.Header("authorization"), "Bearer sk-test");
  EXPECT_FALSE(r1.HasHeader("accept"));
  // The whole body is compared, which fixes the key order and the escaping of < and >. The system
  // message is not part of the input but moves to "instructions".
  EXPECT_EQ(
      r1.body,
      R"({"input":[{"content":"hi","role":"user"}],"instructions":"be \u003cbrief\u003e","model":"gpt-x","stream":true})");

  // The follow-up adds one user message to exactly that conversation.
  history.push_back(Msg(kRoleAssistant, "Hello"));
  history.push_back(Msg(kRoleUser, "how are you?"));
  Result<ChunkStream> second = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(second.ok());
  Drain(*second);
  // The input is now just the new text as a plain string. The instructions are sent again although
  // the rest of the history is left to previous_response_id.
  EXPECT_EQ(server.requests()[1].body,
            R"({"input":"how are you?","instructions":"be \u003cbrief\u003e","model":"gpt-x",)"
            R"("previous_response_id":"resp_1","stream":true})");

  // An edited earlier message sends everything again.
  history[1].content = "hi!";
  // "Fine" is what the second answer really said, so the edited first user message is the only
  // thing that keeps this history from continuing resp_2.
  history.push_back(Msg(kRoleAssistant, "Fine"));
  history.push_back(Msg(kRoleUser, "and now?"));
  Result<ChunkStream> third = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(third.ok());
  Drain(*third);
  EXPECT_EQ(server.requests()[2].body.find("previous_response_id"), std::string::npos);
  EXPECT_NE(server.requests()[2].body.find(R"({"content":"hi!","role":"user"})"), std::string::npos);
}

// Four replies for three Stream calls: the second call uses up two of them, the 400 and then
// resp_2.
TEST(ResponsesStreamE2ETest, StaleContinuationIsResentOnceInFull) {
  ScriptedServer server;
  server.Enqueue(Answer("resp_1", "Hello"));
  server.Enqueue(testing::JsonResponse(
      400, R"({"error":{"message":"Previous response with id 'resp_1' not found.","param":"previous_response_id"}})"));
  server.Enqueue(Answer("resp_2", "Fine"));
  server.Enqueue(testing::JsonResponse(400, R"({"error":{"message":"previous_response_id not found"}})"));
  std::shared_ptr<Client> client = Connect(server);
  std::vector<Message> history{Msg(kRoleUser, "hi")};
  Result<ChunkStream> first = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(first.ok());
  Drain(*first);

  history.push_back(Msg(kRoleAssistant, "Hello"));
  history.push_back(Msg(kRoleUser, "more"));
  Result<ChunkStream> second = client->Stream(Background(), Ask(history));
  // The refusal stays inside the client; the caller only sees the stream of the second attempt.
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Drain(*second).back().type, ChunkDone);
  ASSERT_EQ(server.request_count(), 3u);
  // Request 1 tried to continue resp_1 and was refused. Request 2 is the resend and must not name
  // the old id again, or it would be refused the same way.
  EXPECT_NE(server.requests()[1].body.find("previous_response_id"), std::string::npos);
  EXPECT_EQ(server.requests()[2].body.find("previous_response_id"), std::string::npos);

  // The same refusal of a body that does not continue is returned at once.
  Result<ChunkStream> third = client->Stream(Background(), Ask({Msg(kRoleUser, "fresh")}));
  // "fresh" does not extend the recorded conversation, so its body is already complete and sending
  // it again would change nothing. The count of 4 shows that no second attempt was made.
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(As<APIError>(third.error())->status, 400);
  EXPECT_EQ(server.request_count(), 4u);
}

// The same kind of follow-up that continues in the default mode. Here the first answer's id must
// not be used, even though the history extends it exactly.
TEST(ResponsesStreamE2ETest, StatelessModeNeverContinues) {
  ScriptedServer server;
  server.Enqueue(Answer("resp_1", "Hello"));
  server.Enqueue(Answer("resp_2", "Fine"));
  std::shared_ptr<Client> client = Connect(server, "stateless");
  std::vector<Message> history{Msg(kRoleUser, "hi")};
  Result<ChunkStream> first = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(first.ok());
  Drain(*first);
  history.push_back(Msg(kRoleAssistant, "Hello"));
  history.push_back(Msg(kRoleUser, "more"));
  Result<ChunkStream> second = client->Stream(Background(), Ask(history));
  ASSERT_TRUE(second.ok());
  Drain(*second);
  EXPECT_EQ(server.requests()[1].body.find("previous_response_id"), std::string::npos);
}

TEST(ResponsesStreamE2ETest, FailedResponseWithInvalidKey) {
  ScriptedServer server;
  server.Enqueue(StreamResponse(Sse(
      {R"({"type":"response.failed","response":{"error":{"code":"invalid_api_key","message":"Invalid API key"}}})"})));
  std::shared_ptr<Client> client = Connect(server);
  Result<ChunkStream> stream = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  // The request itself succeeds; the failure is inside the body and so arrives as a chunk instead
  // of an error from Stream.
  ASSERT_TRUE(stream.ok());
  std::vector<Chunk> chunks = Drain(*stream);
  // One chunk means that neither usage nor a done chunk comes with the failure.
  ASSERT_EQ(chunks.size(), 1u);
  const AuthError* auth = As<AuthError>(chunks[0].err);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->status, 401);
  EXPECT_EQ(auth->provider_display_name, "OpenAI");
}

TEST(ResponsesStreamE2ETest, UnfinishedCallAndPrematureEnd) {
  ScriptedServer server;
  server.Enqueue(StreamResponse(Sse(
      {R"({"type":"response.output_item.added","item":{"id":"fc","type":"function_call","call_id":"c","name":"ls"}})",
       "[DONE]"})));
  // The body closes normally after this event, with no terminal event and no "[DONE]". The read
  // reports no error, so the missing end is the only sign of the cut.
  server.Enqueue(StreamResponse(Sse({R"({"type":"response.output_text.delta","delta":"partial"})"})));
  std::shared_ptr<Client> client = Connect(server);
  Result<ChunkStream> first = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Drain(*first).back().err.Message(), "responses: stream ended with an unfinished function call");
  Result<ChunkStream> second = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_TRUE(second.ok());
  std::vector<Chunk> chunks = Drain(*second);
  // The partial text is still delivered, and the interrupt error comes after it.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(StreamInterruptReason(chunks[1].err), "premature_eof");
}

TEST(ResponsesStreamE2ETest, IdleLimit) {
  ScriptedServer server;
  // One line only: the blank line that ends an event also counts as activity,
  // and the reader must be idle once the chunk is taken, or a line read after
  // the clock moved would restart the limit.
  server.Enqueue(StreamResponse({testing::Step{"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n"}},
                                testing::StreamEnd::kHold));
  std::shared_ptr<Client> client = Connect(server);
  FakeClock clock;
  // Has to be set before Stream, because the reading task takes the clock when it creates its
  // watchdog.
  client->clock_ = &clock;
  Result<ChunkStream> stream = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_TRUE(stream.ok());
  // Once this chunk is here, its line has been read and counted as activity, so the clock can be
  // moved without racing against it.
  Result<Chunk> text = stream->Receive();
  ASSERT_TRUE(text.ok());
  // Moving the clock before the watchdog has set its timer would be lost on that timer, and the
  // stream would then wait for another 300 seconds that never pass.
  ASSERT_TRUE(clock.AwaitTimers(1));
  // Exactly the default limit, since the config sets no idle timeout. The server holds the
  // connection open, so only the watchdog can end this stream.
  clock.Advance(std::chrono::seconds(300));
  std::vector<Chunk> chunks = Drain(*stream);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].err.Message(), "responses: stream idle timeout after 5m0s");
  EXPECT_EQ(StreamInterruptReason(chunks[0].err), "idle_timeout");
}

// New still returns a client for an unusable proxy; the problem is reported by Stream. The request
// count of 0 shows that the client did not fall back to a direct connection.
TEST(ResponsesStreamE2ETest, UnusableProxyFailsTheStreamBeforeSending) {
  ScriptedServer server;
  Config c;
  c.name = "openai";
  c.protocol = "responses";
  c.base_url = server.url();
  c.model = "gpt-x";
  c.proxy_spec.mode = "custom";
  c.proxy_spec.url = "ftp://proxy.example:21";
  std::shared_ptr<Client> client = New(c);
  Result<ChunkStream> stream = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(HasPrefix(stream.error().Message(), "responses: network: network proxy_url scheme"))
      << stream.error().Message();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ResponsesStreamE2ETest, RejectRedirectsReportsTheRedirectStatus) {
  ScriptedServer server;
  // 307 rather than 302, because 307 requires the client to repeat the method and the body at the
  // new place.
  testing::ScriptedResponse moved = testing::JsonResponse(307, R"({"moved":true})");
  moved.headers.emplace_back("Location", "/v2/responses");
  moved.path = "/v1/responses";
  // Goes through newFromConfig, unlike Connect, because reject_redirects is an entry in the extra
  // map of provider::Config.
  auto connect = [&](bool reject) {
    provider::Config c;
    c.name = "openai";
    c.protocol = "responses";
    c.base_url = server.url() + "/v1";
    c.model = "gpt-x";
    if (reject) c.extra["reject_redirects"] = true;
    Result<std::shared_ptr<Provider>> p = newFromConfig(c);
    EXPECT_TRUE(p.ok());
    return *p;
  };
  server.Enqueue(moved);
  Result<ChunkStream> refused = connect(true)->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_FALSE(refused.ok());
  const APIError* api = As<APIError>(refused.error());
  ASSERT_NE(api, nullptr) << refused.error().Message();
  EXPECT_EQ(api->status, 307);
  // The redirect target was never asked: the 307 itself is the result.
  ASSERT_EQ(server.request_count(), 1u);

  // Without the setting the redirect is followed, body and all.
  server.Enqueue(moved);
  testing::ScriptedResponse answer = Answer("r1", "hello");
  answer.path = "/v2/responses";
  server.Enqueue(answer);
  // The provider is a temporary that is gone after this statement, while the stream is drained
  // below. Reading must therefore not depend on the caller keeping the provider.
  Result<ChunkStream> followed = connect(false)->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  std::vector<Chunk> chunks = Drain(*followed);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().type, ChunkDone);
  const std::vector<testing::RecordedRequest> seen = server.requests();
  // One request from the refusing client, then two from the following one: the redirected request
  // and its repeat at the new path.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/v2/responses");
  EXPECT_EQ(seen[2].body, seen[1].body);
}

TEST(ResponsesStreamE2ETest, CloseIdleConnectionsMakesTheNextRequestConnectAnew) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(Answer("r" + std::to_string(i), "a"));
  std::shared_ptr<Client> client = Connect(server, "stateless");
  for (int i = 0; i < 3; ++i) {
    if (i == 2) client->CloseIdleConnections();
    Result<ChunkStream> stream = client->Stream(Background(), Ask({Msg(kRoleUser, "hi")}));
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    // Reading to the end is needed for the connection to become idle; a connection with an unread
    // body cannot be reused or closed as idle.
    std::vector<Chunk> chunks = Drain(*stream);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().type, ChunkDone);
  }
  const std::vector<testing::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The first two requests share a connection, which shows that reuse works at all. Without this
  // check, a client that always connects anew would pass the next one.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);

  // A client without a usable HTTP client has nothing to close.
  Config broken;
  broken.base_url = server.url();
  broken.model = "gpt-x";
  broken.proxy_spec.mode = "custom";
  broken.proxy_spec.url = "ftp://proxy.example:21";
  // No expectation follows: the test passes if the call returns without a crash.
  New(broken)->CloseIdleConnections();
}

}  // namespace
}  // namespace tw::provider::responses
