#pragma once

// Conn: the line connection of the editor-facing server. JSON-RPC 2.0 with
// exactly one JSON message per line in both directions, over two
// descriptors (the program's standard input and output). The editor sends
// requests and notifications and answers the server's own requests
// (permissions, files, terminals, MCP interactions).
//
//   acp::Conn conn(in_fd, out_fd);
//   conn.HandleRequest("initialize", [](const Context& ctx, std::string_view params) -> Result<acp::Reply> {...});
//   reading thread:  Error end = conn.Serve(ctx);     // empty at end of input
//   any handler:     Result<std::string> r = conn.Request(ctx, "fs/read_text_file", params);
//
// Threads: Serve reads and dispatches on the calling thread; every request,
// and every notification that has a handler, runs on a task of its own
// (there is no bound, so a cancel is served while prompts block). Writes
// are serialised by one lock, so lines never interleave. Serve returns only
// after every handler task has finished and every outgoing request still
// waiting has ended with "acp: connection closed".
//
// The connection does not own the descriptors and never changes their
// flags; the reader waits in poll(2) together with the end of Serve's
// context. SIGPIPE is ignored from the first connection on, so a write to
// an editor that is gone fails with EPIPE.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/lock_rank.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::acp {

// The size of the read buffer: 64 KiB.
inline constexpr size_t kReadBufferBytes = 65536;
// The largest message received, line terminator included: 32 MiB.
inline constexpr size_t kMaxMessageBytes = 33554432;

// JSON-RPC error codes the server answers with.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternalError = -32603;

// "acp: message exceeds size limit": Serve's end after an oversized line.
extern const Error kErrMessageTooLarge;
// "acp: connection closed": an outgoing request that can no longer be answered.
extern const Error kErrConnectionClosed;

// The payload by which a handler chooses its error code; the error's text
// is the message alone. An error that wraps one carries its code.
struct RPCError {
  int64_t code = 0;
  std::string message;
};
Error NewRPCError(int64_t code, std::string message);
// The code of the first RPCError in err's chain, else -32603.
int64_t ErrorCode(const Error& err);

// What a request handler answers: the encoded result (empty: null), or the
// error of encoding it, and a hook run on the handler's task once the
// response line is written (dropped when the write fails).
struct Reply {
  std::string json;
  Error marshal_err;
  std::function<void()> after;

  // The value encoded with HTML escaping off.
  template <class T>
  static Reply Of(const T& value, std::function<void()> after = {}) {
    Reply r;
    json::WriteOptions o;
    o.escape_html = false;
    Result<std::string> text = json::Marshal(value, o);
    if (text.ok()) {
      r.json = std::move(*text);
    } else {
      r.marshal_err = text.error();
    }
    r.after = std::move(after);
    return r;
  }
};

// A handler gets the connection's context (cancelled when the read loop
// ends) and the raw text of "params" (empty when the member is absent).
using RequestHandler = std::function<Result<Reply>(const Context& ctx, std::string_view params)>;
using NotificationHandler = std::function<void(const Context& ctx, std::string_view params)>;

// The two operations of the connection that the session parts use, so that
// they can be given the connection without its handler side.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Writes a notification with already-encoded params.
  virtual Error NotifyRaw(std::string_view method, std::string_view params_json) = 0;
  // Sends a request with already-encoded params and waits for its answer:
  // the raw result text, the client's error message, ctx's error or
  // kErrConnectionClosed.
  virtual Result<std::string> RequestRaw(const Context& ctx, std::string_view method, std::string_view params_json) = 0;
};

// Encodes value with HTML escaping off.
template <class T>
Result<std::string> EncodeParams(const T& value) {
  json::WriteOptions o;
  o.escape_html = false;
  return json::Marshal(value, o);
}

namespace internal {

// One received line decoded: the id's raw text (present whenever the
// member is, null included), the method, the raw params and, for a
// response, the raw result and the error's message.
struct Inbound {
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  bool has_error = false;
  std::string error_message;
};
// Fails for a line that is not a JSON object of that form (a batch array,
// a method that is not a string); null decodes as an empty message.
Result<Inbound> DecodeInbound(std::string_view line);

// The end of input: the reader's error that ends Serve without one.
extern const Error kErrEOF;

// Lines of a byte stream through a buffer of buffer_bytes: each without its
// line terminator and the blanks around it. read fills up to cap bytes and
// sets *got (0 at end of input).
class LineReader {
 public:
  using ReadFn = std::function<Error(char* buf, size_t cap, size_t* got)>;
  LineReader(ReadFn read, size_t buffer_bytes = kReadBufferBytes, size_t limit = kMaxMessageBytes);

  // The next line and the reader's error: kErrEOF at end of input (maybe
  // with a last line without a line feed), kErrMessageTooLarge as soon as
  // the line so far, line feed included, is over the limit, or read's
  // error.
  Error ReadLine(std::string& line);

 private:
  ReadFn read_;
  std::vector<char> buf_;
  size_t limit_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace internal

class Conn final : public Notifier {
 public:
  Conn(int in_fd, int out_fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registration, before Serve only.
  void HandleRequest(std::string method, RequestHandler handler);
  void HandleNotification(std::string method, NotificationHandler handler);

  // Runs the read loop until end of input (no error), a read error, an
  // oversized line (kErrMessageTooLarge) or the end of ctx (its error).
  // Call once.
  Error Serve(const Context& ctx);

  // Encodes params and writes a notification; an encoding error writes
  // nothing. Returns the write error.
  template <class T>
  Error Notify(std::string_view method, const T& params) {
    Result<std::string> text = EncodeParams(params);
    if (!text.ok()) return text.error();
    return NotifyRaw(method, *text);
  }
  // Encodes params, sends a request and waits for its answer.
  template <class T>
  Result<std::string> Request(const Context& ctx, std::string_view method, const T& params) {
    Result<std::string> text = EncodeParams(params);
    if (!text.ok()) return text.error();
    return RequestRaw(ctx, method, *text);
  }

  Error NotifyRaw(std::string_view method, std::string_view params_json) override;
  Result<std::string> RequestRaw(const Context& ctx, std::string_view method, std::string_view params_json) override;

 private:
  struct rpcResult {
    std::string result;
    Error err;
  };
  using replyQueue = Channel<rpcResult>;

  void dispatch(const Context& ctx, std::string_view line);
  void serveRequest(const Context& ctx, const std::string& id, const std::string& method, const std::string& params);
  void resolve(std::string_view id, std::string result, const Error& err);
  // Writes one message; empty parts are left out, an error is written when
  // error_code is not 0.
  Error write(std::string_view id, std::string_view method, std::string_view params, std::string_view result,
              int64_t error_code, std::string_view error_message);
  Error writeError(std::string_view id, int64_t code, std::string_view message);
  void shutdown();

  const int in_fd_;
  const int out_fd_;
  // Held while one message is written.
  Mutex wmu_{"acp.Conn.wmu", LockRank::kACPConnWrite};
  std::atomic<int64_t> next_id_{0};
  // Guards pending_ and closed_.
  Mutex pmu_{"acp.Conn.pmu", LockRank::kACPConnPending};
  std::map<int64_t, std::shared_ptr<replyQueue>> pending_;
  bool closed_ = false;
  // Filled before Serve, read without a lock while it runs.
  std::map<std::string, RequestHandler, std::less<>> req_h_;
  std::map<std::string, NotificationHandler, std::less<>> not_h_;
  WaitGroup wg_;
  std::once_flag close_once_;
};

}  // namespace tw::acp
