/*
 * Runs a Conn end to end: it is served on a second thread over one half of a socket pair, while
 * the test thread sends lines and reads the answers on the other half. Handlers are registered
 * before Start, because the handler tables are read without a lock once Serve runs. The input ends
 * either through End, which also yields Serve's result, or in the fixture's destructor. Handlers
 * run on tasks of their own, so promises and notifications local to a test carry results between
 * them and the test thread.
 */
#include "acp/conn.h"

#include <unistd.h>

#include <sys/socket.h>

#include <future>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "testing/acp_line_client.h"

namespace tw::acp {
namespace {

// A connection served on its own thread over a socket pair; the test is the
// editor on the other end.
struct Served {
  // A socket carries both directions, so the same descriptor serves as input and output.
  Served() : pair(testing::MakeACPSocketPair()), conn(pair.first, pair.first) {}
  ~Served() {
    // The future is valid only if Start ran and nobody has taken the result yet. Closing the write
    // side gives Serve its end of input, and waiting before the descriptor is closed keeps Serve
    // from polling a closed one.
    if (serving.valid()) {
      client().CloseWrite();
      serving.wait();
    }
    ::close(pair.first);
  }
  void Start(const Context& ctx = Background()) {
    // launch::async forces a thread of its own; a deferred call would not run Serve before the
    // result is asked for. The context is captured by value because the caller's may be a
    // temporary.
    serving = std::async(std::launch::async, [this, ctx] { return conn.Serve(ctx); });
  }
  testing::ACPLineClient& client() { return pair.second; }
  // Ends the input and returns what Serve returned.
  Error End() {
    client().CloseWrite();
    // get() uses up the future, so End works once and the destructor then skips its wait.
    return serving.get();
  }

  // The order of these members matters: conn is built from pair.first, so pair must be declared
  // before it.
  std::pair<int, testing::ACPLineClient> pair;
  Conn conn;
  std::future<Error> serving;
};

// A default Reply has empty json, which goes out as "result":null.
Result<Reply> nullReply(const Context&, std::string_view) {
  return Reply();
}

TEST(ConnTest, FramingErrorsAreAnsweredByteExact) {
  Served s;
  s.conn.HandleRequest("echo", [](const Context&, std::string_view params) -> Result<Reply> {
    Reply r;
    r.json = std::string(params.empty() ? "null" : params);
    return r;
  });
  s.Start();
  // A line that does not decode is answered with id null even when an id is visible in it, as in
  // {"id":1,"method":7}. Once a line decodes, the id is echoed as raw text, so "abc" keeps its
  // quotes, and an explicit null id still makes the line a request.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"x/y"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: x/y"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"echo","params":{"a":"<&>"}})",
       R"({"jsonrpc":"2.0","id":"abc","result":{"a":"<&>"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {R"(not json)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":1,"method":7})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"  \t{\"id\":4,\"method\":\"echo\",\"params\":[1]}\r", R"({"jsonrpc":"2.0","id":4,"result":[1]})"},
      // Invalid UTF-8 reads as U+FFFD and is written as that character.
      {"{\"id\":5,\"method\":\"x\xff\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"method not found: x\xef\xbf\xbd\"}}"},
  };
  for (const auto& c : cases) {
    // Blank lines between them are skipped without an answer.
    s.client().Send(" \t\r");
    s.client().Send("");
    s.client().Send(c.in);
    // Reading each answer before the next case keeps them paired, since requests run on separate
    // tasks and may finish out of order. An answer to a blank line would show up here as a
    // mismatch.
    EXPECT_EQ(s.client().ReadLine(), c.out) << c.in;
  }
  // An empty Error tests false. Parse errors are answered and do not end the connection, so Serve
  // still ends without one.
  EXPECT_FALSE(s.End());
}

TEST(ConnTest, ALastRequestWithoutNewlineIsAnsweredBeforeServeReturns) {
  Served s;
  s.conn.HandleRequest("ping", nullReply);
  s.Start();
  s.client().SendRaw(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_FALSE(s.End());
  // Serve waits for its handler tasks, so the answer is already in the socket when End returns.
  // Only the write side was closed, so it can still be read.
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":9,"result":null})");
}

TEST(ConnTest, HandlerErrorsKeepTheirCodeAndFullText) {
  Served s;
  s.conn.HandleRequest("bad", [](const Context&, std::string_view) -> Result<Reply> {
    // The wrapped error keeps code -32602 because the code is looked up along the chain, while the
    // text gains the "session/close: " prefix.
    return NewRPCError(kCodeInvalidParams, "unknown session x").Wrap("session/close");
  });
  s.conn.HandleRequest("broken",
                       [](const Context&, std::string_view) -> Result<Reply> { return Error::New("disk on fire"); });
  s.conn.HandleRequest("unencodable", [](const Context&, std::string_view) -> Result<Reply> {
    // Infinity has no JSON form, so Of returns a Reply with marshal_err set rather than a failed
    // Result.
    return Reply::Of(std::numeric_limits<double>::infinity());
  });
  s.Start();
  s.client().Send(R"({"id":1,"method":"bad"})");
  EXPECT_EQ(s.client().ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"session/close: unknown session x"}})");
  s.client().Send(R"({"id":2,"method":"broken"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"disk on fire"}})");
  s.client().Send(R"({"id":3,"method":"unencodable"})");
  std::optional<std::string> line = s.client().ReadLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("code":-32603,"message":"marshal result: )"), std::string::npos) << *line;
}

