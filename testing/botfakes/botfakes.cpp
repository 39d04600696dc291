/*
 * Serves fake Telegram and Weixin bot APIs over HTTP. A request handler runs with the server's
 * mutex held, takes the newest recorded call as the one it is answering, and picks a canned reply
 * from the fake's state. Setters change that state under the same mutex, and adding messages also
 * wakes a poll that waits on the server's condition variable. Such a wait also ends once the
 * server is stopping.
 */
#include "testing/botfakes/botfakes.h"

#include "testing/botfakes/server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace tw::testing::botfakes {

// Names compare without regard to case, as HTTP header names do, and the first match wins. An
// absent header and an empty one both give "".
std::string Call::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

namespace {

// Failures are told in the JSON body, so even a refused call has status 200.
void json200(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body, "application/json");
}

int64_t intMember(const json::Value& v, std::string_view key, int64_t fallback) {
  std::optional<json::Value> f = v.Find(key);
  if (!f) return fallback;
  Result<int64_t> n = f->AsInt64();
  return n.ok() ? *n : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// Telegram.

struct TelegramFake::State {
  // Trimming stops at the first id that is not below the offset, so updates have to be added in
  // rising id order.
  std::deque<Update> pending;  // guarded by the server's mu
  bool me_ok = true;
  bool poll_ok = true;
  int reject_send_from = 0;
  int sends = 0;
};

namespace {

// Update 12 gets message_id 120. An update without a message carries an edited_message instead, so
// a test can feed the poller one that has no "message" member.
std::string updateJSON(const TelegramFake::Update& u) {
  std::string s = "{\"update_id\":" + std::to_string(u.id);
  if (u.has_message) {
    s += ",\"message\":{\"message_id\":" + std::to_string(u.id * 10) + ",\"text\":" + json::Quote(u.text) +
         ",\"from\":{\"id\":" + std::to_string(u.from) + ",\"is_bot\":" + (u.is_bot ? "true" : "false") +
         "},\"chat\":{\"id\":" + std::to_string(u.chat) + "}}";
  } else {
    s += ",\"edited_message\":{\"message_id\":1}";
  }
  return s + "}";
}

}  // namespace

TelegramFake::TelegramFake() : st_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  server_->Post(R"(/bot[^/]+/(\w+))", [st = st_, srv = server_.get()](const httplib::Request&, httplib::Response& res,
                                                                      std::unique_lock<std::mutex>& lock) {
    const Call& c = srv->calls.back();
    if (c.method == "getMe")
      return json200(res,
                     st->me_ok ? R"({"ok":true,"result":{"id":7,"is_bot":true}})" : R"({"ok":false,"error_code":401})");
    if (c.method == "sendMessage") {
      ++st->sends;
      // With reject_send_from 3, sends 1 and 2 succeed and the third and later ones fail; 0
      // rejects none. Sends are counted from the fake's creation, not from the RejectSendFrom
      // call.
      const bool ok = st->reject_send_from == 0 || st->sends < st->reject_send_from;
      return json200(res, ok ? R"({"ok":true})" : R"({"ok":false})");
    }
    if (c.method != "getUpdates") return json200(res, R"({"ok":false})");
    if (!st->poll_ok) return json200(res, R"({"ok":false,"error_code":409})");
    Result<json::Value> body = json::Value::Parse(c.body);
    const int64_t offset = body.ok() ? intMember(*body, "offset", 0) : 0;
    const int64_t timeout = body.ok() ? intMember(*body, "timeout", 0) : 0;
    std::vector<Update> out;
    // With 5, 6 and 7 pending, a negative offset returns 7, which stays pending until a poll with
    // offset 8 or higher.
    if (offset < 0) {
      // The newest update alone; everything before it is forgotten.
      if (!st->pending.empty()) {
        while (st->pending.size() > 1) st->pending.pop_front();
        out.push_back(st->pending.back());
      }
    } else {
      while (!st->pending.empty() && st->pending.front().id < offset) st->pending.pop_front();
      // The timeout only decides whether to wait; its length is not used. Waiting frees the mutex
      // so that Add can run. Trimming is repeated afterwards because the new update may lie below
      // the offset, and then the answer is an empty list.
      if (st->pending.empty() && timeout > 0) {
        srv->cv.wait(lock, [&] { return srv->stopping || !st->pending.empty(); });
        while (!st->pending.empty() && st->pending.front().id < offset) st->pending.pop_front();
      }
      // Updates are copied, not removed: with 5 and 6 pending, offset 5 returns both each time,
      // until a poll with offset 6 drops 5.
      out.assign(st->pending.begin(), st->pending.end());
    }
    std::string s = R"({"ok":true,"result":[)";
    for (size_t i = 0; i < out.size(); ++i) s += (i ? "," : "") + updateJSON(out[i]);
    json200(res, s + "]}");
  });
}

