#pragma once

// The session stores of the user (the session catalog targets) and the two
// commands that check and repair their catalogue summaries:
// `tarnwick sessions diagnose` counts what is indexed and reports problems,
// `tarnwick sessions reindex` rebuilds every session's listing metadata.
// The doctor runs the same diagnosis as `doctor sessions`. The targets are
// also the roots of the history and task catalog rebuilds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/resume_target.h"

namespace tw::cli {

// The result of one diagnose or reindex run (keys in this order, all always
// present).
struct sessionCatalogReport {
  std::string state = "ready";  // "ready", or "degraded" with any error or unindexed session
  int64_t directories = 0;
  int64_t sourceSessions = 0;
  int64_t indexedSessions = 0;
  int64_t unindexedSessions = 0;
  int64_t activeSessions = 0;
  int64_t refreshedSessions = 0;
  int64_t failedSessions = 0;
  std::vector<std::string> errors;
};
TW_JSON_RECORD(sessionCatalogReport, TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(directories, "directories"),
               TW_JSON_FIELD(sourceSessions, "sourceSessions"), TW_JSON_FIELD(indexedSessions, "indexedSessions"),
               TW_JSON_FIELD(unindexedSessions, "unindexedSessions"), TW_JSON_FIELD(activeSessions, "activeSessions"),
               TW_JSON_FIELD(refreshedSessions, "refreshedSessions"), TW_JSON_FIELD(failedSessions, "failedSessions"),
               TW_JSON_FIELD(errors, "errors", json::AlwaysList));

// Every session store of the user, each once: the global session
// directory, the desktop's workspace for chats without a project (both
// "global"), then the desktop's projects in the order of its project list.
std::vector<sessionCatalogTarget> defaultSessionCatalogTargets();
// The targets without blank paths and without repeats of one physical
// place (links resolved); the first of each is kept, its path cleaned.
std::vector<sessionCatalogTarget> uniqueSessionCatalogTargets(const std::vector<sessionCatalogTarget>& targets);
// The store roots to inspect: those of the given session directories, else
// those of the default targets and the desktop's session store.
std::vector<std::string> currentSessionCatalogRoots(const std::vector<std::string>& directories);

// Adds one store's counts and problems to the report; with reindex, every
// readable session's listing metadata is rebuilt first.
void inspectCurrentSessionCatalog(const Context& ctx, std::string_view root, bool reindex,
                                  sessionCatalogReport& report);

// `<name> [--dir PATH]... [--json]`: 0 ready, 1 degraded or an output
// failure, 2 wrong usage. `name` is the command as its usage names it
// ("sessions reindex", "sessions diagnose", "doctor sessions").
int sessionCatalogCommand(const std::string& name, const std::vector<std::string>& words, bool reindex);
// The words after `sessions`.
int sessionsCommand(const std::vector<std::string>& words);
// `session` and `sessions` with the words after them.
int sessionOrSessionsCommand(const std::string& first, const std::vector<std::string>& words);

}  // namespace tw::cli
