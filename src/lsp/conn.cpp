/*
 * Exchanges JSON-RPC messages, each framed by a Content-Length header, over two byte streams.
 * Call, Notify and Reply put encoded frames into one queue that a write thread empties; a read
 * thread cuts the input into frames and either runs a handler or fills the slot of the waiting
 * call with that id. They share Conn::State, where mu guards the queue, the pending calls and the
 * errors, and one condition variable wakes callers and writer alike. The first failure is final
 * and ends the waiting calls. Close joins both threads and so has to run before State is released.
 */
#include "lsp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "proc/context_wake.h"

namespace tw::lsp {

// These are told apart with Is, so an error built around one has to keep it among its causes, as
// ReadLine and ReadFrame do with kErrFrameTooLarge.
const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kErrConnClosed = Error::Sentinel("lsp connection closed");
const Error kErrFrameTooLarge = Error::Sentinel("frame too large");

TW_JSON_DEFINE(RPCError);

namespace {

// An incoming message as it is written: the id and the error code stay raw
// until their values are read, since servers whose numbers are all doubles
// write 1 as "1.0" or "1e0".
struct wireError {
  json::RawMessage code;
  std::string message;
};
// One shape serves requests, notifications and responses; readLoop tells them apart by method and
// id.
struct wireInMsg {
  json::RawMessage id;
  std::string method;
  json::RawMessage result;
  std::optional<wireError> error;
  json::RawMessage params;
};
TW_JSON_FIELDS(wireError, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"));
TW_JSON_FIELDS(wireInMsg, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(method, "method"), TW_JSON_FIELD(result, "result"),
               TW_JSON_FIELD(error, "error"), TW_JSON_FIELD(params, "params"));

}  // namespace

Error NewRPCError(int64_t code, std::string message) {
  std::string text = Sprintf("lsp error %d: %s", static_cast<long long>(code), message);
  // The typed value lets IsContentModified find the code through As, without parsing the text.
  return Error::Typed(RPCError{code, std::move(message)}, std::move(text));
}

bool IsContentModified(const Error& err) {
  const RPCError* e = As<RPCError>(err);
  return e != nullptr && e->code == kContentModified;
}

// Size 0 is replaced because fill grows the buffer by doubling, and twice 0 is still 0.
BufferedReader::BufferedReader(ByteReader& src, size_t size) : src_(src), buf_(size == 0 ? 4096 : size, '\0') {}

// An empty buffer starts over at offset 0; a full one is shifted down if its front was consumed
// and is doubled otherwise. Bytes can move, so callers must keep offsets relative to start_ and no
// pointers across this call.
Error BufferedReader::fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  TW_ASSIGN_OR_RETURN(size_t n, src_.Read(buf_.data() + end_, buf_.size() - end_));
  // Room was made above, so a count of 0 means the end of the input and not a full buffer.
  if (n == 0) return kErrEOF;
  end_ += n;
  return {};
}

// The returned line keeps its terminator, while max_line counts the text without it. A failure
// drops the buffered bytes, so reading cannot resume at the same line.
Result<std::string> BufferedReader::ReadLine(size_t max_line) {
  auto tooLong = [&] {
    start_ = end_ = 0;
    return Error::WithCauses(Sprintf("header line over %d bytes", {static_cast<int64_t>(max_line)}),
                             {kErrFrameTooLarge});
  };
  // Counts the bytes of this line already searched, so that a line arriving in many small reads is
  // not searched from its start each time.
  size_t scanned = 0;
  for (;;) {
    const char* from = buf_.data() + start_ + scanned;
    const void* nl = std::memchr(from, '\n', end_ - start_ - scanned);
    if (nl != nullptr) {
      const size_t stop = static_cast<const char*>(nl) - buf_.data() + 1;
      size_t text = stop - start_ - 1;
      // With "abc\r\n" at offset 0, stop is 5 and text is first 4, then 3 without the "\r". The
      // test for text > 0 keeps the look back inside this line.
      if (text > 0 && buf_[stop - 2] == '\r') --text;
      if (text > max_line) return tooLong();
      std::string line(buf_.data() + start_, stop - start_);
      start_ = stop;
      return line;
    }
    scanned = end_ - start_;
    // A "\r" at the end may yet begin the terminator.
    if (scanned - (scanned > 0 && buf_[end_ - 1] == '\r' ? 1 : 0) > max_line) return tooLong();
    if (Error err = fill()) {
      start_ = end_ = 0;
      return err;
    }
  }
}

Error BufferedReader::ReadFull(std::string& out, size_t n) {
  out.clear();
  out.reserve(n);
  // ReadLine may have read past the headers, so the start of the body is taken from the buffer
  // before the source is asked.
  const size_t have = std::min(n, end_ - start_);
  out.append(buf_.data() + start_, have);
  start_ += have;
  // The rest goes straight into the body, not through the buffer.
  if (out.size() < n) {
    const size_t done = out.size();
    out.resize(n);
    size_t at = done;
    while (at < n) {
      Result<size_t> got = src_.Read(out.data() + at, n - at);
      if (!got.ok()) {
        out.resize(at);
        return got.error();
      }
      if (*got == 0) {
        // Cuts off the filler that resize(n) added, so out holds just the bytes that arrived.
        out.resize(at);
        // An end before the first byte is a plain EOF; after 10 of 20 bytes it is an unexpected
        // one.
        return at == 0 ? kErrEOF : kErrUnexpectedEOF;
      }
      at += *got;
    }
  }
  return {};
}

namespace {

// Go's strconv.Atoi over the trimmed value, with its error texts.
Result<int64_t> parseLength(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Syntax is checked first because from_chars would simply stop at the "x" of "12x". What still
  // fails below is a number outside the range of int64_t.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  int64_t v = 0;
  // from_chars accepts a leading minus but no plus, so "+7" is passed on as "7".
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  return v;
}

}  // namespace

Result<std::string> ReadFrame(BufferedReader& r, int64_t max_body) {
  // -1 means that no length was seen yet. A negative number in the header ends in the same error
  // at the blank line.
  int64_t length = -1;
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::string line, r.ReadLine(kMaxHeaderLineBytes));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      if (length < 0) return Error::New("missing Content-Length header");
      // This is checked before ReadFull reserves memory, so a length over the cap allocates
      // nothing for the body.
      if (length > max_body) {
        return Error::WithCauses(Sprintf("Content-Length %d exceeds the %d-byte frame cap",
                                         {static_cast<int64_t>(length), static_cast<int64_t>(max_body)}),
                                 {kErrFrameTooLarge});
      }
      std::string body;
      TW_TRY(r.ReadFull(body, static_cast<size_t>(length)));
      return body;
    }
    constexpr std::string_view kHeader = "Content-Length:";
    // Other headers, such as Content-Type, are passed over, and a repeated length replaces the
    // earlier one.
    if (line.size() >= kHeader.size() && std::string_view(line).substr(0, kHeader.size()) == kHeader) {
      const std::string rest = line.substr(kHeader.size());
      Result<int64_t> v = parseLength(TrimSpace(rest));
      if (!v.ok()) return Errorf("bad Content-Length %q: %w", rest, v.error());
      length = *v;
    }
  }
}

