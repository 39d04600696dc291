#pragma once

// Fakes of the chat platforms for the bot adapters' tests: each an HTTP
// server on 127.0.0.1 (cpp-httplib) that speaks the platform's calls,
// records every call and answers from a script. No traffic leaves the
// machine. Every member is thread-safe; Stop (or the destructor) wakes every
// held long poll and joins the server's threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::testing::botfakes {

// One call as a fake received it.
struct Call {
  std::string method;  // the platform method ("getUpdates", "sendmessage")
  std::string path;    // the request path
  std::string query;   // the query string ("receive_id_type=open_id"), may be empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(const std::string& name) const;
};

class Server;

// The Telegram Bot API: getMe, getUpdates (offset and long polling: a poll
// with nothing pending waits until updates are added or the fake stops)
// and sendMessage.
class TelegramFake {
 public:
  TelegramFake();
  ~TelegramFake();
  std::string url() const;
  void Stop();

  struct Update {
    int64_t id = 0;
    bool has_message = true;
    std::string text;
    int64_t from = 42;
    bool is_bot = false;
    int64_t chat = 1001;
  };
  void Add(const Update& u);
  void SetMeOK(bool ok);
  void SetPollOK(bool ok);
  // Answer sendMessage with ok false from the n-th send on (1-based; 0: never).
  void RejectSendFrom(int n);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& method) const;
  // Waits (at most 60 s of real time) until `n` calls of `method` arrived.
  bool WaitCalls(const std::string& method, size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<Server> server_;
};

// The Weixin bot interface: getconfig, getupdates (scripted batches; with
// none left a poll waits until one is added or the fake stops) and
// sendmessage.
class WeixinFake {
 public:
  WeixinFake();
  ~WeixinFake();
  std::string url() const;
  void Stop();

  // The whole JSON text of one getupdates answer.
  void AddBatch(std::string answer);
  // ret of getconfig, or none to leave it out.
  void SetConfigRet(std::optional<int> ret);
  void SetSendRet(int ret);

  std::vector<Call> Calls(const std::string& method) const;
  bool WaitCalls(const std::string& method, size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<Server> server_;
};

// The Feishu/Lark open platform: the event connection's endpoint call and
// its WebSocket server (Boost.Beast) with the binary frames, pings, split
// payloads, acknowledgements and forced drops; tenant access tokens; and
// the message call.
class FeishuFake {
 public:
  FeishuFake();
  ~FeishuFake();
  std::string url() const;
  void Stop();

  // The endpoint answer: its code, the ping interval it announces, and the
  // scheme of the socket URL it hands out ("ws" or "wss").
  void SetEndpoint(int code, int ping_interval_seconds = 120, const std::string& scheme = "ws");
  // The token answer: code and expire (seconds).
  void SetToken(int code, int expire);
  // Answer the n-th message call (1-based; 0: none) with code 99991.
  void RejectMessage(int n);

  // Sends one event (its JSON text) on the newest connection, split into
  // `parts` frames; returns its message ID.
  std::string SendEvent(const std::string& event_json, int parts = 1);
  // Sends raw bytes as one binary message.
  void SendRaw(const std::string& bytes);
  // The code of the acknowledgement of message_id, once it arrived (at most
  // 60 s of real time), or -1.
  int WaitAck(const std::string& message_id) const;
  // Closes the newest connection's socket without a close frame.
  void Drop();

  bool WaitConnections(size_t n) const;
  bool WaitPings(size_t n) const;
  size_t Connections() const;
  size_t Pings() const;
  size_t Acks() const;
  size_t TokensIssued() const;
  std::vector<Call> Calls(const std::string& method) const;

  struct State;

 private:
  struct Socket;
  std::shared_ptr<State> st_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
};

}  // namespace tw::testing::botfakes
