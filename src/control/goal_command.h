#pragma once

// The /goal command's answers that do not depend on a controller.

#include <string>
#include <string_view>
#include <vector>

namespace tw::control {

struct GoalRuntimeView;

// One notice of the goal command: its text and its secondary detail.
struct GoalNotice {
  std::string text;
  std::string detail;
  friend bool operator==(const GoalNotice&, const GoalNotice&) = default;
};

// The status of `goal` (blank: none) with its counters. A complete goal
// says so, and shows no paused line: it cannot be resumed.
std::vector<GoalNotice> GoalStatusNotices(std::string_view goal, const GoalRuntimeView& runtime, bool complete);

}  // namespace tw::control
