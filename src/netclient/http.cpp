#include "netclient/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/json_pieces.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "base/url.h"
#include "netclient/curl_library.h"
#include "netclient/tls_library.h"

namespace tw::netclient {

using internal::Curl;

const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

namespace {

constexpr Duration kDefaultDialTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultKeepAlive = std::chrono::seconds(30);
constexpr Duration kDefaultTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kPauseAbove = 4 << 20;   // unread body bytes that pause the transfer
constexpr size_t kResumeBelow = 1 << 20;  // ... and let it go on again
// A read prefix of the body buffer is dropped once it is at least this large
// and at least as large as the unread rest, so that the cost of moving the
// rest down is paid for by the bytes read since the last move.
constexpr size_t kCompactAbove = 64 << 10;
// A body longer than this (a long conversation's request) is handed to the
// socket half a megabyte at a time instead of curl's 64 KiB, so that sending it
// takes a few writes and waits for the peer to read rather than hundreds.
constexpr size_t kLargeUploadAbove = 1 << 20;
constexpr long kLargeUploadBuffer = 512 << 10;
constexpr int kMaxRedirects = 10;

// Headers that carry credentials: never sent on to another host.
constexpr std::string_view kCredentialHeaders[] = {
    "Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie",
    "Cookie2",       "X-Api-Key",           "Api-Key",          "X-Goog-Api-Key"};

// Loads OpenSSL and libcurl (once) and initialises them; the error says why
// they could not. OpenSSL comes first, without a clean-up at exit (see
// LoadTls), before libcurl's own initialisation reaches it.
Error GlobalInit() {
  TW_TRY(internal::LoadTls().error());
  return internal::LoadCurl().error();
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "Get", "Post": how the method leads an error message.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = ToLowerASCII(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The request URL for messages, without a password.
std::string ShownURL(std::string_view raw) {
  auto u = url::Parse(raw);
  return u.ok() ? u->Redacted() : std::string(raw);
}

std::string CanonicalAddr(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return ToLowerASCII(u.Hostname()) + ":" + port;
}

// A redirect keeps credential headers only to the same host or a subdomain of it.
bool SameOrSubdomain(const url::URL& initial, const url::URL& dest) {
  std::string i = CanonicalAddr(initial), d = CanonicalAddr(dest);
  if (i == d) return true;
  return d.size() > i.size() && d.ends_with(i) && d[d.size() - i.size() - 1] == '.';
}

// Resolves a Location value against the URL it came from.
Result<std::string> resolveLocation(const url::URL& base, std::string_view loc) {
  auto parsed = url::Parse(loc);
  if (parsed.ok() && !parsed->scheme.empty()) return parsed->String();
  std::string prefix = base.scheme + "://";
  if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
  std::string origin = prefix + base.host;
  if (loc.starts_with("/")) return origin + std::string(loc);
  if (loc.starts_with("?")) return origin + base.EscapedPath() + std::string(loc);
  std::string path = base.EscapedPath();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + dir + std::string(loc);
}

// The standard reason phrase (HTTP/2 heads carry none).
std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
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
    case 303:
      return "See Other";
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
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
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
    default:
      return "";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Header

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

namespace internal {

// One request in flight. Shared by its Response and, while it is in the
// multi handle, by the network thread.
struct Transfer {
  std::shared_ptr<TransportState> transport;  // keeps the network thread alive
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // The request body: held whole (curl reads it in place), or made as it
  // goes out by a reader of the source on the network thread.
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const BodySource> source;
  std::unique_ptr<BodySource::Reader> reader;
  uint64_t body_size = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string method;
  std::string shown_url;
  Context ctx;  // the request's context; body reads end with it

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  int status = 0;
  std::string status_text;
  std::string proto;
  Header header;
  bool head_done = false;
  std::string data;  // body bytes not yet read
  size_t data_pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool ctx_done = false;
  bool closed = false;  // Response::Close began: waiting reads fail
  bool removed = false;

  std::function<bool()> stop_ctx;  // unregisters the context callback

  // Tracing, touched only by the network thread's callbacks.
  std::shared_ptr<const ClientTrace> trace;
  bool opened_socket = false;  // a socket was opened since the last connection was obtained
  bool tls_started = false;    // the current new connection began its handshake
  std::string alpn;            // negotiated on the current new connection
  bool head_out = false;       // the request head of the current send went out
  bool request_out = false;    // ... and the whole request
  bool byte_in = false;        // the current send got a response byte
  size_t body_out = 0;         // body bytes of the current send written

  // A CONNECT through an HTTP proxy, seen by the debug callback on the
  // network thread; read once the transfer is done.
  bool in_connect = false;     // between the CONNECT request and the end of its answer
  std::string connect_target;  // "host:port" of the latest CONNECT
  std::string connect_status;  // its answer's status line without the version: "407 Proxy ..."

  // The address guard of a direct request (TransportOptions::vet_direct):
  // the addresses it may dial, the check of each socket, and the refusal
  // that ended it.
  bool guarded = false;
  std::vector<std::string> pinned;
  std::function<Error(std::string_view)> dial_check;
  Error refused;
  curl_slist* resolve_list = nullptr;

  ~Transfer() {
    if (easy) Curl().easy_cleanup(easy);
    if (header_list) Curl().slist_free_all(header_list);
    if (resolve_list) Curl().slist_free_all(resolve_list);
  }

  size_t Buffered() const { return data.size() - data_pos; }

  // Drops the bytes already read when they are worth it (see kCompactAbove).
  // With the pause above kPauseAbove this keeps the buffer within a small
  // multiple of that bound, however long the body and however slow the reader.
  void Compact() {
    if (data_pos == 0) return;
    if (data_pos == data.size()) {
      data.clear();
      data_pos = 0;
    } else if (data_pos >= kCompactAbove && data_pos >= Buffered()) {
      data.erase(0, data_pos);
      data_pos = 0;
    }
  }
};

// The network thread and its multi handle.
struct TransportState {
  TransportOptions opts;
  ProxySelector select;
  // The multi handle holds the pool of connections. Replaced only by the
  // network thread, and only while no transfer is in it (see Loop); other
  // threads use it under mu.
  CURLM* multi = nullptr;

  std::mutex mu;
  // Guarded by mu: work for the network thread.
  std::deque<std::shared_ptr<Transfer>> to_add;
  std::deque<std::shared_ptr<Transfer>> to_remove;
  std::deque<std::shared_ptr<Transfer>> to_resume;
  bool stopping = false;
  // Requests to close the idle connections: asked and handled so far.
  uint64_t idle_close_asked = 0;
  uint64_t idle_close_handled = 0;
  std::condition_variable idle_close_cv;

  std::thread worker;
  // The libraries, the multi handle and the network thread are set up by
  // the first request (Start), so that a program that builds its clients
  // but sends nothing (a chat waiting for its first prompt) maps neither
  // libcurl nor what it brings. Guarded by mu once set.
  bool started = false;
  Error start_error;

  // Loads the libraries and starts the network thread, once; every later
  // call returns the first one's error.
  Error Start() {
    std::lock_guard lock(mu);
    if (started) return start_error;
    started = true;
    start_error = GlobalInit();
    if (start_error) return start_error;
    multi = Curl().multi_init();
    if (!multi) {
      start_error = Error::New("netclient: cannot create a transport");
      return start_error;
    }
    worker = std::thread([this] { Loop(); });
    return start_error;
  }

  // Wakes the network thread. Never called with mu held.
  void Post() {
    std::lock_guard lock(mu);
    if (multi) Curl().multi_wakeup(multi);
  }

  void Loop() {
    // The transfers in the multi handle, owned here until removed.
    std::vector<std::shared_ptr<Transfer>> active;
    // The pool is retired (see Transport::CloseIdleConnections): new
    // transfers take fresh connections that are not pooled, and the multi
    // handle is replaced as soon as no transfer is left in it.
    bool retiring = false;
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> add, remove, resume;
      bool stop;
      uint64_t close_asked;
      bool close_now;
      {
        std::lock_guard lock(mu);
        add.swap(to_add);
        remove.swap(to_remove);
        resume.swap(to_resume);
        stop = stopping;
        close_asked = idle_close_asked;
        close_now = idle_close_handled < close_asked;
      }
      // A close asked before a transfer was queued is seen before that
      // transfer is added, so that the transfer cannot take an old connection.
      if (close_now) retiring = true;
      // This thread must never drop the last reference to a transfer: the
      // transfer may hold the last reference to this very state, whose
      // destructor joins this thread. So every local reference is let go
      // before a waiter is woken (waiters hold their own). Additions come
      // before removals: a transfer may be queued for both at once.
      for (auto& t : add) {
        if (retiring) {
          Curl().easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
          Curl().easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
        }
        Curl().multi_add_handle(multi, t->easy);
        active.push_back(std::move(t));
      }
      add.clear();
      for (auto& t : resume) {
        if (std::find(active.begin(), active.end(), t) != active.end()) Curl().easy_pause(t->easy, CURLPAUSE_CONT);
      }
      resume.clear();
      while (!remove.empty()) {
        std::shared_ptr<Transfer> t = std::move(remove.front());
        remove.pop_front();
        Remove(active, std::move(t));
      }
      if (stop) {
        while (!active.empty()) Remove(active, active.back());
        return;
      }
      if (retiring && active.empty()) retiring = !ReplacePool();
      if (close_now) {
        std::lock_guard lock(mu);
        idle_close_handled = close_asked;
        idle_close_cv.notify_all();
      }
      int running = 0;
      Curl().multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (auto& t : active) {
          if (t->easy != msg->easy_handle) continue;
          std::lock_guard lock(t->mu);
          t->done = true;
          t->result = msg->data.result;
          t->cv.notify_all();
        }
      }
      Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void Remove(std::vector<std::shared_ptr<Transfer>>& active, std::shared_ptr<Transfer> t) {
    auto it = std::find(active.begin(), active.end(), t);
    if (it != active.end()) {
      Curl().multi_remove_handle(multi, t->easy);
      active.erase(it);
    }
    if (t.use_count() == 1) return;  // nobody waits for it
    Transfer* raw = t.get();
    std::lock_guard lock(raw->mu);
    raw->removed = true;
    if (!raw->done) {
      raw->done = true;
      raw->result = CURLE_ABORTED_BY_CALLBACK;
    }
    t.reset();  // the waiter still holds one (see Loop)
    raw->cv.notify_all();
  }

  // Closes every pooled connection by replacing the multi handle; only
  // while no transfer is in it. False when no new handle could be made (the
  // old one stays).
  bool ReplacePool() {
    CURLM* fresh = Curl().multi_init();
    if (!fresh) return false;
    CURLM* old;
    {
      std::lock_guard lock(mu);
      old = multi;
      multi = fresh;
    }
    Curl().multi_cleanup(old);
    return true;
  }

  void CloseIdle() {
    uint64_t mine;
    {
      std::lock_guard lock(mu);
      // Before the first request there is no connection to close.
      if (stopping || !multi) return;
      mine = ++idle_close_asked;
    }
    Post();
    std::unique_lock lock(mu);
    idle_close_cv.wait(lock, [&] { return idle_close_handled >= mine || stopping; });
  }

  // Takes t out of the multi handle and waits until the network thread has
  // let go of it, so that no callback touches it any more.
  void RemoveAndWait(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu);
      to_remove.push_back(t);
    }
    Post();
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->removed; });
  }

