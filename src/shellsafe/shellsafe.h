#pragma once

// Static effect classification of shell command lines: from the text alone,
// without running anything, whether a command provably only reads, which
// kinds of state it may change, whether it may run code whose effect is not
// known, whether it contacts the network, a short family label ("git push",
// "ls", "shell") and a reason. Whatever the rules do not recognise is reported
// as not known.
//
// Also the clean-up of harmless redirections (output to the null device,
// descriptor duplication) before a command is matched or judged.
//
// Everything here is a pure function over fixed tables; safe on any number
// of threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shellsafe {

// Bits of CommandEffect::mutations.
inline constexpr uint8_t kMutationWorkspace = 1;      // workspace content
inline constexpr uint8_t kMutationRepoMetadata = 2;   // refs, reflog, repository config, worktrees, stash
inline constexpr uint8_t kMutationHostState = 4;      // the machine outside the workspace
inline constexpr uint8_t kMutationExternalState = 8;  // state outside the machine (remote refs)

// The static effect of a command line.
struct CommandEffect {
  uint8_t known = 0;      // 1 when statically known, else 0
  uint8_t mutations = 0;  // kMutation* bits
  bool read_only = false;
  bool executes_code = false;
  bool uses_network = false;
  std::string family;
  std::string reason;

  bool AnyMutation() const { return mutations != 0; }
  // Known, without mutation and a proven reader.
  bool IsPermissionReader() const { return known == 1 && mutations == 0 && read_only; }
  friend bool operator==(const CommandEffect&, const CommandEffect&) = default;
};

// The effect of a whole command line.
CommandEffect ClassifyBash(std::string_view command);

// The static argv of one simple command after "env" unwrapping.
struct CommandArgvResult {
  std::vector<std::string> argv;
  bool env_prefix = false;  // "env" or leading assignments were present
  bool ok = false;
};
CommandArgvResult CommandArgv(std::string_view command);

// True when a command of these words (the command name first) provably runs
// no other program and no code of its arguments: a reader of the tables,
// judged by its own argument rules, named without a path. `complete` is false
// when more words follow that are not fixed; a reader whose options may make
// it run a program (find, sort, less, ...) is then not proven.
bool RunsNoCommand(const std::vector<std::string>& words, bool complete);
// True for a reader of the tables whose operands are the files it reads
// (cat, head, grep, ...).
bool ReadsItsOperands(std::string_view name);

// True when the text is not blank and is not one static simple command.
bool ContainsShellSyntax(std::string_view command);

// The command with its harmless top-level redirections (output to a null
// device, descriptor duplication) cut out and trimmed; nullopt when some
// top-level redirection is not harmless, the text holds a here-document or
// does not parse. A text without redirections comes back exactly as given.
std::optional<std::string> NormalizeBashSafeRedirectsForMatch(std::string_view command);

}  // namespace tw::shellsafe
