#include "config/security_stores.h"

#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"

namespace tw::config {

std::vector<SecurityStorePath> SecurityStoreWritePaths() {
  std::vector<SecurityStorePath> out;
  if (const std::string home = tarnwickHomeDir(); !TrimSpace(home).empty()) {
    for (const char* file :
         {".env", "project-grants.json", ".project-grants.lock", "project-programs.json", ".project-programs.lock",
          "mcp-activation.json", ".mcp-activation.lock", "settings.json"}) {
      out.push_back({JoinPath(home, file), false});
    }
    for (const char* dir : {"transactions", "team-secret-slots"}) out.push_back({JoinPath(home, dir), true});
  }
  if (const std::string state = userSupportDir(); !TrimSpace(state).empty()) {
    out.push_back({JoinPath(state, "machine-id.key"), false});
    // The sessions folders (global and per workspace) are the guard's own
    // areas, which an allow_write root at or inside them may lift.
    for (const char* dir : {"repair", "sessions-v4", "archive", "desktop", "desktop-sessions-v5"}) {
      out.push_back({JoinPath(state, dir), true});
    }
  }
  return out;
}

std::vector<std::string> SessionStoreReadRoots() {
  const std::string state = userSupportDir();
  if (TrimSpace(state).empty()) return {};
  std::vector<std::string> out;
  for (const char* dir :
       {"sessions", "sessions-v4", "archive", "desktop-sessions-v5", "projects/*/sessions", "projects/*/sessions-v4"}) {
    out.push_back(JoinPath(state, dir));
  }
  return out;
}

}  // namespace tw::config
