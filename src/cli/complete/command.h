#pragma once

// `tarnwick completion bash|zsh|fish` prints a completion script; the
// script calls back `tarnwick completion __complete <index> <words...>` on
// every completion request, which prints one candidate per line. Each
// request is one short process: the tree is built in memory and run-time
// values are looked up only when such a value is being completed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/complete/engine.h"
#include "cli/complete/tree.h"

namespace tw::cli::complete {

// What a request may need from the rest of the program.
struct CompletionSources {
  ValueSource values;                       // model references and session identifiers
  std::vector<catalogCompletion> catalogs;  // the catalogs of `catalogs reindex`
};

// The arguments after the word `completion`; returns the exit status: 0
// for a script or help, 2 for wrong usage or an unknown shell (`unknown
// shell "ksh" (want bash, zsh, or fish)` on err).
int completionCommand(const std::vector<std::string>& args, const CompletionSources& sources, std::FILE* out,
                      std::FILE* err);

// The arguments after `__complete`: the decimal index, then the words.
// Prints the candidates that are non-empty and hold no line break; 0, or 2
// with no output when the index is missing, malformed or negative.
int completionCandidateCommand(const std::vector<std::string>& args, const CompletionSources& sources, std::FILE* out);

// The candidates over a freshly built tree.
std::vector<std::string> cliCompletionCandidates(int64_t index, const std::vector<std::string>& words,
                                                 const CompletionSources& sources);

// The script of "bash", "zsh" or "fish" as printed; "" for any other name.
std::string_view completionScript(std::string_view shell);

}  // namespace tw::cli::complete
