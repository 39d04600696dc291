#pragma once

// The browser operations ledger of the desktop back-end: a small durable
// file that records every browser write before it is sent to the desktop
// shell ("reserved") and its outcome afterwards ("executed", "not_executed"
// or "unknown"). It keeps three promises:
//   - an operation id is used at most once, across restarts;
//   - an operation still reserved when its process ended reads "unknown"
//     after the next start, never "not executed";
//   - diagnostic exports list the recent operations of one browser binding
//     without opening the ledger for writing (ReadDiagnostics).
//
// The file (browser/operations-v1.json under the state directory) is one
// JSON object, two-space indented, without a final line feed, the ids in
// sorted order. Every Reserve and Settle rewrites it whole through a
// temporary file that is flushed, renamed over it, and then the directory
// is flushed too: two durable writes per operation. Entries are never
// removed. There is no lock between processes; within one, a Ledger's
// mutex serialises everything, file writes included.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace tw::desktop::browserops {

// The states of an operation.
inline constexpr std::string_view kStateReserved = "reserved";
inline constexpr std::string_view kStateExecuted = "executed";
inline constexpr std::string_view kStateNotExecuted = "not_executed";
inline constexpr std::string_view kStateUnknown = "unknown";

// The reasons the ledger and the desktop write themselves.
inline constexpr std::string_view kReasonProcessExited = "process exited before settlement";
inline constexpr std::string_view kReasonNoReceipt = "host returned no execution receipt";
inline constexpr std::string_view kReasonInterrupted = "host reported an interrupted operation";

// At most this many operations in a diagnostic view, and at most this much
// of a file read for one.
inline constexpr int kDiagnosticLimit = 200;
inline constexpr int64_t kDiagnosticReadBudget = 64 * 1024 * 1024;

// An instant as the ledger stores it: RFC 3339 in UTC with up to nine
// fraction digits; the zero time is "0001-01-01T00:00:00Z".
struct Timestamp {
  Time time;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
void WriteJson(json::Writer& w, const Timestamp& t);
Error ReadJson(const json::Value& v, Timestamp& t);

struct Operation {
  std::string diagnostic_scope;  // the browser binding that made the write; left out when empty
  std::string id;                // ^[A-Za-z0-9_-]{1,100}$, equal to its key
  std::string session_id;
  std::string generation;  // the browser grant the write was made under
  std::string tab_id;      // empty for opening a tab
  uint64_t epoch = 0;
  std::string document_token;  // element actions only
  std::string action;          // open, navigate, close, click, ..., or "<capability>:<action>"
  std::string digest;          // SHA-256 (lower-case hex) of the request's JSON
  std::string state;
  Timestamp reserved_at;
  Timestamp settled_at;  // the zero time while unsettled
  std::string reason;    // left out when empty

