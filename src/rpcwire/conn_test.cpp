/*
 * Drives a real Conn over two pipes and plays its peer with raw bytes, so that answers can be
 * compared exactly, byte for byte. A test builds a rawPeer, registers its handlers, calls Start to
 * run Serve on a thread of its own, then exchanges lines through Send and ReadLine and collects
 * the end of the connection with Served. Handlers must be registered before Start, because
 * registration has to come before Serve. Calls that block until the peer acts run in std::async,
 * while the test thread reads the outgoing line and sends the reply. Reading a line, or polling
 * with Eventually, is what orders the threads.
 */
#include "rpcwire/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "secrets/mask.h"
#include "testing/wait.h"

namespace tw::rpcwire {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

struct pipeEnds {
  fileutil::UniqueFd read;
  fileutil::UniqueFd write;
};
// The first descriptor of a pipe is its read end and the second its write end, which fixes the
// order of the returned pair. O_CLOEXEC keeps the ends out of child processes, where a stray copy
// of a write end would hold back the end of input.
pipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fileutil::UniqueFd(fds[0]), fileutil::UniqueFd(fds[1])};
}

// A connection under test and, on the other ends of its pipes, a peer that
// writes and reads raw bytes.
class rawPeer {
 public:
  // Each pipe is split between the two sides: the connection gets the read end of one and the
  // write end of the other, and the peer keeps the opposite ends. A positive out_pipe_bytes
  // shrinks the connection's output pipe, so that a modest frame is enough to block its writer; 0
  // keeps the system's default size.
  explicit rawPeer(Options options, int64_t out_pipe_bytes = 0) {
    pipeEnds to_conn = makePipe();
    pipeEnds from_conn = makePipe();
    if (out_pipe_bytes > 0) ::fcntl(from_conn.write.get(), F_SETPIPE_SZ, static_cast<int>(out_pipe_bytes));
    out_ = std::move(to_conn.write);
    in_ = std::move(from_conn.read);
    conn = std::make_unique<Conn>(std::move(to_conn.read), std::move(from_conn.write), std::move(options));
  }
  // The order matters. Closing the output first gives Serve an end of input, without which the
  // wait might never finish, and Serve must have returned before the Conn is destroyed. The future
  // is invalid when Start was never called or Served already took the result. Closing in_ before
  // the Conn goes releases a write still blocked on a full pipe.
  ~rawPeer() {
    CloseOutput();
    if (serve_.valid()) serve_.wait();
    in_.Reset();
    conn.reset();
  }

