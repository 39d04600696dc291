/*
 * Decodes a response's event stream line by line into chunks and gathers the state from which the
 * next request can continue. Line dispatches on the event type; text and reasoning go out as they
 * arrive, while function calls are collected in a map keyed by output item and completed once,
 * whichever event supplies the last piece. A terminal event goes through FinishResponse, which
 * picks up calls found just in the final output, reports usage and checks that no call was left
 * open. EndTerminal must run after Line has returned kTerminal, and not after kEnd, because it
 * sends the closing chunks and either records the finished response or resets the continuation.
 */
#include <utility>

#include "base/strings.h"
#include "provider/replay.h"
#include "provider/request_context.h"
#include "provider/responses/items.h"
#include "provider/responses/stream.h"
#include "provider/server_search.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::responses {

// One output item: six string members and the item's exact bytes. A member
// of another JSON type than string (null counts as empty) fails the decoding.
struct SseItem {
  std::string id;
  std::string type;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string status;
  // Replayed items are sent on from this text, which keeps members that the fields above do not
  // cover.
  json::RawMessage raw;
};

// Fills a local copy and assigns it at the end, so a type mismatch halfway leaves the caller's
// item unchanged. Missing members stay empty.
Error ReadJson(const json::Value& v, SseItem& item) {
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  SseItem out;
  struct Member {
    std::string_view key;
    std::string* field;
  };
  for (const Member& m :
       {Member{"id", &out.id}, Member{"type", &out.type}, Member{"call_id", &out.call_id}, Member{"name", &out.name},
        Member{"arguments", &out.arguments}, Member{"status", &out.status}}) {
    std::optional<json::Value> value = v.Find(m.key);
    if (!value || value->IsNull()) continue;
    if (!value->IsString()) return json::TypeMismatch(*value, "string");
    *m.field = std::string(value->AsString());
  }
  out.raw = json::RawMessage(std::string(v.Raw()));
  item = std::move(out);
  return Error();
}

struct SseInputDetails {
  // Part of input_tokens, not an addition to it: UsageFromResponse subtracts it to get the cache
  // misses.
  int64_t cached_tokens = 0;
};
TW_JSON_FIELDS(SseInputDetails, TW_JSON_FIELD(cached_tokens, "cached_tokens"));

struct SseOutputDetails {
  int64_t reasoning_tokens = 0;
};
TW_JSON_FIELDS(SseOutputDetails, TW_JSON_FIELD(reasoning_tokens, "reasoning_tokens"));

struct SseUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Zero when the server gives no total; the sum of input and output then takes its place.
  int64_t total_tokens = 0;
  std::optional<SseInputDetails> input_tokens_details;
  std::optional<SseOutputDetails> output_tokens_details;
};
TW_JSON_FIELDS(SseUsage, TW_JSON_FIELD(input_tokens, "input_tokens"), TW_JSON_FIELD(output_tokens, "output_tokens"),
               TW_JSON_FIELD(total_tokens, "total_tokens"), TW_JSON_FIELD(input_tokens_details, "input_tokens_details"),
               TW_JSON_FIELD(output_tokens_details, "output_tokens_details"));

struct SseError {
  std::string message;
  std::string code;
};
TW_JSON_FIELDS(SseError, TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(code, "code"));

struct IncompleteDetails {
  std::string reason;
};
TW_JSON_FIELDS(IncompleteDetails, TW_JSON_FIELD(reason, "reason"));

struct SseResponse {
  // Kept as raw text, so that one item with an unexpected member type does not fail the decoding
  // of the whole terminal event.
  std::vector<json::RawMessage> output;
  std::string id;
  std::optional<SseUsage> usage;
  std::optional<SseError> error;
  IncompleteDetails incomplete_details;
};
TW_JSON_FIELDS(SseResponse, TW_JSON_FIELD(output, "output"), TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(usage, "usage"),
               TW_JSON_FIELD(error, "error"), TW_JSON_FIELD(incomplete_details, "incomplete_details"));

