#pragma once

// Which team secrets a shell command names. A command receives the value of
// a team secret only through the environment variable TARNWICK_SECRET_<NAME>
// that it references itself, so the command text is parsed by a real parser
// of its shell language and only plain variable references count: a
// mention in a comment, in single quotes or inside another expansion's
// operator does not.
//
// Both functions return bare secret names (without the prefix), in
// ascending byte order without duplicates. They share nothing and may run
// on any number of threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::team::secretref {

inline constexpr std::string_view kSecretEnvPrefix = "TARNWICK_SECRET_";
// The longest command text either dialect parses.
inline constexpr size_t kMaxSecretCommandBytes = 131072;
// Output kept of each stream of the PowerShell parser process.
inline constexpr size_t kMaxParserOutputBytes = 32768;

extern const Error kErrSecretCommandTooLong;    // "secret command exceeds parsing budget"
extern const Error kErrPOSIXSecretSyntax;       // "cannot parse secret command; use a direct $TARNWICK_SECRET_NAME ..."
extern const Error kErrPowerShellUnavailable;   // "PowerShell AST parser unavailable; use PowerShell with ..."
extern const Error kErrPowerShellSecretSyntax;  // "cannot parse secret command; repair PowerShell syntax ..."
extern const Error kErrPowerShellResult;        // "invalid PowerShell parser result"
extern const Error kErrParserOutputBudget;      // "PowerShell parser output exceeds budget"

// The names a POSIX-family command (sh, zsh, bash) references, parsed in
// process in the bash dialect: every plain $NAME or ${NAME} whose name is
// the prefix and a secret name in normal form, anywhere in the tree (double
// quotes, command substitutions, here-documents, other expansions' words).
Result<std::vector<std::string>> ReferencedPOSIXSecrets(std::string_view command);

// The names a PowerShell command references, as the PowerShell executable
// at `pwsh` parses it: a short-lived child (its own process group, killed
// with it when the context ends or after 15 seconds) reads the command on
// its standard input and answers JSON. The child's environment holds no
// TARNWICK_SECRET_ variable. Its standard error is never shown.
Result<std::vector<std::string>> ReferencedPowerShellSecrets(const Context& ctx, std::string_view pwsh,
                                                             std::string_view command);

// The parser process's answer: {"ok":true,"names":["env:TARNWICK_SECRET_A",...]}.
Result<std::vector<std::string>> parsePowerShellSecretNames(std::string_view output);

// The seven lines the PowerShell parser runs.
std::string_view powerShellParserScript();

// A collector of one output stream of the parser process: a write that would
// take it past kMaxParserOutputBytes fails and stores nothing.
class boundedSecretParserOutput {
 public:
  Result<size_t> Write(std::string_view bytes);
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

}  // namespace tw::team::secretref
