#pragma once

// The HTTP server under every fake (package-internal).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/botfakes/botfakes.h"

namespace tw::testing::botfakes {

// The shared part of every fake: the server, its thread, the calls and the
// condition that held polls wait on.
class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, std::unique_lock<std::mutex>&)>;

  Server() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Server() { Stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Routes POST requests whose path matches `pattern` (a regex whose first
  // group is the method name) to `h`, with the fake's lock held.
  void Post(const std::string& pattern, Handler h) {
    svr_.Post(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu);
      Call c;
      c.method = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
      c.path = req.path;
      for (const auto& [k, v] : req.params) c.query += (c.query.empty() ? "" : "&") + k + "=" + v;
      c.body = req.body;
      for (const auto& [k, v] : req.headers) c.headers.emplace_back(k, v);
      calls.push_back(std::move(c));
      cv.notify_all();
      h(req, res, lock);
    });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      stopping = true;
      cv.notify_all();
    }
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Call> CallsOf(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (method.empty() || c.method == method) out.push_back(c);
    }
    return out;
  }

  bool WaitCalls(const std::string& method, size_t n) const {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t k = 0;
      for (const Call& c : calls) k += c.method == method ? 1 : 0;
      return k >= n;
    });
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;    // guarded by mu
  std::vector<Call> calls;  // guarded by mu

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tw::testing::botfakes
