#pragma once

// A comment-preserving line editor for TOML text. It recognises table
// headers, key/value lines, strings and comments well enough to find spans
// and replace, insert or remove them; it never parses the text into a tree
// and never validates it. Lines it does not touch stay byte for byte. Lines
// inside multi-line strings are never taken for headers or keys, and a
// key's value is replaced or removed over all the lines it spans (arrays
// and multi-line strings alike).
//
// Table names and keys are compared as TOML reads them: ["ui"] is the
// table ui and "x" = 1 sets the key x. Dotted keys are never matched, and
// lines inside a multi-line array or inline table are never headers. All
// text functions are pure.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::config {

struct TOMLLineSpan {
  size_t start = 0;
  size_t end = 0;         // just past the line's "\n" (or the text's end)
  std::string_view text;  // the line with its "\n"
};
std::vector<TOMLLineSpan> tomlLineSpans(std::string_view text);

// Lexical state carried from line to line.
struct TOMLLexState {
  enum class Mode { kNone, kBasic, kLiteral, kMultilineBasic, kMultilineLiteral };
  Mode mode = Mode::kNone;
  bool escape = false;
  bool inMultilineString() const { return mode == Mode::kMultilineBasic || mode == Mode::kMultilineLiteral; }
};
// Scans one line; `on_char` sees every byte outside strings and comments.
// Returns the index of the comment's "#", or -1.
int scanTOMLLine(std::string_view line, TOMLLexState& state, const std::function<void(char)>& on_char = {});
// One flag per line: true when the line does not start inside a multi-line
// string.
std::vector<bool> tomlStructuralLineMask(const std::vector<TOMLLineSpan>& spans);

struct TOMLHeader {
  std::string name;
  bool is_array = false;
};
std::optional<TOMLHeader> tomlEditSectionHeader(std::string_view line);
std::optional<std::pair<std::string, std::string>> tomlKeyValue(std::string_view line);
// Index of the last line of the value whose key stands on line `index`.
size_t tomlValueEndSpan(const std::vector<TOMLLineSpan>& spans, size_t index);
std::string tomlInlineComment(std::string_view line);
std::vector<std::string> tomlCommentsInSpans(const std::vector<TOMLLineSpan>& spans, size_t first, size_t last);

std::optional<std::string> tomlSectionKeyValue(std::string_view text, std::string_view table, std::string_view key);
bool tomlStringLiteralEquals(std::string_view value, std::string_view expected);
bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key);
bool tomlBodyHasSection(std::string_view text, std::string_view name);

// The edits that add or replace refuse, with an error that says why, what
// the line rules cannot write without breaking the file: a table that a key
// sets (an inline table or dotted keys), a value where a table stands, a
// table key in an array of tables.
Result<std::string> replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view new_line);
Result<std::string> mergeTOMLTopLevelFields(std::string_view text, std::string_view block);
// Replaces the table `name` (all blocks of an array of tables, with their
// sub-tables, in every run) or appends it. The comment lines just above the
// next table's header stay with that table.
Result<std::string> replaceTOMLSection(std::string_view text, std::string_view name, std::string_view section);
Result<std::string> upsertTOMLSectionKey(std::string_view text, std::string_view table, std::string_view key,
                                         std::string_view key_line);
// Removes every run of the table (every block of an array of tables) and
// of its sub-tables.
std::string removeTOMLSection(std::string_view text, std::string_view name);
std::string removeTOMLSectionKey(std::string_view text, std::string_view table, std::string_view key);
// Splices a rendered delta (top-level lines, then whole tables) into a file.
Result<std::string> mergeTOMLDelta(std::string_view existing, std::string_view delta);

// Writes a finished configuration text to an already resolved path,
// atomically: "save: empty config path" for a blank path.
Error writeConfigFileResolved(std::string_view resolved_path, std::string_view text, mode_t mode);
// Resolves the path for reading first; "write symlink target %q: %w".
Error atomicWriteToConfigFile(std::string_view path, std::string_view bytes, mode_t mode);

}  // namespace tw::config
