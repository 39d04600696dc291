/*
 * Translates between what a language server exchanges and what a caller reads: file paths and file
 * URIs, a line and symbol and a protocol position, raw JSON replies and plain text. For a request,
 * PathToURI names the file and Locate finds the position; for a reply, ParseLocations or
 * ParseHover decodes the JSON, and FormatLocations maps each URI back to a path and adds the
 * source line. Positions are zero-based in the protocol structures and one-based in Locate's line
 * argument and in the printed text. Replies that cannot be decoded become empty results, while bad
 * URIs, lines and symbols become errors. Nothing is kept between calls.
 */
#include "lsp/positions.h"

#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "lsp/fileread.h"

namespace tw::lsp {

TW_JSON_DEFINE(Position);
TW_JSON_DEFINE(Range);
TW_JSON_DEFINE(Location);
TW_JSON_DEFINE(Diagnostic);

namespace {

// The second shape a location list can have. ParseLocations reduces it to a Location made of the
// target's URI and range.
struct locationLink {
  std::string target_uri;
  Range target_range;
};
TW_JSON_FIELDS(locationLink, TW_JSON_FIELD(target_uri, "targetUri"), TW_JSON_FIELD(target_range, "targetRange"));

// The contents stay raw because they may be a string, an object or an array; MarkedToText decides
// by the first character.
struct hoverResult {
  json::RawMessage contents;
};
TW_JSON_FIELDS(hoverResult, TW_JSON_FIELD(contents, "contents"));

// Only value is used. The kind is decoded but not acted on, so markdown reaches the caller
// unrendered.
struct markupContent {
  std::string kind;
  std::string value;
};
TW_JSON_FIELDS(markupContent, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(value, "value"));

struct markedString {
  std::string language;
  std::string value;
};
TW_JSON_FIELDS(markedString, TW_JSON_FIELD(language, "language"), TW_JSON_FIELD(value, "value"));

// Slash and colon pass through, which keeps path separators and drive letters intact. '%', '?' and
// '#' do not, since they would change how the URI is parsed.
bool keepUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@-_.~$&+,/:;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" is C3 A9 and gives
// "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (keepUnescaped(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0
// when the byte there does not start one.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // The caller must pass i < s.size(), because the first byte is read unchecked. The later bytes
  // are read only after the length check below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  // C0 and C1 are left out because they could only begin overlong forms. min is the smallest code
  // point that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range and
  // surrogates. cp has been written by then, so callers must go by the returned length.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Severity 1 and all values outside 2 to 4 read as "error", so an unknown severity is never played
// down.
std::string_view SeverityName(int64_t severity) {
  switch (severity) {
    case 2:
      return "warning";
    case 3:
      return "info";
    case 4:
      return "hint";
    default:
      return "error";
  }
}

std::string_view RunningOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string PathToURIForOS(std::string_view path, std::string_view os) {
  if (os != "windows") return "file://" + escapePath(path);
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() > 2 && p[0] == '/' && p[1] == '/') {
    const size_t slash = p.find('/', 2);
    const std::string host = p.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty()) {
      const std::string rest = slash == std::string::npos ? "/" : p.substr(slash);
      return "file://" + escapePath(host) + escapePath(rest);
    }
  }
  if (p.size() >= 2 && p[1] == ':') p = "/" + p;
  return "file://" + escapePath(p);
}

std::string PathToURI(std::string_view path) {
  return PathToURIForOS(path, RunningOS());
}

Result<std::string> URIToPathForOS(std::string_view uri, std::string_view os) {
  Result<url::URL> parsed = url::Parse(uri);
  if (!parsed.ok()) return Errorf("parse URI: %w", parsed.error());
  const url::URL& u = *parsed;
  if (!EqualFoldASCII(u.scheme, "file") || !u.opaque.empty() || u.user || !u.raw_query.empty() || u.force_query ||
      !u.fragment.empty() || !u.raw_fragment.empty() || uri.find('#') != std::string_view::npos) {
    return Error::New("URI is not a local file URI");
  }
  // System calls that take C strings would stop at a NUL and open a different, shorter path.
  if (u.path.find('\0') != std::string::npos) return Error::New("file URI path contains NUL");
  const std::string hostname = u.Hostname();
  if (!u.host.empty() && (hostname.empty() || !u.Port().empty() || u.host.back() == ':')) {
    return Error::New("file URI has an invalid authority");
  }
  std::string path = u.path;
  if (hostname.empty() || EqualFoldASCII(hostname, "localhost")) {
    if (path.empty()) return Error::New("file URI path is empty");
    if (os == "windows") {
      // Undoes the slash added for drives: "/C:/a" becomes "C:/a", then "C:\a".
      if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
      std::replace(path.begin(), path.end(), '/', '\\');
    }
    return path;
  }
  if (os != "windows") return Errorf("remote file URI authority %q is not local on %s", hostname, std::string(os));
  if (path.empty() || path == "/") return Error::New("UNC file URI is missing a share path");
  std::string rest = path[0] == '/' ? path.substr(1) : path;
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return "\\\\" + hostname + "\\" + rest;
}

