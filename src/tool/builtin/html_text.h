#pragma once

// HTML to plain text for web_fetch: scripts and styles dropped, block
// elements ending lines, headings and the title as "#" lines, list items as
// "- ", table cells joined by " | ", pre blocks fenced with three
// back-quotes, quotations as "> ", link targets in parentheses after the
// link text, inline white space collapsed, and the result tidied so that no
// line ends in blanks and at most one empty line stands anywhere. Linear in
// the size of the page; pure and thread-safe.

#include <string>
#include <string_view>

namespace tw::tool::builtin {

std::string htmlToText(std::string_view html);

// The tidying step: "\r\n" as "\n", blanks before line breaks removed, runs
// of empty lines reduced to one, both ends trimmed.
std::string normalizeHTMLText(std::string_view text);

}  // namespace tw::tool::builtin