  ~TransportState() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      idle_close_cv.notify_all();
    }
    Post();
    if (worker.joinable()) worker.join();
    if (multi) Curl().multi_cleanup(multi);
  }
};

}  // namespace internal

namespace {

using internal::Transfer;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx, or the final one).
    size_t sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    t->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    t->status_text = std::string(TrimSpace(rest));
    if (t->status_text.size() == 3) t->status_text += " " + StatusText(t->status);
    t->header = Header();
  } else if (line.empty()) {
    if (t->status >= 200 || t->status == 101) {
      t->head_done = true;
      t->cv.notify_all();
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->header.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

// The next bytes of a body source.
size_t OnUpload(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->reader) t->reader = t->source->NewReader();
  return t->reader->Read(data, size * n);
}

// A resend (a redirect, a fresh connection for a dead pooled one) reads the
// body again from where curl asks, the start as a rule.
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->body_size) return CURL_SEEKFUNC_FAIL;
  if (!t->reader) t->reader = t->source->NewReader();
  t->reader->Seek(static_cast<uint64_t>(offset));
  return CURL_SEEKFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->Buffered() > kPauseAbove) {
    t->paused = true;
    t->cv.notify_all();
    return CURL_WRITEFUNC_PAUSE;  // delivered again after the reader resumes us
  }
  t->Compact();
  t->data.append(data, len);
  t->cv.notify_all();
  return len;
}

