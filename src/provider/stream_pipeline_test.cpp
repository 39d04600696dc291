// The request pipeline end to end against a scripted HTTP server: a minimal
// server-sent-event provider built from the pipeline's parts, driven through
// StreamForModel.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/outbound_mask.h"
#include "provider/request_context.h"
#include "provider/request_gate.h"
#include "provider/send.h"
#include "provider/status_retry.h"
#include "provider/stream_interrupt.h"
#include "secrets/mask.h"
#include "testing/http_server.h"

namespace tw::provider {
namespace {

// Each event's data is {"t":"<text>"}; "[DONE]" ends the response.
class SSEProvider : public Provider {
 public:
  SSEProvider(std::string url, netclient::Client client) : url_(std::move(url)), client_(std::move(client)) {}
  std::string Name() const override { return "sse"; }

  // Sends the last message's text as the request body and hands the response to a producer. A
  // failure up to and including SendWithRetry, such as a refused status, is the returned error;
  // once StreamResponse has the response, a failure while reading it reaches the consumer as a
  // ChunkError instead.
  Result<ChunkStream> Stream(const Context& parent, const Request& request) override {
    // Gives a caller without a counter one for the usage chunk. A caller that brought its own sees
    // the same attempts in it, as the tests that read RequestAttemptCount(ctx) rely on.
    Context ctx = WithRequestAttemptCounter(parent);
    TW_TRY(CheckSecretSignedReplay(request));
    Request masked = MaskOutbound(MaskOptions{}, request);
    // Checked again because the masked request is the one that is sent, and masking can have
    // changed its content.
    TW_TRY(CheckSecretSignedReplay(masked));
    std::string body = masked.messages.empty() ? "" : masked.messages.back().content;
    SendIdentity id{.provider = "sse", .display_name = "", .protocol = "openai"};
    TW_ASSIGN_OR_RETURN(ModelResponse resp, SendWithRetry(
                                                ctx, client_,
                                                [&](const Context&) -> Result<netclient::Request> {
                                                  // Copies body instead of moving it, so that the
                                                  // builder can be called again for another attempt
                                                  // and still find the text.
                                                  return netclient::Request{
                                                      .method = "POST", .url = url_, .body = body};
                                                },
                                                id));
    // Takes what it needs as arguments and captures nothing, because the producer can still be
    // reading after Stream has returned and its locals are gone. An empty Error ends the stream
    // with ChunkDone, a failure with ChunkError.
    return StreamResponse(ctx, 0, std::move(resp), [](const Context& c, ModelResponse& r, ChunkWriter& w) -> Error {
      StreamScanner scanner([&r](char* buf, size_t n) { return r.Read(buf, n); });
      while (scanner.Scan()) {
        std::string_view line = scanner.line();
        if (!HasPrefix(line, "data: ")) continue;
        std::string_view payload = line.substr(6);
        if (payload == "[DONE]") {
          Usage u;
          ApplyRequestAttemptCount(c, &u);
          w.Send(UsageChunk(u));
          return Error();
        }
        Result<json::Value> v = json::Value::Parse(payload);
        // Has to come before the next Scan: DecodeError looks at whether the current line was cut
        // off to choose between an interruption and a plain decode error.
        if (!v.ok()) return scanner.DecodeError("sse", payload, v.error());
        if (!w.Send(TextChunk(std::string(v->Find("t")->AsString())))) return c.Err();
      }
      // Scan returns false both for a failure and for a clean end, so the failure must be checked
      // first or it would be reported as a premature end. The %w keeps the cause in the chain,
      // where its reason is found.
      if (scanner.err()) return Errorf("sse: read stream: %w", scanner.err());
      return StreamInterrupt(Error::New("stream ended before completion"), kInterruptPrematureEOF);
    });
  }

