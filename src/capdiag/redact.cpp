// Display paths and the redaction of error texts and command lines. Own byte
// scanners, no regular expressions: the texts come from outside.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "capdiag/capdiag.h"

#include <optional>
#include "config/paths.h"
#include "secrets/redact.h"

namespace tw::capdiag {

namespace {

// Counted in bytes, before the ellipsis: a cut text holds at most 400 bytes plus the three of "…".
constexpr size_t kMaxErrBytes = 400;

// Works on the text of the path alone and resolves no links. When the working directory cannot be
// read, the clean relative path comes back, so callers cannot count on an absolute result.
std::string absolutePath(std::string_view p) {
  std::string clean = CleanPath(p);
  if (IsAbs(clean)) return clean;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return clean;
  return CleanPath(JoinPath(cwd.string(), clean));
}

// "" when a is not p or below it; "." when equal; else the relative path.
std::string relativeWithin(std::string_view base, std::string_view a) {
  if (base.empty()) return "";
  // Both clean and absolute (as display paths are told): within is a prefix
  // of whole names, told without the general relative path.
  if (IsAbs(base) && IsAbs(a)) {
    if (a == base) return ".";
    // "/" already ends in the separator, so the test below would look one byte too far: for "/etc"
    // it would find 'e' where it wants a slash.
    if (base == "/") return std::string(a.substr(1));
    // The byte after the prefix must be a slash: base "/a/b" turns "/a/b/c" into "c" but refuses
    // "/a/bc".
    if (a.size() > base.size() && HasPrefix(a, base) && a[base.size()] == '/') {
      return std::string(a.substr(base.size() + 1));
    }
    return "";
  }
  Result<std::string> rel = RelPath(base, a);
  if (!rel.ok()) return "";
  // Tested as a whole name, so that a file called "..x" inside base still counts as within.
  if (*rel == ".." || HasPrefix(*rel, "../")) return "";
  return *rel;
}

std::string under(std::string_view label, const std::string& rel) {
  if (rel == ".") return std::string(label);
  return std::string(label) + "/" + rel;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The length of the longest prefix of s of at most n bytes that ends at a
// UTF-8 character boundary.
size_t utf8Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  // s is longer than n here, so s[cut] can be read. With the bytes 61 C3 A9 62 and n = 2, s[2] is
  // A9, a continuation byte; cut steps back to 1, where C3 starts a character, and only "a" is
  // kept.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// A colon is not an end, so "/a/b.c:12" stays one piece and a drive letter keeps its path.
bool isPathEnd(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case ',':
    case ';':
    case ')':
    case ']':
      return true;
    default:
      return false;
  }
}

bool isASCIILetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

namespace {

// The three folders a display path is told against, made absolute and clean
// once for every path of a text.
struct displayRoots {
  std::string workspace, data_home, home;
};

// An empty root or data_home leaves its folder empty, which displayPathUnder skips; an empty home
// falls back to the user's home directory.
displayRoots displayRootsOf(std::string_view root, std::string_view home, std::string_view data_home) {
  displayRoots r;
  if (!root.empty()) r.workspace = IsAbs(root) ? CleanPath(root) : absolutePath(root);
  if (std::string_view d = TrimSpace(data_home); !d.empty()) r.data_home = absolutePath(d);
  std::string h(home);
  if (h.empty()) h = config::userHomeDir();
  if (!h.empty()) r.home = CleanPath(h);
  return r;
}

// The first folder that holds the path wins, so the order matters. With home /h/u and workspace
// /h/u/w, the path /h/u/w/a.c becomes "<workspace>/a.c" and not "~/w/a.c"; /h/u/x becomes "~/x",
// and /opt/t/x becomes "<external>/x".
std::string displayPathUnder(std::string_view p_in, const displayRoots& roots) {
  const std::string_view p = TrimSpace(p_in);
  if (p.empty()) return "";
  // These are labels, not files; absolutePath would join them to the working directory.
  if (p.size() >= 8 && HasPrefix(p, "(builtin")) return std::string(p);
  const std::string a = absolutePath(p);
  if (!roots.workspace.empty()) {
    if (std::string rel = relativeWithin(roots.workspace, a); !rel.empty()) return under("<workspace>", rel);
  }
  if (!roots.data_home.empty()) {
    if (std::string rel = relativeWithin(roots.data_home, a); !rel.empty()) return under("<tarnwick-home>", rel);
  }
  if (!roots.home.empty()) {
    if (std::string rel = relativeWithin(roots.home, a); !rel.empty()) return under("~", rel);
  }
  const std::string last = Base(a);
  if (last.empty() || last == "." || last == "/") return "<external>";
  return "<external>/" + last;
}

}  // namespace

std::string displayPath(std::string_view p_in, std::string_view root, std::string_view home,
                        std::string_view data_home) {
  // Asked before the roots are built, so a blank path costs no lookup of the home or working
  // directory.
  if (TrimSpace(p_in).empty()) return "";
  return displayPathUnder(p_in, displayRootsOf(root, home, data_home));
}

// Keeps each key and replaces what follows it up to a blank, ';' or ','. With key "PATH=",
// "PATH=/a:/b; x" becomes "PATH=<redacted>; x". The match minds case, which is why the caller runs
// it once per spelling.
std::string redactKeyValue(std::string_view text, std::string_view key) {
  // An empty key would be found at every position, and once i stood on a separator the loop would
  // never move on.
  if (key.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(key, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at + key.size() - i));
    out += "<redacted>";
    const size_t from = at + key.size();
    const size_t end = text.find_first_of(" \t\n\r;,", from);
    if (end == std::string_view::npos) return out;
    // Goes on at the separator, not behind it, so that it is copied with the next piece.
    i = end;
  }
  return out;
}

// Finds the word in any case but writes it one way: "BEARER abc, x" becomes "Bearer <redacted>,
// x". A quote also ends the token, so quoted text keeps its closing quote.
std::string redactBearer(std::string_view text) {
  constexpr std::string_view kWord = "bearer ";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::string_view::npos;
    for (size_t j = i; j + kWord.size() <= text.size(); ++j) {
      // Setting bit 0x20 folds 'B' to 'b', a cheap test that spares most positions the comparison
      // of the whole word.
      if ((text[j] | 0x20) == 'b' && EqualFoldASCII(text.substr(j, kWord.size()), kWord)) {
        at = j;
        break;
      }
    }
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    out += "Bearer <redacted>";
    const size_t end = text.find_first_of(" \t\n\r;,\"'", at + kWord.size());
    if (end == std::string_view::npos) return out;
    i = end;
  }
  return out;
}