// The system error behind a failed read or write, from curl or, failing
// that, from the words of its message.
int OsErrno(CURL* easy, std::string_view why) {
  long os = 0;
  if (easy != nullptr && Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os) == CURLE_OK && os != 0) {
    return static_cast<int>(os);
  }
  if (ContainsFold(why, "connection reset")) return ECONNRESET;
  if (ContainsFold(why, "broken pipe")) return EPIPE;
  if (ContainsFold(why, "connection refused")) return ECONNREFUSED;
  if (ContainsFold(why, "software caused connection abort")) return ECONNABORTED;
  return 0;
}

// The HTTP/2 error code that curl names as "(err N)" in its message.
int HTTP2Code(std::string_view why) {
  size_t at = why.rfind("(err ");
  if (at == std::string_view::npos) return -1;
  int code = 0;
  size_t i = at + 5;
  if (i >= why.size() || !std::isdigit(static_cast<unsigned char>(why[i]))) return -1;
  for (; i < why.size() && std::isdigit(static_cast<unsigned char>(why[i])); ++i) code = code * 10 + (why[i] - '0');
  return code;
}

Error TransferError(const Transfer& t, CURLcode code) {
  if (t.refused) return Errorf("%s %q: %w", OpName(t.method), t.shown_url, t.refused);
  if (!t.connect_status.empty() && !t.connect_status.starts_with("2")) {
    // The proxy refused the tunnel: told as the stream dialer tells it, with
    // the proxy's own status line (curl's text has only the code). Not a
    // failed network operation, so nobody retries it.
    return Error::Typed(ProxyConnectError{t.connect_target, t.connect_status},
                        Sprintf("%s %q: netclient: proxy CONNECT to %s failed: %s", OpName(t.method), t.shown_url,
                                t.connect_target, t.connect_status));
  }
  std::string why = t.errbuf[0] ? std::string(TrimSpace(t.errbuf)) : Curl().easy_strerror(code);
  std::string message = Sprintf("%s %q: %s", OpName(t.method), t.shown_url, why);
  OpError op;
  std::vector<Error> causes;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      op.op = "lookup";
      break;
    case CURLE_COULDNT_CONNECT:
      op.op = "dial";
      op.os_errno = OsErrno(t.easy, why);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      op.op = "read";
      op.timeout = true;
      break;
    case CURLE_SEND_ERROR:
      op.op = "write";
      op.os_errno = OsErrno(t.easy, why);
      break;
    case CURLE_RECV_ERROR:
      op.op = "read";
      op.os_errno = OsErrno(t.easy, why);
      break;
    case CURLE_GOT_NOTHING:
      op.op = "read";
      causes.push_back(kErrEOF);
      break;
    case CURLE_PARTIAL_FILE:
      op.op = "read";
      causes.push_back(kErrUnexpectedEOF);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake that broke off. A peer that fails verification is no
      // network failure: it stays a plain error, so that nobody retries it.
      op.op = "tls";
      break;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      op.op = "http2";
      op.http2_code = HTTP2Code(why);
      break;
    default:
      return Error::New(std::move(message));
  }
  if (op.os_errno != 0) causes.push_back(ErrnoError(op.op, "", op.os_errno));
  return Error::Typed(op, std::move(message), std::move(causes));
}

