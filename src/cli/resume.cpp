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
  if (listed.ok()) {
    for (session::SessionInfo& s : *listed) {
      if (!s.error.empty()) continue;
      if (s.metadata_status == "ready" && s.turns == 0 && TrimSpace(s.title).empty() && TrimSpace(s.preview).empty()) {
        continue;
      }
      out.push_back(std::move(s));
    }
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
