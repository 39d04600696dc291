/*
 * Drives the frame reader, the message codec and Conn without a real language server. The frame
 * tests feed scripted bytes through in-memory ByteReaders, in small pieces or without end, and
 * compare bodies, error texts and the number of bytes taken. Most connection tests use peer, which
 * holds the server's ends of two pipes: send writes frames into the connection's reader thread,
 * and next reads back what its writer thread wrote. Call blocks until its response arrives, so
 * tests that need an answer play the server on a second thread and join it before checking
 * results.
 */
#include "lsp/conn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace tw::lsp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands out a text in pieces of at most `step` bytes.
class textReader : public ByteReader {
 public:
  // The small default step cuts header lines and bodies across several reads, so a frame has to be
  // assembled from pieces rather than found whole in one read.
  explicit textReader(std::string text, size_t step = 7) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // at_ never passes the end of the text, so the subtraction cannot wrap. Once all is handed out
    // k is 0, which a ByteReader uses to signal the end of the stream.
    const size_t k = std::min({n, step_, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

// Reads only the first frame of text; anything after it is dropped with the local reader. src is
// declared before r because r keeps a reference to it.
Result<std::string> firstFrame(std::string text) {
  textReader src(std::move(text));
  BufferedReader r(src);
  return ReadFrame(r);
}

TEST(FrameTest, HeaderCases) {
  struct Case {
    std::string input;
    std::string body;  // when err is empty
    std::string err;   // prefix of the error text
  };
  // The header name is matched with its exact case, and the space after the colon is optional. A
  // negative length counts as no header at all. The last three rows separate the ways a stream can
  // end: after part of the body it is "unexpected EOF", but before the first body byte or inside
  // the header block it is plain "EOF".
  const Case cases[] = {
      {"Content-Length: 5\r\n\r\nhello", "hello", ""},
      {"Content-Length: 5\n\nhello", "hello", ""},
      {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
      {"Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
      {"Content-Length: 0\r\n\r\n", "", ""},
      {"Content-Length:3\r\n\r\nabc", "abc", ""},
      {"content-length: 2\r\n\r\n{}", "", "missing Content-Length header"},
      {"Content-Length: -3\r\n\r\n", "", "missing Content-Length header"},
      {"\r\n", "", "missing Content-Length header"},
      {"Content-Length: x1\r\n\r\n", "", "bad Content-Length \" x1\""},
      {"Content-Length: 67108865\r\n\r\n", "", "Content-Length 67108865 exceeds the 67108864-byte frame cap"},
      {"Content-Length: 5\r\n\r\nhel", "", "unexpected EOF"},
      {"Content-Length: 5\r\n\r\n", "", "EOF"},
      {"Content-Length: 5\r\n", "", "EOF"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = firstFrame(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().Message();
      EXPECT_EQ(*got, c.body) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      // Only the prefix is compared, because a bad length is followed by its cause. "EOF" still
      // cannot match "unexpected EOF", as the match starts at the first character.
      EXPECT_THAT(got.error().Message(), StartsWith(c.err)) << c.input;
    }
  }
  // The quoted value keeps the space after the colon, while the number parser's own message shows
  // it already trimmed.
  EXPECT_EQ(firstFrame("Content-Length: x1\r\n\r\n").error().Message(),
            "bad Content-Length \" x1\": strconv.Atoi: parsing \"x1\": invalid syntax");
}

TEST(FrameTest, BodyOfExactlyTheCapIsRead) {
  std::string body(static_cast<size_t>(kMaxFrameBytes), 'x');
  // The length is written out and must equal kMaxFrameBytes. With the default step of 7, the
  // 67,108,864 body bytes would need more than nine million reads, hence the 1 MiB step.
  textReader src("Content-Length: 67108864\r\n\r\n" + body, 1 << 20);
  BufferedReader r(src);
  Result<std::string> got = ReadFrame(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), body.size());
}

// The given text, then the byte `fill` without end; counts what was taken.
class endlessReader : public ByteReader {
 public:
  endlessReader(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // taken_ also counts fill bytes and so grows past the head. Clamping it keeps the unsigned
    // subtraction from wrapping: with a 26-byte head and 4,122 bytes taken, 26 - 26 gives 0.
    size_t k = std::min(n, head_.size() - std::min(head_.size(), taken_));
    std::memcpy(buf, head_.data() + taken_, k);
    // Fill bytes start only on a read that finds the head used up, so one read never mixes the
    // two. For a nonzero n the result is never 0, and the stream therefore never ends.
    if (k == 0) {
      k = std::min<size_t>(n, 4096);
      std::memset(buf, fill_, k);
    }
    taken_ += k;
    return k;
  }
  void Close() override { closed_ = true; }
  size_t taken() const { return taken_; }
  bool closed() const { return closed_; }

 private:
  std::string head_;
  char fill_;
  size_t taken_ = 0;
  bool closed_ = false;
};

TEST(FrameTest, HeaderLinesAreCappedAt8KiB) {
  const std::string pad = "X-Pad: ";
  struct Case {
    std::string line;  // one header line, terminator included
    bool fits;
  };
  // pad is 7 bytes long, so 8,185 letters make a line of exactly 8,192 bytes, which fits with
  // either terminator. One letter more makes 8,193 and fails, which shows that the terminator is
  // not counted.
  const Case cases[] = {
      {pad + std::string(kMaxHeaderLineBytes - pad.size(), 'p') + "\r\n", true},
      {pad + std::string(kMaxHeaderLineBytes - pad.size(), 'p') + "\n", true},
      {pad + std::string(kMaxHeaderLineBytes - pad.size() + 1, 'p') + "\r\n", false},
      {pad + std::string(kMaxHeaderLineBytes - pad.size() + 1, 'p') + "\n", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = firstFrame(c.line + "Content-Length: 2\r\n\r\n{}");
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << c.line.size() << ": " << got.error().Message();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(got.ok()) << c.line.size();
      EXPECT_EQ(got.error().Message(), "header line over 8192 bytes");
      EXPECT_TRUE(Is(got.error(), kErrFrameTooLarge));
    }
  }
  // A header line without end is not read past the cap: the buffer that
  // holds 8 KiB and its terminator, no more.
  endlessReader src("Content-Length: 2\r\nX-Pad: ", 'p');
  BufferedReader r(src);
  Result<std::string> got = ReadFrame(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "header line over 8192 bytes");
  // The line can be judged too long only after more than 8,192 of its bytes have arrived. The
  // upper bound leaves room for reads that fill a whole buffer beyond that point.
  EXPECT_GT(src.taken(), kMaxHeaderLineBytes);
  EXPECT_LE(src.taken(), 2 * kMaxHeaderLineBytes);
}

TEST(FrameTest, ContentLengthOverTheCapIsRefusedBeforeTheBody) {
  struct Case {
    std::string length;
    std::string err;
  };
  const Case cases[] = {
      {"101", "Content-Length 101 exceeds the 100-byte frame cap"},
      // Allocated, this would fail the test under the sanitizers.
      {"1125899906842624", "Content-Length 1125899906842624 exceeds the 100-byte frame cap"},
  };
  for (const Case& c : cases) {
    const std::string head = "Content-Length: " + c.length + "\r\n\r\n";
    endlessReader src(head, 'x');
    // The buffer has room for just the header, and the source never returns head and fill bytes
    // together. A count above head.size() would therefore mean that another read was made for the
    // body.
    BufferedReader r(src, head.size());
    Result<std::string> got = ReadFrame(r, 100);
    ASSERT_FALSE(got.ok()) << c.length;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_TRUE(Is(got.error(), kErrFrameTooLarge));
    EXPECT_EQ(src.taken(), head.size()) << "no byte of the body is read";
  }
  // Exactly the cap is read.
  endlessReader src("Content-Length: 100\r\n\r\n", 'x');
  BufferedReader r(src);
  Result<std::string> got = ReadFrame(r, 100);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, std::string(100, 'x'));
}

TEST(ConnTest, AFrameOverTheCapClosesTheConnectionNamingTheServer) {
  struct Case {
    std::string head;
    std::string err;
  };
  const Case cases[] = {
      {"Content-Length: 101\r\n\r\n",
       "language server \"gopls\": Content-Length 101 exceeds the 100-byte frame cap; its connection was closed"},
      {"X-Pad: ", "language server \"gopls\": header line over 8192 bytes; its connection was closed"},
  };
  for (const Case& c : cases) {
    auto src = std::make_unique<endlessReader>(c.head, 'x');
    // Ownership of the source moves to the connection; this pointer is kept to inspect its
    // counters and is valid only while the connection keeps the source alive.
    endlessReader* raw = src.get();
    // Accepts every write, so a write error can never be the first failure and hide the one from
    // the reader that the test expects.
    struct sink : ByteWriter {
      Error Write(std::string_view) override { return {}; }
    };
    std::shared_ptr<Conn> conn =
        Conn::New(std::make_unique<sink>(), std::move(src), nullptr, nullptr, ConnOptions{"gopls", 100});
    // The reader thread may hit the limit before or after this call is made. Both orders must give
    // the same error, since waiting and later calls alike return the connection's first one.
    Result<json::RawMessage> r = conn->Call(Background(), "initialize", json::RawMessage("{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(Is(r.error(), kErrFrameTooLarge));
    EXPECT_EQ(conn->Err().Message(), c.err);
    const size_t taken = raw->taken();
    conn->Close();
    // Checked after Close has joined the reader thread, which is the thread that closes the
    // source.
    EXPECT_TRUE(raw->closed());
    EXPECT_LE(taken, 2 * kMaxHeaderLineBytes);
  }
}

TEST(FrameTest, FramesFollowOneAnother) {
  textReader src(EncodeFrame("{\"a\":1}") + EncodeFrame("") + EncodeFrame("[2]"), 3);
  // One BufferedReader must serve all the frames, because it may already hold bytes of the next
  // frame when it returns a body. The empty frame in the middle must come back as an empty body,
  // not as the end of the stream.
  BufferedReader r(src);
  EXPECT_EQ(*ReadFrame(r), "{\"a\":1}");
  EXPECT_EQ(*ReadFrame(r), "");
  EXPECT_EQ(*ReadFrame(r), "[2]");
  EXPECT_TRUE(Is(ReadFrame(r).error(), kErrEOF));
}

TEST(FrameTest, MessagesEncodeInFieldOrder) {
  OutMsg req;
  req.id = 1;
  req.method = "initialize";
  req.params = json::RawMessage("{\"a\":1}");
  EXPECT_EQ(*EncodeMessage(req), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
  OutMsg note;
  note.method = "exit";
  EXPECT_EQ(*EncodeMessage(note), R"({"jsonrpc":"2.0","method":"exit"})");
  OutMsg rep;
  // Id 0 must still be written: what counts is whether the optional is set, not its value.
  // Likewise a result holding the text "null" is kept, while the empty method and params are left
  // out.
  rep.id = 0;
  rep.result = json::RawMessage("null");
  EXPECT_EQ(*EncodeMessage(rep), R"({"jsonrpc":"2.0","id":0,"result":null})");
}

// The server's side of a connection: two pipes, read and written by the
// test.
struct peer {
  // The peer owns these two descriptors and the connection owns the opposite ends. -1 marks one
  // already closed, so that the destructor does not close a number the system may have reused.
  int to_us = -1;    // the server's output
  int from_us = -1;  // the server's input
  std::shared_ptr<Conn> conn;
  // Guards notes and requests, which the handlers fill on the connection's reader thread while the
  // test thread reads them.
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<std::string> requests;

  // With reply_requests the handler answers each request with [null]. Otherwise requests are only
  // recorded, and next sees nothing but what the test itself sends. The handler may use conn
  // because no request can arrive before the constructor returns: the test sends them through this
  // peer.
  explicit peer(bool reply_requests = false) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    to_us = out[1];
    from_us = in[0];
    conn = Conn::NewOverPipes(
        fileutil::UniqueFd(in[1]), fileutil::UniqueFd(out[0]),
        [this](const std::string& m, const json::RawMessage& p) {
          std::lock_guard lock(mu);
          notes.push_back(m + " " + p.str());
        },
        [this, reply_requests](int64_t id, const std::string& m, const json::RawMessage&) {
          {
            std::lock_guard lock(mu);
            requests.push_back(m);
          }
          if (reply_requests) (void)conn->Reply(id, json::RawMessage("[null]"));
        });
  }
  // Closing the server's output first gives the connection's reader its end of stream. Close must
  // then run here, before any member is destroyed: the handlers use mu, notes and requests, which
  // are declared after conn and so would be destroyed before it.
  ~peer() {
    if (to_us >= 0) ::close(to_us);
    conn->Close();
    if (from_us >= 0) ::close(from_us);
  }
  // The pipe is blocking, so a frame larger than its free space waits until the connection's
  // reader drains it. Call it from one thread at a time, since large writes from two threads could
  // interleave.
  void send(std::string_view body) {
    const std::string f = EncodeFrame(body);
    ASSERT_EQ(::write(to_us, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // Closes the only write end of the server's output, so the connection reads what is still in the
  // pipe and then the end of the stream.
  void hangUp() {
    ::close(to_us);
    to_us = -1;
  }
  // The next frame we wrote.
  std::string next() {
    struct fdSrc : ByteReader {
      int fd;
      Result<size_t> Read(char* buf, size_t n) override {
        const ssize_t k = ::read(fd, buf, n);
        if (k < 0) return ErrnoError("read", "", errno);
        return static_cast<size_t>(k);
      }
    };
    // Built on the first call and then kept, because the buffer may hold the start of the next
    // frame. A reader made anew for each call would lose those bytes.
    if (!reader_) {
      src_ = std::make_unique<fdSrc>();
      static_cast<fdSrc*>(src_.get())->fd = from_us;
      reader_ = std::make_unique<BufferedReader>(*src_);
    }
    Result<std::string> f = ReadFrame(*reader_);
    // A failure comes back as text starting with "ERR" instead of failing the test, so a loop on a
    // helper thread can stop on it.
    return f.ok() ? *f : "ERR " + f.error().Message();
  }
  // Declared before reader_, which refers to it, so that it is destroyed after it.
  std::unique_ptr<ByteReader> src_;
  std::unique_ptr<BufferedReader> reader_;
};

TEST(ConnTest, CallsMatchResponsesAndKeepRawResults) {
  peer p;
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) {
      Result<json::Value> req = json::Value::Parse(p.next());
      ASSERT_TRUE(req.ok());
      // The id is echoed as raw text, so the response carries exactly the number the request had.
      const std::string id(req->Find("id")->Raw());
      const std::string_view method = req->Find("method")->AsString();
      if (method == "a") p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":null})");
      if (method == "b") p.send(R"({"jsonrpc":"2.0","id":)" + id + "}");
      if (method == "c") {
        p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32801,"message":"content modified"}})");
      }
    }
  });
  Result<json::RawMessage> a = p.conn->Call(Background(), "a", json::RawMessage("{}"));
  EXPECT_EQ(p.conn->LastID(), 1);
  Result<json::RawMessage> b = p.conn->Call(Background(), "b", json::RawMessage());
  Result<json::RawMessage> c = p.conn->Call(Background(), "c", json::RawMessage());
  server.join();
  ASSERT_TRUE(a.ok());
  // An explicit null result arrives as the text "null", whereas a response with neither result nor
  // error gives an empty result. Callers can tell the two apart.
  EXPECT_EQ(a->str(), "null");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "lsp error -32801: content modified");
  EXPECT_TRUE(IsContentModified(c.error()));
  EXPECT_EQ(p.conn->LastID(), 3);
}

// Servers whose numbers are all doubles write ids and codes as "2.0" or
// "3e0": a response is matched by the id's value and its code read as the
// integer it is.
TEST(ConnTest, IdsAndErrorCodesAreReadByValue) {
  peer p;
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) {
      Result<json::Value> req = json::Value::Parse(p.next());
      ASSERT_TRUE(req.ok());
      const std::string id(req->Find("id")->Raw());
      const std::string_view method = req->Find("method")->AsString();
      if (method == "a") p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(.0,"result":1})");
      if (method == "b") p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(e0,"result":2})");
      if (method == "c") {
        // The third request has id 3, so the appended text makes 30e-1, which is 3 again;
        // -3.2801e4 is -32801, the content-modified code.
        p.send(R"({"jsonrpc":"2.0","id":)" + id + R"(0e-1,"error":{"code":-3.2801e4,"message":"content modified"}})");
      }
    }
  });
  Result<json::RawMessage> a = p.conn->Call(Background(), "a", json::RawMessage());
  Result<json::RawMessage> b = p.conn->Call(Background(), "b", json::RawMessage());
  Result<json::RawMessage> c = p.conn->Call(Background(), "c", json::RawMessage());
  server.join();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->str(), "1");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->str(), "2");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsContentModified(c.error())) << c.error().Message();

  // Numbers with a fraction and strings in place of numbers are decode errors, even the string
  // "1"; nothing is rounded or converted.
  for (const char* skipped :
       {R"({"id":1.5,"result":1})", R"({"id":"1","result":1})", R"({"id":1,"error":{"code":"x","message":"m"}})",
        R"({"id":1,"error":{"code":0.5,"message":"m"}})"}) {
    EXPECT_FALSE(DecodeMessage(skipped).ok()) << skipped;
  }
  // A null id counts as no id, and an error without a code gets code 0; neither makes the message
  // undecodable.
  Result<InMsg> m = DecodeMessage(R"({"id":null,"method":"n","error":{"message":"m"}})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->id);
  EXPECT_EQ(m->error->code, 0);
}

