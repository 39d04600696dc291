#pragma once

// ScriptedServer: an HTTP/1.1 server on 127.0.0.1 for tests that must control
// the wire: which bytes go out, when, and how a connection ends.
//
//   tw::testing::ScriptedServer server;
//   server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({"{\"a\":1}", "[DONE]"})));
//   server.Enqueue(tw::testing::JsonResponse(200, R"({"ok":true})"));
//   ... point the client at server.url() ...
//   ASSERT_TRUE(server.WaitForRequests(2));
//   EXPECT_EQ(server.requests()[0].Header("authorization"), "Bearer k");
//
// Every request is recorded and answered with the next queued response that
// matches its path (responses without a path match any request), in the
// order they were queued. When nothing matches, the default response (500,
// "scripted server: no response queued for <method> <target>") is sent so
// that a client never waits forever.
//
// Threads: the server accepts on its own thread and serves each connection
// on another; every public member is thread-safe. Stop() (or the destructor)
// closes the listener and every connection, wakes every delay and held
// stream, and joins all threads promptly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
  std::string method;           // "POST"
  std::string target;           // the request target as sent: "/v1/chat?x=1"
  std::string path;             // the target without its query: "/v1/chat"
  std::string version;          // "HTTP/1.1"
  HeaderList headers;           // in arrival order, names as sent
  std::string body;             // decoded (chunked framing removed)
  bool chunked = false;         // the body came with chunked transfer encoding
  int connection = 0;           // 0-based index of the connection, in accept order
  int index_on_connection = 0;  // 0-based index of the request on its connection

  // The first value of header `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A piece of a streamed body, written after `delay` (real time).
struct Step {
  std::string data;
  std::chrono::milliseconds delay{0};
};

// What the body of a scripted response is.
enum class BodyKind {
  kFixed,           // `body`, with Content-Length
  kChunked,         // `chunks`, one chunk each, chunked transfer encoding
  kCloseDelimited,  // `body`, then the connection closes (no length, no chunking)
  kSteps,           // `steps`, streamed one by one (see StreamEnd)
};

// How a kSteps body ends after its last step.
enum class StreamEnd {
  kFinish,  // normally: the final empty chunk (chunked) or a close (raw)
  kHold,    // the connection stays open, silent, until ReleaseHeld() (then
            // kFinish) or Stop() (then closed); a client hang-up also ends it
  kClose,   // a clean close (FIN) with the body unfinished
  kReset,   // a reset (RST): SO_LINGER 0, then close
};

struct ScriptedResponse {
  // When non-empty, only a request with exactly this path (query ignored)
  // takes this response.
  std::string path;

  int status = 200;
  std::string reason;  // empty: the standard phrase for `status`
  // Sent as given, in order. Content-Length, Transfer-Encoding and Connection
  // are added by the server unless given here (a test that sets them
  // controls the framing headers; the body is still written per `kind`).
  HeaderList headers;

  BodyKind kind = BodyKind::kFixed;
  std::string body;                 // kFixed, kCloseDelimited
  std::vector<std::string> chunks;  // kChunked
  std::vector<Step> steps;          // kSteps
  // kSteps: true writes each step as one chunk of a chunked body; false
  // writes the steps raw and the body is delimited by the connection's close.
  bool steps_chunked = true;
  StreamEnd end = StreamEnd::kFinish;  // kSteps only

  // Close the connection after this response.
  bool close_after = false;
  // Keep the connection open, but reset it as soon as the head of the next
  // request on it arrives (that request is recorded, with an empty body, and
  // gets no response): how a stale pooled connection looks to a client.
  bool reset_on_next_request = false;
  // Answer nothing: reset the connection (SO_LINGER 0) as soon as the
  // request that takes this response has arrived. How a connection that
  // breaks before any response byte looks to a client.
  bool reset_on_request = false;
};

// A kFixed response with Content-Type "application/json".
ScriptedResponse JsonResponse(int status, std::string body);
// A 200 kSteps response with Content-Type "text/event-stream" and
// Cache-Control "no-cache".
ScriptedResponse StreamResponse(std::vector<Step> steps, StreamEnd end = StreamEnd::kFinish);
// Server-sent-event steps, one per payload: "data: <payload>\n\n" (a payload
// with newlines becomes several "data:" lines of one event). `delay` goes
// before each step.
std::vector<Step> Sse(const std::vector<std::string>& payloads,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and starts accepting.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const;

  // Appends a response to the queue.
  void Enqueue(ScriptedResponse response);
  // Replaces the response sent when no queued response matches.
  void SetDefaultResponse(ScriptedResponse response);
  // Asked (on the connection's thread, outside the server's lock) for the
  // answer to a request that no queued response matches, before the
  // default response is used: for scripts whose next answer depends on what
  // the client sent. nullopt: the default response.
  void SetResponder(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder);
  // Queued responses not yet taken.
  size_t pending_responses() const;

  // Copies of the requests recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests were recorded; false after `limit` of
  // real time.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Connections accepted so far.
  int connection_count() const;

  // Lets every kHold stream whose request was recorded so far finish normally.
  void ReleaseHeld();

  // Closes the listener and every connection and joins all threads.
  // Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
