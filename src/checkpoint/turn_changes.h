#pragma once

// The changes one turn made to files, as frozen when the turn ended. Turn
// completion receipts point to a copy; wire receipts carry it unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::checkpoint {

// One changed file of a turn.
struct TurnFile {
  std::string path;         // relative to the workspace root
  std::string kind;         // "create", "modify" or "delete"
  int64_t added = 0;        // added lines
  int64_t removed = 0;      // removed lines
  bool binary = false;      // before or after text holds a NUL byte; no counts or patch
  bool mode_only = false;   // only the permission bits changed
  bool uncounted = false;   // too large for a line diff; counts are 0
  std::string unavailable;  // why the patch is missing: "size_limit"
  std::string patch;        // unified diff with three lines of context

  friend bool operator==(const TurnFile&, const TurnFile&) = default;
};
TW_JSON_RECORD(TurnFile, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(added, "added"),
               TW_JSON_FIELD(removed, "removed"), TW_JSON_FIELD(binary, "binary", json::OmitEmpty),
               TW_JSON_FIELD(mode_only, "modeOnly", json::OmitEmpty),
               TW_JSON_FIELD(uncounted, "uncounted", json::OmitEmpty),
               TW_JSON_FIELD(unavailable, "unavailable", json::OmitEmpty),
               TW_JSON_FIELD(patch, "patch", json::OmitEmpty));

// The summary of a turn's file changes.
struct TurnChanges {
  std::string id;                    // "<turn>:<start unix nanos>"; empty for an unknown turn
  int64_t turn = 0;                  // the turn number
  std::string coverage;              // "complete", "partial" or "unknown"
  std::vector<TurnFile> files;       // in the order of the turn's file entries
  int64_t added = 0;                 // sum of the files' added lines
  int64_t removed = 0;               // sum of the files' removed lines
  std::vector<std::string> reasons;  // why the summary is partial, each once

  friend bool operator==(const TurnChanges&, const TurnChanges&) = default;
};
TW_JSON_RECORD(TurnChanges, TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(turn, "turn"),
               TW_JSON_FIELD(coverage, "coverage"), TW_JSON_FIELD(files, "files", json::AlwaysList),
               TW_JSON_FIELD(added, "added"), TW_JSON_FIELD(removed, "removed"),
               TW_JSON_FIELD(reasons, "reasons", json::AlwaysList));

}  // namespace tw::checkpoint
