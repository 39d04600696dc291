#pragma once

// Git's ignore-pattern rules: a Matcher compiled once from the lines of
// ignore files tells whether a slash-separated path relative to the
// repository root is ignored. The rules are git's own: blank lines and
// lines beginning with "#" are skipped, trailing blanks are dropped unless
// escaped, "!" re-includes, "\" escapes a leading "!" or "#", a trailing "/"
// restricts a line to directories, a "/" at the start or in the middle
// anchors the line to the root (otherwise it matches the base name at any
// depth), "*" and "?" and "[...]" stay within one path element, "**" as a
// whole element spans any number of them, and the last matching line
// decides. As in git, nothing below an ignored directory can be re-included.
//
// A compiled Matcher is immutable and safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::gitignore {

class Matcher {
 public:
  // Compiles the lines (each without its line feed; a trailing "\r" is
  // dropped). Never fails: a malformed line simply matches nothing.
  static Matcher Compile(const std::vector<std::string>& lines);
  // Splits text at "\n" and compiles the lines.
  static Matcher CompileText(std::string_view text);

  Matcher();
  ~Matcher();
  Matcher(const Matcher&);
  Matcher& operator=(const Matcher&);
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  // Whether the path is ignored. A path that ends with "/" names a
  // directory; leading "/" and "./" are dropped. An empty path is never
  // ignored.
  bool Match(std::string_view path) const;
  // The same with the kind given separately.
  bool Match(std::string_view path, bool is_dir) const;

  // The number of rule lines kept.
  size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Git's wildmatch with the path-name rule ("*" and "?" never match "/").
bool WildMatch(std::string_view pattern, std::string_view text);

// Property checks over arbitrary input, for fuzzing: the bytes are split into
// ignore lines and paths; compilation and matching must not crash, must be
// deterministic, an exact literal line must match its own path and its
// negation appended must re-include it. Returns an empty text when all
// hold, else a description of the failed property.
std::string CheckProperties(std::string_view data);

}  // namespace tw::gitignore