// One struct serves all event types; members that an event does not carry keep their defaults, so
// the handlers test for empty text and absent items.
struct SseEvent {
  std::string type;
  std::string delta;
  std::string text;
  std::string arguments;
  std::string item_id;
  int64_t content_index = 0;
  int64_t summary_index = 0;
  // Read for the finished refusal; refusal deltas arrive in delta like ordinary text.
  std::string refusal;
  std::optional<SseItem> item;
  std::optional<SseResponse> response;
};
TW_JSON_FIELDS(SseEvent, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(delta, "delta"), TW_JSON_FIELD(text, "text"),
               TW_JSON_FIELD(arguments, "arguments"), TW_JSON_FIELD(item_id, "item_id"),
               TW_JSON_FIELD(content_index, "content_index"), TW_JSON_FIELD(summary_index, "summary_index"),
               TW_JSON_FIELD(refusal, "refusal"), TW_JSON_FIELD(item, "item"), TW_JSON_FIELD(response, "response"));

namespace {

// Reports a call that was begun in the stream and not completed, while kInvalidCall reports a
// malformed call listed in the final output.
constexpr std::string_view kUnfinishedCall = "responses: stream ended with an unfinished function call";
constexpr std::string_view kInvalidCall = "responses: completed response contains an invalid function call";

// Bad JSON and a member of the wrong type give the same empty result, so callers cannot tell the
// two apart.
std::optional<SseItem> DecodeItem(std::string_view raw) {
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok()) return std::nullopt;
  SseItem item;
  // An Error tests as true when it holds a failure.
  if (ReadJson(*v, item)) return std::nullopt;
  return item;
}

// The output items of a response that decode, in order.
std::vector<SseItem> OutputItems(const SseResponse& response) {
  std::vector<SseItem> out;
  for (const json::RawMessage& raw : response.output) {
    // Items that do not decode are dropped silently here, which is why TerminalCallsError walks
    // the raw output itself.
    if (std::optional<SseItem> item = DecodeItem(raw.str())) out.push_back(std::move(*item));
  }
  return out;
}

// With input 1000, output 200, no total and 300 cached, the result is a total of 1200, 300 cache
// hits and 700 misses. Without usage data all counts keep their defaults.
Usage UsageFromResponse(const std::optional<SseResponse>& response) {
  Usage u;
  if (!response || !response->usage) return u;
  const SseUsage& s = *response->usage;
  u.prompt_tokens = s.input_tokens;
  u.completion_tokens = s.output_tokens;
  u.total_tokens = s.total_tokens != 0 ? s.total_tokens : s.input_tokens + s.output_tokens;
  u.cache_hit_tokens = s.input_tokens_details ? s.input_tokens_details->cached_tokens : 0;
  // The clamp keeps a cached count above the input count, say 120 of 100, from giving -20 misses.
  u.cache_miss_tokens = std::max<int64_t>(0, s.input_tokens - u.cache_hit_tokens);
  u.reasoning_tokens = s.output_tokens_details ? s.output_tokens_details->reasoning_tokens : 0;
  return u;
}

// Leaves the arguments empty; CompleteFunctionCall fills them in for the final chunk.
Chunk ToolCallChunk(ChunkType type, std::string id, std::string name) {
  Chunk c;
  c.type = type;
  ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  c.tool_call = std::move(call);
  return c;
}

Chunk ReasoningText(std::string text) {
  Chunk c;
  c.type = ChunkReasoning;
  c.text = std::move(text);
  return c;
}

}  // namespace

StreamDecoder::StreamDecoder(Context ctx, DecoderOptions options)
    : ctx_(std::move(ctx)), options_(std::move(options)) {}

// A new call carries the item identifier as a provisional id until an announcement or finished
// item brings the call_id. The returned reference stays valid while other calls are added, since
// std::map does not move its elements.
StreamDecoder::StreamedCall& StreamDecoder::GetOrCreate(const std::string& item_id) {
  auto it = calls_.find(item_id);
  if (it != calls_.end()) return it->second;
  call_order_.push_back(item_id);
  StreamedCall& call = calls_[item_id];
  call.id = item_id;
  return call;
}

