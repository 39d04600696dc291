#pragma once

// Pricing of usage events: EnsureCostQuote turns a usage event's token counts
// and prices into a cost quote, and CostQuoteSink does so for every usage
// event that passes through a chain. Pricing never fails and never blocks an
// event: a usage without prices gets a "no_price" quote, counts the provider
// did not report give a "usage_unknown" quote.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "billing/quote.h"
#include "event/sink.h"

namespace tw::event {

// What pricing needs beyond the event: the display currency the user asked
// for, the clock and the configuration's billing mode and pricing context of
// a model reference. Shared by every sink and caller of one runtime; the
// display currency may change at any time while quotes are built. The
// functions are fetched under the lock and called outside it, so a slow
// configuration lookup never blocks a change of currency.
class QuoteContext {
 public:
  QuoteContext() = default;
  QuoteContext(const QuoteContext&) = delete;
  QuoteContext& operator=(const QuoteContext&) = delete;

  // Sets the display currency (normalised) as explicitly chosen.
  void SetDisplay(std::string_view currency);
  // Sets currency (normalised) and source ("auto" when empty).
  void SetDisplayRequest(const billing::DisplayRequest& request);

  // The current instant; the system clock when unset.
  void SetNow(std::function<WallTime()> now);
  // A model reference's billing mode from the configuration.
  void SetBillingModeForModel(std::function<std::string(std::string_view)> fn);
  // A model reference's pricing context from the configuration.
  void SetPricingContextForModel(std::function<billing::PricingContext(std::string_view)> fn);

  // The display request as stored (for tests and the front ends).
  billing::DisplayRequest Display() const;

  // One consistent reading of the display request and the instant. An
  // absent context gives an empty currency, source "auto" and the system
  // clock's time.
  struct Snapshot {
    std::string currency;
    std::string source;
    WallTime now;
  };
  static Snapshot Take(const QuoteContext* ctx);
  // The trimmed billing mode of a model reference; empty without a function
  // or context.
  static std::string BillingMode(const QuoteContext* ctx, std::string_view model_ref);
  // The pricing context of a model reference; without a function, an empty
  // context with BillingMode filled in; empty without a context.
  static billing::PricingContext Pricing(const QuoteContext* ctx, std::string_view model_ref);

 private:
  mutable std::shared_mutex mu_;  // guards every member below
  std::string display_currency_;
  billing::DisplayRequest display_request_;
  std::function<WallTime()> now_;
  std::function<std::string(std::string_view)> billing_mode_for_model_;
  std::function<billing::PricingContext(std::string_view)> pricing_context_for_model_;
};

// A new quote for a usage event, or null when the event has no usage. The
// event is not changed. `ctx` may be null.
std::shared_ptr<const billing::CostQuote> EnsureCostQuote(const QuoteContext* ctx, const Event& e);

// Attaches a quote to every usage event that has a usage record and no
// quote yet, then passes the event to the inner sink (when there is one).
// Not a CheckedSink: checked emission through it reports no error, whatever
// the sinks further in report. Recorder calls pass through unchanged.
class CostQuoteSink final : public Sink, public AuditForwarder {
 public:
  CostQuoteSink(SinkPtr inner, std::shared_ptr<QuoteContext> ctx)
      : AuditForwarder(std::move(inner)), ctx_(std::move(ctx)) {}
  void Emit(Event e) override;

 private:
  const std::shared_ptr<QuoteContext> ctx_;
};

}  // namespace tw::event
