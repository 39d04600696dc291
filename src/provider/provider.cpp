#include "provider/provider.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/crypto.h"
#include "base/process_threads.h"
#include "base/strings.h"

namespace tw::provider {

// ---------------------------------------------------------------------------
// MessageList and MessageListBuilder.

namespace {

const std::shared_ptr<const std::vector<MessageRef>>& EmptyMessages() {
  static const auto* empty =
      new std::shared_ptr<const std::vector<MessageRef>>(std::make_shared<std::vector<MessageRef>>());
  return *empty;
}

// Records pointing into one shared block of the messages.
std::vector<MessageRef> RefsInto(std::vector<Message> messages) {
  std::vector<MessageRef> refs;
  if (messages.empty()) return refs;
  auto block = std::make_shared<const std::vector<Message>>(std::move(messages));
  refs.reserve(block->size());
  for (const Message& m : *block) refs.emplace_back(block, &m);
  return refs;
}

}  // namespace

MessageList::MessageList() : list_(EmptyMessages()) {}
MessageList::MessageList(std::vector<Message> messages)
    : list_(std::make_shared<const std::vector<MessageRef>>(RefsInto(std::move(messages)))) {}
MessageList::MessageList(std::initializer_list<Message> messages) : MessageList(std::vector<Message>(messages)) {}
MessageList::MessageList(std::vector<MessageRef> refs)
    : list_(std::make_shared<const std::vector<MessageRef>>(std::move(refs))) {}

std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(size());
  for (const MessageRef& r : *list_) out.push_back(*r);
  return out;
}

void MessageListBuilder::KeepRange(const MessageList& list, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) Keep(list.ref(i));
}

void MessageListBuilder::reserveOwn() {
  if (own_.capacity() == 0) own_.reserve(std::max(entries_.capacity(), entries_.size() + 1));
}

void MessageListBuilder::Add(Message m) {
  reserveOwn();
  own_.push_back(std::move(m));
  entries_.push_back(Entry{nullptr, own_.size() - 1});
}

void MessageListBuilder::AddAll(std::vector<Message> messages) {
  entries_.reserve(entries_.size() + messages.size());
  const size_t first = own_.size();
  if (own_.empty()) {
    own_ = std::move(messages);
  } else {
    own_.reserve(own_.size() + messages.size());
    for (Message& m : messages) own_.push_back(std::move(m));
  }
  for (size_t k = first; k < own_.size(); ++k) entries_.push_back(Entry{nullptr, k});
}

void MessageListBuilder::Replace(size_t i, Message m) {
  Entry& e = entries_[i];
  if (e.ref) {
    reserveOwn();
    own_.push_back(std::move(m));
    e.ref.reset();
    e.own = own_.size() - 1;
  } else {
    own_[e.own] = std::move(m);
  }
}

void MessageListBuilder::Insert(size_t i, Message m) {
  reserveOwn();
  own_.push_back(std::move(m));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), Entry{nullptr, own_.size() - 1});
}

Message& MessageListBuilder::Mutable(size_t i) {
  Entry& e = entries_[i];
  if (e.ref) {
    reserveOwn();
    own_.push_back(*e.ref);
    e.ref.reset();
    e.own = own_.size() - 1;
  }
  return own_[e.own];
}

MessageList MessageListBuilder::Build() {
  size_t owned = 0;
  for (const Entry& e : entries_) owned += e.ref ? 0 : 1;
  std::vector<MessageRef> refs;
  refs.reserve(entries_.size());
  if (owned == 0) {
    for (Entry& e : entries_) refs.push_back(std::move(e.ref));
  } else {
    // The own messages still listed, in one block: own_ itself when it holds
    // just those and is nearly full, else a fitted copy of them.
    std::shared_ptr<const std::vector<Message>> block;
    if (owned == own_.size() && own_.capacity() - own_.size() <= own_.capacity() / 16) {
      block = std::make_shared<const std::vector<Message>>(std::move(own_));
    } else {
      std::vector<Message> fitted;
      fitted.reserve(owned);
      for (Entry& e : entries_) {
        if (e.ref) continue;
        fitted.push_back(std::move(own_[e.own]));
        e.own = fitted.size() - 1;
      }
      block = std::make_shared<const std::vector<Message>>(std::move(fitted));
    }
    for (Entry& e : entries_) {
      if (e.ref) {
        refs.push_back(std::move(e.ref));
      } else {
        refs.emplace_back(block, &(*block)[e.own]);
      }
    }
  }
  entries_ = std::vector<Entry>();
  own_ = std::vector<Message>();
  return MessageList(std::move(refs));
}

