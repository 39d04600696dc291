#pragma once

// The copy form of transcript lines: the copy-span markers that renderers
// write beside the visible text (a formula carries its LaTeX source, a
// gutter is marked as left out), parsed back into visible lines with the
// spans they hold, and the text a selection of those lines copies.
//
// Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tw::cli::chat {

// A part of a line that stands for raw text (a formula and its source).
struct copyMathSpan {
  int start = 0;  // display columns on the line, end exclusive
  int end = 0;
  std::string id;
  std::string source;  // the decoded payload
};

// A part of a line that copies leave out (a gutter or an indent).
struct copyOmittedRange {
  int start = 0;
  int end = 0;
};

// One wrapped line of the copy form, markers removed (styles remain).
struct copyTranscriptLine {
  std::string text;
  std::vector<copyMathSpan> math;
  std::vector<copyOmittedRange> omit;
};

struct copyTranscriptParse {
  std::vector<copyTranscriptLine> lines;
  int starts = 0;  // start markers seen
  bool ok = false;
};

// The number of start markers in a copy text.
int countCopySpanStarts(std::string_view text);

// Parses a copy text line by line. One span may be active at a time and
// runs on across line breaks; a nested span, an end marker of another
// span, a marker without its BEL, a payload that is not unpadded URL-safe
// base64 or a span left open at the end fails the whole parse.
copyTranscriptParse parseCopyTranscript(std::string_view text);

// The selected text of parsed copy lines from (firstLine, firstCol) to
// (lastLine, lastCol), the ends ordered: left-out ranges are skipped, every
// span touched is copied as its raw text, whole and once.
std::string selectedCopyText(const std::vector<copyTranscriptLine>& lines, int firstLine, int firstCol, int lastLine,
                             int lastCol);

// The same selection over displayed lines: the cells as shown, escapes and
// trailing spaces removed.
std::string selectedDisplayText(const std::vector<std::string>& lines, int firstLine, int firstCol, int lastLine,
                                int lastCol);

// The plain cells [from, to) of a line (escape sequences removed).
std::string plainCells(std::string_view line, int from, int to);

}  // namespace tw::cli::chat
