#pragma once

// The provider-neutral contract between the agent and every model backend:
// the Provider interface that each adapter implements, the Request it
// receives, the stream of Chunk records it answers with, the factory registry
// by kind, the optional capabilities that callers probe on a provider, and
// the Resolver of selectable models.
//
// Every caller that wants a model response goes through StreamForModel or
// Stream (request_gate.h), never through Provider::Stream directly.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/limit_errors.h"
#include "provider/message.h"
#include "provider/model_info.h"
#include "provider/reasoning.h"
#include "provider/usage.h"

namespace tw::netclient {
class Client;
}  // namespace tw::netclient

namespace tw::provider {

// ---------------------------------------------------------------------------
// Message lists.

// An immutable list of shared message records behind a shared handle.
// Copying the handle copies no message, so an operation that changes nothing
// (normalisation, projection, masking) returns the very list it was given;
// SameAs tells. An operation that changes some messages makes a new list in
// which only those are new records and every other one is shared with its
// input (MessageListBuilder). A list made from a plain vector keeps the
// messages together in one block that its records point into.
class MessageList {
 public:
  using const_iterator = MessageRefIterator;

  MessageList();
  MessageList(std::vector<Message> messages);  // NOLINT(google-explicit-constructor)
  MessageList(std::initializer_list<Message> messages);
  // A list of the given records, shared as they are (none may be null).
  explicit MessageList(std::vector<MessageRef> refs);

  size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const Message& operator[](size_t i) const { return *(*list_)[i]; }
  const Message& front() const { return *list_->front(); }
  const Message& back() const { return *list_->back(); }
  const_iterator begin() const { return const_iterator(list_->begin()); }
  const_iterator end() const { return const_iterator(list_->end()); }
  // The shared records, in order.
  const std::vector<MessageRef>& refs() const { return *list_; }
  const MessageRef& ref(size_t i) const { return (*list_)[i]; }

  // A deep copy as a plain list, for callers that edit or keep one.
  std::vector<Message> ToVector() const;

  // True when both handles share one list.
  bool SameAs(const MessageList& other) const { return list_ == other.list_; }

 private:
  std::shared_ptr<const std::vector<MessageRef>> list_;
};

// Makes a list message by message: Keep shares a record of another list,
// Add places a message of the new list's own, Mutable turns an entry into an
// own copy to change it in place. The own messages are held together in one
// block, so a pass that rewrites many messages allocates once for them.
// A reference from Mutable or [] stays valid until the next Add or Mutable.
class MessageListBuilder {
 public:
  MessageListBuilder() = default;

  void Reserve(size_t capacity) { entries_.reserve(capacity); }
  void Keep(const MessageRef& ref) { entries_.push_back(Entry{ref, 0}); }
  // Keeps the records [begin, end) of the list.
  void KeepRange(const MessageList& list, size_t begin, size_t end);
  void Add(Message m);
  // Adds the messages as own ones, moved in (no copy).
  void AddAll(std::vector<Message> messages);
  // Inserts an own message before the entry at i.
  void Insert(size_t i, Message m);
  // Puts an own message in place of the entry at i.
  void Replace(size_t i, Message m);
  // Drops the entries for which pred(message) is true.
  template <class Pred>
  void EraseIf(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(e.ref ? *e.ref : own_[e.own]); });
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The message at i as it stands (kept or own).
  const Message& operator[](size_t i) const {
    const Entry& e = entries_[i];
    return e.ref ? *e.ref : own_[e.own];
  }
  // The entry at i as this list's own message (copied the first time).
  Message& Mutable(size_t i);

  // The list; the builder is left empty.
  MessageList Build();
  // The messages as a plain list (own ones moved, kept ones copied); the
  // builder is left empty.
  std::vector<Message> TakeVector();

 private:
  struct Entry {
    MessageRef ref;  // null for an own message
    size_t own = 0;  // its index in own_
  };
  // Room for the own messages before the first is placed: as many as the
  // list may hold, so that they are not moved again as they come.
  void reserveOwn();

  std::vector<Entry> entries_;
  std::vector<Message> own_;
};

// ---------------------------------------------------------------------------
// Requests.

// A tool as offered to a model. "parameters" is a JSON Schema kept as raw
// JSON; "deferred", "strict" and "namespace" are left out when empty.
struct ToolSchema {
  std::string name;
  std::string description;
  json::RawMessage parameters;
  bool deferred = false;
  bool strict = false;
  std::string name_space;  // "namespace"

