/*
 * Turns the error of a failed turn into text for a person while keeping the original as its cause.
 * explainError tries the known kinds in a fixed order and the first match wins, so kinds that may
 * carry an API answer inside them come before the plain API answer. Text from a provider is
 * cleaned by safeLine before it is cut, then joined below or inside a sentence from the message
 * catalogue, and a provider label may go in front. The code keeps no state of its own, but its
 * result depends on the catalogue and the secret mask at the time of the call.
 */
#include "control/explain.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/humanize.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/submissions.h"
#include "control/turn_events.h"
#include "i18n/messages.h"
#include "provider/api_errors.h"
#include "provider/errors.h"
#include "provider/failure.h"
#include "provider/limit_errors.h"
#include "provider/recovery.h"
#include "secrets/mask.h"
#include "secrets/redact.h"

namespace tw::control {

namespace {

// Counted in code points, not bytes: 800 times "é" is 1600 bytes and passes whole. The "…" of a
// cut comes on top of the limit.
constexpr size_t kReasonRunes = 800;
constexpr size_t kTraceRunes = 200;
// The reason inside a server error's one line: its page can be long.
constexpr size_t kInlineReasonRunes = 200;

// The first n code points of s followed by "…", or s when it is not longer.
std::string cutRunes(std::string_view s, size_t n) {
  // pos moves by whole code points, so a cut never splits a UTF-8 sequence. For "aéb" and n = 2 it
  // goes to 1 and then 3, short of the size 4, and the result is "aé…". A text of exactly n code
  // points reaches the end and stays as it is.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).size;
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

// A line of outside text as it may be shown: credentials removed by shape,
// registered secrets masked.
std::string safeLine(std::string_view s) {
  return secrets::Masker().String(secrets::RedactCredentials(s));
}

// Empty lines are skipped, so callers may add a reason without checking it: "" and "Trace ID: abc"
// give "Trace ID: abc" with no line break in front.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// "1026" standing alone: not preceded or followed by a digit.
bool containsNumber(std::string_view text, std::string_view number) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A rejected hit does not end the search. In "10267 1026" the hit at 0 fails because a 7
  // follows, and the one at 6 is accepted.
  for (size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool left = at == 0 || !digit(text[at - 1]);
    const size_t end = at + number.size();
    const bool right = end == text.size() || !digit(text[end]);
    if (left && right) return true;
  }
  return false;
}

// Lines of text as one: every run of white space (line breaks included) one
// blank, cut to n code points.
std::string oneLine(std::string_view text, size_t n) {
  std::string out;
  // A blank is only noted here and written when the next visible character comes, so a run gives
  // one blank and none is left at the end: "a \n b" becomes "a b". Going byte by byte is fine, as
  // no byte of a multi-byte UTF-8 character equals an ASCII blank.
  bool space = false;
  for (char c : TrimSpace(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return cutRunes(out, n);
}

// The text is needed twice, as the payload and as the error's message, so it is copied before msg
// is moved away. The payload is also how explainError knows its own work again.
Error explained(std::string msg, const Error& cause) {
  std::string text = msg;
  return Error::Typed(explainedError{std::move(msg)}, std::move(text), {cause});
}

std::string displayLabel(const provider::APIError& e) {
  return provider::ProviderDisplayLabel(e.provider, e.provider_display_name, e.protocol);
}
std::string displayLabel(const provider::AuthError& e) {
  return provider::ProviderDisplayLabel(e.provider, e.provider_display_name, e.protocol);
}

// The provider's bare id does not count: an error that has only that is shown without a label.
bool namesItself(std::string_view display_name, std::string_view protocol) {
  return !TrimSpace(display_name).empty() || !TrimSpace(protocol).empty();
}

std::string withLabel(std::string_view label, bool names_itself, std::string_view text) {
  if (names_itself && !TrimSpace(label).empty()) return std::string(label) + ": " + std::string(text);
  return std::string(text);
}

}  // namespace

// A body that does not parse, is no object or has a field of the wrong type is no failure here; it
// just falls through to the raw text.
std::string providerBodyReason(std::string_view body) {
  if (body.empty()) return "";
  std::string reason;
  if (Result<json::Value> v = json::Value::Parse(body); v.ok() && v->IsObject()) {
    std::string message, status_message;
    if (std::optional<json::Value> e = v->Find("error"); e && e->IsObject()) {
      if (std::optional<json::Value> m = e->Find("message"); m && m->IsString()) message = m->AsString();
    }
    if (std::optional<json::Value> b = v->Find("base_resp"); b && b->IsObject()) {
      if (std::optional<json::Value> m = b->Find("status_msg"); m && m->IsString()) status_message = m->AsString();
    }
    // The error message wins when both are there; {"base_resp":{"status_msg":"overloaded"}} alone
    // gives "overloaded".
    reason = !message.empty() ? message : status_message;
  }
  // This also catches valid JSON with neither field, which is then shown as it came.
  if (reason.empty()) reason = std::string(body);
  // Cleaned before the cut, so that a cut never leaves part of a secret.
  return cutRunes(safeLine(reason), kReasonRunes);
}

// The body's reason may be empty, which joinLines drops. The trace identifier is cleaned and then
// cut, while the tool context is cleaned but keeps its full length.
std::string apiErrorReason(const provider::APIError& err) {
  std::vector<std::string> lines;
  lines.push_back(providerBodyReason(err.body));
  std::string trace(TrimSpace(err.trace_id));
  if (!trace.empty()) lines.push_back("Trace ID: " + cutRunes(safeLine(trace), kTraceRunes));
  if (!err.tool_context.empty()) lines.push_back(safeLine(err.tool_context));
  return joinLines(lines);
}

// The body is cut twice: providerBodyReason leaves at most 800 code points, then oneLine folds the
// white space and cuts at 200. Unlike in apiErrorReason, the tool context is cut too. With the
// body's reason "why" and the trace "abc" the result is "why; Trace ID: abc".
std::string inlineReason(const provider::APIError& err) {
  std::vector<std::string> parts;
  if (std::string body = oneLine(providerBodyReason(err.body), kInlineReasonRunes); !body.empty()) {
    parts.push_back(std::move(body));
  }
  std::string trace(TrimSpace(err.trace_id));
  if (!trace.empty()) parts.push_back("Trace ID: " + oneLine(safeLine(trace), kTraceRunes));
  if (!err.tool_context.empty()) parts.push_back(oneLine(safeLine(err.tool_context), kInlineReasonRunes));
  return Join(parts, "; ");
}

std::string providerContentSafetyMessage(const provider::APIError& err) {
  if (err.status != 422) return "";
  const std::string body = ToLower(err.body);
  // The bare numbers are looked for only when the provider's id contains this name, since
  // elsewhere 1026 may mean anything; the phrases count for every provider. Input is tested first,
  // so a body that fits both is reported as input.
  const bool minimax = Contains(ToLower(err.provider), "minimax");
  const i18n::Messages& m = i18n::Current();
  if (Contains(body, "input new_sensitive") || (minimax && containsNumber(body, "1026"))) {
    return m.ProviderErrInputSensitive;
  }
  if (Contains(body, "output new_sensitive") || (minimax && containsNumber(body, "1027"))) {
    return m.ProviderErrOutputSensitive;
  }
  return "";
}

bool modelFormatMismatchReason(std::string_view reason) {
  const std::string r = ToLower(TrimSpace(reason));
  return Contains(r, "model") && Contains(r, "not supported for format");
}

// err may be null, as for a context overflow without an API answer, so it is tested before its
// fields are read; the text then stands alone.
std::string providerFailureMessage(std::string_view label, const provider::APIError* err, std::string_view text) {
  return withLabel(label, err != nullptr && namesItself(err->provider_display_name, err->protocol), text);
}

std::string providerFailureMessage(std::string_view label, const provider::AuthError* err, std::string_view text) {
  return withLabel(label, err != nullptr && namesItself(err->provider_display_name, err->protocol), text);
}

std::string explainRecoveryWait(const provider::RecoveryWaitExhaustedError& err) {
  // Rounded to whole seconds so that the text shows no fractions: 90.4 s becomes 90 s and reads
  // "1m30s".
  const auto whole = std::chrono::round<std::chrono::seconds>(err.waited);
  std::vector<std::string> lines;
  lines.push_back(Sprintf(i18n::Current().ProviderErrWaitExhaustedFmt, FormatDuration(whole)));
  // With an API answer as the cause, its status and reason go on lines of their own; any other
  // cause gives only its cleaned message, and no cause leaves the first line alone.
  if (const provider::APIError* api = As<provider::APIError>(err.cause)) {
    lines.push_back(Sprintf("HTTP %d", api->status));
    lines.push_back(apiErrorReason(*api));
  } else if (err.cause) {
    lines.push_back(safeLine(err.cause.Message()));
  }
  return joinLines(lines);
}

// Success as the result means "none of these", which explainError uses as its test. An interrupted
// stream is checked before a reset connection, so an error that is both is told as an
// interruption.
Error explainStreamFailure(const Error& err) {
  if (!err) return Error();
  const i18n::Messages& m = i18n::Current();
  if (Is(err, provider::kErrNonStreamingEndpoint)) {
    return explained(Sprintf(m.ProviderErrNonStreamingFmt, safeLine(err.Message())), err);
  }
  if (As<provider::StreamInterruptedError>(err) != nullptr) {
    return explained(Sprintf(m.ProviderErrStreamInterruptedFmt, safeLine(err.Message())), err);
  }
  if (provider::IsConnReset(err)) {
    return explained(Sprintf(m.ProviderErrDisconnectedFmt, safeLine(err.Message())), err);
  }
  return Error();
}

bool IsDiskFull(const Error& err) {
  if (!err) return false;
  // The error number is not enough, because a failure may have passed through a layer that kept
  // only its text. The phrases are matched in lower case exactly as written, and an exhausted
  // quota counts as a full disk.
  const int code = ErrnoOf(err);
  const std::string text = err.Message();
  return code == ENOSPC || code == EDQUOT || text.find("no space left on device") != std::string::npos ||
         text.find("disk quota exceeded") != std::string::npos ||
         text.find("database or disk is full") != std::string::npos;
}

// Both halves are needed: a full disk outside the store is not a refused turn, and a store that
// failed with EACCES did not refuse for space.
bool TurnRefusedForSpace(const Error& err) {
  return err && Is(err, kErrTurnEventLedgerUnavailable) && IsDiskFull(err);
}

std::string DiskFullText(std::string_view then) {
  return "the disk is full (no space left on device): " + std::string(then);
}

Error explainError(const Error& err) {
  if (!err) return Error();
  // Without this a second pass would find the original through the cause and put another label and
  // sentence in front.
  if (err.Payload<explainedError>() != nullptr) return err;
  // A failure to make the turn durable says so itself.
  if (Is(err, kErrTurnEventLedgerUnavailable)) return err;
  const i18n::Messages& m = i18n::Current();
  // The refusal says how to go on.
  if (Is(err, kErrRecoveryRequired)) return explained(m.RecoveryRequiredHint, err);

  // Comes before the API branch: the last answer may be an APIError, and its status sentence would
  // then hide that the wait was given up.
  if (const auto* wait = As<provider::RecoveryWaitExhaustedError>(err)) {
    return explained(explainRecoveryWait(*wait), err);
  }
  if (Error stream = explainStreamFailure(err)) return stream;

  // Without a window size the numbers would say nothing, so such an error falls through and a 400
  // gets the plain sentence for its status.
  if (std::optional<provider::ContextLimitError> limit = provider::AsContextLimitError(err);
      limit && limit->window_tokens > 0) {
    std::string text = Sprintf(m.ProviderErrContextOverflowFmt, limit->prompt_tokens, limit->completion_tokens,
                               limit->requested_tokens, limit->window_tokens);
    const provider::APIError* api = limit->api_error ? &*limit->api_error : nullptr;
    if (api) {
      if (std::string reason = apiErrorReason(*api); !reason.empty()) text += "\n" + reason;
    }
    return explained(providerFailureMessage(api ? displayLabel(*api) : "", api, text), err);
  }

  // The label is an argument of the sentence here, so providerFailureMessage is not used, and the
  // provider's own reason is left out: a 402 with "no credit" does not show those words.
  if (const auto* quota = As<provider::QuotaError>(err)) {
    return explained(
        Sprintf(m.ProviderErrQuotaExhaustedFmt,
                provider::ProviderDisplayLabel(quota->provider, quota->provider_display_name, quota->protocol),
                quota->status),
        err);
  }

  if (const auto* api = As<provider::APIError>(err)) {
    std::string text;
    // Here the provider gave no usable reason, so the text says just that, and the trace
    // identifier, when there is one, is all that can be added.
    if (provider::IsOpaqueBadRequest(err)) {
      text = m.ProviderErrReasonMissing;
      std::optional<provider::FailureDiagnostic> d = provider::DiagnoseFailure(err);
      if (d && !d->trace_id.empty()) text = Sprintf("%s\nTrace ID: %s", text, safeLine(d->trace_id));
    } else if (std::string safety = providerContentSafetyMessage(*api); !safety.empty()) {
      text = safety;
      if (std::string reason = apiErrorReason(*api); !reason.empty()) text += "\n" + reason;
    } else {
      text = m.ProviderStatusMessage(api->status);
      // A server-side status without a sentence of its own (an overloaded
      // 529, a gateway's 502) still says what happened and what to do.
      if (text.empty() && api->status >= 500 && api->status <= 599) {
        text = Sprintf(m.ProviderErrServerStatusFmt, static_cast<long long>(api->status));
      }
      // A status with no sentence, such as 418, returns the very same error, without label or
      // payload.
      if (text.empty()) return err;
      // With the reason "why", a 500 ends in " (why)" on the same line, whereas a 503 puts "why"
      // on the next line.
      if (api->status == 500) {
        // A server fault's body is often a whole error page: it stays
        // inside the one line of the failure, shortened.
        if (std::string reason = inlineReason(*api); !reason.empty()) text += " (" + reason + ")";
      } else if (std::string reason = apiErrorReason(*api); !reason.empty()) {
        text += "\n" + reason;
      }
    }
    return explained(providerFailureMessage(displayLabel(*api), api, text), err);
  }

  if (const auto* auth = As<provider::AuthError>(err)) {
    const std::string reason = providerBodyReason(auth->body);
    std::string text;
    // Tested before the key is mentioned: the model does not fit the format, and a sentence about
    // a rejected key would send the person the wrong way.
    if (modelFormatMismatchReason(reason)) {
      std::vector<std::string> lines{m.ProviderErrModelFormatMismatch};
      const std::string lowered = ToLower(reason);
      // The extra hint needs the provider, known by its id or by its key variable, and both the
      // model and the format named in the reason.
      if ((Contains(ToLower(auth->provider), "opencode-go") || EqualFoldASCII(auth->key_env, "OPENCODE_GO_API_KEY")) &&
          Contains(lowered, "grok-4.5") && Contains(lowered, "format anthropic")) {
        lines.push_back(m.ProviderErrOpenCodeGoGrokRoute);
      }
      lines.push_back(reason);
      text = joinLines(lines);
    } else {
      // has_key separates a key that was refused from one that was not there. The variable's name
      // and source follow, never its value: " (ACME_API_KEY from .env)", or " (ACME_API_KEY)" when
      // the source is unknown.
      text = auth->has_key ? m.ProviderErrAuthRejected : m.ProviderErrAuth;
      if (!auth->key_env.empty()) {
        text = auth->key_source.empty() ? Sprintf("%s (%s)", text, auth->key_env)
                                        : Sprintf("%s (%s from %s)", text, auth->key_env, auth->key_source);
      }
      if (!reason.empty()) text += "\n" + reason;
    }
    return explained(providerFailureMessage(displayLabel(*auth), auth, text), err);
  }

  // Nothing matched, so the caller gets the same error back and shows its own message.
  return err;
}

}  // namespace tw::control