// Treats a data line as one complete event and does not join several of them. The order of the
// tests matters: the end marker and named errors are handled before the payload is decoded as an
// ordinary event.
StreamDecoder::Next StreamDecoder::Line(std::string_view line, const Emit& emit) {
  if (line.empty()) {
    event_.clear();  // a blank line ends the event
    return Next::kRead;
  }
  if (HasPrefix(line, "event:")) {
    // The name is kept for the data lines that follow; it is compared with "error" alone, as other
    // events are told apart by their type member.
    event_ = std::string(TrimSpace(line.substr(6)));
    return Next::kRead;
  }
  if (!HasPrefix(line, "data:")) return Next::kRead;
  std::string_view payload = TrimSpace(line.substr(5));
  if (payload == "[DONE]") {
    // No terminal response event came: a skipped event may have been it.
    if (skipped_ > 0) {
      (void)emit(ErrorChunk(skipped_error_));
      // kEnd skips the end phase, so a possibly cut-off answer gets no done chunk and is not
      // recorded for continuation.
      return Next::kEnd;
    }
    // There is no response object at this point, so just the calls collected from the stream can
    // be checked.
    return CheckTerminalCalls(nullptr, emit) ? Next::kTerminal : Next::kEnd;
  }

  // An error event, named so or typed so, ends the stream with the
  // provider's message and code; it is no broken connection to retry blindly.
  if (event_ == "error") return StreamError(payload, emit);
  SseEvent ev;
  if (Error err = json::UnmarshalInto(payload, ev)) {
    // One bad event in a good answer is skipped and counted; one that may
    // have carried the answer's end or an error ends the stream.
    Error decode = StreamDecodeError("responses", payload, err);
    // Searches the raw payload for the names of terminal events and errors, since nothing of the
    // event could be decoded.
    if (MalformedEventCarriesEnd(payload, {"response.completed", "response.incomplete", "response.failed"},
                                 {"error"})) {
      (void)emit(ErrorChunk(decode));
      return Next::kEnd;
    }
    if (skipped_++ == 0) skipped_error_ = decode;
    return Next::kRead;
  }
  if (ev.type == "error") return StreamError(payload, emit);
  const bool summary = HasPrefix(ev.type, "response.reasoning_summary_text.");
  // The parts of a reasoning summary have no content index of their own.
  const std::string key = ev.item_id + ":" + std::to_string(summary ? ev.summary_index : ev.content_index);
  // Runs before the dispatch because the branches below return, and a terminal event must have its
  // reasoning items stored before EndTerminal reads them.
  Capture(ev.type, ev.item, ev.response);

  const std::string& t = ev.type;
  if (t == "response.output_text.delta" || t == "response.refusal.delta") {
    // Marks this part as streamed, so that the finished text arriving later is not added a second
    // time.
    text_delta_keys_.insert(key);
    answer_ += ev.delta;
    return emit(TextChunk(ev.delta)) ? Next::kRead : Next::kEnd;
  }
  if (t == "response.output_text.done" || t == "response.refusal.done") {
    // A refusal is the answer the user sees in place of the text.
    const std::string& text = t == "response.refusal.done" ? ev.refusal : ev.text;
    // The finished text serves servers that send no deltas. After the deltas "Hel" and "lo", a
    // final "Hello" with the same key is skipped; without them it is sent whole.
    if (text.empty() || text_delta_keys_.count(key) > 0) return Next::kRead;
    answer_ += text;
    return emit(TextChunk(text)) ? Next::kRead : Next::kEnd;
  }
  if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
    reasoning_delta_keys_.insert(key);
    return Reasoning(summary ? ev.item_id + ":" + std::to_string(ev.summary_index) : std::string(), ev.delta, emit)
               ? Next::kRead
               : Next::kEnd;
  }
  if (t == "response.reasoning_text.done" || t == "response.reasoning_summary_text.done") {
    // The same rule as for answer text: a part that already came as deltas is not repeated.
    if (ev.text.empty() || reasoning_delta_keys_.count(key) > 0) return Next::kRead;
    return Reasoning(summary ? ev.item_id + ":" + std::to_string(ev.summary_index) : std::string(), ev.text, emit)
               ? Next::kRead
               : Next::kEnd;
  }
  if (t == "response.output_item.added") {
    if (!ev.item) return Next::kRead;
    const SseItem& item = *ev.item;
    if (item.type == "reasoning") {
      // Provisional as well: EndTerminal takes the identifier from the last reasoning snapshot if
      // there is one.
      if (!item.id.empty()) reasoning_id_ = item.id;
    } else if (item.type == "function_call") {
      StreamedCall& call = GetOrCreate(item.id);
      // From here on the call must be completed, or the check at the end of the stream reports it
      // as unfinished.
      call.announced = true;
      call.id = item.call_id;
      call.name = item.name;
      if (!emit(ToolCallChunk(ChunkToolCallStart, call.id, call.name))) return Next::kEnd;
    }
    return Next::kRead;
  }
  if (t == "response.function_call_arguments.delta") {
    StreamedCall& call = GetOrCreate(ev.item_id);
    call.arguments += ev.delta;
    // Counts bytes, not characters, and the chunk carries the running total: deltas of 4 and 3
    // bytes report 4 and then 7.
    call.arg_chars += static_cast<int64_t>(ev.delta.size());
    Chunk c = ToolCallChunk(ChunkToolCallArgsDelta, call.id, call.name);
    c.arg_chars = call.arg_chars;
    return emit(std::move(c)) ? Next::kRead : Next::kEnd;
  }
  if (t == "response.function_call_arguments.done") {
    StreamedCall& call = GetOrCreate(ev.item_id);
    // The final arguments replace the joined deltas; when they are empty, the deltas stand.
    if (!ev.arguments.empty()) call.arguments = ev.arguments;
    // If the name is not known yet, this sends nothing and the call stays open until its finished
    // item arrives.
    return CompleteFunctionCall(call, emit) ? Next::kRead : Next::kEnd;
  }
  if (t == "response.output_item.done") {
    if (!ev.item) return Next::kRead;
    const SseItem& item = *ev.item;
    if (!WebSearchReplay(item, emit)) return Next::kEnd;
    if (item.type == "reasoning") {
      if (!item.status.empty()) reasoning_status_ = item.status;
    } else if (item.type == "function_call") {
      StreamedCall& call = GetOrCreate(item.id);
      if (!FinishFunctionCall(call, item, emit)) return Next::kEnd;
    }
    return Next::kRead;
  }
  if (t == "response.completed" || t == "response.incomplete" || t == "response.failed") {
    // Just a completed response sets the identifier. After an incomplete or failed one it stays
    // empty, which makes EndTerminal call reset.
    if (t == "response.completed" && ev.response) terminal_response_id_ = ev.response->id;
    return FinishResponse(t, ev.response, emit);
  }
  return Next::kRead;
}