Result<std::string> URIToPath(std::string_view uri) {
  return URIToPathForOS(uri, RunningOS());
}

// For "utf-8" the offset is the byte length; any other encoding value counts UTF-16 units. "aé😀"
// is 7 in the first case and 1 + 1 + 2 = 4 in the second.
int64_t EncodeChar(std::string_view prefix, std::string_view encoding) {
  if (encoding == "utf-8") return static_cast<int64_t>(prefix.size());
  int64_t units = 0;
  for (size_t i = 0; i < prefix.size();) {
    uint32_t cp = 0;
    const size_t n = decodeRune(prefix, i, cp);
    if (n == 0) {
      // An invalid byte counts as one unit and is stepped over singly, so the loop always
      // advances.
      ++units;
      ++i;
      continue;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

Result<LocatedPosition> Locate(std::string_view content, int64_t line, std::string_view symbol,
                               std::string_view encoding) {
  // Text after the last newline counts as a line even when empty, so "a\n" has two lines and empty
  // content has one. The range check also guarantees that the search for line starts below finds
  // each newline it needs.
  const int64_t lines = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  if (line < 1 || line > lines) {
    return Errorf("line %d out of range (file has %d lines)", static_cast<long long>(line),
                  static_cast<long long>(lines));
  }
  size_t start = 0;
  for (int64_t i = 1; i < line; ++i) start = content.find('\n', start) + 1;
  size_t stop = content.find('\n', start);
  if (stop == std::string_view::npos) stop = content.size();
  std::string_view text = content.substr(start, stop - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const size_t at = text.find(symbol);
  if (at == std::string_view::npos) {
    return Errorf("symbol %q not found on line %d", std::string(symbol), static_cast<long long>(line));
  }
  return LocatedPosition{line - 1, EncodeChar(text.substr(0, at), encoding)};
}

std::vector<Location> ParseLocations(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return {};
  if (text.front() == '[') {
    std::vector<Location> locs;
    // UnmarshalInto's result tests true on failure. Link objects may also decode as Locations
    // whose uri stays empty, so the first entry's uri decides whether the list is decoded again as
    // links.
    if (!json::UnmarshalInto(text, locs) && !locs.empty() && !locs.front().uri.empty()) return locs;
    std::vector<locationLink> links;
    if (json::UnmarshalInto(text, links)) return {};
    std::vector<Location> out;
    for (locationLink& l : links) {
      if (l.target_uri.empty()) continue;
      out.push_back(Location{std::move(l.target_uri), l.target_range});
    }
    return out;
  }
  Location one;
  // A single object is accepted only as a Location; the link form is tried for arrays alone.
  if (json::UnmarshalInto(text, one) || one.uri.empty()) return {};
  return {std::move(one)};
}

std::string MarkedToText(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return {};
  switch (text.front()) {
    case '"': {
      std::string s;
      if (json::UnmarshalInto(text, s)) return {};
      return s;
    }
    case '[': {
      std::vector<json::RawMessage> items;
      if (json::UnmarshalInto(text, items)) return {};
      std::vector<std::string> parts;
      // Each item goes through this function again, so strings and objects can be mixed. Empty
      // parts are dropped to avoid blank lines: ["a", "", {"value": "b"}] gives "a\nb".
      for (const json::RawMessage& item : items) {
        std::string part = MarkedToText(item.str());
        if (!part.empty()) parts.push_back(std::move(part));
      }
      return Join(parts, "\n");
    }
    case '{': {
      markupContent mc;
      if (!json::UnmarshalInto(text, mc) && !mc.value.empty()) return mc.value;
      markedString ms;
      if (json::UnmarshalInto(text, ms)) return {};
      return ms.value;
    }
    default:
      return {};
  }
}

std::string ParseHover(std::string_view raw) {
  hoverResult h;
  if (json::UnmarshalInto(raw, h) || h.contents.empty()) return {};
  return std::string(TrimSpace(MarkedToText(h.contents.str())));
}

// A path outside the root is shown in full: under root "/w", "/w/a/b.py" reads "a/b.py", but
// "/x/c.py" stays as it is.
std::string DisplayPath(std::string_view root, std::string_view path) {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok() || HasPrefix(*rel, "..")) return std::string(path);
  return *rel;
}

namespace {

// The lines of the files one location list names, each file read once.
class sourceLines {
 public:
  // Takes a zero-based index and returns the trimmed line, or "" if the file is unreadable or the
  // index is out of range. A failed read is stored too, so it is not tried again for each
  // location.
  std::string line(const std::string& path, int64_t index) {
    auto it = files_.find(path);
    if (it == files_.end()) {
      file f;
      if (Result<std::string> content = readWholeFile(path); content.ok()) {
        f.text = std::move(*content);
        f.readable = true;
        for (size_t start = 0;;) {
          const size_t nl = f.text.find('\n', start);
          // Offsets are stored rather than views because the file is moved into the map
          // afterwards, and moving a short string relocates its characters. "a\nb" gives (0,1) and
          // (2,1).
          f.lines.emplace_back(start, (nl == std::string::npos ? f.text.size() : nl) - start);
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
      }
      it = files_.emplace(path, std::move(f)).first;
    }
    const file& f = it->second;
    if (!f.readable || index < 0 || static_cast<size_t>(index) >= f.lines.size()) return {};
    const auto [at, len] = f.lines[static_cast<size_t>(index)];
    return std::string(TrimSpace(std::string_view(f.text).substr(at, len)));
  }

 private:
  struct file {
    bool readable = false;
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines;
  };
  std::map<std::string, file> files_;
};

}  // namespace

std::string FormatLocations(std::string_view root, std::string_view kind, std::vector<Location> locations) {
  if (locations.empty()) return "no " + std::string(kind) + " found";
  sourceLines sources;
  // Groups the locations by URI and orders them by start line. Those on the same line keep the
  // server's order because the sort is stable.
  std::stable_sort(locations.begin(), locations.end(), [](const Location& a, const Location& b) {
    if (a.uri != b.uri) return a.uri < b.uri;
    return a.range.start.line < b.range.start.line;
  });
  std::string out = Sprintf("%d %s(s):\n", static_cast<long long>(locations.size()), std::string(kind));
  for (const Location& l : locations) {
    const long long line = static_cast<long long>(l.range.start.line) + 1;
    Result<std::string> path = URIToPath(l.uri);
    // A URI with no local path is printed as received, without a source line, so one odd entry
    // does not lose the rest.
    if (!path.ok()) {
      out += Sprintf("%s:%d", l.uri, line);
    } else {
      out += Sprintf("%s:%d", DisplayPath(root, *path), line);
      const std::string src = sources.line(*path, l.range.start.line);
      if (!src.empty()) out += "  " + src;
    }
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FormatDiagnostics(std::string_view display_path, const std::vector<Diagnostic>& diagnostics) {
  if (diagnostics.empty()) return "no diagnostics for " + std::string(display_path);
  std::string out =
      Sprintf("%d diagnostic(s) in %s:\n", static_cast<long long>(diagnostics.size()), std::string(display_path));
  for (const Diagnostic& d : diagnostics) {
    const std::string source = d.source.empty() ? std::string() : " [" + d.source + "]";
    // Start 4:12 with severity 1 and source "x" prints as "5:13 error [x] ...". The column is the
    // protocol offset plus one, so it counts encoding units rather than visible characters.
    out += Sprintf("%d:%d %s%s %s\n", static_cast<long long>(d.range.start.line) + 1,
                   static_cast<long long>(d.range.start.character) + 1, std::string(SeverityName(d.severity)), source,
                   std::string(TrimSpace(d.message)));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tw::lsp
