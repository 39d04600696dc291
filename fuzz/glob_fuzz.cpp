// Glob patterns: Match agrees with a compiled Pattern; a name escaped
// character by character matches itself; patterns of literals, "*" and "?"
// over ASCII agree with a plain backtracking matcher; "**" matches anything.

#include <vector>

#include "base/glob.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

// The reference for patterns of ASCII literals, "*" (no run of two) and "?":
// ok[i][j] says whether p[i:] matches n[j:].
bool Reference(std::string_view p, std::string_view n) {
  std::vector<std::vector<uint8_t>> ok(p.size() + 1, std::vector<uint8_t>(n.size() + 1, 0));
  ok[p.size()][n.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = n.size() + 1; j-- > 0;) {
      if (p[i] == '*') {
        ok[i][j] = ok[i + 1][j] || (j < n.size() && n[j] != '/' && ok[i][j + 1]);
      } else if (j < n.size()) {
        ok[i][j] = (p[i] == '?' ? n[j] != '/' : p[i] == n[j]) && ok[i + 1][j + 1];
      }
    }
  }
  return ok[0][0] != 0;
}

bool SimplePattern(std::string_view p) {
  if (p.size() > 24) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' || c == ',') return false;
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') return false;
  }
  return true;
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

TW_FUZZ_TARGET(glob) {
  const std::string_view pattern = in.Field();
  const std::string_view name = in.TakeRest();
  Result<glob::Pattern> p = glob::Pattern::Compile(pattern);
  Result<bool> m = glob::Match(pattern, name);
  TW_FUZZ_CHECK_EQ(p.ok(), m.ok(), "Compile and Match disagree on the pattern");
  if (p.ok()) {
    TW_FUZZ_CHECK_EQ(p->text(), std::string(pattern), "the pattern's text");
    const bool matched = p->Match(name);
    if (m.ok()) TW_FUZZ_CHECK_EQ(*m, matched, "Match and Pattern::Match disagree");
    if (SimplePattern(pattern) && Ascii(name) && name.size() <= 64) {
      TW_FUZZ_CHECK_EQ(matched, Reference(pattern, name), "pattern " + Show(pattern) + " name " + Show(name));
    }
  } else {
    TW_FUZZ_CHECK(Is(p.error(), glob::kErrBadPattern), "a refusal that is not kErrBadPattern");
  }

  if (ValidUTF8(name)) {
    std::string escaped;
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x80) escaped += '\\';
      escaped += c;
    }
    Result<bool> self = glob::Match(escaped, name);
    TW_FUZZ_CHECK(self.ok() && *self, "an escaped name does not match itself: " + Show(name));
    Result<bool> all = glob::Match("**", name);
    TW_FUZZ_CHECK(all.ok() && *all, "** does not match " + Show(name));
  }
}

}  // namespace
}  // namespace tw::fuzz
