#pragma once

// Broken model streams: the reason code of an interruption, the line scanner
// that the adapters read server-sent events with, and the error for a
// payload that does not decode. The StreamInterruptedError record is in
// errors.h.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "provider/errors.h"

namespace tw::provider {

// Reason codes.
inline constexpr std::string_view kInterruptIdleTimeout = "idle_timeout";          // no data for too long
inline constexpr std::string_view kInterruptPrematureEOF = "premature_eof";        // ended before completion
inline constexpr std::string_view kInterruptConnectionReset = "connection_reset";  // the connection broke
inline constexpr std::string_view kInterruptUnexpectedEOF = "unexpected_eof";      // no terminal chunk

// A StreamInterruptedError with err and reason; success for an empty err.
tw::Error StreamInterrupt(const tw::Error& err, std::string_view reason);
// Whether a StreamInterruptedError is in err's chain.
bool IsStreamInterrupted(const tw::Error& err);
// The reason of the StreamInterruptedError in err's chain: its own when set,
// else ClassifyStreamInterrupt of its cause; "" when there is none.
std::string StreamInterruptReason(const tw::Error& err);
// The reason code for a failure: "idle_timeout" for a stall, "premature_eof"
// for an end of input (and for no failure or an unrecognised one),
// "connection_reset" for a broken connection.
std::string ClassifyStreamInterrupt(const tw::Error& err);

// The failure that ends a stream whose queue was already returned: a
// cancellation or deadline as it is; a broken connection (IsConnReset) as a
// StreamInterruptedError without a reason of its own; anything else as it is.
tw::Error StreamFailure(const tw::Error& err);

// The error of an error event's payload: the "message", "code" (text or a
// number) and "type" of its "error" object when it has one, else its own
// members of those names ("error" as the type is the event's own type, not
// the error's). The text is "<name>: <message>", "<name>: stream error"
// when the message is blank. A payload that is not a JSON object gives the
// text alone.
StreamEventError StreamEventErrorFromPayload(std::string_view name, std::string_view payload);

// "%s: decode stream: %w (payload %s)" with the payload shown by
// PayloadSnippet.
tw::Error StreamDecodeError(std::string_view provider, std::string_view payload, const tw::Error& decode_err);
// Whether an event whose payload did not decode may have carried the end of
// the answer, so that skipping it would cut the answer short: its text
// holds one of `markers`, or names one of `members` (a quoted key, not an
// escaped quote inside a string) with a value other than null, or cut off
// before its value. A stream skips and counts every other such event.
bool MalformedEventCarriesEnd(std::string_view payload, std::initializer_list<std::string_view> markers,
                              std::initializer_list<std::string_view> members);
// The payload for messages: "(empty)" when blank after trimming, else the
// trimmed payload (its first 120 bytes) quoted, with "…" after the quote
// when it was cut.
std::string PayloadSnippet(std::string_view payload);

// Reads a response body line by line. A line ends at "\n" (a "\r" before it
// is dropped); a last line without "\n" is still returned at the end of
// input. Lines may grow to max_line bytes; a longer line ends the scan with
// a failure. Not thread-safe.
class StreamScanner {
 public:
  // Reads up to n bytes into buf; 0 at the end of the body.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  static constexpr size_t kDefaultMaxLine = 1 << 20;  // chat completions, Anthropic
  static constexpr size_t kResponsesMaxLine = 4 << 20;

  explicit StreamScanner(ReadFn read, size_t max_line = kDefaultMaxLine);

  // Advances to the next line; false at the end of input or on a failure
  // (then err() tells which).
  bool Scan();
  // The current line; valid until the next Scan.
  std::string_view line() const { return line_; }
  // The failure that ended the scan; success at a clean end of input.
  const tw::Error& err() const { return err_; }
  // Whether the current line ended at the end of input without a "\n".
  bool unterminated() const { return unterminated_; }

  // The error that ends a stream whose payload failed to decode. When the
  // payload was the unterminated last line and the decoder ran out of input
  // (the JSON was cut off at its end) it is a StreamInterruptedError
  // "premature_eof" wrapping an unexpected end of input and the decode
  // error; otherwise the plain StreamDecodeError.
  tw::Error DecodeError(std::string_view provider, std::string_view payload, const tw::Error& decode_err) const;

 private:
  bool Fill();

  ReadFn read_;
  size_t max_line_;
  // Not zero-filled: only the bytes read touch its pages. Bytes
  // [start_, end_) are read but not yet scanned.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string_view line_;
  bool eof_ = false;
  bool unterminated_ = false;
  tw::Error err_;
};

}  // namespace tw::provider
