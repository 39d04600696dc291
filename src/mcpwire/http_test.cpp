#include "mcpwire/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "mcpwire/conn.h"
#include "mcpwire/session.h"
#include "mcpwire/sse.h"
#include "testing/http_server.h"

namespace tw::mcpwire {
namespace {

using testing::JsonResponse;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::Step;
using testing::StreamEnd;
using testing::StreamResponse;

std::string initializeAnswer() {
  return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{},)"
         R"("serverInfo":{"name":"scripted","version":"1"}}})";
}

ScriptedResponse withSession(ScriptedResponse r, std::string id) {
  r.headers.emplace_back("Mcp-Session-Id", std::move(id));
  return r;
}

ScriptedResponse status(int code) {
  ScriptedResponse r;
  r.status = code;
  return r;
}

// Waits until the server has taken every queued response (the GET stream
// opens on its own thread after the handshake; it must have had its 405
// before the next response is queued for a POST).
::testing::AssertionResult drained(const ScriptedServer& srv) {
  for (int i = 0; i < 30000 && srv.pending_responses() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (srv.pending_responses() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << srv.pending_responses() << " responses never taken";
}

HTTPConnOptions plain(const ScriptedServer& srv) {
  HTTPConnOptions o;
  o.url = srv.url() + "/mcp";
  o.send = [](const Context& ctx, netclient::Request req) -> Result<HTTPExchange> {
    TW_ASSIGN_OR_RETURN(netclient::Response resp, netclient::DefaultClient().Do(ctx, std::move(req)));
    return HTTPExchange{std::move(resp), {}};
  };
  return o;
}

ClientOptions client(std::vector<std::string>* notices = nullptr, std::mutex* mu = nullptr) {
  ClientOptions o;
  o.version = "test";
  if (notices) {
    o.notification = [notices, mu](std::string_view method, std::string_view) {
      std::lock_guard lock(*mu);
      notices->emplace_back(method);
    };
  }
  return o;
}

// The handshake, a call answered over an event stream with a progress
// report before its result, and the close: the session id and the
// negotiated revision go with every request after the answer to
// "initialize", the GET stream opens after the handshake, and the close
// ends the server's session.
TEST(StreamableHTTPConn, SessionAndRevisionGoWithEveryLaterRequest) {
  ScriptedServer srv;
  srv.SetDefaultResponse(status(405));
  srv.Enqueue(withSession(JsonResponse(200, initializeAnswer()), "sid-1"));
  srv.Enqueue(status(202));
  srv.Enqueue(status(405));
  std::shared_ptr<Conn> conn = NewStreamableHTTPConn(plain(srv));
  std::vector<std::string> notices;
  std::mutex mu;
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), conn, client(&notices, &mu));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->ID(), "sid-1");
  ASSERT_TRUE(drained(srv));  // initialize, initialized, the GET stream (405)

  srv.Enqueue(StreamResponse(
      {Step{R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})"
            "\n\n"},
       Step{"data: {\"jsonrpc\":\"2.0\",\"id\":2,\n"
            "data: \"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Echo: hi\"}]}}\n\n"}}));
  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"content":[{"type":"text","text":"Echo: hi"}]})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notices, std::vector<std::string>{"notifications/progress"});
  }
  (*s)->Close();

  const std::vector<testing::RecordedRequest> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_TRUE(Contains(reqs[0].body, "\"initialize\""));
  EXPECT_FALSE(reqs[0].HasHeader("Mcp-Session-Id"));
  EXPECT_FALSE(reqs[0].HasHeader("MCP-Protocol-Version"));
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  struct Want {
    std::string method;
    std::string body_has;
  };
  const Want later[] = {{"POST", "notifications/initialized"}, {"GET", ""}, {"POST", "tools/call"}, {"DELETE", ""}};
  for (size_t i = 1; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, later[i - 1].method);
    EXPECT_TRUE(Contains(reqs[i].body, later[i - 1].body_has));
    EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "sid-1");
    EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-11-25");
  }
  EXPECT_EQ(reqs[2].Header("Accept"), "text/event-stream");
}

