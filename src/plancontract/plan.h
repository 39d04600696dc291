#pragma once

// The plan contract an agent holds while it executes an approved plan.

#include <string>
#include <vector>

namespace tw::plancontract {

struct Plan {
  std::string goal;
  std::vector<std::string> steps;

  friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace tw::plancontract
