#pragma once

// Reading the event stream of the messages interface: the decoder turns the
// "data:" lines of one response into chunks (text, thinking blocks with
// their signatures, tool calls assembled from JSON fragments, the provider's
// own web searches, usage and the stop reason); ReadStream runs it over a
// response body beside the idle watchdog.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "provider/send.h"
#include "provider/usage.h"

namespace tw::provider::anthropic {

// Delivers one chunk to the consumer; false when it was not delivered (the
// caller went away), which ends the stream.
using Emit = std::function<bool(Chunk)>;

struct StreamEvent;
struct WireUsage;

// The decoding state of one response. Not thread-safe: one decoder per
// stream, used by its reading task only.
class StreamDecoder {
 public:
  // What the reading task does after a line.
  enum class Next {
    kRead,          // read the next line
    kFinish,        // "message_stop": finish at once, without reading further
    kEnd,           // a chunk could not be delivered: end without another chunk
    kDecodeFailed,  // an event that may have carried the answer's end did not decode (or "message_stop"
                    // came without a stop reason after a skipped one): end with the scanner's decode error
    kFailed,        // an "error" event: end with failure(), a StreamEventError
  };

  // `name` begins every error text; `native` is whether the connection is
  // the vendor's own endpoint (cache writes are billed at 1.25 there).
  StreamDecoder(std::string name, bool native);

  // Handles one line of the body. Only lines beginning with "data:" count.
  // An event that does not decode is skipped and counted (the done chunk
  // carries the count) unless it may have carried the answer's end.
  Next Line(std::string_view line, const Emit& emit);

  // After kDecodeFailed: the payload and the decoding failure.
  const std::string& failed_payload() const { return failed_payload_; }
  const Error& decode_error() const { return decode_error_; }
  // After kFailed: the error to end the stream with.
  const Error& failure() const { return failure_; }

  // The last non-empty stop reason seen.
  const std::string& stop_reason() const { return stop_reason_; }

  // The finish: a final incomplete-reasoning chunk when thinking blocks are
  // still open, the usage chunk when usage was seen (RequestCount set from
  // attempt_count when above 0), then the done chunk. False when the usage
  // or done chunk could not be delivered.
  bool Finish(const Emit& emit, int64_t attempt_count);

  // The usage record of what has been seen so far.
  Usage UsageRecord() const;

 private:
  struct SearchBlock {
    ServerSearchCall call;
    std::string args;
  };

  bool Thinking(const StreamEvent& ev, const Emit& emit);
  // Sends non-empty answer text; false when it was not delivered.
  bool Text(std::string text, const Emit& emit);
  Next Dispatch(const StreamEvent& ev, const Emit& emit);
  bool BeginContentBlock(const StreamEvent& ev, const Emit& emit);
  SearchBlock* SearchAt(int64_t index);
  void MergeUsage(const WireUsage& u);

  const std::string name_;
  const bool native_;

  std::map<int64_t, ToolCall> tool_calls_;            // open tool calls by block index
  std::map<int64_t, int64_t> arg_marks_;              // last 2048-byte step reported
  std::map<int64_t, ThinkingBlock> thinking_;         // open thinking blocks
  std::deque<SearchBlock> searches_;                  // every search block, stable addresses
  std::map<int64_t, SearchBlock*> search_by_index_;   // by content block index
  std::map<std::string, SearchBlock*> search_by_id_;  // by tool-use identifier
  std::string stop_reason_;
  int64_t input_ = 0, output_ = 0, cache_creation_ = 0, cache_read_ = 0;
  bool usage_seen_ = false;
  bool text_sent_ = false;  // some answer text was sent

  std::string failed_payload_;
  Error decode_error_;
  // Events that did not decode and were skipped, and the first of them.
  int64_t skipped_ = 0;
  std::string skipped_payload_;
  Error skipped_error_;
  Error failure_;
};

// Reads one response body to its end: every line goes through a decoder,
// a watchdog calls abort_body after `idle` without a line (the stall) or
// when ctx ends, and the stream ends with exactly one done or error chunk,
// or with nothing when ctx ended. Runs on the stream's producer thread.
void ReadStream(const Context& ctx, ModelResponse& body, const std::function<void()>& abort_body, ChunkWriter& out,
                const std::string& name, bool native, Duration idle, Clock& clock);

// "end_turn" and "stop_sequence" -> "stop", "tool_use" -> "tool_calls",
// "max_tokens" -> "length"; anything else unchanged.
std::string MapStopReason(std::string_view reason);

// The error that ends a stream whose body stopped: the stall text when the
// watchdog fired, the read error, nothing after a clean end that saw a stop
// reason, the premature-end error otherwise.
Error StreamScanEndError(std::string_view name, Duration idle, bool stalled, const Error& read_err,
                         std::string_view stop_reason);

}  // namespace tw::provider::anthropic
