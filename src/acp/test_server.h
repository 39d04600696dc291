#pragma once

// A connection served on its own thread over a socket pair, for the tests
// of the parts that talk through it; the test is the editor on the other
// end (testing/acp_line_client.h).

#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "acp/conn.h"
#include "base/json.h"
#include "base/sync.h"
#include "testing/acp_line_client.h"

namespace tw::acp {

struct TestServer {
  TestServer()
      : pair(testing::MakeACPSocketPair()), conn(pair.first, pair.first), tasks(std::make_shared<WaitGroup>()) {
    serving = std::async(std::launch::async, [this] { return conn.Serve(Background()); });
  }
  ~TestServer() {
    client().CloseWrite();
    serving.wait();
    tasks->Wait();
    ::close(pair.first);
  }
  testing::ACPLineClient& client() { return pair.second; }

  // The next line the server wrote, parsed.
  json::Value NextMessage() {
    std::optional<std::string> line = client().ReadLine();
    if (!line) return json::Value();
    Result<json::Value> v = json::Value::Parse(*line);
    return v.ok() ? *v : json::Value();
  }
  // Answers the request msg with a raw result.
  void Reply(const json::Value& msg, std::string_view result) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += msg.Find("id") ? std::string(msg.Find("id")->Raw()) : "null";
    line += R"(,"result":)";
    line += result;
    line += "}";
    client().Send(line);
  }
  void ReplyError(const json::Value& msg, std::string_view message) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += msg.Find("id") ? std::string(msg.Find("id")->Raw()) : "null";
    line += R"(,"error":{"code":-32000,"message":)" + json::Quote(message) + "}}";
    client().Send(line);
  }

  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::shared_ptr<WaitGroup> tasks;
  std::future<Error> serving;
};

// The text of member `key` of an object (a nested path through Find).
inline std::string Member(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.Find(key);
  return m ? std::string(m->Raw()) : std::string();
}

}  // namespace tw::acp
