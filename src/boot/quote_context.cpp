/*
 * Builds the context that cost quotes consult for currency, billing mode and prices. Both
 * callbacks resolve the model reference when called.
 */
#include "boot/quote_context.h"

#include "billing/quote.h"
#include "config/config.h"
#include "config/pricing.h"
#include "event/cost_quote.h"

namespace tw::boot {

std::shared_ptr<event::QuoteContext> QuoteContextFor(std::shared_ptr<const config::Config> cfg) {
  auto q = std::make_shared<event::QuoteContext>();
  if (!cfg) return q;
  billing::DisplayRequest display;
  display.currency = config::ExplicitDisplayCurrency(cfg.get());
  display.source = "explicit";
  q->SetDisplayRequest(display);
  // The lambda holds its own shared pointer, so the configuration lives as long as the callback
  // does.
  q->SetBillingModeForModel([cfg](std::string_view ref) -> std::string {
    std::optional<config::ProviderEntry> entry = cfg->ResolveModel(ref);
    // A reference that resolves to nothing gives an empty mode.
    return entry ? config::ProviderBillingMode(&*entry) : std::string();
  });
  q->SetPricingContextForModel([cfg](std::string_view ref) -> billing::PricingContext {
    std::optional<config::ProviderEntry> entry = cfg->ResolveModel(ref);
    return entry ? config::PricingContextForModel(&*entry, entry->model) : billing::PricingContext();
  });
  return q;
}

}  // namespace tw::boot
