#pragma once

// Taking a lock that several threads contend for but each holds only for a
// few microseconds (a session's commit section): the caller tries it for a
// short while before sleeping on it, so that a lock released a moment later
// is handed over without a sleep and a wake-up, each a system call and a
// scheduling delay that can cost far more than the section itself. A lock
// still held after the try (its holder descheduled, or a long section)
// is waited for as usual.

#include <chrono>

namespace tw::session {

inline void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Locks `mu` (any Lockable), trying it for up to `budget` first.
template <class M>
void lockBriefly(M& mu, std::chrono::nanoseconds budget = std::chrono::microseconds(20)) {
  if (mu.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (int i = 1;; ++i) {
    pauseBriefly();
    if (mu.try_lock()) return;
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  mu.lock();
}

}  // namespace tw::session
