#pragma once

// The message stream under an MCP session: one JSON-RPC message per line
// over a pair of descriptors (MCP's stdio transport), the line splitter it
// reads with, and the connection's distinguished errors.
//
// A Conn has one reader (the session's reader thread) and any number of
// writers; Close may come from any thread and unblocks both sides.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpwire {

// The connection has ended (closed here, end of input, or the peer gone):
// "connection closed".
extern const Error kErrConnectionClosed;
// The server no longer knows the HTTP session: "session not found".
extern const Error kErrSessionNotFound;

// The largest message a server may send unless the configuration says
// otherwise (tools.max_server_message_bytes): 64 MiB. Over stdio it bounds
// one line, over HTTP one JSON answer or event.
inline constexpr size_t kDefaultMaxMessageBytes = size_t{64} << 20;

// Splits a byte stream into lines without reading a byte twice, so a line of
// megabytes costs one pass. A line ends at "\n"; a "\r" before it is dropped.
// A line longer than max_line bytes (its terminator not counted) is never
// returned: once the bytes buffered show one, Overlong turns true and Next
// returns nothing more. Not thread-safe.
class LineReader {
 public:
  explicit LineReader(size_t max_line = SIZE_MAX) : max_line_(max_line) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Room for at least n more bytes at the end of the buffer; write into it
  // and Commit what was written. Invalidates lines returned before.
  char* Space(size_t n);
  void Commit(size_t n);
  // Appends bytes (Space and Commit in one).
  void Feed(std::string_view bytes);
  // The next complete line without its terminator, valid until the next
  // Space or Feed; nothing while no complete line is buffered.
  std::optional<std::string_view> Next();
  // Bytes buffered after the last complete line.
  size_t Pending() const { return size_ - start_; }
  // Whether a line over max_line bytes was seen.
  bool Overlong() const { return overlong_; }
  // The most bytes worth taking in before the next Next: what the longest
  // allowed line and its "\r\n" still need, so a reader that stays within
  // it holds at most max_line + 2 bytes after the last returned line.
  // At least 1 unless Overlong.
  size_t Room() const;
  // Frees the buffer (an overlong line's bytes are of no further use).
  void Release();

 private:
  const size_t max_line_;
  // malloc'ed so that growing a large buffer moves its pages (mremap)
  // instead of copying them and holding both copies at once.
  char* buf_ = nullptr;
  size_t cap_ = 0;      // bytes allocated at buf_
  size_t size_ = 0;     // bytes of buf_ in use
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ on known to hold no "\n"
  bool overlong_ = false;
};

// One message stream.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next message (one line, without its terminator). Fails with
  // kErrConnectionClosed after Close, at the end of input and when reading
  // fails; a message over the stream's limit closes the stream and fails
  // with an error naming the server and the limit whose cause is
  // kErrConnectionClosed. One reader at a time.
  virtual Result<std::string> Read() = 0;
  // Writes one message and its line break; writers are serialised. Fails
  // with kErrConnectionClosed after Close and when the peer is gone, with
  // ctx's error when ctx ends before a byte was written. A message cut short
  // by ctx would leave the stream broken, so the connection is closed then.
  virtual Error Write(const Context& ctx, std::string_view message) = 0;
  // Closes both directions (the peer reads end of input) and wakes a
  // blocked Read or Write. Idempotent; any thread.
  virtual void Close() = 0;
  // The MCP session ID; empty for streams that have none (stdio).
  virtual std::string SessionID() const { return {}; }
};

struct StdioConnOptions {
  std::string server;  // the name errors give the peer
  size_t max_message = kDefaultMaxMessageBytes;
};

// A Conn over the read end of the peer's output and the write end of its
// input; it owns both descriptors. A line over options.max_message bytes
// is not read further: the stream is closed and Read fails with
// "MCP server %q sent a message over %d bytes; its connection was closed
// (tools.max_server_message_bytes sets the limit)".
std::shared_ptr<Conn> NewStdioConn(fileutil::UniqueFd from_peer, fileutil::UniqueFd to_peer,
                                   StdioConnOptions options = {});

}  // namespace tw::mcpwire
