#pragma once

// The disposable catalogs: three SQLite indexes in the cache directory that
// can always be rebuilt from authoritative files (the history catalog over
// saved transcripts, the task catalog over projects' task snapshots, the
// usage catalog over the daily usage files). `tarnwick catalogs reindex
// <catalog>` rebuilds one of them; `tarnwick doctor catalogs` looks at all
// three read-only. Shell completion offers the table's rows under
// `catalogs reindex`, so a new row needs no change elsewhere.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/complete/tree.h"
#include "historycatalog/catalog.h"

namespace tw::cli {

struct catalogCommand {
  std::string name;
  // The catalog database's path, empty without a cache directory.
  std::function<std::string()> path;
  // Rebuilds it with the words after its name, giving the exit code.
  std::function<int(const std::vector<std::string>& args)> reindex;
  std::vector<complete::cliCompletionFlag> completionFlags;
};

// The table in its order: history, tasks, usage. Read-only.
const std::vector<catalogCommand>& catalogCommands();

// The words after `catalogs`: `reindex <catalog> [options]`.
int catalogsCommand(const std::vector<std::string>& words);
// `session`, `sessions` and `catalogs` with the words after them, after the
// configured terminal theme is applied.
int runSessionOrCatalogCommand(const std::string& first, const std::vector<std::string>& words);
// `doctor catalogs [--json]`: every catalog's existence, size, integrity
// and schema within one 2-second budget; 0 whatever was found, 1 when the
// output fails, 2 for wrong usage.
int doctorCatalogsCommand(const std::vector<std::string>& words);

// Rebuilds the history catalog from the store roots of the directories
// (none: every store of the user), each store with its subagent sessions.
std::pair<historycatalog::Status, Error> rebuildCurrentHistoryCatalog(const Context& ctx,
                                                                      const std::vector<std::string>& directories);

// Flushes the usage statistics of this process and closes the usage
// catalogs and the statistics writers, within one 2-second budget; errors
// are ignored. Run on every way out of the commands that may record usage.
void closeCLIUsageCatalogs();

}  // namespace tw::cli
