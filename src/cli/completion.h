#pragma once

// The run-time values of shell completion: the configured model references
// and the recent session identifiers, looked up only when such a value is
// being completed.

#include <string>
#include <vector>

#include "cli/complete/command.h"

namespace tw::cli {

// "<provider>/<model>" for every chat model of every configured provider,
// in configuration order; empty when the configuration does not load.
std::vector<std::string> modelRefs();

// The identifiers of the resumable sessions of the working directory's
// store, newest first, at most 100; empty when there is no store.
std::vector<std::string> completionSessionIDs();

// modelRefs for models, completionSessionIDs for session identifiers,
// nothing for the other kinds.
std::vector<std::string> runtimeCompletionValues(complete::cliCompletionValueKind kind);

// What `tarnwick completion` works with: the values above and the catalog
// table.
complete::CompletionSources completionSources();

}  // namespace tw::cli
