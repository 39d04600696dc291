/*
 * Turns the token counts and prices of a usage event into a cost quote and attaches it as the
 * event passes through a sink. The sink calls EnsureCostQuote, which takes one snapshot of
 * currency and time, looks up the model's pricing context and billing mode, and hands everything
 * to billing::BuildQuote. Configuration lives in a context shared between threads: setters replace
 * values under an exclusive lock, and readers copy what they need under a shared lock, then call
 * the copied functions after releasing it.
 */
#include "event/cost_quote.h"

#include <mutex>

#include "base/strings.h"
#include "billing/money.h"
#include "event/event.h"

namespace tw::event {

// The currency is normalised before the lock is taken, and both display fields change under the
// same lock, so a reader cannot see one without the other.
void QuoteContext::SetDisplay(std::string_view currency) {
  std::string code = billing::NormalizeCurrency(currency);
  std::unique_lock<std::shared_mutex> lock(mu_);
  display_currency_ = code;
  display_request_ = billing::DisplayRequest{std::move(code), "explicit"};
}

void QuoteContext::SetDisplayRequest(const billing::DisplayRequest& request) {
  std::string code = billing::NormalizeCurrency(request.currency);
  std::unique_lock<std::shared_mutex> lock(mu_);
  // code is copied here because the next statement moves it.
  display_request_ = billing::DisplayRequest{code, request.source.empty() ? std::string("auto") : request.source};
  display_currency_ = std::move(code);
}

void QuoteContext::SetNow(std::function<WallTime()> now) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  now_ = std::move(now);
}

void QuoteContext::SetBillingModeForModel(std::function<std::string(std::string_view)> fn) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  billing_mode_for_model_ = std::move(fn);
}

void QuoteContext::SetPricingContextForModel(std::function<billing::PricingContext(std::string_view)> fn) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  pricing_context_for_model_ = std::move(fn);
}

billing::DisplayRequest QuoteContext::Display() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return display_request_;
}

// now is copied under the lock but called after it is released, so a clock function may itself use
// the context without deadlocking.
QuoteContext::Snapshot QuoteContext::Take(const QuoteContext* ctx) {
  Snapshot s;
  std::function<WallTime()> now;
  if (ctx != nullptr) {
    std::shared_lock<std::shared_mutex> lock(ctx->mu_);
    s.currency = !ctx->display_request_.currency.empty() ? ctx->display_request_.currency : ctx->display_currency_;
    s.source = ctx->display_request_.source;
    now = ctx->now_;
  }
  // With no stored source, a known currency counts as "explicit" and a missing one as "auto".
  if (s.source.empty()) s.source = s.currency.empty() ? "auto" : "explicit";
  s.now = now ? now() : RealClock().Now();
  return s;
}

std::string QuoteContext::BillingMode(const QuoteContext* ctx, std::string_view model_ref) {
  if (ctx == nullptr) return std::string();
  std::function<std::string(std::string_view)> fn;
  {
    std::shared_lock<std::shared_mutex> lock(ctx->mu_);
    fn = ctx->billing_mode_for_model_;
  }
  if (!fn) return std::string();
  return std::string(TrimSpace(fn(model_ref)));
}

// A pricing function takes full precedence: its result is returned as it is and the billing mode
// function is not asked.
billing::PricingContext QuoteContext::Pricing(const QuoteContext* ctx, std::string_view model_ref) {
  if (ctx == nullptr) return billing::PricingContext();
  std::function<billing::PricingContext(std::string_view)> fn;
  {
    std::shared_lock<std::shared_mutex> lock(ctx->mu_);
    fn = ctx->pricing_context_for_model_;
  }
  if (fn) return fn(model_ref);
  billing::PricingContext pc;
  // BillingMode locks mu_ itself, so the shared lock above must already be released; one thread
  // may not lock a std::shared_mutex twice.
  pc.billing_mode = BillingMode(ctx, model_ref);
  return pc;
}

