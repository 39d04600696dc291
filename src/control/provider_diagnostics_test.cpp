// Provider request diagnostics: the bounded buffer and the durable event of
// a failed turn, fed with the observations of real requests to the scripted
// SSE server on 127.0.0.1.

#include "control/provider_diagnostics.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "provider/failure.h"
#include "provider/provider.h"
#include "session/commit.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

provider::RequestObservation Obs(uint64_t id, std::string_view phase = provider::kPhaseRequestStarted) {
  provider::RequestObservation o;
  o.id = id;
  o.phase = std::string(phase);
  return o;
}

event::Event Done(std::string turn_id, Error err = Error(), bool cancelled = false) {
  event::Event e;
  e.kind = event::Kind::kTurnDone;
  e.turn_id = std::move(turn_id);
  e.err = std::move(err);
  e.cancelled = cancelled;
  return e;
}

json::Value Payload(const session::Event& e) {
  auto v = json::Value::Parse(e.payload.str());
  EXPECT_TRUE(v.ok()) << e.payload.str();
  return v.ok() ? *v : json::Value();
}

TEST(ProviderDiagnostics, TheBufferKeeps128RequestsAndCountsWhatItPushesOut) {
  providerDiagnosticBuffer b;
  b.beginTurn("t1");
  b.beginTurn("t2");
  b.record("t1", Obs(1));
  b.record("t1", Obs(999, provider::kPhaseBodyEOF));  // no entry for 999: ignored
  for (uint64_t id = 2; id <= 128; ++id) b.record("t2", Obs(id));
  // A later phase of request 5 replaces its entry in place.
  b.record("t2", Obs(5, provider::kPhaseHeadersReceived));
  providerDiagnosticExport all = b.snapshot();
  ASSERT_EQ(all.requests.size(), 128u);
  EXPECT_EQ(all.requests[4].observation.phase, provider::kPhaseHeadersReceived);
  EXPECT_EQ(all.dropped, 0u);
  EXPECT_EQ(all.scope, kProviderDiagnosticScope);

  b.record("t2", Obs(129));  // the 129th pushes out request 1 of t1
  all = b.snapshot();
  ASSERT_EQ(all.requests.size(), 128u);
  EXPECT_EQ(all.requests.front().observation.id, 2u);
  EXPECT_EQ(all.dropped, 1u);
  b.beginTurn("t1");  // again: kept once, count not reset
  providerTurnDiagnostics t1 = b.turnSnapshot("t1");
  EXPECT_TRUE(t1.requests.empty());
  EXPECT_EQ(t1.dropped, std::optional<uint64_t>(1));
  EXPECT_TRUE(t1.truncated);
  providerTurnDiagnostics t2 = b.turnSnapshot("t2");
  EXPECT_EQ(t2.requests.size(), 128u);
  EXPECT_EQ(t2.dropped, std::optional<uint64_t>(0));
  EXPECT_FALSE(t2.truncated);

  // The failed turn t1: truncated, with its dropped count.
  auto ev = providerDiagnosticEventFor(b, Done("t1", Error::New("boom")));
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  ASSERT_TRUE(ev->has_value());
  json::Value p = Payload(**ev);
  EXPECT_TRUE(p.Find("truncated")->AsBool());
  EXPECT_EQ(p.Find("dropped")->AsInt64().value_or(-1), 1);
  EXPECT_EQ(p.Find("requestLimit")->AsInt64().value_or(-1), 128);

  // A turn that is not tracked: truncated, without "dropped".
  ev = providerDiagnosticEventFor(b, Done("never", Error::New("boom")));
  ASSERT_TRUE(ev.ok() && ev->has_value());
  p = Payload(**ev);
  EXPECT_TRUE(p.Find("truncated")->AsBool());
  EXPECT_FALSE(p.Find("dropped"));

  // 128 newer turns push the oldest out of the turn list.
  for (int i = 0; i < 128; ++i) b.beginTurn("n" + std::to_string(i));
  EXPECT_EQ(b.turnSnapshot("t2").dropped, std::nullopt);
  EXPECT_TRUE(b.turnSnapshot("t2").truncated);
}

