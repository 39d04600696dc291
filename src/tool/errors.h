#pragma once

// The three ways a tool tells the agent why it did not act: a Refusal with
// a stable dotted code, a BlockedError whose message ("blocked: ...") the
// agent shows as the outcome, and an OperationError whose diagnostic names
// the code, path and recovery the model can act on. All three are payloads
// of tw::Error and are found through any depth of wrapping with As<T>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/read_window.h"

namespace tw::tool {

// Text: "<code>: <message>".
struct Refusal {
  std::string code;  // such as "team.disabled", "secret.placeholder"
  std::string message;

  std::string RefusalCode() const { return code; }
  Error ToError() const;
};

// Text: the message itself, which by convention begins "blocked: ".
struct BlockedError {
  std::string message;
  Error ToError() const;
};

// A blocked error with this message.
Error Blocked(std::string message);
// The message of a BlockedError anywhere in err's chain.
std::optional<std::string> BlockedMessage(const Error& err);

struct OperationDiagnostic {
  std::string code;  // "FS_NOT_FOUND", "FS_STALE_VERSION", ...
  std::string path;
  std::string operation_id;
  std::string expected_snapshot;
  std::string actual_snapshot;
  std::vector<ReadRange> required_ranges;
  std::string recovery;
  std::vector<std::string> available_receipts;
  std::vector<std::string> allowed_recovery;
  bool retryable = false;
  int64_t retry_budget = 0;
  std::string state;

  friend bool operator==(const OperationDiagnostic&, const OperationDiagnostic&) = default;
};
TW_JSON_RECORD(OperationDiagnostic, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(operation_id, "operation_id", json::OmitEmpty),
               TW_JSON_FIELD(expected_snapshot, "expected_snapshot", json::OmitEmpty),
               TW_JSON_FIELD(actual_snapshot, "actual_snapshot", json::OmitEmpty),
               TW_JSON_FIELD(required_ranges, "required_ranges", json::OmitEmpty), TW_JSON_FIELD(recovery, "recovery"),
               TW_JSON_FIELD(available_receipts, "available_receipts", json::OmitEmpty),
               TW_JSON_FIELD(allowed_recovery, "allowed_recovery", json::OmitEmpty),
               TW_JSON_FIELD(retryable, "retryable", json::OmitEmpty),
               TW_JSON_FIELD(retry_budget, "retry_budget", json::OmitEmpty),
               TW_JSON_FIELD(state, "state", json::OmitEmpty));

// Text: "<code>: <cause>; <recovery>"; the cause stays reachable (Is/As).
struct OperationError {
  OperationDiagnostic diagnostic;
  Error cause;
  Error ToError() const;
};

}  // namespace tw::tool
