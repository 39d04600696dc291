#pragma once

// Glob patterns over slash-separated paths.
//
//   *        any run of characters other than "/" (possibly empty)
//   ?        one character other than "/"
//   [a-z0]   one character of a class; "[^...]" or "[!...]" negates it;
//            "\" escapes inside; a class never matches "/"
//   {a,b/c}  any one of the comma-separated alternatives (which may nest and
//            may contain "/")
//   \x       the character x itself
//   **       as a whole path element: zero or more whole elements, so
//            "a/**/b" matches "a/b" and "a/x/y/b", "**/*.go" matches "x.go"
//            and "d/x.go", "a/**" matches "a" and everything below it.
//            Anywhere else "**" is the same as "*".
//
// Characters are UTF-8 code points. Matching compiles the pattern into a
// small automaton and runs it in one pass over the name, so its cost is
// bounded by pattern length times name length whatever the pattern.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::glob {

// "syntax error in pattern": an unclosed "[" or "{", an empty or malformed
// class, a trailing "\" or invalid UTF-8 in the pattern.
extern const Error kErrBadPattern;

// A compiled pattern. Cheap to copy; Match may be called from many threads.
class Pattern {
 public:
  static Result<Pattern> Compile(std::string_view pattern);

  // True when the pattern matches the whole of name. The name is not
  // cleaned: callers normalise "./a//b" themselves when they want to.
  bool Match(std::string_view name) const;
  const std::string& text() const;

  struct Program;

 private:
  explicit Pattern(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

// Compiles pattern and matches name; fails with kErrBadPattern on a bad
// pattern whatever the name.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace tw::glob
