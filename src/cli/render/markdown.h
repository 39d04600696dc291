#pragma once

// The Markdown renderer: a model's answer as styled terminal lines for a
// width in cells. CommonMark with pipe tables (cmark-gfm) and our inline
// math on "$"; strikethrough, task lists, bare-address links and typographic
// replacement stay off. The layout is our own: headings, lists, quotes,
// fenced code, tables, links and formulas drawn with the theme's colours.
//
// Two forms of one layout: the display form, and the copy form, which has
// the same visible text and line breaks plus copy-span markers (a formula
// carries its LaTeX source; the gutters of code blocks and quotes are marked
// as left out).
//
// Control characters of the answer never reach the terminal: the text passes
// termtext::Visible first, and so does every text the parser produced (text,
// code, link destinations), since character references such as "&#27;"
// decode to controls; only the renderer's own escapes are written.
//
// Rendering takes time linear in its output. Quotes and lists nested deeper
// than 32 levels show their text flat at the 32nd level.
//
// One renderer per rendering, used by one task at a time. Rendering never
// fails. The headless text sink takes it through agent::MarkdownRenderer
// (cli adapts it there, so this kit does not pull in the agent).

#include <memory>
#include <string>
#include <string_view>

namespace tw::cli::render {

// The copy-span markers: ESC "]1337;tarnwick-copy-span=" id ";" payload BEL
// and ESC "]1337;tarnwick-copy-span-end=" id BEL. The payload is the raw text
// in unpadded URL-safe base64; empty means the span's cells are left out.
std::string copySpanStartMarker(std::string_view id, std::string_view raw);
std::string copySpanEndMarker(std::string_view id);
// The text inside a left-out "gutter" span.
std::string copyOmitSpan(std::string_view text);
// The begin marker of a gutter span (empty payload).
const std::string& copySpanGutterBegin();

class mdRenderer {
 public:
  // A width of 0 or less becomes 80.
  explicit mdRenderer(int width);

  // The display form; "" for blank input. Otherwise the rendering with
  // exactly one trailing line feed.
  std::string Render(std::string_view text);
  // The copy form; formulas carry the ids prefix + "-" + 0, 1, 2...
  std::string RenderCopy(std::string_view text, std::string_view prefix);

  int width() const { return width_; }

 private:
  std::string render(std::string_view text);

  int width_;
  bool copy_mode_ = false;
  std::string copy_span_prefix_;
  int next_copy_span_id_ = 0;

  friend class mdWalker;
};

std::unique_ptr<mdRenderer> newMarkdownRenderer(int width);

// Repairs "**…：**字": a closing "**" after CJK punctuation directly followed
// by a letter gets a space after it, so CommonMark closes the span.
std::string fixCJKEmphasis(std::string_view text);
bool isCJKPunct(char32_t r);

}  // namespace tw::cli::render