TelegramFake::~TelegramFake() {
  // The handler keeps a raw pointer to the server, so serving has to end before the members are
  // destroyed.
  Stop();
}
std::string TelegramFake::url() const {
  return server_->url();
}
void TelegramFake::Stop() {
  server_->Stop();
}
void TelegramFake::Add(const Update& u) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->pending.push_back(u);
  server_->cv.notify_all();
}
void TelegramFake::SetMeOK(bool ok) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->me_ok = ok;
}
void TelegramFake::SetPollOK(bool ok) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->poll_ok = ok;
}
void TelegramFake::RejectSendFrom(int n) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->reject_send_from = n;
}
std::vector<Call> TelegramFake::Calls() const {
  return server_->CallsOf("");
}
std::vector<Call> TelegramFake::Calls(const std::string& method) const {
  return server_->CallsOf(method);
}
bool TelegramFake::WaitCalls(const std::string& method, size_t n) const {
  return server_->WaitCalls(method, n);
}

// ---------------------------------------------------------------------------
// Weixin.

struct WeixinFake::State {
  std::deque<std::string> batches;  // guarded by the server's mu
  // Without a value, the getconfig answer leaves "ret" out altogether.
  std::optional<int> config_ret = 0;
  int send_ret = 0;
};

WeixinFake::WeixinFake() : st_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  server_->Post(R"(/ilink/bot/(\w+))", [st = st_, srv = server_.get()](const httplib::Request&, httplib::Response& res,
                                                                       std::unique_lock<std::mutex>& lock) {
    const std::string method = srv->calls.back().method;
    if (method == "getconfig") {
      return json200(res, st->config_ret ? "{\"ret\":" + std::to_string(*st->config_ret) + ",\"errcode\":0}"
                                         : std::string(R"({"errcode":0})"));
    }
    if (method == "sendmessage") return json200(res, "{\"ret\":" + std::to_string(st->send_ret) + "}");
    if (method != "getupdates") return json200(res, R"({"ret":-1})");
    srv->cv.wait(lock, [&] { return srv->stopping || !st->batches.empty(); });
    // No batch after the wait means that the server is stopping; the empty success answer lets the
    // poll finish.
    if (st->batches.empty()) return json200(res, R"({"ret":0,"msgs":[]})");
    // Popped on delivery, so a batch goes to one poll only, unlike Telegram's updates, which stay
    // until confirmed.
    std::string answer = std::move(st->batches.front());
    st->batches.pop_front();
    json200(res, answer);
  });
}

WeixinFake::~WeixinFake() {
  Stop();
}
std::string WeixinFake::url() const {
  return server_->url();
}
void WeixinFake::Stop() {
  server_->Stop();
}
void WeixinFake::AddBatch(std::string answer) {
  std::lock_guard<std::mutex> lock(server_->mu);
  // The text is sent unchanged as the whole response body, so it has to be a complete getupdates
  // answer.
  st_->batches.push_back(std::move(answer));
  server_->cv.notify_all();
}
void WeixinFake::SetConfigRet(std::optional<int> ret) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->config_ret = ret;
}
void WeixinFake::SetSendRet(int ret) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->send_ret = ret;
}
std::vector<Call> WeixinFake::Calls(const std::string& method) const {
  return server_->CallsOf(method);
}
bool WeixinFake::WaitCalls(const std::string& method, size_t n) const {
  return server_->WaitCalls(method, n);
}

}  // namespace tw::testing::botfakes
