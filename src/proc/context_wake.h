#pragma once

// ContextWakeFd: a descriptor that becomes readable when a context ends, so
// that a poll(2) over sockets or pipes also wakes for cancellation:
//
//   proc::ContextWakeFd wake(ctx);
//   pollfd fds[2] = {{sock, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
//   ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout_ms);
//   if (fds[1].revents) return ctx.Err();
//
// The descriptor is an eventfd (close-on-exec, non-blocking) that the
// context's AfterFunc writes to. The callback shares ownership of it, so a
// callback that runs late never writes to a closed or reused descriptor.
// An ended context is seen at construction: fd() is then readable at once.

#include <functional>
#include <memory>

#include "base/context.h"
#include "fileutil/unique_fd.h"

namespace tw::proc {

class ContextWakeFd {
 public:
  explicit ContextWakeFd(const Context& ctx);
  ~ContextWakeFd();
  ContextWakeFd(const ContextWakeFd&) = delete;
  ContextWakeFd& operator=(const ContextWakeFd&) = delete;

  // The descriptor to poll for POLLIN; -1 when no eventfd could be made
  // (poll without it then, and rely on a deadline).
  int fd() const { return fd_ ? fd_->get() : -1; }
  // Whether the context has ended (the descriptor was written).
  bool Fired() const;

 private:
  std::shared_ptr<fileutil::UniqueFd> fd_;
  std::function<bool()> stop_;
};

// Ignores SIGPIPE in this process, so that a write to a pipe or socket whose
// reader is gone fails with EPIPE instead of ending the program. Called first
// thing in main(). Children still start with the default disposition (see Cmd).
void IgnoreSIGPIPE();

}  // namespace tw::proc
