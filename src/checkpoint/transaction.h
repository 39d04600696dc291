/*
 * Carries a rewind from proposal to outcome as plain data. A plan says which sides can be rewound
 * and what conflicts, a manifest holds the file targets and conversation bytes a transaction works
 * on, and a result reports what happened to each. Every record is followed by a table that ties
 * its members to JSON keys, so a new member needs an entry there as well. Conversation changes go
 * through an abstract interface, which keeps these types independent of the session code.
 */
#pragma once

// Rewind plans, transaction manifests and the results of rewinds, undos and
// single-file reverts. A manifest is the journal of one transaction: it is
// rewritten whole, atomically, at each step of the transaction, and before
// its first file is touched it marks every file it may touch, so a crash at
// any point can be rolled back when the store is next opened.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "checkpoint/records.h"

namespace tw::checkpoint {

// Bytes written to JSON as standard Base64 (null when absent).
struct Bytes {
  // Absent and empty are different states: nullopt means no bytes were recorded, while an engaged
  // empty string is a real payload of length zero, such as the content of an empty file. Testing
  // only the size would merge the two.
  std::optional<std::string> v;
};
// Base64 lets arbitrary file bytes travel in a JSON string, which must be valid Unicode. It turns
// 3 bytes into 4 characters, so a payload of 3000 bytes takes 4000 characters in the manifest.
void WriteJson(json::Writer& w, const Bytes& b);
Error ReadJson(const json::Value& j, Bytes& b);
bool IsEmptyJson(const Bytes& b);

// 0: workspace files only; 1: conversation only; 2: both.
using RewindScope = int;
// These numbers are stored in plans and manifests, so renumbering them would change the meaning of
// saved data. They are not bit flags: kScopeCode is 0 and cannot be found with a mask, so compare
// with == and handle kScopeBoth explicitly.
inline constexpr RewindScope kScopeCode = 0;
inline constexpr RewindScope kScopeConversation = 1;
inline constexpr RewindScope kScopeBoth = 2;

// Sets three states of one path side by side: at the checkpoint, as last owned, and as found now.
// The last-owned state has only a hash, while the other two also have a mode and an existence
// flag.
struct RewindConflict {
  std::string path;
  std::string reason;
  std::string checkpoint_sha;
  std::string last_owned_sha;
  std::string current_sha;
  uint32_t checkpoint_mode = 0;
  uint32_t current_mode = 0;
  bool current_existed = false;
  bool checkpoint_existed = false;
};
// Hashes and modes are dropped when empty or zero, but both existence flags are written even when
// false. A reader can therefore tell a file that did not exist from one whose hash was merely left
// out.
TW_JSON_RECORD(RewindConflict, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(reason, "reason"),
               TW_JSON_FIELD(checkpoint_sha, "checkpointSha", json::OmitEmpty),
               TW_JSON_FIELD(last_owned_sha, "lastOwnedSha", json::OmitEmpty),
               TW_JSON_FIELD(current_sha, "currentSha", json::OmitEmpty),
               TW_JSON_FIELD(checkpoint_mode, "checkpointMode", json::OmitEmpty),
               TW_JSON_FIELD(current_mode, "currentMode", json::OmitEmpty),
               TW_JSON_FIELD(current_existed, "currentExisted"),
               TW_JSON_FIELD(checkpoint_existed, "checkpointExisted"));

// Judges files and conversation separately through can_files and can_conversation, so a plan may
// allow one side and refuse the other. It lists paths, conflicts and gaps but holds no file
// content.
struct RewindPlan {
  std::string plan_id;
  int64_t turn = 0;
  RewindScope scope = kScopeCode;
  std::string coverage;
  std::vector<CoverageGap> coverage_gaps;
  bool expired_file_payload = false;
  bool can_files = false;
  bool can_conversation = false;
  std::string disabled_reason;
  std::vector<RewindConflict> conflicts;
  std::vector<std::string> files;
  int64_t file_count = 0;
  std::vector<ActiveWriter> active_writers;
  int64_t session_revision = 0;
  std::string workspace_token;
  int64_t boundary_index = 0;
  // Needed because boundary_index is omitted from the JSON when it is 0. A boundary at index 0 and
  // no boundary at all would look the same without this flag, which is written in both cases.
  bool has_boundary = false;
  std::string created_at;
  std::string conversation_action;
  std::string path;
  std::string conflict_resolution;
};
// file_count is written even when it is 0, whereas an empty files list is left out. Readers must
// accept a missing files, conflicts or coverageGaps key as an empty list.
TW_JSON_RECORD(RewindPlan, TW_JSON_FIELD(plan_id, "planId"), TW_JSON_FIELD(turn, "turn"), TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(coverage, "coverage"), TW_JSON_FIELD(coverage_gaps, "coverageGaps", json::OmitEmpty),
               TW_JSON_FIELD(expired_file_payload, "expiredFilePayload", json::OmitEmpty),
               TW_JSON_FIELD(can_files, "canFiles"), TW_JSON_FIELD(can_conversation, "canConversation"),
               TW_JSON_FIELD(disabled_reason, "disabledReason", json::OmitEmpty),
               TW_JSON_FIELD(conflicts, "conflicts", json::OmitEmpty), TW_JSON_FIELD(files, "files", json::OmitEmpty),
               TW_JSON_FIELD(file_count, "fileCount"), TW_JSON_FIELD(active_writers, "activeWriters", json::OmitEmpty),
               TW_JSON_FIELD(session_revision, "sessionRevision"),
               TW_JSON_FIELD(workspace_token, "workspaceToken", json::OmitEmpty),
               TW_JSON_FIELD(boundary_index, "boundaryIndex", json::OmitEmpty),
               TW_JSON_FIELD(has_boundary, "hasBoundary"), TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(conversation_action, "conversationAction", json::OmitEmpty),
               TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(conflict_resolution, "conflictResolution", json::OmitEmpty));

// Describes one file in two states, restore and forward, each with its own existence flag, mode,
// hash and content, so the file can be moved in either direction. Content on each side has two
// possible places, a named blob or bytes held inline. An existence flag of false means that state
// is the absence of the file, not an empty file.
struct TransactionTarget {
  std::string path;
  std::string abs_path;
  bool restore_existed = false;
  uint32_t restore_mode = 0;
  std::string restore_sha;
  std::string restore_blob;
  Bytes restore_inline;
  // Optional, so that an encoding whose value is 0 stays distinct from no encoding recorded. The
  // forward side has no counterpart.
  std::optional<int> restore_encoding;
  bool forward_existed = false;
  uint32_t forward_mode = 0;
  std::string forward_sha;
  std::string forward_blob;
  Bytes forward_inline;
  // The staged and backup names, kept in the journal so that a rollback after a crash can find
  // leftover files by name instead of searching directories.
  std::string publish_tmp;
  std::string backup_path;
  bool published = false;
  std::string action;  // "write" or "delete"
};
// The existence flags, published and action are written whatever their value, so a false in the
// journal is explicit. A mode of 0 is dropped and looks the same as an unset one.
TW_JSON_RECORD(TransactionTarget, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(abs_path, "absPath"),
               TW_JSON_FIELD(restore_existed, "restoreExisted"),
               TW_JSON_FIELD(restore_mode, "restoreMode", json::OmitEmpty),
               TW_JSON_FIELD(restore_sha, "restoreSha", json::OmitEmpty),
               TW_JSON_FIELD(restore_blob, "restoreBlob", json::OmitEmpty),
               TW_JSON_FIELD(restore_inline, "restoreInline", json::OmitEmpty),
               TW_JSON_FIELD(restore_encoding, "restoreEncoding", json::OmitEmpty),
               TW_JSON_FIELD(forward_existed, "forwardExisted"),
               TW_JSON_FIELD(forward_mode, "forwardMode", json::OmitEmpty),
               TW_JSON_FIELD(forward_sha, "forwardSha", json::OmitEmpty),
               TW_JSON_FIELD(forward_blob, "forwardBlob", json::OmitEmpty),
               TW_JSON_FIELD(forward_inline, "forwardInline", json::OmitEmpty),
               TW_JSON_FIELD(publish_tmp, "publishTmp", json::OmitEmpty),
               TW_JSON_FIELD(backup_path, "backupPath", json::OmitEmpty), TW_JSON_FIELD(published, "published"),
               TW_JSON_FIELD(action, "action"));

// Covers both sides of a rewind in one journal: targets for the files, and the conversation bytes,
// boundary and checkpoint backup for the session. Keeping them together means that one atomic
// rewrite moves the recorded state of both at once.
struct TransactionManifest {
  // A newly built manifest carries version 2. Change this number together with the JSON layout, or
  // files in the old and new layouts could not be told apart.
  int64_t schema_version = 2;
  std::string id;
  std::string session_id;
  std::string workspace_root;
  // The words themselves are stored on disk and the compiler checks none of them. Renaming one
  // would leave saved manifests in a state that comparisons no longer match.
  std::string state;  // prepared, committing, committed, aborted, undone
  std::string kind;   // rewind, undo, file_revert
  int64_t turn = 0;
  RewindScope scope = kScopeCode;
  std::string path;
  std::string created_at;
  std::string updated_at;
  int64_t session_revision = 0;
  std::string workspace_token;
  std::string coverage;
  std::vector<CoverageGap> coverage_gaps;
  std::vector<TransactionTarget> targets;
  Bytes conversation_forward;
  int64_t boundary_index = 0;
  bool has_boundary = false;
  std::string conversation_action;
  int64_t truncate_from = 0;
  Bytes checkpoint_backup;
  std::string parent_transaction;
  std::string error;
};
// state, kind and scope have no OmitEmpty, so scope 0, workspace files only, appears in the JSON
// as a number instead of a missing key.
TW_JSON_RECORD(TransactionManifest, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty), TW_JSON_FIELD(workspace_root, "workspaceRoot"),
               TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(turn, "turn"),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(updated_at, "updatedAt"),
               TW_JSON_FIELD(session_revision, "sessionRevision"),
               TW_JSON_FIELD(workspace_token, "workspaceToken", json::OmitEmpty),
               TW_JSON_FIELD(coverage, "coverage", json::OmitEmpty),
               TW_JSON_FIELD(coverage_gaps, "coverageGaps", json::OmitEmpty),
               TW_JSON_FIELD(targets, "targets", json::OmitEmpty),
               TW_JSON_FIELD(conversation_forward, "conversationForward", json::OmitEmpty),
               TW_JSON_FIELD(boundary_index, "boundaryIndex", json::OmitEmpty),
               TW_JSON_FIELD(has_boundary, "hasBoundary"),
               TW_JSON_FIELD(conversation_action, "conversationAction", json::OmitEmpty),
               TW_JSON_FIELD(truncate_from, "truncateFrom", json::OmitEmpty),
               TW_JSON_FIELD(checkpoint_backup, "checkpointBackup", json::OmitEmpty),
               TW_JSON_FIELD(parent_transaction, "parentTransaction", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty));

