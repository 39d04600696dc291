#pragma once

// The controller's sub-records that answer for approvals, prompts,
// authentication and memory, each behind its own lock. They are the least
// forms the session core needs; the approvals, prompts and memory commands
// complete them in place.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tw::memory {
struct Set;
}  // namespace tw::memory

namespace tw::control {

// The authentication state of a model: "ready", "missing_credential",
// "authentication_rejected" or "credential_store_unavailable", with a code.
struct AuthenticationState {
  std::string status;
  std::string code;
};

// The authentication state of a model that could not be used. Carried as a
// typed payload: As<AuthenticationError>(err).
struct AuthenticationError {
  std::string status;
  std::string code;
};

// Whether err says that a provider refused the credentials: a typed
// authentication failure, or an HTTP answer 401 or 403, anywhere in its chain.
bool IsAuthenticationFailure(const Error& err);

// Refuses model requests while credentials are missing or rejected.
// Thread-safe (mu_, reader-writer).
class authenticationGate {
 public:
  authenticationGate();
  // Defaults: an empty status is "ready"; a failing status without a code
  // takes the status as its code.
  void init(AuthenticationState initial, std::string primary,
            std::function<AuthenticationState(const std::string&)> for_model);
  AuthenticationState state() const;
  // The error that refuses the primary model, or none.
  Error admissionError() const;
  Error admissionErrorForModel(const std::string& model_ref) const;
  // Records a failure of a provider request for the model's connection, so
  // that later turns are refused; only authentication failures count: any
  // other failure (a title, a rate limit, a broken stream) changes nothing.
  void recordFailure(const Error& err, const std::string& model_ref);

 private:
  static Error refusal(const AuthenticationState& s);
  mutable RWMutex mu_;
  AuthenticationState state_;                                         // guarded by mu_
  std::string primary_;                                               // guarded by mu_
  std::map<std::string, AuthenticationState> rejections_;             // guarded by mu_
  std::function<AuthenticationState(const std::string&)> for_model_;  // set once by init
};

// The tool approval state of the session. Thread-safe (mu_).
class approvalManager {
 public:
  approvalManager();
  std::string mode() const;
  void setMode(std::string mode);
  // Drops every pending approval and question (none are kept yet).
  void clearAll();
  // The session grants: none yet.
  std::vector<std::string> snapshotGrants() const;

 private:
  mutable Mutex mu_;
  std::string mode_ = "read-only";  // guarded by mu_
};

// The identity of a prompt to the human.
struct PromptIdentity {
  std::string PromptID;
  std::string ToolCallID;
  std::string TurnID;
  std::string RuntimeEpoch;
  std::string Kind;
};

// The prompts to the human that wait for an answer, in registration order.
// Thread-safe (mu_); cancel callbacks run after the lock is released.
class PendingPromptOwner {
 public:
  PendingPromptOwner();
  void Register(PromptIdentity identity, std::function<void()> on_cancel);
  std::pair<std::vector<PromptIdentity>, uint64_t> IdentitiesRevision() const;
  uint64_t Revision() const;
  std::pair<PromptIdentity, bool> Identity(const std::string& prompt_id) const;
  // Cancels the selected prompts and runs their cancel callbacks.
  void cancelMatching(const std::function<bool(const PromptIdentity&)>& select);
  // Forgets every prompt and advances the revision.
  void Clear();

 private:
  struct entry {
    PromptIdentity identity;
    std::function<void()> on_cancel;
  };
  mutable Mutex mu_;
  std::vector<entry> pending_;  // guarded by mu_
  uint64_t revision_ = 0;       // guarded by mu_
};

// The session's memory: its current memory set (replaced wholesale by a
// fresh load after every memory change, never changed in place) and the
// automatic-write authorisations of the remember tool, keyed by the SHA-256
// of the call's argument bytes. Thread-safe: mu_ guards the fields and is
// held only to read or swap them; writeMu_ serialises the changes (a reload
// reads the disk under it, then swaps the set under mu_).
class memoryManager {
 public:
  memoryManager();
  // One more authorisation for these argument bytes (allowed = true), or
  // none left for them (allowed = false).
  void noteAutoWrite(std::string_view args, bool allowed);
  // Takes one authorisation for these bytes; false when none is recorded.
  bool claimAutoWrite(std::string_view args);

  // The current set; null when the session has none.
  std::shared_ptr<const memory::Set> current() const;
  // Installs the session's set (null: the session has no memory).
  void install(std::shared_ptr<const memory::Set> set);
  // Replaces the current set by a fresh load of the same working, user and
  // document directories; nothing without a set. Never fails.
  void reload();
  // Held around a memory change and its reload (the memory commands' writes
  // of instruction documents).
  Mutex& writeMu() { return write_mu_; }

 private:
  mutable Mutex mu_;
  Mutex write_mu_;
  std::map<std::string, int> auto_writes_;  // guarded by mu_
  std::shared_ptr<const memory::Set> set_;  // guarded by mu_
};

}  // namespace tw::control