TEST(ConnTest, ServerMessagesReachTheHandlers) {
  // This peer does not answer requests, so the first frame next returns below is the ping and not
  // a reply to id 7.
  peer p;
  p.send(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"m":1}})");
  // Ids are held as integers, so a request with a string id fails to decode and never reaches the
  // handler. The later messages must be survived as well: text that is not JSON, a response no
  // call waits for, and a message with neither id nor method.
  p.send(R"({"jsonrpc":"2.0","id":"s","method":"workspace/configuration","params":{}})");
  p.send("not json");
  p.send(R"({"jsonrpc":"2.0","id":7,"method":"client/registerCapability"})");
  p.send(R"({"jsonrpc":"2.0","id":99,"result":1})");
  p.send(R"({"jsonrpc":"2.0"})");
  // A call after them all sees them handled: the reader handles in order.
  std::thread server([&] {
    Result<json::Value> req = json::Value::Parse(p.next());
    ASSERT_TRUE(req.ok());
    p.send(R"({"jsonrpc":"2.0","id":)" + std::string(req->Find("id")->Raw()) + R"(,"result":true})");
  });
  ASSERT_TRUE(p.conn->Call(Background(), "ping", json::RawMessage()).ok());
  server.join();
  // The reader thread is still running, so the lists are read under the lock.
  std::lock_guard lock(p.mu);
  EXPECT_THAT(p.notes, ::testing::ElementsAre("window/logMessage {\"m\":1}"));
  EXPECT_THAT(p.requests, ::testing::ElementsAre("client/registerCapability"));
}

