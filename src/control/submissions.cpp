// Submissions: the serialised request and its fingerprint, the durable and
// idempotent acceptance of identified submissions, the plain submissions of
// the front ends, and the route of a submitted input.

#include "control/submissions.h"

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "event/records.h"
#include "session/runtime.h"
#include "session/session.h"
#include "turnevent/ledger.h"

namespace tw::control {

// Wraps each refusal made in submitIdentified beside its cause, so a caller can test for either
// one with Is.
const Error errSubmissionNotAccepted = Error::New("submission not accepted");
// Returned without errSubmissionNotAccepted around it: the identity was accepted earlier, with
// other content.
const Error kErrSubmissionIdentityConflict = Error::New("submission identity conflicts with different input");

TW_JSON_DEFINE(InvocationRequest);
TW_JSON_DEFINE(SubmitResult);
TW_JSON_DEFINE(CancelReceipt);

namespace {

// Fingerprints of different versions cannot be compared, so such a receipt can neither confirm a
// repeat nor prove a conflict.
const Error kErrUnsupportedReceiptVersion =
    Error::New("submission receipt version is unsupported; automatic replay is disabled");

// The serialised forms; ID is never among them.
struct wireAttachment {
  std::string clientAttachmentId;
  std::string draftId;
  std::string path;
  std::optional<attachment::AttachmentRef> reference;
};
// These names and omission rules feed the fingerprint. Changing one alters the hash of requests
// that were already accepted, and their repeats would then be reported as conflicts unless
// kSubmissionFingerprintVersion changes too.
TW_JSON_FIELDS(wireAttachment, TW_JSON_FIELD(clientAttachmentId, "clientAttachmentId"),
               TW_JSON_FIELD(draftId, "draftId", json::OmitEmpty), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(reference, "reference", json::OmitEmpty));

struct wireRequest {
  bool http = false;
  std::string input;
  std::string display;
  std::string format;
  std::string action;
  std::string recoveryId;
  std::string original;
  std::string goal;
  std::string toolApprovalMode;
  std::vector<InvocationRequest> invocations;
  std::vector<std::string> draftIds;
  std::vector<std::string> attachmentDigests;
  std::vector<wireAttachment> attachments;
};
// The input is written even when empty. A new field marked OmitEmpty keeps the fingerprint of
// requests that do not use it, whereas one without the mark changes them all.
TW_JSON_FIELDS(wireRequest, TW_JSON_FIELD(http, "http", json::OmitEmpty), TW_JSON_FIELD(input, "input"),
               TW_JSON_FIELD(display, "display", json::OmitEmpty), TW_JSON_FIELD(format, "format", json::OmitEmpty),
               TW_JSON_FIELD(action, "action", json::OmitEmpty),
               TW_JSON_FIELD(recoveryId, "recoveryId", json::OmitEmpty),
               TW_JSON_FIELD(original, "original", json::OmitEmpty), TW_JSON_FIELD(goal, "goal", json::OmitEmpty),
               TW_JSON_FIELD(toolApprovalMode, "toolApprovalMode", json::OmitEmpty),
               TW_JSON_FIELD(invocations, "invocations", json::OmitEmpty),
               TW_JSON_FIELD(draftIds, "draftIds", json::OmitEmpty),
               TW_JSON_FIELD(attachmentDigests, "attachmentDigests", json::OmitEmpty),
               TW_JSON_FIELD(attachments, "attachments", json::OmitEmpty));

// The request's ID is left behind here, so it is the key a receipt is found by and never part of
// the content compared under that key.
wireRequest toWire(const SubmissionRequest& r) {
  wireRequest w;
  w.http = r.HTTP;
  w.input = r.Input;
  w.display = r.Display;
  w.format = r.Format;
  w.action = r.Action;
  w.recoveryId = r.RecoveryID;
  w.original = r.Original;
  w.goal = r.Goal;
  w.toolApprovalMode = r.ToolApprovalMode;
  w.invocations = r.Invocations;
  w.draftIds = r.DraftIDs;
  w.attachmentDigests = r.AttachmentDigests;
  for (const SubmissionAttachment& a : r.Attachments) {
    w.attachments.push_back(wireAttachment{a.ClientAttachmentID, a.DraftID, a.Path, a.Reference});
  }
  return w;
}

// The request as the fingerprint sees it: every attachment the input names
// by path or draft written as its client identity.
SubmissionRequest canonicalRequest(SubmissionRequest r) {
  // The request is a copy, so the caller's input keeps its own spelling. With client identity "a"
  // and draft "d1", "look @draft:d1" becomes "look @attachment:a". The attachment list itself
  // stays as it was, so another draft under the same identity still gives another fingerprint.
  for (const SubmissionAttachment& a : r.Attachments) {
    if (a.ClientAttachmentID.empty()) continue;
    if (!a.Path.empty()) r.Input = canonicalAttachmentToken(r.Input, a.Path, a.ClientAttachmentID);
    if (!a.DraftID.empty()) r.Input = canonicalAttachmentToken(r.Input, "draft:" + a.DraftID, a.ClientAttachmentID);
  }
  return r;
}

// Text without whitespace is returned whole, and empty text gives an empty word.
std::string firstWord(std::string_view s) {
  const size_t end = s.find_first_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? s : s.substr(0, end));
}

}  // namespace

