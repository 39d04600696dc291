#pragma once

// The reasons every failure that crosses the extension protocol names, in
// either direction: a frozen table that gives each reason its JSON-RPC error
// code, a fixed description and whether the failure is worth retrying. Both
// sides derive the code and the retry flag from the reason alone, so a
// received error is trusted only when its flag agrees with the table
// (ProtocolErrorData::Validate).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "extension/protocol/schema.h"
#include "rpcwire/errors.h"

namespace tw::extension::protocol {

// A reason of the table below.
using ErrorReason = std::string;

inline constexpr std::string_view kReasonProtocolError = "protocol_error";
inline constexpr std::string_view kReasonUnknownMethod = "unknown_method";
inline constexpr std::string_view kReasonInvalidParams = "invalid_params";
inline constexpr std::string_view kReasonFrameTooLarge = "frame_too_large";
inline constexpr std::string_view kReasonContentRefExpired = "content_ref_expired";
inline constexpr std::string_view kReasonUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kReasonCapabilityNotDeclared = "capability_not_declared";
inline constexpr std::string_view kReasonShutdownTimeout = "shutdown_timeout";
inline constexpr std::string_view kReasonStreamGap = "stream_gap";
inline constexpr std::string_view kReasonStreamCancelled = "stream_cancelled";
inline constexpr std::string_view kReasonProviderFailed = "provider_failed";
inline constexpr std::string_view kReasonProviderInterrupted = "provider_interrupted";
inline constexpr std::string_view kReasonInterceptTimeout = "intercept_timeout";
inline constexpr std::string_view kReasonDependencyUnsatisfied = "dependency_unsatisfied";
inline constexpr std::string_view kReasonDependencyCycle = "dependency_cycle";
inline constexpr std::string_view kReasonSchemaMismatch = "schema_mismatch";
inline constexpr std::string_view kReasonActivationFailed = "activation_failed";
inline constexpr std::string_view kReasonStaleGeneration = "stale_generation";
inline constexpr std::string_view kReasonCleanupFailed = "cleanup_failed";
inline constexpr std::string_view kReasonInternal = "internal";

// One row of the table.
struct ErrorSpec {
  std::string_view reason;
  int code = 0;
  std::string_view message;
  bool retryable = false;
};

// The row of a reason, or null when the reason is not in the table.
const ErrorSpec* LookupErrorReason(std::string_view reason);

// The error value of a failure that crosses the protocol. Its text is the
// message alone. Code of the host may put any message in it; NewProtocolError
// puts the table's description.
struct ProtocolError {
  ErrorReason reason;
  std::string message;

  // The error carrying this one: its text is `message`, As<ProtocolError>
  // gives it back, and a request handler of a JSON-RPC connection that
  // returns it is answered with RPCError().
  Error ToError() const;
  // The JSON-RPC error of this failure: the table's code for the reason,
  // this message, and data {"reason", "retryable"} with the table's flag. A
  // reason outside the table is answered as "internal".
  rpcwire::RPCError RPCError() const;
};

// RPCError of err, or for no error (null) -32603 "internal error" without
// data.
rpcwire::RPCError RPCErrorOf(const ProtocolError* err);

// A ProtocolError with the reason and the table's description; for a reason
// outside the table, "protocol: unknown extension error reason %q".
Result<ProtocolError> NewProtocolError(std::string_view reason);
// The same for reasons written into the program: a reason missing from the
// table is a defect of the program and stops it.
ProtocolError MustProtocolError(std::string_view reason);
// The ProtocolError an error carries (anywhere in its chain), or null.
const ProtocolError* AsProtocolError(const Error& err);

// The "data" object of a protocol error's JSON-RPC error member.
struct ProtocolErrorData {
  ErrorReason reason;      // "reason"
  bool retryable = false;  // "retryable"

  // Nothing when the reason is in the table and retryable equals its flag;
  // else "unknown extension error reason %q" or "retryable must match the
  // frozen error table for %q".
  Error Validate() const;
  bool operator==(const ProtocolErrorData&) const = default;
};
TW_PROTO_RECORD(ProtocolErrorData, TW_PROTO_FIELD(reason, "reason", schema::Enum(EnumType::kErrorReason)),
                TW_PROTO_FIELD(retryable, "retryable"));

// One published row of the table; all four members always written.
struct ErrorContract {
  ErrorReason reason;         // "reason"
  int64_t json_rpc_code = 0;  // "jsonRpcCode"
  std::string message;        // "message"
  bool retryable = false;     // "retryable"
  bool operator==(const ErrorContract&) const = default;
};
TW_JSON_RECORD(ErrorContract, TW_JSON_FIELD(reason, "reason"), TW_JSON_FIELD(json_rpc_code, "jsonRpcCode"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(retryable, "retryable"));

// A fresh list of all twenty rows, sorted by reason in ascending byte order.
std::vector<ErrorContract> ErrorContracts();
// The reasons in that order: the value set of the ErrorReason enumeration.
const std::vector<std::string_view>& SortedErrorReasons();

}  // namespace tw::extension::protocol
