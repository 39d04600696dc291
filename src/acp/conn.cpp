/*
 * Carries newline-delimited JSON-RPC 2.0 in both directions over two descriptors it does not
 * close. Serve reads lines and passes them to dispatch, which runs handlers as tasks in wg_ and
 * gives replies straight to resolve. RequestRaw registers a queue in pending_ under a new id,
 * writes the request and waits; resolve or shutdown takes the queue out and fills it. pmu_ guards
 * pending_ and closed_, and wmu_ keeps written lines whole. Handlers must be registered before
 * Serve, since dispatch reads their maps without a lock.
 */
#include "acp/conn.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "proc/context_wake.h"

namespace tw::acp {

const Error kErrMessageTooLarge = Error::Sentinel("acp: message exceeds size limit");
const Error kErrConnectionClosed = Error::Sentinel("acp: connection closed");

namespace internal {

// Marks the end of input between LineReader and Serve; Serve turns it into a return without an
// error.
const Error kErrEOF = Error::Sentinel("EOF");

}  // namespace internal

namespace {

using internal::kErrEOF;

struct rpcErrorRecord {
  int64_t code = 0;
  std::string message;
  json::RawMessage data;
};
TW_JSON_FIELDS(rpcErrorRecord, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(data, "data", json::OmitEmpty));

// The form every received line is decoded into.
struct inbound {
  // Kept as raw JSON so that the reply can echo it exactly: a string id goes back with its quotes,
  // a number without.
  json::RawMessage id;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
  std::optional<rpcErrorRecord> error;
};
TW_JSON_FIELDS(inbound, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(method, "method"), TW_JSON_FIELD(params, "params"),
               TW_JSON_FIELD(result, "result"), TW_JSON_FIELD(error, "error"));

bool isTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A line of only spaces becomes empty, and Serve then skips it without an answer.
void trimLine(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  size_t b = 0;
  size_t e = line.size();
  while (b < e && isTrimByte(line[b])) ++b;
  while (e > b && isTrimByte(line[e - 1])) --e;
  if (b != 0 || e != line.size()) line = line.substr(b, e - b);
}

// Reads the input descriptor, waiting in poll(2) together with the end of
// the context.
class fdSource {
 public:
  fdSource(int fd, const Context& ctx) : fd_(fd), wake_(ctx) {}

  Error read(char* buf, size_t cap, size_t* got) {
    *got = 0;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      // With a wake descriptor poll may wait without limit. Without one it returns every 100 ms,
      // so that the check below still notices a cancelled context.
      const int r = ::poll(fds, wake_.fd() >= 0 ? 2 : 1, wake_.fd() >= 0 ? -1 : 100);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errorf("acp: read: %s", std::strerror(errno));
      }
      // Checked before the read, so once the context has ended, waiting input is left unread.
      if (wake_.Fired()) return Errorf("acp: read: %w", kErrCanceled);
      if (r == 0) continue;
      const ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Error();
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Errorf("acp: read: %s", std::strerror(errno));
    }
  }

 private:
  const int fd_;
  proc::ContextWakeFd wake_;
};

}  // namespace

namespace internal {

Result<Inbound> DecodeInbound(std::string_view line) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(line));
  inbound in;
  TW_TRY(json::UnmarshalValue(v, in));
  Inbound out;
  out.id = in.id.str();
  out.method = std::move(in.method);
  out.params = in.params.str();
  out.result = in.result.str();
  if (in.error) {
    out.has_error = true;
    out.error_message = std::move(in.error->message);
  }
  return out;
}

LineReader::LineReader(ReadFn read, size_t buffer_bytes, size_t limit)
    : read_(std::move(read)), buf_(buffer_bytes), limit_(limit) {}

// Bytes after a newline stay in the buffer between start_ and end_ for the next call. On an error
// the text gathered so far stays in line, so "abc" followed by end of input gives both "abc" and
// kErrEOF.
Error LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (start_ == end_) {
      start_ = 0;
      end_ = 0;
      size_t got = 0;
      Error err = read_(buf_.data(), buf_.size(), &got);
      if (!err && got == 0) err = kErrEOF;
      if (err) {
        trimLine(line);
        return err;
      }
      end_ = got;
    }
    const char* begin = buf_.data() + start_;
    const size_t avail = end_ - start_;
    const void* nl = std::memchr(begin, '\n', avail);
    // The newline is counted in, so that start_ moves past it. With "ab\ncd" buffered, 3 bytes are
    // taken and "cd" remains.
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
    line.append(begin, take);
    start_ += take;
    // Measured before trimming and with the newline: under a limit of 10, ten characters and a
    // newline make 11 and are refused.
    if (line.size() > limit_) return kErrMessageTooLarge;
    if (nl) {
      trimLine(line);
      return Error();
    }
  }
}

}  // namespace internal

