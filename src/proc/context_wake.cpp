/*
 * Turns the end of a context into a poll event through an eventfd, and sets the process to ignore
 * SIGPIPE.
 */
#include "proc/context_wake.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tw::proc {

ContextWakeFd::ContextWakeFd(const Context& ctx) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Both members stay empty here, which is why the destructor and Fired test them first.
  if (fd < 0) return;
  fd_ = std::make_shared<fileutil::UniqueFd>(fd);
  stop_ = ctx.AfterFunc([shared = fd_] {
    uint64_t one = 1;
    (void)!::write(shared->get(), &one, sizeof one);
  });
}

ContextWakeFd::~ContextWakeFd() {
  if (stop_) stop_();
}

bool ContextWakeFd::Fired() const {
  if (!fd_) return false;
  pollfd p{fd_->get(), POLLIN, 0};
  // The zero timeout makes this a check without waiting, and the counter is not read, so the
  // descriptor stays readable.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void IgnoreSIGPIPE() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tw::proc
