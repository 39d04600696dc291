#pragma once

// An adapter's Run on a thread of its own, for the adapters' tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/botchannels/adapter.h"

namespace tw::desktop::botchannels {

// Runs an adapter on a thread; Stop cancels it and returns what Run gave.
class Runner {
 public:
  Runner(Adapter& a, MessageHandler on_message = nullptr) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &a, ctx = ctx, on_message] {
      result_ = a.Run(
          ctx,
          [this, on_message](const Incoming& in) {
            {
              std::lock_guard<std::mutex> lock(mu_);
              got_.push_back(in);
              cv_.notify_all();
            }
            return on_message ? on_message(in) : Error();
          },
          [this](std::string_view s) {
            std::lock_guard<std::mutex> lock(mu_);
            statuses_.emplace_back(s);
            cv_.notify_all();
          });
    });
  }
  ~Runner() { Stop(); }
  Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits for Run to end by itself.
  Error Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits (at most 60 s of real time) until n messages arrived.
  bool WaitGot(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
  }
  // Waits (at most 60 s of real time) until n statuses were reported.
  bool WaitStatuses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return statuses_.size() >= n; });
  }
  std::vector<Incoming> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Incoming> got_;
  std::vector<std::string> statuses_;
  Error result_;
};

}  // namespace tw::desktop::botchannels