std::string EncodeFrame(std::string_view body) {
  // The length counts the bytes of the body, not its characters: "{}" is announced as 2.
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.reserve(out.size() + body.size());
  out.append(body);
  return out;
}

namespace {

// The integer a raw number names in any spelling; null and absence are
// none. Anything else (a string, a fraction) fails as a member of the wrong
// type would.
Result<std::optional<int64_t>> integerMember(const json::RawMessage& raw, std::string_view what) {
  const std::string_view text = raw.str();
  if (text.empty() || text == "null") return std::optional<int64_t>();
  std::optional<int64_t> v = json::IntegralValue(text);
  if (!v) return Errorf("json: cannot unmarshal %s into the integer member %q", std::string(text), what);
  return v;
}

}  // namespace

Result<InMsg> DecodeMessage(std::string_view body) {
  wireInMsg w;
  TW_TRY(json::UnmarshalInto(body, w));
  InMsg m;
  // An absent or null id leaves m.id empty, which is how readLoop recognizes a notification.
  TW_ASSIGN_OR_RETURN(m.id, integerMember(w.id, "id"));
  m.method = std::move(w.method);
  m.result = std::move(w.result);
  m.params = std::move(w.params);
  if (w.error) {
    TW_ASSIGN_OR_RETURN(std::optional<int64_t> code, integerMember(w.error->code, "error.code"));
    m.error = RPCError{code.value_or(0), std::move(w.error->message)};
  }
  return m;
}