// The ID is not in the output; whoever stores this form must keep the identity beside it.
std::string MarshalSubmissionRequest(const SubmissionRequest& r) {
  Result<std::string> out = json::Marshal(toWire(r));
  return out.ok() ? *out : std::string();
}

// Mirrors toWire field by field. A field added to the request has to appear in wireRequest, its
// JSON fields, toWire and here, or it is lost on the way through. The returned request has an
// empty ID.
Result<SubmissionRequest> UnmarshalSubmissionRequest(std::string_view data) {
  wireRequest w;
  TW_TRY(json::UnmarshalInto(data, w));
  SubmissionRequest r;
  r.HTTP = w.http;
  r.Input = std::move(w.input);
  r.Display = std::move(w.display);
  r.Format = std::move(w.format);
  r.Action = std::move(w.action);
  r.RecoveryID = std::move(w.recoveryId);
  r.Original = std::move(w.original);
  r.Goal = std::move(w.goal);
  r.ToolApprovalMode = std::move(w.toolApprovalMode);
  r.Invocations = std::move(w.invocations);
  r.DraftIDs = std::move(w.draftIds);
  r.AttachmentDigests = std::move(w.attachmentDigests);
  for (wireAttachment& a : w.attachments) {
    r.Attachments.push_back(SubmissionAttachment{std::move(a.clientAttachmentId), std::move(a.draftId),
                                                 std::move(a.path), std::move(a.reference)});
  }
  return r;
}

// Hashes the canonical form, so two requests differing only in ID, or only in whether the input
// names an attachment by path or by client identity, share a fingerprint.
std::string SubmissionFingerprint(const SubmissionRequest& r) {
  return Sha256Hex(MarshalSubmissionRequest(canonicalRequest(r)));
}

Error ValidateSubmissionRequest(const SubmissionRequest& r) {
  // The explicit length 3 matters: the literal starts with a NUL and would otherwise be read as an
  // empty set. An empty ID passes, because submitIdentified makes one up.
  if (r.ID.size() > 256 || r.ID.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Error::New("invalid submission identity");
  }
  // An empty action is an ordinary turn.
  if (!r.Action.empty() && r.Action != "shell" && r.Action != "protocol_recovery") {
    return Error::New("unsupported submission action");
  }
  return Error();
}