TEST(ConnTest, ServerExitFailsEveryWaitingAndLaterCall) {
  peer p;
  // Counts the requests read from the pipe. The hang-up waits for two, so both calls have sent
  // theirs and are waiting for a response when the output ends.
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (seen < 2 && p.next().rfind("ERR", 0) != 0) ++seen;
  });
  Result<json::RawMessage> r1 = Error::New("unset"), r2 = Error::New("unset");
  std::thread c1([&] { r1 = p.conn->Call(Background(), "one", json::RawMessage()); });
  std::thread c2([&] { r2 = p.conn->Call(Background(), "two", json::RawMessage()); });
  while (seen < 2) std::this_thread::yield();
  p.hangUp();
  c1.join();
  c2.join();
  reader.join();
  ASSERT_FALSE(r1.ok());
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r1.error(), kErrEOF));
  // Both calls must report the one stored failure of the connection, and the call made afterwards
  // gets it too.
  EXPECT_EQ(r1.error().Message(), r2.error().Message());
  EXPECT_TRUE(Is(p.conn->Call(Background(), "three", json::RawMessage()).error(), kErrEOF));
}

// A server whose input is gone cannot answer: the failed write fails the
// connection, the call that wrote and every later one.
TEST(ConnTest, ServerInputGoneFailsTheConnection) {
  peer p;
  ::close(p.from_us);
  p.from_us = -1;
  // The server's output stays open, so the failed write is the first error and not an end of
  // stream. The write returns an error only if SIGPIPE does not end the process.
  Result<json::RawMessage> r = p.conn->Call(Background(), "one", json::RawMessage());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "write: broken pipe");
  EXPECT_EQ(p.conn->Err().Message(), "write: broken pipe");
  EXPECT_EQ(p.conn->Notify("n", json::RawMessage()).Message(), "write: broken pipe");
  EXPECT_EQ(p.conn->Call(Background(), "two", json::RawMessage()).error().Message(), "write: broken pipe");
}

