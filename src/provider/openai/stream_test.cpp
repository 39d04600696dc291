/*
 * Runs the chat client against a scripted HTTP server and checks both directions: the bytes of the
 * requests it sends and the chunks it makes of the answers. A test queues its responses first,
 * builds a client from a shared base configuration, opens a stream and drains it, then compares a
 * compact text form of the chunks. Requests recorded by the server are read after the streams have
 * been drained. Failures show up in two places: a request that is refused makes the call itself
 * fail, while trouble in a running stream arrives as a last error chunk.
 */
#include "provider/openai/stream.h"

#include <gtest/gtest.h>

#include "base/json_pieces.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "provider/api_errors.h"
#include "provider/chunk_test_util.h"
#include "provider/errors.h"
#include "provider/openai/client.h"
#include "provider/openai/request.h"
#include "provider/outbound_mask.h"
#include "provider/request_context.h"
#include "provider/stream_interrupt.h"
#include "provider/vendor_hosts.h"
#include "testing/http_server.h"

namespace tw::provider::openai {
namespace {

using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::Sse;
using testing::StreamEnd;
using testing::StreamResponse;

// The proxy mode is "off" so that requests go straight to the test server. The name "acme"
// reappears as the prefix of the error texts expected below, and the key "k" in the Authorization
// header.
Config BaseConfig(const ScriptedServer& server) {
  Config c;
  c.name = "acme";
  c.protocol = "openai";
  c.base_url = server.url();
  c.model = "m";
  c.api_key = "k";
  netclient::ProxySpec direct;
  direct.mode = "off";
  c.extra["proxy_spec"] = direct;
  return c;
}

Request Hi() {
  Request r;
  r.messages = MessageList({Message{.role = "user", .content = "hi"}});
  return r;
}

// A compact picture of a chunk sequence: "text:Hi", "reasoning:x", "start:id/name",
// "progress:2048", "call:id/name/args", "usage:<prompt>/<completion>/<finish>", "done", "error".
std::vector<std::string> Describe(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) {
    switch (c.type) {
      case ChunkText:
        out.push_back("text:" + c.text);
        break;
      // A reasoning state is shown in brackets, so a chunk with no text but the state "empty"
      // reads "reasoning:[empty]" and differs from a chunk with neither.
      case ChunkReasoning:
        out.push_back("reasoning:" + c.text + (c.reasoning_state.empty() ? "" : "[" + c.reasoning_state + "]"));
        break;
      case ChunkToolCallStart:
        out.push_back("start:" + c.tool_call->id + "/" + c.tool_call->name);
        break;
      case ChunkToolCallArgsDelta:
        out.push_back("progress:" + std::to_string(c.arg_chars));
        break;
      case ChunkToolCall:
        out.push_back("call:" + c.tool_call->id + "/" + c.tool_call->name + "/" + c.tool_call->arguments);
        break;
      // The last number is the request count, so "usage:22/8/length/2" means that two requests
      // were added up.
      case ChunkUsage:
        out.push_back(Sprintf("usage:%d/%d/%s/%d", c.usage->prompt_tokens, c.usage->completion_tokens,
                              c.usage->finish_reason, c.usage->request_count));
        break;
      case ChunkDone:
        out.push_back("done");
        break;
      case ChunkError:
        out.push_back("error");
        break;
      default:
        out.push_back("other");
    }
  }
  return out;
}

// A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
// here and null is returned; a caller that goes on to use the client should check for null first.
// The error text is evaluated just when the expectation fails.
std::shared_ptr<client> MustClient(const Config& config, Clock& clock = RealClock()) {
  Result<std::shared_ptr<client>> c = newClient(config, clock);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

TEST(ChatStreamTest, RequestOnTheWire) {
  ScriptedServer server;
  server.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"})));
  server.Enqueue(StreamResponse(Sse({"[DONE]"})));
  auto c = MustClient(BaseConfig(server));
  ASSERT_NE(c, nullptr);

  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Describe(Drain(*s)), (std::vector<std::string>{"text:ok", "done"}));

  Request with_tool = Hi();
  with_tool.tools.push_back(ToolSchema{.name = "noop", .description = "does nothing"});
  s = c->Stream(Background(), with_tool);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Drain(*s);

  std::vector<testing::RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const testing::RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer k");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_FALSE(r.HasHeader("Expect"));
  // The body is compared as one string, so the order of the fields, the absence of unset ones and
  // the closing line feed are all fixed by this test.
  EXPECT_EQ(
      r.body,
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"
      "\n");
  // The tool was given no parameters, yet an object schema with empty properties and an empty
  // required list goes out in their place.
  EXPECT_EQ(
      reqs[1].body,
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"noop","description":"does nothing","parameters":{"properties":{},"required":[],"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true}})"
      "\n");
}

// A request with long texts goes out byte for byte as its whole encoded
// text would: contents, tool results, reasoning and arguments with escapes, NUL and
// other control bytes, invalid UTF-8, line separators and HTML characters,
// multi-byte characters at every offset; with its length, not chunked.
TEST(ChatStreamTest, LongTextsGoOutAsTheWholeBodyWould) {
  ScriptedServer server;
  for (int i = 0; i < 2; ++i) {
    server.Enqueue(
        StreamResponse(Sse({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"})));
  }
  Config config = BaseConfig(server);
  config.extra["thinking"] = std::string("enabled");  // reasoning is replayed
  auto c = MustClient(config);
  ASSERT_NE(c, nullptr);

  std::string odd;
  // The entry with the NUL byte needs its explicit length, since a view made from a plain C string
  // would end before that byte and be empty.
  const std::string_view bits[] = {"plain text ",
                                   "\"",
                                   "\\",
                                   "\n\t\r",
                                   std::string_view("\0", 1),
                                   "\x01\x1f\x7f",
                                   "<a href=\"x\">&amp;</a>",
                                   "\xE2\x80\xA8\xE2\x80\xA9",
                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                   "\xFF\xC0\xAF\xED\xA0\x80\xF0\x9F",
                                   "\x80\x80\x80\x80\x80"};
  // There are 11 bits and 13 filler lengths from 0 to 12. The two numbers share no factor, so 143
  // rounds pair each bit with each filler length, and the bits keep moving to new offsets until
  // the text reaches 307200 bytes.
  for (size_t i = 0; odd.size() < (300 << 10); ++i) {
    odd += bits[i % std::size(bits)];
    odd += std::string(i % 13, 'x');
  }
  // The long texts are cut from the same string at different offsets (11 here, 1000 and 7 below),
  // so two pieces sent in each other's place would change the body. Offset 11 skips the plain
  // words and starts at a quote.
  Message call = Message{.role = "assistant", .content = "", .reasoning_content = odd.substr(11)};
  // These arguments are already a quoted JSON string, so encoding the request escapes their
  // escapes a second time.
  call.tool_calls = {ToolCall{.id = "c1", .name = "write_file", .arguments = json::Quote(odd)},
                     ToolCall{.id = "c2", .name = "read_file", .arguments = R"({"path":"a"})"}};
  Message result1 = Message{.role = "tool", .content = odd.substr(1000), .tool_call_id = "c1", .name = "write_file"};
  Message result2 = Message{.role = "tool", .content = "short", .tool_call_id = "c2", .name = "read_file"};
  Request r;
  r.messages = MessageList({Message{.role = "system", .content = "be brief"}, Message{.role = "user", .content = odd},
                            call, result1, result2, Message{.role = "assistant", .content = odd.substr(7)},
                            Message{.role = "user", .content = "go on"}});
  r.tools.push_back(ToolSchema{.name = "read_file", .description = "reads <a> file & more"});
  Result<std::string> whole = MarshalJSON(buildRequest(c->state(), r));
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  Result<json::PiecedText> pieces = MarshalPieces(buildRequest(c->state(), r));
  ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
  // Short texts such as "short" and the second call's arguments stay in the skeleton. It must
  // therefore remain under 2000 bytes although the five long texts together hold about 1.5 MB.
  EXPECT_EQ(pieces->pieces().size(), 5u);  // three contents, the reasoning and the long arguments
  EXPECT_LT(pieces->skeleton().size(), 2000u);

  Result<ChunkStream> s = c->Stream(Background(), r);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Describe(Drain(*s)), (std::vector<std::string>{"text:ok", "done"}));
  // With extra body fields the text is merged whole and sent as it is.
  config.extra["extra_body"] = ExtraBody{{"top_k", json::RawMessage("40")}};
  // The first client was built before top_k was added to the configuration, so a second one is
  // needed to send it.
  auto extra = MustClient(config);
  ASSERT_NE(extra, nullptr);
  Result<std::string> merged = MarshalJSON(buildRequest(extra->state(), r));
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  s = extra->Stream(Background(), r);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Drain(*s);

  std::vector<testing::RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // What goes over the wire is the encoded text plus one line feed, and the Content-Length checked
  // below must count that byte too.
  const std::string want[] = {*whole + "\n", *merged + "\n"};
  for (size_t i = 0; i < 2; ++i) {
    // A plain truth check is used so that a mismatch prints the two sizes and not two bodies of
    // more than a megabyte.
    EXPECT_TRUE(reqs[i].body == want[i]) << "request " << i << ": " << reqs[i].body.size() << " bytes, want "
                                         << want[i].size();
    EXPECT_EQ(reqs[i].Header("Content-Length"), std::to_string(want[i].size()));
    EXPECT_FALSE(reqs[i].chunked);
  }
  // The comparison above would also hold if the extra field were missing from both sides, so its
  // presence is checked on its own.
  EXPECT_NE(reqs[1].body.find("\"top_k\":40"), std::string::npos);
}

TEST(ChatStreamTest, ScriptedResponseBecomesChunks) {
  ScriptedServer server;
  // Reasoning arrives under two different keys here, and the second tool call (index 1) sends
  // arguments before its name and never sends an id.
  ScriptedResponse resp = StreamResponse(Sse({
      R"({"choices":[{"delta":{"reasoning_content":"think "}}]})",
      R"({"choices":[{"delta":{"reasoning":"more"}}]})",
      R"({"choices":[{"delta":{"reasoning_content":""}}]})",
      R"({"choices":[{"delta":{"content":"Hel"}}]})",
      R"({"choices":[{"delta":{"content":"lo"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"b\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","type":"function","function":{"name":"first","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"second","arguments":":1}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})",
      "[DONE]",
  }));
  // Comments, CRLF line ends and events split across writes are all part of the format.
  resp.steps.insert(resp.steps.begin(), testing::Step{": keep-alive\r\n\r\n"});
  // The keep-alive comment now sits at position 0 and the three reasoning events at 1 to 3, so
  // this half event goes in at 4 and its other half right behind it at 5. That is why "!" is
  // expected before "Hel". The order of the inserts matters, as each one shifts what follows.
  resp.steps.insert(resp.steps.begin() + 4, testing::Step{"data: {\"choices\":[{\"delta\":{\"con"});
  resp.steps.insert(resp.steps.begin() + 5, testing::Step{"tent\":\"!\"}}]}\r\n\r\n"});
  server.Enqueue(resp);
  auto c = MustClient(BaseConfig(server));
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A start chunk waits for the name, so index 0 starts first although index 1 sent arguments
  // earlier. Finished calls come at the end in index order, after the usage, with their arguments
  // joined: {"b" and :1} give {"b":1}. The call without an id starts with an empty one and is
  // completed as "call_1". The usage takes its finish reason from the event before it.
  EXPECT_EQ(Describe(Drain(*s)), (std::vector<std::string>{
                                     "reasoning:think ",
                                     "reasoning:more",
                                     "reasoning:[empty]",
                                     "text:!",
                                     "text:Hel",
                                     "text:lo",
                                     "start:c0/first",
                                     "start:/second",
                                     "usage:11/7/tool_calls/1",
                                     "call:c0/first/{}",
                                     "call:call_1/second/{\"b\":1}",
                                     "done",
                                 }));
}

TEST(ChatStreamTest, ThinkTagsAcrossEventsAndArgumentProgress) {
  ScriptedServer server;
  std::vector<std::string> events = {
      R"({"choices":[{"delta":{"content":"  <thi"}}]})",
      R"({"choices":[{"delta":{"content":"nk>plan</th"}}]})",
      R"({"choices":[{"delta":{"content":"ink>\n\nAnswer"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"write","arguments":""}}]}}]})",
  };
  // Four pieces of 1024 and a last one of 904 make 5000 characters. Progress is expected at 2048
  // and 4096 and not again, because 5000 stays short of the next step of 2048.
  const std::string piece(1024, 'a');
  for (int i = 0; i < 4; ++i) {
    events.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece +
                     R"("}}]}}]})");
  }
  events.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
                   std::string(904, 'a') + R"("}}]},"finish_reason":"tool_calls"}]})");
  server.Enqueue(StreamResponse(Sse(events)));  // no [DONE]: the finish reason completes it
  auto c = MustClient(BaseConfig(server));
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok());
  std::vector<std::string> got = Describe(Drain(*s));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(got.begin(), got.begin() + 5),
      (std::vector<std::string>{"reasoning:plan", "text:Answer", "start:x/write", "progress:2048", "progress:4096"}));
  // The arguments are not valid JSON, and they still have to come through whole and unchanged.
  EXPECT_EQ(got[5], "call:x/write/" + std::string(5000, 'a'));
  EXPECT_EQ(got[6], "done");
}