std::vector<Message> MessageListBuilder::TakeVector() {
  std::vector<Message> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (e.ref) {
      out.push_back(*e.ref);
    } else {
      out.push_back(std::move(own_[e.own]));
    }
  }
  entries_ = std::vector<Entry>();
  own_ = std::vector<Message>();
  return out;
}

// ---------------------------------------------------------------------------
// Chunks.

namespace {
constexpr std::array<std::string_view, 10> kChunkTypeNames = {
    "text",  "reasoning", "tool_call_start", "tool_call_args_delta", "tool_call",
    "usage", "done",      "error",           "responses_item",       "server_search",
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

namespace internal {

// The queue between a stream's producer and its consumer: one producer, one
// consumer. With capacity 0 a Send returns once the consumer has taken the
// chunk. With a capacity the producer runs ahead until the queue is full, and
// the consumer takes everything queued at once into a batch of its own that
// it hands out without the lock. Nobody spins: a side that must wait sleeps,
// and a side wakes the other only when the other sleeps.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : capacity_(capacity) {}

  // False (chunk dropped) once cancelled or closed.
  bool Send(Chunk chunk) {
    std::unique_lock<std::mutex> l(mu_);
    if (cancelled_ || closed_) return false;
    if (capacity_ > 0) {
      while (!cancelled_ && items_.size() >= capacity_) SleepLocked(l, room_, producer_sleeps_);
      if (cancelled_) return false;
      items_.push_back(std::move(chunk));
      if (consumer_sleeps_ > 0) ready_.notify_one();
      return true;
    }
    items_.push_back(std::move(chunk));
    const uint64_t mine = ++pushed_;
    if (consumer_sleeps_ > 0) ready_.notify_one();
    while (!cancelled_ && taken_ < mine) SleepLocked(l, room_, producer_sleeps_);
    if (taken_ >= mine) return true;
    items_.clear();  // never taken: the stream ended first
    return false;
  }

  // The producer is done; what it sent can still be received.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  // The stream ended (its context, or the handle's Close): nothing more is
  // sent or received.
  void Cancel() {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    items_.clear();
    WakeAllLocked();
  }

  // `stream` is the producer's context: once it has ended nothing more
  // arrives, even before its cancellation has reached the queue. Called by
  // the one consumer only.
  Result<Chunk> Receive(const Context& ctx, const Context& stream, const std::weak_ptr<ChunkQueue>& self) {
    if (!batch_.empty()) {
      if (cancelled_.load(std::memory_order_acquire) || stream.Done()) {
        batch_.clear();
        return kErrClosed;
      }
      return PopBatch();
    }
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (cancelled_ || stream.Done()) return kErrClosed;
      if (!items_.empty()) {
        if (capacity_ == 0) {
          Chunk c = std::move(items_.front());
          items_.pop_front();
          ++taken_;
          if (producer_sleeps_ > 0) room_.notify_one();
          return c;
        }
        batch_.swap(items_);
        if (producer_sleeps_ > 0) room_.notify_one();
        l.unlock();
        return PopBatch();
      }
      if (closed_) return kErrClosed;
      if (Error err = ctx.Err()) return err;
      WatchLocked(ctx, self);
      if (ctx.Done()) continue;
      SleepLocked(l, ready_, consumer_sleeps_);
    }
  }

  // Whether the consumer's batch still holds chunks (consumer only).
  bool Buffered() const { return !batch_.empty(); }

  // The next chunk of the consumer's batch when it is a text chunk and the
  // stream goes on (consumer only; never waits).
  std::optional<Chunk> TakeBufferedText(const Context& stream) {
    if (batch_.empty() || batch_.front().type != ChunkText) return std::nullopt;
    if (cancelled_.load(std::memory_order_acquire) || stream.Done()) return std::nullopt;
    return PopBatch();
  }

  ~ChunkQueue() {
    if (stop_watch_) stop_watch_();
  }

 private:
  Chunk PopBatch() {
    Chunk c = std::move(batch_.front());
    batch_.pop_front();
    return c;
  }

  static void SleepLocked(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int& sleepers) {
    ++sleepers;
    cv.wait(l);
    --sleepers;
  }

  void WakeAllLocked() {
    ready_.notify_all();
    room_.notify_all();
  }

  // Lets the end of the consumer's context wake a sleeping Receive. One
  // registration per distinct context, not one per wait.
  void WatchLocked(const Context& ctx, const std::weak_ptr<ChunkQueue>& self) {
    if (watched_ && watched_->SameAs(ctx)) return;
    if (stop_watch_) stop_watch_();
    watched_ = ctx;
    stop_watch_ = ctx.AfterFunc([self] {
      if (std::shared_ptr<ChunkQueue> q = self.lock()) {
        std::lock_guard<std::mutex> l(q->mu_);
        q->ready_.notify_all();
      }
    });
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;       // the consumer waits for a chunk
  std::condition_variable room_;        // the producer waits for room (or for its chunk to be taken)
  std::deque<Chunk> items_;             // guarded by mu_
  std::deque<Chunk> batch_;             // the consumer's own: taken, not yet handed out
  uint64_t pushed_ = 0;                 // guarded by mu_
  uint64_t taken_ = 0;                  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::atomic<bool> cancelled_{false};  // written under mu_
  int consumer_sleeps_ = 0;             // guarded by mu_
  int producer_sleeps_ = 0;             // guarded by mu_
  std::optional<Context> watched_;      // guarded by mu_
  std::function<bool()> stop_watch_;    // guarded by mu_
};

}  // namespace internal

namespace {

// The producer's task as its stream's Close sees it: running (on which
// thread) or ended, with everything it held let go.
struct producerTask {
  std::mutex mu;
  std::condition_variable ended_cv;
  std::thread::id thread;  // guarded by mu: the thread running it, once it runs
  bool ended = false;      // guarded by mu

