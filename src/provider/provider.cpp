#include "provider/provider.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/crypto.h"
#include "base/strings.h"

namespace tw::provider {

// ---------------------------------------------------------------------------
// MessageList.

namespace {
const std::shared_ptr<const std::vector<Message>>& EmptyMessages() {
  static const auto* empty = new std::shared_ptr<const std::vector<Message>>(std::make_shared<std::vector<Message>>());
  return *empty;
}
}  // namespace

MessageList::MessageList() : list_(EmptyMessages()) {}
MessageList::MessageList(std::vector<Message> messages)
    : list_(std::make_shared<const std::vector<Message>>(std::move(messages))) {}
MessageList::MessageList(std::initializer_list<Message> messages)
    : list_(std::make_shared<const std::vector<Message>>(messages)) {}

// ---------------------------------------------------------------------------
// Chunks.

namespace {
constexpr std::array<std::string_view, 10> kChunkTypeNames = {
    "text", "reasoning", "tool_call_start", "tool_call_args_delta", "tool_call",
    "usage", "done", "error", "responses_item", "server_search",
};
}  // namespace

std::string_view ChunkTypeName(ChunkType type) {
  auto i = static_cast<size_t>(type);
  return i < kChunkTypeNames.size() ? kChunkTypeNames[i] : std::string_view("error");
}

ChunkType ChunkTypeFromWireName(std::string_view name) {
  // Sidecars speak only the first eight kinds.
  for (size_t i = 0; i < 8; ++i) {
    if (kChunkTypeNames[i] == name) return static_cast<ChunkType>(i);
  }
  return ChunkError;
}

Chunk TextChunk(std::string text) {
  Chunk c;
  c.type = ChunkText;
  c.text = std::move(text);
  return c;
}

Chunk UsageChunk(Usage usage) {
  Chunk c;
  c.type = ChunkUsage;
  c.usage = std::move(usage);
  return c;
}

Chunk DoneChunk() {
  Chunk c;
  c.type = ChunkDone;
  return c;
}

Chunk ErrorChunk(tw::Error err) {
  Chunk c;
  c.type = ChunkError;
  c.err = std::move(err);
  return c;
}

// ---------------------------------------------------------------------------
// ChunkStream.

struct ChunkStream::State {
  explicit State(size_t capacity) : queue(capacity) {}
  Channel<Chunk> queue;
  Context ctx;                   // the producer's context
  std::function<void()> cancel;  // ends the producer's context
  std::function<void()> on_close;
  std::mutex join_mu;            // serialises Close
  std::jthread producer;         // joined by the first Close
};

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChunkStream::~ChunkStream() { Close(); }

ChunkStream ChunkStream::Start(const Context& ctx, size_t capacity,
                               std::function<void(const Context&, ChunkWriter&)> producer,
                               std::function<void()> on_close) {
  auto state = std::make_shared<State>(capacity);
  state->on_close = std::move(on_close);
  auto [child, cancel] = WithCancel(ctx);
  state->ctx = child;
  state->cancel = cancel;
  // The thread holds the queue through `raw`: the handle's Close joins the
  // thread before the state can go away.
  State* raw = state.get();
  state->producer = std::jthread([raw, child = child, producer = std::move(producer)]() mutable {
    ChunkWriter writer(child, &raw->queue);
    producer(child, writer);
    raw->queue.Close();
  });
  return ChunkStream(std::move(state));
}

ChunkStream ChunkStream::Produce(const Context& ctx, size_t capacity,
                                 std::function<Error(const Context&, ChunkWriter&)> producer,
                                 std::function<void()> on_close) {
  return Start(
      ctx, capacity,
      [producer = std::move(producer)](const Context& c, ChunkWriter& w) {
    Error err = producer(c, w);
    if (w.terminal_sent()) return;
    if (err) {
      w.Fail(std::move(err));
    } else {
      w.Done();
    }
      },
      std::move(on_close));
}

Result<Chunk> ChunkStream::Receive(const Context& ctx) {
  if (!state_ || state_->ctx.Done()) return kErrClosed;
  Result<Chunk> c = state_->queue.Receive(ctx);
  // A chunk that the producer handed over as its context ended was never
  // meant to arrive: the stream ended with that context.
  if (c.ok() && state_->ctx.Done()) return kErrClosed;
  return c;
}

void ChunkStream::Close() {
  if (!state_) return;
  std::lock_guard<std::mutex> l(state_->join_mu);
  if (state_->cancel) state_->cancel();
  if (state_->on_close) {
    auto on_close = std::move(state_->on_close);
    state_->on_close = nullptr;
    on_close();
  }
  if (state_->producer.joinable()) {
    if (state_->producer.get_id() == std::this_thread::get_id()) {
      // Closed from inside its own producer: it is finishing anyway.
      state_->producer.detach();
    } else {
      state_->producer.join();
    }
  }
  state_->queue.Close();
}

bool ChunkWriter::Send(Chunk chunk) {
  if (terminal_sent_) return false;
  bool terminal = IsTerminal(chunk);
  if (queue_->Send(ctx_, std::move(chunk))) return false;
  if (terminal) terminal_sent_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Registry.

namespace {

struct Registry {
  std::mutex mu;  // writes happen at start-up; the lock keeps tests honest
  std::map<std::string, Factory, std::less<>> factories;
  std::map<std::string, ReasoningFactory, std::less<>> reasoning;
};

Registry& GlobalRegistry() {
  static auto* r = new Registry();
  return *r;
}

[[noreturn]] void Panic(const std::string& message) {
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Register(std::string kind, Factory factory) {
  Registry& r = GlobalRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.factories.count(kind) != 0) Panic("provider: duplicate kind " + kind);
  r.factories.emplace(std::move(kind), std::move(factory));
}

void RegisterReasoning(std::string kind, ReasoningFactory fn) {
  Registry& r = GlobalRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.reasoning.count(kind) != 0) Panic("duplicate reasoning adapter: " + kind);
  r.reasoning.emplace(std::move(kind), std::move(fn));
}

const ReasoningFactory* LookupReasoning(std::string_view kind) {
  Registry& r = GlobalRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.reasoning.find(kind);
  return it == r.reasoning.end() ? nullptr : &it->second;
}

std::vector<std::string> Kinds() {
  Registry& r = GlobalRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<std::string> kinds;
  for (const auto& [k, f] : r.factories) kinds.push_back(k);
  return kinds;  // the map keeps them sorted
}

Result<std::shared_ptr<Provider>> New(std::string_view kind, const Config& config) {
  Factory factory;
  {
    Registry& r = GlobalRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.factories.find(kind);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    return Errorf("provider: unknown kind %q (registered: [%s])", kind, Join(Kinds(), " "));
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Provider> p, factory(config));
  if (p == nullptr) return Errorf("provider: factory %q returned nil provider", kind);
  return p;
}

void UnregisterForTesting(std::string_view kind) {
  Registry& r = GlobalRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (auto it = r.factories.find(kind); it != r.factories.end()) r.factories.erase(it);
  if (auto it = r.reasoning.find(kind); it != r.reasoning.end()) r.reasoning.erase(it);
}

// ---------------------------------------------------------------------------
// Capabilities.

std::string ModelRef(const Provider& provider) {
  std::string ref = provider.Name() + "/";
  if (const auto* info = dynamic_cast<const ModelInfoProvider*>(&provider)) ref += info->ModelInfo().id;
  return ref;
}

bool SupportsTools(const Provider* p) {
  if (p == nullptr) return true;
  if (const auto* c = dynamic_cast<const ToolSupportProvider*>(p)) return c->SupportsTools();
  return true;
}

bool RequiresToolCallReasoning(const Provider* p) {
  if (p == nullptr) return false;
  if (const auto* c = dynamic_cast<const ToolCallReasoningPolicy*>(p)) return c->RequiresToolCallReasoning();
  return false;
}

bool RequiresReasoningRoundTrip(const Provider* p) {
  if (p == nullptr) return false;
  if (const auto* c = dynamic_cast<const ReasoningRoundTripPolicy*>(p)) return c->RequiresReasoningRoundTrip();
  return false;
}

bool WarnOnMissingToolCallReasoning(const Provider* p) {
  if (p == nullptr) return false;
  if (const auto* c = dynamic_cast<const MissingToolCallReasoningWarningPolicy*>(p)) {
    return c->WarnOnMissingToolCallReasoning();
  }
  return RequiresToolCallReasoning(p);
}

std::string MissingToolCallReasoningWarningFingerprint(const Provider* p) {
  if (p == nullptr) return "";
  std::string key = typeid(*p).name();
  key.push_back('\0');
  key += TrimSpace(p->Name());
  if (const auto* c = dynamic_cast<const MissingToolCallReasoningWarningIdentityPolicy*>(p)) {
    std::string identity(TrimSpace(c->MissingToolCallReasoningWarningIdentity()));
    if (!identity.empty()) key = std::move(identity);
  }
  return Sha256Hex(key);
}

// ---------------------------------------------------------------------------
// Usage and prices.

int64_t ContextFillTokens(const Usage* usage) {
  if (usage == nullptr) return 0;
  return usage->context_prompt_tokens > 0 ? usage->context_prompt_tokens : usage->prompt_tokens;
}

namespace {

// Whether s holds a rune of the Unicode currency-symbol category (Sc).
bool HasCurrencySign(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    char32_t c = r.rune;
    bool sc = c == U'$' || (c >= 0xA2 && c <= 0xA5) || c == 0x58F || c == 0x60B || c == 0x7FE || c == 0x7FF ||
              c == 0x9F2 || c == 0x9F3 || c == 0x9FB || c == 0xAF1 || c == 0xBF9 || c == 0xE3F || c == 0x17DB ||
              (c >= 0x20A0 && c <= 0x20C0) || c == 0xA838 || c == 0xFDFC || c == 0xFE69 || c == 0xFF04 ||
              c == 0xFFE0 || c == 0xFFE1 || c == 0xFFE5 || c == 0xFFE6 || (c >= 0x11FDD && c <= 0x11FE0) ||
              c == 0x1E2FF || c == 0x1ECB0;
    if (sc) return true;
    i += r.size > 0 ? r.size : 1;
  }
  return false;
}

}  // namespace

std::string CurrencySymbol(std::string_view currency) {
  std::string_view trimmed = TrimSpace(currency);
  if (trimmed.empty()) return "\u00a5";
  std::string lower = ToLower(trimmed);
  static const std::array<std::pair<std::string_view, std::string_view>, 23> kTable = {{
      {"usd", "$"},      {"us$", "$"},        {"dollar", "$"},     {"dollars", "$"},   {"us dollar", "$"},
      {"us dollars", "$"}, {"eur", "\u20ac"}, {"euro", "\u20ac"},  {"euros", "\u20ac"}, {"gbp", "\u00a3"},
      {"pound", "\u00a3"}, {"pounds", "\u00a3"}, {"sterling", "\u00a3"}, {"cny", "\u00a5"}, {"cnh", "\u00a5"},
      {"rmb", "\u00a5"}, {"yuan", "\u00a5"},  {"renminbi", "\u00a5"}, {"jpy", "\u00a5"}, {"yen", "\u00a5"},
      {"\uffe5", "\u00a5"}, {"\u00a5", "\u00a5"}, {"$", "$"},
  }};
  for (const auto& [name, symbol] : kTable) {
    if (lower == name) return std::string(symbol);
  }
  if (HasCurrencySign(trimmed)) return std::string(trimmed);
  if (trimmed.size() == 3 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return ToUpperASCII(trimmed) + " ";
  }
  return "\u00a5";
}

std::string Symbol(const Pricing* pricing) {
  if (pricing == nullptr) return "\u00a5";
  return CurrencySymbol(pricing->currency);
}

// ---------------------------------------------------------------------------
// StaticResolver.

std::vector<Descriptor> StaticResolver::Catalog() const { return descriptors; }

Result<std::shared_ptr<Provider>> StaticResolver::Resolve(const Selection& selection) const {
  std::string ref(TrimSpace(selection.ref));
  if (ref.empty()) return Error::New("provider selection ref is required");
  if (auto it = providers.find(ref); it != providers.end()) return it->second;
  for (const auto& [key, p] : providers) {
    if (HasPrefix(key, ref + "/") || HasSuffix(key, "/" + ref)) return p;
  }
  return Errorf("unknown provider ref %q", ref);
}

}  // namespace tw::provider
