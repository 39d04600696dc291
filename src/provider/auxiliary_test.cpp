/*
 * Runs StreamAuxiliary against a provider that plays a scripted list of chunks, and checks what
 * reaches the caller: usage first, then the whole answer or a single error. The provider also
 * counts the chunks it got rid of and notes when it was stopped, which shows how much of the
 * script was read before a failure.
 */
#include "provider/auxiliary.h"

#include <atomic>

#include "gtest/gtest.h"
#include "provider/chunk_test_util.h"
#include "provider/errors.h"
#include "provider/request_context.h"

namespace tw::provider {
namespace {

// A provider that plays a fixed list of chunks.
class ScriptProvider : public Provider {
 public:
  std::vector<Chunk> chunks;
  Error start_err;
  int attempts = 0;   // HTTP attempts it reports through the context
  bool hold = false;  // after the chunks, wait for the end of its context
  // Atomic, like saw_cancel, because the provider's task writes it while the test thread may be
  // reading.
  std::atomic<int> sent{0};
  std::atomic<bool> saw_cancel{false};

  std::string Name() const override { return "script"; }
  Result<ChunkStream> Stream(const Context& ctx, const Request&) override {
    // Fails before an attempt is recorded, so the reported request_count comes from the floor of
    // 1.
    if (start_err) return start_err;
    for (int i = 0; i < attempts; ++i) recordRequestAttempt(ctx);
    return ChunkStream::Start(ctx, 0, [this](const Context& c, ChunkWriter& w) {
      for (const Chunk& ch : chunks) {
        // A refused Send means that the reading side has stopped; the chunk is not counted in
        // sent.
        if (!w.Send(ch)) {
          saw_cancel = true;
          return;
        }
        ++sent;
      }
      if (hold) {
        c.Wait();
        saw_cancel = true;
      }
    });
  }
};

Usage Counts(int64_t prompt, int64_t completion) {
  Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  return u;
}

TEST(AuxiliaryTest, DeliversUsageThenWholeAnswer) {
  auto p = std::make_shared<ScriptProvider>();
  p->attempts = 2;
  // The usage chunk sits in the middle of the script but must come out first, with the text chunks
  // still in their order.
  p->chunks = {TextChunk("Hel"), UsageChunk(Counts(10, 3)), TextChunk("lo"), DoneChunk()};
  ChunkStream s = StreamAuxiliary(Background(), p, Request{});
  auto got = Drain(s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, ChunkUsage);
  Usage want = Counts(10, 3);
  // The script's own usage carries no count; the 2 comes from the two attempts recorded through
  // the context.
  want.request_count = 2;
  EXPECT_EQ(got[0].usage, want);
  EXPECT_EQ(got[1].text, "Hel");
  EXPECT_EQ(got[2].text, "lo");
  EXPECT_EQ(got[3].type, ChunkDone);
}

TEST(AuxiliaryTest, UnknownUsageAndAttemptFloor) {
  auto p = std::make_shared<ScriptProvider>();
  // The script has neither usage nor attempts, so the usage must be marked unknown and the count
  // raised from 0 to 1.
  p->chunks = {TextChunk("x"), DoneChunk()};
  // An attempt counter further out is not the one this call counts with.
  Context outer = WithRequestAttemptCounter(Background());
  recordRequestAttempt(outer);
  recordRequestAttempt(outer);
  ChunkStream s = StreamAuxiliary(outer, p, Request{});
  auto got = Drain(s);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].usage.has_value());
  EXPECT_TRUE(got[0].usage->unknown);
  EXPECT_EQ(got[0].usage->request_count, 1);
}

TEST(AuxiliaryTest, Failures) {
  // 8 MiB, so two of them reach the 16 MiB limit exactly and the "!" goes one byte over. That
  // third chunk has already been taken when the limit is noticed, hence 3 sent and no done chunk.
  std::string half(8u << 20, 'a');
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    Error start_err;
    std::string want;
    int sent;  // chunks the provider got rid of before it was stopped (-1: all)
  } cases[] = {
      {"limit",
       {TextChunk(half), TextChunk(half), TextChunk("!"), DoneChunk()},
       Error(),
       "auxiliary response exceeds local limit",
       3},
      {"no done", {TextChunk("partial")}, Error(), "auxiliary response ended before terminal event", -1},
      {"bare error", {TextChunk("a"), ErrorChunk(Error()), TextChunk("never")}, Error(), "auxiliary provider error", 2},
      {"provider error", {ErrorChunk(Error::New("rate limited"))}, Error(), "rate limited", -1},
      {"start", {}, Error::New("cannot start"), "cannot start", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<ScriptProvider>();
    p->chunks = c.chunks;
    p->start_err = c.start_err;
    ChunkStream s = StreamAuxiliary(Background(), p, Request{});
    auto got = Drain(s);
    // Just usage and the error: text received before the failure, such as "partial", must not be
    // delivered.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, ChunkUsage);
    EXPECT_GE(got[0].usage->request_count, 1);
    EXPECT_EQ(got[1].type, ChunkError);
    EXPECT_EQ(got[1].err.Message(), c.want);
    if (c.sent >= 0) {
      EXPECT_EQ(p->sent.load(), c.sent);
    }
    if (c.name == "no done") {
      // The message alone is not enough here, since callers can look for the typed error and read
      // its reason.
      const StreamInterruptedError* e = As<StreamInterruptedError>(got[1].err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->reason, "unexpected_eof");
    }
  }

  // Exactly 16 MiB is allowed.
  auto p = std::make_shared<ScriptProvider>();
  p->chunks = {TextChunk(half), TextChunk(half), DoneChunk()};
  ChunkStream s = StreamAuxiliary(Background(), p, Request{});
  auto got = Drain(s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].type, ChunkDone);
}

TEST(AuxiliaryTest, CallerCancellationEndsSilently) {
  auto p = std::make_shared<ScriptProvider>();
  p->chunks = {TextChunk("thinking...")};
  // The script has no done chunk; the provider stays busy until its context ends, so only the
  // cancellation can finish this call.
  p->hold = true;
  auto [ctx, cancel] = WithCancel(Background());
  ChunkStream s = StreamAuxiliary(ctx, p, Request{});
  while (p->sent.load() == 0) std::this_thread::yield();
  // By now one chunk has been sent, so the cancellation falls in the middle of a running call and
  // not before its start.
  cancel();
  // Nothing at all may arrive, neither the text already read nor a usage or error chunk.
  EXPECT_TRUE(Drain(s).empty());
  s.Close();
  EXPECT_TRUE(p->saw_cancel.load());
}

}  // namespace
}  // namespace tw::provider
