#pragma once

// The wire form of a JSON-RPC line connection: splitting the input into
// lines, decoding one line into a frame, the shape rules of a strict
// connection, and the bytes of the frames the connection writes. Pure
// functions and one single-threaded reader, so that the connection and the
// fuzz target share them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpcwire/errors.h"

namespace tw::rpcwire {

// The size of the reader's one buffer: longer lines are gathered piece by
// piece.
inline constexpr size_t kReadBufferBytes = 64 * 1024;

// Splits a byte stream into lines. The caller reads into Space() and
// Commits what it read, then takes lines with Next until it says kMore.
// A line is counted with its line feed; when max_inbound_bytes is positive,
// a line whose bytes so far exceed it (checked after every buffer-full piece
// and at its line feed) stops the reader with a FrameTooLargeError, so an
// oversized line is refused before it is read completely. A line of exactly
// max_inbound_bytes bytes with its line feed is accepted. Not thread-safe.
class LineReader {
 public:
  explicit LineReader(int64_t max_inbound_bytes) : limit_(max_inbound_bytes) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The free part of the buffer (never empty while the reader has not
  // stopped) and its size, valid once Space was called; write into it and
  // Commit the bytes written.
  char* Space();
  size_t SpaceSize() const { return kReadBufferBytes - end_; }
  void Commit(size_t n) { end_ += n; }

  enum class Status { kLine, kMore, kTooLarge };
  // kLine: *line is the next line with its line feed, valid until the next
  // call. kMore: read more. kTooLarge: *err is the FrameTooLargeError; the
  // reader has stopped.
  Status Next(std::string_view* line, Error* err);
  // At the end of input: the bytes after the last line feed (empty when
  // none), which are still a line.
  std::string_view Rest();

 private:
  bool over(size_t n) const { return limit_ > 0 && n > static_cast<uint64_t>(limit_); }

  const int64_t limit_;
  char buf_[kReadBufferBytes];
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // bytes of buf_ in use
  std::string long_;  // the pieces of a line longer than the buffer
  bool long_returned_ = false;
  bool stopped_ = false;
};

// The line without its terminator and the blanks around it: trailing
// carriage returns and line feeds stripped, then ASCII spaces, tabs,
// carriage returns and line feeds trimmed at both ends.
std::string_view TrimLine(std::string_view line);

// One incoming frame, decoded from its six members. The raw members hold the
// member's exact JSON text; a member that was given (null included) has its
// has_ flag set.
struct Frame {
  std::string jsonrpc;
  bool has_id = false;
  std::string_view id;
  bool has_method = false;
  std::string method;
  bool has_params = false;
  std::string_view params;
  bool has_result = false;
  std::string_view result;
  bool has_error = false;
  std::string_view error_raw;
  // The decoded "error" member when it is not null; code_given and
  // message_given say whether it had those members.
  std::optional<ErrorObject> error;
  bool error_code_given = false;
  bool error_message_given = false;
};

enum class DecodeStatus {
  kOK,
  kNotJSON,   // the line is not one JSON value
  kNotFrame,  // valid JSON that does not decode as a frame object
};
// Decodes a trimmed line. The views of the frame point into `line`. Member
// names match exactly or regardless of ASCII case, the last one winning when
// repeated; other members are ignored. "jsonrpc" and "method" must be
// strings (or null), "error" an object (or null) with an integer "code" and
// a string "message".
DecodeStatus DecodeFrame(std::string_view line, Frame* out);

// Whether raw (space-trimmed) is a valid identifier: null, a JSON string, or
// an integer written as an optional minus and decimal digits without a
// leading zero ("0" and "-0" pass, "01", "1.0", "1e3", "-" and "" do not).
bool ValidID(std::string_view raw);
// The id to put into an error answer: raw trimmed of ASCII spaces, tabs,
// carriage returns and line feeds when that is a valid identifier, else
// "null".
std::string_view ResponseIDForError(std::string_view raw);
// The shape rules of a strict connection: "jsonrpc" is "2.0"; an "id" is a
// valid identifier; a frame with a "method" has a non-empty method, no
// "result" or "error", and "params", when given, an object or an array; a
// frame without one has an "id", no "params" and exactly one of "result" and
// "error", an "error" being an object with a "code" and a "message".
bool ShapeOK(const Frame& f);
// The request identifier of a response: its raw id as a decimal 64-bit
// integer; nothing for a string, null or anything else.
std::optional<int64_t> ResponseID(std::string_view raw);

// The frames the connection writes, each one line ending in a line feed,
// members in the order jsonrpc, id, method, params, result, error. Raw texts
// are written as given; the method and the error message are quoted without
// escaping "<", ">" and "&".
std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);
std::string EncodeResult(std::string_view id, std::string_view result);
// data: raw JSON, left out when empty.
std::string EncodeError(std::string_view id, int64_t code, std::string_view message, std::string_view data = {});

}  // namespace tw::rpcwire
