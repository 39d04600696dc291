#pragma once

// Text shortening by grapheme clusters, so that a cut never splits what a
// reader sees as one character (a letter with its combining marks, an emoji
// sequence, a flag). Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::textutil {

// The grapheme clusters of text (UTF-8; an invalid byte is a cluster of its
// own), in order; the pieces join to the text.
std::vector<std::string_view> Graphemes(std::string_view text);

// The byte length of the first `count` grapheme clusters of text (the whole
// text when it has fewer), reading no further than needed. `clusters`, when
// given, receives how many clusters that prefix holds.
size_t GraphemePrefix(std::string_view text, size_t count, size_t* clusters = nullptr);

// The byte offsets where each of the first `count` grapheme clusters of
// text ends (fewer when the text has fewer), in one pass that reads no
// further than needed.
std::vector<size_t> GraphemeEnds(std::string_view text, size_t count);

// text whole when it holds at most `maximum` grapheme clusters; otherwise its
// first (maximum − clusters of suffix) clusters followed by suffix. When the
// maximum is not larger than the suffix's cluster count, the first cluster
// alone without the suffix. A maximum below 1 counts as 1.
std::string ClipGraphemes(std::string_view text, int maximum, std::string_view suffix);

// text whole when it holds at most `maximum` grapheme clusters; otherwise its
// first `maximum` clusters followed by suffix, which is not counted against
// the maximum. A maximum below 0 counts as 0.
std::string TruncateGraphemes(std::string_view text, int maximum, std::string_view suffix);

}  // namespace tw::textutil