// A server whose numbers are doubles answers "initialize" as id 1.0 and a
// call on an event stream as 2e0: the revision is still taken from the
// handshake's answer and the stream counts as answered.
TEST(StreamableHTTPConn, AnswersAreKnownByTheValueOfTheirIds) {
  ScriptedServer srv;
  srv.SetDefaultResponse(status(405));
  std::string answer = initializeAnswer();
  answer.replace(answer.find("\"id\":1"), 6, "\"id\":1.0");
  srv.Enqueue(withSession(JsonResponse(200, answer), "sid-1"));
  srv.Enqueue(status(202));
  srv.Enqueue(status(405));
  std::shared_ptr<Conn> conn = NewStreamableHTTPConn(plain(srv));
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), conn, client());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(drained(srv));
  srv.Enqueue(StreamResponse({Step{"data: {\"jsonrpc\":\"2.0\",\"id\":2e0,\"result\":{\"content\":[]}}\n\n"}}));
  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"echo"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"content":[]})");
  (*s)->Close();
  const std::vector<testing::RecordedRequest> reqs = srv.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Header("MCP-Protocol-Version"), "2025-11-25");
  for (const testing::RecordedRequest& req : reqs) EXPECT_FALSE(req.HasHeader("Last-Event-ID"));
}

// A 404 for a request that carried the session id: the server dropped the
// session; a 404 before any id: the endpoint is wrong.
TEST(StreamableHTTPConn, NotFoundWithAndWithoutASession) {
  for (bool with_session : {true, false}) {
    SCOPED_TRACE(with_session);
    ScriptedServer srv;
    srv.SetDefaultResponse(status(405));
    ScriptedResponse init = JsonResponse(200, initializeAnswer());
    srv.Enqueue(with_session ? withSession(init, "sid-9") : init);
    srv.Enqueue(status(202));
    srv.Enqueue(status(405));
    Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(plain(srv)), client());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(drained(srv));
    ScriptedResponse gone = status(404);
    gone.body = "Session not found";
    srv.Enqueue(gone);
    Result<std::string> r = (*s)->Call(Background(), "tools/list", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Is(r.error(), kErrSessionNotFound), with_session) << r.error().Message();
    EXPECT_TRUE(Contains(r.error().Message(), "HTTP 404")) << r.error().Message();
    (*s)->Close();
  }
}

// An answer to a request that is neither JSON nor an event stream fails
// the call at once instead of leaving it waiting.
TEST(StreamableHTTPConn, AnswerWithoutAMessageFailsTheCall) {
  ScriptedServer srv;
  srv.SetDefaultResponse(status(405));
  srv.Enqueue(JsonResponse(200, initializeAnswer()));
  srv.Enqueue(status(202));
  srv.Enqueue(status(405));
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(plain(srv)), client());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(drained(srv));
  ScriptedResponse text = status(200);
  text.headers = {{"Content-Type", "text/plain"}};
  text.body = "ok";
  srv.Enqueue(text);
  Result<std::string> r = (*s)->Call(Background(), "tools/list", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "MCP HTTP answer has unexpected content type \"text/plain\"");
  (*s)->Close();
}

// A 401: the rejection hook is asked with the token that failed; its
// success sends the request once more with the token asked for again, its
// error fails the request with it.
TEST(StreamableHTTPConn, RejectedRequestIsSentOnceMore) {
  for (bool refreshes : {true, false}) {
    SCOPED_TRACE(refreshes);
    ScriptedServer srv;
    srv.SetDefaultResponse(status(405));
    srv.Enqueue(status(401));
    srv.Enqueue(JsonResponse(200, initializeAnswer()));
    srv.Enqueue(status(202));
    HTTPConnOptions o = plain(srv);
    auto token = std::make_shared<std::atomic<int>>(1);
    auto rejected = std::make_shared<std::vector<std::string>>();
    o.token = [token](const Context&) -> Result<std::string> { return "t" + std::to_string(token->load()); };
    o.rejected = [token, rejected, refreshes](const Context&, const HTTPRejection& r) -> Error {
      rejected->emplace_back(r.authorization);
      if (!refreshes) return Error::New("MCP OAuth authorization is required");
      ++*token;
      return Error();
    };
    Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(o), client());
    ASSERT_EQ(*rejected, std::vector<std::string>{"Bearer t1"});
    if (!refreshes) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), "MCP OAuth authorization is required");
      EXPECT_EQ(srv.request_count(), 1u);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (*s)->Close();
    const std::vector<testing::RecordedRequest> reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t1");
    EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t2");
    EXPECT_TRUE(Contains(reqs[1].body, "\"initialize\""));
  }
}

