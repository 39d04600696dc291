// The usage accumulators and the status telemetry of a session.

#include "acp/status.h"

#include <gtest/gtest.h>

#include "agent/run_budget.h"
#include "base/json.h"

namespace tw::acp {
namespace {

// The cache counts default to zero, which leaves the ratio unset in tests that do not care about
// it.
provider::Usage usage(int64_t prompt, int64_t completion, int64_t hit = 0, int64_t miss = 0) {
  provider::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.cache_hit_tokens = hit;
  u.cache_miss_tokens = miss;
  return u;
}

std::string encode(const TarnwickUsage& u) {
  return *json::Marshal(u);
}

TEST(UsageTest, SourcesAndCacheRatio) {
  usageAccumulator a;
  // An accumulator without events still writes its ratio, cost and currency keys, as null, while
  // the empty optional ones are left out.
  EXPECT_EQ(
      encode(a.wire()),
      R"({"totalTokens":0,"promptTokens":0,"completionTokens":0,"reasoningTokens":0,"cacheHitTokens":0,)"
      R"("cacheMissTokens":0,"cacheHitRatio":null,"estimatedCost":null,"currency":null,"usageSource":"executor"})");
  provider::Usage u = usage(10, 5, 1, 3);
  a.addQuoted(&u, nullptr, nullptr, "planner");
  // The spaces are trimmed, yet the name differs from "planner", so the source becomes "mixed".
  a.addQuoted(&u, nullptr, nullptr, " executor ");
  a.addQuoted(nullptr, nullptr, nullptr, "other");  // no usage: nothing counted
  const TarnwickUsage w = a.wire();
  EXPECT_EQ(w.usage_source, "mixed");
  // Two events of 10 + 5 tokens give 30; the third call had no usage record and adds nothing.
  EXPECT_EQ(w.total_tokens, 30);
  ASSERT_TRUE(w.cache_hit_ratio);
  // Hits are 1 + 1 and misses 3 + 3, so the ratio is taken over the sums.
  EXPECT_DOUBLE_EQ(*w.cache_hit_ratio, 2.0 / 8.0);
  EXPECT_EQ(a.events(), 2);
}

TEST(UsageTest, StoredFormAndRestoredCost) {
  usageAccumulator unpriced;
  provider::Usage u = usage(1, 1);
  // A blank source is stored as "executor".
  unpriced.addQuoted(&u, nullptr, nullptr, "");
  // With no priced event, currency and costComplete are both missing from the stored form, while
  // the cost is written as 0.
  EXPECT_EQ(*json::Marshal(unpriced.persisted()),
            R"({"promptTokens":1,"completionTokens":1,"reasoningTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,)"
            R"("events":1,"pricedEvents":0,"estimatedCost":0,"source":"executor"})");