  friend bool operator==(const Operation&, const Operation&) = default;
};
TW_JSON_RECORD(Operation, TW_JSON_FIELD(diagnostic_scope, "diagnosticScope", json::OmitEmpty), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(generation, "generation"),
               TW_JSON_FIELD(tab_id, "tabId"), TW_JSON_FIELD(epoch, "epoch"),
               TW_JSON_FIELD(document_token, "documentToken"), TW_JSON_FIELD(action, "action"),
               TW_JSON_FIELD(digest, "digest"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(reserved_at, "reservedAt"),
               TW_JSON_FIELD(settled_at, "settledAt"), TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

// The file. An entry that is null under operations (only a hand-edited
// file holds one) keeps its id taken, is never listed and cannot be
// settled.
struct LedgerFile {
  int64_t version = 1;
  std::map<std::string, std::optional<Operation>> operations;
};
TW_JSON_RECORD(LedgerFile, TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(operations, "operations", json::AlwaysList));

struct DiagnosticOperation {
  std::string operation_id;  // cut to 100 bytes
  std::string tab_id;        // 160
  std::string action;        // 64
  std::string state;         // 32
  Timestamp reserved_at;
  Timestamp settled_at;
};
TW_JSON_RECORD(DiagnosticOperation, TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(tab_id, "tabId"),
               TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(reserved_at, "reservedAt"),
               TW_JSON_FIELD(settled_at, "settledAt"));

// The operations of one binding, for diagnostic exports.
struct DiagnosticSnapshot {
  bool available = false;  // a scope was asked for
  bool truncated = false;  // more than kDiagnosticLimit matched
  bool fields_truncated = false;
  int64_t matched = 0;
  int64_t limit = kDiagnosticLimit;
  std::vector<DiagnosticOperation> operations;  // newest reservation first; never null
  std::string coverage;
};
TW_JSON_RECORD(DiagnosticSnapshot, TW_JSON_FIELD(available, "available"), TW_JSON_FIELD(truncated, "truncated"),
               TW_JSON_FIELD(fields_truncated, "fieldsTruncated"), TW_JSON_FIELD(matched, "matched"),
               TW_JSON_FIELD(limit, "limit"), TW_JSON_FIELD(operations, "operations", json::AlwaysList),
               TW_JSON_FIELD(coverage, "coverage"));

class Ledger {
 public:
  // Loads the ledger at path, or starts an empty one when the file does not
  // exist (nothing is written until the first Reserve). Operations left
  // "reserved" by an earlier process become "unknown" with the reason
  // kReasonProcessExited, and the file is rewritten at once. Fails with the
  // read error, "browser ledger <path>: <decode error>" or "browser ledger
  // <path>: unsupported version <n>", leaving the file untouched. `clock`
  // (default the real one) must outlive the ledger.
  static Result<std::unique_ptr<Ledger>> Open(std::string path, const Clock* clock = nullptr);

  // Records a new operation as reserved, durably, before its write is sent.
  // Fails with "browser operation id must match [A-Za-z0-9_-]{1,100}",
  // "browser operation id already recorded" or the write's error (the entry
  // is then forgotten again).
  Error Reserve(Operation op);
  // Gives a reserved operation its final state and reason (empty clears
  // it). Fails with "browser operation <id>: cannot settle to reserved",
  // "browser operation not reserved", "browser operation already settled"
  // or the write's error (the entry is then put back as it was).
  Error Settle(std::string_view id, std::string_view state, std::string_view reason);
  // A copy of one record.
  std::optional<Operation> Lookup(std::string_view id) const;
  // Copies of every record in state "unknown", oldest reservation first.
  std::vector<Operation> Unsettled() const;
  // The diagnostic view of the open ledger.
  DiagnosticSnapshot Diagnostics(std::string_view scope) const;

  const std::string& path() const { return path_; }

 private:
  Ledger(std::string path, const Clock* clock) : path_(std::move(path)), clock_(clock) {}
  Timestamp now() const;
  // Writes file_ to path_; the caller holds mu_.
  Error persistLocked();

  const std::string path_;
  const Clock* clock_;
  mutable Mutex mu_{"browserops.Ledger", LockRank::kBrowserLedger};
  LedgerFile file_;       // guarded by mu_
  size_t last_size_ = 0;  // of the last text written; guarded by mu_
};

// The diagnostic view read straight from a ledger file, without opening a
// Ledger: nothing is recovered or written, operations still reserved are
// listed as they stand. Fails with the open, read and decode errors as they
// are, "browser ledger exceeds diagnostic read budget" (over 64 MiB) or
// "unsupported browser ledger version".
Result<DiagnosticSnapshot> ReadDiagnostics(const std::string& path, std::string_view scope);

namespace internal {
// The view of a table of operations for one scope.
DiagnosticSnapshot diagnosticSnapshot(const std::map<std::string, std::optional<Operation>>& operations,
                                      std::string_view scope);
}  // namespace internal

}  // namespace tw::desktop::browserops