namespace {

// The first non-blank of usage_source and source wins, trimmed; "executor" stands in when both are
// blank.
std::string firstUsageSource(const Event& e) {
  std::string_view s = TrimSpace(e.usage_source);
  if (s.empty()) s = TrimSpace(e.source);
  return s.empty() ? std::string("executor") : std::string(s);
}

// usage is passed separately from e so that the caller can price an altered copy of the event's
// counts.
billing::CostQuote priceUsage(const QuoteContext* ctx, const QuoteContext::Snapshot& snap, const Event& e,
                              const provider::Usage& usage) {
  // Without prices no configuration function is called, and usage_source is copied as the event
  // has it, without the "executor" fallback.
  if (!e.pricing) {
    billing::CostQuote q;
    q.estimated = true;
    q.display_status = std::string(billing::kDisplayUnavailable);
    q.incomplete_reason = std::string(billing::kReasonNoPrice);
    q.model_ref = e.model_ref;
    q.usage_source = e.usage_source;
    return q;
  }
  const billing::PricingContext pc = QuoteContext::Pricing(ctx, e.model_ref);
  std::string mode(TrimSpace(pc.billing_mode));
  // A configured mode wins. Otherwise the name decides, ignoring case: "acme/Token-Plan-large" as
  // model or "TOKEN-PLAN" as source gives "subscription_equivalent", anything without "token-plan"
  // gives "payg".
  if (mode.empty()) {
    const bool plan = ToLower(e.model_ref).find("token-plan") != std::string::npos ||
                      ToLower(e.source).find("token-plan") != std::string::npos;
    mode = plan ? "subscription_equivalent" : "payg";
  }
  billing::QuoteInput in;
  in.usage.prompt_tokens = usage.prompt_tokens;
  in.usage.completion_tokens = usage.completion_tokens;
  in.usage.cache_hit_tokens = usage.cache_hit_tokens;
  in.usage.cache_miss_tokens = usage.cache_miss_tokens;
  in.usage.cache_write_tokens = usage.cache_write_tokens;
  in.usage.cache_write_billed_tokens = usage.cache_write_billed_tokens;
  in.usage.estimated = usage.estimated;
  in.rates.cache_hit = e.pricing->cache_hit;
  in.rates.input = e.pricing->input;
  in.rates.output = e.pricing->output;
  in.rates.currency = billing::NormalizeCurrency(e.pricing->currency);
  // The instant is when the quote is built, not a time carried by the event.
  in.occurred_at = snap.now;
  in.display = billing::DisplayRequest{snap.currency, snap.source};
  in.billing_mode = std::move(mode);
  in.model_ref = e.model_ref;
  in.usage_source = firstUsageSource(e);
  in.catalog_source = pc.catalog_source;
  in.schedule_id = pc.schedule_id;
  in.provider_kind = pc.provider_kind;
  in.model_id = pc.model_id;
  return billing::BuildQuote(in);
}

}  // namespace

std::shared_ptr<const billing::CostQuote> EnsureCostQuote(const QuoteContext* ctx, const Event& e) {
  if (!e.usage) return nullptr;
  const QuoteContext::Snapshot snap = QuoteContext::Take(ctx);
  if (!e.usage->unknown) return std::make_shared<const billing::CostQuote>(priceUsage(ctx, snap, e, *e.usage));
  // Counts the provider did not report: price them as they are, but say the
  // result is unavailable.
  provider::Usage known = *e.usage;
  // The flag is cleared on a copy, so the event's own record keeps it.
  known.unknown = false;
  billing::CostQuote q = priceUsage(ctx, snap, e, known);
  // These overrides must follow pricing, as they replace what it set. The amounts stay, and a
  // missing price is then reported as unknown usage too.
  q.estimated = true;
  q.cost_complete = false;
  q.display_complete = false;
  q.complete = false;
  q.display_status = std::string(billing::kDisplayUnavailable);
  q.incomplete_reason = std::string(billing::kReasonUsageUnknown);
  return std::make_shared<const billing::CostQuote>(std::move(q));
}

// e is this sink's own copy, so attaching the quote does not touch the caller's event. An existing
// quote is kept, and a null ctx_ is accepted by the pricing code.
void CostQuoteSink::Emit(Event e) {
  if (e.kind == Kind::kUsage && e.usage && !e.cost_quote) e.cost_quote = EnsureCostQuote(ctx_.get(), e);
  if (!IsNilSink(inner_)) inner_->Emit(std::move(e));
}

}  // namespace tw::event
