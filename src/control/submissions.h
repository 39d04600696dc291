#pragma once

// Submissions: what a front end hands the controller to start a turn, the
// fingerprint that makes a repeated submission idempotent, the route a
// submitted input takes, and the receipts of a submit and of a cancel
// (submissions.cpp).
//
// An identified submission is accepted at most once per session: the same
// identifier with the same input answers the first receipt, other input is
// refused. The receipt is written in the batch that starts the turn and is
// handed out only once that batch is durable.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "control/submission_sources.h"

namespace tw::control {

class PublishedRuntimeStateReader;

// "submission not accepted": joined to every refused acceptance, so that
// callers can test a refusal by identity.
extern const Error errSubmissionNotAccepted;
// "submission identity conflicts with different input".
extern const Error kErrSubmissionIdentityConflict;
// "%w: session maintenance is already running" (wraps "turn already
// running") and "%w: session maintenance requires recovery" (wraps the
// recovery refusal).
extern const Error kErrMaintenanceRunning;
extern const Error kErrMaintenanceRecovery;
// "session recovery is required before another turn can start".
extern const Error kErrRecoveryRequired;

// A skill or subagent invocation inside the submitted text.
struct InvocationRequest {
  std::string Name;
  std::string Kind;
  int64_t Offset = 0;
  friend bool operator==(const InvocationRequest&, const InvocationRequest&) = default;
};
TW_JSON_RECORD(InvocationRequest, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(Offset, "offset"));

// One submission. ID is the caller's identity of it and never part of the
// serialised form; the fingerprint covers everything else.
struct SubmissionRequest {
  std::string ID;
  bool HTTP = false;
  std::string Input;
  std::string Display;
  std::string Format;
  std::string Action;  // "", "shell" or "protocol_recovery"
  std::string RecoveryID;
  std::string Original;
  std::string Goal;
  std::string ToolApprovalMode;
  std::vector<InvocationRequest> Invocations;
  std::vector<std::string> DraftIDs;
  std::vector<std::string> AttachmentDigests;
  std::vector<SubmissionAttachment> Attachments;
  // Filled by the pipeline itself, never serialised: references fixed
  // earlier by source key ("draft:<id>" or a cleaned path) and sources
  // handed on from an earlier submission.
  std::map<std::string, attachment::AttachmentRef> FrozenSources;
  std::vector<attachment::Source> InheritedSources;
};

// The JSON form without ID (keys "http", "input", "display", "format",
// "action", "recoveryId", "original", "goal", "toolApprovalMode",
// "invocations", "draftIds", "attachmentDigests", "attachments").
std::string MarshalSubmissionRequest(const SubmissionRequest& r);
Result<SubmissionRequest> UnmarshalSubmissionRequest(std::string_view data);
// The version of the fingerprint below; receipts of another version are
// not replayed.
inline constexpr int kSubmissionFingerprintVersion = 1;
// Lower-case hex SHA-256 over the serialised request, with the attachment
// tokens of the input made canonical.
std::string SubmissionFingerprint(const SubmissionRequest& r);
// Refuses an identifier longer than 256 bytes or holding a NUL, CR or LF
// ("invalid submission identity"), and an action other than "", "shell" or
// "protocol_recovery" ("unsupported submission action").
Error ValidateSubmissionRequest(const SubmissionRequest& r);

// The route of a submitted input.
inline constexpr std::string_view kSubmitTurnStarted = "turn_started";
inline constexpr std::string_view kSubmitManagementHandled = "management_handled";

struct SubmitResult {
  std::string Disposition;
  std::string OperationID;
  std::string TurnID;
};
TW_JSON_RECORD(SubmitResult, TW_JSON_FIELD(Disposition, "disposition"), TW_JSON_FIELD(OperationID, "operationId"),
               TW_JSON_FIELD(TurnID, "turnId"));

// What a cancel found and did.
struct CancelReceipt {
  std::string sessionRef;
  std::string runtimeEpoch;
  bool accepted = false;
  bool alreadyIdle = false;
  bool recoveryRequired = false;
};
TW_JSON_RECORD(CancelReceipt, TW_JSON_FIELD(sessionRef, "sessionRef"), TW_JSON_FIELD(runtimeEpoch, "runtimeEpoch"),
               TW_JSON_FIELD(accepted, "accepted"), TW_JSON_FIELD(alreadyIdle, "alreadyIdle"),
               TW_JSON_FIELD(recoveryRequired, "recoveryRequired"));

// "management_handled" for the inputs the controller answers in place (the
// session's own slash commands, memory notes, goal commands), else
// "turn_started". The input is trimmed first.
std::string_view ClassifyInputRoute(std::string_view input);

// A "/compact" while the runtime state shows a maintenance operation: the
// handled result naming that operation and the refusal; otherwise an empty
// result and no error.
std::pair<SubmitResult, Error> MaintenanceCommandConflict(PublishedRuntimeStateReader& reader, std::string_view input);

}  // namespace tw::control
