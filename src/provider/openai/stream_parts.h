#pragma once

// The small state machines a chat completions stream is read with: the
// splitter that separates a leading <think> block from the answer text, the
// probe that tells a non-streaming endpoint from a stream cut short, and the
// usage records of the wire with their normalisation and merging.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "provider/usage.h"

namespace tw::provider::openai {

// Separates reasoning written inside a leading "<think>...</think>" block of
// the content from the answer text, also when the tags are split across
// pieces. Content that does not begin with the tag (after white space)
// passes through as text. The blanks between the close tag and the answer
// are dropped, also when they arrive in later pieces. One per response; not thread-safe.
class thinkSplitter {
 public:
  struct Parts {
    std::string reasoning;
    std::string text;
  };

  // Feeds the next non-empty content piece.
  Parts push(std::string_view piece);
  // The text held back at the end of the stream: reasoning while inside the
  // block, text otherwise.
  Parts flush();

  int state() const { return state_; }

 private:
  Parts scanClose(std::string_view piece);

  int state_ = 0;  // 0 undecided, 1 inside a think block, 2 passing through
  std::string pending_;
  bool trim_after_close_ = false;  // no answer text has followed the close tag yet
};

// The length of the longest end of s (at most 7 bytes) that begins "</think>".
size_t markerSuffixLen(std::string_view s);

// line cut to its first 120 bytes followed by "…" when longer.
std::string clipDiagnosticLine(std::string_view line);

// True for an empty content type (trimmed, lower-cased) or one that contains
// "event-stream" or "ndjson".
bool isEventStreamContentType(std::string_view content_type);

// What a chat stream saw before it ended, to tell a plain answer (a gateway
// landing page, a JSON error) from a stream that broke off.
struct sseProbe {
  bool sawData = false;   // a line beginning "data:" was read
  std::string firstLine;  // the first non-empty line that was not a data line, clipped

  // Notes one line; true when it is a data line.
  bool dataLine(std::string_view line);
  // The error for a stream that ended before completion: the non-streaming
  // endpoint error (wrapping kErrNonStreamingEndpoint) when no data line came
  // and the content type is not an event stream; else "<name>: stream ended
  // before completion: unexpected EOF" wrapping netclient::kErrUnexpectedEOF.
  Error incompleteErr(std::string_view name, std::string_view content_type) const;
};

// The usage object of a chat completions event; every count is optional on
// the wire (0 when absent).
struct wireUsageDetails {
  int64_t cached_tokens = 0;
  int64_t reasoning_tokens = 0;
};
TW_JSON_RECORD(wireUsageDetails, TW_JSON_FIELD(cached_tokens, "cached_tokens"),
               TW_JSON_FIELD(reasoning_tokens, "reasoning_tokens"));

struct wireUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<wireUsageDetails> prompt_tokens_details;
  std::optional<wireUsageDetails> completion_tokens_details;
};
TW_JSON_RECORD(wireUsage, TW_JSON_FIELD(prompt_tokens, "prompt_tokens"),
               TW_JSON_FIELD(completion_tokens, "completion_tokens"), TW_JSON_FIELD(total_tokens, "total_tokens"),
               TW_JSON_FIELD(input_tokens, "input_tokens"), TW_JSON_FIELD(output_tokens, "output_tokens"),
               TW_JSON_FIELD(prompt_cache_hit_tokens, "prompt_cache_hit_tokens"),
               TW_JSON_FIELD(prompt_cache_miss_tokens, "prompt_cache_miss_tokens"),
               TW_JSON_FIELD(cache_creation_input_tokens, "cache_creation_input_tokens"),
               TW_JSON_FIELD(cache_read_input_tokens, "cache_read_input_tokens"),
               TW_JSON_FIELD(prompt_tokens_details, "prompt_tokens_details"),
               TW_JSON_FIELD(completion_tokens_details, "completion_tokens_details"));

// The provider-neutral usage of a wire usage object (prompt, completion and
// total tokens, cache hits and misses, reasoning tokens), from either the
// prompt/completion form or the input/output form.
Usage normaliseUsage(const wireUsage& w);

// Merges `added` into `running`: token counts are summed; request counts
// (each at least 1) are summed when `sum` is set, else the larger stays; the
// finish reason becomes the added one's. An absent side gives the other.
std::optional<Usage> mergeUsage(const std::optional<Usage>& running, const std::optional<Usage>& added, bool sum);

}  // namespace tw::provider::openai
