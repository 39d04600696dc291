#pragma once

// Runs a function when it goes out of scope. The team's operations declare
// one before their locks so that the change callback runs after every lock
// of the operation was released, on every way out.

#include <functional>
#include <utility>

namespace tw::team {

class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (fn_) fn_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace tw::team
