#pragma once

// The catalog table of the `catalogs` command: one row per disposable
// catalog database the command can rebuild. Shell completion offers the
// rows under `catalogs reindex`, so a new row needs no change elsewhere.

#include <functional>
#include <string>
#include <vector>

#include "cli/complete/tree.h"

namespace tw::cli {

struct catalogCommand {
  std::string name;
  // The catalog database's path; rebuilds it with the remaining arguments,
  // giving the exit status. Set by the `catalogs` command itself; empty
  // until that command is part of the program.
  std::function<std::string()> path;
  std::function<int(const std::vector<std::string>& args)> reindex;
  std::vector<complete::cliCompletionFlag> completionFlags;
};

// The table in its order: history, tasks, usage.
const std::vector<catalogCommand>& catalogCommands();

}  // namespace tw::cli
