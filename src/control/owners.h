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
#include "base/result.h"
#include "base/sync.h"

namespace tw::memory {
struct Memory;
struct RecallResult;
struct Set;
}  // namespace tw::memory

namespace tw::control {

// The credential readiness of a model: status "ready", "missing_credential",
// "authentication_rejected" or "credential_store_unavailable" (an empty
// status reads "ready"), with what the front ends show about it.
struct AuthenticationState {
  std::string status;         // "status"
  std::string provider_name;  // "providerName"
  std::string model_ref;      // "modelRef"
  std::string key_env;        // "keyEnv"
  int http_status = 0;        // "httpStatus"
  std::string code;           // "code"
  std::string message;        // "message"
  // True when the status, an empty one read as "ready", is "ready".
  bool Ready() const;
};
// The JSON object of a state: "status" always, every other key left out
// when empty.
std::string MarshalAuthenticationState(const AuthenticationState& s);

// The refusal of a turn or model request while credentials are not ready.
// Carried as a typed payload: As<AuthenticationError>(err).
struct AuthenticationError {
  AuthenticationState state;
  // The text people see: the state's message when not blank, else one of
  // the four texts of its status, naming the provider (else the model
  // reference, else "the selected model connection").
  std::string Text() const;
};
// An error carrying AuthenticationError{state} with its Text().
Error NewAuthenticationError(AuthenticationState state);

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
  // The same as state(): what the front ends read of the gate.
  AuthenticationState snapshot() const { return state(); }
  // The error that refuses the primary model, or none.
  Error admissionError() const;
  Error admissionErrorForModel(const std::string& model_ref) const;
  // Records a failure of a provider request for the model's connection, so
  // that later turns are refused; only authentication failures count: any
  // other failure (a title, a rate limit, a broken stream) changes nothing.
  void recordFailure(const Error& err, const std::string& model_ref);
  // True only while the status is "authentication_rejected": forgets the
  // rejections of the primary model (and the 401 rejections of the same
  // provider connection), sets the status "ready" and clears code, HTTP
  // status and message, so that the next turn tries again.
  bool RetryAuthentication();

 private:
  static Error refusal(const AuthenticationState& s);
  mutable RWMutex mu_;
  AuthenticationState state_;                                         // guarded by mu_
  std::string primary_;                                               // guarded by mu_
  std::map<std::string, AuthenticationState> rejections_;             // guarded by mu_
  std::function<AuthenticationState(const std::string&)> for_model_;  // set once by init
};

// The tool approval modes ranked: "workspace-write" 1, "danger-full-access"
// 2, every other mode ("read-only" among them) 0.
int approvalRank(std::string_view mode);
// The stricter of two modes: an empty one gives the other; otherwise both
// are normalised and b wins only when it ranks below a.
std::string stricterApproval(std::string_view a, std::string_view b);
// A mode as the controller stores it: "deny", "dontask" and "dont-ask" are
// "read-only", everything else as the permission presets normalise it.
std::string normalizeToolApprovalMode(std::string_view mode);

// The answer handed to the waiter of an approval.
struct approvalReply {
  bool allow = false;
  bool session = false;  // allowed for the rest of the session
  bool persist = false;  // always refused: permanent approvals are gone
  std::vector<std::string> onceDirs;
  Error persistErr;
  std::string scope;     // a write-access grant: "once" or "session"
  std::string decision;  // "allow_once", "allow_session", "deny", "start_execution", "revise_plan"
};

// The session grants and writable roots a rebuilt controller takes over.
struct SessionAuthorizations {
  std::vector<std::string> Grants;
  std::vector<std::string> WriteRoots;
  std::map<std::string, std::string> externalFolderRefs;
};

