/*
 * Turns raw pasted text into what the composer and a sent message need: a fold decision, a
 * numbered label, an expanded form, image sources or an existing file path. The label and the
 * expanded form are written here and read back here by pattern, so the writing and reading sides
 * must change together. For paths, a pasted string is split into sources, each source becomes an
 * ordered list of candidate paths, and callers take the first candidate that suits them. The host
 * name is passed in as text, so the Windows rules can run on any system. The functions keep no
 * state between calls apart from compiled patterns; only the environment and the file system are
 * consulted.
 */
#include "cli/chat/paste.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "control/slash_commands.h"
#include "provider/message.h"
#include "shellparse/shellparse.h"

namespace tw::cli::chat {
namespace {

// Must match what foldedPasteLabel writes, including the middle dot; two further patterns below
// repeat the same shape.
const RE2& labelPattern() {
  static const RE2 re(R"(\[Pasted text #(\d+) · (\d+) lines\])");
  return re;
}

}  // namespace

int pastedLineCount(std::string_view text) {
  if (text.empty()) return 0;
  int n = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++n;
    } else if (text[i] == '\r') {
      ++n;
      // Steps over the LF of a CR LF pair so that the pair counts as one break: "a\r\nb\rc" gives
      // 3 lines.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  // The break that ends the last line starts no line of its own: 500 lines
  // copied with their line breaks are 500 lines.
  if (text.back() == '\n' || text.back() == '\r') --n;
  return std::max(n, 1);
}

bool shouldFoldPastedText(std::string_view text) {
  int cps = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The scan stops at
    // the threshold, so a huge paste is not read to its end.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++cps >= kFoldMinCodePoints) return true;
  }
  return pastedLineCount(text) >= kFoldMinLines;
}

std::string foldedPasteLabel(int64_t id, int lines) {
  return "[Pasted text #" + std::to_string(id) + " · " + std::to_string(lines) + " lines]";
}

std::optional<int> foldedPasteLineCount(std::string_view label) {
  std::string id, count;
  if (!RE2::FullMatch(label, labelPattern(), &id, &count)) return std::nullopt;
  // Nine digits is the longest count that fits an int whatever the digits are, so atoi cannot
  // overflow.
  if (count.size() > 9) return std::nullopt;
  int n = std::atoi(count.c_str());
  if (n <= 0) return std::nullopt;
  return n;
}

std::string expandedPasteForm(std::string_view label, std::string_view text) {
  std::string out;
  // The label appears three times and the fixed pieces add up to 30 bytes, so this reserve covers
  // the whole result in one allocation.
  out.reserve(text.size() + 3 * label.size() + 32);
  out.append(label).append("\n\n--- Begin ").append(label).append(" ---\n");
  out.append(text).append("\n--- End ").append(label).append(" ---");
  return out;
}

// Finds each begin line of the label and extends the body to the first end line that gives it the
// line count named in the label. The count matters because a pasted text may itself contain an end
// line, for instance when an earlier message was copied. Returns nothing when the label is not a
// valid one.
std::vector<std::string> expandedPasteBodies(std::string_view content, std::string_view label) {
  std::vector<std::string> out;
  std::optional<int> lines = foldedPasteLineCount(label);
  if (!lines) return out;
  const std::string begin = "--- Begin " + std::string(label) + " ---";
  const std::string end = "\n--- End " + std::string(label) + " ---";
  size_t pos = 0;
  while (true) {
    size_t b = content.find(begin, pos);
    if (b == std::string_view::npos) break;
    size_t after = b + begin.size();
    // The begin text counts only when a line break follows it directly; otherwise the search goes
    // on behind it.
    if (after >= content.size() || content[after] != '\n') {
      pos = after;
      continue;
    }
    size_t body_start = after + 1;
    size_t search = body_start;
    bool found = false;
    while (true) {
      size_t e = content.find(end, search);
      if (e == std::string_view::npos) break;
      std::string_view body = content.substr(body_start, e - body_start);
      // A wrong count means this end line may belong to the body, so the next end line is tried
      // with the same start.
      if (!body.empty() && pastedLineCount(body) == *lines) {
        out.emplace_back(body);
        pos = e + end.size();
        found = true;
        break;
      }
      search = e + 1;
    }
    // No end line fits this begin line, so the search stops here; bodies found before it are still
    // returned.
    if (!found) break;
  }
  return out;
}

// Repeated labels are returned as often as they occur; callers that need each one once must
// filter. The plain search first spares texts without labels the pattern match.
std::vector<std::string> foldedPasteLabelsIn(std::string_view text) {
  std::vector<std::string> out;
  if (text.find("[Pasted text #") == std::string_view::npos) return out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece whole;
  static const RE2 re(R"((\[Pasted text #\d+ · \d+ lines\]))");
  while (RE2::FindAndConsume(&rest, re, &whole)) out.emplace_back(whole.data(), whole.size());
  return out;
}