// Decides from the text alone, without running anything. Surrounding whitespace is ignored, and
// whatever is neither a memory note nor a listed command starts a turn.
std::string_view ClassifyInputRoute(std::string_view input) {
  const std::string_view t = TrimSpace(input);
  // Memory notes: one line beginning with "# " or "#\t".
  if ((t.starts_with("# ") || t.starts_with("#\t")) && t.find('\n') == std::string_view::npos) {
    return kSubmitManagementHandled;
  }
  // Text such as "#tag", or a "# " heading followed by more lines, is no note and leaves here as a
  // turn.
  if (!t.starts_with("/")) return kSubmitTurnStarted;
  static const char* const kHandled[] = {"/goal",   "/reload",    "/effort",  "/compact", "/new",
                                         "/clear",  "/context",   "/tree",    "/branch",  "/rewind",
                                         "/switch", "/plan-exec", "/remember"};
  // The whole first word is compared: "/goal ship it" matches "/goal", but "/newer" does not match
  // "/new" and starts a turn.
  const std::string word = firstWord(t);
  for (const char* h : kHandled) {
    if (word == h) return kSubmitManagementHandled;
  }
  return kSubmitTurnStarted;
}

// Only a compaction command can conflict, and only while the published state shows maintenance.
// Otherwise the result is empty and the error unset, so callers must test the error and not the
// result.
std::pair<SubmitResult, Error> MaintenanceCommandConflict(PublishedRuntimeStateReader& reader, std::string_view input) {
  const std::string_view t = TrimSpace(input);
  if (t != "/compact" && !t.starts_with("/compact ")) return {SubmitResult{}, Error()};
  const event::RuntimeStateSnapshot s = reader.PublishedRuntimeStateSnapshot();
  if (!s.maintenance) return {SubmitResult{}, Error()};
  SubmitResult r;
  r.Disposition = std::string(kSubmitManagementHandled);
  // The conflict carries the identifier of the maintenance already under way, letting the front
  // end point to it.
  r.OperationID = s.maintenance->operation_id;
  // Maintenance waiting for recovery gets its own error, since it is not simply running.
  if (s.maintenance->activity == "recovery_required") return {r, kErrMaintenanceRecovery};
  return {r, kErrMaintenanceRunning};
}

// ---------------------------------------------------------------------------
// The controller's submissions.

struct Controller::PreparedSubmission {
  // Used only to compare with the submitting controller; it does not keep that controller alive.
  const Controller* owner = nullptr;
  SubmissionRequest request;
};

// Adds the pending receipt to the events of the turn it belongs to, so that the receipt can be
// committed in the same batch as them. Without a pending receipt, or with one for another turn,
// the events come back unchanged.
std::vector<session::Event> Controller::appendSubmissionEvent(std::vector<session::Event> events,
                                                              const std::string& turn_id) {
  std::optional<session::SubmissionReceipt> receipt;
  {
    // The lock covers only the copy; the receipt is serialised outside it.
    std::lock_guard lock(submission_pending_mu_);
    receipt = pending_receipt_;
  }
  if (!receipt || receipt->turn_id != turn_id) return events;
  Result<std::string> payload = json::Marshal(*receipt);
  if (!payload.ok()) return events;
  session::Event e;
  e.kind = "submission/accepted";
  e.payload = json::RawMessage(std::move(*payload));
  e.optional = true;
  events.push_back(std::move(e));
  return events;
}

// Flushes the session only while a receipt is pending, so turns without one do not wait for the
// disk here. A controller without a session has nothing to flush and reports no error.
Error Controller::flushSubmissionAdmission(const Context& ctx) {
  {
    std::lock_guard lock(submission_pending_mu_);
    if (!pending_receipt_) return Error();
  }
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return Error();
  return s->Flush(ctx).error;
}

Controller::SubmissionLookup Controller::LookupSubmission(const SubmissionRequest& request) {
  return LookupSubmissionContext(Background(), request);
}

