#pragma once

// Matching a claimed command line against a recorded one.

#include <string_view>

namespace tw::evidence {

// True when every segment of the claim matches some segment of the recorded
// line: the same words, or (for more than one word) the same first word with
// every claimed word among the recorded ones.
bool CommandMatches(std::string_view claim, std::string_view recorded);

}  // namespace tw::evidence
