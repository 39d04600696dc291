#pragma once

// What a person reads when a turn fails: explainError recognises the
// provider failures that users meet (rate limits, rejected keys, broken
// streams, context overflows, exhausted quotas, content review) and puts a
// sentence that says what happened and what to do in front of the
// provider's own reason and trace identifier. The explained error keeps the
// original as its cause, so Is and As on the original still hold. The
// sentences come from the current message catalogue; every reason line
// passes credential redaction and the process secret mask.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::provider {
struct APIError;
struct AuthError;
struct RecoveryWaitExhaustedError;
}  // namespace tw::provider

namespace tw::control {

// The payload of an explained error: the text shown (also the error's
// message); the underlying error is its one cause.
struct explainedError {
  std::string msg;
};

// The explained error, the underlying error unchanged when nothing is
// recognised (an HTTP 418, a plain error), or success for success. An error
// that is already explained comes back as it is.
Error explainError(const Error& err);
// A failure caused by a full disk (or an exhausted quota), wherever on the
// way to disk it came up.
bool IsDiskFull(const Error& err);
// The one sentence a full disk is told in: "the disk is full (no space left
// on device): " and what it means for the person, `then`.
std::string DiskFullText(std::string_view then);
// A turn whose records the session store refused for want of space: the
// chat tells it in DiskFullText(kDiskFullTurnThen) alone.
bool TurnRefusedForSpace(const Error& err);
// What it means for a run, and for a turn of the chat.
inline constexpr std::string_view kDiskFullRunThen = "free disk space, then run again";
inline constexpr std::string_view kDiskFullTurnThen = "this turn cannot be saved";
// The explained form of the three stream failures (a non-streaming
// endpoint, an interrupted stream, a reset connection); success otherwise.
Error explainStreamFailure(const Error& err);
// "Tarnwick stopped waiting after 1m30s: ..." with the HTTP status and
// reason of the last answer, or the cause's text, below.
std::string explainRecoveryWait(const provider::RecoveryWaitExhaustedError& err);
// Up to three lines: the body's reason, "Trace ID: <id>" (cut at 200
// characters) and the tool context; each redacted and masked.
std::string apiErrorReason(const provider::APIError& err);
// apiErrorReason's parts on one line, joined by "; ": the body's reason with
// its white space runs made single blanks and cut at 200 characters. What
// an HTTP 500 shows inside its sentence.
std::string inlineReason(const provider::APIError& err);
// The error message or status message of a JSON error body, else the whole
// body; redacted and masked, then cut at 800 characters with "…".
std::string providerBodyReason(std::string_view body);
// The content-review sentence of an HTTP 422, or "".
std::string providerContentSafetyMessage(const provider::APIError& err);
// True when the reason says the model is not supported for the format.
bool modelFormatMismatchReason(std::string_view reason);
// "<label>: <text>" when the error names a display name or protocol and the
// label is not blank; the text alone otherwise. A null error is no error.
std::string providerFailureMessage(std::string_view label, const provider::APIError* err, std::string_view text);
std::string providerFailureMessage(std::string_view label, const provider::AuthError* err, std::string_view text);

}  // namespace tw::control