  void Start(Context ctx = Background()) {
    // The context is captured by value because Start returns long before Serve does. The async
    // policy forces a new thread; a deferred call would not run until someone asked for its
    // result.
    serve_ = std::async(std::launch::async, [this, ctx] { return conn->Serve(ctx); });
  }
  // Blocks until Serve returns. Taking the result empties the future, so this can be called once
  // per Start, and Serving must not be called after it.
  Error Served() { return serve_.get(); }
  // A zero wait only samples the state: true means Serve has not returned yet at this moment.
  bool Serving() { return serve_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  // Writes all of bytes to the connection's input; false once it is gone.
  bool Send(std::string_view bytes) {
    // A pipe may accept only part of the bytes, so the loop drops what was written and goes on
    // with the rest. An interrupted write is tried again; any other failure, such as EPIPE after
    // the connection closed its end, gives false. With a full pipe the call blocks until the
    // connection reads.
    while (!bytes.empty()) {
      ssize_t n = ::write(out_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next line the connection wrote, with its line feed; "" at its end
  // or when nothing came for a minute.
  std::string ReadLine() {
    // One read can bring several lines or a piece of one, so the buffer is searched before the
    // pipe is touched. If "a\nb" arrives, "a\n" is returned and "b" waits in buf_ for the next
    // call.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The limit of 60000 ms applies to each wait and starts again whenever bytes arrive. A
      // closed write end also wakes poll, and the read then returns 0, which ends in the empty
      // string.
      pollfd p{in_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // This is the only write end of the connection's input, so closing it is what the connection
  // sees as the end of its input.
  void CloseOutput() { out_.Reset(); }
  // With the only read end gone, the connection's writes fail with EPIPE, including one that is
  // already blocked.
  void CloseInput() { in_.Reset(); }

  std::unique_ptr<Conn> conn;

 private:
  fileutil::UniqueFd out_;  // the connection's input
  fileutil::UniqueFd in_;   // the connection's output
  // Bytes read from the connection but not yet returned by ReadLine.
  std::string buf_;
  std::future<Error> serve_;
};

// The id is pasted in as raw JSON, so a string id must bring its own quotes and an absent one is
// written null: 3 gives "id":3, while "\"x\"" gives "id":"x". The message is not escaped either,
// so it must hold no characters that JSON would escape.
std::string errorLine(std::string_view id, int64_t code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + std::string(message) + "\"}}\n";
}

// One handler for each way a request can end: a value, an empty result, an RPC error with data, a
// wrapped RPC error, a plain error, and a value that JSON cannot express.
void registerAnswerHandlers(Conn& c) {
  c.Handle("echo", [](const Context&, const json::RawMessage& params) -> Result<HandlerResponse> { return params; });
  c.Handle("nothing",
           [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> { return HandlerResponse(); });
  c.Handle("rpc", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    return NewRPCError(-32001, "a<b>&c", json::RawMessage(R"({"k":1})"));
  });
  c.Handle("nulldata", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    // The wrapping must not hide the RPC error: the answer is expected to carry its code and its
    // own message "nd", without the wrapping text, and null data leaves out the data member.
    return NewRPCError(-32002, "nd", json::RawMessage("null")).Wrap("wrapped");
  });
  c.Handle("plain", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    return Error::New("plain failure");
  });
  // The handler itself succeeds here; the failure arises later, when the result is encoded, since
  // JSON has no NaN.
  c.Handle("nan", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> { return std::nan(""); });
}

TEST(ConnTest, StrictAnswersByteForByte) {
  rawPeer peer(ExtensionOptions("acme"));
  registerAnswerHandlers(*peer.conn);
  peer.Start();
  struct row {
    std::string sent;
    std::string answer;  // the whole line, or its start when it ends in "*"
  };
  // All rows share one connection and each yields exactly one line, so a surplus answer would show
  // up as a mismatch in the next row. An id is echoed as it was written, even -0, but a fractional
  // id is refused and answered with null. A null params is refused in strict mode, yet its answer
  // still carries the request's id.
  const std::vector<row> rows = {
      {"[1]\n", errorLine("null", -32600, "invalid request")},
      {"{\n", errorLine("null", -32700, "parse error")},
      {R"({"jsonrpc":"2.0","id":3,"method":"echo","params":null})"
       "\n",
       errorLine("3", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"echo","params":{}})"
       "\n",
       errorLine("null", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0","method":7})"
       "\n",
       errorLine("null", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0","id":"x","method":"nosuch","params":{}})"
       "\n",
       errorLine("\"x\"", -32601, "method not found: nosuch")},
      // Nothing answers an unregistered notification or a response that
      // matches no request: the next answer is the next row's.
      {R"({"jsonrpc":"2.0","method":"nosuch"})"
       "\n"
       R"({"jsonrpc":"2.0","id":99,"result":1})"
       "\n\n \t \r\n"
       R"({"jsonrpc":"2.0","id":-0,"method":"echo","params":[1, 2]})"
       "\n",
       "{\"jsonrpc\":\"2.0\",\"id\":-0,\"result\":[1, 2]}\n"},
      {R"({"jsonrpc":"2.0","id":4,"result":1,"error":{"code":1,"message":"m"}})"
       "\n",
       errorLine("4", -32600, "invalid request")},
      {R"({"jsonrpc":"2.0"})"
       "\n",
       errorLine("null", -32600, "invalid request")},
      {" \t{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"nothing\"}\t\r\n",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":null}\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"rpc"})"
       "\n",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32001,\"message\":\"a<b>&c\",\"data\":{\"k\":1}}}\n"},
      {R"({"jsonrpc":"2.0","id":7,"method":"nulldata"})"
       "\n",
       errorLine("7", -32002, "nd")},
      {R"({"jsonrpc":"2.0","id":8,"method":"plain"})"
       "\n",
       errorLine("8", -32603, "plain failure")},
      {R"({"jsonrpc":"2.0","id":9,"method":"nan"})"
       "\n",
       "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32603,\"message\":\"marshal result: *"},
  };
  for (const row& r : rows) {
    ASSERT_TRUE(peer.Send(r.sent));
    const std::string got = peer.ReadLine();
    // The star marks a prefix match, used where the tail of the encoder's error text is not pinned
    // down. Every answer must be non-empty for back() to be valid.
    if (r.answer.back() == '*') {
      EXPECT_THAT(got, StartsWith(r.answer.substr(0, r.answer.size() - 1))) << r.sent;
    } else {
      EXPECT_EQ(got, r.answer) << r.sent;
    }
  }
  // A last line without a line feed is still served.
  ASSERT_TRUE(peer.Send(R"({"jsonrpc":"2.0","id":10,"method":"nothing"})"));
  // Without a line feed, only the end of the input tells the connection that the line is complete.
  peer.CloseOutput();
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":10,\"result\":null}\n");
  // An empty Error converts to false, so this expects a clean end.
  EXPECT_FALSE(peer.Served());
}

TEST(ConnTest, LenientAnswers) {
  rawPeer peer(Options{});
  registerAnswerHandlers(*peer.conn);
  peer.Start();
  // The same handlers under default options, where the shape rules are off: an array or a numeric
  // method counts as a parse error (-32700), while a missing jsonrpc member and a null params are
  // accepted.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[1]\n", errorLine("null", -32700, "parse error")},
      {R"({"jsonrpc":"2.0","method":7})"
       "\n",
       errorLine("null", -32700, "parse error")},
      {R"({"id":1,"method":"nothing","params":null})"
       "\n",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n"},
      {R"({"id":null})"
       "\n"
       R"({"params":{}})"
       "\n",
       errorLine("null", -32600, "invalid request")},
  };
  for (const auto& [sent, answer] : rows) {
    ASSERT_TRUE(peer.Send(sent));
    EXPECT_EQ(peer.ReadLine(), answer) << sent;
  }
}

TEST(ConnTest, RequestsGetTheirOwnAnswers) {
  rawPeer peer(ExtensionOptions("acme"));
  peer.Start();
  // Request blocks until it is answered, so it runs on another thread while this one plays the
  // peer. Identifiers count up from 1 on each connection, which makes the outgoing line
  // predictable.
  auto first = std::async(std::launch::async, [&] { return peer.conn->Request(Background(), "m"); });
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":null}\n");
  // A string id "1" is not request 1.
  ASSERT_TRUE(
      peer.Send("{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":\"wrong\"}\n"
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\": 1}}\n"));
  Result<json::RawMessage> got = first.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The result is handed over as raw text, so the peer's space after the colon survives.
  EXPECT_EQ(got->str(), "{\"a\": 1}");

  auto second = std::async(std::launch::async,
                           [&] { return peer.conn->Request(Background(), "n", json::RawMessage(R"({"x":"<&>"})")); });
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"n\",\"params\":{\"x\":\"<&>\"}}\n");
  ASSERT_TRUE(peer.Send(R"({"jsonrpc":"2.0","id":2,"error":{"code":-5,"message":"no","data":{"d":true}}})"
                        "\n"));
  got = second.get();
  ASSERT_FALSE(got.ok());
  const ResponseError* re = As<ResponseError>(got.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code, -5);
  EXPECT_EQ(re->message, "no");
  EXPECT_EQ(re->data.str(), "{\"d\":true}");
  EXPECT_EQ(got.error().Message(), "no");

  // A request that gave up at the end of its context: its late answer is
  // dropped, and the identifiers go on.
  auto [ctx, cancel] = WithCancel(Background());
  auto third =
      std::async(std::launch::async, [&, ctx = ctx] { return peer.conn->Request(ctx, "p", std::string("a<b")); });
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"p\",\"params\":\"a<b\"}\n");
  // Cancelling only after the line was read makes sure that request 3 was really sent and then
  // abandoned, rather than given up before it was written.
  cancel();
  got = third.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  // This late answer is sent ahead of the reply to request 4, which must still get its own value,
  // true, and not this 1.
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":1}\n"));
  auto fourth = std::async(std::launch::async, [&] { return peer.conn->Request(Background(), "q"); });
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"q\",\"params\":null}\n");
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":true}\n"));
  got = fourth.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->str(), "true");

  ASSERT_TRUE(peer.conn->Notify("note", json::RawMessage("[1]")).ok());
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"method\":\"note\",\"params\":[1]}\n");
}

