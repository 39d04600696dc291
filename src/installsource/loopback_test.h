#pragma once

// What the install_source tests share: a loopback HTTP server that answers
// fixed bodies by path and query (GitHub's contents API, its raw host, the
// MCP Registry), and local bare repositories standing in for GitHub clones.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "gtest/gtest.h"

namespace tw::installsource::testsupport {

class Loopback {
 public:
  Loopback() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.path;
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      if (!query.empty()) key += "?" + query;
      std::lock_guard lock(mu_);
      log_.push_back(key);
      auto it = routes_.find(key);
      if (it == routes_.end()) {
        res.status = status_for_unknown_;
        res.set_content("Not Found", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Loopback() {
    srv_.stop();
    thread_.join();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // key: a path, with "?k=v&..." in key order when the request has a query.
  void Route(const std::string& key, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    routes_[key] = {status, std::move(body)};
  }
  void Unroute(const std::string& key) {
    std::lock_guard lock(mu_);
    routes_.erase(key);
  }
  void AnswerUnknownWith(int status) {
    std::lock_guard lock(mu_);
    status_for_unknown_ = status;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> log_;
  int status_for_unknown_ = 404;
};

// Runs a shell command line; its standard output, trimmed.
inline std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << line << "\n" << out;
  return std::string(TrimSpace(out));
}

}  // namespace tw::installsource::testsupport
