#pragma once

// The command line as shell completion sees it: every command and
// subcommand with its aliases, and for each the flags it takes and how their
// values complete. The order of every list is the order in which candidates
// are offered. Built afresh for every completion request; only the
// candidate engine (engine.h) reads it.

#include <cstdint>
#include <string>
#include <vector>

namespace tw::cli::complete {

// How a flag's value is taken and completed.
enum class cliCompletionValueKind : uint8_t {
  completionValueNone = 0,       // no value
  completionValueBool = 1,       // optional, only after "=" in the same word: "true", "false"
  completionValueText = 2,       // a value in the next word or after "=": the fixed values
  completionValueSession = 3,    // a session reference that may be left out before another flag
  completionValuePath = 4,       // a file or directory path: the shell completes it
  completionValueModel = 5,      // a model reference "provider/model"
  completionValueSessionID = 6,  // a session identifier
};
using enum cliCompletionValueKind;

// One flag, or one group of options that complete alike.
struct cliCompletionFlag {
  std::vector<std::string> names;  // every form: long, short, aliases
  cliCompletionValueKind kind = completionValueNone;
  std::vector<std::string> values;  // fixed candidates of the kinds that use them
};

// One node of the tree.
struct cliCompletionSpec {
  std::string name;                      // the word that selects it (the root: the program, never matched)
  std::vector<std::string> aliases;      // matched, never offered
  std::vector<cliCompletionFlag> flags;  // accepted at this level, not inherited by children
  std::vector<cliCompletionSpec> subcommands;
};

// One catalog of the `catalogs` command as the tree needs it: its name and
// the flags of "catalogs reindex <name>".
struct catalogCompletion {
  std::string name;
  std::vector<cliCompletionFlag> completionFlags;
};

// The whole tree; the children of "catalogs reindex" come from `catalogs`,
// in order, each with its flags followed by the help flag.
cliCompletionSpec cliCompletionRootSpec(const std::vector<catalogCompletion>& catalogs);

// Node and flag-list builders; each takes the help flag (--help, -h).
cliCompletionSpec catalogCompletionSpec(const cliCompletionFlag& help, const std::vector<catalogCompletion>& catalogs);
cliCompletionSpec doctorCompletionSpec(const cliCompletionFlag& help);
cliCompletionSpec presetCompletionSpec(const cliCompletionFlag& help);
cliCompletionSpec hookCompletionSpec(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> machineSessionCompletionFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> hookCompletionFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskMachineListFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskListFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskEventsFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskControlFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskRequeueFlags(const cliCompletionFlag& help);
std::vector<cliCompletionFlag> completionTaskTmuxAttachFlags(const cliCompletionFlag& help);

}  // namespace tw::cli::complete