// Streams as the vendors send them: refusals are the answer, only the first
// choice of several feeds it, and error events surface their message and
// code, with or without the "error" wrapper.
TEST(ChatStreamTest, VendorStreamShapes) {
  struct Case {
    const char* name;
    std::vector<testing::Step> steps;
    std::vector<std::string> want;  // without the last chunk when that is an error
    std::string error;              // the error text; empty: ends with done
    std::string code;               // of the error
  };
  // An empty refusal and a null content produce no chunk. With several choices the index field
  // decides and not the position in the array: the event that lists choice 2 before choice 0
  // yields just "a", and the finish reason is the "stop" of choice 0. The tool call of choice 2 is
  // dropped as well. In the last case the blank line ends the event named "error", so the data
  // after it is ordinary content.
  const std::vector<Case> cases = {
      {"refusal instead of content",
       Sse({
           R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""},"logprobs":null,"finish_reason":null}]})",
           R"({"choices":[{"index":0,"delta":{"refusal":"I'm sorry,"},"logprobs":{"content":null,"refusal":[]}}]})",
           R"({"choices":[{"index":0,"delta":{"refusal":" I can't."}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":79,"completion_tokens":11,"total_tokens":90}})",
           "[DONE]",
       }),
       {"text:I'm sorry,", "text: I can't.", "usage:79/11/stop/1", "done"},
       "",
       ""},
      {"three choices interleaved",
       Sse({
           R"({"choices":[{"index":0,"delta":{"content":"A"}}]})",
           R"({"choices":[{"index":1,"delta":{"content":"B"}}]})",
           R"({"choices":[{"index":2,"delta":{"content":"C","tool_calls":[{"index":0,"id":"x","function":{"name":"n"}}]}}]})",
           R"({"choices":[{"index":1,"delta":{},"finish_reason":"length"}]})",
           R"({"choices":[{"index":2,"delta":{"content":"c"}},{"index":0,"delta":{"content":"a"}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
           R"({"choices":[{"index":2,"delta":{},"finish_reason":"length"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})",
           "[DONE]",
       }),
       {"text:A", "text:a", "usage:5/6/stop/1", "done"},
       "",
       ""},
      {"named flat error",
       {testing::Step{"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"},
        testing::Step{"event: error\ndata: {\"message\":\"The provider rejected it.\",\"code\":\"provider_error\","
                      "\"param\":\"input\",\"type\":\"server_error\"}\n\n"}},
       {"text:x"},
       "acme: The provider rejected it.",
       "provider_error"},
      {"nested error without a name",
       Sse({R"({"error":{"message":"The provider rejected it.","code":"provider_error","type":"server_error"}})"}),
       {},
       "acme: The provider rejected it.",
       "provider_error"},
      {"a name ends with its event",
       {testing::Step{"event: error\n\n"}, testing::Step{"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"},
        testing::Step{"data: [DONE]\n\n"}},
       {"text:ok", "done"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.Enqueue(StreamResponse(c.steps));
    auto cl = MustClient(BaseConfig(server));
    Result<ChunkStream> s = cl->Stream(Background(), Hi());
    ASSERT_TRUE(s.ok()) << c.name;
    std::vector<Chunk> chunks = Drain(*s);
    ASSERT_FALSE(chunks.empty()) << c.name;
    if (!c.error.empty()) {
      ASSERT_EQ(chunks.back().type, ChunkError) << c.name;
      EXPECT_EQ(chunks.back().err.Message(), c.error) << c.name;
      const StreamEventError* ev = As<StreamEventError>(chunks.back().err);
      ASSERT_NE(ev, nullptr) << c.name;
      EXPECT_EQ(ev->code, c.code) << c.name;
      // The error chunk has been checked in detail, so it is removed and the list below holds just
      // what came before it.
      chunks.pop_back();
    }
    EXPECT_EQ(Describe(chunks), c.want) << c.name;
  }
}