// ---------------------------------------------------------------------------
// Tracing callbacks (network thread).

// The IP of a socket address, without port or brackets.
std::string SocketIP(const curl_sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, host, sizeof host);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, host, sizeof host);
  }
  return host;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->guarded) {
    const std::string ip = SocketIP(addr);
    if (std::find(t->pinned.begin(), t->pinned.end(), ip) == t->pinned.end()) {
      t->refused = Errorf("refusing to dial %s: not a vetted address of the host", ip);
      return CURL_SOCKET_BAD;
    }
    if (t->dial_check) {
      if (Error err = t->dial_check(ip)) {
        t->refused = err;
        return CURL_SOCKET_BAD;
      }
    }
    t->refused = Error();
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  t->opened_socket = true;
  t->tls_started = false;
  t->alpn.clear();
  if (t->trace && t->trace->connect_start) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    std::string address;
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
      address = std::string(host) + ":" + std::to_string(port);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
      address = "[" + std::string(host) + "]:" + std::to_string(port);
    }
    t->trace->connect_start(addr->socktype == SOCK_DGRAM ? "udp" : "tcp", address);
  }
  return fd;
}

int OnPrereq(void* user, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(user);
  ConnInfo info;
  info.reused = !t->opened_socket;
  std::string_view ip(primary_ip ? primary_ip : "");
  info.remote_address = (ip.find(':') != std::string_view::npos ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" +
                        std::to_string(primary_port);
  if (!info.reused) info.alpn = t->alpn;
  t->opened_socket = false;
  t->head_out = false;
  t->request_out = false;
  t->byte_in = false;
  t->body_out = 0;
  if (t->trace && t->trace->got_conn) t->trace->got_conn(info);
  return CURL_PREREQFUNC_OK;
}

void MarkRequestOut(Transfer* t) {
  if (t->request_out || !t->head_out || t->body_out < t->body_size) return;
  t->request_out = true;
  if (t->trace && t->trace->wrote_request) t->trace->wrote_request();
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT && text.starts_with("CONNECT ")) {
    // A tunnel's CONNECT to a proxy is not the request itself.
    text.remove_prefix(8);
    t->in_connect = true;
    t->connect_target = std::string(text.substr(0, text.find(' ')));
    t->connect_status.clear();
    return 0;
  }
  if (type == CURLINFO_HEADER_IN && t->in_connect) {
    std::string_view line = TrimSpace(text);
    if (line.empty()) {
      t->in_connect = false;
    } else if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      t->connect_status = std::string(sp == std::string_view::npos ? line : TrimSpace(line.substr(sp + 1)));
    }
    return 0;
  }
  switch (type) {
    case CURLINFO_HEADER_OUT:
      t->head_out = true;
      t->request_out = false;
      t->byte_in = false;
      t->body_out = 0;
      if (t->trace && t->trace->wrote_headers) t->trace->wrote_headers();
      MarkRequestOut(t);
      break;
    case CURLINFO_DATA_OUT:
      t->body_out += size;
      MarkRequestOut(t);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      if (t->head_out && !t->byte_in) {
        t->byte_in = true;
        if (t->trace && t->trace->got_first_response_byte) t->trace->got_first_response_byte();
      }
      break;
    default:
      break;
  }
  return 0;
}

int OnResolverStart(void*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->trace && t->trace->dns_start) t->trace->dns_start();
  return 0;
}

