/*
 * Decodes the payload of each "data:" line into a StreamEvent and turns that event into chunks.
 * Line passes a decoded event first to Thinking, then to Dispatch, which handles text, tool calls,
 * web searches, usage and the stop reason. Blocks that arrive in pieces are kept in maps under the
 * event's index, so a start event must come before the deltas it is to collect. Usage and the stop
 * reason gather in members until Finish sends them, so Finish belongs after the last Line.
 * StreamScanEndError picks the error for a body that ended without the decoder ending the stream.
 */
#include <algorithm>
#include <utility>

#include "base/humanize.h"
#include "base/json.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "provider/anthropic/stream.h"
#include "provider/errors.h"
#include "provider/recovery.h"
#include "provider/server_search.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::anthropic {

// The members of an event that are read; unknown keys are ignored.
struct WireUsage {
  // Zero also stands for a counter the event did not give. MergeUsage takes maxima, so such a zero
  // cannot lower a figure already seen.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
TW_JSON_FIELDS(WireUsage, TW_JSON_FIELD(input_tokens, "input_tokens"), TW_JSON_FIELD(output_tokens, "output_tokens"),
               TW_JSON_FIELD(cache_creation_input_tokens, "cache_creation_input_tokens"),
               TW_JSON_FIELD(cache_read_input_tokens, "cache_read_input_tokens"));

// Read for "message_start", where usage is nested in the message; "message_delta" has it at the
// top level of the event.
struct WireMessage {
  std::optional<WireUsage> usage;
};
TW_JSON_FIELDS(WireMessage, TW_JSON_FIELD(usage, "usage"));

// One struct for all kinds of block; `type` decides which members BeginContentBlock and Thinking
// read.
struct StreamContentBlock {
  std::string text;
  std::string thinking;
  std::string signature;
  std::string data;
  std::string type;
  std::string id;
  std::string name;
  std::string tool_use_id;
  // Kept as raw JSON because it is both stored on the search call and parsed into hits.
  json::RawMessage content;
};
TW_JSON_FIELDS(StreamContentBlock, TW_JSON_FIELD(text, "text"), TW_JSON_FIELD(thinking, "thinking"),
               TW_JSON_FIELD(signature, "signature"), TW_JSON_FIELD(data, "data"), TW_JSON_FIELD(type, "type"),
               TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(tool_use_id, "tool_use_id"),
               TW_JSON_FIELD(content, "content"));

// Why the message stopped, given with some stop reasons ("refusal").
struct WireStopDetails {
  // Checked beside the delta's stop reason, so that either one marks a refusal.
  std::string type;
  std::string explanation;
};
TW_JSON_FIELDS(WireStopDetails, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(explanation, "explanation"));

// Shared by two events: "content_block_delta" chooses by `type`, while "message_delta" uses the
// stop reason and its details.
struct WireDelta {
  std::string type;
  std::string text;
  std::string thinking;
  std::string signature;
  std::string partial_json;
  std::string stop_reason;
  std::optional<WireStopDetails> stop_details;
  json::RawMessage results;
};
TW_JSON_FIELDS(WireDelta, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(text, "text"), TW_JSON_FIELD(thinking, "thinking"),
               TW_JSON_FIELD(signature, "signature"), TW_JSON_FIELD(partial_json, "partial_json"),
               TW_JSON_FIELD(stop_reason, "stop_reason"), TW_JSON_FIELD(stop_details, "stop_details"),
               TW_JSON_FIELD(results, "results"));

struct WireError {
  std::string type;
  std::string message;
};
TW_JSON_FIELDS(WireError, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(message, "message"));

struct StreamEvent {
  std::string type;
  // The content block that a start, delta or stop event belongs to; it is the key that ties them
  // together.
  int64_t index = 0;
  std::optional<WireMessage> message;
  std::optional<StreamContentBlock> content_block;
  std::optional<WireDelta> delta;
  std::optional<WireUsage> usage;
  std::optional<WireError> error;
};
TW_JSON_FIELDS(StreamEvent, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(index, "index"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(content_block, "content_block"),
               TW_JSON_FIELD(delta, "delta"), TW_JSON_FIELD(usage, "usage"), TW_JSON_FIELD(error, "error"));

namespace {

// Bytes of tool arguments between two progress chunks. Length divided by this gives the step: 2047
// is step 0, 2048 is step 1.
constexpr int64_t kArgProgressStep = 2048;

Chunk ReasoningChunk() {
  Chunk c;
  c.type = ChunkReasoning;
  return c;
}

Chunk SearchChunk(ServerSearchCall call) {
  Chunk c;
  c.type = ChunkServerSearch;
  c.server_search = std::move(call);
  return c;
}

// The chunk gets its own copy of the call, so the map entry may be erased before the chunk is
// sent.
Chunk ToolCallChunk(ChunkType type, const ToolCall& call) {
  Chunk c;
  c.type = type;
  c.tool_call = call;
  return c;
}

}  // namespace

std::string MapStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return std::string(reason);
}

StreamDecoder::StreamDecoder(std::string name, bool native) : name_(std::move(name)), native_(native) {}

StreamDecoder::Next StreamDecoder::Line(std::string_view line, const Emit& emit) {
  line = TrimSpace(line);
  // "event:" lines, comments and blank lines end here; the event's type is taken from the JSON
  // instead.
  if (!HasPrefix(line, "data:")) return Next::kRead;
  std::string_view payload = TrimSpace(line.substr(5));
  // A "data:" line with nothing after it is passed over and does not count as a malformed event.
  if (payload.empty()) return Next::kRead;

  StreamEvent ev;
  if (Error err = json::UnmarshalInto(payload, ev)) {
    // One bad event in a good answer is skipped and counted; one that may
    // have carried the answer's end or an error ends the stream.
    if (MalformedEventCarriesEnd(payload, {"message_stop"}, {"stop_reason", "error"})) {
      failed_payload_ = std::string(payload);
      decode_error_ = err;
      return Next::kDecodeFailed;
    }
    // Only the first skipped event is kept, for the case where "message_stop" has to report it.
    if (skipped_++ == 0) {
      skipped_payload_ = std::string(payload);
      skipped_error_ = err;
    }
    return Next::kRead;
  }
  // Thinking returns true for events it does not handle, and Dispatch sends nothing for those it
  // does, so both can see the same event. False means a refused chunk.
  if (!Thinking(ev, emit)) return Next::kEnd;
  if (ev.type == "error") {
    // The payload keeps the error's type ("overloaded_error") for recovery.
    failure_ = StreamEventErrorFromPayload(name_, payload).ToError();
    return Next::kFailed;
  }
  return Dispatch(ev, emit);
}

bool StreamDecoder::Text(std::string text, const Emit& emit) {
  // Nothing to send counts as delivered; false would make the caller end the stream.
  if (text.empty()) return true;
  text_sent_ = true;
  return emit(TextChunk(std::move(text)));
}

bool StreamDecoder::Thinking(const StreamEvent& ev, const Emit& emit) {
  if (ev.type == "content_block_start") {
    if (!ev.content_block) return true;
    const StreamContentBlock& b = *ev.content_block;
    if (b.type != "thinking" && b.type != "redacted_thinking") return true;
    // A copy is built up here because the stop event sends the whole block, not just its last
    // piece.
    thinking_[ev.index] = ThinkingBlock{b.type, b.thinking, b.signature, b.data};
    Chunk c = ReasoningChunk();
    c.reasoning_state = std::string(kReasoningIncomplete);
    c.text = b.thinking;
    c.signature = b.signature;
    return emit(std::move(c));
  }
  if (ev.type == "content_block_delta") {
    if (!ev.delta) return true;
    auto open = thinking_.find(ev.index);
    if (ev.delta->type == "thinking_delta") {
      // A delta without an open block is still shown as reasoning text, but no block is assembled
      // from it.
      if (open != thinking_.end()) open->second.thinking += ev.delta->thinking;
      Chunk c = ReasoningChunk();
      c.text = ev.delta->thinking;
      return emit(std::move(c));
    }
    if (ev.delta->type == "signature_delta") {
      Chunk c = ReasoningChunk();
      if (open != thinking_.end()) {
        open->second.signature += ev.delta->signature;
        // Sends the signature gathered so far, unlike thinking text, which goes out piece by
        // piece: "ab" then "cd" gives "ab" and "abcd".
        c.signature = open->second.signature;
      } else {
        c.signature = ev.delta->signature;
      }
      return emit(std::move(c));
    }
    return true;
  }
  if (ev.type == "content_block_stop") {
    auto open = thinking_.find(ev.index);
    if (open == thinking_.end()) return true;
    Chunk c = ReasoningChunk();
    // The block must be moved out before the erase below, which invalidates the iterator. Finish
    // then no longer counts it as open.
    c.thinking_block = std::move(open->second);
    c.reasoning_state = std::string(kReasoningComplete);
    thinking_.erase(open);
    return emit(std::move(c));
  }
  return true;
}

StreamDecoder::Next StreamDecoder::Dispatch(const StreamEvent& ev, const Emit& emit) {
  const std::string& t = ev.type;
  if (t == "message_start") {
    if (ev.message && ev.message->usage) MergeUsage(*ev.message->usage);
    return Next::kRead;
  }
  if (t == "message_delta") {
    // A later delta without a stop reason must not clear the one already seen.
    if (ev.delta && !ev.delta->stop_reason.empty()) stop_reason_ = ev.delta->stop_reason;
    if (ev.usage) MergeUsage(*ev.usage);
    // A refusal's explanation is all the user learns of why the answer
    // stopped: it follows the answer so far as text.
    if (ev.delta && ev.delta->stop_details &&
        (ev.delta->stop_reason == "refusal" || ev.delta->stop_details->type == "refusal")) {
      const std::string& explanation = ev.delta->stop_details->explanation;
      // The blank line separates the explanation from earlier text: after "Hi" it goes out as
      // "\n\nRefused.", alone as "Refused.". Trimming serves the emptiness test only.
      if (!TrimSpace(explanation).empty() && !Text((text_sent_ ? "\n\n" : "") + explanation, emit)) return Next::kEnd;
    }
    return Next::kRead;
  }
  if (t == "content_block_start") {
    return BeginContentBlock(ev, emit) ? Next::kRead : Next::kEnd;
  }
  if (t == "content_block_delta") {
    if (!ev.delta) return Next::kRead;
    const WireDelta& d = *ev.delta;
    if (d.type == "text_delta") return Text(d.text, emit) ? Next::kRead : Next::kEnd;
    if (d.type == "input_json_delta") {
      auto open = tool_calls_.find(ev.index);
      if (open != tool_calls_.end()) {
        ToolCall& call = open->second;
        call.arguments += d.partial_json;
        const int64_t length = static_cast<int64_t>(call.arguments.size());
        // Starts at 0 when the index has no mark yet.
        int64_t& mark = arg_marks_[ev.index];
        // With 100-byte fragments, 2000 bytes is still step 0 and 2100 is step 1, so one chunk
        // reports 2100. A fragment that crosses several steps at once gives a single report.
        if (length / kArgProgressStep > mark) {
          mark = length / kArgProgressStep;
          // Carries the id and name without the arguments, which follow whole in the chunk sent at
          // the block's stop.
          ToolCall progress;
          progress.id = call.id;
          progress.name = call.name;
          Chunk c = ToolCallChunk(ChunkToolCallArgsDelta, progress);
          c.arg_chars = length;
          if (!emit(std::move(c))) return Next::kEnd;
        }
      }
      if (SearchBlock* block = SearchAt(ev.index); block != nullptr && !d.partial_json.empty()) {
        block->args += d.partial_json;
        // Parses all fragments so far, since one alone need not be valid JSON: {"query": "cats
        // yields nothing until "} completes it.
        std::string query = ParseServerSearchQuery(block->args);
        if (!query.empty()) {
          block->call.query = query;
          ServerSearchCall update;
          update.id = block->call.id;
          update.query = std::move(query);
          if (!emit(SearchChunk(std::move(update)))) return Next::kEnd;
        }
      }
      return Next::kRead;
    }
    if (d.type == "web_search_tool_result_delta") {
      SearchBlock* block = SearchAt(ev.index);
      if (block == nullptr || d.results.empty()) return Next::kRead;
      // The new results replace those held before, and the chunk carries the full call, including
      // its query.
      block->call.raw = d.results;
      block->call.results = ParseServerSearchHits(d.results.str());
      return emit(SearchChunk(block->call)) ? Next::kRead : Next::kEnd;
    }
    return Next::kRead;
  }
  if (t == "content_block_stop") {
    auto open = tool_calls_.find(ev.index);
    // Stops of text, search and thinking blocks leave here; only a tool call still has something
    // to send.
    if (open == tool_calls_.end()) return Next::kRead;
    Chunk c = ToolCallChunk(ChunkToolCall, open->second);
    tool_calls_.erase(open);
    return emit(std::move(c)) ? Next::kRead : Next::kEnd;
  }
  if (t == "message_stop") {
    // A skipped event may have been the one with the stop reason.
    if (skipped_ > 0 && stop_reason_.empty()) {
      // Reports the skipped event, not this "message_stop", which decoded properly.
      failed_payload_ = skipped_payload_;
      decode_error_ = skipped_error_;
      return Next::kDecodeFailed;
    }
    return Next::kFinish;
  }
  return Next::kRead;
}

bool StreamDecoder::BeginContentBlock(const StreamEvent& ev, const Emit& emit) {
  if (!ev.content_block) return true;
  const StreamContentBlock& b = *ev.content_block;
  // A text block may begin with text of its own before its deltas.
  if (b.type == "text") return Text(b.text, emit);
  if (b.type == "tool_use") {
    ToolCall call;
    call.id = b.id;
    call.name = b.name;
    tool_calls_[ev.index] = call;
    // An index used again would otherwise inherit the old mark: with a mark of 2, the new call
    // would report nothing before 6144 bytes.
    arg_marks_.erase(ev.index);
    return emit(ToolCallChunk(ChunkToolCallStart, call));
  }
  // Results find their search by this identifier, so a block without one is not opened.
  if (b.type == "server_tool_use" && b.name == "web_search" && !b.id.empty()) {
    // Adding at the end of a deque keeps references to its elements valid; both maps below hold
    // such pointers.
    SearchBlock& block = searches_.emplace_back();
    block.call.id = b.id;
    search_by_index_[ev.index] = &block;
    search_by_id_[b.id] = &block;
    ServerSearchCall start;
    start.id = b.id;
    return emit(SearchChunk(std::move(start)));
  }
  if (b.type == "web_search_tool_result") {
    SearchBlock* block = nullptr;
    // The result block has an index of its own and names its search by identifier, so the query
    // found earlier goes out with the results.
    if (auto it = search_by_id_.find(b.tool_use_id); it != search_by_id_.end()) block = it->second;
    if (block == nullptr) {
      block = &searches_.emplace_back();
      block->call.id = b.tool_use_id;
      // An empty identifier is not registered, or unrelated results without one would share a
      // block.
      if (!b.tool_use_id.empty()) search_by_id_[b.tool_use_id] = block;
    }
    if (!b.content.empty()) {
      block->call.raw = b.content;
      block->call.results = ParseServerSearchHits(b.content.str());
    }
    // Lets a later "web_search_tool_result_delta" at this index reach the same block.
    search_by_index_[ev.index] = block;
    return emit(SearchChunk(block->call));
  }
  return true;
}

StreamDecoder::SearchBlock* StreamDecoder::SearchAt(int64_t index) {
  auto it = search_by_index_.find(index);
  return it == search_by_index_.end() ? nullptr : it->second;
}

void StreamDecoder::MergeUsage(const WireUsage& u) {
  // Maxima, not sums, since an event may repeat a count that has grown: output 1 and then 42 gives
  // 42, not 43.
  input_ = std::max(input_, u.input_tokens);
  output_ = std::max(output_, u.output_tokens);
  cache_creation_ = std::max(cache_creation_, u.cache_creation_input_tokens);
  cache_read_ = std::max(cache_read_, u.cache_read_input_tokens);
  usage_seen_ = true;
}

Usage StreamDecoder::UsageRecord() const {
  Usage u;
  // With 10 input, 1000 cache creation and 300 cache read tokens the prompt is 1310: 300 hits plus
  // 1010 misses.
  u.prompt_tokens = cache_creation_ + input_ + cache_read_;
  u.completion_tokens = output_;
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  u.cache_hit_tokens = cache_read_;
  u.cache_miss_tokens = cache_creation_ + input_;
  u.cache_write_tokens = cache_creation_;
  if (native_ && cache_creation_ > 0) u.cache_write_billed_tokens = static_cast<double>(cache_creation_) * 1.25;
  // stop_reason_ itself keeps the provider's wording; only the record gets the mapped one.
  u.finish_reason = MapStopReason(stop_reason_);
  return u;
}

bool StreamDecoder::Finish(const Emit& emit, int64_t attempt_count) {
  // One chunk is sent however many blocks are open, and its delivery is not checked: usage and
  // done are still tried.
  if (!thinking_.empty()) {
    Chunk c = ReasoningChunk();
    c.reasoning_state = std::string(kReasoningIncomplete);
    (void)emit(std::move(c));
  }
  if (usage_seen_) {
    Usage u = UsageRecord();
    if (attempt_count > 0) u.request_count = attempt_count;
    if (!emit(UsageChunk(std::move(u)))) return false;
  }
  Chunk done = DoneChunk();
  done.skipped_events = skipped_;
  return emit(std::move(done));
}

Error StreamScanEndError(std::string_view name, Duration idle, bool stalled, const Error& read_err,
                         std::string_view stop_reason) {
  // Comes before the read error because aborting the body on a stall can itself make the read
  // fail.
  if (stalled) {
    Error err = Errorf("%s: stream stalled — no data for %s, connection likely dropped", name, FormatDuration(idle));
    return StreamInterruptedError{err, "idle_timeout"}.ToError();
  }
  if (read_err) {
    Error err = Errorf("%s: read stream: %w", name, read_err);
    // Only a reset connection is marked as an interruption; other read errors keep the plain
    // wrapped form.
    if (IsConnReset(read_err)) return StreamInterruptedError{err, ClassifyStreamInterrupt(read_err)}.ToError();
    return err;
  }
  // With a stop reason the answer is taken as complete even though "message_stop" never came.
  if (!stop_reason.empty()) return Error();
  Error err = Errorf("%s: stream ended before message_stop: %w", name, netclient::kErrUnexpectedEOF);
  return StreamInterruptedError{err, "premature_eof"}.ToError();
}

}  // namespace tw::provider::anthropic
