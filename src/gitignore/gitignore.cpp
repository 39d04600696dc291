/*
 * Decides whether a path is ignored by a list of gitignore lines. parseLine turns each line into a
 * rule, or into nothing for blanks and comments, and Compile keeps the rules in line order. Match
 * tidies the path, then asks Impl::decide about each parent directory from the top down and at
 * last about the path itself. decide tries the rules from the last to the first through
 * ruleMatches, which compares plain text where it can and otherwise calls the recursive matcher
 * doWild. WildMatch gives direct access to doWild, and CheckProperties tests the whole chain on
 * arbitrary input.
 */
#include "gitignore/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace tw::gitignore {
namespace {

// Results of doWild. After kNoMatch an enclosing star may try again further on in the text.
// kAbortAll ends the search, because the text ran out or a bracket is malformed. kAbortToStarStar
// says that a single star was stopped by a slash, so only an enclosing "**" that spans directories
// may go on.
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool isGlobSpecial(unsigned char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// The named classes of a bracket expression, as git reads them: ASCII only,
// whatever the locale, and "space" without vertical tab and form feed.
// Unknown names give nullopt: the expression is malformed.
std::optional<bool> classMatches(std::string_view name, unsigned char c) {
  const bool ascii = c < 0x80;
  if (name == "alnum") return ascii && std::isalnum(c) != 0;
  if (name == "alpha") return ascii && std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return ascii && std::iscntrl(c) != 0;
  if (name == "digit") return ascii && std::isdigit(c) != 0;
  if (name == "graph") return ascii && std::isgraph(c) != 0;
  if (name == "lower") return ascii && std::islower(c) != 0;
  if (name == "print") return ascii && std::isprint(c) != 0;
  if (name == "punct") return ascii && std::ispunct(c) != 0;
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return ascii && std::isupper(c) != 0;
  if (name == "xdigit") return ascii && std::isxdigit(c) != 0;
  return std::nullopt;
}

// git's dowild with WM_PATHNAME; both texts are NUL-terminated.
int doWild(const unsigned char* p, const unsigned char* text) {
  // The start is kept to see whether a "**" stands at the very beginning. In a recursive call it
  // is the start of the remaining pattern.
  const unsigned char* pattern = p;
  unsigned char p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    unsigned char t_ch = *text;
    // With the text used up only a star can still match, as it may stand for nothing.
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The escaped character is compared as text, so "\*" matches just "*"; a backslash at the
        // end of the pattern matches nothing.
        p_ch = *++p;
        if (p_ch == '\0') return kNoMatch;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          // p is on the second star here, so p - 2 is the place before the first one.
          const unsigned char* prev_p = p - 2;
          while (*++p == '*') {
          }
          // Two or more stars span directories only as a whole path component, bounded by the
          // start or "/" before and by the end or "/" after. In "a**b" they act like a single
          // star.
          if ((prev_p < pattern || *prev_p == '/') && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            if (p[0] == '/' && doWild(p + 1, text) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = false;
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/') != nullptr) return kNoMatch;
          return kMatch;
        }
        // A single star before "/" must take exactly the rest of this component, so the text jumps
        // to its next slash without trying each position.
        if (!match_slash && *p == '/') {
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (slash == nullptr) return kNoMatch;
          text = reinterpret_cast<const unsigned char*>(slash);
          break;  // the slash is consumed by the loop
        }
        // Tries the rest of the pattern at each text position in turn, so the star takes one more
        // character per round.
        for (;;) {
          if (t_ch == '\0') break;
          // When the next pattern character is plain, positions that hold another character cannot
          // match and are skipped without recursion: for "*.c" and "main.c" the first attempt is
          // at ".c".
          if (!isGlobSpecial(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          const int matched = doWild(p, text);
          // A definite result is passed up. Only a star that spans slashes goes on after
          // kAbortToStarStar; a single star standing at a slash has to give up itself.
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        // "^" negates a bracket just as "!" does.
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        unsigned char prev_ch = 0;
        bool matched = false;
        // The test for "]" comes after the first round, so a "]" directly after the opening is a
        // member: "[]a]" matches "]" or "a".
        do {
          if (p_ch == '\0') return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (p_ch == '\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            // A "-" makes a range only between two members; in "[-a]" and "[a-]" it is a plain
            // character.
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (p_ch == '\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            // Clearing p_ch also clears prev_ch, so the end of a range cannot begin another:
            // "[a-c-e]" holds a, b, c, "-" and e.
            p_ch = 0;
          } else if (p_ch == '[' && p[1] == ':') {
            const unsigned char* s = p + 2;
            const unsigned char* e = s;
            while (*e != '\0' && *e != ']') e++;
            if (*e == '\0') return kAbortAll;
            // Without the closing colon p stays on the "[", and what follows is read as ordinary
            // members: "[[:a]" holds "[", ":" and "a".
            if (e == s || e[-1] != ':') {
              // Not a class: a literal "[".
              if (t_ch == '[') matched = true;
            } else {
              const std::string_view name(reinterpret_cast<const char*>(s), static_cast<size_t>(e - 1 - s));
              const std::optional<bool> in_class = classMatches(name, t_ch);
              // A malformed class ("[[:foo:]]") makes the whole pattern match
              // nothing, negated or not.
              if (!in_class) return kAbortAll;
              if (*in_class) matched = true;
              // Moves to the "]" that closes the class name; the step below then goes past it, so
              // it does not end the outer bracket.
              p = e;
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = *++p;
        } while (p_ch != ']');
        // A bracket never matches a slash, not even a negated one such as "[!a]".
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  // Left-over text is kNoMatch and not an abort, since an enclosing star may still fit the pattern
  // further on.
  return *text != '\0' ? kNoMatch : kMatch;
}

// One parsed line. literal and ends_with mark patterns that ruleMatches can decide by comparing
// text, without doWild.
struct rule {
  std::string pattern;  // without "!", the trailing "/" and (anchored) a leading "/"
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;   // matched against the whole path, else the base name
  bool literal = false;    // no metacharacter: compared as text
  bool ends_with = false;  // "*" followed by a literal without metacharacters
};

// The backslash counts as well, so an escaped pattern goes to doWild, which is where escapes are
// resolved.
bool hasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Parses one line; nullopt means that it gives no rule. The order of the steps matters: "#" is
// tested before "!" is removed, so "!#x" re-includes a file named "#x".
std::optional<rule> parseLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Trailing blanks go unless escaped by a backslash.
  while (!line.empty() && line.back() == ' ') {
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.pop_back();
  }
  if (line.empty() || line[0] == '#') return std::nullopt;
  rule r;
  if (line[0] == '!') {
    r.negated = true;
    line.erase(0, 1);
  }
  // Only the last "/" marks a directory; what stays ("c/" of "c//") is part
  // of the pattern, which then matches no path, as in git.
  if (!line.empty() && line.back() == '/') {
    r.dir_only = true;
    line.pop_back();
  }
  if (line.empty()) return std::nullopt;
  // Must run after the trailing slash is removed and before the leading one is: "build/" then
  // matches at any depth, while "/build" and "a/b" are tied to the top.
  r.anchored = line.find('/') != std::string::npos;
  if (!line.empty() && line[0] == '/') line.erase(0, 1);
  if (line.empty()) return std::nullopt;
  r.literal = !hasMeta(line);
  // Covers lines like "*.o". Only base names are compared this way, and they hold no slash that
  // the star would have to stop at.
  r.ends_with = !r.anchored && line.size() > 1 && line[0] == '*' && !hasMeta(std::string_view(line).substr(1));
  r.pattern = std::move(line);
  return r;
}

bool ruleMatches(const rule& r, std::string_view path, std::string_view base, bool is_dir) {
  if (r.dir_only && !is_dir) return false;
  const std::string_view subject = r.anchored ? path : base;
  if (r.literal) return subject == r.pattern;
  if (r.ends_with) {
    const std::string_view tail = std::string_view(r.pattern).substr(1);
    return subject.size() >= tail.size() && subject.substr(subject.size() - tail.size()) == tail;
  }
  size_t start = 0;
  if (r.anchored) {
    // As git does, an anchored pattern's literal head is compared as text and
    // only the rest goes to the wildcard matcher, which then takes that rest
    // as a whole pattern: a "**" right after the head spans directories
    // ("/a**" matches "ab/c").
    start = std::min(r.pattern.find_first_of("*?[\\"), r.pattern.size());
    // A subject shorter than the head gives a shorter piece here and so compares unequal.
    if (subject.substr(0, start) != std::string_view(r.pattern).substr(0, start)) return false;
  }
  // doWild needs a terminating NUL, which a view into the path does not have.
  const std::string s(subject.substr(std::min(start, subject.size())));
  return doWild(reinterpret_cast<const unsigned char*>(r.pattern.c_str() + start),
                reinterpret_cast<const unsigned char*>(s.c_str())) == kMatch;
}

}  // namespace

// The rules are filled in by Compile and not changed afterwards, so copies of a Matcher can share
// one Impl.
struct Matcher::Impl {
  std::vector<rule> rules;

  // -1 not matched, 0 matched negated, 1 ignored.
  int decide(std::string_view path, bool is_dir) const {
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last matching line decides: with "*.o" and then "!keep.o", "keep.o" gives 0 and "main.o"
    // gives 1.
    for (size_t i = rules.size(); i-- > 0;) {
      if (ruleMatches(rules[i], path, base, is_dir)) return rules[i].negated ? 0 : 1;
    }
    return -1;
  }
};

// An empty Impl instead of a null pointer lets size and Match work on a default Matcher, which
// ignores nothing.
Matcher::Matcher() : impl_(std::make_shared<Impl>()) {}
Matcher::~Matcher() = default;
Matcher::Matcher(const Matcher&) = default;
Matcher& Matcher::operator=(const Matcher&) = default;
// Moving takes the Impl away, so a moved-from Matcher must be assigned again before size or Match
// is called.
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

// Lines without a rule are dropped, so size may be smaller than the number of lines.
Matcher Matcher::Compile(const std::vector<std::string>& lines) {
  auto impl = std::make_shared<Impl>();
  for (const std::string& line : lines) {
    if (auto r = parseLine(line)) impl->rules.push_back(std::move(*r));
  }
  Matcher m;
  m.impl_ = std::move(impl);
  return m;
}

Matcher Matcher::CompileText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // i also takes the value text.size(), which closes a last line without a newline. After a final
  // newline this adds an empty line, which parseLine drops.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return Compile(lines);
}

size_t Matcher::size() const {
  return impl_->rules.size();
}

// A trailing slash is the caller's way to say directory: "build/" is matched as "build" with
// is_dir set.
bool Matcher::Match(std::string_view path) const {
  bool is_dir = false;
  while (!path.empty() && path.back() == '/') {
    is_dir = true;
    path.remove_suffix(1);
  }
  return Match(path, is_dir);
}

bool Matcher::Match(std::string_view path, bool is_dir) const {
  // Repeats because one prefix may uncover another: ".//./a" becomes "/./a", then "./a", then "a".
  for (;;) {
    if (path.substr(0, 2) == "./") {
      path.remove_prefix(2);
    } else if (!path.empty() && path[0] == '/') {
      path.remove_prefix(1);
    } else {
      break;
    }
  }
  while (!path.empty() && path.back() == '/') {
    is_dir = true;
    path.remove_suffix(1);
  }
  if (path.empty() || impl_->rules.empty()) return false;
  // As in git, a path inside an ignored directory stays ignored.
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    // For "a/b/c" this asks about "a" and then "a/b". Only 1 ends the search, so a re-included
    // directory leaves the decision to the deeper levels.
    if (impl_->decide(path.substr(0, i), true) == 1) return true;
  }
  return impl_->decide(path, is_dir) == 1;
}

bool WildMatch(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  return doWild(reinterpret_cast<const unsigned char*>(p.c_str()), reinterpret_cast<const unsigned char*>(t.c_str())) ==
         kMatch;
}

// Returns the empty string when the properties hold, else a description of the first one that
// fails.
std::string CheckProperties(std::string_view data) {
  // The first part (up to a NUL) holds ignore lines, the rest paths.
  const size_t nul = data.find('\0');
  const std::string_view rules = data.substr(0, nul);
  const std::string_view paths = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  const Matcher m = Matcher::CompileText(rules);
  std::vector<std::string_view> list;
  size_t start = 0;
  for (size_t i = 0; i <= paths.size(); ++i) {
    if (i == paths.size() || paths[i] == '\n') {
      list.push_back(paths.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view p : list) {
    if (p.find('\0') != std::string_view::npos) continue;
    const bool a = m.Match(p);
    if (a != m.Match(p)) return "matching is not deterministic for " + std::string(p);
    std::string_view clean = p;
    while (!clean.empty() && (clean.front() == '/' || clean.back() == '/')) {
      if (clean.front() == '/') clean.remove_prefix(1);
      if (!clean.empty() && clean.back() == '/') clean.remove_suffix(1);
    }
    // The checks below use the path as an ignore line, so names with pattern syntax, blanks or
    // unusual dots and slashes are left out; parseLine or Match could read them differently.
    if (clean.empty() || clean.find_first_of("*?[\\!# \r\t") != std::string_view::npos ||
        clean.find("./") != std::string_view::npos || clean.find("//") != std::string_view::npos ||
        clean.front() == '.') {
      continue;
    }
    const std::string line = "/" + std::string(clean);
    if (!Matcher::Compile({line}).Match(clean)) return "literal line does not match its path " + std::string(clean);
    // decide meets the negated line first, as it comes last, and returns 0, so Match must be
    // false.
    if (clean.find('/') == std::string_view::npos && Matcher::Compile({line, "!" + line}).Match(clean)) {
      return "negation does not re-include " + std::string(clean);
    }
  }
  return "";
}

}  // namespace tw::gitignore
