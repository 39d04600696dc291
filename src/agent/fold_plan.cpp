// The arithmetic of folding: the thresholds derived from the effective
// context window, the cheap token estimate of messages, and the fold plan
// that picks which old messages are summarised and which recent tail stays
// verbatim.

#include "ablation/ablation.h"
#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/usage_accounting.h"
#include "base/strings.h"
#include "provider/server_search.h"

namespace tw::agent {

namespace {

constexpr double kDefaultCompactRatio = 0.8;
constexpr double kAblatedCompactRatio = 0.5;
constexpr int64_t kCeilingMargin = 256;

// The estimate of one message. The model-input projection of a message
// changes none of the fields the estimate counts (it drops local-only
// messages, which count nothing), so the estimate of a projected list is the
// sum of these.
int64_t messageTokens(const provider::Message& m) {
  // These messages cost nothing at all, not even the fixed 4 below.
  if (m.local_only || isPinnedContextRevisionMessage(m)) return 0;
  int64_t n = 4;
  n += estimateTextTokens(m.content) + estimateTextTokens(m.reasoning_content) + estimateTextTokens(m.name) +
       estimateTextTokens(m.tool_call_id);
  for (const provider::ToolCall& c : m.tool_calls) {
    n += 8 + estimateTextTokens(c.id) + estimateTextTokens(c.name) + estimateTextTokens(c.arguments);
  }
  for (const json::RawMessage& item : m.responses_items) n += estimateTextTokens(item.str());
  for (const provider::ServerSearchCall& call : m.server_search) {
    provider::WalkServerSearchEstimate([&](std::string_view text) { n += estimateTextTokens(text); }, call);
  }
  return n;
}

}  // namespace

// Room to keep free for a summary: its output plus 5% of the window, but at least 256. A limit of
// 100000 with output 8192 reserves 13192; a limit of 4000 would give 200, so 256 is used.
int64_t summaryPlanReserve(int64_t limit, int64_t output) {
  int64_t margin = static_cast<int64_t>(static_cast<double>(limit) * 0.05);
  return output + std::max<int64_t>(256, margin);
}

int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages) {
  int64_t n = 0;
  for (const provider::Message& m : messages) n += messageTokens(m);
  return n;
}

// Counts bytes of content, tool names and arguments. Reasoning and response items are left out, so
// this can be far below what messageTokens sees.
int64_t msgChars(const provider::Message& m) {
  if (m.local_only) return 0;
  int64_t n = static_cast<int64_t>(m.content.size());
  for (const provider::ToolCall& c : m.tool_calls) n += static_cast<int64_t>(c.name.size() + c.arguments.size());
  return n;
}

// Walks back from the newest message while the scaled sizes fit the budget and returns the index
// where the kept tail begins. With sizes 10, 30, 20, 40, start 0, min_keep 0 and budget 70, it
// takes 40 and 20, stops at 30 and returns 2.
int tailStart(const std::vector<provider::Message>& messages, int start, int64_t budget, int min_keep, double ratio) {
  const int len = static_cast<int>(messages.size());
  int64_t sum = 0;
  int i = len - 1;
  while (i > start) {
    int64_t cost = static_cast<int64_t>(static_cast<double>(msgChars(messages[static_cast<size_t>(i)])) * ratio);
    // len - i is the tail's length with this message included, so the newest min_keep messages are
    // taken whatever they cost.
    if (len - i > min_keep && sum + cost > budget) break;
    sum += cost;
    --i;
  }
  // A tail that opens with tool results would be cut off from the call that caused them, so it is
  // moved back to that call, though not past start.
  int tail = i + 1;
  while (start < tail && tail < len && messages[static_cast<size_t>(tail)].role == "tool") --tail;
  return tail;
}

int pinnedPrefixLen(const std::vector<provider::Message>& messages) {
  return !messages.empty() && messages.front().role == "system" ? 1 : 0;
}

// Splits the list into half-open spans that must stay together: an assistant message with calls
// and its results form one. User, assistant with calls, tool, tool, assistant gives {0,1}, {1,4},
// {4,5}. Tool results without a call before them form their own span.
std::vector<extractMessageSpan> extractMessageUnits(const std::vector<provider::Message>& messages) {
  std::vector<extractMessageSpan> units;
  const int len = static_cast<int>(messages.size());
  int k = 0;
  while (k < len) {
    const provider::Message& m = messages[static_cast<size_t>(k)];
    int j = k + 1;
    if ((m.role == "assistant" && !m.tool_calls.empty()) || m.role == "tool") {
      while (j < len && messages[static_cast<size_t>(j)].role == "tool") ++j;
    }
    units.push_back({k, j});
    k = j;
  }
  return units;
}

// Finds the end of the third-newest assistant unit after the active message, so that the newest
// two stay beyond the boundary. With active 4, end 11 and three pairs of call and result, the
// units are {0,2}, {2,4}, {4,6} and the answer is 4 + 1 + 2 = 7. With fewer than three, active is
// returned unchanged.
int activeTurnFoldBoundary(const std::vector<provider::Message>& messages, int active, int end) {
  if (active < 0 || active + 1 >= end || static_cast<int>(messages.size()) < end) return active;
  std::vector<provider::Message> turn(messages.begin() + active + 1, messages.begin() + end);
  std::vector<extractMessageSpan> units = extractMessageUnits(turn);
  int seen = 0;
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    if (turn[static_cast<size_t>(it->lo)].role != "assistant") continue;
    if (++seen == 3) return active + 1 + it->hi;
  }
  return active;
}

