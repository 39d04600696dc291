#pragma once

// `tarnwick hook list|status --json` (also `hooks`): the configured
// lifecycle hooks for scripts, in the machine interface of
// machine_output.h. `list` gives every hook entry with its event, matcher,
// scope and whether it can run as written; `status` every settings source
// with its state and hook count. Nothing is run and nothing is written.

#include <cstdio>
#include <string>
#include <vector>

#include "hook/inspect.h"

namespace tw::cli {

// "active" or "invalid": an unknown event, a plug-in entry whose context
// file is missing or that has neither context file nor command, another
// scope's entry without a command, or a tool event's matcher that does not
// compile. Approval is not looked at.
std::string machineHookEntryStatus(const hook::Entry& e);

// The words after `hook`; writes one document to out and returns the exit
// code.
int runHookCommand(const std::vector<std::string>& words, std::FILE* out);

}  // namespace tw::cli
