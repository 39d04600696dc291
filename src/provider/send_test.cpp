/*
 * Runs SendWithRetry over real connections to a scripted local server and checks what comes back:
 * the streaming body, the typed error for each kind of failure, the number of attempts counted and
 * the phases an observer sees. A test queues its answers first, and the requests then take them in
 * order. Server, client and counting context are shared within a test, so a later request can find
 * the pooled connection of an earlier one, and the attempt count adds up over calls.
 */
#include "provider/send.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json_pieces.h"
#include "base/strings.h"

#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/recovery.h"
#include "provider/request_context.h"
#include "testing/http_server.h"

namespace tw::provider {
namespace {

using testing::ScriptedResponse;
using testing::ScriptedServer;

// The display name and protocol surface in messages as the label "DeepSeek · Chat Completions";
// the key fields come back in AuthError.
SendIdentity Identity() {
  SendIdentity id;
  id.provider = "deepseek";
  id.display_name = "DeepSeek";
  id.protocol = "openai";
  id.key_env = "DEEPSEEK_API_KEY";
  id.key_source = "Tarnwick credentials (.env)";
  id.has_key = true;
  return id;
}

// EXPECT is used because ASSERT needs a function returning void. After a failure the tests go on
// with a default client.
netclient::Client MustClient() {
  auto c = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "off"});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : netclient::Client();
}

// The lambda owns its copy of the URL and makes a new request on each call, because SendWithRetry
// calls the builder again for a second attempt.
RequestBuilder Post(const ScriptedServer& server, std::string path = "/v1/chat/completions") {
  std::string url = server.url() + path;
  return [url](const Context&) -> Result<netclient::Request> {
    netclient::Request r{.method = "POST", .url = url, .body = R"({"model":"m"})"};
    r.header.Set("Content-Type", "application/json");
    return r;
  };
}