TEST(ConnTest, TheEndFailsEveryRequest) {
  rawPeer peer(ExtensionOptions("acme"));
  peer.Start();
  auto waiting = std::async(std::launch::async, [&] { return peer.conn->Request(Background(), "m"); });
  ASSERT_THAT(peer.ReadLine(), StartsWith("{\"jsonrpc\":\"2.0\",\"id\":1,"));
  // The line read above proves that the request is outstanding when the input ends.
  peer.CloseOutput();
  Result<json::RawMessage> got = waiting.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "extension:acme: connection closed");
  EXPECT_TRUE(Is(got.error(), kErrConnectionClosed));
  EXPECT_FALSE(peer.Served());

  // Nobody answers from here on, so these calls must fail by themselves instead of waiting.
  got = peer.conn->Request(Background(), "later");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "extension:acme: connection closed");
  EXPECT_EQ(peer.conn->Notify("later").Message(), "extension:acme: connection closed");
  EXPECT_EQ(peer.conn->TryNotify("later").Message(), "extension:acme: connection closed");
}

// A peer that stops reading for good: the write fails with EPIPE (no
// SIGPIPE ends this process) and so does the connection.
TEST(ConnTest, APeerGoneFailsTheWrite) {
  rawPeer peer(ExtensionOptions("acme"));
  peer.Start();
  peer.CloseInput();
  Error err = peer.conn->Notify("n");
  EXPECT_EQ(err.Message(), "extension:acme: write: broken pipe");
  // The input is still open, so Serve returns because the failed write stopped the read loop. The
  // recorded failure, not the general "connection closed", is also what later requests get.
  EXPECT_EQ(peer.Served().Message(), "extension:acme: write: broken pipe");
  EXPECT_EQ(peer.conn->Request(Background(), "m").error().Message(), "extension:acme: write: broken pipe");
}

