#include "mcpwire/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/context.h"
#include "proc/context_wake.h"

namespace tw::mcpwire {

const Error kErrConnectionClosed = Error::Sentinel("connection closed");
const Error kErrSessionNotFound = Error::Sentinel("session not found");

LineReader::~LineReader() {
  std::free(buf_);
}

char* LineReader::Space(size_t n) {
  if (start_ > 0 && (start_ == size_ || start_ >= cap_ / 2 || cap_ - size_ < n)) {
    std::memmove(buf_, buf_ + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }
  if (cap_ - size_ < n) {
    // Doubling, but never past the longest line and its terminator: a
    // stream at the limit holds no more than that.
    const size_t whole = max_line_ > SIZE_MAX - 2 ? SIZE_MAX : max_line_ + 2;
    const size_t want = std::max(size_ + n, std::min(cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2, whole));
    // Not zero-filled: only the bytes read in are ever touched.
    char* grown = static_cast<char*>(std::realloc(buf_, want));
    if (grown == nullptr) throw std::bad_alloc();
    buf_ = grown;
    cap_ = want;
  }
  return buf_ + size_;
}

void LineReader::Commit(size_t n) {
  size_ += n;
}

void LineReader::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Space(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::optional<std::string_view> LineReader::Next() {
  if (overlong_) return std::nullopt;
  const size_t from = start_ + scanned_;
  const void* nl = from < size_ ? std::memchr(buf_ + from, '\n', size_ - from) : nullptr;
  if (!nl) {
    scanned_ = size_ - start_;
    // A "\r" at the end may yet be the start of the terminator.
    const size_t known = scanned_ > 0 && buf_[size_ - 1] == '\r' ? scanned_ - 1 : scanned_;
    if (known > max_line_) overlong_ = true;
    return std::nullopt;
  }
  const size_t end = static_cast<const char*>(nl) - buf_;
  std::string_view line(buf_ + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line_) {
    overlong_ = true;
    return std::nullopt;
  }
  start_ = end + 1;
  scanned_ = 0;
  return line;
}

size_t LineReader::Room() const {
  if (overlong_) return 0;
  const size_t whole = max_line_ > SIZE_MAX - 2 ? SIZE_MAX : max_line_ + 2;
  const size_t pending = Pending();
  return pending >= whole ? 0 : whole - pending;
}

void LineReader::Release() {
  std::free(buf_);
  buf_ = nullptr;
  cap_ = size_ = start_ = scanned_ = 0;
}

namespace {

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class stdioConn : public Conn {
 public:
  stdioConn(fileutil::UniqueFd in, fileutil::UniqueFd out, StdioConnOptions o)
      : server_(std::move(o.server)),
        max_message_(o.max_message),
        in_(std::move(in)),
        lines_(o.max_message),
        out_(std::move(out)) {
    wake_ = fileutil::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    setNonBlocking(in_.get());
    setNonBlocking(out_.get());
  }
  ~stdioConn() override { Close(); }

  Result<std::string> Read() override {
    std::lock_guard lock(read_mu_);
    for (;;) {
      if (overlong_) return overlong_;
      if (closed_.load()) return kErrConnectionClosed;
      if (std::optional<std::string_view> line = lines_.Next()) return std::string(*line);
      if (lines_.Overlong()) return closeOverlong();
      if (eof_ || !in_) return kErrConnectionClosed;
      // Large messages arrive in large reads, but none reads past what
      // tells whether the line fits.
      const size_t room = std::min(std::max<size_t>(64 * 1024, lines_.Pending()), lines_.Room());
      ssize_t n = ::read(in_.get(), lines_.Space(room), room);
      if (n > 0) {
        lines_.Commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        eof_ = true;
        continue;
      }
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, wake_ ? 2 : 1, -1) < 0 && errno != EINTR) eof_ = true;
    }
  }

  Error Write(const Context& ctx, std::string_view message) override {
    std::lock_guard lock(write_mu_);
    if (closed_.load() || !out_) return kErrConnectionClosed;
    static const char kNewline = '\n';
    size_t done = 0;
    const size_t total = message.size() + 1;
    std::optional<proc::ContextWakeFd> ctx_wake;
    while (done < total) {
      iovec iov[2];
      int n_iov = 0;
      if (done < message.size()) {
        iov[n_iov++] = {const_cast<char*>(message.data() + done), message.size() - done};
        iov[n_iov++] = {const_cast<char*>(&kNewline), 1};
      } else {
        iov[n_iov++] = {const_cast<char*>(&kNewline), 1};
      }
      ssize_t n = ::writev(out_.get(), iov, n_iov);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kErrConnectionClosed;
      // The peer is not reading: wait for room, for Close or for ctx.
      if (!ctx_wake) ctx_wake.emplace(ctx);
      pollfd fds[3] = {{out_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}, {ctx_wake->fd(), POLLIN, 0}};
      (void)::poll(fds, ctx_wake->fd() >= 0 ? 3 : 2, ctx_wake->fd() >= 0 ? -1 : 100);
      if (closed_.load()) return kErrConnectionClosed;
      if (ctx.Done()) {
        if (done == 0) return ctx.Err();
        // Half a message on the stream: nothing after it could be read.
        closeWriteLocked();
        closed_.store(true);
        wakeUp();
        return kErrConnectionClosed;
      }
    }
    return Error();
  }

  void Close() override {
    if (!closed_.exchange(true)) wakeUp();
    {
      std::lock_guard lock(write_mu_);
      closeWriteLocked();
    }
    std::lock_guard lock(read_mu_);
    in_.Reset();
  }

 private:
  // With read_mu_ held: the stream closed as Close does, the line's bytes
  // freed, and the error every later Read returns.
  Error closeOverlong() {
    overlong_ = Error::WithCauses(Sprintf("MCP server %q sent a message over %d bytes; its connection was closed "
                                          "(tools.max_server_message_bytes sets the limit)",
                                          {server_, static_cast<int64_t>(max_message_)}),
                                  {kErrConnectionClosed});
    lines_.Release();
    if (!closed_.exchange(true)) wakeUp();
    {
      std::lock_guard lock(write_mu_);
      closeWriteLocked();
    }
    in_.Reset();
    return overlong_;
  }
  void wakeUp() {
    if (!wake_) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  void closeWriteLocked() { out_.Reset(); }

  const std::string server_;
  const size_t max_message_;
  std::atomic<bool> closed_{false};
  fileutil::UniqueFd wake_;  // readable once closed; never reset before destruction
  std::mutex read_mu_;       // the one reader; guards in_, lines_, eof_, overlong_
  fileutil::UniqueFd in_;
  LineReader lines_;
  bool eof_ = false;
  Error overlong_;
  std::mutex write_mu_;  // one message at a time; guards out_
  fileutil::UniqueFd out_;
};

}  // namespace

std::shared_ptr<Conn> NewStdioConn(fileutil::UniqueFd from_peer, fileutil::UniqueFd to_peer, StdioConnOptions options) {
  // A peer that goes away must fail the write, not end this process.
  static const bool ignored = (proc::IgnoreSIGPIPE(), true);
  (void)ignored;
  return std::make_shared<stdioConn>(std::move(from_peer), std::move(to_peer), std::move(options));
}

}  // namespace tw::mcpwire
