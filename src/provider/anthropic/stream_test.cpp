// The adapter end to end against a scripted HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include "base/json_pieces.h"
#include "base/strings.h"
#include "provider/anthropic/client.h"
#include "provider/anthropic/wire.h"
#include "provider/chunk_test_util.h"
#include "provider/errors.h"
#include "provider/stream_interrupt.h"
#include "testing/http_server.h"

namespace tw::provider::anthropic {
namespace {

using tw::testing::ScriptedServer;
using tw::testing::Sse;
using tw::testing::StreamResponse;

// Builds a client named "claude" against the scripted server. That name is the prefix of the
// stream error messages the tests expect, and the key "sk-test" comes back in the x-api-key
// header. Provider settings such as thinking, effort, headers or reject_redirects go in through
// extra.
std::shared_ptr<Client> Connect(const ScriptedServer& server, std::map<std::string, std::any, std::less<>> extra = {}) {
  Config c;
  c.name = "claude";
  c.display_name = "Claude";
  c.protocol = "anthropic";
  c.base_url = server.url();
  c.model = "claude-x";
  c.api_key = "sk-test";
  c.extra = std::move(extra);
  Result<std::shared_ptr<Client>> client = New(c);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return *client;
}

Request UserRequest(std::string text) {
  Message m;
  m.role = std::string(kRoleUser);
  m.content = std::move(text);
  Request r;
  r.messages = MessageList{m};
  return r;
}

// One server-sent event: an event line, a data line and the blank line that closes it. The JSON
// must stay on one line, since only its first line would carry the data prefix.
std::string Event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

// A request with long texts goes out byte for byte as its whole encoded
// text would, escapes, control bytes and invalid UTF-8 included, with its
// length and not chunked.
TEST(AnthropicStreamTest, LongTextsGoOutAsTheWholeBodyWould) {
  ScriptedServer server;
  // A lone message_stop is enough for the stream to end; this test looks only at the request.
  server.Enqueue(StreamResponse({{Event("message_stop", R"({"type":"message_stop"})")}}));
  std::shared_ptr<Client> client = Connect(server);
  std::string odd;
  // The NUL entry needs its explicit length of 3, because a view made from the bare literal would
  // stop at the first byte and be empty. The last entry holds bytes that are not valid UTF-8,
  // among them an encoded surrogate.
  const std::string_view bits[] = {"text ",
                                   "\"\\",
                                   "\n\t",
                                   std::string_view("\0\x01\x7f", 3),
                                   "<&>",
                                   "\xE2\x80\xA8",
                                   "\xC3\xA9\xF0\x9F\x98\x80",
                                   "\xFF\xC0\xED\xA0\x80"};
  // Grows the text to at least 204800 bytes. The 8 bits and the 11 filler lengths share no factor,
  // so a pairing repeats only after 88 rounds and the bits land at shifting offsets.
  for (size_t i = 0; odd.size() < (200 << 10); ++i)
    odd += std::string(bits[i % std::size(bits)]) + std::string(i % 11, 'y');
  Request r = UserRequest(odd);
  Message call;
  call.role = std::string(kRoleAssistant);
  // The cuts at 3, 5 and 9 make the four long texts differ, so swapped pieces would change the
  // body. The text starts with "text ", a quote, a backslash, "y", a newline and a tab, so the cut
  // at 5 starts on the quote and the one at 9 on the tab.
  call.content = odd.substr(3);
  call.tool_calls = {ToolCall{.id = "t1", .name = "read", .arguments = R"({"path":"a"})"}};
  Message result;
  result.role = std::string(kRoleTool);
  result.content = odd.substr(5);
  result.tool_call_id = "t1";
  result.name = "read";
  Message system;
  system.role = std::string(kRoleSystem);
  system.content = odd.substr(9);
  r.messages = MessageList({system, r.messages[0], call, result, Message{.role = "user", .content = "next"}});
  // The single-string encoding is the reference that the sent body is compared with further down.
  Result<std::string> whole = EncodeRequest(client->BuildRequest(r));
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  // Held in a named variable because the pieces refer to its strings; a temporary would be gone
  // before they are checked.
  const AnthRequest built = client->BuildRequest(r);
  Result<json::PiecedText> pieces = EncodeRequestPieces(built);
  ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
  EXPECT_EQ(pieces->pieces().size(), 4u);  // the system, user, assistant and tool texts
  // The four texts come to about 800 KB, so a skeleton under 1000 bytes shows that none of them
  // was copied into it. The short "next" message stays in the skeleton, which is why it adds no
  // fifth piece.
  EXPECT_LT(pieces->skeleton().size(), 1000u);

  Result<ChunkStream> stream = client->Stream(Background(), r);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  Drain(*stream);
  ASSERT_EQ(server.request_count(), 1u);
  const testing::RecordedRequest req = server.requests()[0];
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not two bodies of
  // several hundred kilobytes.
  EXPECT_TRUE(req.body == *whole) << req.body.size() << " bytes, want " << whole->size();
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(whole->size()));
  EXPECT_FALSE(req.chunked);
}

// Follows one exchange both ways: the settings in extra must show up in the headers and body, and
// the scripted events must come out as the expected chunks. The text delta for index 1 has no
// content_block_start before it and must still be delivered.
TEST(AnthropicStreamTest, RequestAndResponse) {
  ScriptedServer server;
  std::vector<testing::Step> steps{
      {Event("message_start",
             R"({"type":"message_start","message":{"usage":{"input_tokens":7,"cache_read_input_tokens":3}}})")},
      {Event("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})")},
      {Event("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})")},
      {Event("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})")},
      {Event("content_block_stop", R"({"type":"content_block_stop","index":0})")},
      {Event("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})")},
      {Event("message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})")},
      {Event("message_stop", R"({"type":"message_stop"})")},
  };
  server.Enqueue(StreamResponse(steps));
  // The thinking and effort settings surface in the body as "thinking" and "output_config", while
  // the headers map becomes an extra HTTP header.
  std::shared_ptr<Client> client = Connect(server, {{"thinking", std::string("adaptive")},
                                                    {"effort", std::string("high")},
                                                    {"headers", std::map<std::string, std::string>{{"x-team", "a"}}}});
  Result<ChunkStream> stream = client->Stream(Background(), UserRequest("hello"));
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::vector<Chunk> chunks = Drain(*stream);

  ASSERT_EQ(server.request_count(), 1u);
  const testing::RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), "sk-test");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("accept"), "text/event-stream");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("x-team"), "a");
  // No message carries a file image, so the beta header must be absent;
  // FileImagesAskForTheFilesBeta covers the other case.
  EXPECT_FALSE(req.HasHeader("anthropic-beta"));
  // Compared as one string, so the order of the keys, the cache mark on the user text and the
  // trailing newline are all pinned. A new member that is written for this request must be added
  // here as well.
  EXPECT_EQ(
      req.body,
      R"({"model":"claude-x","max_tokens":65536,"messages":[{"role":"user","content":[{"type":"text","text":"hello",)"
      R"("cache_control":{"type":"ephemeral"}}]}],"thinking":{"type":"adaptive","display":"summarized"},)"
      R"("output_config":{"effort":"high"},"stream":true})"
      "\n");

  // Eight events give seven chunks, so chunk positions do not match event positions. The signature
  // is read from chunk 3, ahead of the text.
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_EQ(chunks[3].thinking_block->signature, "S");
  EXPECT_EQ(chunks[4].text, "Hi");
  ASSERT_EQ(chunks[5].type, ChunkUsage);
  // Cached input counts as prompt: 7 input tokens plus 3 read from the cache make 10.
  EXPECT_EQ(chunks[5].usage->prompt_tokens, 10);
  EXPECT_EQ(chunks[5].usage->request_count, 1);
  // The wire's "end_turn" is reported under the provider-neutral name "stop".
  EXPECT_EQ(chunks[5].usage->finish_reason, "stop");
  EXPECT_EQ(chunks[6].type, ChunkDone);
}