  bool RunningOnThisThread() {
    std::lock_guard<std::mutex> l(mu);
    return !ended && thread == std::this_thread::get_id();
  }
  void WaitEnded() {
    std::unique_lock<std::mutex> l(mu);
    ended_cv.wait(l, [&] { return ended; });
  }
};

}  // namespace

struct ChunkStream::State {
  explicit State(size_t capacity) : queue(std::make_shared<internal::ChunkQueue>(capacity)) {}
  std::shared_ptr<internal::ChunkQueue> queue;
  Context ctx;                   // the producer's context
  std::function<void()> cancel;  // ends the producer's context
  std::function<bool()> stop_cancel_watch;
  std::function<void()> on_close;
  std::mutex join_mu;                      // serialises Close
  std::shared_ptr<producerTask> producer;  // waited for by the first Close
  // A transformed stream has no producer and queue of its own.
  std::unique_ptr<ChunkStream> source;
  std::function<void(Chunk&)> transform;
  // A chunk taken from the source while gathering text that the transform
  // made something else: the next Receive hands it out.
  std::optional<Chunk> held;
};

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChunkStream::~ChunkStream() {
  Close();
}

ChunkStream ChunkStream::Start(const Context& ctx, size_t capacity,
                               std::function<void(const Context&, ChunkWriter&)> producer,
                               std::function<void()> on_close) {
  auto state = std::make_shared<State>(capacity);
  state->on_close = std::move(on_close);
  auto [child, cancel] = WithCancel(ctx);
  state->ctx = child;
  state->cancel = cancel;
  // The end of the producer's context (the request's, or the handle's Close)
  // ends the queue for both sides.
  std::weak_ptr<internal::ChunkQueue> weak = state->queue;
  state->stop_cancel_watch = child.AfterFunc([weak] {
    if (std::shared_ptr<internal::ChunkQueue> q = weak.lock()) q->Cancel();
  });
  auto task = std::make_shared<producerTask>();
  GoProcessThread([task, queue = state->queue, child = child, producer = std::move(producer)]() mutable {
    {
      std::lock_guard<std::mutex> l(task->mu);
      task->thread = std::this_thread::get_id();
    }
    {
      ChunkWriter writer(child, queue.get());
      producer(child, writer);
      queue->Close();
    }
    // What the producer holds (a response, a client, perhaps the last
    // reference to either) goes before its Close returns, as it did when
    // the producer's own thread was joined.
    producer = nullptr;
    queue.reset();
    child = Context();
    std::lock_guard<std::mutex> l(task->mu);
    task->ended = true;
    task->ended_cv.notify_all();
  });
  state->producer = std::move(task);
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

ChunkStream ChunkStream::Transform(const Context& ctx, ChunkStream source, std::function<void(Chunk&)> fn) {
  auto state = std::make_shared<State>(0);
  auto [child, cancel] = WithCancel(ctx);
  state->ctx = child;
  state->cancel = cancel;
  state->transform = std::move(fn);
  // The end of ctx ends the source's queue as well, so that a consumer
  // waiting on a source that ignores ctx is woken.
  std::weak_ptr<internal::ChunkQueue> weak = source.state_ ? source.state_->queue : nullptr;
  state->source = std::make_unique<ChunkStream>(std::move(source));
  state->stop_cancel_watch = child.AfterFunc([weak] {
    if (std::shared_ptr<internal::ChunkQueue> q = weak.lock()) q->Cancel();
  });
  return ChunkStream(std::move(state));
}

Result<Chunk> ChunkStream::Receive(const Context& ctx) {
  if (!state_) return kErrClosed;
  if (state_->source) {
    if (state_->ctx.Done()) return kErrClosed;
    if (state_->held) {
      Chunk c = std::move(*state_->held);
      state_->held.reset();
      return c;
    }
    Result<Chunk> c = state_->source->Receive(ctx);
    if (!c.ok()) return c;
    if (state_->ctx.Done()) return kErrClosed;
    if (state_->transform) state_->transform(*c);
    return c;
  }
  return state_->queue->Receive(ctx, state_->ctx, state_->queue);
}

bool ChunkStream::Buffered() const {
  if (!state_) return false;
  if (state_->source) return state_->held || state_->source->Buffered();
  return state_->queue->Buffered();
}

std::optional<Chunk> ChunkStream::takeBufferedText() {
  if (!state_) return std::nullopt;
  if (!state_->source) return state_->queue->TakeBufferedText(state_->ctx);
  if (state_->held || state_->ctx.Done()) return std::nullopt;
  std::optional<Chunk> c = state_->source->takeBufferedText();
  if (!c) return c;
  if (state_->transform) state_->transform(*c);
  if (c->type != ChunkText || state_->ctx.Done()) {
    state_->held = std::move(c);
    return std::nullopt;
  }
  return c;
}

void ChunkStream::AppendBufferedText(std::string& text) {
  while (std::optional<Chunk> c = takeBufferedText()) text += c->text;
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
  if (std::shared_ptr<producerTask> task = std::move(state_->producer)) {
    // Closed from inside its own producer: it is finishing anyway.
    if (!task->RunningOnThisThread()) task->WaitEnded();
  }
  // The cancellation reaches the queue from another thread; make it certain
  // before returning.
  if (state_->stop_cancel_watch) state_->stop_cancel_watch();
  state_->queue->Cancel();
  if (state_->source) state_->source->Close();
}

bool ChunkWriter::Send(Chunk chunk) {
  if (terminal_sent_) return false;
  bool terminal = IsTerminal(chunk);
  if (ctx_.Done() || !queue_->Send(std::move(chunk))) return false;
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
              (c >= 0x20A0 && c <= 0x20C0) || c == 0xA838 || c == 0xFDFC || c == 0xFE69 || c == 0xFF04 || c == 0xFFE0 ||
              c == 0xFFE1 || c == 0xFFE5 || c == 0xFFE6 || (c >= 0x11FDD && c <= 0x11FE0) || c == 0x1E2FF ||
              c == 0x1ECB0;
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
      {"usd", "$"},           {"us$", "$"},           {"dollar", "$"},     {"dollars", "$"},
      {"us dollar", "$"},     {"us dollars", "$"},    {"eur", "\u20ac"},   {"euro", "\u20ac"},
      {"euros", "\u20ac"},    {"gbp", "\u00a3"},      {"pound", "\u00a3"}, {"pounds", "\u00a3"},
      {"sterling", "\u00a3"}, {"cny", "\u00a5"},      {"cnh", "\u00a5"},   {"rmb", "\u00a5"},
      {"yuan", "\u00a5"},     {"renminbi", "\u00a5"}, {"jpy", "\u00a5"},   {"yen", "\u00a5"},
      {"\uffe5", "\u00a5"},   {"\u00a5", "\u00a5"},   {"$", "$"},
  }};
  for (const auto& [name, symbol] : kTable) {
    if (lower == name) return std::string(symbol);
  }
  if (HasCurrencySign(trimmed)) return std::string(trimmed);
  if (trimmed.size() == 3 && std::all_of(trimmed.begin(), trimmed.end(),
                                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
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

std::vector<Descriptor> StaticResolver::Catalog() const {
  return descriptors;
}

Result<std::shared_ptr<Provider>> StaticResolver::Resolve(const Selection& selection) const {
  std::string ref(TrimSpace(selection.ref));
  if (ref.empty()) return Error::New("provider selection ref is required");
  if (auto it = providers.find(ref); it != providers.end()) return it->second;
  for (const auto& [key, p] : providers) {
    if (HasPrefix(key, ref + "/") || HasSuffix(key, "/" + ref)) return p;
  }
  return Errorf("unknown provider ref %q", ref);
}

TW_JSON_DEFINE(ToolSchema);
TW_JSON_DEFINE(Descriptor);
TW_JSON_DEFINE(Selection);

}  // namespace tw::provider