// Keeps two failures of one file apart: error belongs to the step itself, comp_error to the
// attempt to compensate for it. A file can carry both.
struct FileStage {
  std::string path;
  std::string phase;  // commit, done, compensate
  std::string action;
  std::string error;
  bool compensated = false;
  std::string comp_error;
};
// The member comp_error is stored under the longer key compensateError, so a search for the
// member's name will not find it in saved JSON.
TW_JSON_RECORD(FileStage, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(phase, "phase"),
               TW_JSON_FIELD(action, "action", json::OmitEmpty), TW_JSON_FIELD(error, "error", json::OmitEmpty),
               TW_JSON_FIELD(compensated, "compensated", json::OmitEmpty),
               TW_JSON_FIELD(comp_error, "compensateError", json::OmitEmpty));

// The defaults describe a failure, with ok, undo_available and conversation_ok all false, so a
// result returned early claims no success. File and conversation outcomes have their own fields
// because one side can succeed without the other.
struct RewindResult {
  bool ok = false;
  std::string transaction_id;
  bool undo_available = false;
  std::vector<std::string> written;
  std::vector<std::string> deleted;
  std::vector<FileStage> files;
  bool conversation_ok = false;
  bool conversation_forked = false;
  std::string operation_id;
  std::string branch;
  bool partial = false;
  std::string error;
  std::vector<RewindConflict> conflicts;
  std::string coverage;
  std::vector<CoverageGap> coverage_gaps;
};
// ok and undoAvailable are written even when false; a missing conversationOk or partial key has to
// be read as false.
TW_JSON_RECORD(RewindResult, TW_JSON_FIELD(ok, "ok"), TW_JSON_FIELD(transaction_id, "transactionId", json::OmitEmpty),
               TW_JSON_FIELD(undo_available, "undoAvailable"), TW_JSON_FIELD(written, "written", json::OmitEmpty),
               TW_JSON_FIELD(deleted, "deleted", json::OmitEmpty), TW_JSON_FIELD(files, "files", json::OmitEmpty),
               TW_JSON_FIELD(conversation_ok, "conversationOk", json::OmitEmpty),
               TW_JSON_FIELD(conversation_forked, "conversationForked", json::OmitEmpty),
               TW_JSON_FIELD(operation_id, "operationId", json::OmitEmpty),
               TW_JSON_FIELD(branch, "branch", json::OmitEmpty), TW_JSON_FIELD(partial, "partial", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty), TW_JSON_FIELD(conflicts, "conflicts", json::OmitEmpty),
               TW_JSON_FIELD(coverage, "coverage", json::OmitEmpty),
               TW_JSON_FIELD(coverage_gaps, "coverageGaps", json::OmitEmpty));