void OnTLSInfo(const SSL* ssl, int where, int) {
  const internal::TlsLibrary& tls = internal::Tls();
  auto* t = static_cast<Transfer*>(tls.ctx_get_ex_data(tls.get_ssl_ctx(ssl), 0));
  if (t == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !t->tls_started) {
    // Only the first handshake of a connection: TLS 1.3 reports its
    // post-handshake messages the same way.
    t->tls_started = true;
    if (t->trace && t->trace->tls_handshake_start) t->trace->tls_handshake_start();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && t->tls_started && t->alpn.empty()) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    tls.get0_alpn_selected(ssl, &proto, &len);
    t->alpn = proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
    if (t->trace && t->trace->tls_handshake_done) t->trace->tls_handshake_done(t->alpn);
  }
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const internal::TlsLibrary& tls = internal::Tls();
  tls.ctx_set_ex_data(ctx, 0, user);
  tls.ctx_set_info_callback(ctx, OnTLSInfo);
  return CURLE_OK;
}

// The proxy as curl takes it: without credentials (those go separately),
// SOCKS5 always resolving names at the proxy.
std::string CurlProxy(const url::URL& proxy) {
  std::string scheme = ToLowerASCII(proxy.scheme);
  if (scheme == "socks5") scheme = "socks5h";
  return scheme + "://" + proxy.host;
}

}  // namespace

// ---------------------------------------------------------------------------
// Response

Response::Response() = default;
Response::~Response() {
  Close();
}

Response::Response(Response&& other) noexcept
    : status(other.status),
      status_text(std::move(other.status_text)),
      proto(std::move(other.proto)),
      header(std::move(other.header)),
      url(std::move(other.url)) {
  std::lock_guard lock(other.mu_);
  transfer_ = std::move(other.transfer_);
  on_close_ = std::move(other.on_close_);
  closed_ = std::move(other.closed_);
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Close();
    status = other.status;
    status_text = std::move(other.status_text);
    proto = std::move(other.proto);
    header = std::move(other.header);
    url = std::move(other.url);
    std::scoped_lock lock(mu_, other.mu_);
    transfer_ = std::move(other.transfer_);
    on_close_ = std::move(other.on_close_);
    closed_ = std::move(other.closed_);
  }
  return *this;
}

std::shared_ptr<Transfer> Response::Current() const {
  std::lock_guard lock(mu_);
  return transfer_;
}

namespace {
Error ClosedError(const Transfer& t) {
  return Errorf("%s %q: read on closed response body", OpName(t.method), t.shown_url);
}
}  // namespace

Result<size_t> Response::Read(char* buf, size_t n) {
  // Our own reference: a Close from another thread drops the response's.
  std::shared_ptr<Transfer> tp;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_;
    tp = transfer_;
  }
  if (!tp) return size_t{0};
  Transfer& t = *tp;
  size_t take = 0;
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return t.closed || t.Buffered() > 0 || t.done || t.ctx_done; });
  if (t.closed) return ClosedError(t);
  if (t.Buffered() > 0) {
    take = std::min(n, t.Buffered());
    std::memcpy(buf, t.data.data() + t.data_pos, take);
    t.data_pos += take;
    if (t.paused && t.Buffered() < kResumeBelow) {
      t.paused = false;
      // Queued while the transfer cannot be closed (Close marks it closed
      // under t.mu first), so the network thread handles the resume before
      // the removal and never holds the last reference.
      {
        std::lock_guard state_lock(t.transport->mu);
        t.transport->to_resume.push_back(tp);
      }
      t.transport->Post();
    }
  } else if (t.ctx_done && !t.done) {
    lock.unlock();
    return Errorf("%s %q: %w", OpName(t.method), t.shown_url, t.ctx.Err());
  } else if (t.result != CURLE_OK) {
    return TransferError(t, t.result);
  }
  return take;
}

namespace internal {

namespace {
BodyBuffer BufferOf(const Transfer& t) {
  return BodyBuffer{
      .unread = t.Buffered(), .size = t.data.size(), .capacity = t.data.capacity(), .paused = t.paused, .done = t.done};
}
}  // namespace

BodyBuffer BodyBufferOf(const Response& resp) {
  std::shared_ptr<Transfer> t = resp.Current();
  if (!t) return BodyBuffer{.done = true};
  std::lock_guard lock(t->mu);
  return BufferOf(*t);
}

BodyBuffer WaitBodyStalled(const Response& resp) {
  std::shared_ptr<Transfer> t = resp.Current();
  if (!t) return BodyBuffer{.done = true};
  std::unique_lock lock(t->mu);
  t->cv.wait_for(lock, std::chrono::seconds(30), [&] { return t->paused || t->done || t->ctx_done; });
  return BufferOf(*t);
}

}  // namespace internal

Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    TW_ASSIGN_OR_RETURN(size_t got, Read(buf, std::min(sizeof buf, limit - out.size())));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