 private:
  std::string url_;
  netclient::Client client_;
};

class AllowAll : public RequestGate {
 public:
  Error BeforeModelRequest(std::string_view) override { return Error(); }
  void ModelRequestFailed(std::string_view, const Error&) override {}
};

// Texts are pasted into the JSON unescaped, so they must hold no quotes or backslashes. With done
// false the closing "[DONE]" is left out, and SSEProvider then treats the end of the body as an
// interruption.
std::vector<testing::Step> Events(std::vector<std::string> texts, bool done = true) {
  std::vector<std::string> payloads;
  for (const std::string& t : texts) payloads.push_back(R"({"t":")" + t + R"("})");
  if (done) payloads.push_back("[DONE]");
  return testing::Sse(payloads);
}

struct Drained {
  std::string text;
  std::vector<ChunkType> types;
  Error err;
  std::optional<Usage> usage;
};

// Collects chunks until Receive fails, which is also how a finished stream ends. That last error
// is dropped; a failure of the response is in err, taken from its ChunkError.
Drained Drain(ChunkStream& s) {
  Drained d;
  for (;;) {
    Result<Chunk> c = s.Receive();
    if (!c.ok()) return d;
    d.types.push_back(c->type);
    if (c->type == ChunkText) d.text += c->text;
    if (c->type == ChunkError) d.err = c->err;
    if (c->usage) d.usage = c->usage;
  }
}

class StreamPipelineTest : public ::testing::Test {
 protected:
  // The remembered secrets outlive a test, so they are cleared on both sides: a value left behind
  // could be masked in another test's request.
  void SetUp() override { secrets::ResetForTesting(); }
  void TearDown() override { secrets::ResetForTesting(); }

  Result<ChunkStream> Open(const Context& ctx, std::string content = "hello") {
    Request req;
    Message m;
    m.role = "user";
    m.content = std::move(content);
    req.messages = {m};
    return StreamForModel(WithRequestGate(ctx, gate_), provider_, "", req);
  }

  // Declared in this order because members are initialised in it: provider_ reads server_.url()
  // and client_.
  testing::ScriptedServer server_;
  netclient::Client client_ = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "off"}).value();
  SSEProvider provider_{server_.url() + "/v1/stream", client_};
  std::shared_ptr<AllowAll> gate_ = std::make_shared<AllowAll>();
};

TEST_F(StreamPipelineTest, CompleteResponseEndsWithOneDone) {
  server_.Enqueue(testing::StreamResponse(Events({"a", "b", "c"})));
  Context ctx = WithRequestAttemptCounter(Background());
  Result<ChunkStream> s = Open(ctx);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Drained d = Drain(*s);
  EXPECT_EQ(d.text, "abc");
  EXPECT_EQ(d.types, (std::vector<ChunkType>{ChunkText, ChunkText, ChunkText, ChunkUsage, ChunkDone}));
  ASSERT_TRUE(d.usage.has_value());
  EXPECT_EQ(d.usage->request_count, 1);
  EXPECT_EQ(RequestAttemptCount(ctx), 1);
}

TEST_F(StreamPipelineTest, SecretLeavesAsItsPlaceholder) {
  secrets::RememberValues({{"KEY", "sk-outbound-secret"}});
  server_.Enqueue(testing::StreamResponse(Events({"ok"})));
  Result<ChunkStream> s = Open(Background(), "my key is sk-outbound-secret");
  ASSERT_TRUE(s.ok());
  Drain(*s);
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(server_.requests()[0].body, "my key is [secret:KEY]");
}

TEST_F(StreamPipelineTest, StalePooledConnectionCostsTwoAttempts) {
  testing::ScriptedResponse first = testing::StreamResponse(Events({"warm"}));
  // Leaves a connection in the client's pool that the server resets when the next request comes in
  // on it. The second call thus loses its first attempt and succeeds on another, and both are
  // counted.
  first.reset_on_next_request = true;
  server_.Enqueue(first);
  server_.Enqueue(testing::StreamResponse(Events({"x"})));
  Result<ChunkStream> warm = Open(Background());
  ASSERT_TRUE(warm.ok());
  Drain(*warm);

  Context ctx = WithRequestAttemptCounter(Background());
  Result<ChunkStream> s = Open(ctx);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Drained d = Drain(*s);
  EXPECT_EQ(d.text, "x");
  EXPECT_EQ(d.usage->request_count, 2);
  EXPECT_EQ(RequestAttemptCount(ctx), 2);
}

