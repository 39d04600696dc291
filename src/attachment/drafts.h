#pragma once

// Draft attachments: images stored before their prompt is sent. A front end
// gets a draft credential (an opaque identifier with the image's name, type,
// size and dimensions); the stored reference stays here, keyed by the
// identifier and fenced by the attachment scope (session and storage
// generation) it was issued in. Nothing is persisted.
//
// Thread-safe: every operation holds the store's mutex for its duration;
// CopyScopeTo never holds two stores' mutexes at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment/types.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::attachment {

struct DraftCredential {
  std::string id;     // 32 lowercase hexadecimal characters
  AttachmentRef ref;  // never serialised
  std::string display_name;
  std::string mime;
  int width = 0;
  int height = 0;
  int64_t bytes = 0;
};

TW_JSON_RECORD(DraftCredential, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(display_name, "displayName"),
               TW_JSON_FIELD(mime, "mime"), TW_JSON_FIELD(width, "width"), TW_JSON_FIELD(height, "height"),
               TW_JSON_FIELD(bytes, "bytes"));

class DraftStore {
 public:
  DraftStore() = default;
  DraftStore(const DraftStore&) = delete;
  DraftStore& operator=(const DraftStore&) = delete;

  // A new credential for ref, stored under a new identifier in scope.
  DraftCredential Issue(std::string_view scope, const AttachmentRef& ref);
  // The credential of id when it was issued (or copied) in exactly this scope.
  std::optional<DraftCredential> Lookup(std::string_view scope, std::string_view id) const;
  // The references of all ids in order; the first unknown one fails with
  // "missing", name "image", "draft credential is not valid", its 1-based index.
  Result<std::vector<AttachmentRef>> Resolve(std::string_view scope, const std::vector<std::string>& ids) const;
  // Forgets every identifier of id's image (its family) in the scope.
  void Release(std::string_view scope, std::string_view id);
  // Forgets every draft of the scope.
  void ReleaseScope(std::string_view scope);
  // Copies the scope's drafts into target under the same identifiers, marked
  // as needing a rebind. Nothing happens for a null target or itself.
  void CopyScopeTo(std::string_view scope, DraftStore* target) const;
  // The credential of id, rebound under a new identifier the first time a
  // copied draft is used; the caller verified the stored image beforehand.
  Result<DraftCredential> RebindVerified(std::string_view scope, std::string_view id);

  size_t Size() const;

 private:
  struct Record {
    std::string scope;
    DraftCredential draft;
    std::string family;
    bool needs_rebind = false;
  };
  mutable Mutex mu_{"attachment.DraftStore.mu", LockRank::kAttachmentDrafts};
  std::map<std::string, Record, std::less<>> items_;  // guarded by mu_
};

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string NewDraftID();

}  // namespace tw::attachment
