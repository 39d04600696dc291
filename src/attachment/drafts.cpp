/*
 * Keeps draft credentials in a mutex-guarded map from identifier to record and serves a record
 * when the caller's scope equals its own. An issued draft starts a family named after its
 * identifier. Copying to another store keeps identifier and family but marks the copy for
 * rebinding, and the first rebind adds a fresh identifier to that family, so Release can drop them
 * together. An unknown identifier and a wrong scope give the same answer.
 */
#include "attachment/drafts.h"

#include "attachment/error.h"
#include "base/crypto.h"

namespace tw::attachment {
namespace {

tw::Error InvalidDraft() {
  return Fail(kCodeMissing, "draft credential is not valid", true);
}

}  // namespace

std::string NewDraftID() {
  return RandomHex(16);
}

DraftCredential DraftStore::Issue(std::string_view scope, const AttachmentRef& ref) {
  DraftCredential cred{NewDraftID(), ref, ref.display_name, ref.MIME(), ref.width, ref.height, ref.content.bytes};
  std::lock_guard lock(mu_);
  items_[cred.id] = Record{std::string(scope), cred, cred.id, false};
  return cred;
}

std::optional<DraftCredential> DraftStore::Lookup(std::string_view scope, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.scope != scope) return std::nullopt;
  return it->second.draft;
}

Result<std::vector<AttachmentRef>> DraftStore::Resolve(std::string_view scope,
                                                       const std::vector<std::string>& ids) const {
  std::vector<AttachmentRef> refs;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = items_.find(ids[i]);
    if (it == items_.end() || it->second.scope != scope) {
      // Filled in by hand because Fail takes neither a name nor an index. For two ids with the
      // second unknown, i is 1 and the index 2.
      Error e;
      e.code = std::string(kCodeMissing);
      e.name = "image";
      e.message = "draft credential is not valid";
      e.retry = true;
      e.index = static_cast<int>(i) + 1;
      return e.ToError();
    }
    refs.push_back(it->second.draft.ref);
  }
  return refs;
}

void DraftStore::Release(std::string_view scope, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.scope != scope) return;
  // Copied out because the loop erases the record that `it` points to.
  const std::string family = it->second.family;
  for (auto i = items_.begin(); i != items_.end();) {
    if (i->second.scope == scope && i->second.family == family) {
      i = items_.erase(i);
    } else {
      ++i;
    }
  }
}

void DraftStore::ReleaseScope(std::string_view scope) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const auto& item) { return item.second.scope == scope; });
}

void DraftStore::CopyScopeTo(std::string_view scope, DraftStore* target) const {
  // Copying a store onto itself would mark its own originals as needing a rebind.
  if (target == nullptr || target == this) return;
  // Collecting first and releasing this lock before taking the target's means two stores copying
  // to each other cannot deadlock.
  std::vector<Record> copied;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, record] : items_) {
      if (record.scope == scope) copied.push_back(record);
    }
  }
  std::lock_guard lock(target->mu_);
  for (Record& record : copied) {
    record.needs_rebind = true;
    // Read before the move empties the record. A record already in the target under this id is
    // replaced.
    const std::string id = record.draft.id;
    target->items_[id] = std::move(record);
  }
}

Result<DraftCredential> DraftStore::RebindVerified(std::string_view scope, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.scope != scope) return InvalidDraft();
  if (!it->second.needs_rebind) return it->second.draft;
  // An earlier rebind of the same family is reused, so repeated calls with the old id return one
  // credential instead of adding more.
  for (const auto& [other_id, record] : items_) {
    if (record.scope == scope && record.family == it->second.family && !record.needs_rebind) return record.draft;
  }
  // The copied record stays under its old id, still marked, so both ids can be looked up until the
  // family is released.
  Record fresh = it->second;
  fresh.draft.id = NewDraftID();
  fresh.needs_rebind = false;
  DraftCredential cred = fresh.draft;
  items_[cred.id] = std::move(fresh);
  return cred;
}

TW_JSON_DEFINE(DraftCredential);

size_t DraftStore::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tw::attachment
