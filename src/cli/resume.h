#pragma once

// The sessions a command-line user may resume, shared by `run --resume`,
// `--continue` and shell completion of session identifiers.

#include <string>
#include <string_view>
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

// The sessions of this workspace the chat's resume picker offers: the first
// 10 of canonicalResumeEntries (one reading of the store for both).
std::vector<session::SessionInfo> resumeEntries(const Context& ctx, session::FilesystemPersistence& store);

// Whether a listed session is the one the chat has open: both session
// identifiers are set and equal and, when the entry names its store, the
// open session lives in that same store.
bool resumeEntryIsActive(std::string_view active_session_id, std::string_view active_store,
                         std::string_view entry_session_id, std::string_view entry_store);

// The session store of a workspace as the command line uses it.
std::string resolveCLISessionDir(const std::string& workspace_root);

}  // namespace tw::cli
