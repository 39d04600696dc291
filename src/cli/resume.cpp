/*
 * Picks the sessions offered for resuming by filtering, sorting and cutting the store's listing,
 * and tells whether an entry is the session already open.
 */
#include "cli/resume.h"

#include <algorithm>

#include "base/strings.h"
#include "boot/boot.h"
#include "session/persistence.h"

namespace tw::cli {

std::vector<session::SessionInfo> canonicalResumeEntries(const Context& ctx, session::FilesystemPersistence& store) {
  std::vector<session::SessionInfo> out;
  // The catalogue looks at the first 2000 sessions in id order.
  Result<std::vector<session::SessionInfo>> listed = store.ListFirst(ctx, 2000);
  // A failed listing gives an empty result, not an error.
  if (listed.ok()) {
    for (session::SessionInfo& s : *listed) {
      if (!s.error.empty()) continue;
      // Blank sessions are dropped only when their metadata is "ready"; with another status they
      // stay in the list.
      if (s.metadata_status == "ready" && s.turns == 0 && TrimSpace(s.title).empty() && TrimSpace(s.preview).empty()) {
        continue;
      }
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const session::SessionInfo& a, const session::SessionInfo& b) {
    return a.updated_at.value > b.updated_at.value;
  });
  // Cut after sorting, so the newest of the sessions read survive.
  if (out.size() > 100) out.resize(100);
  return out;
}

std::vector<session::SessionInfo> resumeEntries(const Context& ctx, session::FilesystemPersistence& store) {
  std::vector<session::SessionInfo> out = canonicalResumeEntries(ctx, store);
  if (out.size() > 10) out.resize(10);
  return out;
}

bool resumeEntryIsActive(std::string_view active_session_id, std::string_view active_store,
                         std::string_view entry_session_id, std::string_view entry_store) {
  // Two blank identifiers are equal as text but must not count as a match.
  if (TrimSpace(active_session_id).empty() || TrimSpace(entry_session_id).empty()) return false;
  if (active_session_id != entry_session_id) return false;
  // An entry that names no store matches by identifier alone.
  return entry_store.empty() || entry_store == active_store;
}

std::string resolveCLISessionDir(const std::string& workspace_root) {
  return boot::SessionStoreRoot(workspace_root);
}

}  // namespace tw::cli
