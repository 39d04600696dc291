#include "control/owners.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "provider/errors.h"

namespace tw::control {

bool IsAuthenticationFailure(const Error& err) {
  if (!err) return false;
  if (As<AuthenticationError>(err) || As<provider::AuthError>(err)) return true;
  const provider::APIError* api = As<provider::APIError>(err);
  return api && (api->status == 401 || api->status == 403);
}

authenticationGate::authenticationGate() : mu_("controller authentication", LockRank::kControllerAuthentication) {}

void authenticationGate::init(AuthenticationState initial, std::string primary,
                              std::function<AuthenticationState(const std::string&)> for_model) {
  if (initial.status.empty()) initial.status = "ready";
  if (initial.code.empty() && (initial.status == "missing_credential" || initial.status == "authentication_rejected" ||
                               initial.status == "credential_store_unavailable")) {
    initial.code = initial.status;
  }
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
  if (s.status.empty() || s.status == "ready") return Error();
  return Error::Typed(AuthenticationError{s.status, s.code}, "model is not ready: " + s.status);
}

Error authenticationGate::admissionError() const {
  std::string primary;
  {
    std::shared_lock lock(mu_);
    primary = primary_;
  }
  return admissionErrorForModel(primary);
}

Error authenticationGate::admissionErrorForModel(const std::string& model_ref) const {
  AuthenticationState s;
  {
    std::shared_lock lock(mu_);
    if (auto it = rejections_.find(model_ref); it != rejections_.end()) return refusal(it->second);
    if (model_ref == primary_ || !for_model_) return refusal(state_);
  }
  s = for_model_(model_ref);
  return refusal(s);
}

void authenticationGate::recordFailure(const Error& err, const std::string& model_ref) {
  if (!IsAuthenticationFailure(err)) return;
  std::lock_guard lock(mu_);
  rejections_[model_ref] = AuthenticationState{"authentication_rejected", "authentication_rejected"};
}

approvalManager::approvalManager() : mu_("controller approvals", LockRank::kControllerApproval) {}

std::string approvalManager::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void approvalManager::setMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

void approvalManager::clearAll() {}

std::vector<std::string> approvalManager::snapshotGrants() const {
  return {};
}

PendingPromptOwner::PendingPromptOwner() : mu_("controller prompt owner", LockRank::kControllerPromptOwner) {}

void PendingPromptOwner::Register(PromptIdentity identity, std::function<void()> on_cancel) {
  std::lock_guard lock(mu_);
  pending_.push_back({std::move(identity), std::move(on_cancel)});
  ++revision_;
}

std::pair<std::vector<PromptIdentity>, uint64_t> PendingPromptOwner::IdentitiesRevision() const {
  std::lock_guard lock(mu_);
  std::vector<PromptIdentity> out;
  out.reserve(pending_.size());
  for (const entry& e : pending_) out.push_back(e.identity);
  return {std::move(out), revision_};
}

uint64_t PendingPromptOwner::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::pair<PromptIdentity, bool> PendingPromptOwner::Identity(const std::string& prompt_id) const {
  std::lock_guard lock(mu_);
  for (const entry& e : pending_) {
    if (e.identity.PromptID == prompt_id) return {e.identity, true};
  }
  return {PromptIdentity{}, false};
}

void PendingPromptOwner::cancelMatching(const std::function<bool(const PromptIdentity&)>& select) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                      [&](const entry& e) { return !select || !select(e.identity); });
    for (auto it = keep; it != pending_.end(); ++it) {
      if (it->on_cancel) callbacks.push_back(std::move(it->on_cancel));
    }
    if (keep != pending_.end()) ++revision_;
    pending_.erase(keep, pending_.end());
  }
  for (auto& cb : callbacks) cb();
}

void PendingPromptOwner::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
  ++revision_;
}

memoryManager::memoryManager()
    : mu_("controller memory", LockRank::kControllerMemory),
      write_mu_("controller memory writeMu", LockRank::kControllerMemoryWrite) {}

void memoryManager::noteAutoWrite(std::string_view args, bool allowed) {
  const std::string key = Sha256Hex(args);
  std::lock_guard lock(mu_);
  if (allowed) {
    ++auto_writes_[key];
  } else {
    auto_writes_.erase(key);
  }
}

bool memoryManager::claimAutoWrite(std::string_view args) {
  const std::string key = Sha256Hex(args);
  std::lock_guard lock(mu_);
  auto it = auto_writes_.find(key);
  if (it == auto_writes_.end() || it->second <= 0) return false;
  if (--it->second == 0) auto_writes_.erase(it);
  return true;
}

}  // namespace tw::control
