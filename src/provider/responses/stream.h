#pragma once

// Reading the event stream of the responses interface: the decoder turns the
// "data:" lines of one response into chunks, assembles function calls from
// their announcements, argument deltas and final items, handles the three
// terminal events, keeps the replayable reasoning and web search items, and
// rebuilds the assistant message from which the next request may continue.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/errors.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tw::provider::responses {

// Delivers one chunk; false when it was not delivered (the context ended).
using Emit = std::function<bool(Chunk)>;

struct SseItem;
struct SseResponse;

// What the decoder needs to know of its client.
struct DecoderOptions {
  RequestIdentity identity;  // for authentication errors
  std::string key_env;
  std::string key_source;
  bool has_key = false;
  bool native_search = false;  // replay finished web search items
};

// The decoding state of one response. Not thread-safe: used by the
// response's reading task only.
class StreamDecoder {
 public:
  enum class Next {
    kRead,      // read the next line
    kTerminal,  // a terminal event or "[DONE]": run the end phase
    kEnd,       // end now: a chunk was not delivered, or an error chunk was sent
  };

  // ctx supplies the request-attempt count for the usage chunk.
  StreamDecoder(Context ctx, DecoderOptions options);

  // Handles one line of the body. An event that does not decode is skipped
  // and counted (the done chunk carries the count) unless it may have
  // carried the answer's end or an error; "[DONE]" after a skipped event
  // ends with that event's decode error.
  Next Line(std::string_view line, const Emit& emit);

  // The end phase of a terminal stream: sends the reasoning snapshots, then
  // either calls `completed` with the completed response's identifier and
  // the rebuilt assistant message, or `reset` when no response completed;
  // then, unless the response failed, the reasoning metadata and the done
  // chunk. False when a chunk was not delivered (nothing is recorded when
  // that happens before the continuation step).
  bool EndTerminal(const Emit& emit, const std::function<void(const std::string&, const Message&)>& completed,
                   const std::function<void()>& reset);

  bool failed() const { return failed_; }
  const std::string& terminal_response_id() const { return terminal_response_id_; }

 private:
  struct StreamedCall {
    std::string id;
    std::string name;
    std::string arguments;
    int64_t arg_chars = 0;
    bool completed = false;
    bool announced = false;
  };

  StreamedCall& GetOrCreate(const std::string& item_id);
  // Appends reasoning text and sends it; `part` names the summary part it
  // belongs to (empty for reasoning text that is no summary).
  bool Reasoning(const std::string& part, std::string text, const Emit& emit);
  // Sends the error chunk of an error event.
  Next StreamError(std::string_view payload, const Emit& emit);
  bool CompleteFunctionCall(StreamedCall& call, const Emit& emit);
  bool FinishFunctionCall(StreamedCall& call, const SseItem& item, const Emit& emit);
  std::vector<SseItem> UnclosedOutputCalls(const SseResponse& response) const;
  // Returns Next::kTerminal or Next::kEnd.
  Next FinishResponse(const std::string& type, const std::optional<SseResponse>& response, const Emit& emit);
  bool EmitTerminalResponseUsage(const std::string& type, const std::optional<SseResponse>& response, const Emit& emit);
  Error TerminalCallsError(const SseResponse* response) const;
  bool CheckTerminalCalls(const SseResponse* response, const Emit& emit);
  Error AuthErrorFromResponse(std::string_view code, std::string_view message) const;
  bool WebSearchReplay(const SseItem& item, const Emit& emit);
  void Capture(const std::string& type, const std::optional<SseItem>& item, const std::optional<SseResponse>& response);

  const Context ctx_;
  const DecoderOptions options_;

  std::map<std::string, StreamedCall> calls_;  // by output item identifier
  std::vector<std::string> call_order_;        // first-seen order
  std::string answer_;
  std::string reasoning_;
  std::set<std::string> text_delta_keys_;
  std::set<std::string> reasoning_delta_keys_;
  std::set<std::string> replayed_searches_;
  std::vector<json::RawMessage> replay_items_;  // web search items, in arrival order
  std::vector<json::RawMessage> snapshots_;     // replayable reasoning items, unique by id
  std::string reasoning_id_;
  std::string reasoning_status_;
  std::string terminal_response_id_;
  bool failed_ = false;
  int64_t skipped_ = 0;       // events that did not decode and were skipped
  Error skipped_error_;       // the first of them
  std::string event_;         // the name of the event being read ("event:" line), until the blank line that ends it
  std::string summary_part_;  // "<item>:<summary index>" of the last summary text
};

}  // namespace tw::provider::responses
