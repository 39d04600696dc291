/*
 * Checks how answers are sorted into typed errors, how the wait of a Retry-After header is worked
 * out, and how a request observation changes until it finishes. The classification tests call the
 * functions directly with made-up statuses and bodies. The observation tests drive the state
 * object by hand, in the order a real request would, and compare snapshots with what the observer
 * was told.
 */
#include "provider/api_errors.h"

#include <gtest/gtest.h>

#include "provider/errors.h"
#include "provider/observation.h"

namespace tw::provider {
namespace {

TEST(RetryAfterTest, SecondsAndHTTPDates) {
  WallTime now = WallTime(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter(" 120 ", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter("", now), Duration(0));
  // Neither a number without a sign nor a date, so it counts as malformed and gives no negative
  // wait.
  EXPECT_EQ(ParseRetryAfter("-5", now), Duration(0));
  EXPECT_EQ(ParseRetryAfter("soon", now), Duration(0));
  // One minute after now gives 60 seconds. The next two lines use the other date layouts, 20 and
  // 10 seconds after now.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:50:37 GMT", now), std::chrono::seconds(60));
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:49:57 GMT", now), std::chrono::seconds(20));
  EXPECT_EQ(ParseRetryAfter("Sun Nov  6 08:49:47 1994", now), std::chrono::seconds(10));
  // Almost fifty minutes before now: a past date means no wait.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), Duration(0));
}

TEST(RetryableStatusTest, Statuses) {
  for (int s : {408, 429, 500, 503, 599}) EXPECT_TRUE(RetryableStatus(s)) << s;
  // 409 and 600 sit just outside the accepted values, next to 408 and 599.
  for (int s : {200, 400, 401, 409, 600}) EXPECT_FALSE(RetryableStatus(s)) << s;
}

TEST(QuotaRecognitionTest, BodyMarkersAndStatus) {
  EXPECT_TRUE(QuotaErrorFromResponseWithIdentity("p", "", "openai", 402, "").has_value());
  // The capitals show that markers match whatever the case of the body. The 429 below has no
  // marker and is left as plain rate limiting.
  EXPECT_TRUE(QuotaErrorFromResponseWithIdentity("p", "", "openai", 400, "Monthly Usage Limit Reached").has_value());
  EXPECT_FALSE(QuotaErrorFromResponseWithIdentity("p", "", "openai", 429, "slow down").has_value());
  // The marker is found in "type", and the empty "code" gives way to it with its capitals kept.
  std::optional<QuotaError> q =
      QuotaErrorFromResponseWithIdentity("p", "P", "anthropic", 400, R"({"error":{"code":"","type":"CreditsError"}})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->code, "CreditsError");
}

TEST(ReplayRejectionTest, OnlyA400ThatAsksForReasoningBack) {
  APIError api;
  api.status = 400;
  api.body = "messages.1.content[].thinking: must be passed back unchanged";
  EXPECT_TRUE(ParseReasoningReplayError(api).has_value());
  // Same body as before, so only the status can cause the refusal.
  api.status = 500;
  EXPECT_FALSE(ParseReasoningReplayError(api).has_value());
  api.status = 400;
  api.body = "reasoning_content is invalid";
  EXPECT_FALSE(ParseReasoningReplayError(api).has_value());
  EXPECT_FALSE(ParseReasoningReplayError(std::nullopt).has_value());
  EXPECT_EQ(ReasoningReplayError{}.Text(), "reasoning replay rejected");
}

// Observation without HTTP: limits, cancellation and the finished state.
TEST(ObservationTest, RecordsLimitsAndStopsAfterFinishing) {
  // Declared before the contexts because the observer keeps a reference to it.
  std::vector<RequestObservation> seen;
  auto [ctx, cancel] =
      WithCancel(WithRequestObserver(Background(), [&](RequestObservation o) { seen.push_back(std::move(o)); }));
  std::shared_ptr<RequestObservationState> a = ObserveRequest(ctx);
  std::shared_ptr<RequestObservationState> b = ObserveRequest(ctx);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b->Snapshot().id, a->Snapshot().id + 1);

  // A host of 256 bytes and a path of 1 + 512 = 513 bytes are both too long. They are dropped
  // whole and not cut, while a host of 255 bytes is kept below.
  a->Request("POST", std::string(256, 'h'), "/" + std::string(512, 'p'), 10);
  EXPECT_EQ(a->Snapshot().host, "");
  EXPECT_EQ(a->Snapshot().request_path, "");
  a->Request("POST", std::string(255, 'h'), "/ok", 10);
  EXPECT_EQ(a->Snapshot().host.size(), 255u);

  a->BodyRead(5);
  // Cancelled before the body ends, so the read error that follows is recorded as "canceled";
  // last_phase keeps how far the request had come.
  cancel();
  a->BodyEnded(Error::New("read failed"));
  RequestObservation done = a->Snapshot();
  EXPECT_EQ(done.phase, "canceled");
  EXPECT_EQ(done.last_phase, "body_received");
  // Once finished, later events must neither reach the observer nor alter the record: body_bytes
  // stays 5 and does not become 8.
  size_t n = seen.size();
  a->BodyRead(3);
  a->ConnectStarted("tcp", "x:1");
  EXPECT_EQ(seen.size(), n);
  EXPECT_EQ(a->Snapshot().body_bytes, 5);

  // With no observer in the context there is nothing to record into, and callers get null.
  EXPECT_EQ(ObserveRequest(Background()), nullptr);
}

TEST(ObservationTest, JSONFormWritesUnsetTimesAsTheZeroTime) {
  RequestObservation o;
  o.id = 3;
  o.phase = "request_started";
  // The odd 123 milliseconds check that the fraction survives, as .123Z in the text.
  o.started_at.time = WallTime(std::chrono::milliseconds(1'700'000'000'123));
  Result<std::string> text = json::Marshal(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"id":3,"startedAt":"2023-11-14T22:13:20.123Z","observedAt":"0001-01-01T00:00:00Z","phase":"request_started",)"
      R"("connectedAt":"0001-01-01T00:00:00Z","writtenAt":"0001-01-01T00:00:00Z","headersAt":"0001-01-01T00:00:00Z",)"
      R"("firstBodyAt":"0001-01-01T00:00:00Z","lastBodyAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z",)"
      R"("bodyBytes":0})");
  // Reading the text back must give an equal record, so the zero times have to return as unset
  // ones.
  Result<RequestObservation> back = json::Unmarshal<RequestObservation>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);
}

}  // namespace
}  // namespace tw::provider

namespace tw::provider {
namespace {

TEST(AsQuotaErrorTest, RecognisesAnswersInTheChain) {
  APIError api;
  api.provider = "p";
  api.status = 400;
  api.body = "Insufficient Balance";
  // The added "turn" layer shows that the search goes through wrapped errors and not only the
  // outermost one.
  std::optional<QuotaError> q = AsQuotaError(api.ToError().Wrap("turn"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status, 400);
  // For an AuthError the body decides: "bad key" is no quota error, "out of budget" is one under
  // the same 401.
  AuthError auth;
  auth.status = 401;
  auth.body = "bad key";
  EXPECT_FALSE(AsQuotaError(auth.ToError()).has_value());
  auth.body = "out of budget";
  EXPECT_TRUE(AsQuotaError(auth.ToError()).has_value());
  EXPECT_FALSE(AsQuotaError(Error::New("x")).has_value());
}

}  // namespace
}  // namespace tw::provider