TEST(ChatStreamTest, StallEndsTheStream) {
  ScriptedServer server;
  // One line only: every line read counts as activity, also the blank line
  // that ends an event, and the reader must be idle once the chunk is taken.
  server.Enqueue(StreamResponse({testing::Step{"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n"}},
                                StreamEnd::kHold));
  FakeClock clock;
  auto c = MustClient(BaseConfig(server), clock);
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok());
  // Taking this chunk first matters: the idle time is to be measured while the reader waits for
  // the server, not while it waits for the consumer.
  Result<Chunk> first = s->Receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->text, "partial");
  // Time may move only after the reader has set its idle timer. An earlier advance could pass
  // unnoticed, and the stream would then never stall.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // not yet idle for the whole limit
  // 299 + 1 seconds reach the limit of 300, which the message shows as 5m0s.
  clock.Advance(std::chrono::seconds(1));
  std::vector<Chunk> rest = Drain(*s);
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_EQ(rest[0].type, ChunkError);
  EXPECT_EQ(rest[0].err.Message(),
            "acme: stream stalled \u2014 no data for 5m0s, connection likely dropped: unexpected EOF");
  EXPECT_EQ(StreamInterruptReason(rest[0].err), "idle_timeout");
}

TEST(ChatStreamTest, EndsWithoutCompletion) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string want;
    std::string reason;  // of the interruption; empty: not an interruption
    bool non_streaming;
  };
  std::vector<Case> cases;
  // Without chunked framing an HTTP body may simply end when the connection closes. The missing
  // finish reason and [DONE] are then what tells a broken answer from a complete one.
  ScriptedResponse closed = StreamResponse(Sse({R"({"choices":[{"delta":{"content":"x"}}]})"}), StreamEnd::kClose);
  closed.steps_chunked = false;
  cases.push_back(
      {"close without [DONE]", closed, "acme: stream ended before completion: unexpected EOF", "premature_eof", false});
  cases.push_back(
      {"JSON body", testing::JsonResponse(200, R"({"error":{"message":"use the full path"}})"),
       R"(acme: stream ended before any SSE event (Content-Type "application/json", first line "{\"error\":{\"message\":\"use the full path\"}}"))",
       "", true});
  // The server itself reported this failure, so it does not count as an interruption and the
  // reason stays empty.
  cases.push_back(
      {"error event", StreamResponse(Sse({R"({"error":{"message":"overloaded"}})"})), "acme: overloaded", "", false});
  // The last line stops inside a JSON string and has no line end. It is still decoded, fails, and
  // is classed as a premature end because the stream broke off there.
  ScriptedResponse cut =
      StreamResponse({testing::Step{"data: {\"choices\":[{\"delta\":{\"content\":\"x"}}, StreamEnd::kClose);
  cut.steps_chunked = false;
  cases.push_back({"cut-off final line", cut, "acme: decode stream: ", "premature_eof", false});

  for (Case& c : cases) {
    ScriptedServer server;
    server.Enqueue(c.response);
    auto cl = MustClient(BaseConfig(server));
    Result<ChunkStream> s = cl->Stream(Background(), Hi());
    ASSERT_TRUE(s.ok()) << c.name;
    std::vector<Chunk> chunks = Drain(*s);
    ASSERT_FALSE(chunks.empty()) << c.name;
    const Chunk& last = chunks.back();
    ASSERT_EQ(last.type, ChunkError) << c.name;
    // The expected text may be just a part of the message: the non-streaming error goes on with
    // advice, and the decode error with details of the parser.
    EXPECT_TRUE(HasPrefix(last.err.Message(), c.want) || Contains(last.err.Message(), c.want))
        << c.name << ": " << last.err.Message();
    EXPECT_EQ(StreamInterruptReason(last.err), c.reason) << c.name;
    EXPECT_EQ(Is(last.err, kErrNonStreamingEndpoint), c.non_streaming) << c.name;
  }
}