// One question to the human that waits for its answer: an approval ("approval"),
// a question of the ask tool ("ask") or an MCP elicitation ("mcp"). The
// waiter blocks on done; the resolution that removes the request sets the
// answer first. Immutable once registered, except through its reply.
struct pendingRequest {
  std::string id;
  std::string prompt_kind;  // "approval", "ask", "mcp"
  std::string tool;
  std::string subject;
  std::string reason;
  std::string raw_input;
  bool fresh = false;
  std::string kind;                          // the approval kind ("" for an ordinary tool call)
  std::shared_ptr<const void> write_access;  // event::WriteAccessApproval
  std::string turn_id;
  uint64_t generation = 0;
  uint64_t permission_revision = 0;
  std::shared_ptr<const void> payload;  // the ask or MCP request (event records)
  // The waiter's channel; null when nobody waits.
  struct reply {
    Notification done;
    Mutex mu{"controller prompt reply", LockRank::kUnranked};
    bool cancelled = false;              // guarded by mu
    approvalReply approval;              // guarded by mu
    std::shared_ptr<const void> answer;  // guarded by mu: the ask answers or MCP result
  };
  std::shared_ptr<reply> waiter;
  // --- Answer delivery (prompts.cpp).
  // Sets the answer under the reply's lock, then wakes the waiter; nothing
  // without a waiter.
  void deliver(const std::function<void(reply&)>& set) const;
};

// The tool approval state of the session: the persistent mode, the team
// ceiling, the pending requests in registration order, the session grants.
// Thread-safe (mu_); promptEmitMu serialises the emission of prompt events
// and is taken before mu_, never under it.
class approvalManager {
 public:
  approvalManager();
  // The effective mode: the persistent one made stricter by the ceiling.
  std::string mode() const;
  std::string persistentMode() const;
  void setMode(std::string mode);
  std::string turnCeiling() const;
  void setTurnCeiling(std::string ceiling);
  bool planAutoApprove() const;
  void setPlanAutoApprove(bool on);

  // A fresh request identifier "<prefix>-<n>".
  std::string nextID(std::string_view prefix);
  void add(std::shared_ptr<pendingRequest> request);
  std::shared_ptr<pendingRequest> find(const std::string& id) const;
  std::vector<std::shared_ptr<pendingRequest>> pending() const;
  // Removes the request without answering it (its waiter gives up itself).
  void withdraw(const std::string& id);
  // Resolves a pending request: when `id` is pending (and `match` selects it,
  // when given) runs `callback` on it with no lock held; on success removes
  // it and reports it resolved. A callback error leaves it pending and is
  // returned. A second resolution of the same id while one runs waits for it
  // and reports not resolved with that one's error. Not pending: not
  // resolved, no error.
  struct resolution {
    bool resolved = false;
    Error err;
    std::shared_ptr<pendingRequest> request;
  };
  resolution resolve(const std::string& id, const std::function<bool(const pendingRequest&)>& match,
                     const std::function<Error(const pendingRequest&)>& callback);
  // resolve for an approval of exactly this tool name.
  resolution resolveToolAfter(const std::string& id, const std::string& tool,
                              const std::function<Error(const pendingRequest&)>& callback);
  // Drops every pending request and wakes its waiter with a cancellation.
  void clearAll();

  // Session grants (rule texts) in the order granted.
  bool granted(const std::string& rule) const;
  void grant(const std::string& rule);
  bool revoke(const std::string& rule);
  std::vector<std::string> snapshotGrants() const;
  SessionAuthorizations snapshotSessionAuthorizations() const;

  Mutex& promptEmitMu() { return prompt_emit_mu_; }

 private:
  struct running {
    Notification done;
    Error err;  // set before done
  };
  Mutex prompt_emit_mu_;
  mutable Mutex mu_;
  std::string mode_ = "read-only";                             // guarded by mu_
  std::string turn_ceiling_;                                   // guarded by mu_
  bool plan_auto_approve_ = false;                             // guarded by mu_
  uint64_t next_id_ = 0;                                       // guarded by mu_
  std::vector<std::shared_ptr<pendingRequest>> pending_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<running>> resolving_;  // guarded by mu_
  std::vector<std::string> granted_;                           // guarded by mu_
};

// The identity of a prompt to the human.
struct PromptIdentity {
  std::string PromptID;
  std::string ToolCallID;
  std::string TurnID;
  std::string RuntimeEpoch;
  std::string Kind;  // "approval", "ask", "mcp", "plan"
};

struct PromptAnswer;

// A registered prompt: its identity, the handler of its kind that takes an
// answer, and what cancelling it runs.
struct PendingPrompt {
  PromptIdentity identity;
  std::function<Error(const PromptIdentity&, const PromptAnswer&)> resolve;
  std::function<void()> on_cancel;
};