// Reads the labels in messages of every role and returns the next free number with the set of
// numbers seen. A history holding #7 and #3 gives 8 and {3, 7}; one without labels gives 1 and an
// empty set.
std::pair<int64_t, std::set<int64_t>> pasteIDStateForHistory(const std::vector<provider::Message>& history) {
  std::set<int64_t> used;
  int64_t largest = 0;
  static const RE2 re(R"(\[Pasted text #(\d+) · \d+ lines\])");
  for (const provider::Message& m : history) {
    if (m.content.find("[Pasted text #") == std::string::npos) continue;
    re2::StringPiece rest(m.content.data(), m.content.size());
    std::string id;
    while (RE2::FindAndConsume(&rest, re, &id)) {
      // Any 18-digit number fits an int64_t, so strtoll stays in range; longer ones are ignored.
      if (id.size() > 18) continue;
      int64_t n = std::strtoll(id.c_str(), nullptr, 10);
      if (n <= 0) continue;
      used.insert(n);
      largest = std::max(largest, n);
    }
  }
  int64_t next = largest < std::numeric_limits<int64_t>::max() ? largest + 1 : largest;
  return {std::max<int64_t>(1, next), used};
}

// ---- images and paths

bool isDataImage(std::string_view text) {
  return HasPrefix(ToLowerASCII(TrimSpace(text)), "data:image/");
}

// Looks at the extension of the last path part only, in any letter case. "a.png/readme" is no
// image path, because the dot belongs to the folder.
bool looksLikeImagePath(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ToLowerASCII(last.substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// Judges by text alone: one candidate with an image extension is enough, and the file need not
// exist.
bool looksLikeImageSource(std::string_view value, bool shellDecoded, std::string_view host) {
  if (isDataImage(value)) return true;
  for (const std::string& c : pastedPathCandidates(value, host, shellDecoded)) {
    if (looksLikeImagePath(c)) return true;
  }
  return false;
}

// Splits at unescaped, unquoted blanks but keeps the quotes and backslashes in the tokens, because
// pastedPathCandidates decodes them later.
std::vector<std::string> splitPastePathTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool escape = false;
  char quote = 0;
  auto end = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next token starts.
    cur.clear();
  };
  for (char c : text) {
    if (escape) {
      cur += c;
      escape = false;
    } else if (quote != 0) {
      cur += c;
      // Inside quotes a backslash is an ordinary character, and only the same quote character
      // closes the token's quoting.
      if (c == quote) quote = 0;
    } else if ((c == '\'' || c == '"') && cur.empty()) {
      cur += c;
      quote = c;
    } else if (c == '\\') {
      cur += c;
      escape = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      end();
    } else {
      cur += c;
    }
  }
  end();
  return out;
}

std::vector<std::string> nonEmptyPasteLines(std::string_view text) {
  std::string t = ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> out;
  for (const std::string& line : Split(t, "\n")) {
    std::string_view l = TrimSpace(line);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// Tries the readings in order: one data URL, Markdown image links, one source per line,
// blank-separated tokens, then shell words. Apart from links, every part must look like an image,
// so "look at a.png" yields none and stays text.
std::optional<std::vector<pastedImageSource>> pastedImageSourcesForOS(std::string_view text, std::string_view host) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (isDataImage(t)) return std::vector<pastedImageSource>{{std::string(t), false}};
  {
    static const RE2 link(R"(!\[[^\]]*\]\(([^)]+)\))");
    std::vector<pastedImageSource> targets;
    re2::StringPiece rest(t.data(), t.size());
    std::string target;
    while (RE2::FindAndConsume(&rest, link, &target)) targets.push_back({target, false});
    if (!targets.empty()) {
      std::string left(t);
      RE2::GlobalReplace(&left, link, "");
      // Links count only when nothing but blanks remains without them. Their targets are not
      // checked here, so a web address can come back as a source.
      if (TrimSpace(left).empty()) return targets;
    }
  }
  // True for an empty list, which is why the callers below check the size as well.
  auto all = [&](const std::vector<std::string>& values, bool decoded) {
    for (const std::string& v : values) {
      if (!looksLikeImageSource(v, decoded, host)) return false;
    }
    return true;
  };
  auto wrap = [](const std::vector<std::string>& values, bool decoded) {
    std::vector<pastedImageSource> out;
    for (const std::string& v : values) out.push_back({v, decoded});
    return out;
  };
  if (std::vector<std::string> lines = nonEmptyPasteLines(t); !lines.empty() && all(lines, false)) {
    return wrap(lines, false);
  }
  if (std::vector<std::string> tokens = splitPastePathTokens(t); tokens.size() >= 2 && all(tokens, false)) {
    return wrap(tokens, false);
  }
  // Shell parsing handles quotes inside words. Its fields are already decoded, and the true flag
  // keeps backslashes from being removed a second time.
  shellparse::StaticFieldsResult sf = shellparse::StaticFields(t);
  if (sf.message.empty() && sf.fields.size() >= 2 && all(sf.fields, true)) return wrap(sf.fields, true);
  return std::nullopt;
}

// Each backslash is dropped and the character after it is taken literally; a lone backslash at the
// end is kept.
std::string unescapeShellPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
      continue;
    }
    out += text[i];
  }
  return out;
}