TEST_F(StreamPipelineTest, ResetMidStreamIsAnInterruption) {
  // The text is not checked, since a TCP reset can discard bytes that were sent but not yet read;
  // what must hold is that the stream ends in a single ChunkError.
  server_.Enqueue(testing::StreamResponse(Events({"a", "b"}, false), testing::StreamEnd::kReset));
  Result<ChunkStream> s = Open(Background());
  ASSERT_TRUE(s.ok());
  Drained d = Drain(*s);
  ASSERT_FALSE(d.types.empty());
  EXPECT_EQ(d.types.back(), ChunkError);
  EXPECT_EQ(std::count(d.types.begin(), d.types.end(), ChunkError), 1);
  EXPECT_TRUE(IsStreamInterrupted(d.err)) << d.err.Message();
  // A reset, or the unexpected end of the chunked body when the close won the race.
  std::string reason = StreamInterruptReason(d.err);
  EXPECT_TRUE(reason == "connection_reset" || reason == "premature_eof") << reason << ": " << d.err.Message();
}

TEST_F(StreamPipelineTest, EarlyEndIsAPrematureEOF) {
  testing::ScriptedResponse r = testing::StreamResponse(Events({"a"}, false));
  r.steps_chunked = false;  // close-delimited: the close is a clean end of body
  server_.Enqueue(r);
  Result<ChunkStream> s = Open(Background());
  ASSERT_TRUE(s.ok());
  Drained d = Drain(*s);
  EXPECT_EQ(d.text, "a");
  // No read fails here: Scan ends cleanly without having met "[DONE]", and the last return of
  // SSEProvider's producer supplies the reason.
  EXPECT_EQ(StreamInterruptReason(d.err), "premature_eof");
}

TEST_F(StreamPipelineTest, AbandonedStreamCancelsItsProducer) {
  server_.Enqueue(testing::StreamResponse(Events({"first"}, false), testing::StreamEnd::kHold));
  server_.Enqueue(testing::StreamResponse(Events({"again"})));
  {
    Result<ChunkStream> s = Open(Background());
    ASSERT_TRUE(s.ok());
    Result<Chunk> c = s->Receive();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->text, "first");
    // The handle goes away while the producer waits on a silent body.
  }
  // The client is still usable afterwards.
  Result<ChunkStream> next = Open(Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(Drain(*next).text, "again");
}

TEST_F(StreamPipelineTest, CloseFromAnotherThreadWakesTheConsumer) {
  server_.Enqueue(testing::StreamResponse(Events({"first"}, false), testing::StreamEnd::kHold));
  Result<ChunkStream> s = Open(Background());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->Receive().ok());
  Notification receiving;
  // Declared after s and receiving, so that it is joined before they are destroyed. Close may
  // still land just before Receive blocks; kErrClosed is expected either way.
  std::jthread closer([&] {
    receiving.Wait();
    s->Close();
  });
  receiving.Notify();
  Result<Chunk> blocked = s->Receive();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(Is(blocked.error(), kErrClosed));
}

TEST_F(StreamPipelineTest, CutOffLastEventIsAPrematureEOF) {
  testing::ScriptedResponse r =
      testing::StreamResponse({{"data: {\"t\":\"a\"}\n\n"}, {"data: {\"t\":\"b"}}, testing::StreamEnd::kFinish);
  r.steps_chunked = false;
  server_.Enqueue(r);
  Result<ChunkStream> s = Open(Background());
  ASSERT_TRUE(s.ok());
  Drained d = Drain(*s);
  EXPECT_EQ(d.text, "a");
  EXPECT_EQ(StreamInterruptReason(d.err), "premature_eof");
  // Tells this case from a body that ends between events, which has the same reason but no decode
  // error in its message.
  EXPECT_TRUE(Contains(d.err.Message(), "sse: decode stream: ")) << d.err.Message();
}

