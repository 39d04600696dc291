#pragma once

// Totals of many calls as one CostQuote: one currency is summed exactly;
// several currencies are shown through a valuation that every quote has in the
// display currency, or kept apart in per-currency buckets. Linear in the
// number of quotes and their valuations; pure.

#include <string_view>
#include <vector>

#include "base/clock.h"
#include "billing/quote.h"

namespace tw::billing {

// The aggregate of `quotes` (added in list order) for display in `display`.
// An empty list gives amount "0" in the display currency with reason
// "no_usage". `clock` dates the identity valuations the aggregate creates.
CostQuote AggregateQuotes(const std::vector<CostQuote>& quotes, std::string_view display, Clock& clock = RealClock());

}  // namespace tw::billing