// The end of Serve's context ends the connection as an end of input does.
TEST(ConnTest, TheEndOfServesContext) {
  rawPeer peer(ExtensionOptions("acme"));
  auto [ctx, cancel] = WithCancel(Background());
  peer.Start(ctx);
  auto waiting = std::async(std::launch::async, [&] { return peer.conn->Request(Background(), "m"); });
  ASSERT_THAT(peer.ReadLine(), StartsWith("{\"jsonrpc\":\"2.0\",\"id\":1,"));
  cancel();
  // The two sides see different causes: Serve reports the cancellation of its context, while the
  // outstanding request is told only that the connection closed.
  EXPECT_TRUE(Is(peer.Served(), kErrCanceled));
  EXPECT_EQ(waiting.get().error().Message(), "extension:acme: connection closed");
}

// A request line of exactly `size` bytes without its line feed.
std::string requestOfSize(int id, size_t size) {
  // The filler makes up the difference to size. For id 1 the fixed text takes 50 + 3 bytes, so a
  // size of 100 gets 47 letters. A size below the fixed text would wrap the unsigned subtraction
  // around.
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"big\",\"params\":[\"";
  const std::string tail = "\"]}";
  head.append(size - head.size() - tail.size(), 'x');
  return head + tail;
}

TEST(ConnTest, InboundLimit) {
  rawPeer peer(ExtensionOptions("acme"));
  peer.conn->Handle("big", [](const Context&, const json::RawMessage& params) -> Result<HandlerResponse> {
    return static_cast<int64_t>(params.str().size());
  });
  peer.Start();
  // The limit of 8388608 counts the line feed: the first line is 8388607 + 1 bytes and just fits,
  // the second is 8388608 + 1 and is one too long. Lines this size do not fit in the pipe, so they
  // are sent from another thread while this one reads the answer.
  std::thread sender([&] {
    (void)peer.Send(requestOfSize(1, 8388607) + "\n");
    (void)peer.Send(requestOfSize(2, 8388608) + "\n");
  });
  // The handler returns the length of its params, which is the line without its envelope. The
  // envelope is 49 bytes, so 8388558 is expected.
  const size_t params = 8388607 - std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"big\",\"params\":}").size();
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + std::to_string(params) + "}\n");
  Error end = peer.Served();
  EXPECT_THAT(end.Message(), MatchesRegex("extension:acme: message exceeds size limit: rpcwire: inbound frame is "
                                          "[0-9]+ bytes; limit is 8388608"));
  const FrameTooLargeError* too = As<FrameTooLargeError>(end);
  ASSERT_NE(too, nullptr);
  EXPECT_EQ(too->direction, "inbound");
  EXPECT_GT(too->size, 8388608);
  EXPECT_TRUE(Is(end, kErrMessageTooLarge));
  // The rest of the long line finds the input closed.
  peer.conn.reset();
  // Joining before the connection was destroyed could hang: the reader gives up on the oversized
  // line, and a Send blocked on the full pipe returns only once the read end is closed.
  sender.join();
}

