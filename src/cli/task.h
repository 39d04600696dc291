#pragma once

// `tarnwick task`: the command-line face of a project's recorded background
// tasks (the task store ".tarnwick/tasks" of the project directory): the
// snapshot listing, status, audit events, the stop, cancel and requeue
// control operations, which session a task belongs to, and tmux sessions
// for tasks. `list` and `show` go to the machine task listing
// (task_machine.h). Results are JSON on standard output (documents
// indented by two spaces, tmux results and JSON lines compact), messages
// for people on standard error; 0 success, 1 failed or refused, 2 wrong
// usage.

#include <map>
#include <string>
#include <vector>

namespace tw::cli {

// The words after `task`.
int taskCommand(const std::vector<std::string>& args);

// Moves the task id behind the flags, since flag parsing stops at the first
// word that is not a flag: the flags (and the values of the non-boolean
// ones the command defines, given without "=") in their order, then the
// other words; "--" and everything after it keep their place at the end of
// the flags. `flags` maps each defined flag name to whether it is boolean.
std::vector<std::string> reorderTaskID(const std::vector<std::string>& args, const std::map<std::string, bool>& flags);

}  // namespace tw::cli
