#pragma once

// A scoped watch of SIGINT, SIGTERM and SIGHUP for a command that runs an
// agent: while it lives the signals are blocked in every thread started
// after it and taken by one sigwait thread, which calls the cancel function
// on each; the destructor ends that thread and restores the signal mask.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tw::cli {

// Cancels the run's context on SIGINT, SIGTERM and SIGHUP and remembers the
// first such signal. The signals are blocked in every thread and taken by
// one sigwait thread; SIGUSR1 ends it.
class SignalCanceller {
 public:
  explicit SignalCanceller(std::function<void()> cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR1) return;
        int none = 0;
        received_.compare_exchange_strong(none, sig);
        cancel();
      }
    });
  }
  // The first signal that cancelled the run; 0 for none.
  int Received() const { return received_.load(); }
  ~SignalCanceller() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace tw::cli