bool isCompactionSummary(const provider::Message& m) {
  return isCompactionSummaryMessage(m);
}

// ---------------------------------------------------------------------------
// The agent's thresholds.

double Agent::CompactRatio() const {
  // A source, when set, wins over the fixed ratio and is asked on each call, so its value may
  // change while the agent lives.
  if (impl_->cfg.compact_ratio_source) {
    double r = impl_->cfg.compact_ratio_source();
    return r > 0 ? r : kDefaultCompactRatio;
  }
  return impl_->cfg.compact_ratio;
}

// Zero means there is no known window; a known one gives at least 1, so the two cannot be
// confused. A window of 100000 at ratio 0.8 triggers at 80000, and the ablation switch overrides
// any configured ratio.
int64_t Agent::compactTrigger() const {
  int64_t limit = effectiveContextWindow();
  if (limit <= 0) return 0;
  double ratio = CompactRatio();
  // Written as a negation so that NaN falls back to the default too.
  if (!(ratio > 0)) ratio = kDefaultCompactRatio;
  if (impl_->cfg.ablation.Off(ablation::kCompaction)) ratio = kAblatedCompactRatio;
  int64_t trigger = static_cast<int64_t>(static_cast<double>(limit) * ratio);
  return std::max<int64_t>(trigger, 1);
}

int64_t Agent::hardInputCeiling() const {
  int64_t limit = effectiveContextWindow();
  if (limit <= 0) return 0;
  return std::max<int64_t>(limit - kCeilingMargin, 1);
}

int64_t Agent::recentTailBudget() const {
  int64_t limit = effectiveContextWindow();
  if (limit <= 0) return 1;
  return std::max<int64_t>(static_cast<int64_t>(static_cast<double>(limit) * 0.16), 1);
}

// A quarter of the window, held between 512 and 8192: 20000 gives 5000, 1000 gives 512. Without a
// shared window the upper value applies.
int64_t Agent::summaryOutputBudget() const {
  int64_t limit = effectiveContextWindow();
  if (limit <= 0 || contextBudgetPolicyOf(impl_->prov.get()).window_mode == provider::ContextWindowMode::kIndependent) {
    return 8192;
  }
  return std::clamp<int64_t>(limit / 4, 512, 8192);
}

// The number counts only when the flag is true. A window of 100000 leaves 100000 - 13192 = 86808
// for the prompt.
std::pair<int64_t, bool> Agent::safeSummaryPromptTokenLimit() const {
  int64_t limit = effectiveContextWindow();
  if (limit <= 0 || contextBudgetPolicyOf(impl_->prov.get()).window_mode == provider::ContextWindowMode::kIndependent) {
    return {0, false};
  }
  return {limit - summaryPlanReserve(limit, summaryOutputBudget()), true};
}

// Uses the measured ratio, for example 3000 tokens over 10000 characters is 0.3, but only strictly
// between 0.05 and 2.0; otherwise 0.25. Loading the pointer once keeps both figures from the same
// calibration.
double Agent::tokPerChar() const {
  std::shared_ptr<const promptTokenCalibration> cal = impl_->budget.output.promptCalibration.load();
  if (cal && cal->compactChars > 0) {
    double r = static_cast<double>(cal->promptTokens) / static_cast<double>(cal->compactChars);
    if (r > 0.05 && r < 2.0) return r;
  }
  return 0.25;
}

Agent::foldPlan Agent::planCompaction(const std::vector<provider::Message>& messages, int min_covered,
                                      bool force) const {
  const int len = static_cast<int>(messages.size());
  int start = pinnedPrefixLen(messages);
  int end = len;
  // Without a configured window there is no tail, and everything after the system message is
  // folded.
  if (impl_->cfg.context_window > 0) {
    // suffix[i]: the estimate of messages[i:].
    std::vector<int64_t> suffix(static_cast<size_t>(len) + 1, 0);
    for (int i = len - 1; i >= 0; --i) {
      suffix[static_cast<size_t>(i)] =
          suffix[static_cast<size_t>(i) + 1] + messageTokens(messages[static_cast<size_t>(i)]);
    }
    int64_t budget = recentTailBudget();
    // A forced fold must find something to fold even in a short conversation, so the tail gets at
    // most half of the foldable estimate: 4000 foldable tokens cap it at 2000.
    if (force) {
      int64_t foldable = 0;
      for (int i = start; i < len; ++i) {
        const provider::Message& m = messages[static_cast<size_t>(i)];
        if (!isSessionContextMessageForFold(m)) foldable += messageTokens(m);
      }
      int64_t half = foldable / 2;
      if (half > 0 && half < budget) budget = half;
    }
    end = tailStart(messages, start, budget, 0, tokPerChar());
    // The first cut goes by characters and misses reasoning, so the tail is measured again with
    // the full estimate and shortened until it fits. Each step also passes over tool results,
    // which would otherwise lose their call. Strict role alternation skips this unless the fold is
    // forced.
    if (force || !impl_->cfg.strict_alternating_roles) {
      while (end < len && suffix[static_cast<size_t>(end)] > budget) {
        ++end;
        while (end < len && messages[static_cast<size_t>(end)].role == "tool") ++end;
      }
    }
  }
  end = std::max(end, start);
  // min_covered does not widen the range; the flag only tells the caller whether enough messages
  // are covered.
  return {start, end, end - start >= min_covered};
}

}  // namespace tw::agent
