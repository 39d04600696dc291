#include "mcpwire/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "proc/context_wake.h"

namespace tw::mcpwire {

const Error kErrConnectionClosed = Error::Sentinel("connection closed");
const Error kErrSessionNotFound = Error::Sentinel("session not found");

char* LineReader::Space(size_t n) {
  if (start_ > 0 && (start_ == size_ || start_ >= buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - size_ < n) {
    size_t want = std::max(buf_.size() * 2, size_ + n);
    // Grown without zero-filling what is written over anyway.
    std::string grown;
    grown.reserve(want);
    grown.append(buf_.data(), size_);
    grown.resize(want);
    buf_.swap(grown);
  }
  return buf_.data() + size_;
}

void LineReader::Commit(size_t n) {
  size_ += n;
}

void LineReader::Feed(std::string_view bytes) {
  std::memcpy(Space(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::optional<std::string_view> LineReader::Next() {
  const size_t from = start_ + scanned_;
  const void* nl = from < size_ ? std::memchr(buf_.data() + from, '\n', size_ - from) : nullptr;
  if (!nl) {
    scanned_ = size_ - start_;
    return std::nullopt;
  }
  const size_t end = static_cast<const char*>(nl) - buf_.data();
  std::string_view line(buf_.data() + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = end + 1;
  scanned_ = 0;
  return line;
}

namespace {

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class stdioConn : public Conn {
 public:
  stdioConn(fileutil::UniqueFd in, fileutil::UniqueFd out) : in_(std::move(in)), out_(std::move(out)) {
    wake_ = fileutil::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    setNonBlocking(in_.get());
    setNonBlocking(out_.get());
  }
  ~stdioConn() override { Close(); }

  Result<std::string> Read() override {
    std::lock_guard lock(read_mu_);
    for (;;) {
      if (closed_.load()) return kErrConnectionClosed;
      if (std::optional<std::string_view> line = lines_.Next()) return std::string(*line);
      if (eof_ || !in_) return kErrConnectionClosed;
      // Large messages arrive in large reads.
      const size_t room = std::max<size_t>(64 * 1024, lines_.Pending());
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
  void wakeUp() {
    if (!wake_) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  void closeWriteLocked() { out_.Reset(); }

  std::atomic<bool> closed_{false};
  fileutil::UniqueFd wake_;  // readable once closed; never reset before destruction
  std::mutex read_mu_;       // the one reader; guards in_, lines_, eof_
  fileutil::UniqueFd in_;
  LineReader lines_;
  bool eof_ = false;
  std::mutex write_mu_;  // one message at a time; guards out_
  fileutil::UniqueFd out_;
};

}  // namespace

std::shared_ptr<Conn> NewStdioConn(fileutil::UniqueFd from_peer, fileutil::UniqueFd to_peer) {
  // A peer that goes away must fail the write, not end this process.
  static const bool ignored = (proc::IgnoreSIGPIPE(), true);
  (void)ignored;
  return std::make_shared<stdioConn>(std::move(from_peer), std::move(to_peer));
}

}  // namespace tw::mcpwire