// Every member of an observation, in each of the forms the buffer holds it
// (a known or an unknown phase, times set or not, texts shared with another
// request or its own), reads back as it was recorded.
TEST(ProviderDiagnostics, EntriesReadBackExactlyAsRecorded) {
  const WallTime t0 = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  provider::RequestObservation full = Obs(1);
  full.started_at.time = t0;
  full.observed_at.time = t0 + std::chrono::nanoseconds(7);
  full.connected_at.time = t0 + std::chrono::milliseconds(1);
  full.written_at.time = t0 + std::chrono::milliseconds(2);
  full.headers_at.time = t0 + std::chrono::milliseconds(3);
  full.first_body_at.time = t0 + std::chrono::milliseconds(4);
  full.last_body_at.time = WallTime(std::chrono::nanoseconds(-5));  // before the epoch
  full.finished_at.time = t0 + std::chrono::seconds(9);
  full.status = 200;
  full.body_bytes = 123456789012;
  full.method = "POST";
  full.host = "127.0.0.1:43210";
  full.request_path = "/v1/chat/completions?stream=true";
  full.request_bytes = 98765;
  full.network = "tcp";
  full.dial_address = "127.0.0.1:43210";
  full.remote_address = "127.0.0.1:43210";
  full.http_protocol = "HTTP/1.1";
  full.connection_reused = true;
  full.transport_code = "PROTOCOL_ERROR";

  struct Case {
    std::string name;
    std::string phase;
    std::string last_phase;
  };
  const std::vector<Case> cases = {
      {"known phases", std::string(provider::kPhaseBodyEOF), std::string(provider::kPhaseBodyReceived)},
      {"unknown phase", "phase_of_a_newer_client", std::string(provider::kPhaseHeadersReceived)},
      {"unknown last phase", std::string(provider::kPhaseBodyError), "some_earlier_phase"},
      {"no last phase", std::string(provider::kPhaseRequestBuilt), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providerDiagnosticBuffer b;
    b.beginTurn("turn_0123456789abcdef0123456789abcdef");
    // Two requests with the same texts, then one of them changes its own.
    b.record("turn_0123456789abcdef0123456789abcdef", Obs(1));
    b.record("turn_0123456789abcdef0123456789abcdef", Obs(2));
    provider::RequestObservation first = full;
    first.phase = c.phase;
    first.last_phase = c.last_phase;
    provider::RequestObservation second = first;
    second.id = 2;
    b.record("turn_0123456789abcdef0123456789abcdef", first);
    b.record("turn_0123456789abcdef0123456789abcdef", second);
    provider::RequestObservation changed = second;
    changed.remote_address = "[::1]:8080";
    changed.started_at.time.reset();
    b.record("other-turn", changed);

    providerDiagnosticExport all = b.snapshot();
    ASSERT_EQ(all.requests.size(), 2u);
    EXPECT_EQ(all.requests[0].observation, first);
    EXPECT_EQ(all.requests[0].turn_id, "turn_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(all.requests[1].observation, changed);
    EXPECT_EQ(all.requests[1].turn_id, "other-turn");
    EXPECT_EQ(providerDiagnosticJSON(all.requests[0]),
              providerDiagnosticJSON(providerDiagnostic{first, "turn_0123456789abcdef0123456789abcdef"}));

    // Back to the first texts, with a request of no turn.
    b.record("", second);
    providerTurnDiagnostics turn = b.turnSnapshot("turn_0123456789abcdef0123456789abcdef");
    ASSERT_EQ(turn.requests.size(), 1u);
    EXPECT_EQ(turn.requests[0].observation, first);
    all = b.snapshot();
    EXPECT_EQ(all.requests[1].observation, second);
    EXPECT_EQ(all.requests[1].turn_id, "");
  }
}

TEST(ProviderDiagnostics, OnlyUnfinishedTurnsWriteAnEvent) {
  providerDiagnosticBuffer b;
  b.beginTurn("t");
  b.record("t", Obs(1));
  // Completed, however many requests: nothing.
  auto ev = providerDiagnosticEventFor(b, Done("t"));
  ASSERT_TRUE(ev.ok());
  EXPECT_FALSE(ev->has_value());
  // Interrupted without error, failure or requests: nothing.
  b.beginTurn("quiet");
  ev = providerDiagnosticEventFor(b, Done("quiet", Error(), true));
  ASSERT_TRUE(ev.ok());
  EXPECT_FALSE(ev->has_value());
  // Interrupted with an error: always, because every error is diagnosed.
  ev = providerDiagnosticEventFor(b, Done("quiet", Error::New("stream broke"), true));
  ASSERT_TRUE(ev.ok());
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ(Payload(**ev).Find("failure")->Find("kind")->AsString(), "unknown");
  EXPECT_EQ(Payload(**ev).Find("requests")->Elements().size(), 0u);
  // Recovery required, with the event's own diagnostic.
  event::Event rec = Done("t");
  rec.status = "recovery_required";
  provider::FailureDiagnostic d;
  d.kind = "temporary";
  rec.diagnostic = std::make_shared<const provider::FailureDiagnostic>(d);
  ev = providerDiagnosticEventFor(b, rec);
  ASSERT_TRUE(ev.ok() && ev->has_value());
  EXPECT_EQ(Payload(**ev).Find("failure")->Find("kind")->AsString(), "temporary");
  EXPECT_EQ(Payload(**ev).Find("requests")->Elements().size(), 1u);

  // Credentials in any string are scrubbed.
  provider::RequestObservation secret = Obs(2);
  secret.request_path = "/v1/chat?api_key=sk-live-ABCDEFGHIJKLMNOPQRSTUVWX";
  b.record("t", secret);
  ev = providerDiagnosticEventFor(b, Done("t", Error::New("boom")));
  ASSERT_TRUE(ev.ok() && ev->has_value());
  EXPECT_EQ((*ev)->payload.str().find("ABCDEFGHIJKLMNOPQRSTUVWX"), std::string::npos) << (*ev)->payload.str();
}

TEST(ProviderDiagnostics, AFailedRequestToTheServerIsInTheTurnsEvent) {
  tw::testing::ScriptedServer server;
  auto prov = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(prov.ok());
  auto c = std::make_shared<Controller>(nullptr);
  c->beginProviderDiagnosticTurn("turn-1");
  const Context ctx = provider::WithRequestObserver(
      Background(), [c](provider::RequestObservation o) { c->recordProviderRequest("turn-1", o); });

  server.Enqueue(testing::JsonResponse(429, R"({"error":{"message":"slow"}})"));
  provider::Request req;
  req.messages = provider::MessageList({[] {
    provider::Message m;
    m.role = "user";
    m.content = "hi";
    return m;
  }()});
  Result<provider::ChunkStream> s = (*prov)->Stream(ctx, req);
  ASSERT_FALSE(s.ok());
  server.Stop();

  auto ev = c->providerDiagnosticEvent(Done("turn-1", s.error()));
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->kind, "diagnostic/provider");
  EXPECT_TRUE((*ev)->optional);
  json::Value p = Payload(**ev);
  EXPECT_EQ(p.Find("schemaVersion")->AsInt64().value_or(0), 1);
  EXPECT_EQ(p.Find("failure")->Find("status")->AsInt64().value_or(0), 429);
  auto requests = p.Find("requests")->Elements();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Find("turnId")->AsString(), "turn-1");
  EXPECT_EQ(requests[0].Find("status")->AsInt64().value_or(0), 429);
  EXPECT_EQ(requests[0].Find("requestPath")->AsString(), "/chat/completions");
  EXPECT_FALSE(p.Find("truncated")->AsBool());
  // The members come out in sorted order.
  const std::string text = (*ev)->payload.str();
  EXPECT_LT(text.find("\"dropped\""), text.find("\"failure\""));
  EXPECT_LT(text.find("\"requests\""), text.find("\"schemaVersion\""));

  providerDiagnosticExport all = c->providerDiagnosticSnapshot();
  EXPECT_EQ(all.requests.size(), 1u);
  auto exported = json::Value::Parse(providerDiagnosticExportJSON(all));
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->Find("scope")->AsString(), kProviderDiagnosticScope);
}

}  // namespace
}  // namespace tw::control