// A refusal with a retryable status, under the retry options, is waited out
// (the provider's Retry-After first, else 1 s, 2 s, 4 s) and sent again.
TEST_F(StreamPipelineTest, RetryableStatusesAreWaitedOutAndSentAgain) {
  FakeClock clock;
  std::vector<StatusRetryWait> waits;
  StatusRetryOptions o;
  o.clock = &clock;
  o.on_wait = [&waits](const StatusRetryWait& w) { waits.push_back(w); };
  // Moves the clock on as soon as the call waits, until the test is done.
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      // One minute covers the longest wait here, 20 s. The 50 ms limit on AwaitTimers lets the
      // loop come back to see done, or the join at the end would hang.
      if (clock.AwaitTimers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::minutes(1));
    }
  });

  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"Retry-After", "20"});
  server_.Enqueue(limited);
  server_.Enqueue(testing::JsonResponse(503, R"({"error":{"message":"overloaded"}})"));
  testing::ScriptedResponse ok = testing::StreamResponse(Events({"ok"}));
  server_.Enqueue(ok);
  Result<ChunkStream> s = Open(WithRequestAttemptCounter(WithStatusRetry(Background(), o)));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Drained d = Drain(*s);
  EXPECT_EQ(d.text, "ok");
  ASSERT_TRUE(d.usage);
  EXPECT_EQ(d.usage->request_count, 3);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].retry, 1);
  EXPECT_EQ(waits[0].max, kStatusRetryMax);
  EXPECT_EQ(waits[0].status, 429);
  EXPECT_EQ(waits[0].wait, std::chrono::seconds(20));
  EXPECT_EQ(waits[1].status, 503);
  // The schedule goes by the number of the retry: Retry-After replaced the 1 s of the first one,
  // and the second still waits 2 s.
  EXPECT_EQ(waits[1].wait, std::chrono::seconds(2));

  // Spent retries: the last refusal is the failure.
  waits.clear();
  // One answer for the first attempt and one for each retry, hence <= and the + 1 in the count
  // below.
  for (int i = 0; i <= kStatusRetryMax; ++i)
    server_.Enqueue(testing::JsonResponse(500, R"({"error":{"message":"boom"}})"));
  const size_t before = server_.request_count();
  s = Open(WithStatusRetry(Background(), o));
  ASSERT_FALSE(s.ok());
  ASSERT_NE(As<APIError>(s.error()), nullptr);
  EXPECT_EQ(As<APIError>(s.error())->status, 500);
  EXPECT_EQ(server_.request_count(), before + kStatusRetryMax + 1);
  ASSERT_EQ(waits.size(), static_cast<size_t>(kStatusRetryMax));
  EXPECT_EQ(waits[2].wait, std::chrono::seconds(4));
  done = true;
  mover.join();
}

// What is sent once only: answers that are not worth another attempt, a
// wait longer than a minute, and any refusal without the retry options.
TEST_F(StreamPipelineTest, RefusalsNotWorthAnotherAttemptAreReportedAtOnce) {
  // bind says whether the context carries the retry options. The last row turns it off for a 503,
  // a status that the test above sees retried, so there the missing options alone prevent the
  // second attempt.
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool bind = true;
  };
  const Case cases[] = {
      {"400", 400, {}},
      {"401", 401, {}},
      {"should-retry false", 429, {{"x-should-retry", "false"}}},
      {"Retry-After of two minutes", 429, {{"Retry-After", "120"}}},
      {"no retry options", 503, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedResponse r = testing::JsonResponse(c.status, R"({"error":{"message":"no"}})");
    for (const auto& h : c.headers) r.headers.push_back(h);
    server_.Enqueue(r);
    int waits = 0;
    StatusRetryOptions o;
    o.on_wait = [&waits](const StatusRetryWait&) { ++waits; };
    const size_t before = server_.request_count();
    Result<ChunkStream> s = Open(c.bind ? WithStatusRetry(Background(), o) : Background());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(server_.request_count(), before + 1);
    EXPECT_EQ(waits, 0);
  }
}

// Cancelling the call during a wait ends it with the cancellation.
TEST_F(StreamPipelineTest, ACancelDuringTheWaitEndsTheCall) {
  testing::ScriptedResponse limited = testing::JsonResponse(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"Retry-After", "30"});
  server_.Enqueue(limited);
  auto [ctx, cancel] = WithCancel(Background());
  StatusRetryOptions o;
  // Runs as the wait begins, so the 30 s are cut short by the cancellation, and it, not the 429,
  // is the reported failure. The count of 1 shows that nothing was sent afterwards.
  o.on_wait = [cancel = cancel](const StatusRetryWait&) { cancel(); };
  Result<ChunkStream> s = Open(WithStatusRetry(ctx, o));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), kErrCanceled)) << s.error().Message();
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace tw::provider
