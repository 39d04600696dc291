/*
 * Exercises the provider layer through its public interface: the kind registries, capability
 * probes, usage and currency helpers, model resolution, chunk streams, config settings and message
 * lists. The fake providers declared first stand in for real adapters; their Stream fails, so the
 * stream tests build a ChunkStream directly. Those tests run producers on other threads and use
 * Notification to fix the order between producer and consumer, and whatever a producer captures by
 * reference must outlive its stream. The registries are shared by the whole process, so a test
 * that registers a kind removes it again.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/process_threads.h"
#include "base/sync.h"

namespace tw::provider {
namespace {

// A provider with no optional capability, so every probe on it falls back to its default.
class NamedProvider : public Provider {
 public:
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("not used"); }

 private:
  std::string name_;
};

// Adds one capability through a second base. The probes receive a Provider pointer and find this
// base with dynamic_cast, so the two bases need no relation to each other.
class ToolCallReasoningOnly : public NamedProvider, public ToolCallReasoningPolicy {
 public:
  using NamedProvider::NamedProvider;
  bool RequiresToolCallReasoning() const override { return true; }
};

class WithIdentity : public NamedProvider, public MissingToolCallReasoningWarningIdentityPolicy {
 public:
  using NamedProvider::NamedProvider;
  // The uneven blanks are deliberate: the fingerprint must equal the hash of the bare "shared-id",
  // which shows that the identity is trimmed first.
  std::string MissingToolCallReasoningWarningIdentity() const override { return "  shared-id "; }
};

TEST(RegistryTest, NewLooksUpKindsExactlyAndRejectsNilProviders) {
  // "b" is registered before "a" so that the sorted list in the unknown-kind message below cannot
  // come from registration order.
  Register("test-kind-b", [](const Config& c) -> Result<std::shared_ptr<Provider>> {
    return std::shared_ptr<Provider>(std::make_shared<NamedProvider>(c.name));
  });
  // This factory succeeds, but with a null pointer. The Result is ok, so New has to look at the
  // pointer as well to report the failure.
  Register("test-kind-a",
           [](const Config&) -> Result<std::shared_ptr<Provider>> { return std::shared_ptr<Provider>(); });

  Config config;
  config.name = "conn";
  Result<std::shared_ptr<Provider>> p = New("test-kind-b", config);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "conn");

  Result<std::shared_ptr<Provider>> nil = New("test-kind-a", config);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), "provider: factory \"test-kind-a\" returned nil provider");

  // Differs from a registered kind only in case. The expected message spells out the whole
  // registry, so it matches only while no other kind is registered in this process.
  Result<std::shared_ptr<Provider>> unknown = New("Test-Kind-B", config);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "provider: unknown kind \"Test-Kind-B\" (registered: [test-kind-a test-kind-b])");

  // The registry outlives the test; running the test again in the same process would otherwise
  // panic on a duplicate kind.
  UnregisterForTesting("test-kind-a");
  UnregisterForTesting("test-kind-b");
  // rfind with position 0 can match only at the start, so npos means that the kind does not have
  // this prefix.
  for (const std::string& k : Kinds()) EXPECT_EQ(k.rfind("test-kind-", 0), std::string::npos);
}

TEST(RegistryTest, DuplicateKindPanics) {
  Register("dup-kind", [](const Config&) -> Result<std::shared_ptr<Provider>> { return Error::New("x"); });
  // EXPECT_DEATH runs the statement in a child process. The panic ends only the child, and this
  // process goes on with the first registration in place.
  EXPECT_DEATH(Register("dup-kind", [](const Config&) -> Result<std::shared_ptr<Provider>> { return Error::New("x"); }),
               "provider: duplicate kind dup-kind");
  // The same name is free here although a factory already holds it, because factories and
  // reasoning functions are kept in separate registries. The one call at the end clears both.
  RegisterReasoning("dup-kind", [](const Config&) { return ReasoningCapability{}; });
  EXPECT_DEATH(RegisterReasoning("dup-kind", [](const Config&) { return ReasoningCapability{}; }),
               "duplicate reasoning adapter: dup-kind");
  UnregisterForTesting("dup-kind");
}

TEST(CapabilityTest, DefaultsAndPolicies) {
  EXPECT_TRUE(SupportsTools(nullptr));
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(nullptr));
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(nullptr), "");

  ToolCallReasoningOnly p("deepseek");
  EXPECT_TRUE(RequiresToolCallReasoning(&p));
  // The fake has no warning policy of its own, so the answer is taken from
  // RequiresToolCallReasoning, which is true.
  EXPECT_TRUE(WarnOnMissingToolCallReasoning(&p));
  EXPECT_FALSE(RequiresReasoningRoundTrip(&p));

  // Both have the same type, and their names differ only in outer blanks. The hash covers the type
  // name and the trimmed name, so the results agree; 64 is the 32 bytes of a SHA-256 in hex.
  NamedProvider a(" x "), b("x");
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&a), MissingToolCallReasoningWarningFingerprint(&b));
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&a).size(), 64u);
  WithIdentity w("x");
  // The provider's own identity takes the place of type name and Name(), so the name "x" plays no
  // part in this hash.
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(&w), Sha256Hex("shared-id"));
}

TEST(UsageTest, ContextFillTokens) {
  Usage u;
  u.prompt_tokens = 1200;
  EXPECT_EQ(ContextFillTokens(&u), 1200);
  // A positive context count wins even when it is the smaller one: the result is 300, neither the
  // maximum nor the sum of 300 and 1200.
  u.context_prompt_tokens = 300;
  EXPECT_EQ(LatestPromptTokens(&u), 300);
  EXPECT_EQ(ContextFillTokens(nullptr), 0);
}

TEST(CurrencyTest, Symbols) {
  struct Case {
    std::string currency;
    std::string symbol;
  };
  // The rows cover the order of the rules: outer blanks and case are ignored, a text with a
  // currency sign (R$) comes back as it is, and an unlisted three-letter code becomes capitals
  // plus a blank. The empty text and the two-letter "ch" fall back to the yen sign, and the
  // full-width yen sign becomes the ordinary one.
  for (const Case& c : std::vector<Case>{{"", "\u00a5"},
                                         {" EUR ", "\u20ac"},
                                         {"US Dollars", "$"},
                                         {"us dollars", "$"},
                                         {"JPY", "\u00a5"},
                                         {"chf", "CHF "},
                                         {"R$", "R$"},
                                         {"ch", "\u00a5"},
                                         {"\uffe5", "\u00a5"},
                                         {"sterling", "\u00a3"}}) {
    EXPECT_EQ(CurrencySymbol(c.currency), c.symbol) << c.currency;
  }
  EXPECT_EQ(Symbol(nullptr), "\u00a5");
  Pricing p;
  p.currency = "usd";
  EXPECT_EQ(Symbol(&p), "$");
}

TEST(StaticResolverTest, ResolvesFullBareProviderAndBareModel) {
  StaticResolver r;
  auto p = std::make_shared<NamedProvider>("deepseek");
  // One key serves the three references below: the full one matches exactly, "deepseek" matches as
  // the prefix "deepseek/", and " deepseek-chat " matches, once trimmed, as the suffix
  // "/deepseek-chat".
  r.providers["deepseek/deepseek-chat"] = p;
  Descriptor d;
  d.ref = "deepseek/deepseek-chat";
  r.descriptors.push_back(d);
  auto sel = [](std::string ref) {
    Selection s;
    s.ref = std::move(ref);
    return s;
  };
  for (std::string ref : {"deepseek/deepseek-chat", "deepseek", " deepseek-chat "}) {
    Result<std::shared_ptr<Provider>> got = r.Resolve(sel(ref));
    ASSERT_TRUE(got.ok()) << ref;
    EXPECT_EQ(got->get(), p.get());
  }
  // "seek" occurs inside the key, but the key neither begins with "seek/" nor ends with "/seek";
  // only whole segments match.
  EXPECT_EQ(r.Resolve(sel("seek")).error().Message(), "unknown provider ref \"seek\"");
  EXPECT_EQ(r.Resolve(sel("  ")).error().Message(), "provider selection ref is required");
  EXPECT_EQ(r.Catalog().size(), 1u);
}

TEST(ChunkStreamTest, ProducerFailureAfterTextEndsWithOneErrorAndCloses) {
  // With capacity 0 each Send waits until the consumer takes the chunk. The returned error is not
  // sent by the producer itself; Produce turns it into the final error chunk.
  ChunkStream s = ChunkStream::Produce(Background(), 0, [](const Context&, ChunkWriter& w) -> Error {
    w.Send(TextChunk("a"));
    w.Send(TextChunk("b"));
    return Error::New("boom");
  });
  std::vector<ChunkType> types;
  for (;;) {
    // The loop reads on past the error chunk, so it also shows that the queue then closes and that
    // no second terminal chunk follows.
    Result<Chunk> c = s.Receive();
    if (!c.ok()) {
      EXPECT_TRUE(Is(c.error(), kErrClosed));
      break;
    }
    types.push_back(c->type);
    if (c->type == ChunkError) {
      EXPECT_EQ(c->err.Message(), "boom");
    }
  }
  EXPECT_EQ(types, (std::vector<ChunkType>{ChunkText, ChunkText, ChunkError}));
}

TEST(ChunkStreamTest, NothingAfterTerminalChunk) {
  // Four places are more than the three sends need, so the refusals come from the terminal chunk
  // already sent and not from a full queue.
  ChunkStream s = ChunkStream::Start(Background(), 4, [](const Context&, ChunkWriter& w) {
    EXPECT_TRUE(w.Done());
    EXPECT_FALSE(w.Send(TextChunk("late")));
    EXPECT_FALSE(w.Fail(Error::New("late")));
  });
  EXPECT_EQ(s.Receive()->type, ChunkDone);
  EXPECT_TRUE(Is(s.Receive().error(), kErrClosed));
}

TEST(ChunkStreamTest, CancelledContextClosesWithoutFurtherChunks) {
  auto [ctx, cancel] = WithCancel(Background());
  Notification blocked;
  std::atomic<bool> send_failed{false};
  ChunkStream s = ChunkStream::Start(ctx, 0, [&](const Context&, ChunkWriter& w) {
    // Notified before the Send, so the cancellation may come before the Send or while it waits; it
    // must return false either way.
    blocked.Notify();
    // Nobody reads: this send waits until the context ends.
    if (!w.Send(TextChunk("never taken"))) send_failed = true;
  });
  blocked.Wait();
  cancel();
  // Receives without the cancelled context, so the error is that of the closed queue and not
  // ctx.Err().
  Result<Chunk> c = s.Receive();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), kErrClosed));
  // Receive can return while the producer is still on its way out. Close waits for it, so
  // send_failed has its final value when it is checked.
  s.Close();
  EXPECT_TRUE(send_failed);
}

TEST(ChunkStreamTest, AbandoningTheHandleCancelsTheProducer) {
  std::atomic<bool> saw_cancel{false};
  {
    // The inner scope drops the handle while the producer still wants to send. The destructor
    // waits for the producer, so saw_cancel is written before the check after the scope.
    ChunkStream s = ChunkStream::Start(Background(), 0, [&](const Context& c, ChunkWriter& w) {
      while (w.Send(TextChunk("x"))) {
      }
      // No terminal chunk was sent, so an ended context is the only reason for the loop to stop.
      saw_cancel = c.Done();
    });
    EXPECT_EQ(s.Receive()->text, "x");
  }
  EXPECT_TRUE(saw_cancel);
}

// A bounded queue: the producer runs ahead up to the capacity, the consumer
// takes what is queued as one batch (Buffered while it lasts) and gets every
// chunk in order; cancelling drops a batch taken but not handed out.
TEST(ChunkStreamTest, BoundedQueueHandsOutBatchesInOrder) {
  Notification queued;
  Notification go_on;
  ChunkStream s = ChunkStream::Start(Background(), 8, [&](const Context&, ChunkWriter& w) {
    // Eight chunks fill the queue exactly, so none of these sends waits. With a smaller capacity
    // the test would hang, since the consumer reads nothing until it is notified.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(w.Send(TextChunk(std::to_string(i))));
    queued.Notify();
    // Holds the producer back so that the first batch is exactly the eight chunks above.
    go_on.Wait();
    for (int i = 8; i < 20; ++i) {
      if (!w.Send(TextChunk(std::to_string(i)))) return;
    }
    w.Done();
  });
  queued.Wait();
  // Chunks waiting in the queue do not count as buffered; only a Receive moves them into the
  // consumer's batch.
  EXPECT_FALSE(s.Buffered());
  EXPECT_EQ(s.Receive()->text, "0");
  EXPECT_TRUE(s.Buffered());  // the other seven came with it
  go_on.Notify();
  for (int i = 1; i < 20; ++i) EXPECT_EQ(s.Receive()->text, std::to_string(i));
  EXPECT_EQ(s.Receive()->type, ChunkDone);
  EXPECT_TRUE(Is(s.Receive().error(), kErrClosed));

  ChunkStream cut = ChunkStream::Start(Background(), 4, [](const Context&, ChunkWriter& w) {
    while (w.Send(TextChunk("x"))) {
    }
  });
  EXPECT_EQ(cut.Receive()->text, "x");
  cut.Close();
  EXPECT_TRUE(Is(cut.Receive().error(), kErrClosed));
}

// The text chunks at the front of a taken batch are gathered into one
// text, up to the first other chunk; a transformed stream passes each
// through its transform, and one that the transform made something else
// comes next; an ended stream gives nothing more.
TEST(ChunkStreamTest, AppendBufferedTextGathersTheTextAtHand) {
  // Signals once all chunks are queued, so a consumer that waits first gets them as one batch. The
  // list must fit the capacity of 16, or the signal never comes. The Notification is captured by
  // reference and has to be declared before the stream, so that it is destroyed after it.
  auto queued_stream = [](std::vector<Chunk> chunks, Notification& queued) {
    return ChunkStream::Start(Background(), 16, [chunks = std::move(chunks), &queued](const Context&, ChunkWriter& w) {
      for (const Chunk& c : chunks) EXPECT_TRUE(w.Send(c));
      queued.Notify();
    });
  };
  {
    Notification queued;
    ChunkStream s = queued_stream(
        {TextChunk("a"), TextChunk("b"), TextChunk("c"), UsageChunk(Usage{}), TextChunk("d"), DoneChunk()}, queued);
    queued.Wait();
    Result<Chunk> first = s.Receive();
    ASSERT_TRUE(first.ok());
    // Receive took "a"; this adds "b" and "c" and stops at the usage chunk, which stays for the
    // next Receive. "d" behind it is not reached.
    s.AppendBufferedText(first->text);
    EXPECT_EQ(first->text, "abc");
    EXPECT_EQ(s.Receive()->type, ChunkUsage);
    std::string d = s.Receive()->text;
    s.AppendBufferedText(d);
    EXPECT_EQ(d, "d");
    EXPECT_EQ(s.Receive()->type, ChunkDone);
  }
  {
    Notification queued;
    ChunkStream s = ChunkStream::Transform(
        Background(), queued_stream({TextChunk("a"), TextChunk("b"), TextChunk("!"), TextChunk("c")}, queued),
        [](Chunk& c) {
          // Gathering has to run the transform to learn what a chunk is. By then "!" has become an
          // error chunk, so it must be held for the next Receive and not lost or transformed
          // twice.
          if (c.text == "!") c = ErrorChunk(Error::New("refused"));
        });
    queued.Wait();
    std::string text = s.Receive()->text;
    s.AppendBufferedText(text);
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(s.Buffered());
    Result<Chunk> held = s.Receive();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->type, ChunkError);
    EXPECT_EQ(s.Receive()->text, "c");
  }
  {
    Notification queued;
    ChunkStream s = queued_stream({TextChunk("a"), TextChunk("b")}, queued);
    queued.Wait();
    std::string text = s.Receive()->text;
    s.Close();
    // "b" was already in the batch, but Close dropped it, so the text stays "a".
    s.AppendBufferedText(text);
    EXPECT_EQ(text, "a");
    EXPECT_TRUE(Is(s.Receive().error(), kErrClosed));
  }
}

// Streams one after another run their producers on the process's threads
// that earlier tasks left idle instead of starting a thread each, and Close
// returns only once what the producer held is gone, as it did when the
// producer's own thread was joined.
TEST(ChunkStreamTest, ProducersReuseProcessThreadsAndCloseWaitsForWhatTheyHold) {
  struct Held {
    std::atomic<bool>* gone;
    ~Held() { *gone = true; }
  };
  // Kernel thread ids: a new thread takes a new one (a pthread id can come
  // back with a cached stack).
  std::set<pid_t> producers;
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> gone{false};
    pid_t ran_on = 0;
    {
      auto held = std::make_shared<Held>(Held{&gone});
      ChunkStream s =
          ChunkStream::Start(Background(), 0, [&ran_on, held = std::move(held)](const Context&, ChunkWriter& w) {
            ran_on = gettid();
            w.Done();
          });
      EXPECT_EQ(s.Receive()->type, ChunkDone);
      s.Close();
      EXPECT_TRUE(gone);
    }
    EXPECT_NE(ran_on, gettid());
    producers.insert(ran_on);
    // Every task of this stream has ended (the end of its context may
    // still run when Close returns); their threads wait for the next ones.
    ASSERT_EQ(FinishProcessThreadTasks(std::chrono::hours(1)), 0);
  }
  // The producer's and, at most, those that ran the end of its context.
  EXPECT_LE(producers.size(), 3u);
}

// A producer that closes its own stream (its last handle dropped inside it)
// does not wait for itself.
TEST(ChunkStreamTest, ClosedFromItsOwnProducer) {
  auto handle = std::make_shared<ChunkStream>();
  Notification closed;
  Notification started;
  *handle = ChunkStream::Start(Background(), 0, [&, handle](const Context&, ChunkWriter&) {
    // Waits until the assignment to *handle is complete; otherwise Close could run on a handle
    // that is still empty or just being assigned.
    started.Wait();
    handle->Close();
    closed.Notify();
  });
  started.Notify();
  closed.Wait();
  EXPECT_TRUE(Is(handle->Receive().error(), kErrClosed));
}

TEST(ChunkTypeTest, WireNames) {
  EXPECT_EQ(ChunkTypeName(ChunkToolCallArgsDelta), "tool_call_args_delta");
  EXPECT_EQ(ChunkTypeFromWireName("usage"), ChunkUsage);
  // ChunkTypeName knows this name, but it is not a sidecar wire name, so the way back gives
  // ChunkError, just as for an unknown name.
  EXPECT_EQ(ChunkTypeFromWireName("responses_item"), ChunkError);
  EXPECT_EQ(ChunkTypeFromWireName("bogus"), ChunkError);
}

TEST(ConfigTest, ExtraReadsExactTypes) {
  Config c;
  c.extra["effort"] = std::string("high");
  c.extra["max_output_tokens"] = 4;  // an int, not the int64_t the key holds
  ASSERT_NE(c.Extra<std::string>("effort"), nullptr);
  EXPECT_EQ(*c.Extra<std::string>("effort"), "high");
  // any_cast needs the exact stored type and does not widen an int, so the setting counts as
  // absent.
  EXPECT_EQ(c.Extra<int64_t>("max_output_tokens"), nullptr);
  EXPECT_EQ(c.Extra<bool>("missing"), nullptr);
}

Message Said(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

// Renders each message as "role:text", so one comparison checks order, role and content together.
std::vector<std::string> Texts(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.role + ":" + std::string(m.content.view()));
  return out;
}

TEST(MessageListTest, ReadsInOrderAndCopiesOnlyOnRequest) {
  MessageList list = {Said("system", "s"), Said("user", "u"), Said("assistant", "a")};
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front().role, "system");
  EXPECT_EQ(list.back().role, "assistant");
  EXPECT_EQ(list[1].content, "u");
  EXPECT_EQ(list.end() - list.begin(), 3);
  EXPECT_EQ((list.begin() + 2)->role, "assistant");
  EXPECT_EQ(std::vector<Message>(list.begin() + 1, list.end()).size(), 2u);
  EXPECT_EQ(list.ToVector(), (std::vector<Message>{Said("system", "s"), Said("user", "u"), Said("assistant", "a")}));
  // The records of a list made from a vector sit in one block.
  EXPECT_EQ(list.ref(1).get(), list.ref(0).get() + 1);

  MessageList copy = list;
  EXPECT_TRUE(copy.SameAs(list));
  // Building from refs() makes a new list over the same records: SameAs compares the list handles
  // and is false, while the record pointers in the next check are equal.
  EXPECT_FALSE(MessageList(list.refs()).SameAs(list));
  EXPECT_EQ(MessageList(list.refs()).ref(2), list.ref(2));
  EXPECT_TRUE(MessageList().empty());
}

TEST(MessageListTest, BuilderSharesKeptRecordsAndOwnsTheRest) {
  MessageList in = {Said("user", "a"), Said("assistant", "b"), Said("user", "c"), Said("assistant", "d")};
  MessageListBuilder b;
  b.KeepRange(in, 0, in.size());
  b.Mutable(1).content = "B";
  b.Mutable(1).name = "twice";  // a second change edits the same copy
  b.Replace(2, Said("user", "C"));
  // Shifts every later entry by one, so the edits by index come before it. The entries go from a,
  // B, C, d to s, a, B, C, d; then e is added and d erased.
  b.Insert(0, Said("system", "s"));
  b.Add(Said("user", "e"));
  b.EraseIf([](const Message& m) { return m.content == "d"; });
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[2].content, "B");
  MessageList out = b.Build();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"system:s", "user:a", "assistant:B", "user:C", "user:e"}));
  EXPECT_EQ(out[2].name, "twice");
  // Equal pointers: the untouched message is the input's own record and not a copy.
  EXPECT_EQ(out.ref(1), in.ref(0));
  EXPECT_EQ(Texts(in), (std::vector<std::string>{"user:a", "assistant:b", "user:c", "assistant:d"}));
  // The own messages, and only those still listed, are held in one block.
  std::vector<const Message*> own;
  for (size_t i : {0u, 2u, 3u, 4u}) {
    // When neither pointer orders before the other by owner, both share one control block, even
    // though they point at different messages.
    EXPECT_FALSE(out.ref(i).owner_before(out.ref(0)) || out.ref(0).owner_before(out.ref(i))) << i;
    own.push_back(out.ref(i).get());
  }
  // The order within the block need not be that of the list, so the addresses are sorted first.
  // Four adjacent messages then span a distance of 3.
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own.back() - own.front(), 3);
  EXPECT_TRUE(out.ref(1).owner_before(out.ref(0)) || out.ref(0).owner_before(out.ref(1)));

  MessageListBuilder v;
  v.AddAll({Said("user", "x"), Said("user", "y")});
  v.KeepRange(in, 0, 1);
  // This entry is already an own message, so it is edited in place; "a" from the input is copied
  // only when TakeVector builds the plain list.
  v.Mutable(0).content = "X";
  EXPECT_EQ(v.TakeVector(), (std::vector<Message>{Said("user", "X"), Said("user", "y"), Said("user", "a")}));

  MessageListBuilder kept;
  kept.KeepRange(in, 1, 3);
  MessageList shared = kept.Build();
  // Compares pointers: with nothing changed, the built list holds the input's records themselves.
  EXPECT_EQ(shared.refs(), (std::vector<MessageRef>{in.ref(1), in.ref(2)}));
}

}  // namespace
}  // namespace tw::provider
