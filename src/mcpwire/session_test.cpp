/*
 * Tests the session against a scripted server run as a child process, and the message codec
 * directly. A test starts the child through the scripted fixture, connects a Session to its stream
 * and calls tools whose names select the server's behaviour. The fixture is declared before the
 * session in each test, so the session closes and joins its threads before the child is waited
 * for.
 */
#include "mcpwire/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "proc/command.h"
#include "proc/group.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace tw::mcpwire {
namespace {

// The scripted server as a child, its message stream and the session.
struct scripted {
  proc::Cmd cmd;
  std::shared_ptr<Conn> conn;

  // The script is a JSON object handed to the server as its one argument; "{}" leaves its
  // behaviour at the defaults.
  explicit scripted(const std::string& script, StdioConnOptions conn_opts = {}) {
    cmd = proc::Command(testing::ScriptedMCPServer(), {script});
    proc::SetProcessGroupKill(cmd);
    auto in = cmd.StdinPipe();
    auto out = cmd.StdoutPipe();
    EXPECT_TRUE(in.ok() && out.ok());
    // An Error is true when it holds a failure, so EXPECT_FALSE here checks for success.
    EXPECT_FALSE(cmd.Start());
    conn = NewStdioConn(std::move(*out), std::move(*in), std::move(conn_opts));
  }
  ~scripted() {
    // The stream is closed before the wait, which could otherwise last as long as the child goes
    // on waiting for input.
    conn->Close();
    (void)cmd.Wait();
  }
};

ClientOptions options() {
  ClientOptions o;
  o.version = "test";
  return o;
}

TEST(Session, HandshakeCallsAndErrors) {
  scripted srv(R"({"protocolVersion":"2025-11-25"})");
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), srv.conn, options());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // This differs from the revision the client offers by default, so it shows that the server's
  // choice is kept.
  EXPECT_EQ((*s)->ProtocolVersion(), "2025-11-25");
  EXPECT_TRUE(Contains((*s)->InitializeResult(), "\"serverInfo\""));
  EXPECT_EQ((*s)->ID(), "");

  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"content":[{"type":"text","text":"Echo: hi"}]})");
  r = (*s)->Call(Background(), "resources/subscribe", "{}");
  ASSERT_FALSE(r.ok());
  // The server's refusal arrives as an RPCError with its code intact, and it leaves the session
  // usable for the calls below.
  const RPCError* rpc = As<RPCError>(r.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->code, kCodeMethodNotFound);
  EXPECT_EQ(r.error().Message(), "Method not found");

  // Eight callers at once on the one session each get their own answer.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        std::string msg = std::to_string(i) + "-" + std::to_string(j);
        Result<std::string> got =
            (*s)->Call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":")" + msg + "\"}}");
        // The closing quote makes the match exact: without it the answer "1-40" would also pass
        // for the message "1-4".
        if (got.ok() && Contains(*got, "Echo: " + msg + "\"")) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  // 8 callers with 50 calls apiece make 400 answers; a mixed-up or lost one lowers the count.
  EXPECT_EQ(right.load(), 400);
  (*s)->Close();
  // Success, because Close set closing before the session ended.
  EXPECT_FALSE((*s)->Wait());
  // Refused by the ended check in Call, before anything is written.
  EXPECT_TRUE(Is((*s)->Call(Background(), "ping", "").error(), kErrConnectionClosed));
}

TEST(Session, ServerRequestsAndNotificationsDuringACall) {
  scripted srv("{}");
  ClientOptions o = options();
  o.roots = {{"file:///w", "w"}};
  // Filled on the reader thread and read here without a lock. That works because a call's return
  // orders the notifications before its result ahead of the reads. It is declared before the
  // session, so it outlives the reader that uses it.
  std::vector<std::string> notes;
  o.notification = [&](std::string_view method, std::string_view params) {
    notes.push_back(std::string(method) + " " + std::string(params));
  };
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), srv.conn, o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"roots"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The tool returns the roots as text inside a JSON string, hence the escaped quotes. It can have
  // them only if "roots/list" was answered while this call was pending.
  EXPECT_TRUE(Contains(*r, R"(\"uri\":\"file:///w\",\"name\":\"w\")")) << *r;

  r = (*s)->Call(Background(), "tools/call",
                 R"({"name":"progress","arguments":{"steps":3},"_meta":{"progressToken":"p-1"}})");
  ASSERT_TRUE(r.ok());
  // Every report came before the result.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2], R"(notifications/progress {"progressToken":"p-1","progress":3,"total":3,"message":"step"})");
}

