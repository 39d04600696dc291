#pragma once

// The evidence ledger: one Receipt per tool call of a task, numbered and
// identified in recording order, with the background-job leases taken into
// the task. The loop, the completion report and the goal machinery ask the
// ledger what was really done instead of trusting the model's account.
//
// Threads: every Ledger operation takes the ledger's one mutex for its whole
// duration and never calls out while holding it; results are copies.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "evidence/review.h"

namespace tw::evidence {

// Where a call's writes landed.
enum class WriteScope : uint8_t {
  kWorkspace = 0,
  kScratch = 1,
  kOutside = 2,
};

struct TodoItem {
  std::string content;  // "content"
  std::string status;   // "status"

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};
TW_JSON_RECORD(TodoItem, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(status, "status"));

// What one tool call did. The four fields without a JSON key live in memory
// only: a receipt read back has no call id, is not interrupted, has sequence
// 0 and counts as a workspace write.
struct Receipt {
  std::string id;            // "id": "r_" and 8 hex digits, assigned by Record when empty
  std::string operation_id;  // "operation_id"
  std::string tool_call_id;
  bool interrupted = false;        // the shell run behind the call was cancelled
  uint64_t sequence = 0;           // 1 for the first receipt after a reset
  std::string tool_name;           // "tool_name", always written
  json::RawMessage args;           // "args"
  std::string profile;             // "profile"
  bool success = false;            // "success", always written
  std::string command;             // "command"
  std::vector<std::string> paths;  // "paths", normalised by Record
  bool read = false;               // "read"
  bool write = false;              // "write"
  bool mutation = false;           // "mutation"
  WriteScope delivery_scope = WriteScope::kWorkspace;
  std::vector<TodoItem> todos;       // "todos"
  int64_t output_bytes = 0;          // "output_bytes"
  std::string output_digest;         // "output_digest"
  std::optional<int64_t> exit_code;  // "exit_code"
  std::string verification;          // "verification"

  // Sets output_bytes and output_digest from the trimmed output.
  void ObserveOutput(std::string_view output);
  // "mutation", "review", "verification", "read" or "command".
  std::string Kind() const;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};
TW_JSON_RECORD(Receipt, TW_JSON_FIELD(id, "id", json::OmitEmpty),
               TW_JSON_FIELD(operation_id, "operation_id", json::OmitEmpty), TW_JSON_FIELD(tool_name, "tool_name"),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(profile, "profile", json::OmitEmpty),
               TW_JSON_FIELD(success, "success"), TW_JSON_FIELD(command, "command", json::OmitEmpty),
               TW_JSON_FIELD(paths, "paths", json::OmitEmpty), TW_JSON_FIELD(read, "read", json::OmitEmpty),
               TW_JSON_FIELD(write, "write", json::OmitEmpty), TW_JSON_FIELD(mutation, "mutation", json::OmitEmpty),
               TW_JSON_FIELD(todos, "todos", json::OmitEmpty),
               TW_JSON_FIELD(output_bytes, "output_bytes", json::OmitEmpty),
               TW_JSON_FIELD(output_digest, "output_digest", json::OmitEmpty),
               TW_JSON_FIELD(exit_code, "exit_code", json::OmitEmpty),
               TW_JSON_FIELD(verification, "verification", json::OmitEmpty));

// The citable form of a receipt.
struct ReceiptRef {
  std::string id;                  // "id"
  std::string kind;                // "kind"
  bool success = false;            // "success"
  std::string operation_id;        // "operation_id"
  std::vector<std::string> paths;  // "paths"
  std::string digest;              // "digest"
  std::string summary;             // "summary"

  friend bool operator==(const ReceiptRef&, const ReceiptRef&) = default;
};
TW_JSON_RECORD(ReceiptRef, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(success, "success"),
               TW_JSON_FIELD(operation_id, "operation_id", json::OmitEmpty),
               TW_JSON_FIELD(paths, "paths", json::OmitEmpty), TW_JSON_FIELD(digest, "digest", json::OmitEmpty),
               TW_JSON_FIELD(summary, "summary", json::OmitEmpty));

// The receipt's citation: id, kind, success, operation id, paths, digest and
// a summary of at most 80 characters (then "…").
ReceiptRef RefOf(const Receipt& r);

// Marks that the evidence of one finished background job was taken in.
struct BackgroundLease {
  std::string session;
  std::string job_id;

  friend bool operator==(const BackgroundLease&, const BackgroundLease&) = default;
};

// The evidence a child (subagent or background job) brings back.
struct ChildEvidenceSummary {
  std::vector<Receipt> receipts;
  std::string workspace_root;  // not serialised

  // Some successful receipt with Mutation set.
  bool HasMutation() const;
  // The distinct non-empty paths of the successful mutating receipts, sorted.
  std::vector<std::string> MutationPaths() const;
  // The distinct non-empty paths of all successful receipts, sorted.
  std::vector<std::string> EvidencePaths() const;
};

// The workspace-relative paths of the successful mutating receipts, each
// once, in first-seen order (paths outside the root stay as they are).
std::vector<std::string> MutationPaths(const std::vector<Receipt>& receipts, const std::string& workspace_root);

// Trimmed, backslashes as slashes, cleaned lexically; "" for a blank path.
std::string NormalizePath(std::string_view path);
// NormalizePath of each, blanks dropped, duplicates kept.
std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths);

// True for the 15 delegation, skill, capability and review tools (exact
// name after trimming).
bool IsNonMutationMetaTool(std::string_view name);

