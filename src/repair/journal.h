#pragma once

// The transaction journal of configuration repairs, in <state>/repair: every
// change is published as prepared ("pending-repair.json") before it happens,
// committed as the undo state ("last-repair.json") after, and each run that
// changed something leaves one line in "repair-log.jsonl". A repair
// interrupted between any two steps is finished or discarded by the next
// one (reconcilePreparedRepairTransaction).

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "repair/locks.h"

namespace tw::repair {

struct RepairChange {
  std::string Scope;  // "global", "project" or "derived:<name>"
  std::string TargetPath, PreviousPath, PreviousStateID;
  bool RemoveOnUndo = false;
  std::string CreatedStateID;
  bool Prepared = false, Undone = false;
  friend bool operator==(const RepairChange&, const RepairChange&) = default;
};
struct RepairTransaction {
  int64_t SchemaVersion = 1;
  std::string ID, CreatedAt;
  std::vector<RepairChange> Changes;
  std::string PreparedLastRepairStateID;
  bool Undone = false;
  std::string UndoneAt;
  friend bool operator==(const RepairTransaction&, const RepairTransaction&) = default;
};
TW_JSON_RECORD(RepairChange, TW_JSON_FIELD(Scope, "scope", json::OmitEmpty), TW_JSON_FIELD(TargetPath, "targetPath"),
               TW_JSON_FIELD(PreviousPath, "previousPath", json::OmitEmpty),
               TW_JSON_FIELD(PreviousStateID, "previousStateId", json::OmitEmpty),
               TW_JSON_FIELD(RemoveOnUndo, "removeOnUndo", json::OmitEmpty),
               TW_JSON_FIELD(CreatedStateID, "createdStateId", json::OmitEmpty),
               TW_JSON_FIELD(Prepared, "prepared", json::OmitEmpty), TW_JSON_FIELD(Undone, "undone", json::OmitEmpty));
TW_JSON_RECORD(RepairTransaction, TW_JSON_FIELD(SchemaVersion, "schemaVersion"), TW_JSON_FIELD(ID, "id"),
               TW_JSON_FIELD(CreatedAt, "createdAt"), TW_JSON_FIELD(Changes, "changes", json::AlwaysList),
               TW_JSON_FIELD(PreparedLastRepairStateID, "preparedLastRepairStateId", json::OmitEmpty),
               TW_JSON_FIELD(Undone, "undone", json::OmitEmpty), TW_JSON_FIELD(UndoneAt, "undoneAt", json::OmitEmpty));

RepairTransaction newRepairTransaction(WallTime at);
std::string repairTransactionPath();         // <state>/repair/last-repair.json
std::string pendingRepairTransactionPath();  // <state>/repair/pending-repair.json
std::string repairLogPath();                 // <state>/repair/repair-log.jsonl

Error persistPreparedRepairTransaction(RepairTransaction& tx);
// Returns whether the pending journal was displaced.
Result<bool> commitPreparedRepairTransaction(RepairTransaction& tx, size_t index);
Error persistRepairTransaction(const RepairTransaction& tx);
Error clearPreparedRepairTransaction(const RepairTransaction& tx);
Error reconcilePreparedRepairTransaction();
// The validated undo state; kErrNotExist when there is none.
Result<RepairTransaction> ReadLastRepair();
Error appendRepairLog(const RepairTransaction& tx);
Error validateRepairChange(const RepairChange& c);
bool validRepairStateID(std::string_view id);
Result<bool> preparedRepairChangeApplied(const RepairChange& c);
Result<Release> lockRepairTransaction();
// Moves from back to to unless something is there.
Error restoreRepairNodeIfAbsent(std::string_view from, std::string_view to);
// A rename that never replaces: RENAME_NOREPLACE, and on a file system
// without it (EINVAL) link and unlink of a regular file.
Error renameRepairFileNoReplace(std::string_view from, std::string_view to);

Error verifyRepairPlanStateIDFor(std::string_view path, std::string_view target, std::string_view expected);
Error verifyRepairPlanStateID(std::string_view path, std::string_view expected);
Error verifyRepairPlanFileState(std::string_view path, const std::map<std::string, std::string>& expected);
Error verifyRepairPlanFileStates(const std::map<std::string, std::string>& expected);

}  // namespace tw::repair