// One event that does not decode in an otherwise good answer is skipped and
// counted on the done chunk; one that may have carried the answer's end (a
// finish reason, an error), or a stream whose finish reason was lost with a
// skipped event, ends with the decode error.
TEST(ChatStreamTest, MalformedEventsAreSkippedUnlessTheyCarryTheEnd) {
  const std::string first = R"({"choices":[{"delta":{"content":"first, "}}]})";
  const std::string last = R"({"choices":[{"delta":{"content":"last."},"finish_reason":"stop"}]})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string text;   // the answer, when it completes
    std::string error;  // the start of the failure, when it fails
    int64_t skipped = 0;
  };
  // In the first two cases a later event still brings the finish reason, so the damaged ones are
  // merely counted. A damaged event that mentions a finish reason or an error ends the stream with
  // a failure even though [DONE] follows. In the last case the damaged event names neither, but no
  // finish reason arrives at all, so it may have been lost with that event and [DONE] is not
  // enough.
  const Case cases[] = {
      {"one in the middle", {first, R"({"choices":[{"delta":)", last, "[DONE]"}, "first, last.", "", 1},
      {"two in the middle", {first, "not json", R"({"choices":)", last, "[DONE]"}, "first, last.", "", 2},
      {"the finish reason",
       {first, R"({"choices":[{"delta":{},"finish_reason":"stop"})", "[DONE]"},
       "",
       "acme: decode stream: ",
       0},
      {"an error", {first, R"({"error":{"message":"boom")", "[DONE]"}, "", "acme: decode stream: ", 0},
      {"lost finish", {first, "not json", "[DONE]"}, "", "acme: decode stream: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(StreamResponse(Sse(c.events)));
    auto cl = MustClient(BaseConfig(server));
    Result<ChunkStream> s = cl->Stream(Background(), Hi());
    ASSERT_TRUE(s.ok());
    std::vector<Chunk> chunks = Drain(*s);
    ASSERT_FALSE(chunks.empty());
    std::string text;
    for (const Chunk& ch : chunks) {
      if (ch.type == ChunkText) text += ch.text;
    }
    const Chunk& end = chunks.back();
    if (c.error.empty()) {
      ASSERT_EQ(end.type, ChunkDone) << end.err.Message();
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(end.skipped_events, c.skipped);
    } else {
      ASSERT_EQ(end.type, ChunkError);
      EXPECT_TRUE(HasPrefix(end.err.Message(), c.error)) << end.err.Message();
    }
  }
}