TEST(ConnTest, TheAfterHookFollowsTheResponse) {
  Served s;
  s.conn.HandleRequest("new", [&](const Context&, std::string_view) -> Result<Reply> {
    // The hook writes from the handler's task after the response line is out, so the two reads
    // below have a fixed order.
    return Reply::Of(std::string("made"), [&] { (void)s.conn.NotifyRaw("session/update", R"({"after":true})"); });
  });
  s.Start();
  s.client().Send(R"({"id":1,"method":"new"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"made"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","method":"session/update","params":{"after":true}})");
}

TEST(ConnTest, OutgoingRequestsAreMatchedByDecimalId) {
  Served s;
  Notification started;
  std::promise<Result<std::string>> first;
  std::promise<Result<std::string>> second;
  s.conn.HandleRequest("ask", [&](const Context& ctx, std::string_view) -> Result<Reply> {
    // The handler blocks here on its own task while Serve goes on reading; otherwise the answer it
    // waits for would never be read.
    first.set_value(s.conn.RequestRaw(ctx, "fs/read_text_file", R"({"path":"/a"})"));
    second.set_value(s.conn.RequestRaw(ctx, "fs/read_text_file", R"({"path":"/b"})"));
    return Reply();
  });
  s.Start();
  s.client().Send(R"({"id":"q","method":"ask"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"path":"/a"}})");
  // Neither an unknown id nor the id as a string is taken.
  s.client().Send(R"({"jsonrpc":"2.0","id":7,"result":{"content":"no"}})");
  s.client().Send(R"({"jsonrpc":"2.0","id":"1","result":{"content":"no"}})");
  s.client().Send(R"({"jsonrpc":"2.0","id":1,"result":{"content":"yes"}})");
  Result<std::string> a = first.get_future().get();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(*a, R"({"content":"yes"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"fs/read_text_file","params":{"path":"/b"}})");
  // The caller gets the message of an error answer as the error's text.
  s.client().Send(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no such buffer"}})");
  Result<std::string> b = second.get_future().get();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "no such buffer");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":"q","result":null})");
}

TEST(ConnTest, EndOfInputReleasesEveryWaiter) {
  Served s;
  Notification asked;
  std::promise<Error> waited;
  std::promise<Error> late;
  s.conn.HandleRequest("wait", [&](const Context&, std::string_view) -> Result<Reply> {
    // A context that is never cancelled: only the connection's end frees it.
    Result<std::string> r = s.conn.RequestRaw(Background(), "terminal/release", "{}");
    waited.set_value(r.ok() ? Error() : r.error());
    // A request made after the end still goes out and fails at once.
    Result<std::string> again = s.conn.RequestRaw(Background(), "terminal/release", "{}");
    late.set_value(again.ok() ? Error() : again.error());
    return Reply();
  });
  s.Start();
  s.client().Send(R"({"id":1,"method":"wait"})");
  // Seeing this line first proves that the request went out before the input ends.
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"terminal/release","params":{}})");
  EXPECT_FALSE(s.End());
  // End returns only after the handler has finished, so both promises are set by now.
  EXPECT_TRUE(Is(waited.get_future().get(), kErrConnectionClosed));
  EXPECT_TRUE(Is(late.get_future().get(), kErrConnectionClosed));
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"terminal/release","params":{}})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST(ConnTest, ACancelNotificationRunsWhileARequestBlocks) {
  Served s;
  Notification cancelled;
  s.conn.HandleRequest("session/prompt", [&](const Context& ctx, std::string_view) -> Result<Reply> {
    // Wait also gives up when the connection's context ends, so the handler cannot hold up Serve's
    // return.
    if (Error err = cancelled.Wait(ctx)) return err;
    return Reply::Of(std::string("cancelled"));
  });
  s.conn.HandleNotification("session/cancel", [&](const Context&, std::string_view) { cancelled.Notify(); });
  s.Start();
  s.client().Send(R"({"id":1,"method":"session/prompt"})");
  s.client().Send(R"({"method":"session/cancel","params":{}})");
  s.client().Send(R"({"method":"unknown/notification"})");
  EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"cancelled"})");
}

// Exactly the limit, line feed included, is one message; a byte more ends
// the connection.
TEST(ConnTest, SizeLimitCountsTheLineFeed) {
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    Served s;
    s.conn.HandleRequest("pad", nullReply);
    s.Start();
    const std::string head = R"({"id":1,"method":"pad","params":")";
    const std::string tail = R"("})";
    // The head is 33 bytes and the tail 2, so with extra 0 the padding is 33554396 bytes and the
    // line with its line feed is exactly 33554432. With extra 1 it is 33554433.
    std::string line = head + std::string(kMaxMessageBytes - 1 - head.size() - tail.size() + extra, 'a') + tail;
    line += '\n';
    // A line this long does not fit in the socket's buffer, so it is written from another thread
    // while the connection reads.
    std::thread writer([&] { (void)s.client().TrySendRaw(line); });
    if (extra == 0) {
      EXPECT_EQ(s.client().ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":null})");
      writer.join();
      EXPECT_FALSE(s.End());
    } else {
      // Serve ends by itself here with the input still open, so its result is taken without End.
      Error end = s.serving.get();
      EXPECT_TRUE(Is(end, kErrMessageTooLarge)) << end.Message();
      EXPECT_EQ(end.Message(), "acp: message exceeds size limit");
      // The rest of the line is never read: unblock the writer.
      ::shutdown(s.pair.first, SHUT_RDWR);
      writer.join();
    }
  }
}

TEST(ConnTest, TheEndOfTheContextEndsServe) {
  Served s;
  auto [ctx, cancel] = WithCancel(Background());
  s.Start(ctx);
  cancel();
  // Nothing was sent and the input is still open, so only the context can have ended the read
  // loop.
  Error end = s.serving.get();
  EXPECT_TRUE(Is(end, kErrCanceled)) << end.Message();
}

}  // namespace
}  // namespace tw::acp