// Found and err are separate answers. Found false means no receipt exists and the submission may
// go on; found true with an error means the identity is taken but its receipt must not be handed
// out as a success.
Controller::SubmissionLookup Controller::LookupSubmissionContext(const Context& ctx, const SubmissionRequest& request) {
  SubmissionLookup out;
  if (request.ID.empty()) return out;
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) return out;
  const std::string session_id = s->ID();
  // One snapshot supplies both the receipt and the event sequence flushed through below, so the
  // flush covers the state in which the receipt was seen.
  const session::Snapshot snap = s->StateSnapshot();
  std::optional<session::SubmissionReceipt> have = snap.projection.submissions.Lookup(session_id, request.ID);
  if (!have) return out;
  out.found = true;
  out.receipt = *have;
  // Checked before the fingerprint, because a hash made under other rules would look like a
  // conflict.
  if (have->fingerprint_version != kSubmissionFingerprintVersion) {
    out.err = kErrUnsupportedReceiptVersion;
    return out;
  }
  // The same identity with other content is a conflict, which is counted and logged; the old
  // receipt is still returned beside the error.
  if (have->fingerprint != SubmissionFingerprint(request)) {
    submissions_conflicts_.fetch_add(1);
    log::Warn("controller: submission conflict", {{"submissionId", request.ID}, {"sessionId", session_id}});
    out.err = kErrSubmissionIdentityConflict;
    return out;
  }
  // The receipt is answered once everything up to it is on disk (at once
  // when it already is).
  out.err = s->FlushThrough(ctx, snap.event_sequence).error;
  return out;
}

// Asks the session's projection first and the turn event ledger second. It compares no fingerprint
// and flushes nothing, and returns an empty string when neither knows the submission.
std::string Controller::TurnIDForSubmission(const std::string& submission_id) {
  if (submission_id.empty()) return "";
  if (std::shared_ptr<session::Session> s = attachedSession()) {
    if (auto r = s->StateSnapshot().projection.submissions.Lookup(s->ID(), submission_id)) return r->turn_id;
  }
  if (turnevent::Ledger ledger = turnEventLedger()) return ledger.TurnIDForSubmission(submission_id);
  return "";
}

// Validates and copies the request, but reserves nothing: admission, the search for an earlier
// receipt and the storing of images wait until submission. The result is const, so the request
// stays as it was validated.
Result<std::shared_ptr<const Controller::PreparedSubmission>> Controller::PrepareSubmission(
    const Context& ctx, const SubmissionRequest& request) {
  (void)ctx;
  TW_TRY(ValidateSubmissionRequest(request));
  auto p = std::make_shared<PreparedSubmission>();
  p->owner = this;
  p->request = request;
  return std::shared_ptr<const PreparedSubmission>(std::move(p));
}

Result<session::SubmissionReceipt> Controller::SubmitPreparedWithSetup(
    const Context& ctx, const std::shared_ptr<const PreparedSubmission>& prepared, std::function<Error()> setup) {
  // A prepared request is accepted only by the controller that prepared it; a null one fails the
  // same way.
  if (!prepared || prepared->owner != this) return Error::New("invalid prepared submission owner");
  return submitIdentified(ctx, prepared->request, std::move(setup));
}

Result<session::SubmissionReceipt> Controller::SubmitIdentified(const SubmissionRequest& request) {
  return submitIdentified(Background(), request, nullptr);
}

Result<session::SubmissionReceipt> Controller::SubmitIdentifiedContext(const Context& ctx,
                                                                       const SubmissionRequest& request) {
  return submitIdentified(ctx, request, nullptr);
}

Result<session::SubmissionReceipt> Controller::SubmitIdentifiedWithSetup(const Context& ctx,
                                                                         const SubmissionRequest& request,
                                                                         std::function<Error()> setup) {
  return submitIdentified(ctx, request, std::move(setup));
}