TEST(ConnTest, HandlerSlotsRefuseRatherThanQueue) {
  struct profile {
    std::string name;
    Options options;
    int slots;
  };
  for (const profile& p :
       {profile{"extension", ExtensionOptions("acme"), 64}, profile{"desktop", DesktopHostOptions(), 512}}) {
    SCOPED_TRACE(p.name);
    rawPeer peer(p.options);
    std::atomic<int> running{0};
    Notification release;
    // Each call keeps its handler slot until the test releases it, or until the context ends, so
    // that a failed test does not hang in Serve.
    peer.conn->Handle("block", [&](const Context& ctx, const json::RawMessage&) -> Result<HandlerResponse> {
      running.fetch_add(1);
      (void)release.Wait(ctx);
      return HandlerResponse();
    });
    peer.Start();
    std::string burst;
    for (int id = 1; id <= p.slots + 1; ++id) {
      burst += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"block\"}\n";
    }
    ASSERT_TRUE(peer.Send(burst));
    // The refusal comes first although its request was sent last, because every other request is
    // still held by its handler.
    EXPECT_EQ(peer.ReadLine(), errorLine(std::to_string(p.slots + 1), -32099, "server busy"));
    // A slot is taken before its handler starts to run, so the count may lag behind the refusal
    // and has to be polled.
    ASSERT_TRUE(testing::Eventually([&] { return running.load() == p.slots; }));
    release.Notify();
    // The handlers finish in no fixed order, so only the content of each answer is checked, not
    // its id.
    for (int i = 0; i < p.slots; ++i) EXPECT_THAT(peer.ReadLine(), HasSubstr("\"result\":null"));
    // Slots come back: the next request is served.
    ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":\"again\",\"method\":\"block\"}\n"));
    // The release stays in force once given, so this call returns without a second one.
    EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":\"again\",\"result\":null}\n");
  }
}

TEST(ConnTest, NotificationQueueOverflowEndsTheConnection) {
  rawPeer peer(ExtensionOptions("acme"));
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<bool> first_running{false};
  peer.conn->HandleNotify("n", [&](const Context& ctx, const json::RawMessage& params) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Skips the opening bracket, and stoi stops at the closing one: "[12]" gives 12.
      seen.push_back(std::stoi(params.str().substr(1)));
    }
    // exchange returns the old value, so only the first call waits. It occupies the single task
    // that runs notifications, and everything after it piles up in the queue.
    if (!first_running.exchange(true)) ctx.Wait();  // until the read loop stops
  });
  peer.Start();
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":[0]}\n"));
  // Notification 0 must have left the queue before the burst, or it would take up one of the 256
  // places.
  ASSERT_TRUE(testing::Eventually([&] { return first_running.load(); }));
  std::string burst;
  // Numbers 1 to 256 fill the queue and 257 is the one that overflows it.
  for (int i = 1; i <= 257; ++i)
    burst += "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":[" + std::to_string(i) + "]}\n";
  ASSERT_TRUE(peer.Send(burst));
  Error end = peer.Served();
  EXPECT_EQ(end.Message(), "extension:acme: notification queue overflow");
  EXPECT_TRUE(Is(end, kErrNotificationQueueOverflow));
  // The 256 queued ones were still handled, in arrival order.
  std::lock_guard<std::mutex> l(mu);
  // Notification 0 and the 256 queued ones make 257; number 257 itself was never handled. Serve
  // returns only after the handler tasks have finished, so the list is complete by now.
  ASSERT_EQ(seen.size(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(ConnTest, TryNotifyRefusesTheSeventeenthUnwritten) {
  Options o = ExtensionOptions("acme");
  // The writer is blocked on purpose here, and the watchdog would otherwise be free to fail the
  // connection.
  o.max_write_stall = {};
  rawPeer peer(o, 4096);
  peer.Start();
  // The first one does not fit the pipe, so none is written yet.
  const std::string big(16384, 'b');
  ASSERT_TRUE(peer.conn->TryNotify("n", big).ok());
  // Together with the big one these make 16 unwritten notifications, which is all the slots there
  // are.
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(peer.conn->TryNotify("n", i).ok()) << i;
  Error full = peer.conn->TryNotify("n", 16);
  EXPECT_EQ(full.Message(), "rpcwire: outbound notification queue is full (limit 16)");
  ASSERT_NE(As<OutboundQueueFullError>(full), nullptr);
  EXPECT_EQ(As<OutboundQueueFullError>(full)->limit, 16);
  // The connection is up: everything queued is written once the peer reads.
  auto notified = std::async(std::launch::async, [&] { return peer.conn->Notify("after"); });
  // Draining the pipe lets the writer go on. Lines come out in the order they were queued, and the
  // waiting Notify, which does not count against the 16 slots, comes last.
  EXPECT_THAT(peer.ReadLine(), HasSubstr(big));
  for (int i = 1; i < 16; ++i) {
    EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":" + std::to_string(i) + "}\n");
  }
  EXPECT_THAT(peer.ReadLine(), HasSubstr("\"after\""));
  EXPECT_TRUE(notified.get().ok());
  // The written notifications have given their slots back.
  EXPECT_TRUE(peer.conn->TryNotify("n", 17).ok());
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":17}\n");
  EXPECT_TRUE(peer.Serving());
}