Error NewRPCError(int64_t code, std::string message) {
  std::string text = message;
  return Error::Typed(RPCError{code, std::move(message)}, std::move(text));
}

// An error without an RPCError inside is reported as an internal error.
int64_t ErrorCode(const Error& err) {
  if (const RPCError* rpc = As<RPCError>(err)) return rpc->code;
  return kCodeInternalError;
}

Conn::Conn(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  // Without this, writing to a closed pipe or socket would end the process by a signal instead of
  // returning an error.
  proc::IgnoreSIGPIPE();
}

Conn::~Conn() {
  // Running tasks use this object, so it must outlive them.
  wg_.Wait();
}

void Conn::HandleRequest(std::string method, RequestHandler handler) {
  req_h_.insert_or_assign(std::move(method), std::move(handler));
}

void Conn::HandleNotification(std::string method, NotificationHandler handler) {
  not_h_.insert_or_assign(std::move(method), std::move(handler));
}

Error Conn::Serve(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  Error stop;
  {
    fdSource source(in_fd_, ctx);
    internal::LineReader reader([&source](char* buf, size_t cap, size_t* got) { return source.read(buf, cap, got); });
    std::string line;
    for (;;) {
      Error err = reader.ReadLine(line);
      // A last line without a newline is still dispatched, although it arrives together with the
      // end of input. A line over the limit is not, and it ends the loop.
      if (!line.empty() && !Is(err, kErrMessageTooLarge)) dispatch(ctx, line);
      if (err) {
        if (!Is(err, kErrEOF)) stop = Is(err, kErrCanceled) && ctx.Err() ? ctx.Err() : err;
        break;
      }
      if (Error done = ctx.Err()) {
        stop = done;
        break;
      }
    }
  }
  // Cancelled first, so that handlers which watch the context can finish before the tasks are
  // joined.
  cancel();
  // Outgoing requests still waiting end first, so that no handler waits on
  // a reply that can no longer come while the tasks are joined.
  shutdown();
  wg_.Wait();
  return stop;
}

void Conn::dispatch(const Context& ctx, std::string_view line) {
  Result<internal::Inbound> decoded = internal::DecodeInbound(line);
  if (!decoded.ok()) {
    writeError("null", kCodeParseError, "parse error");
    return;
  }
  internal::Inbound& in = *decoded;
  const bool has_id = !in.id.empty();
  const bool has_method = !in.method.empty();
  if (has_method && has_id) {
    // The task outlives the decoded line, so it takes its own id, method and params.
    wg_.Go([this, ctx, id = std::move(in.id), method = std::move(in.method), params = std::move(in.params)] {
      serveRequest(ctx, id, method, params);
    });
    return;
  }
  if (has_method) {
    auto it = not_h_.find(in.method);
    // A notification has no id to answer to, so an unknown one is dropped silently.
    if (it == not_h_.end()) return;
    const NotificationHandler* handler = &it->second;
    wg_.Go([ctx, handler, params = std::move(in.params)] { (*handler)(ctx, params); });
    return;
  }
  if (has_id) {
    resolve(in.id, std::move(in.result), in.has_error ? Error::New(in.error_message) : Error());
    return;
  }
  writeError("null", kCodeInvalidRequest, "invalid request");
}

void Conn::serveRequest(const Context& ctx, const std::string& id, const std::string& method,
                        const std::string& params) {
  auto it = req_h_.find(method);
  if (it == req_h_.end()) {
    writeError(id, kCodeMethodNotFound, "method not found: " + method);
    return;
  }
  Result<Reply> reply = it->second(ctx, params);
  if (!reply.ok()) {
    writeError(id, ErrorCode(reply.error()), reply.error().Message());
    return;
  }
  if (reply->marshal_err) {
    writeError(id, kCodeInternalError, "marshal result: " + reply->marshal_err.Message());
    return;
  }
  // write leaves out an empty result, so an empty reply is sent as null; otherwise the line would
  // have neither result nor error.
  const std::string_view result = reply->json.empty() ? std::string_view("null") : std::string_view(reply->json);
  // The after step runs only once the reply has been written, so whatever it sends follows the
  // reply. A failed write skips it.
  if (write(id, {}, {}, result, 0, {})) return;
  if (reply->after) reply->after();
}