// Returns whether the chunk was delivered. Text of part "a:0" followed by text of part "a:1" gets
// a blank line in between; more text of "a:1" is appended directly.
bool StreamDecoder::Reasoning(const std::string& part, std::string text, const Emit& emit) {
  // An empty text does not change the remembered part, so the first real text of a new part still
  // gets its separator.
  if (!part.empty() && !text.empty()) {
    // The parts of a summary are paragraphs of their own.
    if (!summary_part_.empty() && part != summary_part_) text.insert(0, "\n\n");
    summary_part_ = part;
  }
  // The separator is already in the text here, so the recorded reasoning and the sent chunk agree.
  reasoning_ += text;
  return emit(ReasoningText(std::move(text)));
}

StreamDecoder::Next StreamDecoder::StreamError(std::string_view payload, const Emit& emit) {
  (void)emit(ErrorChunk(StreamEventErrorFromPayload("responses", payload).ToError()));
  // Ends without the end phase whether or not the error chunk was delivered, so neither completed
  // nor reset is called.
  return Next::kEnd;
}

// May be called from several events for the same call: the completed flag lets one final chunk
// through. A call without a name is left open and still returns true, since false means that a
// chunk was not delivered.
bool StreamDecoder::CompleteFunctionCall(StreamedCall& call, const Emit& emit) {
  if (call.completed || call.name.empty()) return true;
  call.completed = true;
  Chunk c = ToolCallChunk(ChunkToolCall, call.id, call.name);
  c.tool_call->arguments = call.arguments;
  return emit(std::move(c));
}

