#pragma once

// The diff view of the terminal transcript: what a file-editing tool call
// changed, as a head line like a tool card (the file's path and the counts
// of added and removed lines) and the unified diff drawn with line numbers,
// coloured bands for added and removed lines, highlighted code and a "⋮"
// between hunks, folded to a line limit.
//
// The diff text is outside input (a file's content): it passes
// termtext::Visible before anything else, so only the renderer's and the
// highlighter's escapes reach the terminal. Without colour no line holds an
// escape.
//
// Threads: like the theme (theme.h), on the task that owns the terminal.

#include <string>
#include <string_view>
#include <vector>

namespace tw::cli::render {

// The head line and the body of a diff; nothing for an empty diff. Only the
// "path" member of the JSON arguments is read. A fold limit of 0 or less
// shows every line.
std::vector<std::string> diffBlock(std::string_view tool, std::string_view arguments_json, std::string_view diff,
                                   int added, int removed, int width, int fold_limit);
// green("+N") and red("-N") for the counts above zero, joined by a space.
std::string diffStat(int added, int removed);
// The diff's lines below the head: the "--- "/"+++ " header pair dropped,
// hunk headers turned into line numbers (and a dimmed "⋮" between hunks),
// then folded: with more lines than the limit, limit - 1 of them and
// "… +N more lines".
std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width, int fold_limit);
// An added ("+") or removed ("-") line: the dimmed number, then a band of
// max(4, width - gutter - 3) cells in the background colour with the sign in
// the foreground colour and the highlighted code; the line fills the width.
std::string diffBar(std::string_view sign, std::string_view text, std::string_view path, int width, std::string_view bg,
                    long long line_no, std::string_view fg, int gutter);
// An unchanged line: the dimmed number and the code, cut to
// width - gutter - 5 cells.
std::string diffContext(std::string_view text, std::string_view path, int width, long long line_no, int gutter);
// The digits of the largest start + count over both sides of every hunk
// header, at least 2.
int gutterWidth(const std::vector<std::string_view>& lines);

// One hunk header "@@ -a[,b] +c[,d] @@": the old and new start and count
// (a missing count is 1, an unparsable number 0); false when the line is
// not one.
struct hunkHeader {
  long long old_start = 0, old_count = 1, new_start = 0, new_count = 1;
};
bool parseHunkHeader(std::string_view line, hunkHeader* out);

}  // namespace tw::cli::render