// Two ways a stream can fail after Stream itself has succeeded, so both errors arrive as chunks.
// The responses are queued in the order of the two requests.
TEST(AnthropicStreamTest, PrematureEndAndErrorEvent) {
  ScriptedServer server;
  server.Enqueue(
      StreamResponse(Sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"})));
  server.Enqueue(StreamResponse(Sse({R"({"type":"error","error":{"type":"overloaded_error"}})"})));
  std::shared_ptr<Client> client = Connect(server);

  Result<ChunkStream> first = client->Stream(Background(), UserRequest("q"));
  ASSERT_TRUE(first.ok());
  std::vector<Chunk> chunks = Drain(*first);
  // The text received before the cut is still delivered, and the error follows it as the last
  // chunk.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].type, ChunkError);
  EXPECT_EQ(chunks[1].err.Message(), "claude: stream ended before message_stop: unexpected EOF");
  EXPECT_EQ(StreamInterruptReason(chunks[1].err), "premature_eof");

  Result<ChunkStream> second = client->Stream(Background(), UserRequest("q"));
  ASSERT_TRUE(second.ok());
  chunks = Drain(*second);
  // The error event has a type but no message, so the text is the bare "stream error", with no
  // detail after it.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].err.Message(), "claude: stream error");
}

TEST(AnthropicStreamTest, IdleLimit) {
  ScriptedServer server;
  // One line only: the blank line that ends an event also counts as activity,
  // and the reader must be idle once the chunk is taken, or a line read after
  // the clock moved would restart the limit.
  server.Enqueue(StreamResponse(
      {testing::Step{"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                     "\"text\":\"a\"}}\n"}},
      testing::StreamEnd::kHold));
  std::shared_ptr<Client> client = Connect(server);
  FakeClock clock;
  // Set before Stream is called, so that the reading task runs its idle limit on the fake clock.
  client->clock_ = &clock;
  Result<ChunkStream> stream = client->Stream(Background(), UserRequest("q"));
  ASSERT_TRUE(stream.ok());
  // Once the text arrived, the line was seen: only silence follows.
  ASSERT_TRUE(stream->Receive().ok());
  // Advancing before the watchdog has its timer on the clock would move time with nothing to fire,
  // and the limit would then count from the later time.
  ASSERT_TRUE(clock.AwaitTimers(1));
  // Connect sets no idle limit, so this is exactly the 300 seconds that ReadStream falls back to,
  // shown as 5m0s in the message.
  clock.Advance(std::chrono::seconds(300));
  std::vector<Chunk> chunks = Drain(*stream);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].err.Message(), "claude: stream stalled — no data for 5m0s, connection likely dropped");
  EXPECT_EQ(StreamInterruptReason(chunks[0].err), "idle_timeout");
}

