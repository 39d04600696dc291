#pragma once

// Internals of the structural file tools, shared with their tests.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::tool::builtin {

// One "{" / "}" pair by 0-based line; -1 for a missing side.
struct bracePair {
  int openLine = -1;
  int closeLine = -1;
};

// The extension of the path's last component from its last ".", lower-cased;
// empty without one.
std::string fileExtensionLower(std::string_view path);
bool shouldValidateBraceCompleteDeletion(std::string_view path);
// Pairs in the order of their closing braces, unclosed openers last. Strings,
// character literals, template strings and comments are skipped.
std::vector<bracePair> bracePairsByLine(const std::vector<std::string_view>& lines);
Error validateBraceCompleteDeletion(const std::vector<std::string_view>& lines, int first, int last,
                                    std::string_view path);
// Whether the line, with every carriage return removed, is the anchor.
bool lineEquals(std::string_view line, std::string_view anchor);
// " (matching lines include 2, 5)", with ", ..." past the limit; empty for none.
std::string lineMatchSummary(const std::vector<std::string_view>& lines, std::string_view text, size_t limit);
// The text split at "\n" with a carriage return before it dropped; a text
// ending with "\n" gives a last empty line.
std::vector<std::string_view> splitLinesNoCR(std::string_view text);
// The text without the bytes of lines first..last (0-based, inclusive),
// every other byte kept as it was.
std::string removeLineSpan(std::string_view text, size_t first, size_t last);

}  // namespace tw::tool::builtin
