/*
 * Checks how StreamForModel guards a model request: it looks at the secret masking source first,
 * then asks the gate carried by the context, and calls the provider when both let it pass.
 * Scripted providers supply a failure or chunks, and a recording gate keeps what it was asked and
 * told. Masking sources are registered process-wide, so the fixture clears them after its tests.
 * The closing tests cover the attempt counter that a context carries and that replaces the request
 * count of a usage record.
 */
#include "provider/request_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "provider/chunk_test_util.h"
#include "provider/errors.h"
#include "provider/request_context.h"
#include "secrets/mask.h"

namespace tw::provider {
namespace {

// A provider that answers from a script: a failure of Stream, or the chunks
// of its stream.
class ScriptedProvider : public Provider, public ModelInfoProvider {
 public:
  std::string name = "deepseek";
  std::string model_id = "deepseek-chat";
  // An empty Error tests false, so Stream goes on to the chunks; a set one wins over them.
  Error stream_error;
  std::vector<Chunk> chunks;
  bool hold_open = false;  // after the chunks, wait for the context instead of closing
  std::atomic<int> calls{0};

  std::string Name() const override { return name; }
  provider::ModelInfo ModelInfo() const override { return provider::ModelInfo{.id = model_id}; }
  Result<ChunkStream> Stream(const Context& ctx, const Request&) override {
    ++calls;
    if (stream_error) return stream_error;
    // The writer reads the provider's fields through this, so the provider must outlive the stream
    // and chunks must stay as they are until it is drained.
    return ChunkStream::Start(ctx, 0, [this](const Context& c, ChunkWriter& w) {
      for (const Chunk& chunk : chunks) {
        if (!w.Send(chunk)) return;
      }
      if (hold_open) c.Wait();
    });
  }
};

// Has no ModelInfoProvider base, so a reference built for it has nothing after the slash.
class BareProvider : public Provider {
 public:
  std::string Name() const override { return "bare"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("refused upstream"); }
};

// Answers with refusal, where an empty Error lets the request through, and stores a copy of each
// reference and failure it is given. The lock covers calls from different threads.
class RecordingGate : public RequestGate {
 public:
  Error refusal;
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, Error>> failures;

  Error BeforeModelRequest(std::string_view ref) override {
    std::lock_guard<std::mutex> l(mu);
    asked.emplace_back(ref);
    return refusal;
  }
  void ModelRequestFailed(std::string_view ref, const Error& err) override {
    std::lock_guard<std::mutex> l(mu);
    failures.emplace_back(std::string(ref), err);
  }
};

AuthError SampleAuth() {
  AuthError a;
  a.provider = "deepseek";
  a.protocol = "openai";
  a.status = 401;
  return a;
}

class RequestGateTest : public ::testing::Test {
 protected:
  void TearDown() override { secrets::ResetForTesting(); }
};

TEST_F(RequestGateTest, UnavailableMaskingSourceBlocksEveryRequest) {
  secrets::WatchValuesChecked("broken-store",
                              [](std::vector<secrets::Labeled>&) { return Error::New("store unreadable"); });
  ScriptedProvider p;
  // Runs with and without a gate, since the masking check must not depend on one. The empty asked
  // list shows that the check comes before the gate.
  for (bool with_gate : {false, true}) {
    auto gate = std::make_shared<RecordingGate>();
    Context ctx = with_gate ? WithRequestGate(Background(), gate) : Background();
    Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(),
              "secret masking source unavailable; new outbound requests are blocked until storage is repaired");
    EXPECT_TRUE(gate->asked.empty());
  }
  EXPECT_EQ(p.calls, 0);
}

TEST_F(RequestGateTest, GateIsAskedUnderTheProviderModelReference) {
  ScriptedProvider p;
  p.chunks = {TextChunk("hi"), DoneChunk()};
  auto gate = std::make_shared<RecordingGate>();
  Context ctx = WithRequestGate(Background(), gate);

  // A blank reference counts as none, so one is built from the provider's name and model id:
  // deepseek/deepseek-chat.
  Result<ChunkStream> s = StreamForModel(ctx, p, "  ", Request{});
  ASSERT_TRUE(s.ok());
  std::vector<Chunk> got = Drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "hi");
  EXPECT_EQ(got[1].type, ChunkDone);

  // The error of this call is dropped; what matters is that the gate was asked with an empty model
  // part.
  BareProvider bare;
  (void)StreamForModel(ctx, bare, "", Request{});
  EXPECT_EQ(gate->asked, (std::vector<std::string>{"deepseek/deepseek-chat", "bare/"}));