// The prompts to the human that wait for an answer, in registration order.
// Every change advances the revision. Thread-safe (mu_); handlers and cancel
// callbacks run after the lock is released.
class PendingPromptOwner {
 public:
  PendingPromptOwner();
  void Register(PendingPrompt prompt);
  void Register(PromptIdentity identity, std::function<void()> on_cancel);
  // The identities in registration order with the revision they belong to,
  // as one shared, immutable list: built once per revision, so a caller that
  // polls (the runtime state, the shell) copies nothing. A later change
  // builds a new list and leaves the one handed out as it was.
  std::pair<std::shared_ptr<const std::vector<PromptIdentity>>, uint64_t> IdentitiesRevision() const;
  uint64_t Revision() const;
  std::pair<PromptIdentity, bool> Identity(const std::string& prompt_id) const;
  // Hands the answer to the handler of the pending prompt; "prompt is not
  // pending" when there is none (or it has no handler).
  Error Resolve(const std::string& prompt_id, const PromptAnswer& answer);
  // Marks the prompt terminal ("answered", "rejected" or "cancelled"): it
  // leaves the pending set. False when it was not pending.
  bool MarkIDTerminal(const std::string& prompt_id, std::string_view state);
  // Removes the prompt without running its cancel callback.
  void Withdraw(const std::string& prompt_id);
  // Cancels the selected prompts and runs their cancel callbacks.
  void cancelMatching(const std::function<bool(const PromptIdentity&)>& select);
  // Forgets every prompt and advances the revision.
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<PendingPrompt> pending_;  // guarded by mu_
  uint64_t revision_ = 0;               // guarded by mu_
  // The identities of revision snapshot_revision_; rebuilt on demand.
  mutable std::shared_ptr<const std::vector<PromptIdentity>> snapshot_;  // guarded by mu_
  mutable uint64_t snapshot_revision_ = 0;                               // guarded by mu_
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
  // document directories and the same store (one given explicitly stays;
  // a derived one is derived again); nothing without a set. Never fails.
  void reload();

  // --- Memory writes (memory_manager.cpp). Each runs under writeMu, calls
  // the store or document operation with the current set's stores and, on
  // success, reloads the set (queueing the note of quickAdd and saveDoc).
  // Without a set: empty results and no error, except restore and
  // restoreArchived ("memory unavailable").
  // The note goes under "## Notes" of the scope's instruction document
  // ("user", "local", anything else the project's); the path written.
  Result<std::string> quickAdd(std::string_view scope, std::string_view note);
  // Replaces a known memory or instruction document; the path.
  Result<std::string> saveDoc(std::string_view path, std::string_view content);
  // Creates or updates a fact without preconditions; the fact file's path.
  Result<std::string> saveMemory(const memory::Memory& m);
  Error forget(std::string_view ref);
  Result<memory::Memory> restore(std::string_view ref, int revision);
  Result<memory::Memory> restoreArchived(std::string_view archive_path);
  // Earlier revisions of the fact a reference names, newest first (a read:
  // no writeMu).
  std::vector<memory::Memory> revisions(std::string_view ref) const;
  // Automatic recall of the current set for the text, recorded as the last
  // recall.
  memory::RecallResult recall(std::string_view text);

  // --- Pending notes and the last recall (compose.cpp). The notes of the
  // memory changes a user made since the last composed input (queued by
  // quickAdd and saveDoc), oldest first; draining hands them over once.
  std::vector<std::string> drainNotes();
  void setLastRecall(std::shared_ptr<const memory::RecallResult> recall);
  std::shared_ptr<const memory::RecallResult> lastRecall() const;
  // Drops every automatic-write authorisation (a guarded turn ended).
  void clearAutoRemember();

 private:
  // Reloads after a successful write (under writeMu) and queues the note.
  void applyWrite(const memory::Set& written, std::string_view note);

  mutable Mutex mu_;
  Mutex write_mu_;
  std::map<std::string, int> auto_writes_;                   // guarded by mu_
  std::shared_ptr<const memory::Set> set_;                   // guarded by mu_
  std::vector<std::string> notes_;                           // guarded by mu_
  std::shared_ptr<const memory::RecallResult> last_recall_;  // guarded by mu_
};

}  // namespace tw::control