// An unsupported effort fails the Stream call itself. Nothing is queued on the server, and the
// request count of 0 shows that the check comes before any sending.
TEST(AnthropicStreamTest, RefusedBeforeSending) {
  ScriptedServer server;
  std::shared_ptr<Client> client = Connect(server);
  Request r = UserRequest("q");
  r.effort_override = "extreme";
  Result<ChunkStream> stream = client->Stream(Background(), r);
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(HasPrefix(stream.error().Message(), "UNSUPPORTED_REASONING_EFFORT:"));
  EXPECT_EQ(server.request_count(), 0u);
}

// The same image id is sent twice, first on a user message and then on an assistant message. Only
// the user's image brings the beta header.
TEST(AnthropicStreamTest, FileImagesAskForTheFilesBeta) {
  ScriptedServer server;
  server.Enqueue(StreamResponse(Sse({R"({"type":"message_stop"})"})));
  server.Enqueue(StreamResponse(Sse({R"({"type":"message_stop"})"})));
  std::shared_ptr<Client> client = Connect(server);
  Request user = UserRequest("see");
  std::vector<Message> msgs = user.messages.ToVector();
  msgs[0].images = {"file-api-abc"};
  user.messages = MessageList(msgs);
  // This stream is dropped unread at the end of the statement; only its request matters here.
  ASSERT_TRUE(client->Stream(Background(), user).ok());
  Message assistant;
  assistant.role = std::string(kRoleAssistant);
  assistant.content = "ok";
  assistant.images = {"file-api-abc"};
  Request later = UserRequest("again");
  later.messages = MessageList{assistant, later.messages[0]};
  Result<ChunkStream> s = client->Stream(Background(), later);
  ASSERT_TRUE(s.ok());
  Drain(*s);
  // Both requests must be recorded before the list is indexed below.
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.requests()[0].Header("anthropic-beta"), "files-api-2025-04-14");
  EXPECT_FALSE(server.requests()[1].HasHeader("anthropic-beta"));
}