TEST(ConnTest, CallerContextEndsItsCall) {
  peer p;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread later([&] {
    // Waiting for the request frame makes sure that the call is under way, with id 1 already sent,
    // before its context is canceled.
    p.next();
    cancel();
  });
  Result<json::RawMessage> r = p.conn->Call(ctx, "never", json::RawMessage());
  later.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  // A late response for the abandoned id is dropped.
  p.send(R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_FALSE(p.conn->Err());
}

// A server that writes a burst of notifications and a request without
// reading its input, while we write a large notification: the reply to its
// request and our notification both go through.
TEST(ConnTest, LargeNotificationAndServerRequestDoNotBlockEachOther) {
  peer p(/*reply_requests=*/true);
  // 8 MiB is far more than a pipe holds by default, so the writer thread stays blocked on this
  // frame until the server starts to read.
  const std::string big(8 << 20, 'a');
  std::thread server([&] {
    const std::string note = R"({"jsonrpc":"2.0","method":"n","params":")" + std::string(64 << 10, 'b') + "\"}";
    // About 4 MiB is sent before the server reads anything. This loop finishes only if the
    // connection keeps reading while its own large write is stuck.
    for (int i = 0; i < 64; ++i) p.send(note);
    p.send(R"({"jsonrpc":"2.0","id":5,"method":"workspace/configuration","params":{"items":[{}]}})");
    std::string a = p.next();
    std::string b = p.next();
    // Which of the two frames is written first depends on thread timing, so they are told apart by
    // size: a becomes the large notification and b the reply.
    if (a.size() < b.size()) std::swap(a, b);
    EXPECT_THAT(a, HasSubstr("\"method\":\"big\""));
    EXPECT_EQ(b, R"({"jsonrpc":"2.0","id":5,"result":[null]})");
  });
  // Returns without waiting for the write, so success here means only that no earlier write had
  // failed.
  ASSERT_FALSE(p.conn->Notify("big", json::RawMessage(json::Quote(big))));
  server.join();
  std::lock_guard lock(p.mu);
  // The request was sent after the 64 notifications and messages are handled in order, so once its
  // reply has been read, all of them are recorded.
  EXPECT_EQ(p.notes.size(), 64u);
}

}  // namespace
}  // namespace tw::lsp