  // Leaves cost_complete unset on purpose, so that restore has to infer it.
  persistedUsageAccumulator stored;
  stored.events = 2;
  stored.priced_events = 2;
  stored.estimated_cost = 0.5;
  stored.currency = "USD";
  usageAccumulator restored = usageAccumulator::restore(stored);
  // The restored accumulator has no ledger; 2 events and 2 priced events are equal, so the stored
  // running sum is shown.
  TarnwickUsage w = restored.wire();
  ASSERT_TRUE(w.estimated_cost);
  EXPECT_DOUBLE_EQ(*w.estimated_cost, 0.5);
  EXPECT_EQ(w.currency, "USD");
  EXPECT_EQ(w.cost_complete, true);
  EXPECT_EQ(restored.persisted().cost_complete, true);
  // An event without a price makes it 3 events against 2 priced, and the cost disappears from the
  // client form although the sum is still held.
  restored.addQuoted(&u, nullptr, nullptr, "");
  w = restored.wire();
  EXPECT_FALSE(w.estimated_cost);
  EXPECT_FALSE(w.currency);
}

TEST(StatusTest, FreshTelemetry) {
  statusTelemetry t;
  const statusTelemetry::Snapshot s = t.snapshot();
  // Nothing has changed yet, so the first change will carry the number 1.
  EXPECT_EQ(s.sequence, 0u);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(*json::Marshal(s.turn_outcome), R"({"kind":"none"})");
  EXPECT_EQ(*json::Marshal(s.final_readiness), R"({"readyForReview":false,"summary":"","risks":[]})");
  EXPECT_FALSE(s.cumulative.cache_hit_ratio);
  EXPECT_EQ(s.cumulative.usage_source, "executor");
  TarnwickSessionStatus st;
  EXPECT_EQ(st.schema_version, 2);
}

TEST(StatusTest, EventsMoveThePhase) {
  statusTelemetry t;
  event::Event e;
  e.kind = event::Kind::kPhase;
  e.source = "planner";
  e.text = SharedText(std::string("EXECUTING"));
  // The source decides here, although the text alone would give implementing.
  EXPECT_EQ(t.onEvent(e).event, "phase");
  EXPECT_EQ(t.snapshot().phase, "planning");
  // An unknown source leaves the choice to the text, which is matched without regard to case.
  e.source = "other";
  t.onEvent(e);
  EXPECT_EQ(t.snapshot().phase, "implementing");
  e.text = SharedText(std::string("thinking"));
  t.onEvent(e);
  EXPECT_EQ(t.snapshot().phase, "working");
  event::Event dispatch;
  dispatch.kind = event::Kind::kToolDispatch;
  // A tool dispatch moves the phase without asking for an update.
  EXPECT_FALSE(t.onEvent(dispatch).publish);
  EXPECT_EQ(t.snapshot().phase, "implementing");
  // Three phase events and the dispatch make four changes; the unpublished one counts too.
  EXPECT_EQ(t.snapshot().sequence, 4u);
  // This event has no usage record: nothing is added up, but it is still published and raises the
  // sequence to 5.
  event::Event u;
  u.kind = event::Kind::kUsage;
  statusTelemetry::Published p = t.onEvent(u);
  EXPECT_TRUE(p.publish);
  EXPECT_EQ(p.event, "usage");
  EXPECT_EQ(t.snapshot().sequence, 5u);
}

TEST(StatusTest, EndOfTurn) {
  // Each row gives the error, the cancel flag and the goal status, then the expected event name,
  // phase, kind and reason. The row with both a cancel and a blocked goal pins down which of them
  // wins.
  const struct {
    Error err;
    bool cancelled;
    std::string goal;
    std::string event, phase, kind, reason;
  } cases[] = {
      {Error(), false, "", "completion", "completed", "completed", ""},
      {Error(), false, "complete", "completion", "review_ready", "completed", ""},
      {Error(), true, "blocked", "completion", "cancelled", "cancelled", ""},
      {Error(), false, "blocked", "pause", "paused", "paused", "goal blocked"},
      {Error(), false, "running", "pause", "paused", "paused", "goal is not complete"},
      {agent::maxStepsPause(2, "max_steps"), false, "", "pause", "paused", "paused",
       "paused after 2 tool-call rounds (max_steps) — the work so far is saved; send another message to continue, "
       "or set max_steps higher or to 0 for no limit"},
      {Error::New("boom"), false, "", "error", "error", "error", "boom"},
  };
  for (const auto& c : cases) {
    statusTelemetry t;
    t.beginTurn();
    EXPECT_EQ(t.snapshot().state, "running");
    EXPECT_EQ(t.finishTurn(c.err, c.cancelled, c.goal, "final"), c.event) << c.phase;
    const statusTelemetry::Snapshot s = t.snapshot();
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.turn_outcome.kind, c.kind);
    EXPECT_EQ(s.turn_outcome.reason, c.reason);
    EXPECT_EQ(s.final_readiness.summary, "final");
    // One change for beginTurn and one for finishTurn.
    EXPECT_EQ(s.sequence, 2u);
  }
}

TEST(StatusTest, RestoringARunningTurn) {
  persistedStatusTelemetry stored;
  stored.sequence = 7;
  stored.state = "running";
  stored.phase = "implementing";
  std::shared_ptr<statusTelemetry> t = restoreStatusTelemetry(stored);
  statusTelemetry::Snapshot s = t->snapshot();
  // The stored 7 plus one for the interruption.
  EXPECT_EQ(s.sequence, 8u);
  EXPECT_EQ(s.state, "idle");
  // The stored "implementing" gives way, because the state said the turn was still running.
  EXPECT_EQ(s.phase, "recovery_paused");
  EXPECT_EQ(s.turn_outcome.kind, "paused");
  EXPECT_EQ(s.turn_outcome.reason, "previous turn interrupted");

  // Covers a phase that is kept, one recognised only by its word, and two that fall back to
  // working.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "working"}, {"debugging", "working"}, {"Planning", "planning"}, {"review_ready", "review_ready"}}) {
    EXPECT_EQ(normalizePersistedStatusPhase(in), out) << in;
  }
}

TEST(StatusTest, Clipping) {
  // A multibyte character across byte 16,384 of a 20,000-byte text.
  std::string text(16383, 'a');
  // Its two bytes sit at 16383 and 16384, so a limit of 16384 would keep the first and drop the
  // second.
  text += "\xC3\xA9";
  text += std::string(20000 - text.size(), 'b');
  const std::string clipped = clipStatusValue(text, 16384);
  // The cut steps back by one byte and drops the whole character, ending just below the limit.
  EXPECT_EQ(clipped.size(), 16383u);
  // The bad byte grows to three. The literal is split because a "b" right after \xFF would be read
  // as another hex digit.
  EXPECT_EQ(clipStatusValue("a\xFF"
                            "b",
                            10),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(clipStatusValue("abc", 0), "");
}

}  // namespace
}  // namespace tw::acp