  bool operator==(const ToolSchema&) const = default;
};
TW_JSON_RECORD(ToolSchema, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(parameters, "parameters"), TW_JSON_FIELD(deferred, "deferred", json::OmitEmpty),
               TW_JSON_FIELD(strict, "strict", json::OmitEmpty),
               TW_JSON_FIELD(name_space, "namespace", json::OmitEmpty));

// The requested answer format; `type` names it.
struct ResponseFormat {
  std::string type;

  bool operator==(const ResponseFormat&) const = default;
};

// Asks for the provider's native tool search.
struct ToolSearch {
  bool enabled = false;

  bool operator==(const ToolSearch&) const = default;
};

// What Provider::Stream receives.
struct Request {
  MessageList messages;               // the conversation, oldest first
  std::vector<ToolSchema> tools;      // the tools offered
  std::optional<double> temperature;  // absent: the provider's default
  int64_t max_tokens = 0;             // 0 leaves the limit to the adapter
  std::optional<ResponseFormat> response_format;
  std::string effort_override;  // empty: the configured effort
  std::optional<ToolSearch> tool_search;
};

// ---------------------------------------------------------------------------
// Chunks.

// The kind of a chunk; the values are fixed.
enum ChunkType : int {
  ChunkText = 0,               // text: the next piece of the visible answer
  ChunkReasoning = 1,          // text (may be empty) with the reasoning metadata
  ChunkToolCallStart = 2,      // tool_call: id and name, no arguments yet
  ChunkToolCallArgsDelta = 3,  // tool_call identifies the call; arg_chars counts argument characters so far
  ChunkToolCall = 4,           // tool_call: a finished call with its complete JSON arguments
  ChunkUsage = 5,              // usage of the response
  ChunkDone = 6,               // the response completed normally; nothing else set
  ChunkError = 7,              // err ends the stream
  ChunkResponsesItem = 8,      // responses_item: one raw output item, kept for replay
  ChunkServerSearch = 9,       // server_search: a search the provider ran itself
};

// One piece of a streamed response.
struct Chunk {
  std::optional<ThinkingBlock> thinking_block;  // a complete block to keep for replay
  ReasoningState reasoning_state;
  ChunkType type = ChunkText;
  std::string text;
  std::string signature;  // must accompany replayed reasoning
  std::string reasoning_id;
  std::string reasoning_status;
  std::optional<ToolCall> tool_call;
  int64_t arg_chars = 0;
  json::RawMessage responses_item;
  std::optional<ServerSearchCall> server_search;
  std::optional<Usage> usage;
  tw::Error err;
  // On a done chunk: how many events of the stream did not decode and were
  // skipped (none of them carried the answer's end).
  int64_t skipped_events = 0;
};

// "text", "reasoning", "tool_call_start", "tool_call_args_delta",
// "tool_call", "usage", "done", "error" for the first eight kinds (the wire
// names of extension sidecars); "responses_item" and "server_search" for the
// other two.
std::string_view ChunkTypeName(ChunkType type);
// The kind of a sidecar wire name; an unknown name is ChunkError.
ChunkType ChunkTypeFromWireName(std::string_view name);

// Chunks of the common kinds.
Chunk TextChunk(std::string text);
Chunk UsageChunk(Usage usage);
Chunk DoneChunk();
Chunk ErrorChunk(tw::Error err);
// True for ChunkDone and ChunkError, after which nothing follows.
inline bool IsTerminal(const Chunk& c) {
  return c.type == ChunkDone || c.type == ChunkError;
}

class ChunkWriter;

namespace internal {
class ChunkQueue;
}  // namespace internal

// The receiving end of one streamed response, owned by the consumer. It is a
// handle: moving it moves the stream; destroying or closing it cancels the
// producer (aborting a blocked read of the response body) and waits for the
// producer to finish. The producer hands over chunks only while the request's
// context lasts; a response that completes ends with exactly one kDone, a
// failure with exactly one kError, and then the queue closes. A queue that
// closes without either is a response that ended early.
class ChunkStream {
 public:
  // An empty stream: Receive fails with kErrClosed at once.
  ChunkStream() = default;
  ChunkStream(ChunkStream&& other) noexcept = default;
  ChunkStream& operator=(ChunkStream&& other) noexcept;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;
  ~ChunkStream();