// A backslash on Windows may separate folders or escape a character. Before a letter, digit, '-',
// '.', '_' or non-ASCII byte it is kept as a separator; before anything else, such as a space, it
// is dropped. The leading pair of a network path is copied first, since the loop would reduce it
// to one.
std::string unescapeWindowsShellPath(std::string_view text) {
  std::string out;
  size_t i = 0;
  if (HasPrefix(text, "\\\\")) {
    out = "\\\\";
    i = 2;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      bool separator = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '-' ||
                       n == '.' || n == '_' || n >= 0x80;
      if (separator) {
        out += c;
      } else {
        out += text[++i];
      }
      continue;
    }
    out += c;
  }
  return out;
}

// Rewrites "/c:/x", "/c/x", "/mnt/c/x" and "/cygdrive/c/x" to "C:/x". A slash must follow the
// drive letter, so "/mnt/c" alone comes back unchanged.
std::string normalizeWindowsPOSIXPath(std::string_view p) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto drive = [](char c, std::string_view rest) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c)))) + ":" + std::string(rest);
  };
  if (p.size() >= 4 && p[0] == '/' && letter(p[1]) && p[2] == ':' && p[3] == '/') return drive(p[1], p.substr(3));
  if (p.size() >= 3 && p[0] == '/' && letter(p[1]) && p[2] == '/') return drive(p[1], p.substr(2));
  // Ten characters are the length of "/cygdrive/", the longer of the two prefixes compared.
  std::string lower = ToLowerASCII(p.substr(0, std::min<size_t>(p.size(), 10)));
  if (p.size() >= 7 && HasPrefix(lower, "/mnt/") && letter(p[5]) && p[6] == '/') return drive(p[5], p.substr(6));
  if (p.size() >= 12 && HasPrefix(lower, "/cygdrive/") && letter(p[10]) && p[11] == '/') {
    return drive(p[10], p.substr(11));
  }
  return std::string(p);
}

std::optional<std::string> normalizePastedPathCandidate(std::string_view candidate, std::string_view host) {
  if (candidate.empty()) return std::nullopt;
  const bool windows = host == "windows";
  std::string lower = ToLowerASCII(candidate.substr(0, std::min<size_t>(candidate.size(), 8)));
  if (HasPrefix(lower, "http://") || HasPrefix(lower, "https://")) return std::nullopt;
  std::string p(candidate);
  if (HasPrefix(lower, "file://")) {
    auto u = url::Parse(candidate);
    if (!u.ok() || u->path.empty()) return std::nullopt;
    p = u->path;
    if (windows && !u->host.empty()) p = "//" + u->host + u->path;
  }
  if (HasPrefix(p, "~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') p = std::string(home) + "/" + p.substr(2);
  }
  // Only the non-Windows branch cleans the path, turning "a//b/./c.png" into "a/b/c.png".
  if (!windows) return CleanPath(p);
  std::string w = normalizeWindowsPOSIXPath(p);
  if (w.empty()) return std::nullopt;
  return w;
}

// Lists the possible readings of one pasted path, most literal first on Windows. Unquoted text
// with an unescaped blank is several words and gives no candidate.
std::vector<std::string> pastedPathCandidates(std::string_view text, std::string_view host, bool shellDecoded) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::vector<std::string> raw;
  if (t.empty()) return raw;
  const bool windows = host == "windows";
  if (shellDecoded) {
    raw.emplace_back(t);
  } else {
    const bool quoted = t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
    bool blank = false;
    // Skips the character after each backslash, so an escaped blank does not count as a word
    // break.
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
        continue;
      }
      if (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n') {
        blank = true;
        break;
      }
    }
    std::string_view inside = quoted ? t.substr(1, t.size() - 2) : std::string_view();
    if (windows) {
      if (quoted) {
        raw.emplace_back(inside);
      } else if (!blank) {
        raw.emplace_back(t);
      }
    }
    shellparse::StaticFieldsResult sf = shellparse::StaticFields(t);
    if (sf.message.empty() && sf.fields.size() == 1) raw.push_back(sf.fields[0]);
    if (windows) {
      if (!quoted && !blank && t.find('\\') != std::string_view::npos) raw.push_back(unescapeWindowsShellPath(t));
    } else if (quoted) {
      raw.emplace_back(inside);
    } else if (!blank) {
      raw.push_back(unescapeShellPath(t));
    }
  }
  std::vector<std::string> out;
  for (const std::string& c : raw) {
    std::optional<std::string> n = normalizePastedPathCandidate(c, host);
    if (!n) continue;
    // Duplicates are dropped and the order is kept, because callers use the first candidate that
    // works.
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  return out;
}

bool pastedPathExists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> pastedFileRef(std::string_view text, std::string_view host) {
  std::optional<std::string> path = resolveExistingPastedPath(text, host, false, pastedPathExists);
  // A bare name stays text even if such a file exists, so pasting an ordinary word does not become
  // a reference.
  if (!path || path->find_first_of("/\\") == std::string::npos) return std::nullopt;
  return "@" + control::EscapeRefPath(*path);
}

std::string_view hostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace tw::cli::chat
