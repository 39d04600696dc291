// Usage accounting of samplings: failed attempts are estimated, attempts
// merged, and one record reported per round.

#include "agent/usage_accounting.h"

#include <algorithm>

#include "agent/agent_internal.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "provider/projection.h"
#include "provider/recovery.h"
#include "provider/server_search.h"
#include "provider/stream_interrupt.h"

namespace tw::agent {

namespace {

// Rounds up, so 1 to 4 bytes give 1 and 10 bytes give 3; zero and negative counts give 0.
int64_t quarter(int64_t n) {
  return n > 0 ? (n + 3) / 4 : 0;
}

// A split exists once hits and misses sum to at least 1. Both at zero means the provider gave no
// breakdown, not that nothing was sent.
bool hasSplit(const provider::Usage& u) {
  return u.cache_hit_tokens + u.cache_miss_tokens >= 1;
}

// (hits, misses), a usage without a split counting every prompt token a miss.
std::pair<int64_t, int64_t> splitOf(const provider::Usage& u) {
  if (hasSplit(u)) return {u.cache_hit_tokens, u.cache_miss_tokens};
  return {0, u.prompt_tokens};
}

// Partial tool calls and a bare tool-call start count as output too, so an attempt cut off during
// its first call is not taken for an empty one.
bool producedNothing(const streamedTurn& st) {
  return st.text.empty() && st.reasoning.empty() && st.tool_calls.empty() && st.partial_tool_calls.empty() &&
         st.max_arg_chars <= 0 && !st.tool_call_started;
}

// Copies one request's raw figures, without the split fallback, so the context fields describe a
// single request while the main fields may sum several.
void setContextFigures(provider::Usage& u, const provider::Usage& from) {
  u.context_prompt_tokens = from.prompt_tokens;
  u.context_completion_tokens = from.completion_tokens;
  u.context_reasoning_tokens = from.reasoning_tokens;
  u.context_cache_hit_tokens = from.cache_hit_tokens;
  u.context_cache_miss_tokens = from.cache_miss_tokens;
}

}  // namespace

int64_t estimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  return std::max(static_cast<int64_t>(RuneCount(text)), quarter(static_cast<int64_t>(text.size())));
}

// Starts from 3 and adds 4 per message, 8 per tool call and 8 per tool schema on top of the text
// estimates. One message "hello" gives 3 + 4 + 5 = 12. The messages are projected first, so the
// estimate follows the projection and not the raw list.
int64_t estimateSamplingRequestInputTokens(const provider::Request& req) {
  int64_t total = 3;
  for (const provider::Message& m : provider::ProjectionMessages(req.messages)) {
    total += 4 + estimateTextTokens(m.content) + estimateTextTokens(m.reasoning_content) +
             estimateTextTokens(m.reasoning_signature) + estimateTextTokens(m.name) +
             estimateTextTokens(m.tool_call_id);
    for (const std::string& img : m.images) total += estimateTextTokens(img);
    for (const provider::ToolCall& c : m.tool_calls) {
      total += estimateTextTokens(c.id) + estimateTextTokens(c.name) + estimateTextTokens(c.arguments) + 8;
    }
    for (const json::RawMessage& item : m.responses_items) total += estimateTextTokens(item.str());
    for (const provider::ServerSearchCall& s : m.server_search) {
      provider::WalkServerSearchEstimate([&](std::string_view t) { total += estimateTextTokens(t); }, s);
    }
  }
  for (const provider::ToolSchema& t : req.tools) {
    Result<std::string> encoded = json::Marshal(t);
    // A schema that fails to encode still adds its fixed 8 instead of failing the estimate.
    total += (encoded.ok() ? estimateTextTokens(*encoded) : 0) + 8;
  }
  return total < 1 ? 1 : total;
}

bool unmeteredHeaderFailure(int64_t request_attempts, const streamedTurn& st) {
  if (request_attempts <= 0 || !producedNothing(st)) return false;
  std::string phase = provider::ClassifyRecovery(st.err).phase;
  return phase == "headers" || phase == "connect";
}