// An answer stream that drops after an event with an id is taken up again
// by a GET with "Last-Event-ID"; one without any id cannot be, and the call
// fails instead of waiting forever.
TEST(StreamableHTTPConn, DroppedStreamResumesFromItsLastEventID) {
  for (bool with_id : {true, false}) {
    SCOPED_TRACE(with_id);
    ScriptedServer srv;
    srv.SetDefaultResponse(status(405));
    srv.Enqueue(withSession(JsonResponse(200, initializeAnswer()), "sid-2"));
    srv.Enqueue(status(202));
    srv.Enqueue(status(405));
    Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(plain(srv)), client());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(drained(srv));
    std::string first = R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                        "\n\n";
    if (with_id) first = "id: ev-7\n" + first;
    srv.Enqueue(StreamResponse({Step{first}}, StreamEnd::kClose));
    srv.Enqueue(StreamResponse({Step{R"(data: {"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"
                                     "\n\n"}}));
    Result<std::string> r = (*s)->Call(Background(), "tools/list", "");
    if (with_id) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, R"({"tools":[]})");
      const std::vector<testing::RecordedRequest> reqs = srv.requests();
      ASSERT_GE(reqs.size(), 5u);
      EXPECT_EQ(reqs[4].method, "GET");
      EXPECT_EQ(reqs[4].Header("Last-Event-ID"), "ev-7");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "MCP HTTP event stream ended before the response");
    }
    (*s)->Close();
  }
}

// A server on an older revision: later requests carry the revision it
// chose, and a batch it answers with is read message by message, as JSON
// and as an event.
TEST(StreamableHTTPConn, OlderRevisionAndBatchedAnswers) {
  ScriptedServer srv;
  srv.SetDefaultResponse(status(405));
  srv.Enqueue(JsonResponse(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)"
                                R"("capabilities":{},"serverInfo":{"name":"old","version":"1"}}})"));
  srv.Enqueue(status(202));
  srv.Enqueue(status(405));
  std::vector<std::string> notices;
  std::mutex mu;
  Result<std::shared_ptr<Session>> s =
      Session::Connect(Background(), NewStreamableHTTPConn(plain(srv)), client(&notices, &mu));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->ProtocolVersion(), "2025-03-26");
  ASSERT_TRUE(drained(srv));
  srv.Enqueue(JsonResponse(200, R"([{"jsonrpc":"2.0","method":"notifications/message","params":{}},)"
                                R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}}])"));
  Result<std::string> r = (*s)->Call(Background(), "tools/list", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"tools":[]})");
  srv.Enqueue(StreamResponse({Step{R"(data: [{"jsonrpc":"2.0","id":3,"result":{"prompts":[]}}])"
                                   "\n\n"}}));
  r = (*s)->Call(Background(), "prompts/list", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"prompts":[]})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notices, std::vector<std::string>{"notifications/message"});
  }
  (*s)->Close();
  const std::vector<testing::RecordedRequest> reqs = srv.requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_FALSE(reqs[0].HasHeader("MCP-Protocol-Version"));
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-03-26") << i;
}

// A stream cut anywhere inside an event resumes naming the event before
// it, so the server sends the cut event again and the call gets its answer.
TEST(StreamableHTTPConn, StreamCutInsideAnEventResumesBeforeIt) {
  const std::string before =
      "id: e1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n";
  const std::string cut = "id: e2\nretry: 0\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}\n\n";
  for (size_t at = 0; at < cut.size(); ++at) {
    SCOPED_TRACE(at);
    ScriptedServer srv;
    srv.SetDefaultResponse(status(405));
    srv.Enqueue(withSession(JsonResponse(200, initializeAnswer()), "sid-3"));
    srv.Enqueue(status(202));
    srv.Enqueue(status(405));
    Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(plain(srv)), client());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(drained(srv));
    srv.Enqueue(StreamResponse({Step{before + cut.substr(0, at)}}, StreamEnd::kClose));
    srv.Enqueue(StreamResponse({Step{cut}}));
    Result<std::string> r = (*s)->Call(Background(), "tools/list", "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, R"({"tools":[]})");
    const std::vector<testing::RecordedRequest> reqs = srv.requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[4].method, "GET");
    EXPECT_EQ(reqs[4].Header("Last-Event-ID"), "e1");
    (*s)->Close();
  }
}

