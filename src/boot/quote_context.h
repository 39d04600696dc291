#pragma once

// The money context of a runtime's cost quotes: the display currency the
// configuration asks for and, per model reference, the billing mode and
// pricing context of its provider entry.

#include <memory>

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::event {
class QuoteContext;
}  // namespace tw::event

namespace tw::boot {

// A new quote context over `cfg` (which may be null: an empty context). The
// functions read the captured configuration on every call.
std::shared_ptr<event::QuoteContext> QuoteContextFor(std::shared_ptr<const config::Config> cfg);

}  // namespace tw::boot
