#pragma once

// The transport between the agent and one running language server:
// JSON-RPC 2.0 messages framed by "Content-Length" headers (the Language
// Server Protocol's base protocol) over the server's standard input and
// output.
//
// A Conn numbers requests, matches responses to waiting calls, sends
// notifications and replies, and hands the server's own requests and
// notifications to the two handlers given at creation. Both handlers run on
// the connection's reader thread, one message at a time in arrival order, so
// a handler must never wait for a response on the same connection.
//
// Frames are written by a writer thread of the connection, in the order they
// were handed over: a reply that the reader thread sends never waits behind a
// large notification that the server is slow to read, so the two directions
// never block each other. Once the server's output ends or breaks the
// framing, or a write to its input fails, the connection fails for good
// with that first error, and every waiting and later call returns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::lsp {

// The largest frame body read unless the configuration says otherwise
// (tools.max_server_message_bytes): 64 MiB; one byte more fails the
// connection.
inline constexpr int64_t kMaxFrameBytes = 67'108'864;
// The longest header line, its terminator not counted: 8 KiB.
inline constexpr size_t kMaxHeaderLineBytes = 8192;
// The protocol's content-modified error code.
inline constexpr int64_t kContentModified = -32801;

// The end of the server's output: "EOF"; the output ending inside a body:
// "unexpected EOF". Both are read errors that fail a connection.
extern const Error kErrEOF;
extern const Error kErrUnexpectedEOF;
// The connection was closed here: "lsp connection closed".
extern const Error kErrConnClosed;
// A frame over a limit (its header line or its body): the cause of
// ReadFrame's "header line over %d bytes" and "Content-Length %d exceeds
// the %d-byte frame cap".
extern const Error kErrFrameTooLarge;

// The error member of a response. The error's text is "lsp error %d: %s";
// find the payload with As<RPCError>(err).
struct RPCError {
  int64_t code = 0;
  std::string message;
};
TW_JSON_RECORD(RPCError, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"));
Error NewRPCError(int64_t code, std::string message);
// Whether err carries an RPCError with the content-modified code.
bool IsContentModified(const Error& err);

// Where frames are read from: Read fills up to n bytes and returns how many
// (0 only at the end of the stream) or the read error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Stops reading for good: the source is let go (a pipe's read end is
  // closed, so its writer fails). Only from the reading thread.
  virtual void Close() {}
};

// Where frames are written: Write writes all of data or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(std::string_view data) = 0;
};

// A reader over a byte source with a buffer (4,096 bytes by default).
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& src, size_t size = 4096);
  // One line up to and including its line feed. At the end of the stream
  // (or on a read error) a partial last line is dropped and the error
  // (kErrEOF at the end) returned. A line longer than max_line bytes (its
  // "\r\n" or "\n" not counted) fails with kErrFrameTooLarge as soon as the
  // bytes read show it, and nothing more is read for it.
  Result<std::string> ReadLine(size_t max_line = SIZE_MAX);
  // Exactly n bytes into out: kErrEOF when none could be read,
  // kErrUnexpectedEOF when the stream ended after some.
  Error ReadFull(std::string& out, size_t n);

 private:
  Error fill();
  ByteReader& src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads one frame's body: header lines (ended by a line feed, a carriage
// return before it allowed; at most kMaxHeaderLineBytes each) up to an
// empty line, of which only "Content-Length:" is read (the last one wins),
// then exactly that many bytes, at most max_body (checked before anything
// is allocated for the body). Fails with "missing Content-Length header",
// "header line over %d bytes", "Content-Length %d exceeds the %d-byte frame
// cap", "bad Content-Length %q: %w" or the read error.
Result<std::string> ReadFrame(BufferedReader& r, int64_t max_body = kMaxFrameBytes);

// "Content-Length: <n>\r\n\r\n" followed by body.
std::string EncodeFrame(std::string_view body);

// One outgoing message: a request (id and method), a notification (method
// only) or a reply (id and result). Params and result are raw JSON; empty
// params are left out.
struct OutMsg {
  std::string jsonrpc = "2.0";
  std::optional<int64_t> id;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
};

// One incoming message. Result and params stay undecoded; a JSON null
// result arrives as the text "null".
struct InMsg {
  std::optional<int64_t> id;
  std::string method;
  json::RawMessage result;
  std::optional<RPCError> error;
  json::RawMessage params;
};
// The message of a frame body, or the decode error (a body that is not
// JSON, or whose members have other types: such a message is skipped).
Result<InMsg> DecodeMessage(std::string_view body);
// The frame body of a message, its members in the order above. Params and
// result are spliced in as they are: they must be valid JSON (the client
// builds them with the JSON writer).
Result<std::string> EncodeMessage(const OutMsg& m);

using NotifyHandler = std::function<void(const std::string& method, const json::RawMessage& params)>;
using RequestHandler = std::function<void(int64_t id, const std::string& method, const json::RawMessage& params)>;

struct ConnOptions {
  std::string server;                    // the name errors give the server
  int64_t max_message = kMaxFrameBytes;  // the largest frame body
};

class Conn {
 public:
  // Starts the reader thread over `reader` and the writer thread over
  // `writer`. Either handler may be empty. A frame over a limit stops the
  // reading (the reader is closed) and fails the connection with
  // "language server %q: <ReadFrame's error>; its connection was closed".
  static std::shared_ptr<Conn> New(std::unique_ptr<ByteWriter> writer, std::unique_ptr<ByteReader> reader,
                                   NotifyHandler on_notify, RequestHandler on_request, ConnOptions options = {});
  // Over the write end of the server's input and the read end of its
  // output; the connection owns both descriptors.
  static std::shared_ptr<Conn> NewOverPipes(fileutil::UniqueFd to_server, fileutil::UniqueFd from_server,
                                            NotifyHandler on_notify, RequestHandler on_request,
                                            ConnOptions options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One request and its response: the raw result (empty when the response
  // had neither result nor error), the RPCError of an error member, the
  // write error, the connection's error once it failed, or ctx's error.
  Result<json::RawMessage> Call(const Context& ctx, std::string_view method, const json::RawMessage& params);
  // One notification; one reply to a server request. Neither waits for the
  // write: they return the error of an earlier failed write, if any.
  Error Notify(std::string_view method, const json::RawMessage& params);
  Error Reply(int64_t id, const json::RawMessage& result);

  // Fails the connection with err; only the first call takes effect.
  void Fail(Error err);
  // The error that failed the connection; empty while it works.
  Error Err() const;
  // Fails the connection with kErrConnClosed (unless it failed before),
  // stops both threads and joins them. Must not be called from a handler.
  // Idempotent.
  void Close();

  // For tests: the id of the last request made (0 before the first).
  int64_t LastID() const;

  struct State;

 private:
  explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tw::lsp