// Peers whose numbers are all doubles write ids and codes as 1.0, 1e0 or
// "\u0031" and -32601.0: every answer still reaches its call, and an error
// response with its code.
TEST(Session, AnswersAreMatchedByTheValueOfTheirIds) {
  for (const char* spelling : {"fraction", "exponent", "escaped"}) {
    // "escaped" suits ids, which may be strings, but not codes, which are numbers; codes are then
    // written as fractions.
    scripted srv(std::string(R"({"idSpelling":")") + spelling + R"(","codeSpelling":")" +
                 (std::string_view(spelling) == "exponent" ? "exponent" : "fraction") + "\"}");
    // A bound for a call that is never matched, so a fault fails rather
    // than hangs the test.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    // The handshake runs under the bound too, because the answer to "initialize" already carries
    // an id in the tested spelling.
    Result<std::shared_ptr<Session>> s = Session::Connect(ctx, srv.conn, options());
    ASSERT_TRUE(s.ok()) << spelling << ": " << s.error().Message();
    Result<std::string> r = (*s)->Call(ctx, "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
    ASSERT_TRUE(r.ok()) << spelling << ": " << r.error().Message();
    EXPECT_EQ(*r, R"({"content":[{"type":"text","text":"Echo: hi"}]})");
    r = (*s)->Call(ctx, "resources/subscribe", "{}");
    ASSERT_FALSE(r.ok());
    const RPCError* rpc = As<RPCError>(r.error());
    ASSERT_TRUE(rpc) << spelling << ": " << r.error().Message();
    EXPECT_EQ(rpc->code, kCodeMethodNotFound) << spelling;
    cancel();
  }
}

TEST(Session, APassedDeadlineCancelsOneRequestAndKeepsTheSession) {
  testing::TempDir dir;
  const std::string log = dir.Join("log");
  scripted srv(R"({"log":")" + log + "\"}");
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), srv.conn, options());
  ASSERT_TRUE(s.ok());
  std::thread parallel;
  // Starts as an error, so the check after the join fails unless the parallel call stored its own
  // answer.
  Result<std::string> other = Error::New("not run");
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
    // Runs without a deadline beside the slow call, to show that one call's timeout leaves its
    // neighbour alone.
    parallel = std::thread(
        [&] { other = (*s)->Call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"still"}})"); });
    Result<std::string> r = (*s)->Call(ctx, "tools/call", R"({"name":"slow"})");
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  }
  // The thread writes other, so it is joined before other is read.
  parallel.join();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The session lives on and the server was told.
  ASSERT_TRUE((*s)->Call(Background(), "ping", "").ok());
  EXPECT_FALSE((*s)->Done());
  // The leading newline asks for a log line that begins with "cancelled", not for the word
  // somewhere inside another line.
  EXPECT_TRUE(Contains(dir.ReadFile("log"), "\ncancelled ")) << dir.ReadFile("log");
}

TEST(Session, TheEndOfTheStreamFailsPendingCalls) {
  scripted srv("{}");
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), srv.conn, options());
  ASSERT_TRUE(s.ok());
  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"die"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrConnectionClosed));
  EXPECT_EQ(r.error().Message(), "connection closed");
  // The stream ended without a Close, so closing was unset and Wait reports the error instead of
  // success.
  EXPECT_TRUE(Is((*s)->Wait(), kErrConnectionClosed));

  // A server that exits before answering the handshake.
  scripted gone(R"({"initialize":"exit"})");
  Result<std::shared_ptr<Session>> none = Session::Connect(Background(), gone.conn, options());
  ASSERT_FALSE(none.ok());
  // Connect returns the error of its "initialize" call as it is, so the caller can still test for
  // it.
  EXPECT_TRUE(Is(none.error(), kErrConnectionClosed));
}