// The stream's "retry" field sets how long the client waits before it
// resumes: nothing is sent before that time has passed.
TEST(StreamableHTTPConn, ResumptionWaitsTheStreamsRetryTime) {
  ScriptedServer srv;
  srv.SetDefaultResponse(status(405));
  srv.Enqueue(withSession(JsonResponse(200, initializeAnswer()), "sid-4"));
  srv.Enqueue(status(202));
  srv.Enqueue(status(405));
  FakeClock clock;
  HTTPConnOptions o = plain(srv);
  o.clock = &clock;
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), NewStreamableHTTPConn(o), client());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(drained(srv));
  srv.Enqueue(StreamResponse({Step{"id: p1\nretry: 500\ndata: \n\n"}}, StreamEnd::kClose));
  srv.Enqueue(StreamResponse({Step{R"(data: {"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"
                                   "\n\n"}}));
  Result<std::string> r = Error::New("not called");
  std::thread call([&] { r = (*s)->Call(Background(), "tools/list", ""); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(srv.request_count(), 4u);
  clock.Advance(std::chrono::milliseconds(1));
  call.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<testing::RecordedRequest> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].method, "GET");
  EXPECT_EQ(reqs[4].Header("Last-Event-ID"), "p1");
  (*s)->Close();
}

TEST(SSEReader, EventsWhateverTheReads) {
  struct Case {
    std::string stream;
    std::vector<std::string> events;  // type|data|id
  };
  const Case cases[] = {
      {"data: a\n\n", {"message|a|"}},
      {"\xef\xbb\xbf"
       "data: a\r\n\r\n",
       {"message|a|"}},
      {"data:a\rdata: b\r\r", {"message|a\nb|"}},
      {": comment\nevent: ping\nid: 4\ndata: x\n\ndata: y\n\n", {"ping|x|4", "message|y|4"}},
      {"data\n\n", {"message||"}},
      {"event: e\n\ndata: z\n\n", {"message|z|"}},
      {std::string("id: a\0b\ndata: q\n\n", 17), {"message|q|"}},
      {"data: cut", {}},
      {"retry: 10\nfoo: bar\ndata:  two spaces\n\n", {"message| two spaces|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    for (size_t split = 1; split <= c.stream.size(); ++split) {
      SSEReader r;
      std::vector<SSEEvent> got;
      for (size_t at = 0; at < c.stream.size(); at += split) {
        ASSERT_FALSE(r.Feed(std::string_view(c.stream).substr(at, split), got));
      }
      std::vector<std::string> flat;
      for (const SSEEvent& e : got) flat.push_back(e.type + "|" + e.data + "|" + e.id);
      EXPECT_EQ(flat, c.events) << "reads of " << split;
    }
  }
  // An id takes effect when its event ends, with or without data; a cut
  // inside an event leaves the one before it.
  SSEReader ids;
  std::vector<SSEEvent> seen;
  ASSERT_FALSE(ids.Feed("id: 1\ndata: a\n\nid: 2\n\nid: 3\ndata: b", seen));
  EXPECT_EQ(ids.LastEventID(), "2");
  ids.StartOver();
  ASSERT_FALSE(ids.Feed("data: c\n\n", seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].id, "2");
  // "retry" takes digits only, at once, and keeps within its bound.
  for (const auto& [line, want] :
       std::vector<std::pair<std::string, int64_t>>{{"retry: 500\n", 500},
                                                    {"retry: 5x\n", -1},
                                                    {"retry:\n", -1},
                                                    {"retry: -1\n", -1},
                                                    {"retry: 99999999999999999999999\n", SSEReader::kMaxRetryMillis}}) {
    SSEReader r;
    ASSERT_FALSE(r.Feed(line, seen));
    EXPECT_EQ(r.RetryMillis(), want) << line;
  }

  SSEReader small(8);
  std::vector<SSEEvent> got;
  EXPECT_EQ(small.Feed("data: 0123456789\n", got).Message(), "MCP event stream: event exceeds 8 bytes");
  EXPECT_TRUE(small.Feed("\n", got));
}

}  // namespace
}  // namespace tw::mcpwire