void Response::Close() {
  std::shared_ptr<Transfer> t;
  std::function<void()> on_close;
  {
    // Exactly one caller takes them, whichever thread it is on.
    std::lock_guard lock(mu_);
    t = std::move(transfer_);
    on_close = std::move(on_close_);
    on_close_ = nullptr;
    if (t) closed_ = ClosedError(*t);
  }
  if (t) {
    {
      std::lock_guard lock(t->mu);
      t->closed = true;
      t->cv.notify_all();
    }
    if (t->stop_ctx) t->stop_ctx();
    t->transport->RemoveAndWait(t);
  }
  if (on_close) on_close();
}

// ---------------------------------------------------------------------------
// Transport

Transport::~Transport() = default;

void Transport::CloseIdleConnections() {
  state_->CloseIdle();
}

Result<Response> Transport::RoundTrip(const Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : ToUpperASCII(req.method);
  auto parsed = url::Parse(req.url);
  if (!parsed.ok()) return Errorf("%s %q: %w", OpName(method), req.url, parsed.error());
  const url::URL& u = *parsed;
  std::string shown = u.Redacted();
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("%s %q: unsupported protocol scheme %q", OpName(method), shown, u.scheme);
  }
  if (u.host.empty()) return Errorf("%s %q: no Host in request URL", OpName(method), shown);
  if (Error e = ctx.Err()) return Errorf("%s %q: %w", OpName(method), shown, e);

  std::optional<url::URL> proxy;
  if (state_->select) {
    auto chosen = state_->select(u);
    if (!chosen.ok()) return Errorf("%s %q: %w", OpName(method), shown, chosen.error());
    proxy = *chosen;
  }

  if (Error e = state_->Start()) return Errorf("%s %q: %w", OpName(method), shown, e);
  auto t = std::make_shared<Transfer>();
  t->transport = state_;
  t->method = method;
  t->shown_url = shown;
  // A shared body or a body source is taken as it is; a plain body is
  // copied once, since the request may be used again (a redirect resends it).
  if (req.body_source) {
    t->source = req.body_source;
    t->body_size = t->source->Size();
  } else {
    t->body = req.shared_body ? req.shared_body : std::make_shared<const std::string>(req.body);
    t->body_size = t->body->size();
  }
  t->easy = Curl().easy_init();
  if (!t->easy) return Errorf("%s %q: cannot create a transfer", OpName(method), shown);
  CURL* e = t->easy;
  const TransportOptions& o = state_->opts;

  Curl().easy_setopt(e, CURLOPT_URL, u.String().c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  Curl().easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Sockets are opened here so that they never leak into child processes.
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  if (req.fresh_connection) Curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // The debug callback sees the CONNECT exchange of a tunnel through an
  // HTTP(S) proxy, whose status line a refusal reports.
  const bool http_proxy = proxy && (EqualFoldASCII(proxy->scheme, "http") || EqualFoldASCII(proxy->scheme, "https"));
  bool tunnel = http_proxy && (u.scheme == "https" || o.tunnel_all);
  if (http_proxy && o.tunnel_all) Curl().easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy && o.vet_proxied) {
    if (Error err = o.vet_proxied(ctx, u.Hostname())) return Errorf("%s %q: %w", OpName(method), shown, err);
  }
  if (!proxy && o.vet_direct) {
    // The guard of a direct request: only vetted addresses, pinned.
    auto addrs = o.vet_direct(ctx, u.Hostname());
    if (!addrs.ok()) return Errorf("%s %q: %w", OpName(method), shown, addrs.error());
    t->guarded = true;
    t->pinned = *addrs;
    t->dial_check = o.dial_check;
    std::string port = u.Port().empty() ? (u.scheme == "https" ? "443" : "80") : u.Port();
    std::string entry = u.Hostname() + ":" + port + ":";
    for (size_t i = 0; i < t->pinned.size(); ++i) {
      if (i > 0) entry += ",";
      entry += t->pinned[i].find(':') != std::string::npos ? "[" + t->pinned[i] + "]" : t->pinned[i];
    }
    if (u.Hostname().find(':') == std::string::npos) {
      t->resolve_list = Curl().slist_append(nullptr, entry.c_str());
      Curl().easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    }
    Curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.trace || tunnel) {
    Curl().easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
    Curl().easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
    Curl().easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
  if (req.trace) {
    t->trace = req.trace;
    Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    Curl().easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    Curl().easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
    Curl().easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t.get());
    if (u.scheme == "https") {
      Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    }
  }
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies come only from the selection: "" means direct, whatever the
  // environment says, and curl's own no-proxy reading is switched off.
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy ? CurlProxy(*proxy).c_str() : "");
  Curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  if (proxy && proxy->user) {
    Curl().easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user->username.c_str());
    Curl().easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->user->password.value_or("").c_str());
  }
  // Peers are always verified (curl's default, stated here so that it is
  // never lost); like the platform, SSL_CERT_FILE / SSL_CERT_DIR replace the
  // system trust store when set.
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    Curl().easy_setopt(e, CURLOPT_CAINFO, f);
    Curl().easy_setopt(e, CURLOPT_PROXY_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    Curl().easy_setopt(e, CURLOPT_CAPATH, d);
    Curl().easy_setopt(e, CURLOPT_PROXY_CAPATH, d);
  }
  Duration dial = o.dial_timeout > Duration::zero() ? o.dial_timeout : kDefaultDialTimeout;
  Duration tls = o.tls_handshake_timeout > Duration::zero() ? o.tls_handshake_timeout : kDefaultTLSHandshakeTimeout;
  Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(dial + tls));
  Duration keep = o.keep_alive > Duration::zero() ? o.keep_alive : kDefaultKeepAlive;
  long keep_secs = std::max(1L, Millis(keep) / 1000);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep_secs);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep_secs);
  if (o.force_ipv4) Curl().easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);

  if (method == "GET") {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (t->source) {
    // Sent with its length (no chunked framing), read as curl sends it.
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, OnUpload);
    Curl().easy_setopt(e, CURLOPT_READDATA, t.get());
    Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, OnUploadSeek);
    Curl().easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_size));
    if (t->body_size > kLargeUploadAbove) Curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    if (method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!t->body->empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    if (method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  bool has_content_type = false;
  for (const auto& [k, v] : req.header.Entries()) {
    // CR and LF would split the header into others.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return Errorf("%s %q: invalid header field %q", OpName(method), shown, k);
    }
    has_content_type |= EqualFoldASCII(k, "Content-Type");
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->header_list = Curl().slist_append(t->header_list, line.c_str());
  }
  // curl would add these on its own.
  t->header_list = Curl().slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = Curl().slist_append(t->header_list, "Content-Type:");
  if (!req.header.Has("Accept")) t->header_list = Curl().slist_append(t->header_list, "Accept:");
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  std::weak_ptr<Transfer> weak = t;
  t->ctx = ctx;
  t->stop_ctx = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->ctx_done = true;
      s->cv.notify_all();
    }
  });

  {
    std::lock_guard lock(state_->mu);
    state_->to_add.push_back(t);
  }
  state_->Post();

  std::optional<MonoTime> head_deadline;
  if (o.response_header_timeout > Duration::zero()) {
    head_deadline = std::chrono::steady_clock::now() + o.response_header_timeout;
  }
  Error failure;
  {
    std::unique_lock lock(t->mu);
    auto ready = [&] { return t->head_done || t->done || t->ctx_done; };
    if (head_deadline) {
      if (!t->cv.wait_until(lock, *head_deadline, ready)) {
        failure = Errorf("%s %q: timeout awaiting response headers", OpName(method), shown);
      }
    } else {
      t->cv.wait(lock, ready);
    }
    if (!failure) {
      if (t->ctx_done && !t->head_done) {
        failure = Errorf("%s %q: %w", OpName(method), shown, ctx.Err());
      } else if (!t->head_done) {
        failure = TransferError(*t, t->result);
      }
    }
  }
  if (failure) {
    if (t->stop_ctx) t->stop_ctx();
    state_->RemoveAndWait(t);
    return failure;
  }

  Response resp;
  {
    std::lock_guard lock(t->mu);
    resp.status = t->status;
    resp.status_text = t->status_text;
    resp.proto = t->proto;
    resp.header = t->header;
  }
  resp.url = u.String();
  resp.transfer_ = t;
  return resp;
}

