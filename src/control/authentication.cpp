// The authentication gate: which model connections may be asked while their
// credentials are missing or were rejected, and the texts of the refusal.

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/owners.h"
#include "provider/errors.h"

namespace tw::control {

namespace {

// Serves as both status and code of a recorded rejection, and is the one status that
// RetryAuthentication lifts.
constexpr std::string_view kRejected = "authentication_rejected";

// Used by init to decide whether the status doubles as the code. An unknown status is missing here
// but still counts as not ready.
bool failingStatus(std::string_view s) {
  return s == "missing_credential" || s == kRejected || s == "credential_store_unavailable";
}

// The provider connection of a model reference "<provider>/<model>".
std::string connectionOf(std::string_view model_ref) {
  // Cuts at the first slash: "acme/m" gives "acme", "acme/x/y" gives "acme" as well, and a
  // reference without a slash is returned whole.
  size_t slash = model_ref.find('/');
  return std::string(slash == std::string_view::npos ? model_ref : model_ref.substr(0, slash));
}

}  // namespace

// An unset status counts as ready, and any string other than "ready" blocks, including ones this
// code does not know.
bool AuthenticationState::Ready() const {
  return status.empty() || status == "ready";
}

// The status is always written, with "ready" for an empty one; empty strings and a zero HTTP
// status are left out. A ready state with nothing else set gives {"status":"ready"}.
std::string MarshalAuthenticationState(const AuthenticationState& s) {
  std::string o = "{\"status\":" + json::Quote(s.status.empty() ? std::string("ready") : s.status);
  auto add = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o += ",\"" + std::string(key) + "\":" + json::Quote(v);
  };
  add("providerName", s.provider_name);
  add("modelRef", s.model_ref);
  add("keyEnv", s.key_env);
  if (s.http_status != 0) o += ",\"httpStatus\":" + std::to_string(s.http_status);
  add("code", s.code);
  add("message", s.message);
  return o + "}";
}

// A message that is not blank wins and is returned untrimmed. Otherwise the text is built from the
// status, naming the provider, else the model reference, else a general phrase.
std::string AuthenticationError::Text() const {
  if (!TrimSpace(state.message).empty()) return state.message;
  std::string name = std::string(TrimSpace(state.provider_name));
  if (name.empty()) name = std::string(TrimSpace(state.model_ref));
  if (name.empty()) name = "the selected model connection";
  if (state.status == "missing_credential") {
    return name + " is missing its API key; use /setup here, or exit and run `tarnwick setup` in your shell";
  }
  if (state.status == kRejected) {
    return name +
           " rejected the configured credential; update it with /setup, choose another model, or retry "
           "explicitly";
  }
  if (state.status == "credential_store_unavailable") {
    return "credentials for " + name + " could not be read; open credential diagnostics before retrying";
  }
  return "model authentication is not ready";
}

Error NewAuthenticationError(AuthenticationState state) {
  AuthenticationError e{std::move(state)};
  // The text has to be taken before the next statement moves the error away.
  std::string text = e.Text();
  return Error::Typed(std::move(e), std::move(text));
}

// True for this gate's own refusal, the provider's AuthError, and an API error with status 401 or
// 403. Other API errors, such as 429 or 500, do not touch the gate.
bool IsAuthenticationFailure(const Error& err) {
  if (!err) return false;
  if (As<AuthenticationError>(err) || As<provider::AuthError>(err)) return true;
  const provider::APIError* api = As<provider::APIError>(err);
  return api && (api->status == 401 || api->status == 403);
}

authenticationGate::authenticationGate() : mu_("controller authentication", LockRank::kControllerAuthentication) {}

// Fills the gaps in the initial state before taking the lock, and forgets earlier rejections. The
// model reference is copied from `primary` before that string is moved into the gate.
void authenticationGate::init(AuthenticationState initial, std::string primary,
                              std::function<AuthenticationState(const std::string&)> for_model) {
  if (initial.status.empty()) initial.status = "ready";
  if (initial.code.empty() && failingStatus(initial.status)) initial.code = initial.status;
  if (initial.model_ref.empty() && !initial.Ready()) initial.model_ref = primary;
  std::lock_guard lock(mu_);
  state_ = std::move(initial);
  primary_ = std::move(primary);
  rejections_.clear();
  for_model_ = std::move(for_model);
}

AuthenticationState authenticationGate::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

Error authenticationGate::refusal(const AuthenticationState& s) {
  if (s.Ready()) return Error();
  return NewAuthenticationError(s);
}

// Copies the primary reference and drops the lock first, because admissionErrorForModel locks the
// same mutex and a second shared lock on one thread can deadlock with a waiting writer.
Error authenticationGate::admissionError() const {
  std::string primary;
  {
    std::shared_lock lock(mu_);
    primary = primary_;
  }
  return admissionErrorForModel(primary);
}

Error authenticationGate::admissionErrorForModel(const std::string& model_ref) const {
  std::function<AuthenticationState(const std::string&)> for_model;
  {
    std::shared_lock lock(mu_);
    // A recorded rejection comes first, so a model whose key was refused stays blocked even if the
    // callback would report it ready.
    if (auto it = rejections_.find(model_ref); it != rejections_.end()) return refusal(it->second);
    if (model_ref == primary_ || !for_model_) return refusal(state_);
    for_model = for_model_;
  }
  // The callback runs on a copy and outside the lock, so it may take its own locks or call the
  // gate, and a concurrent init cannot destroy it midway.
  return refusal(for_model(model_ref));
}

void authenticationGate::recordFailure(const Error& err, const std::string& model_ref) {
  if (!IsAuthenticationFailure(err)) return;
  AuthenticationState s;
  s.status = std::string(kRejected);
  s.code = std::string(kRejected);
  s.model_ref = model_ref;
  if (const provider::APIError* api = As<provider::APIError>(err)) s.http_status = api->status;
  std::lock_guard lock(mu_);
  // Must be read before state_ is overwritten below. The configured provider name is used for the
  // primary model; others get the part before the slash.
  s.provider_name =
      model_ref == primary_ && !state_.provider_name.empty() ? state_.provider_name : connectionOf(model_ref);
  // A rejection of the primary model is kept twice, in state_ for display and in the table for
  // admission. The key variable's name is carried over so it stays available.
  if (model_ref == primary_) {
    s.key_env = state_.key_env;
    state_ = s;
  }
  rejections_[model_ref] = std::move(s);
}

// Lifts a rejection of the primary model only; a missing credential returns false. With primary
// "acme/m" it clears "acme/m" itself and a 401 for "acme/n", but keeps a 403 for "acme/n" and any
// rejection of "ds/x".
bool authenticationGate::RetryAuthentication() {
  std::lock_guard lock(mu_);
  if (state_.status != kRejected) return false;
  const std::string connection = connectionOf(primary_);
  for (auto it = rejections_.begin(); it != rejections_.end();) {
    const bool same = it->first == primary_ || (it->second.http_status == 401 && connectionOf(it->first) == connection);
    it = same ? rejections_.erase(it) : std::next(it);
  }
  // Provider name and key variable stay, since recordFailure reads them again if the retry is
  // rejected.
  state_.status = "ready";
  state_.code.clear();
  state_.message.clear();
  state_.http_status = 0;
  return true;
}

// The controller's side of the gate.

control::AuthenticationState Controller::AuthenticationState() const {
  return authentication_.snapshot();
}

bool Controller::RetryAuthentication() {
  return authentication_.RetryAuthentication();
}

}  // namespace tw::control
