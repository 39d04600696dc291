#pragma once

// The sources of a web search as footnotes under the answer that used them:
// reading the hits back from a search tool's output, and writing them as a
// Markdown list.

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace tw::provider {

// The hits of a search tool's output: the "sources" list of a JSON object
// that has one; otherwise line by line, an http(s) line being the URL of
// the hit before it (when that has none yet) or a hit of its own, any other
// line the title of a new hit.
std::vector<ServerSearchHit> ParseServerSearchOutput(std::string_view output);

// An empty line, then per hit with a title or URL a bullet with the title in
// bold and, when there is one, the URL as an autolink on the next line, and
// a final line feed; "" when no hit has either.
std::string FormatServerSearchFootnotes(const std::vector<ServerSearchHit>& hits);

}  // namespace tw::provider