// Leaving out empty members is what forms the three kinds: Call sets id and method, Notify only a
// method, Reply an id and a result. params and result are inserted as they stand, so they must
// already be valid JSON.
Result<std::string> EncodeMessage(const OutMsg& m) {
  std::string out;
  out.reserve(m.params.str().size() + m.result.str().size() + m.method.size() + 64);
  out += "{\"jsonrpc\":";
  json::AppendQuoted(out, m.jsonrpc);
  if (m.id) out += ",\"id\":" + std::to_string(*m.id);
  if (!m.method.empty()) {
    out += ",\"method\":";
    json::AppendQuoted(out, m.method);
  }
  if (!m.params.empty()) {
    out += ",\"params\":";
    out += m.params.str();
  }
  if (!m.result.empty()) {
    out += ",\"result\":";
    out += m.result.str();
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Descriptors.

namespace {

// A thread blocked inside read or write would not notice the wake descriptor. With O_NONBLOCK the
// waiting moves into poll, which watches both descriptors.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits for fd to be ready for `events`; false when the wake descriptor
// fired first.
bool awaitFd(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake descriptor is never read, so once written it stays ready and stops the reader as
    // well as the writer.
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    // This is also reached when fd reports a hang-up or an error; the read or write tried next
    // then returns it.
    return true;
  }
}

class fdReader : public ByteReader {
 public:
  fdReader(fileutil::UniqueFd fd, int wake) : fd_(std::move(fd)), wake_(wake) { setNonBlocking(fd_.get()); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("read", "", errno);
      if (!awaitFd(fd_.get(), POLLIN, wake_)) return kErrConnClosed;
    }
  }
  void Close() override { fd_.Reset(); }

 private:
  fileutil::UniqueFd fd_;
  int wake_;
};

class fdWriter : public ByteWriter {
 public:
  fdWriter(fileutil::UniqueFd fd, int wake) : fd_(std::move(fd)), wake_(wake) { setNonBlocking(fd_.get()); }
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n > 0) {
        // A pipe may take only part of a frame. The rest follows in later rounds, and no other
        // frame can slip in between because writeLoop is the only one to write.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("write", "", errno);
      if (!awaitFd(fd_.get(), POLLOUT, wake_)) return kErrConnClosed;
    }
    return {};
  }

 private:
  fileutil::UniqueFd fd_;
  int wake_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The connection.

namespace {

// The one-slot mailbox of a waiting call: its response, or the error of
// writing its request.
struct slot {
  std::optional<InMsg> msg;
  Error write_err;
  bool write_failed = false;
};

struct frame {
  std::string bytes;
  std::shared_ptr<slot> call;  // set for requests
};

}  // namespace

struct Conn::State {
  ConnOptions opts;
  std::unique_ptr<ByteWriter> writer;
  std::unique_ptr<ByteReader> reader;
  NotifyHandler on_notify;
  RequestHandler on_request;
  std::function<void()> interrupt;  // wakes blocked reads and writes at Close

  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t next_id = 0;                               // guarded by mu
  std::map<int64_t, std::shared_ptr<slot>> pending;  // guarded by mu
  bool failed = false;                               // guarded by mu
  Error err;                                         // guarded by mu; set before failed
  std::deque<frame> outgoing;                        // guarded by mu
  bool stopping = false;                             // guarded by mu
  Error write_err;                                   // guarded by mu: the first failed write

  std::mutex close_mu;  // one Close at a time
  bool closed = false;  // guarded by close_mu
  std::thread read_thread;
  std::thread write_thread;

  // The first error is kept, so the cause of a break is not hidden by a later one, such as the
  // error Close sets.
  void fail(Error e) {
    std::lock_guard lock(mu);
    if (failed) return;
    err = std::move(e);
    failed = true;
    cv.notify_all();
  }

  void enqueue(std::string bytes, std::shared_ptr<slot> call) {
    std::lock_guard lock(mu);
    outgoing.push_back({std::move(bytes), std::move(call)});
    cv.notify_all();
  }