// A compact copy of a ledger's receipts for recovery: of the arguments only
// a shell call's command and the arguments of "review_report" and
// "complete_subtask" survive.
struct FinalReadinessCheckpoint {
  std::vector<Receipt> receipts;  // "receipts"
};
TW_JSON_RECORD(FinalReadinessCheckpoint, TW_JSON_FIELD(receipts, "receipts", json::OmitEmpty));

// The arguments a checkpoint keeps of a receipt.
json::RawMessage RecoveryReceiptArgs(const Receipt& r);
// The progress signature of a successful receipt that made progress (64 hex
// digits), or nullopt.
std::optional<std::string> ProgressReceiptSignature(const Receipt& r);

// The ledger of one task. A null ledger pointer is handled by the callers
// (the free functions of context.h answer like an empty ledger).
class Ledger {
 public:
  // Normalises, numbers, identifies and appends the receipt; returns the
  // stored copy.
  Receipt Record(Receipt r);
  // Removes receipts and leases; sequences restart at 1.
  void Reset();
  void ResetBackgroundLeases();
  // Appends a lease unless (session, job) is noted; true when it appended.
  bool NoteBackgroundLease(const std::string& session_id, const std::string& job_id);
  std::vector<BackgroundLease> BackgroundLeases() const;
  size_t Len() const;
  std::vector<Receipt> Receipts() const;
  // From the 0-based start to the end; a negative start counts as 0.
  std::vector<Receipt> ReceiptsSince(int64_t start) const;
  // The oldest receipt with the trimmed id, without its arguments.
  std::optional<Receipt> LookupReceipt(std::string_view id) const;
  std::optional<ReceiptRef> RefFor(std::string_view id) const;
  // At most limit references, newest first, skipping failures and todo_write.
  std::vector<ReceiptRef> CitableReceipts(int limit) const;
  // Records a child's receipts in order, skipping "ask", "complete_subtask"
  // and "todo_write"; each keeps its identifier and gets this ledger's next
  // sequence.
  void MergeChild(const ChildEvidenceSummary& child);
  void MergeChild(const std::vector<Receipt>& receipts, const std::string& workspace_root);
  void MergeChildren(const std::vector<ChildEvidenceSummary>& children);
  // A copy of all receipts (the workspace root left empty).
  ChildEvidenceSummary Summary() const;

  // Queries over successful receipts. Positions are zero-based places in
  // Receipts(); "since" includes the position, "after" starts behind it and
  // a negative position means the beginning.
  bool HasWriteOrCommandSince(int64_t since) const;
  // A review (a "review" call, a foreground "task" of profile "review" with
  // the change looked at in between, or a "review_report" of kind "review"
  // covering its paths) after the latest mutation.
  bool HasCompletedReview() const;
  // At most limit distinct paths, newest first, of writes (or reads too).
  std::vector<std::string> TouchedPaths(int limit, bool writes_only) const;
  bool HasSuccessfulReviewAfter(int64_t after) const;
  // Every path read or shown after the position, or a whole "git diff" there.
  bool HasHostReviewCoverageAfter(int64_t after, const std::vector<std::string>& paths) const;
  bool HasSuccessfulTodoWrite() const;
  bool HasSuccessfulAcceptanceCriteria() const;
  bool HasSuccessfulTodoProgressReceipt() const;
  bool HasAnySuccessfulReceipt() const;
  bool HasSuccessfulToolReceipt(std::string_view name) const;
  bool HasSuccessfulMutationOtherThan(const std::vector<std::string>& names) const;
  bool HasSuccessfulWorkReceipt() const;
  bool HasSuccessfulVerificationCommandAfter(int64_t after) const;
  bool HasSuccessfulVerificationCommand() const;
  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  std::optional<int64_t> LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  std::optional<int64_t> LatestSuccessfulWriterIndex() const;
  std::optional<int64_t> LatestSuccessfulMutationIndex() const;
  std::optional<std::vector<TodoItem>> LatestTodos() const;

  // Review reports.
  struct StructuredReview {
    bool found = false;
    bool blocking = false;
    std::optional<ReviewReport> report;
  };
  // The first parsed report of the kind after the position covering paths.
  StructuredReview HasStructuredReviewAfter(std::string_view kind, int64_t after,
                                            const std::vector<std::string>& paths) const;
  bool HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t after,
                                          const std::vector<std::string>& paths) const;
  bool HasSuccessfulReviewReportOfKind(std::string_view kind) const;
  int CountSuccessfulReviewReportsOfKind(std::string_view kind) const;
  bool HasReadEvidenceForPath(std::string_view path) const;

  // Final readiness and goal progress.
  ::tw::evidence::FinalReadinessCheckpoint FinalReadinessCheckpoint() const;
  // Resets the ledger and records the checkpoint's receipts.
  bool RestoreFinalReadinessCheckpoint(const ::tw::evidence::FinalReadinessCheckpoint& cp);
  std::vector<std::string> SuccessfulProgressSignaturesSince(int64_t since) const;
  // SHA-256 (hex) of the distinct signatures, sorted, joined with NUL.
  std::string SuccessfulProgressFingerprint() const;

  // Recorded shell commands matched against a claimed one (CommandMatches).
  bool HasSuccessfulCommand(std::string_view command) const;
  bool HasFailedCommand(std::string_view command) const;
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t after) const;
  // The commands of successful shell receipts, newest first.
  std::vector<std::string> SuccessfulCommands(int limit) const;
  // Every path contained in the command of some successful "bash" receipt.
  bool HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const;

 private:
  mutable std::mutex mu_;
  std::vector<Receipt> receipts_;        // guarded by mu_
  uint64_t next_sequence_ = 0;           // guarded by mu_
  std::vector<BackgroundLease> leases_;  // guarded by mu_
};

}  // namespace tw::evidence
