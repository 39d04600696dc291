/*
 * Exercises the line splitter by itself and then the stdio connection over real pipes, with the
 * test playing the peer. The LineReader tests feed chosen pieces and check the lines, the overlong
 * flag and the room left. In the connection tests a pipe pair stands for each direction:
 * NewStdioConn takes one end of each pipe, and the test keeps the others to send, to read, or to
 * leave idle so that a call blocks. Threads are used where a message is larger than a pipe holds
 * or a call has to be interrupted from outside.
 */
#include "mcpwire/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tw::mcpwire {
namespace {

TEST(LineReader, SplitsLinesAcrossPiecesAndDropsCR) {
  LineReader r;
  // The second line is split in the middle of its JSON, so the first Next after it must find
  // nothing and keep those bytes for the next Feed.
  r.Feed("{\"a\":1}\r\n{\"b\"");
  std::optional<std::string_view> l = r.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "{\"a\":1}");
  EXPECT_FALSE(r.Next());
  // The two line breaks in a row end the pending line and then give an empty one, which is
  // returned as a line and not skipped.
  r.Feed(":2}\n\n");
  l = r.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "{\"b\":2}");
  l = r.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "");
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.Pending(), 0u);

  // A long line fed in small pieces comes out whole.
  const std::string big(300000, 'x');
  // 300000 bytes make 74 pieces, the last one 992 bytes long, so the buffer has to grow several
  // times while the line is incomplete.
  for (size_t i = 0; i < big.size(); i += 4096) r.Feed(std::string_view(big).substr(i, 4096));
  EXPECT_FALSE(r.Next());
  r.Feed("\n");
  l = r.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), big.size());
}

TEST(LineReader, ALineOverItsLimitIsNeverReturned) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // returned in order
    bool overlong;
    size_t room;  // Room() after the last piece
  };
  const std::string ten = "0123456789";
  // With a limit of 10 the reader takes at most 12 bytes per line, terminator included. That gives
  // a room of 12 after a returned line, 2 after ten pending bytes, 1 after ten and a "\r", and 0
  // once the line is overlong.
  const Case cases[] = {
      {{ten + "\n"}, {ten}, false, 12},
      {{ten + "\r\n"}, {ten}, false, 12},
      {{ten}, {}, false, 2},
      // The "\r" may begin the terminator: one more byte settles it.
      {{ten + "\r"}, {}, false, 1},
      {{ten + "\r", "\n"}, {ten}, false, 12},
      {{ten + "\r", "x"}, {}, true, 0},
      {{ten + "x"}, {}, true, 0},
      {{ten + "x\n"}, {}, true, 0},
      {{"ab\n" + ten + "x\ncd\n"}, {"ab"}, true, 0},
      {{"ab\n", ten, "x"}, {"ab"}, true, 0},
  };
  for (const Case& c : cases) {
    LineReader r(10);
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) {
      r.Feed(piece);
      while (std::optional<std::string_view> line = r.Next()) got.emplace_back(*line);
    }
    const std::string label = c.pieces.front() + (c.pieces.size() > 1 ? "|" + c.pieces.back() : "");
    EXPECT_EQ(got, c.lines) << label;
    EXPECT_EQ(r.Overlong(), c.overlong) << label;
    EXPECT_EQ(r.Room(), c.room) << label;
  }
}

// Both ends of one pipe, each of which a test can move out or reset on its own. The constructor
// checks with EXPECT because gtest's ASSERT macros return from the function, which a constructor
// does not allow.
struct pipePair {
  fileutil::UniqueFd r, w;
  pipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fileutil::UniqueFd(fds[0]);
    w = fileutil::UniqueFd(fds[1]);
  }
};

TEST(StdioConn, MessagesBothWaysAndCloseWakesTheReader) {
  pipePair to_us, to_peer;
  std::shared_ptr<Conn> conn = NewStdioConn(std::move(to_us.r), std::move(to_peer.w));
  const std::string big(2 << 20, 'y');
  // The thread is needed because 2 MiB do not fit in the pipe: the write finishes only while Read
  // drains it. The lambda owns the write end, so the end of the thread also ends the input.
  std::thread peer([w = std::move(to_us.w), &big]() mutable {
    std::string text = "{\"id\":1}\n" + big + "\n";
    (void)!::write(w.get(), text.data(), text.size());
  });
  Result<std::string> m = conn->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "{\"id\":1}");
  m = conn->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), big.size());
  peer.join();
  // The writer is gone: end of input.
  EXPECT_TRUE(Is(conn->Read().error(), kErrConnectionClosed));

  // End of input stops only reading; the other direction still works until Close. The 8 bytes of
  // JSON and the line break make the 9 read back.
  ASSERT_FALSE(conn->Write(Background(), R"({"id":2})"));
  char buf[32] = {};
  ASSERT_EQ(::read(to_peer.r.get(), buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "{\"id\":2}\n");
  conn->Close();
  EXPECT_EQ(::read(to_peer.r.get(), buf, sizeof buf), 0);  // the peer reads end of input
  EXPECT_TRUE(Is(conn->Write(Background(), "{}"), kErrConnectionClosed));
}