// Non-empty members of the finished item win over what was streamed. For a call completed earlier
// no second chunk follows, but the stored values change, and EndTerminal rebuilds the message from
// them.
bool StreamDecoder::FinishFunctionCall(StreamedCall& call, const SseItem& item, const Emit& emit) {
  if (!item.call_id.empty()) call.id = item.call_id;
  if (!item.name.empty()) call.name = item.name;
  if (!item.arguments.empty()) call.arguments = item.arguments;
  return CompleteFunctionCall(call, emit);
}

// Finds finished calls in the final output for which the stream brought no completion. Matching
// goes by call_id, the identifier that both sides share, and not by the item identifier used as
// the map key.
std::vector<SseItem> StreamDecoder::UnclosedOutputCalls(const SseResponse& response) const {
  std::set<std::string> collected;
  for (const auto& [item_id, call] : calls_) {
    if (call.completed && !call.id.empty()) collected.insert(call.id);
  }
  std::vector<SseItem> out;
  for (SseItem& item : OutputItems(response)) {
    if (item.type != "function_call" || item.call_id.empty()) continue;
    // A missing status counts as completed.
    if (!item.status.empty() && item.status != "completed") continue;
    // Inserting while testing also drops a call that the output lists twice.
    if (!collected.insert(item.call_id).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// The order is late calls, the incomplete marker, usage, the call check and last the error of a
// failed response. A failed response still yields kTerminal, so that EndTerminal can reset the
// continuation.
StreamDecoder::Next StreamDecoder::FinishResponse(const std::string& type, const std::optional<SseResponse>& response,
                                                  const Emit& emit) {
  const bool failed = type == "response.failed";
  // Calls listed by a failed response are not picked up, so they are not sent on as completed.
  if (!failed && response) {
    for (const SseItem& item : UnclosedOutputCalls(*response)) {
      StreamedCall& call = GetOrCreate(item.id);
      if (!FinishFunctionCall(call, item, emit)) return Next::kEnd;
    }
  }
  if (type == "response.incomplete") {
    Chunk c;
    c.type = ChunkReasoning;
    c.reasoning_state = std::string(kReasoningIncomplete);
    if (!emit(std::move(c))) return Next::kEnd;
  }
  // Comes before the call check, so that usage is reported even when that check ends the stream
  // with an error.
  if (!EmitTerminalResponseUsage(type, response, emit)) return Next::kEnd;
  // An incomplete response is exempt, because it may have stopped in the middle of a call.
  if (type == "response.completed" && !CheckTerminalCalls(response ? &*response : nullptr, emit)) return Next::kEnd;
  if (!failed) return Next::kTerminal;

  Error err = Error::New("responses: response failed");
  if (response && response->error) {
    // An error that reads like an authentication problem becomes an AuthError; otherwise the empty
    // result falls through to the plain message.
    err = AuthErrorFromResponse(response->error->code, response->error->message);
    if (!err) err = Errorf("responses: %s", response->error->message);
  }
  // Makes EndTerminal stop before the done chunk, as the error chunk sent here is the closing one.
  failed_ = true;
  return emit(ErrorChunk(err)) ? Next::kTerminal : Next::kEnd;
}

bool StreamDecoder::EmitTerminalResponseUsage(const std::string& type, const std::optional<SseResponse>& response,
                                              const Emit& emit) {
  if (!response) return true;
  Usage u = UsageFromResponse(response);
  // Without a positive attempt count the default of request_count stands.
  if (int64_t attempts = RequestAttemptCount(ctx_); attempts > 0) u.request_count = attempts;
  if (type == "response.incomplete") {
    const std::string& reason = response->incomplete_details.reason;
    // "max_output_tokens" becomes "length" and "content_filter" stays as it is; other reasons, an
    // empty one included, become "incomplete".
    u.finish_reason = reason == "content_filter"      ? "content_filter"
                      : reason == "max_output_tokens" ? "length"
                                                      : "incomplete";
  } else if (type == "response.completed") {
    u.finish_reason = "stop";
  }
  // A failed response has no finish reason, so its usage is sent just when it reports tokens.
  // Completed and incomplete responses pass this test even with zero tokens, because their finish
  // reason is set.
  if (u.total_tokens <= 0 && u.finish_reason.empty()) return true;
  return emit(UsageChunk(std::move(u)));
}

// Checks the final output for malformed calls first and then the streamed calls for open ones. A
// null response, as after "[DONE]", skips the first part.
Error StreamDecoder::TerminalCallsError(const SseResponse* response) const {
  if (response != nullptr) {
    for (const json::RawMessage& raw : response->output) {
      Result<json::Value> v = json::Value::Parse(raw.str());
      if (!v.ok() || !v->IsObject()) continue;
      std::optional<json::Value> type = v->Find("type");
      // An item whose type is not a string cannot be identified as a function call, so it is
      // passed over.
      if (type && !type->IsNull() && !type->IsString()) continue;
      if (!type || type->AsString() != "function_call") continue;
      std::optional<json::Value> arguments = v->Find("arguments");
      // Tested on the raw value because DecodeItem turns null and missing arguments into empty
      // text. An empty JSON string passes, while null, an object or no member at all is an invalid
      // call.
      if (!arguments || !HasPrefix(arguments->Raw(), "\"")) return Error::New(std::string(kInvalidCall));
      std::optional<SseItem> item = DecodeItem(raw.str());
      if (!item || item->call_id.empty() || item->name.empty() ||
          (!item->status.empty() && item->status != "completed")) {
        return Error::New(std::string(kInvalidCall));
      }
    }
  }
  std::set<std::string> collected;
  for (const auto& [item_id, call] : calls_) {
    if (call.completed && !call.id.empty()) collected.insert(call.id);
  }
  for (const std::string& item_id : call_order_) {
    const StreamedCall& call = calls_.at(item_id);
    // An open entry is forgiven if a completed call has the same id, as happens when the same call
    // was finished under another item identifier.
    if (call.completed || collected.count(call.id) > 0) continue;
    if (call.announced || !call.name.empty()) return Error::New(std::string(kUnfinishedCall));
    // Arguments that came without announcement or name are an error if no call was completed; next
    // to a completed call they are ignored.
    if ((call.arg_chars > 0 || !call.arguments.empty()) && collected.empty()) {
      return Error::New(std::string(kUnfinishedCall));
    }
  }
  return Error();
}

// Sends the error chunk itself, so a caller that gets false has just to end the stream.
bool StreamDecoder::CheckTerminalCalls(const SseResponse* response, const Emit& emit) {
  Error err = TerminalCallsError(response);
  if (!err) return true;
  (void)emit(ErrorChunk(err));
  return false;
}

// Looks for key words in code and message together, ignoring case, and returns an empty Error when
// none is found. "Incorrect API key" gives 401 and "permission_denied" gives 403.
Error StreamDecoder::AuthErrorFromResponse(std::string_view code, std::string_view message) const {
  const std::string text = ToLower(std::string(code) + " " + std::string(message));
  const bool forbidden = Contains(text, "forbidden") || Contains(text, "permission");
  if (!forbidden && !Contains(text, "auth") && !Contains(text, "api key") && !Contains(text, "unauthorized")) {
    return Error();
  }
  AuthError auth;
  auth.provider = options_.identity.provider;
  auth.provider_display_name = options_.identity.display_name;
  auth.protocol = options_.identity.protocol;
  auth.key_env = options_.key_env;
  auth.key_source = options_.key_source;
  // The response event carries no HTTP status, so one is derived from the words; a text that
  // mentions both a permission and an API key counts as 403.
  auth.status = forbidden ? 403 : 401;
  auth.has_key = options_.has_key;
  auth.body = std::string(message);
  return auth.ToError();
}

// Returns true for items it passes over, so false means that a chunk was not delivered.
bool StreamDecoder::WebSearchReplay(const SseItem& item, const Emit& emit) {
  if (item.type != "web_search_call" || !options_.native_search) return true;
  if (!decodeReplayableWebSearchItem(item.raw.str())) return true;
  // An item identifier seen before is skipped, which keeps a repeated event from replaying the
  // search twice.
  if (!replayed_searches_.insert(item.id).second) return true;
  replay_items_.push_back(item.raw);
  Chunk c;
  c.type = ChunkResponsesItem;
  c.responses_item = item.raw;
  if (!emit(std::move(c))) return false;
  // The raw item serves the replay; this second chunk carries the decoded search, if the item
  // yields one.
  if (std::optional<ServerSearchCall> search = ServerSearchFromResponsesItem(item.raw.str())) {
    Chunk s;
    s.type = ChunkServerSearch;
    s.server_search = std::move(*search);
    return emit(std::move(s));
  }
  return true;
}

// A reasoning item may come in its own event and again in the completed response; the upsert keeps
// one entry for it. Incomplete and failed responses add nothing from their output.
void StreamDecoder::Capture(const std::string& type, const std::optional<SseItem>& item,
                            const std::optional<SseResponse>& response) {
  if (type == "response.output_item.done" && item) {
    if (IsReplayableResponsesReasoning(item->raw.str())) UpsertResponsesItem(snapshots_, item->raw);
  } else if (type == "response.completed" && response) {
    for (const SseItem& candidate : OutputItems(*response)) {
      if (IsReplayableResponsesReasoning(candidate.raw.str())) UpsertResponsesItem(snapshots_, candidate.raw);
    }
  }
}

bool StreamDecoder::EndTerminal(const Emit& emit,
                                const std::function<void(const std::string&, const Message&)>& completed,
                                const std::function<void()>& reset) {
  // Sent at the end and not on arrival, because a snapshot can still be updated by the terminal
  // event.
  for (const json::RawMessage& snapshot : snapshots_) {
    Chunk c;
    c.type = ChunkResponsesItem;
    c.responses_item = snapshot;
    if (!emit(std::move(c))) return false;
  }
  // The rebuilt message lists the web search items first and the reasoning snapshots after them.
  std::vector<json::RawMessage> items = replay_items_;
  for (const json::RawMessage& snapshot : snapshots_) items.push_back(snapshot);
  // The last snapshot overrides the identifier and status gathered from single events, so that
  // both come from the same item.
  if (!snapshots_.empty()) {
    std::optional<SseItem> last = DecodeItem(snapshots_.back().str());
    reasoning_id_ = last ? last->id : std::string();
    reasoning_status_ = last ? last->status : std::string();
  }
  // The identifier is empty after "[DONE]" without a completed event, after an incomplete or
  // failed response, and when the completed response had none; the old continuation is then
  // dropped.
  if (!terminal_response_id_.empty()) {
    Message rebuilt;
    rebuilt.role = std::string(kRoleAssistant);
    rebuilt.content = answer_;
    rebuilt.reasoning_content = reasoning_;
    rebuilt.reasoning_id = reasoning_id_;
    rebuilt.reasoning_status = reasoning_status_;
    rebuilt.responses_items = std::move(items);
    // Goes by first-seen order, since the map itself is sorted by item identifier. Calls left open
    // are not recorded.
    for (const std::string& item_id : call_order_) {
      const StreamedCall& call = calls_.at(item_id);
      if (!call.completed) continue;
      ToolCall tc;
      tc.id = call.id;
      tc.name = call.name;
      tc.arguments = call.arguments;
      rebuilt.tool_calls.push_back(std::move(tc));
    }
    completed(terminal_response_id_, rebuilt);
  } else {
    reset();
  }
  // The error chunk has already been sent, so neither metadata nor a done chunk may follow it.
  if (failed_) return true;
  if (!reasoning_id_.empty() || !reasoning_status_.empty()) {
    Chunk c;
    c.type = ChunkReasoning;
    c.reasoning_id = reasoning_id_;
    c.reasoning_status = reasoning_status_;
    if (!emit(std::move(c))) return false;
  }
  // The last chunk of the stream; its count tells the consumer how many events could not be
  // decoded.
  Chunk done = DoneChunk();
  done.skipped_events = skipped_;
  return emit(std::move(done));
}

}  // namespace tw::provider::responses
