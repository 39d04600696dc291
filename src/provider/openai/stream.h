#pragma once

// Reading one chat completions response: the server-sent event lines become
// provider chunks (text, reasoning, tool calls assembled from their deltas,
// usage), and the end of the response becomes one done chunk or the error
// that ends it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/openai/request.h"
#include "provider/openai/stream_parts.h"
#include "provider/provider.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::openai {

// The members of an event that the reader uses; others are ignored.
struct streamDelta {
  std::string content;
  std::optional<std::string> reasoning_content;  // absent and null differ from ""
  std::string reasoning;
  std::string refusal;  // the model's refusal, shown as answer text
  std::vector<chatToolCall> tool_calls;
};
TW_JSON_RECORD(streamDelta, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(reasoning_content, "reasoning_content"),
               TW_JSON_FIELD(reasoning, "reasoning"), TW_JSON_FIELD(refusal, "refusal"),
               TW_JSON_FIELD(tool_calls, "tool_calls"));

struct streamChoice {
  int64_t index = 0;  // absent counts as 0
  streamDelta delta;
  std::optional<std::string> finish_reason;
};
TW_JSON_RECORD(streamChoice, TW_JSON_FIELD(index, "index"), TW_JSON_FIELD(delta, "delta"),
               TW_JSON_FIELD(finish_reason, "finish_reason"));

struct streamError {
  std::string message;
};
TW_JSON_RECORD(streamError, TW_JSON_FIELD(message, "message"));

struct streamResponse {
  std::vector<streamChoice> choices;  // only the first one with index 0 is read
  std::optional<wireUsage> usage;
  std::optional<streamError> error;
};
TW_JSON_RECORD(streamResponse, TW_JSON_FIELD(choices, "choices"), TW_JSON_FIELD(usage, "usage"),
               TW_JSON_FIELD(error, "error"));

// Turns the lines of one response into chunks. Not thread-safe; one per
// response.
class chatEventReader {
 public:
  // Hands a chunk to the consumer; false when the consumer is gone (the
  // request's context ended): reading stops then.
  using Emit = std::function<bool(Chunk)>;
  // The attempt count to stamp on usage (0: leave it).
  using AttemptCount = std::function<int64_t()>;

  enum class Step {
    kContinue,  // read the next line
    kDone,      // "[DONE]" arrived: stop reading, the response is complete
    kStopped,   // a chunk could not be handed over: stop, end with the context's error
    kFailed,    // the event ended the stream with err()
  };

  chatEventReader(std::string name, Emit emit, AttemptCount attempts = nullptr);

  // One line as the scanner returned it. An event that does not decode is
  // skipped and counted (the done chunk carries the count), unless it may
  // have carried the answer's end or an error, or was cut off at the end of
  // the body: then decode_error (the scanner's DecodeError) turns it into
  // the stream's error. "[DONE]" after a skipped event without any finish
  // reason fails with the first skipped event's error.
  Step Line(std::string_view line,
            const std::function<Error(std::string_view payload, const Error& err)>& decode_error);

  // Whether the response can end normally: "[DONE]" or a finish reason came.
  bool complete() const { return done_ || !finish_reason_.empty(); }
  // The held text, the assembled tool calls (by index, "call_<n>" for a call
  // without id) and the done chunk. False when a chunk could not be handed over.
  bool Finish();

  const sseProbe& probe() const { return probe_; }
  const Error& err() const { return err_; }

 private:
  bool Send(Chunk chunk);
  bool EmitReasoning(const streamDelta& delta);
  bool HandleToolCall(const chatToolCall& delta);

  struct pendingCall {
    ToolCall call;
    bool announced = false;
    int64_t step = 0;  // the last announced 2048-byte step of the arguments
  };

  std::string name_;
  Emit emit_;
  AttemptCount attempts_;
  std::map<int64_t, pendingCall> calls_;  // by delta index
  std::string finish_reason_;             // the last non-empty one
  thinkSplitter splitter_;
  sseProbe probe_;
  std::string event_;  // the name of the event being read ("event:" line), until the blank line that ends it
  bool done_ = false;
  Error err_;
  int64_t skipped_ = 0;  // events that did not decode and were skipped
  Error skip_err_;       // the first of them
};

}  // namespace tw::provider::openai