namespace {

// The paths of text told as display paths, until the result holds more than
// limit bytes: what follows would be cut off anyway.
std::string redactAbsolutePathsUpTo(std::string_view text, std::string_view root, std::string_view home,
                                    std::string_view data_home, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit + 1));
  // Built at the first path found, so a text without paths needs no lookup of folders.
  std::optional<displayRoots> roots;
  size_t i = 0;
  auto starts = [&](size_t at) {
    const char c = text[at];
    return c == '/' || (isASCIILetter(c) && at + 2 < text.size() && text[at + 1] == ':' &&
                        (text[at + 2] == '\\' || text[at + 2] == '/'));
  };
  // The limit is tested between pieces, so the result may run past it by one whole piece. A size
  // above limit tells the caller that it has to cut.
  while (i < text.size() && out.size() <= limit) {
    if (!starts(i)) {
      size_t next = i + 1;
      while (next < text.size() && !starts(next)) ++next;
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isPathEnd(text[end])) ++end;
    const std::string_view path = text.substr(i, end - i);
    if (path.size() >= 2 && path.find_first_of("/\\") != std::string_view::npos) {
      if (!roots) roots = displayRootsOf(root, home, data_home);
      out += displayPathUnder(path, *roots);
    } else {
      out.append(path);
    }
    // A byte that starts a path is never a path end, so end lies beyond i and every round moves
    // forward.
    i = end;
  }
  return out;
}

}  // namespace

std::string redactAbsolutePaths(std::string_view text, std::string_view root, std::string_view home,
                                std::string_view data_home) {
  // One below npos, because limit + 1 in the reservation would otherwise wrap to zero.
  return redactAbsolutePathsUpTo(text, root, home, data_home, std::string::npos - 1);
}

std::string sanitizeErrTextWithPaths(std::string_view text_in, std::string_view root, std::string_view home,
                                     std::string_view data_home) {
  const std::string_view trimmed = TrimSpace(text_in);
  if (trimmed.empty()) return "";
  std::string text;
  text.reserve(trimmed.size());
  // Each run of blanks becomes one space, so an error of many lines ends up on a single line.
  for (size_t i = 0; i < trimmed.size();) {
    if (isBlank(trimmed[i])) {
      while (i < trimmed.size() && isBlank(trimmed[i])) ++i;
      text += ' ';
      continue;
    }
    size_t run = i + 1;
    while (run < trimmed.size() && !isBlank(trimmed[run])) ++run;
    text.append(trimmed.substr(i, run - i));
    i = run;
  }
  size_t q = 0;
  while (q < text.size() && text[q] != '?' && text[q] != '#') ++q;
  if (q < text.size()) {
    const std::string_view before = std::string_view(text).substr(0, q);
    if (Contains(before, "://") || ContainsFold(before, "http")) text.resize(q);
  }
  text = redactKeyValue(text, "PATH=");
  text = redactKeyValue(text, "path=");
  text = secrets::Redact(text);
  text = redactBearer(text);
  // The whole text is masked before anything is cut, so that no secret
  // reaches past the cut unmasked; the display paths, last, only as far as
  // the cut.
  text = redactAbsolutePathsUpTo(text, root, home, data_home, kMaxErrBytes);
  if (text.size() > kMaxErrBytes) {
    text.resize(utf8Cut(text, kMaxErrBytes));
    text += "…";
  }
  return text;
}

// With no root or data home given, only the user's home is told apart; other paths shrink to
// "<external>/" and their last name.
std::string sanitizeErrText(std::string_view text) {
  return sanitizeErrTextWithPaths(text, "", "", "");
}

std::string sanitizeErr(const Error& err) {
  if (!err) return "";
  return sanitizeErrText(err.Message());
}

// Only the first word is shown; the arguments are dropped whole instead of being masked one by
// one.
std::string redactCommandDisplay(std::string_view command, std::string_view root, std::string_view home,
                                 std::string_view data_home) {
  const std::vector<std::string> words = Fields(command);
  if (words.empty()) return "";
  return displayPath(words[0], root, home, data_home);
}

}  // namespace tw::capdiag