// The path of every identified submission: validation, a first admission check, session binding,
// the search for an earlier receipt, image preparation, admission, and then the turn's task. A
// repeat with equal content gets the first receipt back and starts no second turn. Failures from
// the admission check onward go through refuse, except those found by the lookup, which are
// returned as they are.
Result<session::SubmissionReceipt> Controller::submitIdentified(const Context& ctx, const SubmissionRequest& in,
                                                                std::function<Error()> setup) {
  TW_TRY(ValidateSubmissionRequest(in));
  SubmissionRequest request = in;
  // A made-up identity matches no earlier receipt, so sending the same unnamed request twice gives
  // two submissions.
  if (request.ID.empty()) request.ID = "submission_" + RandomHex(16);
  // Both errors are wrapped: SendWithRaw depends on finding kErrTurnAlreadyRunning inside the
  // refusal.
  auto refuse = [&](const Error& cause) -> Error {
    reportRefusal(cause);
    return Errorf("%w: %w", errSubmissionNotAccepted, cause);
  };
  Error early;
  retryRefusedCommits(ctx);
  {
    std::lock_guard lock(mu_);
    // Busy is let past on purpose. A repeated submission whose own turn is still running must
    // reach the lookup and get its receipt; a new one is turned down later by admitTurn.
    if (auto [err, code] = admissionRefusalLocked(); err && code != AdmissionCode::kBusy) early = err;
  }
  // The refusal is reported only after mu_ has been released.
  if (early) return refuse(early);
  // A session is bound before the submission lock is taken (binding ranks
  // before it).
  if (Error err = ensureWriteAuthorityReady(ctx)) return refuse(err);
  // Held until the function returns, so two calls with the same identity cannot both finish the
  // lookup before either is admitted.
  std::lock_guard submission(submission_mu_);
  SubmissionLookup seen = LookupSubmissionContext(ctx, request);
  if (seen.found) {
    // A conflict, an unsupported version or a failed flush is returned without being reported as a
    // refusal.
    if (seen.err) return seen.err;
    submissions_reused_.fetch_add(1);
    return seen.receipt;
  }
  // The submission's images are stored before admission; an image that
  // cannot be used refuses the submission and no turn starts.
  Result<preparedImageReferences> images = prepareSubmissionImages(ctx, request);
  if (!images.ok()) return refuse(images.error());
  auto spec = std::make_shared<turnSpec>();
  spec->ctx = ctx;
  if (!images->byPath.empty() || !images->inputs.empty()) {
    // The context is built first because the next line moves the images out. Both hold the
    // prepared images, so the turn does not have to prepare them again.
    spec->ctx = withPreparedImageReferences(ctx, *images);
    spec->images = std::make_shared<const preparedImageReferences>(std::move(*images));
  }
  spec->input = request.Input;
  // Without a separate display text the input is what gets shown.
  spec->raw = request.Display.empty() ? request.Input : request.Display;
  spec->setup = std::move(setup);
  session::SubmissionReceipt receipt;
  // The turn identifier is not filled in here; the receipt is read back from the spec once
  // admitTurn has succeeded.
  receipt.fingerprint_version = kSubmissionFingerprintVersion;
  receipt.session_id = parentSessionID();
  receipt.submission_id = request.ID;
  // Computed from the request by the same function as in the lookup, which is what lets a later
  // repeat match.
  receipt.fingerprint = SubmissionFingerprint(request);
  receipt.message_id = agent::NewMessageID();
  receipt.accepted_attachment_digests = Join(request.AttachmentDigests, ",");
  spec->receipt = std::move(receipt);
  AdmissionCode code = AdmissionCode::kStarted;
  Result<std::shared_ptr<admittedTurn>> turn = admitTurn(spec, &code);
  if (!turn.ok()) return refuse(turn.error());
  // The error and the receipt are copied out before the turn is moved into its task. The task is
  // started even after a failed start, so that the admitted turn gets ended.
  Error start_err = (*turn)->start_err;
  session::SubmissionReceipt accepted = *spec->receipt;
  startTurnTask(std::move(*turn));
  // A start that is not on disk is no acceptance: the turn ends at once.
  if (start_err) return refuse(start_err);
  return accepted;
}

// ---------------------------------------------------------------------------
// Plain submissions.

std::shared_ptr<Controller::turnSpec> Controller::plainSpec(std::string_view input, std::string_view raw) {
  // The spec carries no receipt, so a turn made from it cannot be found again by a submission
  // identity.
  auto spec = std::make_shared<turnSpec>();
  spec->input = std::string(input);
  spec->raw = std::string(raw.empty() ? input : raw);
  return spec;
}

