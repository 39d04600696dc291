// The approval manager: the session's tool approval mode and team ceiling,
// the requests that wait for a person's answer, and the session grants.

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "control/owners.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::control {

// Higher means more freedom. An unknown or empty mode ranks 0, like read-only, so it can never
// count as a wide permission.
int approvalRank(std::string_view mode) {
  if (mode == permissionpreset::kWorkspaceWrite) return 1;
  if (mode == permissionpreset::kDangerFullAccess) return 2;
  return 0;
}

// The aliases for refusing are handled here, after trimming and lowercasing, so " DontAsk "
// becomes read-only. Everything else is left to Normalize.
std::string normalizeToolApprovalMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "deny" || m == "dontask" || m == "dont-ask") return std::string(permissionpreset::kReadOnly);
  return permissionpreset::Normalize(m);
}

// A blank side sets no limit, and the other is then returned as given, not normalized. With two
// modes the lower rank wins: workspace-write (1) against danger-full-access (2) gives
// workspace-write. A tie returns the first.
std::string stricterApproval(std::string_view a, std::string_view b) {
  if (TrimSpace(a).empty()) return std::string(b);
  if (TrimSpace(b).empty()) return std::string(a);
  std::string na = permissionpreset::Normalize(a);
  std::string nb = permissionpreset::Normalize(b);
  return approvalRank(nb) < approvalRank(na) ? nb : na;
}

approvalManager::approvalManager()
    : prompt_emit_mu_("controller promptEmitMu", LockRank::kControllerPromptEmit),
      mu_("controller approvals", LockRank::kControllerApproval) {}

// This is the mode in force: the ceiling can narrow the persistent mode but never widen it.
std::string approvalManager::mode() const {
  std::lock_guard lock(mu_);
  return stricterApproval(mode_, turn_ceiling_);
}

std::string approvalManager::persistentMode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void approvalManager::setMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

std::string approvalManager::turnCeiling() const {
  std::lock_guard lock(mu_);
  return turn_ceiling_;
}

void approvalManager::setTurnCeiling(std::string ceiling) {
  std::lock_guard lock(mu_);
  turn_ceiling_ = std::move(ceiling);
}

bool approvalManager::planAutoApprove() const {
  std::lock_guard lock(mu_);
  return plan_auto_approve_;
}

void approvalManager::setPlanAutoApprove(bool on) {
  std::lock_guard lock(mu_);
  plan_auto_approve_ = on;
}

std::string approvalManager::nextID(std::string_view prefix) {
  std::lock_guard lock(mu_);
  // One counter serves all prefixes, so the numbers do not restart for each: "a-1" is followed by
  // "b-2".
  return std::string(prefix) + "-" + std::to_string(++next_id_);
}

void approvalManager::add(std::shared_ptr<pendingRequest> request) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(request));
}

std::shared_ptr<pendingRequest> approvalManager::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : pending_) {
    if (r->id == id) return r;
  }
  return nullptr;
}

std::vector<std::shared_ptr<pendingRequest>> approvalManager::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

// Only removes the request. Unlike clearAll it does not wake a waiter.
void approvalManager::withdraw(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const std::shared_ptr<pendingRequest>& r) { return r->id == id; });
}

// Lets one caller at a time settle a request. The first enters the id in resolving_ and runs the
// callback without mu_; others for that id wait and share its error. The callback must not resolve
// the same id, since it would wait for itself.
approvalManager::resolution approvalManager::resolve(const std::string& id,
                                                     const std::function<bool(const pendingRequest&)>& match,
                                                     const std::function<Error(const pendingRequest&)>& callback) {
  std::shared_ptr<pendingRequest> request;
  std::shared_ptr<running> run;
  std::shared_ptr<running> other;
  {
    std::lock_guard lock(mu_);
    if (auto it = resolving_.find(id); it != resolving_.end()) {
      other = it->second;
    } else {
      for (const auto& r : pending_) {
        if (r->id == id) request = r;
      }
      // An unknown id or a failed match gives an empty resolution without an error. The match runs
      // under mu_, the callback does not.
      if (!request || (match && !match(*request))) return {};
      run = std::make_shared<running>();
      resolving_[id] = run;
    }
  }
  if (other) {
    // The wait is outside mu_, which the first caller needs to finish. The result is false even if
    // that caller succeeded, so only one caller sees the request as resolved by itself.
    other->done.Wait();
    return resolution{false, other->err, nullptr};
  }
  Error err = callback ? callback(*request) : Error();
  {
    std::lock_guard lock(mu_);
    resolving_.erase(id);
    // After a failed callback the request stays pending and can be answered again.
    if (!err) std::erase(pending_, request);
  }
  // The error is stored before the signal because waiters read it as soon as they wake.
  run->err = err;
  run->done.Notify();
  if (err) return resolution{false, err, nullptr};
  return resolution{true, Error(), request};
}

approvalManager::resolution approvalManager::resolveToolAfter(
    const std::string& id, const std::string& tool, const std::function<Error(const pendingRequest&)>& callback) {
  return resolve(id, [&](const pendingRequest& r) { return r.prompt_kind == "approval" && r.tool == tool; }, callback);
}

void approvalManager::clearAll() {
  std::vector<std::shared_ptr<pendingRequest>> dropped;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list under mu_, so the waiters are woken without holding it.
    dropped.swap(pending_);
  }
  for (const auto& r : dropped) {
    if (!r->waiter) continue;
    {
      std::lock_guard lock(r->waiter->mu);
      // The flag is set before the signal, so a woken waiter can tell cancelling from an answer.
      r->waiter->cancelled = true;
    }
    r->waiter->done.Notify();
  }
}

bool approvalManager::granted(const std::string& rule) const {
  std::lock_guard lock(mu_);
  return std::find(granted_.begin(), granted_.end(), rule) != granted_.end();
}

void approvalManager::grant(const std::string& rule) {
  std::lock_guard lock(mu_);
  // Each rule is kept once, so a single revoke removes the grant however often it was given.
  if (std::find(granted_.begin(), granted_.end(), rule) == granted_.end()) granted_.push_back(rule);
}

bool approvalManager::revoke(const std::string& rule) {
  std::lock_guard lock(mu_);
  return std::erase(granted_, rule) > 0;
}

std::vector<std::string> approvalManager::snapshotGrants() const {
  std::lock_guard lock(mu_);
  return granted_;
}

SessionAuthorizations approvalManager::snapshotSessionAuthorizations() const {
  SessionAuthorizations out;
  out.Grants = snapshotGrants();
  return out;
}

}  // namespace tw::control