TEST(ConnTest, StalledWriteFailsTheConnection) {
  rawPeer peer(ExtensionOptions("acme", std::chrono::milliseconds(100)), 4096);
  peer.Start();
  auto notified = std::async(std::launch::async, [&] { return peer.conn->Notify("n", std::string(200000, 's')); });
  // Nobody reads the output, and 200000 bytes cannot fit the shrunken pipe, so the write stops
  // partway. Serve must return although its input is open and the write itself is still blocked.
  Error end = peer.Served();
  EXPECT_THAT(end.Message(), MatchesRegex("rpcwire: outbound write of [0-9]+ bytes made no progress for 100ms"));
  const WriteStallError* stall = As<WriteStallError>(end);
  ASSERT_NE(stall, nullptr);
  EXPECT_EQ(stall->stall, std::chrono::milliseconds(100));
  // The waiting caller gets the same stall error, and so does each call made afterwards.
  EXPECT_EQ(notified.get().Message(), end.Message());
  Result<json::RawMessage> later = peer.conn->Request(Background(), "m");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), end.Message());
  // The write blocked in the kernel ends when the peer goes.
  peer.CloseInput();
}

TEST(ConnTest, OutboundLimit) {
  Options o = ExtensionOptions("acme");
  // Small enough to refuse the 300-byte payloads below, yet large enough for the short error
  // answers that take their place.
  o.max_outbound_bytes = 200;
  rawPeer peer(o);
  std::promise<Error> after_outcome;
  peer.conn->Handle("huge", [&](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    return HandlerResponse(std::string(300, 'h'), [&](const Error& outcome) { after_outcome.set_value(outcome); });
  });
  peer.conn->Handle("hugeerror", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    return NewRPCError(-1, "big", std::string(300, 'e'));
  });
  peer.Start();
  // The frame is refused before it is queued, so the call returns at once and can run on the test
  // thread without a peer to answer it.
  Result<json::RawMessage> req = peer.conn->Request(Background(), "m", std::string(300, 'r'));
  ASSERT_FALSE(req.ok());
  EXPECT_THAT(req.error().Message(), MatchesRegex("rpcwire: outbound frame is [0-9]+ bytes; limit is 200"));
  Error tn = peer.conn->TryNotify("m", std::string(300, 't'));
  ASSERT_NE(As<FrameTooLargeError>(tn), nullptr);
  EXPECT_EQ(As<FrameTooLargeError>(tn)->direction, "outbound");

  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"huge\"}\n"));
  EXPECT_EQ(peer.ReadLine(), errorLine("1", -32603, "response exceeds frame size limit"));
  // The step after the write is told of the size error, even though the short replacement did
  // reach the peer.
  Error outcome = after_outcome.get_future().get();
  EXPECT_NE(As<FrameTooLargeError>(outcome), nullptr);
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"hugeerror\"}\n"));
  // The replacement drops the handler's own code -1 and its data, and keeps only the request's id.
  EXPECT_EQ(peer.ReadLine(), errorLine("2", -32603, "error response exceeds frame size limit"));
  EXPECT_TRUE(peer.Serving());
}

