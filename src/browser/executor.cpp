/*
 * Turns what an executor reports into the texts a model reads. Sentinel errors go through
 * translate and action results through actOutcome, and both fall back on unknownOutcome when
 * nobody can tell whether the operation ran. Errors are matched by identity through any wrapping,
 * so the sentinels defined here must be the ones executors return.
 */
#include "browser/executor.h"

#include "base/strings.h"
#include "tool/errors.h"

namespace tw::browser {

TW_JSON_DEFINE(Observation);
TW_JSON_DEFINE(ActRequest);

const Error ErrStaleReference = Error::Sentinel("browser: stale reference");
const Error ErrTakenOver = Error::Sentinel("browser: tab taken over by the user");
const Error ErrNoGrant = Error::Sentinel("browser: no browser grant");
const Error ErrOutcomeUnknown = Error::Sentinel("browser: operation outcome unknown");

namespace {
// The key of the session a context carries; private to this package.
struct sessionKey {
  std::string value;
};
const ContextKey<sessionKey> kSessionKey{"browser-session"};
}  // namespace

std::string SessionFromContext(const Context& ctx) {
  const sessionKey* key = ctx.Value(kSessionKey);
  return key ? key->value : std::string();
}

namespace internal {

// The order of the tests matters when an error wraps several sentinels: one that carries both
// stale reference and unknown outcome is reported as stale. A null error stays null.
Error translate(const Error& err, std::string_view what) {
  if (!err) return Error();
  if (Is(err, ErrStaleReference)) {
    return tool::Blocked(
        "blocked: stale reference - the page changed since that snapshot. Call browser_snapshot again and act with "
        "its documentToken and a fresh operationId.");
  }
  if (Is(err, ErrTakenOver)) {
    return tool::Blocked(
        "blocked: the user took over this tab, which invalidated every earlier reference. Wait for the user to "
        "finish, then call browser_snapshot again before acting.");
  }
  if (Is(err, ErrNoGrant)) {
    return tool::Blocked(
        "blocked: this task holds no browser grant. The browser is unavailable until the host grants access; do not "
        "retry.");
  }
  if (Is(err, ErrOutcomeUnknown)) return unknownOutcome(what);
  return err;
}

Error unknownOutcome(std::string_view what) {
  return Error::New(
      Sprintf("outcome unknown: the browser did not confirm whether %s ran. It may or may not have taken effect, so "
              "it must not be retried with the same or a new operationId. Call browser_snapshot to observe the page "
              "before deciding what to do next.",
              what));
}

Error notExecuted(std::string_view what, std::string_view reason) {
  if (reason.empty()) reason = "no reason reported";
  return Error::New(Sprintf(
      "not_executed: %s (%s). Take a new browser_snapshot and retry with its documentToken and a fresh operationId.",
      what, reason));
}

Result<std::string> actOutcome(const ActResult& result, std::string_view what) {
  // Tested before the executed flag, so a result with executed set and outcome "unknown" is still
  // an error that forbids a retry.
  if (result.outcome == "unknown") return unknownOutcome(what);
  // Either sign is enough: the flag with an empty outcome, or the outcome with the flag unset. A
  // result with neither, the default one included, counts as not executed.
  if (result.executed || result.outcome == "executed") {
    std::string text = "executed: " + std::string(what);
    if (!result.document_token.empty()) text += "\ndocumentToken: " + result.document_token;
    return text;
  }
  return notExecuted(what, result.reason);
}

}  // namespace internal
}  // namespace tw::browser