  // The gate's error comes back as it is and the provider is not reached: calls stays at 1 from
  // the first stream. An explicit reference goes to the gate in place of the built one.
  gate->refusal = Error::New("model locked");
  Result<ChunkStream> refused = StreamForModel(ctx, p, "other/model", Request{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "model locked");
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(gate->asked.back(), "other/model");
}

TEST_F(RequestGateTest, AuthErrorsAreEnrichedAndReported) {
  auto gate = std::make_shared<RecordingGate>();
  Context ctx = WithRequestGate(Background(), gate);

  // Wrapped AuthError from Stream: returned bare with the reference filled in.
  ScriptedProvider p;
  p.stream_error = SampleAuth().ToError().Wrap("send");
  Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
  ASSERT_FALSE(s.ok());
  const AuthError* auth = As<AuthError>(s.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->model_ref, "deepseek/deepseek-chat");
  EXPECT_EQ(s.error().Message(), SampleAuth().Text());
  ASSERT_EQ(gate->failures.size(), 1u);
  EXPECT_EQ(gate->failures[0].first, "deepseek/deepseek-chat");

  // An AuthError that already names its reference keeps it.
  AuthError named = SampleAuth();
  named.model_ref = "kept/ref";
  p.stream_error = named.ToError();
  s = StreamForModel(ctx, p, "", Request{});
  EXPECT_EQ(As<AuthError>(s.error())->model_ref, "kept/ref");
  EXPECT_EQ(gate->failures.back().first, "kept/ref");

  // Inside the stream: the error chunk carries the enriched copy.
  p.stream_error = Error();
  p.chunks = {TextChunk("partial"), ErrorChunk(SampleAuth().ToError())};
  s = StreamForModel(ctx, p, "", Request{});
  ASSERT_TRUE(s.ok());
  std::vector<Chunk> got = Drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(As<AuthError>(got[1].err)->model_ref, "deepseek/deepseek-chat");
  // One report each for the wrapped, the named and the streamed error makes three.
  EXPECT_EQ(gate->failures.size(), 3u);

  // Other failures pass unchanged and the gate is not told.
  p.stream_error = Error::New("network down");
  s = StreamForModel(ctx, p, "", Request{});
  EXPECT_EQ(s.error().Message(), "network down");
  EXPECT_EQ(gate->failures.size(), 3u);
}

TEST_F(RequestGateTest, WithoutGateTheProviderErrorComesBackUnchanged) {
  ScriptedProvider p;
  Error original = SampleAuth().ToError().Wrap("send");
  p.stream_error = original;
  Result<ChunkStream> s = StreamForModel(Background(), p, "", Request{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().SameAs(original));
}

TEST_F(RequestGateTest, CancelledContextEndsTheForwardedStream) {
  ScriptedProvider p;
  // Without this the stream would close by itself after the chunk, and the test would pass without
  // any cancellation.
  p.hold_open = true;
  p.chunks = {TextChunk("a")};
  auto gate = std::make_shared<RecordingGate>();
  auto [ctx, cancel] = WithCancel(WithRequestGate(Background(), gate));
  Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Receive()->text, "a");
  cancel();
  Result<Chunk> next = s->Receive();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(Is(next.error(), kErrClosed));
}

// A provider whose stream does not follow the request's context.
class DetachedProvider : public Provider {
 public:
  std::string Name() const override { return "detached"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override {
    return ChunkStream::Start(Background(), 0, [](const Context& c, ChunkWriter& w) {
      w.Send(TextChunk("a"));
      c.Wait();
    });
  }
};

TEST_F(RequestGateTest, CancelledContextEndsTheStreamEvenWhenTheProviderGoesOn) {
  DetachedProvider p;
  auto gate = std::make_shared<RecordingGate>();
  auto [ctx, cancel] = WithCancel(WithRequestGate(Background(), gate));
  Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Receive()->text, "a");
  // Cancelling from a second thread lets Receive be already waiting when the cancellation comes,
  // or start after it; both must end the same way.
  std::jthread canceller([cancel = cancel] { cancel(); });
  Result<Chunk> next = s->Receive();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(Is(next.error(), kErrClosed));
}

TEST(AttemptCountTest, UsageWithRequestAttemptCount) {
  Context none = WithRequestAttemptCounter(Background());
  EXPECT_FALSE(UsageWithRequestAttemptCount(none, nullptr).has_value());

  Context two = WithRequestAttemptCounter(Background());
  recordRequestAttempt(two);
  recordRequestAttempt(two);
  std::optional<Usage> u = UsageWithRequestAttemptCount(two, nullptr);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->unknown);
  EXPECT_EQ(u->request_count, 2);

  Usage five;
  five.request_count = 5;
  // A count of zero leaves the given usage alone; otherwise the count replaces it, so 5 becomes 2,
  // not 7. The result is a copy, as five itself still holds 5.
  EXPECT_EQ(UsageWithRequestAttemptCount(none, &five)->request_count, 5);
  EXPECT_EQ(UsageWithRequestAttemptCount(two, &five)->request_count, 2);
  EXPECT_EQ(five.request_count, 5);
  ApplyRequestAttemptCount(two, &five);
  EXPECT_EQ(five.request_count, 2);
  ApplyRequestAttemptCount(two, nullptr);
}

TEST(AttemptCountTest, IndependentCounterHidesTheOuterOne) {
  Context outer = WithRequestAttemptCounter(Background());
  recordRequestAttempt(outer);
  // Starts again from zero, so the two attempts below are not added to the outer count of 1.
  Context inner = WithIndependentRequestAttemptCounter(outer);
  EXPECT_EQ(RequestAttemptCount(inner), 0);
  recordRequestAttempt(inner);
  recordRequestAttempt(inner);
  EXPECT_EQ(RequestAttemptCount(inner), 2);
  EXPECT_EQ(RequestAttemptCount(outer), 1);
  // A context that already has a counter comes back as it is, so nested callers share one count.
  EXPECT_TRUE(WithRequestAttemptCounter(inner).SameAs(inner));
}

}  // namespace
}  // namespace tw::provider
