#pragma once

// Waiting in tests for what another thread or process does.
//
// A test must not guess how long an effect takes: on a loaded machine
// (sanitizer builds, other builds beside them) a child process can need
// seconds to start and a thread to be scheduled. Eventually polls a condition
// until it holds or a generous limit has passed; it returns as soon as the
// condition holds, so the limit costs nothing when things work.
//
//   ASSERT_TRUE(tw::testing::Eventually([&] { return fs::exists(ready); }));

#include <chrono>
#include <thread>

namespace tw::testing {

inline constexpr std::chrono::seconds kWaitLimit{60};

// True once done() holds; false when it still does not after `limit`.
template <typename Pred>
bool Eventually(Pred&& done, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tw::testing
