#include "extension/providerext/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/log.h"
#include "extension/protocol/errors.h"
#include "extension/providerext/fake_client_test_util.h"
#include "provider/stream_interrupt.h"
#include "testing/wait.h"

namespace tw::extension::providerext {
namespace {

using testutil::Declared;
using testutil::FakeClient;

protocol::StreamChunkParams chunkOf(std::string id, int64_t seq, uint64_t generation = 0) {
  protocol::StreamChunkParams p;
  p.stream_id = std::move(id);
  p.seq = seq;
  p.chunk.type = "text";
  p.chunk.text = std::to_string(seq);
  p.generation = generation;
  return p;
}

protocol::StreamEndParams endOf(std::string id, int64_t last, std::string error = "", bool interrupted = false) {
  return protocol::StreamEndParams{std::move(id), last, std::move(error), interrupted};
}

// What a consumer read: the texts, then the final error (if any).
struct Read {
  std::vector<std::string> texts;
  std::string error;
  bool interrupted = false;
};

Read drain(provider::ChunkStream& s) {
  Read r;
  for (;;) {
    Result<provider::Chunk> c = s.Receive();
    if (!c.ok()) break;
    if (c->type == provider::ChunkError) {
      r.error = c->err.Message();
      r.interrupted = provider::IsStreamInterrupted(c->err);
      continue;
    }
    r.texts.push_back(c->text);
  }
  return r;
}

std::vector<std::string> seqs(int64_t from, int64_t to) {
  std::vector<std::string> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

struct Fixture {
  Fixture() {
    owner = NewRuntimeOwner(&clock);
    client = std::make_shared<FakeClient>("acme");
    protocol::ProviderDescriptor d = Declared("plugin/acme/llm/chat", "chat-1");
    d.efforts = {"low", "high"};
    client->handshake.providers = {d};
    Options o;
    o.clock = &clock;
    o.new_stream_id = [this]() -> Result<std::string> {
      if (id_error) return id_error;
      return "s" + std::to_string(++next_id);
    };
    resolver =
        *New(nullptr, [this] { return std::vector<std::shared_ptr<ProviderClient>>{client}; }, {}, owner, std::move(o));
    provider = *resolver->Resolve({"plugin/acme/llm/chat"});
  }
  Result<provider::ChunkStream> Open(const Context& ctx = Background()) {
    provider::Request req;
    req.messages = provider::MessageList({provider::Message{.role = "user", .content = "hi"}});
    return provider->Stream(ctx, req);
  }
  void Chunk(int64_t seq, std::string id = "s1") { resolver->RouteStreamChunk(*client, chunkOf(std::move(id), seq)); }
  void End(int64_t last, std::string error = "", bool interrupted = false, std::string id = "s1") {
    resolver->RouteStreamEnd(*client, endOf(std::move(id), last, std::move(error), interrupted));
  }

  FakeClock clock;
  std::shared_ptr<RuntimeOwner> owner;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<provider::Provider> provider;
  int next_id = 0;
  Error id_error;
};

TEST(ProviderStream, OpenSendsTheRequestAndStreamsInOrder) {
  Fixture f;
  Result<provider::ChunkStream> s = f.Open();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  {
    std::lock_guard l(f.client->mu);
    ASSERT_EQ(f.client->opens.size(), 1u);
    const protocol::StreamOpenParams& p = f.client->opens[0];
    EXPECT_EQ(p.stream_id, "s1");
    EXPECT_EQ(p.provider_ref, "plugin/acme/llm/chat");
    EXPECT_EQ(p.model, "chat-1");
    EXPECT_EQ(p.seq_base, 1);
    ASSERT_TRUE(p.request.messages.has_value());
    ASSERT_EQ(p.request.messages->size(), 1u);
    EXPECT_EQ((*p.request.messages)[0].content, "hi");
  }
  f.Chunk(2);
  f.Chunk(3);
  f.Chunk(1);
  f.Chunk(1);  // a repeat
  f.End(3);
  Read r = drain(*s);
  EXPECT_EQ(r.texts, seqs(1, 3));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(f.resolver->OpenStreams(), 0u);
  std::optional<EffectReceipt> submit = f.owner->receipts->Get("provider-submit:s1");
  ASSERT_TRUE(submit.has_value());
  EXPECT_EQ(submit->owner, "acme");
}

// Each case routes its notifications to stream s1 and reads what the
// consumer gets.
TEST(ProviderStream, NotificationSequences) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> route;
    std::vector<std::string> texts;
    std::string error;
    bool interrupted = true;
  };
  const std::vector<Case> cases = {
      {"empty end", [](Fixture& f) { f.End(0); }, {}, "", false},
      {"window edge buffered, one past it refused",
       [](Fixture& f) {
         f.Chunk(256);
         f.Chunk(257);
       },
       {},
       "extension stream s1: chunk seq 257 exceeds the pending window of stream seq 1"},
      {"gap filled after the end",
       [](Fixture& f) {
         for (int i = 1; i <= 3; ++i) f.Chunk(i);
         f.End(5);
         f.Chunk(5);
         f.Chunk(4);
       },
       seqs(1, 5), "", false},
      {"gap left open for a second",
       [](Fixture& f) {
         for (int i = 1; i <= 3; ++i) f.Chunk(i);
         f.End(5);
         f.clock.Advance(std::chrono::milliseconds(999));
         f.Chunk(5);
         f.clock.Advance(std::chrono::milliseconds(1));
       },
       seqs(1, 3), "extension provider stream missing chunk 4 of 5"},
      {"end below a buffered chunk",
       [](Fixture& f) {
         f.Chunk(1);
         f.Chunk(3);
         f.End(2);
       },
       seqs(1, 1), "extension stream s1: buffered chunk seq 3 exceeds frozen LastSeq 2"},
      {"chunk past the frozen end",
       [](Fixture& f) {
         for (int i = 1; i <= 3; ++i) f.Chunk(i);
         f.End(5);
         f.Chunk(6);
       },
       seqs(1, 3), "extension stream s1: chunk seq 6 exceeds frozen LastSeq 5"},
      {"repeated end, then a conflicting one",
       [](Fixture& f) {
         f.Chunk(1);
         f.End(5);
         f.End(5);
         f.End(4);
       },
       seqs(1, 1), "extension stream s1: conflicting duplicate end changed frozen LastSeq or terminal state"},
      {"end below what was handed over",
       [](Fixture& f) {
         for (int i = 1; i <= 5; ++i) f.Chunk(i);
         f.End(3);
       },
       seqs(1, 5), "", false},
      {"interrupted without a text",
       [](Fixture& f) {
         f.Chunk(1);
         f.End(1, "", true);
       },
       seqs(1, 1), "extension provider stream was interrupted"},
      {"failed end, credential masked",
       [](Fixture& f) { f.End(0, "upstream said sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"); },
       {},
       "upstream said ****",
       false},
      {"stale generation dropped, generation 0 kept",
       [](Fixture& f) {
         f.resolver->RouteStreamChunk(*f.client, chunkOf("s1", 1, 4));
         f.resolver->RouteStreamChunk(*f.client, chunkOf("s1", 2, 0));
         protocol::StreamChunkParams own = chunkOf("s1", 1, 0);
         own.chunk.generation = 5;
         f.resolver->RouteStreamChunk(*f.client, own);
         f.End(2);
       },
       seqs(1, 2), "", false},
      {"unknown stream and other sender ignored",
       [](Fixture& f) {
         f.Chunk(1, "s9");
         f.End(0, "", false, "s9");
         FakeClient other("acme");  // same plug-in, another connection
         f.resolver->RouteStreamChunk(other, chunkOf("s1", 1));
         f.resolver->RouteStreamEnd(other, endOf("s1", 1));
         f.Chunk(1);
         f.End(1);
       },
       seqs(1, 1), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.owner->gate->Publish(5);
    Result<provider::ChunkStream> s = f.Open();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    c.route(f);
    Read r = drain(*s);
    EXPECT_EQ(r.texts, c.texts);
    EXPECT_EQ(r.error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(r.interrupted, c.interrupted);
    }
    EXPECT_EQ(f.resolver->OpenStreams(), 0u);
    EXPECT_TRUE(f.client->Cancels().empty());  // stream-level failures send no cancel
  }
}

TEST(ProviderStream, SilenceStallsAndCancels) {
  Fixture f;
  Result<provider::ChunkStream> s = f.Open();
  ASSERT_TRUE(s.ok());
  for (int i = 1; i <= 3; ++i) {
    f.clock.Advance(std::chrono::seconds(299));
    f.Chunk(i);
  }
  EXPECT_EQ(f.resolver->OpenStreams(), 1u);
  f.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(f.resolver->OpenStreams(), 1u);
  f.clock.Advance(std::chrono::seconds(1));
  Read r = drain(*s);
  EXPECT_EQ(r.texts, seqs(1, 3));
  EXPECT_EQ(r.error, "extension provider stream stalled: no activity for 5m0s");
  EXPECT_TRUE(r.interrupted);
  ASSERT_TRUE(f.client->AwaitCancels(1));
  EXPECT_EQ(f.client->Cancels(), std::vector<std::string>{"s1"});
}

TEST(ProviderStream, ConsumerThatStopsReadingOverflowsLast) {
  Fixture f;
  Result<provider::ChunkStream> s = f.Open();
  ASSERT_TRUE(s.ok());
  // 64 in the queue and one held by the blocked delivery task...
  for (int i = 1; i <= 65; ++i) f.Chunk(i);
  ASSERT_TRUE(testing::Eventually([&] { return f.resolver->DeliveryBacklog("s1") == 0; }));
  // ...then 255 in the backlog, and the next one overflows.
  for (int i = 66; i <= 321; ++i) f.Chunk(i);
  EXPECT_EQ(f.resolver->OpenStreams(), 0u);
  Read r = drain(*s);
  EXPECT_EQ(r.texts, seqs(1, 320));
  EXPECT_EQ(r.error, "extension provider stream output overflow");
}

TEST(ProviderStream, OpenRefusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string error;
    bool interrupted = false;
    size_t cancels = 1;
  };
  const std::vector<Case> cases = {
      {"declined", [](Fixture& f) { f.client->accept = false; },
       "extension acme declined provider stream \"plugin/acme/llm/chat\""},
      {"sidecar gone",
       [](Fixture& f) {
         f.client->open_error =
             protocol::ProtocolError{std::string(protocol::kReasonProviderInterrupted), "extension acme shut down"}
                 .ToError();
       },
       "extension acme shut down", true},
      {"failed", [](Fixture& f) { f.client->open_error = Error::New("connection closed"); },
       "extension acme provider stream open: connection closed"},
      {"crashed", [](Fixture& f) { f.client->crashed = true; }, "extension sidecar acme crashed", true, 0},
      {"no random source", [](Fixture& f) { f.id_error = Error::New("getrandom: function not implemented"); },
       "getrandom: function not implemented", false, 0},
      {"bad effort override", [](Fixture&) {},
       "UNSUPPORTED_REASONING_EFFORT: model \"chat-1\" does not support \"max\" (supported: [low high])", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // The sidecar completes the stream before it answers the open: the
    // refused stream's delivery must still end.
    f.client->on_open = [&f](const protocol::StreamOpenParams& p) {
      for (int i = 1; i <= 300; ++i) f.resolver->RouteStreamChunk(*f.client, chunkOf(p.stream_id, i));
      f.resolver->RouteStreamEnd(*f.client, endOf(p.stream_id, 300));
    };
    provider::Request req;
    if (c.name == "bad effort override") req.effort_override = "max";
    Result<provider::ChunkStream> s = f.provider->Stream(Background(), req);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(provider::IsStreamInterrupted(s.error()), c.interrupted);
    EXPECT_EQ(f.resolver->OpenStreams(), 0u);
    ASSERT_TRUE(f.client->AwaitCancels(c.cancels));
    EXPECT_EQ(f.client->Cancels().size(), c.cancels);
  }
}

TEST(ProviderStream, EffortOverrideIsSent) {
  Fixture f;
  provider::Request req;
  req.effort_override = "high";
  Result<provider::ChunkStream> s = f.provider->Stream(Background(), req);
  ASSERT_TRUE(s.ok());
  std::lock_guard l(f.client->mu);
  EXPECT_EQ(f.client->opens.at(0).effort, "high");
}

TEST(ProviderStream, CallerCancelDrainAndDisconnectEndTheStream) {
  enum class How { kCancel, kDrain, kDisconnect, kConsumerLeaves };
  struct Case {
    How how;
    std::string error;  // empty: not checked (the delivery is aborted)
    size_t cancels;
  };
  const std::vector<Case> cases = {
      {How::kCancel, "", 1},
      {How::kDrain, "", 1},
      {How::kDisconnect, "extension sidecar acme disconnected", 0},
      {How::kConsumerLeaves, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    Fixture f;
    f.owner->gate->Publish(1);
    auto [ctx, cancel] = WithCancel(Background());
    Result<provider::ChunkStream> s = f.Open(ctx);
    ASSERT_TRUE(s.ok());
    f.Chunk(1);
    switch (c.how) {
      case How::kCancel:
        cancel();
        break;
      case How::kDrain:
        f.owner->gate->Publish(2);
        f.owner->gate->ForceExpireDrain(1);
        break;
      case How::kDisconnect:
        f.client->disconnected.Notify();
        break;
      case How::kConsumerLeaves:
        s->Close();
        break;
    }
    ASSERT_TRUE(testing::Eventually([&] { return f.resolver->OpenStreams() == 0; }));
    Read r = drain(*s);
    if (!c.error.empty()) {
      EXPECT_EQ(r.texts, seqs(1, 1));
      EXPECT_EQ(r.error, c.error);
    }
    ASSERT_TRUE(f.client->AwaitCancels(c.cancels));
    EXPECT_EQ(f.client->Cancels().size(), c.cancels);
    cancel();
  }
}

TEST(ProviderStream, FinishedStreamWhoseConsumerLeftDoesNotHoldItsDelivery) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Background());
  Result<provider::ChunkStream> s = f.Open(ctx);
  ASSERT_TRUE(s.ok());
  for (int i = 1; i <= 300; ++i) f.Chunk(i);
  f.End(300);
  EXPECT_EQ(f.resolver->OpenStreams(), 0u);
  cancel();
  s->Close();  // returns only once the delivery task has left
  EXPECT_TRUE(f.client->Cancels().empty());
}

// Random arrival orders with repeats deliver exactly 1..N once, then one
// close; racing ends, gap timers, drains and cancels give at most one final
// chunk, always last.
TEST(ProviderStream, RandomOrdersAndRaces) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    f.owner->gate->Publish(1);
    const int n = 1 + static_cast<int>(rng() % 200);
    std::vector<int64_t> order;
    for (int i = 1; i <= n; ++i) order.push_back(i);
    for (int i = 0; i < n / 4; ++i) order.push_back(1 + static_cast<int64_t>(rng() % n));
    std::shuffle(order.begin(), order.end(), rng);
    auto [ctx, cancel] = WithCancel(Background());
    Result<provider::ChunkStream> s = f.Open(ctx);
    ASSERT_TRUE(s.ok());
    const int race = round % 4;
    if (race == 0) {
      for (int64_t seq : order) f.Chunk(seq);
      f.End(n);
      Read r = drain(*s);
      EXPECT_EQ(r.texts, seqs(1, n));
      EXPECT_EQ(r.error, "");
      continue;
    }
    std::thread feeder([&] {
      const size_t half = order.size() / 2;
      for (size_t i = 0; i < half; ++i) f.Chunk(order[i]);
      f.End(n);
      for (size_t i = half; i < order.size(); ++i) f.Chunk(order[i]);
    });
    std::thread racer([&] {
      if (race == 1) f.clock.Advance(std::chrono::seconds(1));
      if (race == 2) {
        f.owner->gate->Publish(2);
        f.owner->gate->ForceExpireDrain(1);
      }
      if (race == 3) cancel();
    });
    int finals = 0;
    bool after_final = false;
    int64_t expect = 1;
    for (;;) {
      Result<provider::Chunk> c = s->Receive();
      if (!c.ok()) break;
      if (finals > 0) after_final = true;
      if (c->type == provider::ChunkError) {
        ++finals;
        continue;
      }
      EXPECT_EQ(c->text, std::to_string(expect));
      ++expect;
    }
    feeder.join();
    racer.join();
    EXPECT_LE(finals, 1);
    EXPECT_FALSE(after_final);
    EXPECT_LE(expect - 1, n);
    EXPECT_TRUE(testing::Eventually([&] { return f.resolver->OpenStreams() == 0; }));
    cancel();
  }
}

}  // namespace
}  // namespace tw::extension::providerext
