#include "cli/resume.h"

#include <algorithm>

#include "base/strings.h"
#include "boot/boot.h"
#include "session/persistence.h"

namespace tw::cli {

std::vector<session::SessionInfo> canonicalResumeEntries(const Context& ctx, session::FilesystemPersistence& store) {
  std::vector<session::SessionInfo> out;
  std::string cursor;
  size_t read = 0;
  while (read < 2000) {
    Result<session::SessionPage> page = store.List(ctx, cursor, 100);
    if (!page.ok() || page->sessions.empty()) break;
    read += page->sessions.size();
    for (session::SessionInfo& s : page->sessions) {
      if (!s.error.empty()) continue;
      if (s.metadata_status == "ready" && s.turns == 0 && TrimSpace(s.title).empty() && TrimSpace(s.preview).empty()) {
        continue;
      }
      out.push_back(std::move(s));
    }
    if (page->next_cursor.empty() || page->next_cursor == cursor) break;
    cursor = page->next_cursor;
  }
  std::stable_sort(out.begin(), out.end(), [](const session::SessionInfo& a, const session::SessionInfo& b) {
    return a.updated_at.value > b.updated_at.value;
  });
  if (out.size() > 100) out.resize(100);
  return out;
}

std::string resolveCLISessionDir(const std::string& workspace_root) {
  return boot::SessionStoreRoot(workspace_root);
}

}  // namespace tw::cli
