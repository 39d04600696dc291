#pragma once

// The sessions a command-line user may resume, shared by `run --resume`,
// `--continue` and shell completion of session identifiers.

#include <string>
#include <vector>

#include "base/context.h"

namespace tw::session {
class FilesystemPersistence;
struct SessionInfo;
}  // namespace tw::session

namespace tw::cli {

// The resumable sessions of the store, newest first (stable), at most 100:
// the first 2000 sessions of the catalogue in id order are read; broken
// entries and empty sessions (no turns, title or preview) are skipped.
std::vector<session::SessionInfo> canonicalResumeEntries(const Context& ctx, session::FilesystemPersistence& store);

// The session store of a workspace as the command line uses it.
std::string resolveCLISessionDir(const std::string& workspace_root);

}  // namespace tw::cli