  void writeLoop() {
    for (;;) {
      frame f;
      Error earlier;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !outgoing.empty(); });
        // stopping is tested ahead of the queue, so frames still waiting at Close are dropped.
        if (stopping) return;
        f = std::move(outgoing.front());
        outgoing.pop_front();
        earlier = write_err;
      }
      // mu is free during the write: a full pipe can block it, and the read thread needs mu to
      // deliver responses. After one failure nothing more is written, since part of a frame may
      // have gone out; later frames get the same error.
      Error e = earlier ? earlier : writer->Write(f.bytes);
      if (!e) continue;
      std::lock_guard lock(mu);
      // write_err is separate from err because Notify and Reply are refused only after a failed
      // write, not after a failed read.
      if (!write_err) write_err = e;
      // A server whose input is gone cannot answer anything either.
      if (!failed) {
        err = e;
        failed = true;
      }
      if (f.call) {
        f.call->write_err = e;
        f.call->write_failed = true;
      }
      cv.notify_all();
    }
  }

  void readLoop() {
    BufferedReader r(*reader);
    for (;;) {
      Result<std::string> body = ReadFrame(r, opts.max_message);
      if (!body.ok()) {
        if (Is(body.error(), kErrFrameTooLarge)) {
          // Nothing after it could be framed: the server is not read again.
          reader->Close();
          fail(Error::WithCauses(
              Sprintf("language server %q: %s; its connection was closed", {opts.server, body.error().Message()}),
              {body.error()}));
          return;
        }
        // The end of the server's output arrives here too, as kErrEOF, and wakes the calls still
        // waiting.
        fail(body.error());
        return;
      }
      Result<InMsg> decoded = DecodeMessage(*body);
      // The body was consumed whole even though it could not be decoded, so the next frame starts
      // in the right place and reading goes on.
      if (!decoded.ok()) continue;
      InMsg& m = *decoded;
      // Handlers run on this thread without mu, so they can call Reply. They must not use Call,
      // whose answer this same thread would have to read, and a slow handler delays the messages
      // behind it.
      if (!m.method.empty()) {
        if (m.id) {
          if (on_request) on_request(*m.id, m.method, m.params);
        } else if (on_notify) {
          on_notify(m.method, m.params);
        }
        continue;
      }
      if (!m.id) continue;
      std::lock_guard lock(mu);
      // A call that gave up has removed its entry, so its late answer finds none and is dropped.
      auto it = pending.find(*m.id);
      // A second response for a call that has not taken the first is dropped.
      if (it == pending.end() || it->second->msg) continue;
      it->second->msg = std::move(m);
      cv.notify_all();
    }
  }
};

std::shared_ptr<Conn> Conn::New(std::unique_ptr<ByteWriter> writer, std::unique_ptr<ByteReader> reader,
                                NotifyHandler on_notify, RequestHandler on_request, ConnOptions options) {
  auto s = std::make_shared<State>();
  s->opts = std::move(options);
  s->writer = std::move(writer);
  s->reader = std::move(reader);
  s->on_notify = std::move(on_notify);
  s->on_request = std::move(on_request);
  // The threads use State through a bare pointer; Close, which the destructor runs, joins them
  // before it is released. They start before New returns, so a handler can run before the caller
  // has its Conn.
  State* raw = s.get();
  s->read_thread = std::thread([raw] { raw->readLoop(); });
  s->write_thread = std::thread([raw] { raw->writeLoop(); });
  return std::shared_ptr<Conn>(new Conn(std::move(s)));
}

std::shared_ptr<Conn> Conn::NewOverPipes(fileutil::UniqueFd to_server, fileutil::UniqueFd from_server,
                                         NotifyHandler on_notify, RequestHandler on_request, ConnOptions options) {
  // A server that goes away must fail the write, not end this process.
  static const bool ignored = (proc::IgnoreSIGPIPE(), true);
  (void)ignored;
  auto wake = std::make_shared<fileutil::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto w = std::make_unique<fdWriter>(std::move(to_server), wake->get());
  auto r = std::make_unique<fdReader>(std::move(from_server), wake->get());
  std::shared_ptr<Conn> c =
      New(std::move(w), std::move(r), std::move(on_notify), std::move(on_request), std::move(options));
  // The reader and the writer hold only the descriptor's number. This closure owns the descriptor
  // and keeps it open for as long as State exists.
  c->s_->interrupt = [wake] {
    if (!*wake) return;
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  };
  return c;
}