TEST(Session, AnAnswerOverTheLimitFailsTheCallNamingTheServer) {
  // 1 << 20 is 1048576, the number expected in the message below.
  scripted srv("{}", {.server = "endless", .max_message = 1 << 20});
  Result<std::shared_ptr<Session>> s = Session::Connect(Background(), srv.conn, options());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"endless"})");
  ASSERT_FALSE(r.ok());
  const std::string want =
      "MCP server \"endless\" sent a message over 1048576 bytes; its connection was closed "
      "(tools.max_server_message_bytes sets the limit)";
  EXPECT_EQ(r.error().Message(), want);
  // The error has its own text and still matches kErrConnectionClosed; readLoop passes such an
  // error on and replaces others with the plain one.
  EXPECT_TRUE(Is(r.error(), kErrConnectionClosed));
  EXPECT_EQ((*s)->Wait().Message(), want);
  // Its writes fail once the stream is closed, so it ends by itself (the
  // fixture waits for it).
}

TEST(Session, DecodesMessages) {
  // A line may hold an array of messages. The kind follows from the members: a method with an id
  // is a request, a method without one a notification, and a result or error a response.
  Result<std::vector<Message>> m =
      DecodeMessages(R"([{"jsonrpc":"2.0","id":3,"result":{"a":1}},{"jsonrpc":"2.0","id":"x","method":"ping"},)"
                     R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}},)"
                     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope","data":[1]}}])");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].kind, Message::Kind::kResponse);
  EXPECT_EQ((*m)[0].result, R"({"a":1})");
  EXPECT_EQ((*m)[1].kind, Message::Kind::kRequest);
  // Ids are kept as raw JSON, quotes included, so a string id can be echoed back to the server
  // unchanged.
  EXPECT_EQ((*m)[1].id, "\"x\"");
  EXPECT_EQ((*m)[2].kind, Message::Kind::kNotification);
  ASSERT_TRUE((*m)[3].error);
  EXPECT_EQ((*m)[3].error->data, "[1]");
  // An id alone, with no method, result or error, is not a message.
  EXPECT_FALSE(DecodeMessages(R"({"jsonrpc":"2.0","id":1})").ok());
  // Three spellings of 1000; the last is 10000 divided by 10.
  for (const char* code : {"1e3", "1000.0", "10000e-1"}) {
    m = DecodeMessages(std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":)") + code + R"(,"message":"m"}})");
    ASSERT_TRUE(m.ok()) << code << ": " << m.error().Message();
    EXPECT_EQ((*m)[0].error->code, 1000) << code;
  }
  // A code has to have an integer value, which 1.5 has not.
  EXPECT_FALSE(DecodeMessages(R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})").ok());

  // Ids by value: numbers as numbers, strings once unescaped.
  for (const char* id : {"1", "1.0", "1e0", "10e-1", "0.1e1", "\"1\"", "\"\\u0031\""}) {
    EXPECT_EQ(ResponseID(id), 1) << id;
    EXPECT_TRUE(SameID(id, "1")) << id;
  }
  // A string counts only in the plain decimal form of its number: the number 1.0 matches 1, but
  // the strings "1.0" and "01" do not.
  for (const char* id : {"1.5", "\"1.0\"", "\"01\"", "\"-0\"", "\" 1\"", "\"x\"", "null", "true", "[1]", ""}) {
    EXPECT_EQ(ResponseID(id), std::nullopt) << id;
  }
  // SameID also compares ids that ResponseID turns down, such as strings that are not numbers.
  EXPECT_TRUE(SameID("\"x\"", "\"x\""));
  EXPECT_FALSE(SameID("2", "1.0"));
  EXPECT_FALSE(DecodeMessages("nonsense").ok());
  // Empty params leave the member out of the message altogether.
  EXPECT_EQ(EncodeRequest(7, "tools/list", ""), R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
}

}  // namespace
}  // namespace tw::mcpwire
