#pragma once

// One change of one text file as the system shows and stores it: old and new
// text, counts of added and removed lines, a unified diff with a fixed header
// form and the number of its hunks, with safeguards for binary content and
// for changes too large to render.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::diff {

// "create", "modify" or "delete", as the caller gives it (not checked).
using Kind = std::string;

// A file change. JSON keys as declared below; "mode" and "hunks" are left
// out when empty.
struct Change {
  std::string path;  // as the caller gives it (workspace-relative)
  Kind kind;
  std::string old_text;
  std::string new_text;
  int64_t added = 0;    // lines added
  int64_t removed = 0;  // lines removed
  // The unified diff, or a one-line note when it was omitted.
  std::string diff;
  // Either text contains a NUL byte: no counts and no diff are made.
  bool binary = false;
  // The rendering mode when it is not "patch".
  std::string mode;
  int64_t hunks = 0;
};
TW_JSON_RECORD(Change, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(old_text, "old_text"),
               TW_JSON_FIELD(new_text, "new_text"), TW_JSON_FIELD(added, "added"), TW_JSON_FIELD(removed, "removed"),
               TW_JSON_FIELD(diff, "diff"), TW_JSON_FIELD(binary, "binary"),
               TW_JSON_FIELD(mode, "mode", json::OmitEmpty), TW_JSON_FIELD(hunks, "hunks", json::OmitEmpty));

struct BuildOptions {
  // Unchanged lines shown around each change; negative means 3, 0 is allowed.
  int context_lines = -1;
  // Names on the "--- " and "+++ " lines; empty means "a/" + path and
  // "b/" + path ("before/" and "after/" in mode "preview").
  std::string from_label;
  std::string to_label;
  // "patch" (the default for empty) or "preview"; any other text renders like
  // "patch" but is recorded in Change::mode.
  std::string mode;
};

// Changes whose changed window (lines left after setting aside the common
// leading and trailing lines, old and new counted together) is larger than
// this get approximate counts and a note instead of a diff.
inline constexpr size_t kMaxExactWindow = 2000;

// Builds the change. Never fails: rendering problems become a note in `diff`.
Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& options);
// The change BuildWithOptions makes of a new text (old text empty) of
// `lines` lines as it counts them (a last line without its break counted),
// more than kMaxExactWindow and without a NUL byte, with both texts left
// empty: for a caller that counted the lines without holding the text.
Change BuildCountedNewText(std::string_view path, std::string_view kind, int64_t lines, const BuildOptions& options);
// BuildWithOptions that keeps the texts it is given instead of copying them.
Change BuildFromOwned(std::string_view path, std::string old_text, std::string new_text, std::string_view kind,
                      const BuildOptions& options);
// BuildWithOptions with the default options.
Change Build(std::string_view path, std::string_view old_text, std::string_view new_text, std::string_view kind);

namespace internal {

// Replaces the old lines [old_start, old_end) by the new lines
// [new_start, new_end) (line indices, lines keeping their line breaks).
struct Edit {
  size_t old_start = 0;
  size_t old_end = 0;
  size_t new_start = 0;
  size_t new_end = 0;
};

// The text split into lines that keep their "\n" (the last may have none).
std::vector<std::string_view> LinesWithBreaks(std::string_view text);
// A minimal line edit script (Myers) turning `from` into `to`, in order.
std::vector<Edit> LineEdits(const std::vector<std::string_view>& from, const std::vector<std::string_view>& to);
// The unified text of the edits; an error when they do not fit the lines.
// The lines may be a window of both texts that starts after `line_offset`
// common lines and holds at least `context` unchanged lines around the edits.
Result<std::string> RenderUnified(const std::vector<std::string_view>& from, const std::vector<std::string_view>& to,
                                  const std::vector<Edit>& edits, std::string_view from_label,
                                  std::string_view to_label, int context, size_t line_offset = 0);

}  // namespace internal
}  // namespace tw::diff
