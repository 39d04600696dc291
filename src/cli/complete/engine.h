#pragma once

// The candidate engine of shell completion: given the words of a command
// line and the index of the word under the cursor, walks the words before
// the cursor through the command tree (tree.h) and gives the candidates for
// the word under the cursor, in the tree's order. Pure apart from the value
// source, which is asked only when a value of its kind is being completed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/complete/tree.h"

namespace tw::cli::complete {

// The run-time values of a kind (model references, session identifiers);
// an empty list when there are none or the lookup failed.
using ValueSource = std::function<std::vector<std::string>(cliCompletionValueKind)>;

// The candidates for words[index] (an empty word when the index is at or
// past the end); a negative index gives none. words[0] is the program.
std::vector<std::string> cliCompletionCandidatesWithValues(int64_t index, const std::vector<std::string>& words,
                                                           const ValueSource& values, const cliCompletionSpec& root);

// The node's first flag one of whose names equals the word's part before
// its first "=" (the whole word without one), or null; and whether the word
// held "=".
struct FlagLookup {
  const cliCompletionFlag* flag = nullptr;
  bool has_equals = false;
};
FlagLookup cliCompletionLookupFlag(const cliCompletionSpec& node, std::string_view word);

// A flag's value candidates by its kind: "true"/"false" for booleans, the
// fixed values for text, the fixed values then the session identifiers for
// session references, the source's list for models and session
// identifiers, none for the others. Made unique.
std::vector<std::string> completionFlagValues(const cliCompletionFlag& flag, const ValueSource& values);

// Each text trimmed; empty ones and repeats dropped; first-seen order kept.
std::vector<std::string> stableUniqueCompletionValues(const std::vector<std::string>& in);

}  // namespace tw::cli::complete