TEST(ChatStreamTest, EffortRefusedBeforeSending) {
  ScriptedServer server;
  Config config = BaseConfig(server);
  config.extra["reasoning_protocol"] = std::string("openai");
  auto c = MustClient(config);
  Request r = Hi();
  // The "openai" reasoning protocol accepts low, medium and high for this model, so "max" fails in
  // the call itself. The request count of 0 proves that nothing was sent.
  r.effort_override = "max";
  Result<ChunkStream> s = c->Stream(Background(), r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            R"(UNSUPPORTED_REASONING_EFFORT: model "m" does not support "max" (supported: [low medium high]))");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ChatStreamTest, InvalidatedReplayIsRefusedBeforeSending) {
  ScriptedServer server;
  auto c = MustClient(BaseConfig(server));
  Request r = Hi();
  // The marked message stands in the middle of the history, between two ordinary user messages,
  // and that is enough to refuse the whole request.
  Message invalid{.role = "assistant", .content = "x", .secret_replay_invalidated = true};
  r.messages = MessageList({r.messages[0], invalid, Message{.role = "user", .content = "again"}});
  Result<ChunkStream> s = c->Stream(Background(), r);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), kErrSecretReplayInvalidated)) << s.error().Message();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ChatStreamTest, DeepSeekContinuesAfterLengthStop) {
  ScriptedServer server;
  VendorHosts hosts;
  // The test server's address is made to pass for the vendor's host, which is what gives the
  // client its prefix URL. The override must be in place before the client is built and lasts
  // until the test ends.
  hosts.deepseek_api_host = "127.0.0.1";
  ScopedVendorHostsForTesting scoped(hosts);

  ScriptedResponse first = StreamResponse(Sse({
      R"({"choices":[{"delta":{"reasoning_content":"r"}}]})",
      R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":"length"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      "[DONE]",
  }));
  first.path = "/chat/completions";
  ScriptedResponse second = StreamResponse(Sse({
      R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"length"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
      "[DONE]",
  }));
  second.path = "/beta/chat/completions";
  server.Enqueue(first);
  server.Enqueue(second);

  Config config = BaseConfig(server);
  config.model = "deepseek-v4-flash";
  auto c = MustClient(config);
  ASSERT_EQ(c->state().prefix_chat_url, server.url() + "/beta/chat/completions");
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Both legs appear as one answer with a single usage and a single done chunk: 10 + 12 = 22
  // prompt tokens, 5 + 3 = 8 completion tokens, two requests. The second leg also stops for
  // length, yet no third request follows.
  EXPECT_EQ(Describe(Drain(*s)),
            (std::vector<std::string>{"reasoning:r", "text:Hel", "text:lo", "usage:22/8/length/2", "done"}));

  std::vector<testing::RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/beta/chat/completions");
  // The partial answer goes back as the last message, marked as a prefix and with its reasoning,
  // so that the model continues after "Hel". The closing bracket in the pattern proves that
  // nothing follows it.
  EXPECT_TRUE(Contains(reqs[1].body, R"({"role":"assistant","content":"Hel","prefix":true,"reasoning_content":"r"}])"))
      << reqs[1].body;
  EXPECT_TRUE(Contains(reqs[0].body, R"("reasoning_effort":"high","thinking":{"type":"enabled"})")) << reqs[0].body;

  // The caller's own attempt counter sees both requests once.
  server.Enqueue(first);
  server.Enqueue(second);
  Context counted = WithRequestAttemptCounter(Background());
  s = c->Stream(counted, Hi());
  ASSERT_TRUE(s.ok());
  std::vector<std::string> got = Describe(Drain(*s));
  // The done chunk is last, so the usage is the entry before it.
  EXPECT_EQ(got[got.size() - 2], "usage:22/8/length/2");
  EXPECT_EQ(RequestAttemptCount(counted), 2);
}

