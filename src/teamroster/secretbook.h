#pragma once

// The team secret book, secrets.json: which secrets exist, what they are for,
// which agents may use them and in which slot of the secret slot store each
// value lies. The book never holds a value, only slot names. Changes go
// through MutateTeamSecrets, idempotent by request id and conditional on the
// revision the user saw; writers serialise on secrets.json.lock and
// TeamSecrets reads without a lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "teamroster/store.h"

namespace tw::teamroster {

inline constexpr size_t kMaxSecrets = 128;
inline constexpr size_t kMaxSecretRequests = 1024;
inline constexpr size_t kMaxRetiredSlots = 2048;
inline constexpr size_t kMaxPendingDeletions = 2048;
inline constexpr size_t kMaxSecretPurpose = 800;  // bytes

struct TeamSecret {
  std::string name;  // normalised
  std::string purpose;
  // The agents that may use it; present (possibly empty) in a valid book.
  std::optional<std::vector<std::string>> agents;
  std::string slot;
  Timestamp updatedAt;
};
TW_JSON_RECORD(TeamSecret, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(purpose, "purpose"),
               TW_JSON_FIELD(agents, "agents"), TW_JSON_FIELD(slot, "slot"), TW_JSON_FIELD(updatedAt, "updatedAt"));

// An agent's request for a secret it lacks.
struct TeamSecretRequest {
  std::string id;
  std::string agent;
  std::string name;
  std::string purpose;
  Timestamp at;
};
TW_JSON_RECORD(TeamSecretRequest, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(agent, "agent"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(purpose, "purpose"), TW_JSON_FIELD(at, "at"));

// A slot no longer used by a secret; its value still exists.
struct RetiredTeamSecret {
  std::string name;
  std::string slot;
  Timestamp at;
};
TW_JSON_RECORD(RetiredTeamSecret, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(slot, "slot"), TW_JSON_FIELD(at, "at"));

struct SecretReceipt {
  std::string Key;
  std::string Digest;
};
TW_JSON_RECORD(SecretReceipt, TW_JSON_FIELD(Key, "Key"), TW_JSON_FIELD(Digest, "Digest"));

struct TeamSecretBook {
  int schemaVersion = 1;
  uint64_t revision = 0;
  std::vector<TeamSecret> secrets;
  std::vector<TeamSecretRequest> requests;
  std::vector<RetiredTeamSecret> retired;
  std::vector<SecretReceipt> receipts;
  std::vector<std::string> pendingDeletion;  // slots whose values are to be erased

  // ErrInvalid when any rule of the book fails.
  Error Validate() const;
  // Lists the secret's slot as retired at `at`, once per slot. The secret
  // stays in secrets.
  void Retire(const TeamSecret& secret, Time at);
};
TW_JSON_RECORD(TeamSecretBook, TW_JSON_FIELD(schemaVersion, "schemaVersion"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(secrets, "secrets", json::AlwaysList),
               TW_JSON_FIELD(requests, "requests", json::AlwaysList),
               TW_JSON_FIELD(retired, "retired", json::AlwaysList),
               TW_JSON_FIELD(receipts, "receipts", json::AlwaysList),
               TW_JSON_FIELD(pendingDeletion, "pendingDeletion", json::OmitEmpty));

// The trimmed, upper-cased name, or "" when it is not a valid secret name.
std::string NormalizeSecretName(std::string_view name);
std::string NewSecretRequestID();

Result<TeamSecretBook> TeamSecrets(const Store& store);
// Runs fn on the book under its lock; nothing is written.
Error InspectTeamSecrets(const Context& ctx, const Store& store, const std::function<Error(const TeamSecretBook&)>& fn);
// A request id already applied with the same digest returns the current book
// unchanged (whatever the revision); with another digest kErrRequestReused.
// Otherwise the revision must be the expected one (kErrConflict), fn runs,
// the book must validate, and it is written with its revision raised and the
// receipt added.
Result<TeamSecretBook> MutateTeamSecrets(const Context& ctx, const Store& store, uint64_t expected_revision,
                                         std::string_view request_id, std::string_view digest,
                                         const std::function<Error(TeamSecretBook&)>& fn);

namespace internal {
Result<TeamSecretBook> decodeSecretBook(std::string_view text);
}  // namespace internal

}  // namespace tw::teamroster
