/*
 * Checks the scripted HTTP server, the temporary directories and the child-process helpers that
 * other tests build on. The server tests queue responses, send requests and then compare both the
 * bytes the client got and the requests the server recorded. Two clients do this: RawClient for
 * exact wire bytes and the way a connection ends, and Curl for how a real HTTP client with pooled
 * connections takes the same behaviour. The temporary-directory tests check environment and file
 * system state after the object's scope has closed, so its destructor is under test too. The
 * child-process tests start helpers defined here by name and judge them by readiness, exit code or
 * signal.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::testing {
namespace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// A raw client: exact bytes in, exact bytes out.

class RawClient {
 public:
  // Connects to the loopback address. A failure is kept in connected_ instead of asserted here,
  // since GoogleTest's ASSERT macros contain a return and cannot be used in a constructor.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }

  // Loops because send may take part of the data. MSG_NOSIGNAL turns a closed peer into an error
  // return instead of a SIGPIPE that would end the test program. A failed send returns quietly;
  // the test notices it in what it reads next.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads exactly n bytes (fewer when the stream ends first).
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      // Asks for no more than is still wanted, so bytes past n stay in the socket for the next
      // call. Tests rely on this to read a response head first and the rest of the stream later.
      if (!ReadSome(out, n - out.size())) break;
    }
    return out;
  }

  // Reads until the peer ends the stream; `error` is 0 for a clean end (FIN)
  // or the errno (ECONNRESET for a reset).
  std::string ReadToEnd(int& error) {
    std::string out;
    while (ReadSome(out, 65536)) {
    }
    // Each path on which ReadSome returns false sets last_errno_ first, so this is the reason the
    // loop stopped. ETIMEDOUT here means that the peer kept the stream open without sending.
    error = last_errno_;
    return out;
  }

 private:
  // Appends one piece of at most max bytes to out. False means that no more will come: last_errno_
  // is then 0 for a clean end, ETIMEDOUT when nothing arrived in 30 seconds, or the errno of recv.
  bool ReadSome(std::string& out, size_t max) {
    // Bounded so that a broken server fails the test instead of hanging it.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      last_errno_ = ETIMEDOUT;
      return false;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) {
      // recv returning 0 leaves errno untouched, so the clean end must be stored as 0 explicitly
      // or an old error would show through.
      last_errno_ = n == 0 ? 0 : errno;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int last_errno_ = 0;
};

// ---------------------------------------------------------------------------
// libcurl, as a real client with its own connection pool.

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Wraps one easy handle for its whole life. libcurl keeps open connections with the handle, so
// calls to Do on the same object can reuse a connection, while a new Curl starts without one.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }

  // method "GET" or "POST"; `chunked` sends the POST body with chunked encoding.
  CurlReply Do(const std::string& url, const std::string& method = "GET", const std::string& body = "",
               bool chunked = false) {
    CurlReply reply;
    // Clears the options of the previous call, such as POST and its body, but keeps the handle's
    // live connections. Without it a GET after a POST would inherit the POST settings.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::Write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply.body);
    curl_slist* headers = nullptr;
    // Kept in a member because libcurl does not copy CURLOPT_POSTFIELDS data, and because Read
    // eats the string as it hands it out, which must not touch the caller's body.
    upload_ = body;
    if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      if (chunked) {
        // No size is given on this path; the header makes libcurl frame whatever Read returns as
        // chunks.
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Curl::Read);
        curl_easy_setopt(h_, CURLOPT_READDATA, &upload_);
      } else {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, upload_.c_str());
        // The explicit size keeps libcurl from measuring the body with strlen, which would cut it
        // at a NUL byte.
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload_.size()));
      }
    }
    headers = curl_slist_append(headers, "X-Test: yes");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    reply.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl uses the list by pointer during the transfer, so it can be freed after perform but
    // not before.
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  // Must return the full size * n: libcurl takes a smaller count as a write error and aborts the
  // transfer.
  static size_t Write(char* data, size_t size, size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
  }
  // Hands out the body a few bytes at a time so that it spans several chunks.
  static size_t Read(char* buf, size_t size, size_t n, void* source) {
    auto* s = static_cast<std::string*>(source);
    // Takes the smallest of the buffer, what is left and 5. A 57-byte body goes out as eleven
    // pieces of 5 and one of 2; the next call returns 0, which tells libcurl that the body is
    // complete.
    size_t len = std::min({size * n, s->size(), size_t{5}});
    s->copy(buf, len);
    s->erase(0, len);
    return len;
  }

  CURL* h_;
  std::string upload_;
};

// The body a client should see once chunk framing is removed: the data of the steps in order,
// without their delays.
std::string Join(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) out += s.data;
  return out;
}

// ---------------------------------------------------------------------------
// Requests.

TEST(ScriptedServerTest, RecordsRawRequestBodies) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    bool chunked;
  };
  // The first two cases carry the same 7-byte body. In the chunked one, "3;ext=1" brings {"a and
  // "4" brings ":1}, and neither the extension nor the trailer may end up in the body. The odd
  // spelling of CONTENT-length checks that header names match regardless of case.
  const Case cases[] = {
      {"content-length",
       "POST /v1/chat?stream=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nCONTENT-length: 7\r\n\r\n"
       "{\"a\":1}",
       "{\"a\":1}", false},
      {"chunked with extension and trailer",
       "POST /v1/chat?stream=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nX-Trailer: t\r\n\r\n",
       "{\"a\":1}", true},
      {"no body", "POST /v1/chat?stream=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(JsonResponse(201, "{}"));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send(c.wire);
    const std::string expected =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    // Reads just the expected length, because the connection stays open after this response and
    // reading to the end would run into the timeout.
    EXPECT_EQ(client.Read(expected.size()), expected);
    ASSERT_TRUE(server.WaitForRequests(1));
    RecordedRequest req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat?stream=1");
    EXPECT_EQ(req.path, "/v1/chat");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.chunked, c.chunked);
    EXPECT_EQ(req.Header("content-type"), "application/json");
    EXPECT_EQ(req.headers.at(0).first, "Host");  // order and spelling kept
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
}

TEST(ScriptedServerTest, RecordsCurlRequestBodies) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    ScriptedServer server;
    server.Enqueue(JsonResponse(200, R"({"ok":true})"));
    Curl curl;
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    CurlReply reply = curl.Do(server.url() + "/v1/chat/completions", "POST", body, chunked);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    ASSERT_EQ(server.request_count(), 1u);
    RecordedRequest req = server.requests()[0];
    // In the chunked round the body was sent in 5-byte pieces, so equality shows that the server
    // joins the chunks and records no framing.
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.chunked, chunked);
    EXPECT_EQ(req.Header("x-test"), "yes");
    EXPECT_EQ(req.path, "/v1/chat/completions");
  }
}

TEST(ScriptedServerTest, AnswersExpectContinueBeforeTheBody) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(200, "{}"));
  RawClient client(server.port());
  client.Send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  // The body is held back until the interim reply has arrived. A server that waited for the 4
  // bytes first would leave this read to time out.
  EXPECT_EQ(client.Read(go_on.size()), go_on);
  client.Send("data");
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.requests()[0].body, "data");
}

TEST(ScriptedServerTest, MalformedRequestGets400) {
  ScriptedServer server;
  RawClient client(server.port());
  client.Send("NONSENSE\r\n\r\n");
  // Starts at a value that ReadToEnd does not report for a clean end, so the 0 expected below must
  // come from the read.
  int error = -1;
  std::string reply = client.ReadToEnd(error);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_EQ(error, 0);
  // A request that cannot be parsed gets its 400 without being recorded, and no response had to be
  // queued for it.
  EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// Response selection.

TEST(ScriptedServerTest, QueueOrderPathsAndDefault) {
  ScriptedServer server;
  ScriptedResponse models = JsonResponse(200, "models");
  // Ties this response to one path, while the two around it have none and go to whichever request
  // comes next.
  models.path = "/v1/models";
  server.Enqueue(JsonResponse(200, "first"));
  server.Enqueue(models);
  server.Enqueue(JsonResponse(429, "second"));
  EXPECT_EQ(server.pending_responses(), 3u);

  Curl curl;
  // A path-bound response is skipped by other paths and taken by its own.
  EXPECT_EQ(curl.Do(server.url() + "/v1/chat").body, "first");
  // The binding is compared with the path without its query, so "?limit=1" still matches
  // /v1/models.
  EXPECT_EQ(curl.Do(server.url() + "/v1/models?limit=1").body, "models");
  CurlReply third = curl.Do(server.url() + "/v1/chat");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "second");
  EXPECT_EQ(server.pending_responses(), 0u);

  // With the queue empty, the server answers 500 and names the method and path, so a test that
  // queued too little shows which request was unexpected.
  CurlReply empty = curl.Do(server.url() + "/v1/chat");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "scripted server: no response queued for GET /v1/chat\n");

  // From here on, the default takes the place of that 500 for requests that find nothing queued.
  server.SetDefaultResponse(JsonResponse(404, "gone"));
  EXPECT_EQ(curl.Do(server.url() + "/x").status, 404);
}

// ---------------------------------------------------------------------------
// Bodies and streams.

TEST(ScriptedServerTest, BodyKindsOnTheWire) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    std::string expected;  // everything the client reads until the server closes
  };
  ScriptedResponse chunked;
  chunked.kind = BodyKind::kChunked;
  // The empty piece must be left out on the wire: a chunk of size 0 would end the body after "hel"
  // and lose "lo".
  chunked.chunks = {"hel", "", "lo"};
  // Makes the server close after the response, which ReadToEnd needs in order to return.
  chunked.close_after = true;
  ScriptedResponse raw;
  raw.status = 200;
  raw.reason = "Fine";
  raw.headers = {{"X-A", "1"}};
  // Nothing in the head gives the length, so the end of the connection marks the end of the body.
  // That is why "Connection: close" is expected although close_after is not set.
  raw.kind = BodyKind::kCloseDelimited;
  raw.body = "until close";
  ScriptedResponse sse_raw = StreamResponse(Sse({"one", "two\nlines"}, milliseconds(1)));
  // Without chunk framing the stream, too, can end only by closing. The event "two\nlines" becomes
  // two data lines followed by one blank line.
  sse_raw.steps_chunked = false;
  // Chunk sizes are hexadecimal and count the whole event: "data: " is 6 bytes, {"x":1} is 7 and
  // the two newlines 2, so 15 or "f"; with [DONE] it is 14 or "e".
  ScriptedResponse sse_chunked = StreamResponse(Sse({"{\"x\":1}", "[DONE]"}));
  sse_chunked.close_after = true;
  const Case cases[] = {
      {"chunked", chunked,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"close-delimited", raw, "HTTP/1.1 200 Fine\r\nX-A: 1\r\nConnection: close\r\n\r\nuntil close"},
      {"raw steps", sse_raw,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"
       "data: one\n\ndata: two\ndata: lines\n\n"},
      {"chunked steps", sse_chunked,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "f\r\ndata: {\"x\":1}\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(c.resp);
    RawClient client(server.port());
    client.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
    int error = -1;
    EXPECT_EQ(client.ReadToEnd(error), c.expected);
    EXPECT_EQ(error, 0);
  }
}

TEST(ScriptedServerTest, SseStepsArriveInOrderThroughCurl) {
  ScriptedServer server;
  std::vector<Step> steps =
      Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})", "[DONE]"},
          milliseconds(5));
  server.Enqueue(StreamResponse(steps));
  Curl curl;
  CurlReply reply = curl.Do(server.url() + "/v1/chat/completions", "POST", "{}");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  // Compares the joined stream, so a lost, repeated or reordered step fails here, as does chunk
  // framing left in the body.
  EXPECT_EQ(reply.body, Join(steps));
}

TEST(ScriptedServerTest, StreamEndsSeenByClient) {
  struct Case {
    const char* name;
    StreamEnd end;
    int raw_error;       // errno after the last byte: 0 = clean end of stream
    CURLcode curl_code;  // what libcurl reports
  };
  // A close in mid-stream looks clean to the socket, hence raw_error 0, but the final zero-size
  // chunk is missing, so libcurl reports a partial file. A reset is an error on both levels.
  const Case cases[] = {
      {"finish", StreamEnd::kFinish, 0, CURLE_OK},
      {"close mid-stream", StreamEnd::kClose, 0, CURLE_PARTIAL_FILE},
      {"reset mid-stream", StreamEnd::kReset, ECONNRESET, CURLE_RECV_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = Sse({"a", "b"});
    {
      ScriptedServer server;
      ScriptedResponse resp = StreamResponse(steps, c.end);
      // Lets the raw client reach the end of the stream in the kFinish case too; otherwise the
      // connection would stay open for another request.
      resp.close_after = true;
      server.Enqueue(resp);
      RawClient client(server.port());
      client.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
      int error = -1;
      std::string got = client.ReadToEnd(error);
      EXPECT_EQ(error, c.raw_error);
      // Both events must arrive before the stream ends in each case. "data: a" with its two
      // newlines is 9 bytes, hence the chunk size 9.
      EXPECT_NE(got.find("9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\n"), std::string::npos) << got;
      EXPECT_EQ(got.ends_with("0\r\n\r\n"), c.end == StreamEnd::kFinish);
    }
    {
      ScriptedServer server;
      // close_after is not needed here: libcurl recognises the end of a finished body by its last
      // chunk, not by the connection closing.
      server.Enqueue(StreamResponse(steps, c.end));
      Curl curl;
      CurlReply reply = curl.Do(server.url() + "/s");
      EXPECT_EQ(reply.code, c.curl_code) << curl_easy_strerror(reply.code);
      // Holds for the failing cases too: what arrived before the close or reset has already been
      // passed to Write.
      EXPECT_EQ(reply.body, Join(steps));
    }
  }
}

TEST(ScriptedServerTest, HeldStreamFinishesWhenReleased) {
  ScriptedServer server;
  server.Enqueue(StreamResponse(Sse({"a"}), StreamEnd::kHold));
  server.Enqueue(JsonResponse(200, "next"));
  RawClient client(server.port());
  client.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head_and_step =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n";
  // Reading up to the end of the step shows that it was sent before the hold. The terminating
  // chunk must not come until ReleaseHeld.
  EXPECT_EQ(client.Read(head_and_step.size()), head_and_step);
  server.ReleaseHeld();
  EXPECT_EQ(client.Read(5), "0\r\n\r\n");
  // The connection stays usable after the released stream.
  client.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnext";
  EXPECT_EQ(client.Read(next.size()), next);
  // The index counts from 0 on each connection, so 1 means that the second request came over the
  // connection of the held stream.
  EXPECT_EQ(server.requests().at(1).index_on_connection, 1);
}

TEST(ScriptedServerTest, StopEndsHeldStreamsAndDelays) {
  ScriptedServer server;
  ScriptedResponse hold = StreamResponse(Sse({"a"}), StreamEnd::kHold);
  hold.path = "/held";
  // The delay is far longer than the test may take, so Stop has to interrupt the wait instead of
  // sitting it out.
  ScriptedResponse slow = StreamResponse({Step{"late", std::chrono::hours(1)}});
  slow.path = "/delayed";
  server.Enqueue(hold);
  server.Enqueue(slow);
  RawClient held(server.port());
  held.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient delayed(server.port());
  delayed.Send("GET /delayed HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient idle(server.port());
  // Waits for two requests, not three, as the idle client connects but sends nothing. Both streams
  // are thus under way when Stop is called.
  ASSERT_TRUE(server.WaitForRequests(2));
  const std::string held_prefix =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n";
  EXPECT_EQ(held.Read(held_prefix.size()), held_prefix);
  server.Stop();  // returns although every connection would wait for ever
  int error = -1;
  EXPECT_EQ(held.ReadToEnd(error), "");
  // Stop may end a connection with a clean close or a reset, and either is accepted. A timeout
  // would mean that the connection was left open.
  EXPECT_NE(error, ETIMEDOUT);
  // The head of the delayed response may or may not have arrived, so the test just checks that the
  // step itself was not sent early.
  EXPECT_EQ(delayed.ReadToEnd(error).find("late"), std::string::npos);
  EXPECT_NE(error, ETIMEDOUT);
  idle.ReadToEnd(error);
  EXPECT_NE(error, ETIMEDOUT);
  server.Stop();  // idempotent
}

// ---------------------------------------------------------------------------
// Connections.

TEST(ScriptedServerTest, KeepAliveReusesConnection) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(200, "1"));
  server.Enqueue(JsonResponse(200, "2"));
  server.Enqueue(JsonResponse(200, "3"));
  Curl curl;
  EXPECT_EQ(curl.Do(server.url() + "/a").body, "1");
  EXPECT_EQ(curl.Do(server.url() + "/b", "POST", "x").body, "2");
  // Two requests over one connection: the server kept it open and libcurl took it from its pool,
  // for a GET followed by a POST.
  EXPECT_EQ(server.connection_count(), 1);
  std::vector<RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, 0);
  EXPECT_EQ(reqs[1].connection, 0);
  EXPECT_EQ(reqs[0].index_on_connection, 0);
  EXPECT_EQ(reqs[1].index_on_connection, 1);

  // "Connection: close" from the client is honoured.
  RawClient client(server.port());
  client.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  int error = -1;
  // The server must both repeat "Connection: close" in its response and really close, or ReadToEnd
  // would time out with an error other than 0.
  EXPECT_EQ(client.ReadToEnd(error),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1\r\nConnection: close\r\n\r\n3");
  EXPECT_EQ(error, 0);
}

TEST(ScriptedServerTest, CloseAfterResponseMakesCurlReconnect) {
  ScriptedServer server;
  ScriptedResponse first = JsonResponse(200, "1");
  first.close_after = true;
  server.Enqueue(first);
  server.Enqueue(JsonResponse(200, "2"));
  Curl curl;
  EXPECT_EQ(curl.Do(server.url() + "/a").body, "1");
  EXPECT_EQ(curl.Do(server.url() + "/a").body, "2");
  // The first response closed its connection, so the same handle had to open another. Connections
  // are numbered from 0, which makes the second one 1.
  EXPECT_EQ(server.connection_count(), 2);
  EXPECT_EQ(server.requests().at(1).connection, 1);
}

TEST(ScriptedServerTest, ResetOnNextRequest) {
  ScriptedResponse stale = JsonResponse(200, "1");
  // The response carrying this flag is itself sent in full. The following request on the same
  // connection is recorded and then met with a reset instead of an answer, as with a pooled
  // connection that has gone stale.
  stale.reset_on_next_request = true;
  {
    SCOPED_TRACE("raw");
    ScriptedServer server;
    server.Enqueue(stale);
    RawClient client(server.port());
    client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n1";
    EXPECT_EQ(client.Read(first.size()), first);
    client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    int error = -1;
    EXPECT_EQ(client.ReadToEnd(error), "");
    EXPECT_EQ(error, ECONNRESET);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/b");
  }
  {
    SCOPED_TRACE("curl");
    ScriptedServer server;
    server.Enqueue(stale);
    // The request that gets reset must not use up this response, since it is the retry that has to
    // receive it.
    server.Enqueue(JsonResponse(200, "2"));
    Curl curl;
    EXPECT_EQ(curl.Do(server.url() + "/a").body, "1");
    // libcurl finds its pooled connection reset and retries on a fresh one.
    CurlReply second = curl.Do(server.url() + "/a", "POST", "body");
    ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
    EXPECT_EQ(second.body, "2");
    std::vector<RecordedRequest> reqs = server.requests();
    // Two calls to Do leave three records: the GET, the POST that was reset, and the same POST
    // sent again by libcurl on connection 1 with its body intact.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, 0);  // the one that was reset
    EXPECT_EQ(reqs[1].index_on_connection, 1);
    EXPECT_EQ(reqs[2].connection, 1);
    EXPECT_EQ(reqs[2].body, "body");
  }
}

TEST(ScriptedServerTest, WaitForRequestsTimesOut) {
  ScriptedServer server;
  // Nothing is sent, so the wait must give up after its 1 ms and return false instead of blocking.
  EXPECT_FALSE(server.WaitForRequests(1, milliseconds(1)));
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GT(server.port(), 0);
}

TEST(SseTest, BuildsDataEvents) {
  // Covers the plain case, a newline inside the data, which needs a second "data: " line, and
  // empty data, which still makes an event. The delay applies to each step, the last one included.
  std::vector<Step> steps = Sse({"x", "a\nb", ""}, milliseconds(7));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].data, "data: x\n\n");
  EXPECT_EQ(steps[1].data, "data: a\ndata: b\n\n");
  EXPECT_EQ(steps[2].data, "data: \n\n");
  EXPECT_EQ(steps[2].delay, milliseconds(7));
}

// ---------------------------------------------------------------------------
// Temporary directories.

std::optional<std::string> Env(const char* name) {
  // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
  // getenv. nullopt keeps an unset variable apart from an empty one.
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempHomeTest, SetsAndRestoresEnvironment) {
  // One variable has a value beforehand and another is unset, so that both branches of TempHome's
  // destructor run: setting the old value again and removing the variable.
  setenv("TARNWICK_HOME", "/previous/home", 1);
  unsetenv("TARNWICK_CACHE_HOME");
  const std::optional<std::string> old_home = Env("HOME");
  const std::optional<std::string> old_state = Env("TARNWICK_STATE_HOME");
  std::string root;
  {
    TempHome home;
    root = home.path();
    EXPECT_EQ(Env("HOME"), home.Join("home"));
    EXPECT_EQ(Env("TARNWICK_HOME"), home.Join("home/.tarnwick"));
    EXPECT_EQ(Env("TARNWICK_STATE_HOME"), home.Join("state"));
    EXPECT_EQ(Env("TARNWICK_CACHE_HOME"), home.Join("cache"));
    EXPECT_EQ(home.data_home(), home.Join("home/.tarnwick"));
    for (const std::string& dir : {home.home(), home.data_home(), home.state_home(), home.cache_home()}) {
      struct stat st;
      ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    {
      // The inner home saves the outer one's values, so its end must bring back the outer home and
      // not the state before both.
      TempHome inner;
      EXPECT_EQ(Env("HOME"), inner.home());
    }
    EXPECT_EQ(Env("HOME"), home.home());
  }
  EXPECT_EQ(Env("TARNWICK_HOME"), "/previous/home");
  EXPECT_EQ(Env("TARNWICK_CACHE_HOME"), std::nullopt);
  EXPECT_EQ(Env("HOME"), old_home);
  EXPECT_EQ(Env("TARNWICK_STATE_HOME"), old_state);
  EXPECT_FALSE(Exists(root));
  // Removes the made-up value from above, so that later tests in this process do not inherit it.
  unsetenv("TARNWICK_HOME");
}

TEST(TempDirTest, FilesAndRemovalOfReadOnlyTrees) {
  const std::optional<std::string> old_home = Env("HOME");
  // Declared outside the block so that it outlives dir: the links made below point here, and its
  // file is checked after dir has been removed.
  TempDir outside;
  outside.WriteFile("keep/file", "kept");
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    EXPECT_EQ(Env("HOME"), old_home);
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.Join("a/b"), root + "/a/b");
    EXPECT_EQ(dir.Join(""), root);

    dir.WriteFile("a/b/c.txt", "hello", 0400);
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "hello");
    ASSERT_EQ(stat(dir.Join("a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // Works because WriteFile unlinks the old file and creates a new one. Unlinking needs write
    // permission on the directory, not on the file with mode 0400.
    dir.WriteFile("a/b/c.txt", "replaced");  // even though read-only
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "replaced");

    // A tree that its owner cannot write into or even list.
    dir.WriteFile("locked/inner/f", "x");
    // One link leads to a directory and one to a file. The removal must unlink both; entering the
    // first would delete files in the other tree. They are made now, while the directories can
    // still be written.
    ASSERT_EQ(symlink(outside.Join("keep").c_str(), dir.Join("locked/inner/dir_link").c_str()), 0);
    ASSERT_EQ(symlink(outside.Join("keep/file").c_str(), dir.Join("locked/inner/file_link").c_str()), 0);
    // With mode 0000 the directory cannot be listed, and with 0500 its entries cannot be removed,
    // unless the test runs as root. Removal succeeds because each directory is set to 0700 before
    // it is opened, from the top down: locked, then inner, then its file and links.
    ASSERT_EQ(chmod(dir.Join("locked/inner").c_str(), 0000), 0);
    ASSERT_EQ(chmod(dir.Join("locked").c_str(), 0500), 0);
    ASSERT_EQ(chmod(dir.Join("a/b").c_str(), 0500), 0);
  }
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(outside.ReadFile("keep/file"), "kept");  // links were removed, not followed
}

// ---------------------------------------------------------------------------
// Child processes.

TW_TEST_HELPER(ExitWithArgs) {
  // Exits with the number of arguments, after checking they arrived intact.
  const std::vector<std::string> want = {"--help", "", "a b", "--gtest_filter=x"};
  // The first four arguments include an empty one, one with a space and two that look like
  // GoogleTest flags, which must reach the helper unchanged. The failure codes 100 and 101 cannot
  // be confused with the count of 5 that the test expects.
  if (args.size() >= want.size() && std::vector<std::string>(args.begin(), args.begin() + 4) != want) return 100;
  if (std::getenv("TW_TEST_HELPER") != nullptr) return 101;
  SignalReady();
  SignalReady();  // harmless
  return static_cast<int>(args.size());
}

// Returns without calling SignalReady, so the parent's wait for readiness must end because the
// child ended.
TW_TEST_HELPER(NeverReady) {
  return 0;
}

TW_TEST_HELPER(ReadyThenPause) {
  SignalReady();
  // pause returns after a signal handler has run, so the loop keeps the helper alive until a
  // signal terminates it.
  for (;;) pause();
}

TEST(ChildProcessTest, HelperSignalsReadyAndExitsWithItsCode) {
  ChildProcess child = SpawnSelf("ExitWithArgs", {"--help", "", "a b", "--gtest_filter=x", "five"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(child.WaitReady());
  EXPECT_TRUE(child.WaitReady());  // remembered
  ExitStatus st = child.Wait();
  // Five arguments were passed, the four that the helper compares and "five", so code 5 shows that
  // the count and the contents were right.
  EXPECT_EQ(st.code, 5) << st.Describe();
  EXPECT_TRUE(st.exited());
  // The child can be reaped just once, so a second Wait has to return the status kept from the
  // first.
  EXPECT_EQ(child.Wait().code, 5);
}

TEST(ChildProcessTest, NotReadyWhenHelperEndsWithoutSignal) {
  ChildProcess child = SpawnSelf("NeverReady");
  EXPECT_FALSE(child.WaitReady());
  EXPECT_TRUE(child.Wait().success());

  ChildProcess unknown = SpawnSelf("NoSuchHelper");
  // An unknown helper name shows up as a child that ends without becoming ready, with the same
  // code 127 that a missing program gives in the RunCommand test below.
  EXPECT_FALSE(unknown.WaitReady());
  EXPECT_EQ(unknown.Wait().code, 127);
}

TEST(ChildProcessTest, KillAndTimedWait) {
  ChildProcess child = SpawnSelf("ReadyThenPause");
  ASSERT_TRUE(child.WaitReady());
  // The helper is known to be running, so a short wait must report nullopt and leave the child to
  // be waited for again.
  EXPECT_EQ(child.WaitFor(milliseconds(1)), std::nullopt);
  child.Kill(SIGKILL);
  std::optional<ExitStatus> st = child.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->Describe(), "signal 9");
  EXPECT_FALSE(st->exited());

  // A child still running when its owner goes is killed and reaped.
  pid_t pid;
  {
    ChildProcess running = SpawnSelf("ReadyThenPause");
    ASSERT_TRUE(running.WaitReady());
    pid = running.pid();
    // Ownership passes to moved, which is destroyed first and has to kill and reap the child. The
    // moved-from object has pid -1 and no child left to end.
    ChildProcess moved = std::move(running);
    EXPECT_EQ(running.pid(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is under test
  }
  // Signal 0 delivers nothing and merely checks that the process exists. A killed child that was
  // not reaped would still be found, so ESRCH shows that it was both killed and waited for.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunCommandTest, CollectsOutputAndStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string in;
    std::string cwd;
    int code;
    std::string out;
    std::string err;
  };
  // With cat, writing all of this before reading any output would block both sides on full pipes,
  // so RunCommand has to feed and drain the child at the same time. With true, the child exits
  // without reading, and the broken pipe must not count as a failure.
  const std::string big(1 << 20, 'z');  // larger than a pipe buffer both ways
  const Case cases[] = {
      {"stdin to stdout, stderr, exit code",
       {"sh", "-c", "cat; echo oops >&2; exit 3"},
       "input\n",
       "",
       3,
       "input\n",
       "oops\n"},
      {"large stdin and stdout", {"cat"}, big, "", 0, big, ""},
      {"working directory", {"pwd"}, "", dir.path(), 0, dir.path() + "\n", ""},
      {"child that ignores its input", {"true"}, big, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pwd case can compare with dir.path() directly because that path has its symbolic links
    // resolved.
    CommandResult r = RunCommand(c.argv, c.in, c.cwd);
    EXPECT_EQ(r.exit_code(), c.code) << r.status.Describe() << " " << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  CommandResult missing = RunCommand({"tw-no-such-program"});
  // A program that cannot be started comes back as an ordinary result, with code 127 and the
  // reason in err.
  EXPECT_EQ(missing.exit_code(), 127);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

  // $$ is the shell's own process id, so the shell ends by a signal and the status must carry
  // SIGTERM rather than an exit code.
  CommandResult killed = RunCommand({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.status.signal, SIGTERM);
}

}  // namespace
}  // namespace tw::testing