ScriptedResponse Answer(int status, std::string body, testing::HeaderList headers = {}) {
  ScriptedResponse r = testing::JsonResponse(status, std::move(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

class SendTest : public ::testing::Test {
 protected:
  // Sends one request and returns its error (the body of a success is read).
  Error SendExpectingError(ScriptedResponse answer) {
    server_.Enqueue(std::move(answer));
    Result<ModelResponse> r = SendWithRetry(ctx_, client_, Post(server_), Identity());
    // The returned Result is destroyed with this call, which closes the response if the request
    // succeeded after all.
    EXPECT_FALSE(r.ok());
    return r.ok() ? Error() : r.error();
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  ScriptedServer server_;
  netclient::Client client_ = MustClient();
  // The counter lives in the context, so every request sent under ctx_ or a context derived from
  // it adds to the same count.
  Context ctx_ = WithRequestAttemptCounter(Background());
};

TEST_F(SendTest, SuccessReturnsTheStreamingBody) {
  server_.Enqueue(testing::StreamResponse(testing::Sse({"{\"a\":1}", "[DONE]"})));
  Result<ModelResponse> r = SendWithRetry(ctx_, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status(), 200);
  // ReadAll goes on until a read gives 0, so both events arrive as one string with their "data:"
  // framing untouched.
  EXPECT_EQ(r->ReadAll().value_or(""), "data: {\"a\":1}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(RequestAttemptCount(ctx_), 1);
  ASSERT_TRUE(server_.WaitForRequests(1));
  testing::RecordedRequest req = server_.requests()[0];
  EXPECT_EQ(req.body, R"({"model":"m"})");
  EXPECT_FALSE(req.HasHeader("Expect"));
}

TEST_F(SendTest, QuotaAnswerNamesTheProviderLabel) {
  Error err = SendExpectingError(Answer(402, R"({"error":{"type":"billing","message":"pay up"}})"));
  const QuotaError* q = As<QuotaError>(err);
  ASSERT_NE(q, nullptr) << err.Message();
  EXPECT_EQ(q->status, 402);
  // This body has no code, only a type, and the type is reported as the code. The 403 answer below
  // has a code of its own.
  EXPECT_EQ(q->code, "billing");
  EXPECT_EQ(err.Message(),
            "provider \"DeepSeek \u00b7 Chat Completions\" credits or subscription quota exhausted (HTTP 402); check "
            "account allowance before continuing");
  // The same error can also be taken as an APIError, so a caller that knows only that type still
  // gets the status.
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_EQ(As<APIError>(err)->status, 402);

  // Quota recognition comes before authentication.
  err = SendExpectingError(Answer(403, R"({"error":{"code":"insufficient_quota"}})"));
  ASSERT_NE(As<QuotaError>(err), nullptr);
  EXPECT_EQ(As<QuotaError>(err)->code, "insufficient_quota");
}

TEST_F(SendTest, AuthenticationFailure) {
  Error err = SendExpectingError(Answer(401, "  invalid key \n"));
  const AuthError* auth = As<AuthError>(err);
  ASSERT_NE(auth, nullptr) << err.Message();
  EXPECT_EQ(auth->status, 401);
  // The blanks and the line feed around the server's text are trimmed.
  EXPECT_EQ(auth->body, "invalid key");
  EXPECT_EQ(auth->key_env, "DEEPSEEK_API_KEY");
  EXPECT_TRUE(auth->has_key);
  EXPECT_TRUE(auth->model_ref.empty());
}

TEST_F(SendTest, RateLimitCarriesRetryAfterAndTheRetryHint) {
  Error err = SendExpectingError(
      Answer(429, R"({"error":{"type":"rate_limit"}})", {{"Retry-After", "120"}, {"X-Trace-Id", " t-1 "}}));
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  // The header's "120" is read as seconds.
  EXPECT_EQ(api->retry_after, std::chrono::seconds(120));
  EXPECT_EQ(api->trace_id, "t-1");
  EXPECT_EQ(api->request_path, "/v1/chat/completions");
  // The classification works from the error value alone: status, code and delay must all have
  // survived in it.
  RecoveryClassification c = ClassifyRecovery(err);
  EXPECT_EQ(c.phase, "headers");
  EXPECT_EQ(c.status, 429);
  EXPECT_EQ(c.code, "rate_limit");
  EXPECT_EQ(c.retry_after, std::chrono::seconds(120));
  EXPECT_TRUE(c.retryable);

  // The explicit "false" wins over both the status 429 and the Retry-After delay, which made the
  // first answer retryable.
  err = SendExpectingError(Answer(429, "{}", {{"Retry-After", "120"}, {"x-should-retry", "false"}}));
  EXPECT_EQ(As<APIError>(err)->should_retry, "false");
  EXPECT_FALSE(ClassifyRecovery(err).retryable);
  // Never a second request for a status.
  EXPECT_EQ(RequestAttemptCount(ctx_), 2);
}

TEST_F(SendTest, LimitAndReplayAnswersAreTyped) {
  // 120000 + 10000 = 130000 tokens, above the stated limit of 128000.
  const std::string overflow =
      R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, you requested 130000 tokens (120000 in the messages, 10000 in the completion)."}})";
  Error err = SendExpectingError(Answer(400, overflow));
  EXPECT_NE(As<ContextLimitError>(err), nullptr) << err.Message();
  // The same text under status 500 is not taken for a context limit and stays a plain APIError.
  err = SendExpectingError(Answer(500, overflow));
  EXPECT_EQ(As<ContextLimitError>(err), nullptr);
  EXPECT_EQ(As<APIError>(err)->status, 500);

  err = SendExpectingError(Answer(
      400, R"({"error":{"message":"The reasoning_content in the thinking mode must be passed back to the API."}})"));
  ASSERT_NE(As<ReasoningReplayError>(err), nullptr) << err.Message();
  EXPECT_EQ(ClassifyRecovery(err).phase, "protocol");
  // The replay error adds no wording of its own: its message is the text of the APIError it
  // carries.
  EXPECT_EQ(err.Message(), As<APIError>(err)->Text());

  err = SendExpectingError(Answer(409, "busy"));
  // A body that is not JSON is quoted as it came, after the label and status.
  EXPECT_EQ(err.Message(), "DeepSeek \u00b7 Chat Completions: status 409: busy");
  EXPECT_TRUE(ClassifyRecovery(err).retryable);
}

TEST_F(SendTest, ErrorBodyIsCutTo4096Bytes) {
  // The cut comes before the trim: the first 4096 bytes hold the two blanks and 4094 letters, and
  // only the letters remain.
  std::string big = "  " + std::string(10000, 'x');
  Error err = SendExpectingError(Answer(400, big));
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->body, std::string(4094, 'x'));
  // The rest was drained: the connection serves the next request.
  server_.Enqueue(Answer(200, "{}"));
  ASSERT_TRUE(SendWithRetry(ctx_, client_, Post(server_), Identity()).ok());
  // The 5906 bytes beyond the cut must have been read off too; a connection with unread body data
  // could not carry the next request.
  EXPECT_EQ(server_.connection_count(), 1);
}

TEST_F(SendTest, StalePooledConnectionIsRetriedOnceOnAFreshOne) {
  ScriptedResponse first = Answer(200, "{}");
  // The connection serves this answer normally and is reset when the next request arrives on it,
  // like a pooled connection that died while idle.
  first.reset_on_next_request = true;
  server_.Enqueue(first);
  server_.Enqueue(Answer(200, R"({"second":true})"));

  // The warm-up request has a counter of its own, so ctx_ counts just the call under test.
  Context warm = WithRequestAttemptCounter(Background());
  Result<ModelResponse> r = SendWithRetry(warm, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok());
  // Reading to the end lets the connection return to the pool; without that the next call would
  // not meet the dead one.
  ASSERT_TRUE(r->ReadAll().ok());
  r->Close();

  r = SendWithRetry(ctx_, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ReadAll().value_or(""), R"({"second":true})");
  // The second attempt may be the client's own resend, counted by the trace hook, or the one made
  // by SendWithRetry. The latter is skipped once the client has resent, so the count is 2 either
  // way.
  EXPECT_EQ(RequestAttemptCount(ctx_), 2);
  EXPECT_EQ(server_.connection_count(), 2);
}

TEST_F(SendTest, FollowedRedirectIsOneAttempt) {
  // The client follows the redirect on the same pooled connection: one
  // request handed to it, whatever the number of hops.
  server_.Enqueue(Answer(307, "", {{"Location", "/v1/moved"}}));
  server_.Enqueue(Answer(200, R"({"moved":true})"));
  Result<ModelResponse> r = SendWithRetry(ctx_, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ReadAll().value_or(""), R"({"moved":true})");
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_EQ(server_.requests()[1].path, "/v1/moved");
  // The second request head follows an answered one, which the trace hook takes for a redirect and
  // does not count.
  EXPECT_EQ(RequestAttemptCount(ctx_), 1);
}

TEST_F(SendTest, ResetOnAFreshConnectionIsARequestFailureAfterOneAttempt) {
  ScriptedResponse reset;
  // The reset hits a newly opened connection. Since that one did not come from the idle pool, the
  // failure is not considered stale and no second attempt follows.
  reset.reset_on_request = true;
  Error err = SendExpectingError(reset);
  const RequestFailure* rf = As<RequestFailure>(err);
  ASSERT_NE(rf, nullptr) << err.Message();
  EXPECT_EQ(rf->operation, "request failed");
  EXPECT_TRUE(HasPrefix(err.Message(), "DeepSeek \u00b7 Chat Completions: request failed: ")) << err.Message();
  // The reset is still recognisable through the RequestFailure wrapped around it.
  EXPECT_TRUE(IsConnReset(err));
  EXPECT_EQ(ClassifyRecovery(err).phase, "connect");
  EXPECT_EQ(RequestAttemptCount(ctx_), 1);
}

TEST_F(SendTest, BuildFailureSendsAndCountsNothing) {
  Result<ModelResponse> r = SendWithRetry(
      ctx_, client_, [](const Context&) -> Result<netclient::Request> { return Error::New("no body"); }, Identity());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasSuffix(r.error().Message(), ": build request: no body")) << r.error().Message();
  EXPECT_EQ(As<RequestFailure>(r.error())->operation, "build request");
  // The attempt is counted only after the builder has succeeded, just before the request is handed
  // to the client.
  EXPECT_EQ(RequestAttemptCount(ctx_), 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SendTest, CancelledContextAbortsABlockedBodyRead) {
  // After one event the server keeps the response open, so the second read has nothing to return
  // and waits.
  server_.Enqueue(testing::StreamResponse({{"data: 1\n\n"}}, testing::StreamEnd::kHold));
  auto [ctx, cancel] = WithCancel(ctx_);
  Result<ModelResponse> r = SendWithRetry(ctx, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok());
  char buf[64];
  ASSERT_GT(r->Read(buf, sizeof buf).value_or(0), 0u);
  // Cancelling may come before or during the read below; both must end in the same error. The
  // attempt runs under a child of this context, so the cancel reaches its transfer.
  std::jthread canceller([cancel = cancel] { cancel(); });
  Result<size_t> blocked = r->Read(buf, sizeof buf);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(Is(blocked.error(), kErrCanceled)) << blocked.error().Message();
}

// ---------------------------------------------------------------------------
// Observation of real requests.

struct Recorder {
  // Guards the list because observations can arrive from the client's network thread as well as
  // from the thread that reads the body.
  std::mutex mu;
  std::vector<RequestObservation> seen;
  RequestObserver Observer() {
    // The observer holds a bare pointer to the recorder, which must therefore outlive the requests
    // it watches.
    return [this](RequestObservation o) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(std::move(o));
    };
  }
  std::vector<std::string> Phases() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& o : seen) {
      // DNS phases are left out so that the expected lists hold whether or not a lookup is
      // reported for the numeric address.
      if (o.phase != kPhaseDNSStarted) out.push_back(o.phase);
    }
    return out;
  }
};

TEST_F(SendTest, ObserverSeesEveryPhaseOfNewAndPooledRequests) {
  server_.Enqueue(Answer(200, R"({"n":1})"));
  server_.Enqueue(Answer(200, R"({"n":2})"));
  std::string addr = "127.0.0.1:" + std::to_string(server_.port());

  // The second list has no "connect_started": that request takes the connection the first one left
  // in the pool.
  std::vector<std::vector<std::string>> want = {
      {"request_started", "request_built", "connect_started", "connection_acquired", "request_written",
       "headers_received", "body_received", "body_eof"},
      {"request_started", "request_built", "connection_acquired", "request_written", "headers_received",
       "body_received", "body_eof"},
  };
  // The second body is made as it goes out: its length is known up front
  // and its writing is seen as the whole one's is.
  auto text = std::make_shared<const std::string>(std::string(9000, 'b'));
  // With a threshold of 1 the long string is referred to instead of copied, which gives the body
  // its separate pieces.
  json::Writer w(json::WriteOptions{.refer_strings_from = 1});
  w.BeginObject().Key("model").StringRef(*text).EndObject();
  // The pieces point into the text, so its shared pointer goes along to keep it alive while the
  // body is in use.
  std::shared_ptr<const netclient::BodySource> pieced = netclient::PiecedBody(w.TakePieces(), text);
  RequestBuilder post_pieced = [url = server_.url() + "/v1/chat/completions",
                                pieced](const Context&) -> Result<netclient::Request> {
    netclient::Request r{.method = "POST", .url = url};
    r.body_source = pieced;
    return r;
  };
  for (int i = 0; i < 2; ++i) {
    // A new recorder per pass keeps the two phase lists apart, while the shared client carries the
    // connection over.
    Recorder rec;
    Context ctx = WithRequestObserver(ctx_, rec.Observer());
    Result<ModelResponse> r = SendWithRetry(ctx, client_, i == 0 ? Post(server_) : post_pieced, Identity());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ReadAll().ok());
    r->Close();  // after the end this changes nothing
    EXPECT_EQ(rec.Phases(), want[i]);

    const RequestObservation& last = rec.seen.back();
    EXPECT_EQ(last.phase, "body_eof");
    // The final observation also names the phase before it, here the last piece of body received.
    EXPECT_EQ(last.last_phase, "body_received");
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.host, addr);
    EXPECT_EQ(last.request_path, "/v1/chat/completions");
    // {"model":"m"} is 13 bytes. In the second body 12 bytes of JSON surround the 9000 letters:
    // two braces, the quoted key of 7, a colon and two quotes.
    EXPECT_EQ(last.request_bytes, i == 0 ? 13 : 9000 + 12);
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.http_protocol, "HTTP/1.1");
    EXPECT_EQ(last.remote_address, addr);
    // Both answers, such as {"n":1}, are 7 bytes long.
    EXPECT_EQ(last.body_bytes, 7);
    EXPECT_EQ(last.connection_reused, i == 1);
    EXPECT_FALSE(last.finished_at.IsZero());
    EXPECT_FALSE(last.connected_at.IsZero());
    EXPECT_FALSE(last.written_at.IsZero());
    EXPECT_FALSE(last.headers_at.IsZero());
    EXPECT_FALSE(last.first_body_at.IsZero());
    // The observations of one request share its id from first to last.
    EXPECT_EQ(rec.seen.front().id + 0, last.id);
    // Only the first pass dials, so only there are the network and dial address checked.
    if (i == 0) {
      EXPECT_EQ(last.network, "tcp");
      EXPECT_EQ(last.dial_address, addr);
    }
  }
}