// An HTTP error status fails Stream directly and yields no error chunk. The AuthError carries the
// name of the key's environment variable from extra, not the key itself.
TEST(AnthropicStreamTest, HTTPErrorsAreTheSendingStepsTypedErrors) {
  ScriptedServer server;
  server.Enqueue(testing::JsonResponse(401, R"({"error":{"message":"invalid x-api-key"}})"));
  std::shared_ptr<Client> client = Connect(server, {{"api_key_env", std::string("ANTHROPIC_API_KEY")}});
  Result<ChunkStream> stream = client->Stream(Background(), UserRequest("q"));
  ASSERT_FALSE(stream.ok());
  const AuthError* auth = As<AuthError>(stream.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->status, 401);
  EXPECT_EQ(auth->key_env, "ANTHROPIC_API_KEY");
}

TEST(AnthropicStreamTest, RejectRedirectsReportsTheRedirectStatus) {
  ScriptedServer server;
  // Status 307 obliges the sender to repeat the method and body at the new location, which the
  // body comparison at the end relies on.
  testing::ScriptedResponse moved = testing::JsonResponse(307, R"({"moved":true})");
  moved.headers.emplace_back("Location", "/v2/messages");
  moved.path = "/v1/messages";
  server.Enqueue(moved);
  std::shared_ptr<Client> rejecting = Connect(server, {{"reject_redirects", true}});
  Result<ChunkStream> refused = rejecting->Stream(Background(), UserRequest("q"));
  ASSERT_FALSE(refused.ok());
  const APIError* api = As<APIError>(refused.error());
  ASSERT_NE(api, nullptr) << refused.error().Message();
  EXPECT_EQ(api->status, 307);
  // Still one request: the redirect was reported and not followed.
  ASSERT_EQ(server.request_count(), 1u);

  // Without the setting the redirect is followed, body and all.
  server.Enqueue(moved);
  testing::ScriptedResponse answer = StreamResponse(Sse({R"({"type":"message_stop"})"}));
  answer.path = "/v2/messages";
  server.Enqueue(answer);
  Result<ChunkStream> followed = Connect(server)->Stream(Background(), UserRequest("q"));
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  std::vector<Chunk> chunks = Drain(*followed);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().type, ChunkDone);
  const std::vector<testing::RecordedRequest> seen = server.requests();
  // One request from the refusing client, then the original and the redirected one from the
  // following client, so indexes 1 and 2 are the pair to compare.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/v2/messages");
  EXPECT_EQ(seen[2].body, seen[1].body);
}

// The server tags each request with its connection, so reuse shows as equal values. The first two
// requests must share one, and the third must not.
TEST(AnthropicStreamTest, CloseIdleConnectionsMakesTheNextRequestConnectAnew) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(StreamResponse(Sse({R"({"type":"message_stop"})"})));
  std::shared_ptr<Client> client = Connect(server);
  for (int i = 0; i < 3; ++i) {
    // Called only before the third request, which leaves the first two as proof that connections
    // are otherwise reused.
    if (i == 2) client->CloseIdleConnections();
    Result<ChunkStream> stream = client->Stream(Background(), UserRequest("q"));
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    // Reading to the end finishes the response, so its connection can serve the next request.
    std::vector<Chunk> chunks = Drain(*stream);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().type, ChunkDone);
  }
  const std::vector<testing::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);
}

}  // namespace
}  // namespace tw::provider::anthropic