  // Starts `producer` as a task on a process thread (one left idle by an
  // earlier task, else a new one: a run's streams do not each start a
  // thread) with a child of ctx that also ends when the handle is closed. It hands chunks to the writer, including
  // its own terminal chunk; the queue closes when it returns. `capacity` is
  // the number of chunks the queue holds (0: each chunk is handed over when
  // the consumer takes it).
  // `on_close`, when given, runs when the handle is closed, before the wait
  // for the producer: it unblocks a producer that waits on something other
  // than its context (stream.h's StreamResponse aborts the body read there).
  static ChunkStream Start(const Context& ctx, size_t capacity,
                           std::function<void(const Context&, ChunkWriter&)> producer,
                           std::function<void()> on_close = nullptr);
  // As Start, for a producer that ends with its outcome: success sends kDone,
  // a failure sends kError with it (unless the producer already sent a
  // terminal chunk or the context ended).
  static ChunkStream Produce(const Context& ctx, size_t capacity,
                             std::function<Error(const Context&, ChunkWriter&)> producer,
                             std::function<void()> on_close = nullptr);
  // A stream that hands on the chunks of `source`, each passed through fn
  // first, without a thread of its own (fn runs on the consumer's thread).
  // It ends, closed and without further chunks, when ctx ends, even when the
  // source would go on. Closing it closes the source.
  static ChunkStream Transform(const Context& ctx, ChunkStream source, std::function<void(Chunk&)> fn);

  // The next chunk. kErrClosed once the queue is closed and drained;
  // ctx.Err() when ctx ends first.
  Result<Chunk> Receive(const Context& ctx);
  Result<Chunk> Receive() { return Receive(Background()); }

  // True when the next Receive has a chunk at hand without waiting: the
  // consumer took a batch from the queue and has not handed all of it out.
  // For the consumer's thread only.
  bool Buffered() const;

  // Appends to `text` the text of the text chunks at the front of the
  // consumer's batch, taking them, up to the first other chunk: the pieces
  // of the answer already at hand, as one. Never waits; takes nothing once
  // the stream has ended. For the consumer's thread only.
  void AppendBufferedText(std::string& text);

  // Cancels the producer and waits until it has finished. Thread-safe and
  // idempotent; a consumer blocked in Receive then gets kErrClosed.
  void Close();

  // False for an empty (default or moved-from) stream.
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  explicit ChunkStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::optional<Chunk> takeBufferedText();
  std::shared_ptr<State> state_;
};

// The producer's side of a ChunkStream.
class ChunkWriter {
 public:
  // Hands the chunk over, waiting for room. False (chunk dropped) when the
  // context ended or a terminal chunk was already sent: stop producing then.
  bool Send(Chunk chunk);
  bool Done() { return Send(DoneChunk()); }
  bool Fail(tw::Error err) { return Send(ErrorChunk(std::move(err))); }
  bool terminal_sent() const { return terminal_sent_; }
  const Context& context() const { return ctx_; }

 private:
  friend class ChunkStream;
  ChunkWriter(Context ctx, internal::ChunkQueue* queue) : ctx_(std::move(ctx)), queue_(queue) {}
  Context ctx_;
  internal::ChunkQueue* queue_;
  bool terminal_sent_ = false;
};

// ---------------------------------------------------------------------------
// Providers.

class Provider {
 public:
  virtual ~Provider() = default;
  // The configured name of the connection, used in messages and model
  // references ("<name>/<model>").
  virtual std::string Name() const = 0;
  // Starts one model response: either fails and starts nothing, or returns
  // the stream of its chunks. Failures up to the response headers are the
  // error; later ones arrive as one kError chunk.
  virtual Result<ChunkStream> Stream(const Context& ctx, const Request& request) = 0;
};

// What a factory receives.
struct Config {
  std::shared_ptr<netclient::Client> http_client;  // absent: the adapter builds its own from "proxy_spec"
  std::string name;                                // what Name() returns
  std::string display_name;                        // the connection's name for people
  std::string protocol;                            // "openai", "anthropic", "responses", "dashscope-responses"
  std::string base_url;
  std::string model;
  std::string api_key;  // empty when none
  // Adapter settings by key: "api_key_env", "api_key_source", "thinking",
  // "effort", "default_effort", "reasoning_protocol", "request_url",
  // "vision_detail", "mode" (std::string), "supported_efforts"
  // (std::vector<std::string>), "max_output_tokens" (int64_t), "headers"
  // (std::map<std::string, std::string>), "extra_body" (std::map<std::string,
  // json::RawMessage>), "auth_header", "vision", "web_search",
  // "client_web_search", "reject_redirects" (bool), "proxy_spec"
  // (netclient::ProxySpec). A value of another type counts as absent.
  std::map<std::string, std::any, std::less<>> extra;
  std::optional<ModelInfo> model_info;

