#pragma once

// Reading ".env" files: one "KEY=value" assignment per line.
//
//   # comment            blank lines and comment lines are skipped
//   export KEY=value     "export " in front is allowed
//   KEY=plain value # c  unquoted: trailing white space and a " # comment" go
//   KEY='literal \n'     single quotes: taken as written
//   KEY="a\nb \"q\" \\"  double quotes: \n, \r, \", \\, \$, \! and \` are
//                        escapes; other backslashes stay as written
//   KEY=$OTHER/${OTHER}  unquoted and double-quoted values expand $NAME and
//                        ${NAME} (NAME of capitals, digits and "_"): a key
//                        assigned earlier in the file, else the lookup, else
//                        empty. "\$" is a literal dollar sign; a "$" that
//                        starts no such reference stays as written
//
// After a closing quote only white space or a comment may follow. Keys are
// ASCII letters, digits, "_", "." and "-", not beginning with a digit.
// Values never span lines.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::dotenv {

struct Entry {
  std::string key;
  std::string value;
  int line = 0;  // 1-based line number of the assignment
};

// The payload of a parse failure, for As<ParseError>.
struct ParseError {
  int line = 0;
  std::string reason;
};

// Answers the value of a variable that the file itself does not assign, or
// nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the whole text; a leading UTF-8 byte order mark and CR before LF
// are ignored. Returns the assignments in file order, repeated keys
// included (a later one is meant to override an earlier one). The first
// invalid line fails the whole parse with "dotenv: line N: <reason>"; no
// text of the file appears in an error, since a broken line may hold a secret.
// References to variables that the file does not assign are answered by
// `lookup`; without one, by the process environment (tw::env).
Result<std::vector<Entry>> Parse(std::string_view text, const Lookup& lookup = {});

}  // namespace tw::dotenv