// Works through the cases from most to least trustworthy: a success or a finished report is
// returned as it is, then an attempt that cost nothing yields no usage, then a real metered total
// wins. What remains is filled in field by field, and figures derived here set the estimated flag.
// The order matters, since later steps assume the earlier cases are gone.
std::optional<provider::Usage> estimateFailedAttemptUsage(const std::optional<provider::Usage>& reported_in,
                                                          int64_t request_count, const provider::Request& req,
                                                          const streamedTurn& st) {
  std::optional<provider::Usage> reported = reported_in;
  if (!st.err) return reported;
  if (reported && !reported->finish_reason.empty() && reported->finish_reason != "interrupted") return reported;
  if (!reported && unmeteredHeaderFailure(request_count, st)) {
    // The attempt went out but its cost was not reported, so it is recorded as unknown with its
    // request count and zero tokens. The count is what lets emitTurnUsage still report it.
    provider::Usage u;
    u.unknown = true;
    u.request_count = request_count;
    reported = u;
  }
  const bool interruption = provider::IsStreamInterrupted(st.err);
  if (request_count == 0 && !st.interrupted && !interruption && producedNothing(st)) {
    if (!reported) return std::nullopt;
    // A report without a total is judged by prompt plus completion, so it is dropped when both of
    // those are zero as well.
    int64_t total =
        reported->total_tokens > 0 ? reported->total_tokens : reported->prompt_tokens + reported->completion_tokens;
    return total > 0 ? reported : std::nullopt;
  }
  // Past this line the stream was interrupted, or a request went out and failed with no report at
  // all.
  if (!interruption && !st.interrupted && (reported || request_count == 0)) return reported;

  if (reported && !reported->estimated && reported->total_tokens > 0) return reported;
  std::string finish = reported && !reported->finish_reason.empty() ? reported->finish_reason : "interrupted";
  std::optional<provider::Usage> est =
      bestEffortStreamUsage(reported ? &*reported : nullptr, static_cast<int64_t>(st.text.size()),
                            static_cast<int64_t>(st.reasoning.size()), finish);
  provider::Usage u;
  if (est) {
    u = *est;
  } else {
    u.estimated = true;
    u.finish_reason = finish;
  }
  // A missing prompt figure is replaced by the estimate of the request, which is at least 1.
  if (u.prompt_tokens <= 0) {
    u.prompt_tokens = estimateSamplingRequestInputTokens(req);
    u.estimated = true;
  }
  // Without a breakdown the whole prompt counts as a miss, the same rule splitOf applies when
  // merging.
  if (!hasSplit(u) && u.prompt_tokens > 0) u.cache_miss_tokens = u.prompt_tokens;
  // Takes the longest single argument text seen, not the sum over the calls, because max_arg_chars
  // and the call lists can describe the same bytes.
  int64_t longest = st.max_arg_chars;
  for (const provider::ToolCall& c : st.tool_calls) longest = std::max<int64_t>(longest, c.arguments.size());
  for (const provider::ToolCall& c : st.partial_tool_calls) longest = std::max<int64_t>(longest, c.arguments.size());
  if (longest > 0) {
    // This is a lower bound: 8 bytes of text and 100 of arguments want 2 + 25 = 27, and a larger
    // completion figure is left alone.
    int64_t want = quarter(static_cast<int64_t>(st.text.size())) + quarter(longest) +
                   quarter(static_cast<int64_t>(st.reasoning.size()));
    if (u.completion_tokens < want) {
      u.completion_tokens = want;
      u.estimated = true;
    }
  }
  if (u.total_tokens < u.prompt_tokens + u.completion_tokens) {
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    u.estimated = true;
  }
  return u;
}