Conn::~Conn() {
  Close();
}

Result<json::RawMessage> Conn::Call(const Context& ctx, std::string_view method, const json::RawMessage& params) {
  State& s = *s_;
  auto box = std::make_shared<slot>();
  int64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    // Ids start at 1. The slot is registered before the frame is queued, because a quick answer
    // could otherwise arrive while no entry exists.
    id = ++s.next_id;
    s.pending[id] = box;
  }
  // Removes the entry on every way out, a failed encoding included, so pending holds no finished
  // calls.
  struct unregister {
    State& s;
    int64_t id;
    ~unregister() {
      std::lock_guard lock(s.mu);
      s.pending.erase(id);
    }
  } cleanup{s, id};

  OutMsg m;
  m.id = id;
  m.method = std::string(method);
  m.params = params;
  TW_ASSIGN_OR_RETURN(std::string body, EncodeMessage(m));
  s.enqueue(EncodeFrame(body), box);

  // The callback takes mu so that its wake-up cannot fall between the wait's check of ctx and its
  // going to sleep. It shares ownership of State in case it runs after the Conn is gone.
  std::function<bool()> stop_wake = ctx.AfterFunc([st = s_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  // The condition variable serves every call, so a woken one looks at its own slot and sleeps on
  // if nothing concerns it.
  s.cv.wait(lock, [&] { return box->msg || box->write_failed || s.failed || ctx.Done(); });
  std::optional<InMsg> got = std::move(box->msg);
  const bool write_failed = box->write_failed;
  const Error write_err = box->write_err;
  const bool failed = s.failed;
  const Error conn_err = s.err;
  lock.unlock();
  stop_wake();
  // An answer that has arrived counts even if the connection failed or ctx ended in the meantime.
  if (got) {
    if (got->error) return NewRPCError(got->error->code, got->error->message);
    return got->result;
  }
  if (write_failed) return write_err;
  if (failed) return conn_err;
  return ctx.Err();
}

Error Conn::Notify(std::string_view method, const json::RawMessage& params) {
  OutMsg m;
  m.method = std::string(method);
  m.params = params;
  TW_ASSIGN_OR_RETURN(std::string body, EncodeMessage(m));
  {
    std::lock_guard lock(s_->mu);
    // Success means queued, not sent. A write that fails later shows in Err and in the next Notify
    // or Reply.
    if (s_->write_err) return s_->write_err;
  }
  s_->enqueue(EncodeFrame(body), nullptr);
  return {};
}

Error Conn::Reply(int64_t id, const json::RawMessage& result) {
  OutMsg m;
  m.id = id;
  // EncodeMessage leaves out an empty result, but a response needs one, so null takes its place.
  m.result = result.empty() ? json::RawMessage("null") : result;
  TW_ASSIGN_OR_RETURN(std::string body, EncodeMessage(m));
  {
    std::lock_guard lock(s_->mu);
    if (s_->write_err) return s_->write_err;
  }
  s_->enqueue(EncodeFrame(body), nullptr);
  return {};
}

// The threads keep running after this; Close is still needed to end them.
void Conn::Fail(Error err) {
  s_->fail(std::move(err));
}

Error Conn::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->failed ? s_->err : Error();
}

void Conn::Close() {
  if (!s_) return;
  std::lock_guard close_lock(s_->close_mu);
  if (s_->closed) return;
  s_->closed = true;
  // Waiting calls are released first, with kErrConnClosed unless an earlier error is set, and only
  // then are the threads told to stop.
  s_->fail(kErrConnClosed);
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }
  // A connection made by New alone has no interrupt, so its reader and writer must return by
  // themselves for the joins to finish.
  if (s_->interrupt) s_->interrupt();
  if (s_->write_thread.joinable()) s_->write_thread.join();
  if (s_->read_thread.joinable()) s_->read_thread.join();
}

int64_t Conn::LastID() const {
  // Stays 0 until the first Call; Notify and Reply take no id from this counter.
  std::lock_guard lock(s_->mu);
  return s_->next_id;
}

}  // namespace tw::lsp