TEST(StdioConn, AMessageOverTheLimitClosesTheStreamWithoutReadingOn) {
  constexpr size_t kCap = 1 << 20;
  const std::string want =
      "MCP server \"endless\" sent a message over 1048576 bytes; its connection was closed "
      "(tools.max_server_message_bytes sets the limit)";
  pipePair to_us, to_peer;
  std::shared_ptr<Conn> conn = NewStdioConn(std::move(to_us.r), std::move(to_peer.w), {"endless", kCap});
  // One byte over the limit and no line break, and then nothing: the read
  // that would wait for more is never made.
  std::thread peer([&] {
    // The connection can tell that the line is too long only after taking in all 1048577 bytes, so
    // these writes succeed before it closes its end.
    const std::string over(kCap + 1, 'x');
    size_t done = 0;
    while (done < over.size()) {
      const ssize_t n = ::write(to_us.w.get(), over.data() + done, over.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  });
  Result<std::string> m = conn->Read();
  peer.join();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), want);
  EXPECT_TRUE(Is(m.error(), kErrConnectionClosed));
  // Read looks at the stored error before the closed flag, so later calls still name the limit.
  EXPECT_EQ(conn->Read().error().Message(), want);
  // Both directions are closed: the peer's next write fails, its input ends.
  EXPECT_EQ(::write(to_us.w.get(), "x", 1), -1);
  // The write returns EPIPE instead of raising a signal because NewStdioConn has made the process
  // ignore SIGPIPE.
  EXPECT_EQ(errno, EPIPE);
  char buf[1];
  EXPECT_EQ(::read(to_peer.r.get(), buf, 1), 0);
  EXPECT_TRUE(Is(conn->Write(Background(), "{}"), kErrConnectionClosed));
}

TEST(StdioConn, AMessageOfExactlyTheLimitIsRead) {
  constexpr size_t kCap = 1 << 20;
  // With "\r\n" the pending bytes may reach the limit plus 2. The short message after it shows
  // that reading goes on normally from there.
  for (const std::string end : {"\n", "\r\n"}) {
    pipePair to_us, to_peer;
    std::shared_ptr<Conn> conn = NewStdioConn(std::move(to_us.r), std::move(to_peer.w), {"exact", kCap});
    std::thread peer([w = std::move(to_us.w), end]() mutable {
      const std::string text = std::string(kCap, 'y') + end + "{}\n";
      (void)!::write(w.get(), text.data(), text.size());
    });
    Result<std::string> m = conn->Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->size(), kCap);
    m = conn->Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, "{}");
    peer.join();
  }
}

TEST(StdioConn, CloseUnblocksAReaderAndAWriterWhosePeerDoesNotRead) {
  pipePair to_us, to_peer;
  std::shared_ptr<Conn> conn = NewStdioConn(std::move(to_us.r), std::move(to_peer.w));
  Error read_err, write_err;
  // The test keeps the write end of this pipe open and sends nothing, so only Close can end the
  // Read.
  std::thread reader([&] { read_err = conn->Read().error(); });
  // Far more than a pipe holds: the write blocks until Close.
  std::thread writer([&] { write_err = conn->Write(Background(), std::string(4 << 20, 'z')); });
  // Wait until the pipe is full, so the writer is blocked.
  int queued = 0;
  for (;;) {
    // FIONREAD gives the bytes waiting in the pipe without taking them. Once 4096 are queued the
    // write has begun, and with nobody reading, its 4 MiB cannot finish.
    ASSERT_EQ(::ioctl(to_peer.r.get(), FIONREAD, &queued), 0);
    if (queued >= 4096) break;
    std::this_thread::yield();
  }
  conn->Close();
  reader.join();
  writer.join();
  EXPECT_TRUE(Is(read_err, kErrConnectionClosed));
  EXPECT_TRUE(Is(write_err, kErrConnectionClosed));
}

TEST(StdioConn, AWriteCutShortByItsContextClosesTheStream) {
  pipePair to_us, to_peer;
  std::shared_ptr<Conn> conn = NewStdioConn(std::move(to_us.r), std::move(to_peer.w));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, c = cancel] {
    int queued = 0;
    while (::ioctl(to_peer.r.get(), FIONREAD, &queued) == 0 && queued < 4096) std::this_thread::yield();
    // Cancelling only after bytes have reached the pipe makes sure that the message is cut in the
    // middle, not refused before its start.
    c();
  });
  Error err = conn->Write(ctx, std::string(4 << 20, 'z'));
  stopper.join();
  cancel();
  EXPECT_TRUE(Is(err, kErrConnectionClosed)) << err.Message();
  EXPECT_TRUE(Is(conn->Write(Background(), "{}"), kErrConnectionClosed));

  // Nothing written yet: the context's own error, the stream stays usable.
  pipePair a, b;
  std::shared_ptr<Conn> idle = NewStdioConn(std::move(a.r), std::move(b.w));
  auto [done, stop] = WithCancel(Background());
  stop();
  std::string fill(65535, 'f');  // with its line break, exactly what the pipe holds
  // Write tries the descriptor before it looks at the context, so the pipe must be full for the
  // ended context to matter: 65535 bytes and the line break fill 65536.
  ASSERT_FALSE(idle->Write(Background(), fill));
  EXPECT_TRUE(Is(idle->Write(done, "{}"), kErrCanceled));
}

}  // namespace
}  // namespace tw::mcpwire