TEST(ChatStreamTest, DeepSeekContinuationThatFailsKeepsTheFirstLeg) {
  ScriptedServer server;
  VendorHosts hosts;
  hosts.deepseek_api_host = "127.0.0.1";
  ScopedVendorHostsForTesting scoped(hosts);
  // This leg has neither [DONE] nor a total; its finish reason is enough to complete it and to
  // start the continuation.
  ScriptedResponse first = StreamResponse(Sse({
      R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":"length"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
  }));
  first.path = "/chat/completions";
  ScriptedResponse refused = testing::JsonResponse(400, R"({"error":{"message":"prefix not supported"}})");
  refused.path = "/beta/chat/completions";
  server.Enqueue(first);
  server.Enqueue(refused);

  Config config = BaseConfig(server);
  config.model = "deepseek-v4-flash";
  auto c = MustClient(config);
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok());
  // The refused continuation leaves no error chunk. The text already received is kept, and the
  // usage counts one request although the server saw two, which the next check confirms.
  EXPECT_EQ(Describe(Drain(*s)), (std::vector<std::string>{"text:Hel", "usage:10/5/length/1", "done"}));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(ChatStreamTest, MultiLineDataAndRepeatedUsage) {
  ScriptedServer server;
  // One event with two data lines: each line is a payload of its own.
  server.Enqueue(StreamResponse(Sse({
      "{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":3}})",
      "[DONE]",
  })));
  auto c = MustClient(BaseConfig(server));
  Result<ChunkStream> s = c->Stream(Background(), Hi());
  ASSERT_TRUE(s.ok());
  // The first usage arrives before any finish reason, so that field is empty. The second comes in
  // the same event as "stop" and carries it. Within one response the usages are passed on
  // separately and not added up, so the second reads 2/3 and not 3/4.
  EXPECT_EQ(Describe(Drain(*s)),
            (std::vector<std::string>{"text:a", "text:b", "usage:1/1//1", "usage:2/3/stop/1", "done"}));
}

