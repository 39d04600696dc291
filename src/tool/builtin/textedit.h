#pragma once

// Text operations shared by the file tools: files read into UTF-8 together
// with their encoding and written back in it, and the replacement of an
// excerpt ("old_string") by new text with tolerance for line-ending
// differences, trailing white space, tabs and read_file line prefixes, plus
// the diagnostics the model gets when the excerpt is missing or not unique.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "textenc/textenc.h"

namespace tw::tool::builtin {

struct EncodedText {
  std::string text;
  textenc::Kind encoding = textenc::Kind::kUTF8;
};

// The whole file decoded; read errors unchanged.
Result<EncodedText> readFileEncoded(std::string_view path);
// Encodes text into the kind (nothing is written when that fails) and
// replaces the file atomically beneath root (see openWriteParent; path is
// real, missing directories are made): an existing file keeps its
// permission bits (0644 for a new one); a link at the path is replaced, never
// followed.
Error writeFileEncoded(std::string_view root, std::string_view path, std::string_view text, textenc::Kind kind);
// The same for a new file only: an existing file (or link) at the path fails
// with Is(err, kErrExist) and keeps its content.
Error createFileEncoded(std::string_view root, std::string_view path, std::string_view text, textenc::Kind kind);
// createFileEncoded of UTF-8 text in two steps, for a caller that records
// something durably meanwhile: prepareNewFile writes and flushes the bytes
// under no name beneath an existing parent (nothing when the parent is
// missing or the preparation fails: createPreparedFile then does all of
// createFileEncoded), and createPreparedFile gives them their name, with the
// same results as createFileEncoded. Nothing is visible before the second.
struct preparedNewFile;
std::shared_ptr<preparedNewFile> prepareNewFile(std::string_view root, std::string_view path, std::string_view text);
Error createPreparedFile(std::string_view root, std::string_view path, std::string_view text,
                         std::shared_ptr<preparedNewFile> prepared);

std::string toCRLF(std::string_view text);
// When the content holds only the CRLF form of old, both texts converted.
std::pair<std::string, std::string> matchLineEndings(std::string_view content, std::string_view old_text,
                                                     std::string_view new_text);
std::string matchReplacementLineEndings(std::string_view content, std::string_view replacement);

// What one replacement actually changed.
struct editReplacementReceipt {
  std::string matched;
  std::string replacement;
  int occurrences = 0;
  bool fuzzy = false;
};

struct oldStringEditResult {
  std::string text;
  int applied = 0;  // replacements made
  int matches = 0;  // places found (with applied 0: 0 not found, 2+ not unique)
  bool fuzzy = false;
  editReplacementReceipt receipt;
};

struct editRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const editRange&, const editRange&) = default;
};

// Never fails; old_text must not be empty.
oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view old_text, std::string_view new_text,
                                       bool replace_all);
std::vector<editRange> fuzzyEditRanges(std::string_view content, std::string_view old_text);

// A read_file line prefix ("  12→") stripped; ok false and the line
// unchanged when there is none.
std::pair<std::string_view, bool> stripReadFileLinePrefix(std::string_view line);

// WRITE_EVIDENCE_STALE with the nearest line and a hint.
Error oldStringNotFoundError(std::string_view path, std::string_view old_text, std::string_view content);
// WRITE_TARGET_AMBIGUOUS with the count and the first matching lines.
Error oldStringNotUniqueError(std::string_view path, std::string_view old_text, std::string_view content, int matches,
                              bool replace_all_available);

// The error of a failed file operation: an OperationError whose diagnostic
// carries code, path, the recovery hint and, for a stale file, the expected
// and actual snapshots, wrapping cause.
Error operationError(std::string code, std::string_view path, std::string recovery, Error cause,
                     std::string expected = "", std::string actual = "");

}  // namespace tw::tool::builtin