// The conversation side of a rewind, supplied by the session controller.
class ConversationApplier {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~ConversationApplier() = default;
  // The view does not own its bytes, so an implementation that needs them after returning must
  // copy them. The same holds for the two restore calls below.
  virtual Error ApplyConversationTruncate(int64_t boundary_index, std::string_view forward) = 0;
  virtual Error RestoreCheckpoints(std::string_view backup) = 0;
  virtual Error RestoreConversation(std::string_view forward) = 0;
  virtual Error TruncateCheckpoints(int64_t turn) = 0;
};

// "<prefix>-<unix nanoseconds>-<8 hex digits of a second clock reading>".
std::string newID(std::string_view prefix);
// The staged and backup names of target `index` of a transaction.
std::pair<std::string, std::string> transactionSiblingPaths(std::string_view abs, std::string_view tx_id, size_t index);

namespace internal {
// Runs before every file-system step of preparing, committing, undoing,
// reverting and compensating a transaction (staged write, blob put, manifest
// write, rename, chmod, remove); crash tests exit the process there. A
// non-empty error is injected as the step's failure.
void SetTransactionStepHook(std::function<Error(std::string_view step)> hook);
// Call it before the step it names. When it returns an error, skip the step and take the same path
// as for a real failure of that step.
Error transactionStep(std::string_view step);
}  // namespace internal

}  // namespace tw::checkpoint