TEST_F(SendTest, ObservationOfAFailedAndAClosedRequest) {
  Recorder failed;
  ScriptedResponse reset;
  reset.reset_on_request = true;
  server_.Enqueue(reset);
  Context ctx = WithRequestObserver(ctx_, failed.Observer());
  ASSERT_FALSE(SendWithRetry(ctx, client_, Post(server_), Identity()).ok());
  // The request failed before any response existed, so the sequence ends here with no body phase.
  EXPECT_EQ(failed.Phases().back(), "request_error");

  Recorder closed;
  server_.Enqueue(testing::StreamResponse({{"data: 1\n\n"}}, testing::StreamEnd::kHold));
  ctx = WithRequestObserver(ctx_, closed.Observer());
  Result<ModelResponse> r = SendWithRetry(ctx, client_, Post(server_), Identity());
  ASSERT_TRUE(r.ok());
  char buf[64];
  ASSERT_GT(r->Read(buf, sizeof buf).value_or(0), 0u);
  // The held response has not reached its end, so closing it reports "body_closed" instead of
  // "body_eof".
  r->Close();
  EXPECT_EQ(closed.Phases().back(), "body_closed");
  size_t n = closed.seen.size();
  // A read after Close must succeed with 0 bytes: an error would become 1 through value_or and
  // fail the check.
  EXPECT_FALSE(r->Read(buf, sizeof buf).value_or(1) > 0);
  // Close marked the body as ended, so the late read returns early and reports nothing more to the
  // observer.
  EXPECT_EQ(closed.seen.size(), n);
}

}  // namespace
}  // namespace tw::provider