// ---------------------------------------------------------------------------
// Client

Result<Response> Client::Do(const Context& ctx, Request req) const {
  std::shared_ptr<Transport> transport = transport_ ? transport_ : DefaultClient().transport();
  if (!transport) return Errorf("%s %q: netclient: no transport", OpName(req.method), ShownURL(req.url));
  Context c = ctx;
  std::function<void()> cancel;
  if (timeout_ > Duration::zero()) std::tie(c, cancel) = tw::WithTimeout(ctx, timeout_);
  auto fail = [&](Error e) -> Error {
    if (cancel) cancel();
    return e;
  };

  auto initial = url::Parse(req.url);
  if (!initial.ok()) return fail(Errorf("%s %q: %w", OpName(req.method), req.url, initial.error()));
  for (int redirects = 0;; ++redirects) {
    auto resp = transport->RoundTrip(c, req);
    if (!resp.ok()) return fail(resp.error());
    int st = resp->status;
    std::string location = resp->header.Get("Location");
    bool redirect =
        follow_redirects_ && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.empty();
    if (!redirect) {
      resp->on_close_ = cancel;
      return resp;
    }
    resp->Close();
    if (!redirect_check_ && redirects + 1 > kMaxRedirects) {
      return fail(Errorf("%s %q: stopped after %d redirects", OpName(req.method), ShownURL(req.url), kMaxRedirects));
    }
    auto current = url::Parse(req.url);
    auto next = current.ok() ? resolveLocation(*current, location) : Result<std::string>(current.error());
    if (!next.ok())
      return fail(Errorf("%s %q: failed to parse Location header %q: %w", OpName(req.method), ShownURL(req.url),
                         location, next.error()));
    auto dest = url::Parse(*next);
    if (!dest.ok())
      return fail(Errorf("%s %q: failed to parse Location header %q: %w", OpName(req.method), ShownURL(req.url),
                         location, dest.error()));
    if (redirect_check_ && *redirect_check_) {
      if (Error refused = (*redirect_check_)(*dest, redirects + 1)) {
        return fail(Errorf("%s %q: %w", OpName(req.method), ShownURL(req.url), refused));
      }
    }
    std::string method = ToUpperASCII(req.method.empty() ? "GET" : req.method);
    if (st == 301 || st == 302 || st == 303) {
      // As browsers do: the body is not sent again, and methods other than
      // GET and HEAD become GET.
      if (method != "GET" && method != "HEAD") method = "GET";
      req.body.clear();
      req.shared_body.reset();
      req.body_source.reset();
    }
    req.method = method;
    if (!SameOrSubdomain(*initial, *dest)) {
      for (std::string_view h : kCredentialHeaders) req.header.Del(h);
    }
    req.url = *next;
  }
}

