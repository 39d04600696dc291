#pragma once

// Math in answers: the pre-pass that unifies the delimiters, and LaTeX shown
// as plain Unicode (Greek letters, operators, super- and subscripts, slash
// fractions, radicals). Nothing here fails: what it does not know it shows
// readably. Pure functions over read-only tables; safe from any thread.

#include <string>
#include <string_view>

namespace tw::cli::render {

// The Markdown text with \( \) as "$", \[ \] as "$$", and display math over
// several lines joined into one; code spans and backtick fences untouched.
std::string normalizeMath(std::string_view markdown);

// The LaTeX source as Unicode text.
std::string latexToUnicode(std::string_view source);

// A formula found at the start of `line` (which begins with "$"): its
// source (trimmed), whether it is display math ("$$") and the bytes it takes
// with both delimiters. False when no formula starts there; a single "$"
// pair is refused when its content begins or ends with a space or a digit
// follows the closing "$".
struct mathMatch {
  std::string source;
  bool display = false;
  size_t length = 0;
};
bool matchMath(std::string_view line, mathMatch* out);

}  // namespace tw::cli::render