  // The setting under key when it holds exactly a T; nullptr otherwise.
  template <class T>
  const T* Extra(std::string_view key) const {
    auto it = extra.find(key);
    if (it == extra.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
};

using Factory = std::function<Result<std::shared_ptr<Provider>>(const Config&)>;
using ReasoningFactory = std::function<ReasoningCapability(const Config&)>;

// Adds a factory at program start-up. A kind registered twice panics with
// "provider: duplicate kind <kind>".
void Register(std::string kind, Factory factory);
// Adds the reasoning function of a kind; a second registration panics with
// "duplicate reasoning adapter: <kind>".
void RegisterReasoning(std::string kind, ReasoningFactory fn);
// The reasoning function of a kind, or nullptr.
const ReasoningFactory* LookupReasoning(std::string_view kind);
// Builds a provider of the kind (looked up exactly as written). Fails with
// "provider: unknown kind %q (registered: [a b ...])", the factory's own
// error, or "provider: factory %q returned nil provider".
Result<std::shared_ptr<Provider>> New(std::string_view kind, const Config& config);
// The registered kinds, sorted.
std::vector<std::string> Kinds();

// For tests: removes a kind from both registries so that a test can
// register its own factory without clashing with the next test.
void UnregisterForTesting(std::string_view kind);

// ---------------------------------------------------------------------------
// Optional capabilities, tested with dynamic_cast by the functions below.

class ModelInfoProvider {
 public:
  virtual ~ModelInfoProvider() = default;
  virtual provider::ModelInfo ModelInfo() const = 0;
};
class ToolSupportProvider {
 public:
  virtual ~ToolSupportProvider() = default;
  virtual bool SupportsTools() const = 0;
};
class ToolCallReasoningPolicy {
 public:
  virtual ~ToolCallReasoningPolicy() = default;
  virtual bool RequiresToolCallReasoning() const = 0;
};
class ReasoningRoundTripPolicy {
 public:
  virtual ~ReasoningRoundTripPolicy() = default;
  virtual bool RequiresReasoningRoundTrip() const = 0;
};
class MissingToolCallReasoningWarningPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningPolicy() = default;
  virtual bool WarnOnMissingToolCallReasoning() const = 0;
};
class MissingToolCallReasoningWarningIdentityPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningIdentityPolicy() = default;
  virtual std::string MissingToolCallReasoningWarningIdentity() const = 0;
};
class AssistantReasoningReplayPolicy {
 public:
  virtual ~AssistantReasoningReplayPolicy() = default;
  virtual bool RequiresAssistantReasoningReplay(const Message& message) const = 0;
};
class EmptyReasoningFallbackPolicy {
 public:
  virtual ~EmptyReasoningFallbackPolicy() = default;
  virtual bool AllowsEmptyReasoningFallback() const = 0;
};
class ReasoningProvider {
 public:
  virtual ~ReasoningProvider() = default;
  virtual provider::ReasoningCapability ReasoningCapability() const = 0;
};
class NativeToolSearchProvider {
 public:
  virtual ~NativeToolSearchProvider() = default;
  virtual bool NativeToolSearchAvailable() const = 0;
};
// Whether ordinary reasoning and responses items are replayed into a shared
// context window.
struct SharedWindowInputPolicy {
  bool replays_ordinary_reasoning = false;
  bool replays_responses_items = false;

  bool operator==(const SharedWindowInputPolicy&) const = default;
};
class SharedWindowInputPolicyProvider {
 public:
  virtual ~SharedWindowInputPolicyProvider() = default;
  virtual provider::SharedWindowInputPolicy SharedWindowInputPolicy() const = 0;
};
// ContextBudgetPolicyProvider lives in limit_errors.h.

// The model reference of a provider: Name(), "/", and the model id of
// ModelInfo() when the provider has one and it is not empty.
std::string ModelRef(const Provider& provider);