// Adds attempt n to the accumulated a; if either is absent the other one carries over. Both splits
// are normalised before the sum, so 30 hits and 70 misses plus an unsplit prompt of 100 give 30
// hits, 170 misses and a prompt of 200.
std::optional<provider::Usage> mergeSamplingUsage(const std::optional<provider::Usage>& a,
                                                  const std::optional<provider::Usage>& n) {
  if (!n) return a;
  if (!a) {
    provider::Usage u = *n;
    if (u.request_count < 1) u.request_count = 1;
    auto [hit, miss] = splitOf(u);
    u.cache_hit_tokens = hit;
    u.cache_miss_tokens = miss;
    if (hit + miss >= 1) u.prompt_tokens = hit + miss;
    return u;
  }
  provider::Usage u = *a;
  // Unknown sticks: one unmetered attempt marks the whole sum.
  u.unknown = a->unknown || n->unknown;
  auto [ah, am] = splitOf(*a);
  auto [nh, nm] = splitOf(*n);
  u.cache_hit_tokens = ah + nh;
  u.cache_miss_tokens = am + nm;
  u.cache_write_tokens = a->cache_write_tokens + n->cache_write_tokens;
  u.cache_write_billed_tokens = a->cache_write_billed_tokens + n->cache_write_billed_tokens;
  u.prompt_tokens = u.cache_hit_tokens + u.cache_miss_tokens >= 1 ? u.cache_hit_tokens + u.cache_miss_tokens
                                                                  : a->prompt_tokens + n->prompt_tokens;
  u.completion_tokens = a->completion_tokens + n->completion_tokens;
  u.reasoning_tokens = a->reasoning_tokens + n->reasoning_tokens;
  int64_t n_total = n->total_tokens > 0 ? n->total_tokens : n->prompt_tokens + n->completion_tokens;
  u.total_tokens = a->total_tokens + n_total;
  // A record without a count stands for one request, so two plain usages merge to 2.
  u.request_count = (a->request_count > 0 ? a->request_count : 1) + (n->request_count > 0 ? n->request_count : 1);
  if (n->estimated) u.estimated = true;
  // An empty finish reason keeps the earlier one here, unlike in finalizeSamplingUsage, where the
  // latest always replaces it.
  if (!n->finish_reason.empty()) u.finish_reason = n->finish_reason;
  return u;
}

// Keeps the summed figures of a for accounting but takes the context figures and finish reason
// from latest. Afterwards the prompt equals hits plus misses where a split exists, and the total
// is never below prompt plus completion.
std::optional<provider::Usage> finalizeSamplingUsage(const std::optional<provider::Usage>& a,
                                                     const std::optional<provider::Usage>& latest) {
  if (!a && !latest) return std::nullopt;
  provider::Usage u;
  if (!a) {
    u = *latest;
    setContextFigures(u, *latest);
  } else {
    u = *a;
    if (latest) {
      setContextFigures(u, *latest);
      u.finish_reason = latest->finish_reason;
    }
  }
  if (u.cache_hit_tokens + u.cache_miss_tokens > 0) u.prompt_tokens = u.cache_hit_tokens + u.cache_miss_tokens;
  if (u.total_tokens < u.prompt_tokens + u.completion_tokens) u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

// Ignores an empty usage so that it cannot overwrite the last meaningful one.
void Agent::storeLatestRequestUsage(const provider::Usage* usage) {
  if (!usage) return;
  if (usage->prompt_tokens <= 0 && usage->completion_tokens <= 0 && usage->total_tokens <= 0) return;
  std::lock_guard lock(impl_->sess_mu);
  impl_->last_usage = *usage;
}

std::shared_ptr<const billing::CostQuote> Agent::emitTurnUsage(const streamedTurn& st) {
  if (!st.usage) return nullptr;
  const provider::Usage& u = *st.usage;
  // A record with no tokens passes if it counts a request, so unknown attempts are still reported.
  if (u.total_tokens <= 0 && u.request_count <= 0) return nullptr;
  // Fills the latest-usage slot just when it is empty; a usage stored earlier is not replaced by
  // this one.
  if (!LastUsage() && u.prompt_tokens > 0) storeLatestRequestUsage(&u);
  Impl& im = *impl_;
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.usage = std::make_shared<const provider::Usage>(u);
  e.model_ref = im.cfg.model_ref;
  e.pricing = im.cfg.pricing;
  e.usage_source = im.cfg.usage_source;
  e.session_hit = im.session_hit.load();
  e.session_miss = im.session_miss.load();
  if (st.cache_diagnostics) {
    // The diagnostics are copied before the cache figures are written, which leaves the turn's own
    // record unchanged.
    auto d = std::make_shared<event::CacheDiagnostics>(*st.cache_diagnostics);
    d->cache_hit_tokens = u.cache_hit_tokens;
    d->cache_miss_tokens = u.cache_miss_tokens;
    e.cache_diagnostics = std::move(d);
  }
  // The quote is computed from the filled event, so usage and pricing must be set first, and it is
  // kept in a local because the event is moved into the sink.
  std::shared_ptr<const billing::CostQuote> quote = event::EnsureCostQuote(nullptr, e);
  e.cost_quote = quote;
  sink()->Emit(std::move(e));
  return quote;
}

}  // namespace tw::agent