TEST(ConnTest, HandlerFaultsAreAnsweredAndTheConnectionKept) {
  const std::vector<secrets::Labeled> secret = {{"test-key", "hunter2-very-secret-value"}};
  // The masking of exception texts works from remembered values. They are kept outside the
  // connection, so the test removes its own at the end.
  secrets::RememberValues(secret);
  rawPeer peer(ExtensionOptions("acme"));
  peer.conn->Handle("throws", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    throw std::runtime_error("lost hunter2-very-secret-value");
  });
  // A thrown int carries no text, so the answer falls back to "internal error".
  peer.conn->Handle("throwsodd", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> { throw 7; });
  peer.conn->HandleNotify("throws", [](const Context&, const json::RawMessage&) { throw std::logic_error("n"); });
  peer.conn->Handle("ok", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> { return 1; });
  peer.Start();
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"throws\"}\n"));
  const std::string answer = peer.ReadLine();
  EXPECT_THAT(answer, StartsWith("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"lost "));
  EXPECT_THAT(answer, Not(HasSubstr("hunter2")));
  ASSERT_TRUE(
      peer.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"throwsodd\"}\n"
                "{\"jsonrpc\":\"2.0\",\"method\":\"throws\"}\n"));
  // The notification that throws is sent right behind this request and gets no answer; the request
  // after it shows that the connection outlived both faults.
  EXPECT_EQ(peer.ReadLine(), errorLine("2", -32603, "internal error"));
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ok\"}\n"));
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":1}\n");
  EXPECT_TRUE(peer.Serving());
  secrets::ForgetValues(secret);
}

TEST(ConnTest, AfterWriteFaultFailsTheConnection) {
  rawPeer peer(ExtensionOptions("acme"));
  peer.conn->Handle("m", [](const Context&, const json::RawMessage&) -> Result<HandlerResponse> {
    return HandlerResponse(true, [](const Error&) { throw std::runtime_error("boom"); });
  });
  peer.Start();
  ASSERT_TRUE(peer.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\n"));
  // The answer arrives intact because the step that throws runs only after the write.
  EXPECT_EQ(peer.ReadLine(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}\n");
  // Unlike an exception in a handler, one in the step after the write ends the connection,
  // although its input is still open.
  EXPECT_EQ(peer.Served().Message(), "extension:acme: after-response callback panic: boom");
}

TEST(ConnTest, AdmissionHooks) {
  Options o = ExtensionOptions("acme");
  // The hooks are part of the options and must be in place before the connection is built.
  o.before_request = [](std::string_view method, const json::RawMessage&) -> Error {
    return method == "early" ? NewRPCError(-32000, "not ready", json::RawMessage(R"({"reason":"x"})")) : Error();
  };
  o.before_notification = [](std::string_view method, const json::RawMessage&) -> Error {
    return method == "early" ? Error::New("not ready") : Error();
  };
  rawPeer peer(o);
  std::atomic<int> notes{0};
  peer.conn->HandleNotify("early", [&](const Context&, const json::RawMessage&) { notes.fetch_add(1); });
  peer.conn->HandleNotify("late", [&](const Context&, const json::RawMessage&) { notes.fetch_add(10); });
  peer.Start();
  ASSERT_TRUE(
      peer.Send("{\"jsonrpc\":\"2.0\",\"method\":\"early\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"late\"}\n"
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"early\"}\n"));
  // No request handler is registered for "early", so getting -32000 rather than -32601 shows that
  // the hook decides before the method is looked up.
  EXPECT_EQ(peer.ReadLine(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"not ready\",\"data\":{\"reason\":"
            "\"x\"}}}\n");
  // The weights tell the handlers apart: 10 means that "late" ran once and "early" did not, which
  // would have added 1. Notifications run on a task of their own, so the count may arrive after
  // the answer.
  ASSERT_TRUE(testing::Eventually([&] { return notes.load() == 10; }));
}

}  // namespace
}  // namespace tw::rpcwire
