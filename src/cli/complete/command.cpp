/*
 * Serves both sides of shell completion: it prints the script for a shell, and answers the calls
 * that script makes on each request. A request passes from completionCommand to
 * completionCandidateCommand, which checks the index, has the candidates computed over a tree
 * built for this call, and writes them one per line. The scripts discard stderr and read only
 * stdout, so a rejected request simply offers nothing.
 */
#include "cli/complete/command.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"

namespace tw::cli::complete {

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  tarnwick completion bash\n"
    "  tarnwick completion zsh\n"
    "  tarnwick completion fish\n"
    "\n"
    "The command prints a completion script to stdout. Source it directly or save it\n"
    "in your shell's completion directory.";

// COMP_CWORD already counts from zero, as the protocol expects. With no candidates, "-o default"
// falls back to the shell's own file name completion, which is what serves path values.
constexpr std::string_view kBashScript =
    "# bash completion for tarnwick\n"
    "_tarnwick_completion() {\n"
    "  local line\n"
    "  COMPREPLY=()\n"
    "  while IFS= read -r line; do\n"
    "    COMPREPLY+=(\"$line\")\n"
    "  done < <(command tarnwick completion __complete \"$COMP_CWORD\" \"${COMP_WORDS[@]}\" 2>/dev/null)\n"
    "}\n"
    "complete -o default -F _tarnwick_completion tarnwick\n";

// CURRENT counts from one in zsh, hence the minus one.
constexpr std::string_view kZshScript =
    "#compdef tarnwick\n"
    "_tarnwick_completion() {\n"
    "  local -a candidates\n"
    "  candidates=(\"${(@f)$(command tarnwick completion __complete \"$((CURRENT - 1))\" \"${words[@]}\" "
    "2>/dev/null)}\")\n"
    "  if (( ${#candidates[@]} )); then\n"
    "    compadd -- \"${candidates[@]}\"\n"
    "  else\n"
    "    _default\n"
    "  fi\n"
    "}\n"
    "compdef _tarnwick_completion tarnwick\n";

// The token under the cursor is appended last, so its index is the count minus one: "tarnwick",
// "run", "--m" gives 2.
constexpr std::string_view kFishScript =
    "function __tarnwick_completion\n"
    "    set -l tokens (commandline -opc)\n"
    "    set -a tokens (commandline -ct)\n"
    "    set -l current_index (math (count $tokens) - 1)\n"
    "    command tarnwick completion __complete $current_index $tokens 2>/dev/null\n"
    "end\n"
    "complete -c tarnwick -a '(__tarnwick_completion)'\n";

void write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
}

// A decimal integer with an optional sign, as the whole text.
bool parseIndex(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  // Checking each digit first refuses what strtoll would accept, such as leading blanks or
  // trailing text.
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // 99999999999999999999 does not fit and sets ERANGE; without this check it would pass as the
  // largest value.
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

std::string_view completionScript(std::string_view shell) {
  if (shell == "bash") return kBashScript;
  if (shell == "zsh") return kZshScript;
  if (shell == "fish") return kFishScript;
  return {};
}

std::vector<std::string> cliCompletionCandidates(int64_t index, const std::vector<std::string>& words,
                                                 const CompletionSources& sources) {
  return cliCompletionCandidatesWithValues(index, words, sources.values, cliCompletionRootSpec(sources.catalogs));
}

int completionCandidateCommand(const std::vector<std::string>& args, const CompletionSources& sources, std::FILE* out) {
  int64_t index = 0;
  if (args.empty() || !parseIndex(args[0], index) || index < 0) return 2;
  const std::vector<std::string> words(args.begin() + 1, args.end());
  std::string text;
  for (const std::string& c : cliCompletionCandidates(index, words, sources)) {
    // The scripts split the output at line breaks, so a candidate holding one would show up as two
    // false ones.
    if (c.empty() || c.find_first_of("\r\n") != std::string::npos) continue;
    text += c;
    text += '\n';
  }
  write(out, text);
  std::fflush(out);
  return 0;
}

int completionCommand(const std::vector<std::string>& args, const CompletionSources& sources, std::FILE* out,
                      std::FILE* err) {
  if (args.empty()) {
    write(out, kUsage);
    write(out, "\n");
    return 2;
  }
  const std::string& first = args[0];
  // Help is tested before the argument count, so "help extra" still prints the usage and returns
  // 0.
  if (first == "--help" || first == "-h" || first == "help") {
    write(out, kUsage);
    write(out, "\n");
    return 0;
  }
  // This must come before the limit of one argument, since a request carries an index and the
  // words.
  if (first == "__complete") {
    return completionCandidateCommand(std::vector<std::string>(args.begin() + 1, args.end()), sources, out);
  }
  if (args.size() > 1) {
    write(err, kUsage);
    write(err, "\n");
    return 2;
  }
  if (std::string_view script = completionScript(first); !script.empty()) {
    write(out, script);
    return 0;
  }
  write(err, Sprintf("unknown shell %q (want bash, zsh, or fish)\n", first));
  return 2;
}

}  // namespace tw::cli::complete