void Conn::resolve(std::string_view id, std::string result, const Error& err) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Only a whole decimal number can match one of our ids: 7 does, "7" in quotes or 7.0 does not,
  // and such a reply is dropped.
  if (ec != std::errc() || end != id.data() + id.size()) return;
  std::shared_ptr<replyQueue> queue;
  {
    std::lock_guard<Mutex> l(pmu_);
    auto it = pending_.find(n);
    if (it == pending_.end()) return;
    queue = std::move(it->second);
    // Removing the entry lets only the first reply through; a second one with the same id finds
    // nothing.
    pending_.erase(it);
  }
  queue->TrySend(rpcResult{std::move(result), err});
}

Error Conn::NotifyRaw(std::string_view method, std::string_view params_json) {
  return write({}, method, params_json, {}, 0, {});
}

Result<std::string> Conn::RequestRaw(const Context& ctx, std::string_view method, std::string_view params_json) {
  const int64_t id = next_id_.fetch_add(1) + 1;
  auto queue = std::make_shared<replyQueue>(1);
  bool closed = false;
  {
    std::lock_guard<Mutex> l(pmu_);
    closed = closed_;
    // Registered before the write, since the reply may be read before write returns.
    if (!closed) pending_.emplace(id, queue);
  }
  const auto forget = [&] {
    std::lock_guard<Mutex> l(pmu_);
    pending_.erase(id);
  };
  char id_text[24];
  const auto [end, ec] = std::to_chars(id_text, id_text + sizeof id_text, id);
  (void)ec;
  if (Error err =
          write(std::string_view(id_text, static_cast<size_t>(end - id_text)), method, params_json, {}, 0, {})) {
    forget();
    return err;
  }
  if (closed) return kErrConnectionClosed;
  Result<rpcResult> got = queue->Receive(ctx);
  // If the wait was cancelled, this drops the entry so that a late reply is ignored. After a
  // normal reply it has nothing left to erase.
  forget();
  if (!got.ok()) return got.error();
  if (got->err) return got->err;
  return std::move(got->result);
}

// Empty parts are left out. id, params and result go in as raw JSON, while the method and the
// error message are quoted. An id of 7 with result null gives
// {"jsonrpc":"2.0","id":7,"result":null}.
Error Conn::write(std::string_view id, std::string_view method, std::string_view params, std::string_view result,
                  int64_t error_code, std::string_view error_message) {
  std::string line;
  line.reserve(32 + id.size() + method.size() + params.size() + result.size() + error_message.size());
  line += R"({"jsonrpc":"2.0")";
  if (!id.empty()) {
    line += R"(,"id":)";
    line += id;
  }
  if (!method.empty()) {
    line += R"(,"method":)";
    json::AppendQuoted(line, method, false);
  }
  if (!params.empty()) {
    line += R"(,"params":)";
    line += params;
  }
  if (!result.empty()) {
    line += R"(,"result":)";
    line += result;
  }
  if (error_code != 0) {
    line += R"(,"error":{"code":)";
    line += std::to_string(error_code);
    line += R"(,"message":)";
    json::AppendQuoted(line, error_message, false);
    line += '}';
  }
  line += "}\n";
  // Held until the whole line is out, since one line may take several writes and another thread's
  // line must not land in between.
  std::lock_guard<Mutex> l(wmu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(out_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd fd = {out_fd_, POLLOUT, 0};
        ::poll(&fd, 1, -1);
        continue;
      }
      return Errorf("acp: write: %s", std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

Error Conn::writeError(std::string_view id, int64_t code, std::string_view message) {
  return write(id, {}, {}, {}, code, message);
}

void Conn::shutdown() {
  std::call_once(close_once_, [this] {
    std::map<int64_t, std::shared_ptr<replyQueue>> waiting;
    {
      std::lock_guard<Mutex> l(pmu_);
      // Set under the same lock as the swap, so a concurrent request is either in the swapped map
      // and gets the error, or sees closed_ and does not wait.
      closed_ = true;
      waiting.swap(pending_);
    }
    for (auto& [id, queue] : waiting) queue->TrySend(rpcResult{{}, kErrConnectionClosed});
  });
}

}  // namespace tw::acp
