#pragma once

// Conversions between what the language-server tools speak to the model
// (files, 1-based lines, symbol texts) and what language servers speak (file
// URIs, zero-based positions counted in the negotiated encoding), and the
// plain texts in which results reach the model. Pure functions, apart from
// reading source files for location lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::lsp {

struct Position {
  int64_t line = 0;
  int64_t character = 0;
};
struct Range {
  Position start;
  Position end;
};
struct Location {
  std::string uri;
  Range range;
};
struct Diagnostic {
  Range range;
  int64_t severity = 0;
  std::string message;
  std::string source;
};
TW_JSON_RECORD(Position, TW_JSON_FIELD(line, "line"), TW_JSON_FIELD(character, "character"));
TW_JSON_RECORD(Range, TW_JSON_FIELD(start, "start"), TW_JSON_FIELD(end, "end"));
TW_JSON_RECORD(Location, TW_JSON_FIELD(uri, "uri"), TW_JSON_FIELD(range, "range"));
TW_JSON_RECORD(Diagnostic, TW_JSON_FIELD(range, "range"), TW_JSON_FIELD(severity, "severity"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(source, "source"));

// "error", "warning", "info", "hint" for 1 to 4; "error" for anything else.
std::string_view SeverityName(int64_t severity);

// The file URI of an absolute path. `os` "windows" takes drive letters and
// UNC paths; every other name the slash-separated form. Every byte but ASCII
// letters, digits and @ - _ . ~ $ & + , / : ; = is percent-escaped.
std::string PathToURIForOS(std::string_view path, std::string_view os);
std::string PathToURI(std::string_view path);
// The local path of a file URI, or "parse URI: %w", "URI is not a local file
// URI", "file URI path contains NUL", "file URI has an invalid authority",
// "file URI path is empty", "remote file URI authority %q is not local on
// %s" or "UNC file URI is missing a share path".
Result<std::string> URIToPathForOS(std::string_view uri, std::string_view os);
Result<std::string> URIToPath(std::string_view uri);
// The running system's name as the URI rules know it ("linux", "darwin").
std::string_view RunningOS();

// The zero-based position of the first occurrence of symbol on the 1-based
// line of content: the column in bytes when encoding is "utf-8", else in
// UTF-16 code units. Fails with "line %d out of range (file has %d lines)"
// or "symbol %q not found on line %d".
struct LocatedPosition {
  int64_t line = 0;
  int64_t character = 0;
};
Result<LocatedPosition> Locate(std::string_view content, int64_t line, std::string_view symbol,
                               std::string_view encoding);
// The column of the part of a line before a position, in the encoding.
int64_t EncodeChar(std::string_view prefix, std::string_view encoding);

// The locations of a definition or references result: a list of locations,
// a list of location links, or one location; anything else gives none.
std::vector<Location> ParseLocations(std::string_view raw);
// The text of a hover result's contents; empty when there is none.
std::string ParseHover(std::string_view raw);
std::string MarkedToText(std::string_view raw);

// The path of a file relative to the workspace root for display; the
// absolute path when it lies outside.
std::string DisplayPath(std::string_view root, std::string_view path);
// "no <kind> found", or "<n> <kind>(s):" and one "<path>:<line>  <source>"
// line per location, sorted by URI and start line. Each listed file is read
// once per call.
std::string FormatLocations(std::string_view root, std::string_view kind, std::vector<Location> locations);
// "no diagnostics for <path>", or "<n> diagnostic(s) in <path>:" and one
// "<line>:<col> <severity>[ [source]] <message>" line per diagnostic.
std::string FormatDiagnostics(std::string_view display_path, const std::vector<Diagnostic>& diagnostics);

}  // namespace tw::lsp