void Controller::Submit(std::string_view input) {
  SubmitDisplay(input, input);
}

void Controller::SubmitDisplay(std::string_view display, std::string_view input) {
  (void)SubmitDisplayWithResult(display, input);
}

// Management input is first checked against running maintenance and then offered to the controller
// itself. Everything else, and any command submitCommandOrTurnReady declines, goes on to a turn.
SubmitResult Controller::SubmitDisplayWithResult(std::string_view display, std::string_view input) {
  SubmitResult r;
  r.Disposition = ClassifySubmitRoute(input);
  if (r.Disposition == kSubmitManagementHandled) {
    // On a conflict the command is not run; the caller gets the result naming the maintenance in
    // progress.
    if (auto [conflict, err] = MaintenanceCommandConflict(*this, input); err) {
      reportRefusal(err);
      return conflict;
    }
    // The controller answers these in place: no turn starts.
    if (submitCommandOrTurnReady(Background(), input)) return r;
  }
  runPreparedRefTurn(input, input, display, "", preparedRefTurn{});
  return r;
}

// Differs from a plain display submission in passing the original text along, and it skips the
// command routing, so edited text beginning with "/" is not answered in place here.
void Controller::SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) {
  runPreparedRefTurn(input, input, display, original, preparedRefTurn{});
}

void Controller::SubmitInvocationDisplay(std::string_view display, std::string_view input,
                                         const std::vector<InvocationRequest>& invocations) {
  (void)invocations;
  submitPlain(plainSpec(input, display));
}

void Controller::SubmitHTTP(std::string_view input) {
  SubmitHTTPFormat(input, "");
}

void Controller::SubmitHTTPFormat(std::string_view input, std::string_view format) {
  std::shared_ptr<turnSpec> spec = plainSpec(input, input);
  // A format of only whitespace becomes empty, the same as giving none.
  spec->format = std::string(TrimSpace(format));
  submitPlain(std::move(spec));
}

void Controller::SubmitUserTurn(std::string_view input, std::string_view display) {
  SendWithRaw(input, display);
}

void Controller::Send(std::string_view text) {
  SendWithRaw(text, text);
}

// Returns nothing to the caller: the text is queued, submitted, or refused with the refusal
// reported by submitIdentified.
void Controller::SendWithRaw(std::string_view input, std::string_view raw) {
  // An idle controller records the turn as an identified submission of a
  // fresh identity; a busy one queues it in memory.
  {
    std::lock_guard lock(mu_);
    // A non-empty queue counts as busy even between turns, so new text cannot overtake older text.
    // A closed controller or one needing recovery does not queue; its text goes on to
    // submitIdentified.
    if (!closed_ && (turns_.done || turns_.phase != "idle" || !queued_turns_.empty()) &&
        turns_.phase != "recovery_required") {
      queued_turns_.push_back(plainSpec(input, raw));
      return;
    }
  }
  // The ID stays empty, so equal texts sent twice are separate submissions.
  SubmissionRequest r;
  r.Input = std::string(input);
  r.Display = std::string(raw);
  Result<session::SubmissionReceipt> receipt = submitIdentified(Background(), r, nullptr);
  // The lock was released after the check above, so another turn may have started meanwhile. That
  // refusal alone leads to the queue; text refused for any other reason is not kept.
  if (!receipt.ok() && Is(receipt.error(), kErrTurnAlreadyRunning)) {
    std::lock_guard lock(mu_);
    // Closing is checked again because it may also have happened while the lock was free.
    if (!closed_) queued_turns_.push_back(plainSpec(input, raw));
  }
}

void Controller::RunShell(std::string_view command) {
  // The shell line is the turn's input; the agent's shell tool runs it.
  SubmissionRequest r;
  // One of the two actions ValidateSubmissionRequest accepts. With no ID set, running the same
  // command again is a new submission and not a repeat.
  r.Action = "shell";
  r.Input = std::string(command);
  r.Display = std::string(command);
  (void)submitIdentified(Background(), r, nullptr);
}

}  // namespace tw::control