// The capability tests: a null provider lacks every capability.
bool SupportsTools(const Provider* p);               // default true
bool RequiresToolCallReasoning(const Provider* p);   // default false
bool RequiresReasoningRoundTrip(const Provider* p);  // default false
// false for a null provider; the provider's answer; else RequiresToolCallReasoning.
bool WarnOnMissingToolCallReasoning(const Provider* p);
// The SHA-256 hex of the implementation type name, NUL and the trimmed
// Name(), or of the provider's own non-blank identity; empty for null.
std::string MissingToolCallReasoningWarningFingerprint(const Provider* p);

// ---------------------------------------------------------------------------
// Usage and prices.

// The prompt tokens of the latest request: ContextPromptTokens when positive,
// else PromptTokens; 0 without a usage.
int64_t ContextFillTokens(const Usage* usage);
inline int64_t LatestPromptTokens(const Usage* usage) {
  return ContextFillTokens(usage);
}

// The symbol to print before an amount in a currency: "$", "€", "£", "¥",
// a text that already holds a currency sign, or a three-letter code in
// capitals followed by a blank; "¥" for anything else.
std::string CurrencySymbol(std::string_view currency);
// CurrencySymbol of the price's currency; "¥" without a price.
std::string Symbol(const Pricing* pricing);

// ---------------------------------------------------------------------------
// Selectable models.

// The catalogue row of a selectable model; all but "ref" left out when empty.
struct Descriptor {
  std::string ref;
  std::string display_name;
  std::string model;
  int64_t context_window = 0;
  std::string pricing_currency;
  double cache_hit_per_million = 0;
  double input_per_million = 0;
  double output_per_million = 0;
  std::vector<ModelModality> input_modalities;
  bool tools = false;
  bool reasoning = false;
  bool reasoning_unknown = false;
  std::vector<std::string> efforts;
  std::string default_effort;
  bool tool_call_reasoning = false;
  bool reasoning_round_trip = false;
  bool warn_on_missing_tool_call_reasoning = false;

  bool operator==(const Descriptor&) const = default;
};
TW_JSON_RECORD(Descriptor, TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(display_name, "displayName", json::OmitEmpty),
               TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(context_window, "contextWindow", json::OmitEmpty),
               TW_JSON_FIELD(pricing_currency, "pricingCurrency", json::OmitEmpty),
               TW_JSON_FIELD(cache_hit_per_million, "cacheHitPerMillion", json::OmitEmpty),
               TW_JSON_FIELD(input_per_million, "inputPerMillion", json::OmitEmpty),
               TW_JSON_FIELD(output_per_million, "outputPerMillion", json::OmitEmpty),
               TW_JSON_FIELD(input_modalities, "inputModalities", json::OmitEmpty),
               TW_JSON_FIELD(tools, "tools", json::OmitEmpty), TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_unknown, "reasoningUnknown", json::OmitEmpty),
               TW_JSON_FIELD(efforts, "efforts", json::OmitEmpty),
               TW_JSON_FIELD(default_effort, "defaultEffort", json::OmitEmpty),
               TW_JSON_FIELD(tool_call_reasoning, "toolCallReasoning", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_round_trip, "reasoningRoundTrip", json::OmitEmpty),
               TW_JSON_FIELD(warn_on_missing_tool_call_reasoning, "warnOnMissingToolCallReasoning", json::OmitEmpty));

// What a resolver resolves.
struct Selection {
  std::string ref;
  std::optional<std::string> effort;

  bool operator==(const Selection&) const = default;
};
TW_JSON_RECORD(Selection, TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(effort, "effort", json::OmitEmpty));

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::vector<Descriptor> Catalog() const = 0;
  virtual Result<std::shared_ptr<Provider>> Resolve(const Selection& selection) const = 0;
};

// A resolver over fixed tables.
class StaticResolver : public Resolver {
 public:
  std::vector<Descriptor> descriptors;
  std::map<std::string, std::shared_ptr<Provider>> providers;  // by model reference

  // A copy of descriptors.
  std::vector<Descriptor> Catalog() const override;
  // The provider stored under the trimmed reference; else one whose key
  // begins with "<ref>/" or ends with "/<ref>". Fails with "provider
  // selection ref is required" or "unknown provider ref %q".
  Result<std::shared_ptr<Provider>> Resolve(const Selection& selection) const override;
};

}  // namespace tw::provider