namespace {

class PiecedTextBody final : public BodySource {
 public:
  PiecedTextBody(json::PiecedText text, std::shared_ptr<const void> keep)
      : text_(std::move(text)), keep_(std::move(keep)) {}
  uint64_t Size() const override { return text_.size(); }
  std::unique_ptr<Reader> NewReader() const override { return std::make_unique<PiecesReader>(text_); }

 private:
  class PiecesReader final : public Reader {
   public:
    explicit PiecesReader(const json::PiecedText& text) : r_(text) {}
    size_t Read(char* buf, size_t n) override { return r_.Read(buf, n); }
    void Seek(uint64_t offset) override { r_.Seek(static_cast<size_t>(offset)); }

   private:
    json::PiecedText::Reader r_;
  };

  json::PiecedText text_;
  std::shared_ptr<const void> keep_;
};

}  // namespace

std::shared_ptr<const BodySource> PiecedBody(json::PiecedText text, std::shared_ptr<const void> keep) {
  return std::make_shared<const PiecedTextBody>(std::move(text), std::move(keep));
}

void Client::CloseIdleConnections() const {
  std::shared_ptr<Transport> transport = transport_ ? transport_ : DefaultClient().transport();
  if (transport) transport->CloseIdleConnections();
}

Result<std::string> ResolveLocation(const url::URL& base, std::string_view location) {
  return resolveLocation(base, location);
}

Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& opts, const ProxySpec& proxy_spec) {
  TW_ASSIGN_OR_RETURN(ProxySelector select, ProxyFunc(proxy_spec));
  auto state = std::make_shared<internal::TransportState>();
  state->opts = opts;
  state->select = std::move(select);
  return std::shared_ptr<Transport>(new Transport(std::move(state)));
}

std::shared_ptr<Transport> Transport::Derive(const std::function<void(TransportOptions&)>& change) const {
  auto state = std::make_shared<internal::TransportState>();
  state->opts = state_->opts;
  state->select = state_->select;
  if (change) change(state->opts);
  return std::shared_ptr<Transport>(new Transport(std::move(state)));
}

Result<Client> NewHTTPClient(const TransportOptions& opts, const ProxySpec& proxy_spec) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transport> transport, NewTransport(opts, proxy_spec));
  return Client(std::move(transport));
}

namespace {
std::mutex g_default_mu;
Client* g_default = nullptr;  // guarded by g_default_mu; never freed
}  // namespace

Client DefaultClient() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    auto made = NewHTTPClient({}, ProxySpec{.mode = "auto"});
    g_default = new Client(made.ok() ? *made : Client());
  }
  return *g_default;
}

void SetDefaultClient(Client client) {
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    g_default = new Client(std::move(client));
  } else {
    *g_default = std::move(client);
  }
}

// How many idle threads the background load starts before it maps the
// libraries: a run's start has up to four tasks at a time on threads of the
// process while they load, and two more leave a margin (one never taken
// ends after its linger, or with the process).
constexpr int kThreadsForTheLoad = 6;

void PreloadInBackground() {
  // The digests' library comes first, here: the caller needs it within
  // milliseconds (workspace and session names), and every library lookup
  // waits while another thread's load holds the loader's lock.
  (void)Sha256({});
  // The thread starts with the caller's signal mask, and it may stay on as
  // an idle thread of the process: it must never be the one that receives a
  // SIGINT or SIGTERM meant for the program's own handling, which the
  // program may set up only after this call. Only the signals of a fault
  // stay open.
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    GoProcessThread([] {
      // Mapping the libraries holds the loader's lock, which every thread
      // start takes: the threads that the command's start hands its work
      // to meanwhile start first, and wait for that work.
      StartIdleProcessThreads(kThreadsForTheLoad);
      // libcurl is mapped before OpenSSL is initialised, so the locked part
      // of the load starts at once.
      internal::MapCurl();
      (void)GlobalInit();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first request loads them itself.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace tw::netclient
