/*
 * Loads, checks and rewrites the JSON book of team secrets. A book read from disk passes through
 * decodeSecretBook and so meets the same Validate that MutateTeamSecrets runs before it writes. A
 * mutation does its read, checks, edit and write inside one withLock call, so no other writer
 * holding that lock can slip in between the revision check and the write. Receipts are stored in
 * the book itself, which lets a repeated request be recognised by another process too.
 */
#include "teamroster/secretbook.h"

#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "teamroster/roster.h"

namespace tw::teamroster {

TW_JSON_DEFINE(TeamSecret);
TW_JSON_DEFINE(TeamSecretRequest);
TW_JSON_DEFINE(RetiredTeamSecret);
TW_JSON_DEFINE(SecretReceipt);
TW_JSON_DEFINE(TeamSecretBook);

namespace {

constexpr std::string_view kSecretBookName = "secrets.json";

std::string secretBookPath(const Store& store) {
  return JoinPath(store.Dir, kSecretBookName);
}

bool normalised(std::string_view name) {
  // NormalizeSecretName returns "" for an invalid name, so without the empty check an empty name
  // would equal its own normal form and pass.
  return !name.empty() && NormalizeSecretName(name) == name;
}

}  // namespace

std::string NormalizeSecretName(std::string_view name) {
  std::string n = ToUpperASCII(TrimSpace(name));
  return IsSecretName(n) ? n : std::string();
}

std::string NewSecretRequestID() {
  return "sr-" + internal::randomHex();
}

Error TeamSecretBook::Validate() const {
  if (secrets.size() > kMaxSecrets || requests.size() > kMaxSecretRequests || retired.size() > kMaxRetiredSlots ||
      pendingDeletion.size() > kMaxPendingDeletions) {
    return kErrInvalid;
  }
  std::set<std::string_view> names, slots, retired_slots;
  for (const auto& s : secrets) {
    if (!normalised(s.name) || s.slot.empty() || !names.insert(s.name).second) return kErrInvalid;
    if (s.purpose.size() > kMaxSecretPurpose || !s.agents) return kErrInvalid;
    for (const auto& a : *s.agents) {
      if (!IsAgentID(a)) return kErrInvalid;
    }
    // Collected here only for the pendingDeletion check further down.
    slots.insert(s.slot);
  }
  for (const auto& r : requests) {
    if (r.id.empty() || !IsAgentID(r.agent) || !normalised(r.name)) return kErrInvalid;
  }
  for (const auto& r : retired) {
    if (!normalised(r.name) || r.slot.empty()) return kErrInvalid;
    retired_slots.insert(r.slot);
  }
  for (const auto& p : pendingDeletion) {
    // A slot due for erasure may not still be named by a live or retired secret, whose value would
    // otherwise vanish.
    if (!IsSecretSlot(p) || slots.count(p) || retired_slots.count(p)) return kErrInvalid;
  }
  return Error();
}

void TeamSecretBook::Retire(const TeamSecret& secret, Time at) {
  for (const auto& r : retired) {
    if (r.slot == secret.slot) return;
  }
  retired.push_back({secret.name, secret.slot, {at}});
}

namespace internal {

Result<TeamSecretBook> decodeSecretBook(std::string_view text) {
  TeamSecretBook book;
  if (json::UnmarshalInto(text, book)) return kErrCorrupt;
  // Tested before Validate, so a book of another version is not reported as corrupt for breaking
  // rules of version 1.
  if (book.schemaVersion != 1) return kErrNewerVersion;
  // The joined error answers Is for both kErrCorrupt and the broken rule.
  if (Error err = book.Validate()) return Join({kErrCorrupt, err});
  return book;
}

}  // namespace internal

Result<TeamSecretBook> TeamSecrets(const Store& store) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  std::string text;
  bool found = false;
  TW_TRY(internal::readWhole(secretBookPath(store), text, found));
  // A missing file reads as an empty book at revision 0, so the first mutation expects revision 0.
  if (!found) return TeamSecretBook{};
  return internal::decodeSecretBook(text);
}

Error InspectTeamSecrets(const Context& ctx, const Store& store,
                         const std::function<Error(const TeamSecretBook&)>& fn) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  return internal::withLock(ctx, store, store.Dir, kSecretBookName, [&]() -> Error {
    TW_ASSIGN_OR_RETURN(TeamSecretBook book, TeamSecrets(store));
    return fn(book);
  });
}

Result<TeamSecretBook> MutateTeamSecrets(const Context& ctx, const Store& store, uint64_t expected_revision,
                                         std::string_view request_id, std::string_view digest,
                                         const std::function<Error(TeamSecretBook&)>& fn) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  TeamSecretBook out;
  TW_TRY(internal::withLock(ctx, store, store.Dir, kSecretBookName, [&]() -> Error {
    TW_ASSIGN_OR_RETURN(TeamSecretBook book, TeamSecrets(store));
    if (request_id.empty() || request_id.size() > 200 || digest.empty()) return kErrInvalid;
    // Receipts come before the revision check: a caller repeating a request whose answer it lost
    // still holds the old revision and would otherwise get kErrConflict.
    for (const auto& r : book.receipts) {
      if (r.Key != request_id) continue;
      if (r.Digest != digest) return kErrRequestReused;
      out = std::move(book);
      return Error();
    }
    if (book.revision != expected_revision) return kErrConflict;
    // fn edits a local copy, so its error or a failed Validate leaves the file untouched.
    TW_TRY(fn(book));
    TW_TRY(book.Validate());
    book.schemaVersion = 1;
    book.revision++;
    book.receipts.push_back({std::string(request_id), std::string(digest)});
    // Drops the oldest receipts first. An id whose receipt is gone counts as new again.
    if (book.receipts.size() > kMaxReceipts) {
      book.receipts.erase(book.receipts.begin(), book.receipts.end() - static_cast<ptrdiff_t>(kMaxReceipts));
    }
    TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(book));
    TW_TRY(internal::writeWhole(secretBookPath(store), text));
    out = std::move(book);
    return Error();
  }));
  return out;
}

}  // namespace tw::teamroster