TEST(ChatStreamTest, CancelledConsumerClosesTheStream) {
  ScriptedServer server;
  // The server holds the connection open after one event, so the end of the stream seen below can
  // come from the cancellation alone.
  server.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"x"}}]})"}), StreamEnd::kHold));
  auto c = MustClient(BaseConfig(server));
  auto [ctx, cancel] = WithCancel(Background());
  Result<ChunkStream> s = c->Stream(ctx, Hi());
  ASSERT_TRUE(s.ok());
  Result<Chunk> first = s->Receive();
  ASSERT_TRUE(first.ok());
  cancel();
  // After cancelling, the stream ends without an error chunk. Closing it afterwards must still be
  // possible.
  EXPECT_TRUE(Drain(*s).empty());
  s->Close();
}

TEST(ChatStreamTest, CloseIdleConnectionsMakesTheNextRequestConnectAnew) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) {
    server.Enqueue(
        StreamResponse(Sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"})));
  }
  auto c = MustClient(BaseConfig(server));
  for (int i = 0; i < 3; ++i) {
    // The first two requests share a connection, since each answer is drained before the next
    // request. Dropping the idle connection before the third forces a new one, which the
    // connection values recorded by the server show.
    if (i == 2) c->CloseIdleConnections();
    Result<ChunkStream> s = c->Stream(Background(), Hi());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(Describe(Drain(*s)).back(), "done");
  }
  const std::vector<testing::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);
}

