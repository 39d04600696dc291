#pragma once

#include <optional>

namespace tw::provider {

// No temperature for 0 (the provider's default), else the value.
inline std::optional<double> OptionalTemperature(double value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace tw::provider
