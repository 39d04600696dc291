/*
 * Plays the peer of a line-based server over either one socket or two separate descriptors. In
 * socket mode shared_ is set and read_fd_ serves both directions, while write_fd_ stays -1. Bytes
 * read past a line feed wait in buffered_ for the next ReadLine.
 */
#include "testing/acp_line_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace tw::testing {

ACPLineClient::ACPLineClient(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

ACPLineClient::ACPLineClient(int socket) : read_fd_(socket), shared_(true) {}

// The source's descriptors become -1 so that its destructor does not close what this object now
// owns.
ACPLineClient::ACPLineClient(ACPLineClient&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      shared_(other.shared_),
      buffered_(std::move(other.buffered_)) {}

ACPLineClient::~ACPLineClient() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void ACPLineClient::Send(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  SendRaw(bytes);
}

void ACPLineClient::SendRaw(std::string_view bytes) {
  const int fd = shared_ ? read_fd_ : write_fd_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would kill the
    // test. A pipe is no socket, so send fails with ENOTSOCK and write takes over; either may take
    // only part of the bytes.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ADD_FAILURE() << "acp line client: write: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "acp line client: send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool ACPLineClient::TrySendRaw(std::string_view bytes) {
  const int fd = shared_ ? read_fd_ : write_fd_;
  while (!bytes.empty()) {
    const ssize_t n =
        shared_ ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ACPLineClient::ReadLine() {
  // One deadline covers the whole call, so partial data or interrupted polls do not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "acp line client: no line from the server within the wait limit";
      return std::nullopt;
    }
    pollfd p = {read_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timeout also loops back, and the deadline check above then reports the failure.
    if (r <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // At end of input or on a read error, an unterminated last line is still delivered; the
      // following call finds the buffer empty and returns nullopt.
      if (buffered_.empty()) return std::nullopt;
      std::string rest = std::move(buffered_);
      buffered_.clear();
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void ACPLineClient::CloseWrite() {
  // Closing the shared socket would also end reading, so only its sending side is shut down.
  if (shared_) {
    ::shutdown(read_fd_, SHUT_WR);
  } else {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
}

std::pair<int, ACPLineClient> MakeACPSocketPair() {
  int fds[2] = {-1, -1};
  // SOCK_CLOEXEC keeps both ends out of programs started by exec; an inherited copy would hold the
  // connection open and hide the end of input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    std::abort();
  }
  return {fds[0], ACPLineClient(fds[1])};
}

}  // namespace tw::testing
