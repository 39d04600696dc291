/*
 * Runs a scripted HTTP/1.x server on a loopback port for tests. An accept thread gives each
 * connection a thread of its own, which parses a request, records it, picks a response and writes
 * it, looping while the connection stays usable. The script, the recorded requests and the stop
 * and release state sit in Impl behind one mutex. Sockets of accepted connections are
 * non-blocking, so waits happen in poll together with an eventfd: whoever changes the shared state
 * writes to that eventfd, and the woken thread drains it before looking at the state again. Stop
 * ends the accept thread first and then joins the connection threads.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tw::testing {
namespace {

// Limits that keep a broken client from making the server buffer without end.
constexpr size_t kMaxHeadBytes = 1 << 20;
// 268435456 bytes (256 MiB), applied to the whole body: a chunked request is checked on the sum of
// its chunks, not on each one.
constexpr size_t kMaxBodyBytes = 256 << 20;
// How long a graceful close waits for the client to hang up after our FIN,
// so that unread input does not turn the close into a reset.
constexpr int kLingerMillis = 2000;

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A trailing '\r' is dropped as well as blanks, but a leading one is kept. The result is a view
// into the caller's string and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value contains `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes the rest, so the last token is compared too. For
    // "keep-alive, Upgrade" the second round compares "Upgrade" with its leading blank trimmed.
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Returns the first match when a name is repeated, or null when there is none. The pointer refers
// into `headers`, so it is valid only while that list is unchanged.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Site Overloaded";
    default:
      return "Status";
  }
}

// Lowercase and without a prefix, as a chunk-size line needs it: 26 gives "1a".
std::string Hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Reading an eventfd resets its counter, and the next read then fails with EAGAIN and ends the
// loop. The descriptor must therefore be non-blocking, or this would hang.
void DrainEventFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// Writes add to the counter, so several wakes before a drain merge into one. A woken thread has to
// look at the state itself and cannot count wakes.
void WakeEventFd(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Gives an empty string both for a missing header and for one with an empty value; HasHeader tells
// the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v != nullptr ? *v : std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

ScriptedResponse JsonResponse(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The status and the choice between chunked and close-delimited steps are left at
// ScriptedResponse's defaults; a caller can change them on the returned value.
ScriptedResponse StreamResponse(std::vector<Step> steps, StreamEnd end) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.kind = BodyKind::kSteps;
  r.steps = std::move(steps);
  r.end = end;
  return r;
}

// Turns each payload into one step holding one server-sent event, with a "data: " line for every
// line of the payload: "a\nb" becomes "data: a\ndata: b\n\n". An empty payload still yields "data:
// \n\n". The delay comes before each event, the first included, because Respond waits before it
// writes a step.
std::vector<Step> Sse(const std::vector<std::string>& payloads, std::chrono::milliseconds delay) {
  std::vector<Step> steps;
  for (const std::string& payload : payloads) {
    std::string event;
    std::string_view rest = payload;
    for (;;) {
      size_t nl = rest.find('\n');
      event += "data: ";
      event += rest.substr(0, nl);
      event += "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    event += "\n";
    steps.push_back(Step{std::move(event), delay});
  }
  return steps;
}

// One accepted connection. The serving thread owns `fd`; the others only
// write to `wake_fd` to make it look at the server's state.
struct ServerConn {
  int fd = -1;
  int wake_fd = -1;
  int index = 0;
  // Set as the last act of Serve; AcceptLoop then knows that joining the thread will not hold it
  // up.
  std::atomic<bool> finished{false};
  std::jthread thread;

  // The join comes first because the thread still uses both descriptors. Don't destroy a
  // connection while holding Impl::mu: its thread may need that mutex to notice the stop, and the
  // join would then deadlock.
  ~ServerConn() {
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
    if (wake_fd >= 0) close(wake_fd);
  }
};

struct ScriptedServer::Impl {
  int listen_fd = -1;
  int wake_fd = -1;  // wakes the accept thread
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable recorded_cv;  // signalled when a request is recorded
  // Guarded by mu:
  bool stopping = false;
  std::deque<ScriptedResponse> queue;
  ScriptedResponse default_response;
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder;
  std::vector<RecordedRequest> requests;
  std::vector<std::unique_ptr<ServerConn>> conns;
  // Connections accepted since the start, finished ones included; the value before the increment
  // is the new connection's index.
  int accepted = 0;
  // Counts ReleaseHeld() calls. A held response remembers the value from when its request was
  // recorded and ends once the two differ, so a release cannot be missed even if another wait
  // drained its wake-up.
  uint64_t release_gen = 0;

  std::jthread accept_thread;

  // ---- I/O on one connection, woken by its wake_fd ----

  enum class Io { kOk, kEof, kError, kStopped };

  // Takes mu, which is not recursive, so it must not be called with mu held.
  bool Stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Appends what the peer sends next to `in`.
  Io ReadMore(ServerConn& c, std::string& in) {
    // Tries recv before poll, so bytes that have already arrived are taken without waiting. A wake
    // that is not a stop, such as one from ReleaseHeld(), just leads to another try.
    for (;;) {
      char buf[16384];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        return Io::kOk;
      }
      if (n == 0) return Io::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
      pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Io::kError;
      if (p[1].revents != 0) {
        DrainEventFd(c.wake_fd);
        if (Stopping()) return Io::kStopped;
      }
    }
  }

  // Looks for a stop only when the socket buffer is full and it has to wait; a short write can
  // return kOk while the server is stopping.
  Io WriteAll(ServerConn& c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would by default kill the test process. A send may take only part of the data, hence
      // the loop.
      ssize_t n = send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
      pollfd p[2] = {{c.fd, POLLOUT, 0}, {c.wake_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Io::kError;
      if (p[1].revents != 0) {
        DrainEventFd(c.wake_fd);
        if (Stopping()) return Io::kStopped;
      }
    }
    return Io::kOk;
  }

  // Waits `d` of real time; false when the server stops first.
  bool Delay(ServerConn& c, std::chrono::milliseconds d) {
    // A fixed deadline keeps wake-ups from changing the total: a 50 ms delay woken after 20 ms by
    // ReleaseHeld() goes on for the remaining 30 ms.
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{c.wake_fd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) {
        DrainEventFd(c.wake_fd);
        if (Stopping()) return false;
      }
    }
  }

  // Holds a stream open until ReleaseHeld() moves past `gen` (kOk), the
  // server stops (kStopped) or the client hangs up (kEof / kError). Input
  // that arrives meanwhile is kept in `in`.
  Io Hold(ServerConn& c, uint64_t gen, std::string& in) {
    for (;;) {
      {
        // Checked before each poll, so a release or stop that came before the hold began ends it
        // at once.
        std::lock_guard lock(mu);
        if (stopping) return Io::kStopped;
        if (release_gen != gen) return Io::kOk;
      }
      // POLLRDHUP also reports a client that has shut down only its sending side; the recv below
      // then returns 0 and the hold ends with kEof.
      pollfd p[2] = {{c.fd, POLLIN | POLLRDHUP, 0}, {c.wake_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Io::kError;
      if (p[1].revents != 0) DrainEventFd(c.wake_fd);
      if (p[0].revents != 0) {
        char buf[16384];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return Io::kEof;
        if (n > 0) {
          in.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return Io::kError;
        }
      }
    }
  }

  // Sends FIN, then waits (bounded, and cut short by Stop) for the client to
  // hang up before closing, so that data still unread on our side does not
  // turn the close into a reset that could destroy what the client has not
  // read yet.
  void CloseGracefully(ServerConn& c) {
    shutdown(c.fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
    for (;;) {
      char buf[16384];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake_fd, POLLIN, 0}};
      poll(p, 2, static_cast<int>(left.count()));
      if (p[1].revents != 0) {
        DrainEventFd(c.wake_fd);
        if (Stopping()) break;
      }
    }
    close(c.fd);
    // Marks the descriptor as closed, so that ~ServerConn does not close the same number again
    // after the system may have given it to something else.
    c.fd = -1;
  }

  void Reset(ServerConn& c) {
    // Lingering switched on with a zero timeout makes close drop unsent data and send RST instead
    // of FIN.
    linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c.fd);
    c.fd = -1;
  }

  // ---- request parsing ----

  enum class Parse { kOk, kClosed, kBad };

  // Reads one CRLF-terminated line from the connection (without the CRLF).
  Parse ReadLine(ServerConn& c, std::string& in, std::string& line) {
    for (;;) {
      size_t eol = in.find("\r\n");
      if (eol != std::string::npos) {
        line = in.substr(0, eol);
        // Only the line and its CRLF are removed; what follows stays in `in` for the next read.
        in.erase(0, eol + 2);
        return Parse::kOk;
      }
      if (in.size() > kMaxHeadBytes) return Parse::kBad;
      // End of input, a socket error and a server stop all become kClosed, since in each case the
      // connection is simply given up.
      if (ReadMore(c, in) != Io::kOk) return Parse::kClosed;
    }
  }

  // Appends to `out` rather than replacing it, which lets ReadBody collect successive chunks in
  // one body.
  Parse ReadExactly(ServerConn& c, std::string& in, size_t n, std::string& out) {
    while (in.size() < n) {
      if (ReadMore(c, in) != Io::kOk) return Parse::kClosed;
    }
    out.append(in, 0, n);
    in.erase(0, n);
    return Parse::kOk;
  }

  // Reads a request head. kClosed with `in` empty is an orderly end of the
  // connection between requests.
  Parse ReadHead(ServerConn& c, std::string& in, RecordedRequest& req, std::string& why) {
    size_t end;
    for (;;) {
      end = in.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (in.size() > kMaxHeadBytes) {
        why = "request head too large";
        return Parse::kBad;
      }
      if (ReadMore(c, in) != Io::kOk) return Parse::kClosed;
    }
    std::string head = in.substr(0, end);
    // Bytes after the blank line belong to the body or to a following request and must stay in
    // `in`.
    in.erase(0, end + 4);

    size_t eol = head.find("\r\n");
    std::string_view request_line = std::string_view(head).substr(0, eol);
    size_t sp1 = request_line.find(' ');
    // If the first space is missing, sp2 becomes npos too, so one check covers both. Exactly two
    // spaces are accepted: "GET /v1?x=1 HTTP/1.1" gives the target "/v1?x=1" and, further down,
    // the path "/v1".
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
      why = "malformed request line";
      return Parse::kBad;
    }
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) {
      why = "malformed request line";
      return Parse::kBad;
    }
    req.path = req.target.substr(0, req.target.find('?'));

    // With no CRLF in the head there are no header lines, and `rest` starts out empty.
    std::string_view rest = eol == std::string::npos ? std::string_view() : std::string_view(head).substr(eol + 2);
    while (!rest.empty()) {
      size_t nl = rest.find("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        why = "malformed header line";
        return Parse::kBad;
      }
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    return Parse::kOk;
  }

  Parse ReadBody(ServerConn& c, std::string& in, RecordedRequest& req, std::string& why) {
    // Chunked coding is looked at first, so a Content-Length sent along with it is ignored. A
    // request with neither header has no body.
    const std::string* te = FindHeader(req.headers, "Transfer-Encoding");
    if (te != nullptr && HasToken(*te, "chunked")) {
      req.chunked = true;
      for (;;) {
        std::string line;
        if (Parse p = ReadLine(c, in, line); p != Parse::kOk) return p;
        // Drops any chunk extension, which follows a ';'.
        std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
        size_t size = 0;
        // Twelve hex digits are at most 48 bits, so the sum below cannot overflow a 64-bit size_t.
        if (size_text.empty() || size_text.size() > 12) {
          why = "malformed chunk size";
          return Parse::kBad;
        }
        for (char ch : size_text) {
          int digit = (ch >= '0' && ch <= '9')   ? ch - '0'
                      : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                      : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                                 : -1;
          if (digit < 0) {
            why = "malformed chunk size";
            return Parse::kBad;
          }
          // For "1a": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26.
          size = size * 16 + static_cast<size_t>(digit);
        }
        if (size == 0) break;
        if (req.body.size() + size > kMaxBodyBytes) {
          why = "request body too large";
          return Parse::kBad;
        }
        if (Parse p = ReadExactly(c, in, size, req.body); p != Parse::kOk) return p;
        // The chunk's data must be followed directly by CRLF, which reads as an empty line.
        // Anything else means that the announced size and the data disagree.
        std::string crlf;
        if (Parse p = ReadLine(c, in, crlf); p != Parse::kOk) return p;
        if (!crlf.empty()) {
          why = "chunk not followed by CRLF";
          return Parse::kBad;
        }
      }
      // Trailer fields up to the empty line.
      for (;;) {
        std::string line;
        if (Parse p = ReadLine(c, in, line); p != Parse::kOk) return p;
        if (line.empty()) return Parse::kOk;
      }
    }
    const std::string* cl = FindHeader(req.headers, "Content-Length");
    if (cl == nullptr) return Parse::kOk;
    size_t length = 0;
    auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    // The digit check refuses signs and blanks, which std::stoull would accept, and twelve digits
    // cannot overflow it, so the conversion does not throw.
    if (cl->empty() || cl->size() > 12 || !std::all_of(cl->begin(), cl->end(), is_digit)) {
      why = "malformed Content-Length";
      return Parse::kBad;
    }
    length = std::stoull(*cl);
    if (length > kMaxBodyBytes) {
      why = "request body too large";
      return Parse::kBad;
    }
    return ReadExactly(c, in, length, req.body);
  }

  // ---- serving ----

  // Records `req` and returns the release generation at that moment: a test
  // that saw the request and then called ReleaseHeld() releases its held
  // response even when the response has not started yet.
  uint64_t Record(const RecordedRequest& req) {
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      gen = release_gen;
    }
    recorded_cv.notify_all();
    return gen;
  }

  // Takes the response for `req`.
  ScriptedResponse Take(const RecordedRequest& req) {
    // Tries three sources in order: the first queued response whose path is empty or equals the
    // request's path, then the responder, then the default. Queued entries for other paths keep
    // their place: with entries for "/a" and for any path, a request for "/b" takes the second and
    // leaves the first.
    std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> answer;
    {
      std::lock_guard lock(mu);
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->path.empty() || it->path == req.path) {
          ScriptedResponse r = std::move(*it);
          queue.erase(it);
          return r;
        }
      }
      // The responder is copied and called after mu is released, so it may itself call Enqueue()
      // or ReleaseHeld() without deadlocking.
      answer = responder;
    }
    if (answer) {
      if (std::optional<ScriptedResponse> r = answer(req)) return std::move(*r);
    }
    std::lock_guard lock(mu);
    ScriptedResponse r = default_response;
    // Fills only this copy, so each unscripted request is answered with its own method and target.
    if (r.kind == BodyKind::kFixed && r.body.empty()) {
      r.body = "scripted server: no response queued for " + req.method + " " + req.target + "\n";
    }
    return r;
  }

  // Writes `resp` for `req`. Returns whether the connection can serve
  // another request; when it returns false the connection is already closed.
  bool Respond(ServerConn& c, const RecordedRequest& req, const ScriptedResponse& resp, uint64_t gen,
               bool client_keep_alive, std::string& in) {
    // These responses carry no body. For HEAD, the framing headers are still written as they would
    // be for the full response.
    const bool head_only =
        req.method == "HEAD" || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    const bool chunked = resp.kind == BodyKind::kChunked || (resp.kind == BodyKind::kSteps && resp.steps_chunked);
    const bool close_delimited =
        resp.kind == BodyKind::kCloseDelimited || (resp.kind == BodyKind::kSteps && !resp.steps_chunked);
    // A close-delimited body ends where the connection ends, so the connection can be reused only
    // if no body is sent.
    const bool keep_alive = client_keep_alive && !resp.close_after && !(close_delimited && !head_only);

    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      (resp.reason.empty() ? ReasonPhrase(resp.status) : resp.reason) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // Framing headers from the script replace the computed ones, so a response can announce a
    // length that differs from what is sent.
    const bool framing_given = FindHeader(resp.headers, "Content-Length") != nullptr ||
                               FindHeader(resp.headers, "Transfer-Encoding") != nullptr;
    if (!framing_given && resp.status != 204 && resp.status != 304 && resp.status >= 200) {
      if (resp.kind == BodyKind::kFixed) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (chunked) out += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive && FindHeader(resp.headers, "Connection") == nullptr) out += "Connection: close\r\n";
    out += "\r\n";

    // Only a complete write on a persistent connection keeps it open. After a full write the close
    // is graceful; after an error, a hang-up or a stop there is nothing to wait for and the socket
    // is closed at once.
    auto finish = [&](Io io) {
      if (io == Io::kOk && keep_alive) return true;
      if (io == Io::kOk) {
        CloseGracefully(c);
      } else {
        close(c.fd);
        c.fd = -1;
      }
      return false;
    };

    if (head_only) return finish(WriteAll(c, out));

    switch (resp.kind) {
      case BodyKind::kFixed:
      case BodyKind::kCloseDelimited:
        out += resp.body;
        return finish(WriteAll(c, out));
      case BodyKind::kChunked:
        for (const std::string& chunk : resp.chunks) {
          // An empty chunk is skipped because its zero size would end the body early. "hello" goes
          // out as "5\r\nhello\r\n".
          if (!chunk.empty()) out += Hex(chunk.size()) + "\r\n" + chunk + "\r\n";
        }
        out += "0\r\n\r\n";
        return finish(WriteAll(c, out));
      case BodyKind::kSteps:
        break;
    }

    // kSteps: the head goes out at once so the client sees the stream start.
    if (Io io = WriteAll(c, out); io != Io::kOk) return finish(io);
    for (const Step& step : resp.steps) {
      if (step.delay.count() > 0 && !Delay(c, step.delay)) return finish(Io::kStopped);
      if (step.data.empty()) continue;  // an empty chunk would end the body
      std::string piece = resp.steps_chunked ? Hex(step.data.size()) + "\r\n" + step.data + "\r\n" : step.data;
      if (Io io = WriteAll(c, piece); io != Io::kOk) return finish(io);
    }
    // kFinish and kHold go on to the normal end of the body below. kClose and kReset leave out the
    // last chunk, so a client reading a chunked stream sees it cut off, by FIN or by RST.
    switch (resp.end) {
      case StreamEnd::kFinish:
        break;
      case StreamEnd::kHold:
        if (Io io = Hold(c, gen, in); io != Io::kOk) return finish(io);
        break;
      case StreamEnd::kClose:
        CloseGracefully(c);
        return false;
      case StreamEnd::kReset:
        Reset(c);
        return false;
    }
    if (resp.steps_chunked) return finish(WriteAll(c, "0\r\n\r\n"));
    // Without chunks keep_alive is false here, so finish closes the connection, and that close
    // marks the end of the body.
    return finish(Io::kOk);
  }

  void Serve(ServerConn& c) {
    // Lives across requests: bytes read beyond one request, or during a hold, become the start of
    // the next one.
    std::string in;
    bool reset_pending = false;
    for (int index = 0;; ++index) {
      RecordedRequest req;
      req.connection = c.index;
      req.index_on_connection = index;
      std::string why;
      Parse p = ReadHead(c, in, req, why);
      // The earlier response asked for a reset on this request. It is recorded from its head
      // alone, with the body unread, and gets no answer.
      if (p == Parse::kOk && reset_pending) {
        Record(req);
        Reset(c);
        break;
      }
      if (p == Parse::kOk) {
        // Must come before ReadBody, because a client that sent this header may hold its body back
        // until it sees the 100 response.
        const std::string* expect = FindHeader(req.headers, "Expect");
        if (expect != nullptr && EqualFold(*expect, "100-continue") &&
            WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\n") != Io::kOk) {
          p = Parse::kClosed;
        }
      }
      if (p == Parse::kOk) p = ReadBody(c, in, req, why);
      // Also covers a connection that ends in the middle of a request; such a request is not
      // recorded.
      if (p == Parse::kClosed) {
        close(c.fd);
        c.fd = -1;
        break;
      }
      // A malformed request is answered with 400 and not recorded; the reason goes to stderr as
      // well as to the client.
      if (p == Parse::kBad) {
        std::fprintf(stderr, "scripted server: connection %d: %s\n", c.index, why.c_str());
        std::string body = "scripted server: " + why + "\n";
        WriteAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
        CloseGracefully(c);
        break;
      }
      // Comes before Take, so a request is already visible to WaitForRequests() while a responder
      // is still working on it.
      const uint64_t gen = Record(req);

      const std::string* conn_header = FindHeader(req.headers, "Connection");
      // HTTP/1.0 connections close unless the client asks for keep-alive; later ones stay open
      // unless it asks for close.
      bool client_keep_alive = req.version == "HTTP/1.0"
                                   ? (conn_header != nullptr && HasToken(*conn_header, "keep-alive"))
                                   : !(conn_header != nullptr && HasToken(*conn_header, "close"));
      ScriptedResponse resp = Take(req);
      if (resp.reset_on_request) {
        Reset(c);
        break;
      }
      if (!Respond(c, req, resp, gen, client_keep_alive, in)) break;
      reset_pending = resp.reset_on_next_request;
    }
    c.finished = true;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      // The wake is not drained, because only Stop writes to this eventfd and the loop ends on it.
      if (Stopping()) return;
      if (p[0].revents == 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      int one = 1;
      // Stream steps must leave at once, not wait for the peer's ACK.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<ServerConn>();
      conn->fd = fd;
      conn->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

      // Declared before the lock and so destroyed after it: the finished threads are joined with
      // mu already released.
      std::vector<std::unique_ptr<ServerConn>> done;
      std::lock_guard lock(mu);
      // Checked under the same lock that adds the connection. Either Stop finds it in `conns` and
      // wakes it, or this loop sees `stopping` and drops it.
      if (stopping || conn->wake_fd < 0) return;  // conn's destructor closes it
      conn->index = accepted++;
      ServerConn* raw = conn.get();
      // Finished connections are joined here, so a long test does not pile up threads.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.push_back(std::move(conn));
      raw->thread = std::jthread([this, raw] { Serve(*raw); });
    }
  }
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  impl_->default_response.status = 500;
  impl_->default_response.headers = {{"Content-Type", "text/plain"}};

  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below; servers running
  // at the same time therefore don't collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 || impl_->wake_fd < 0 ||
      bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 128) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Reports a test failure and leaves the object usable but idle: the port stays 0 and no accept
    // thread starts, a case that Stop allows for.
    ADD_FAILURE() << "scripted server: " << ErrnoError("listen", "127.0.0.1", errno).Message();
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->accept_thread = std::jthread([impl = impl_.get()] { impl->AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  Stop();
  // Closed only after Stop, which writes to it and joins the thread that polls it.
  if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

std::string ScriptedServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int ScriptedServer::port() const {
  return impl_->port;
}

void ScriptedServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

// The responder runs on connection threads, possibly several at once, so any state it shares needs
// its own protection.
void ScriptedServer::SetResponder(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void ScriptedServer::SetDefaultResponse(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->default_response = std::move(response);
}

size_t ScriptedServer::pending_responses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

// Returns a copy, which stays valid while further requests are being recorded.
std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t ScriptedServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// `n` counts all requests since the start, not new ones: after two requests, pass 3 to wait for
// one more. Returns false if the limit passes first.
bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded_cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

int ScriptedServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// Affects only requests recorded before the call; later ones start from the new generation and
// hold until the next release. Holding mu keeps the connections in place while they are woken.
void ScriptedServer::ReleaseHeld() {
  std::lock_guard lock(impl_->mu);
  ++impl_->release_gen;
  for (const auto& c : impl_->conns) WakeEventFd(c->wake_fd);
}

void ScriptedServer::Stop() {
  std::vector<std::unique_ptr<ServerConn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Makes repeated calls harmless, such as an explicit Stop followed by the destructor's.
    if (impl_->stopping) return;
    impl_->stopping = true;
    if (impl_->wake_fd >= 0) WakeEventFd(impl_->wake_fd);
    for (const auto& c : impl_->conns) WakeEventFd(c->wake_fd);
  }
  // Joined without mu, which the accept loop needs in order to see `stopping`. Once it has ended,
  // no connection can be added, and the listening socket is no longer in use and can be closed.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  // Connections still in the backlog are refused rather than left waiting.
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  impl_->listen_fd = -1;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins below happen without mu, which the connection threads take to
    // check for the stop.
    conns.swap(impl_->conns);
  }
  // Each connection's destructor joins its thread, which has seen `stopping`.
  conns.clear();
}

}  // namespace tw::testing