TEST(ChatStreamTest, UsesTheHTTPClientOfTheConfiguration) {
  ScriptedServer server;
  // Status 307 keeps the method and the body, so a client that follows it repeats the POST at the
  // new path.
  ScriptedResponse moved = testing::JsonResponse(307, R"({"moved":true})");
  moved.headers.emplace_back("Location", "/v2/chat/completions");
  server.Enqueue(moved);
  Config config = BaseConfig(server);
  // The client passed in does not follow redirects; one of the adapter's own would.
  netclient::ProxySpec direct;
  direct.mode = "off";
  Result<netclient::Client> own = netclient::NewHTTPClient({}, direct);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  config.http_client = std::make_shared<netclient::Client>(own->WithoutRedirects());
  // The redirect is not followed here, so it surfaces as an API error with status 307 after a
  // single request.
  Result<ChunkStream> refused = MustClient(config)->Stream(Background(), Hi());
  ASSERT_FALSE(refused.ok());
  const APIError* api = As<APIError>(refused.error());
  ASSERT_NE(api, nullptr) << refused.error().Message();
  EXPECT_EQ(api->status, 307);
  EXPECT_EQ(server.request_count(), 1u);

  server.Enqueue(moved);
  server.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"})));
  // The client is a temporary that the test gives up at the end of this statement, so the stream
  // has to work to its end without the caller keeping the client.
  Result<ChunkStream> followed = MustClient(BaseConfig(server))->Stream(Background(), Hi());
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(Describe(Drain(*followed)).back(), "done");
  // One refused request, the redirect and the followed request make three, and the last one
  // carries the new path.
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.requests()[2].path, "/v2/chat/completions");
}

}  // namespace
}  // namespace tw::provider::openai
