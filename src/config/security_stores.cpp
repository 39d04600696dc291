#include "config/security_stores.h"

#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"

namespace tw::config {

std::vector<SecurityStorePath> CredentialStorePaths() {
  std::vector<SecurityStorePath> out;
  const std::string home = tarnwickHomeDir();
  if (TrimSpace(home).empty()) return out;
  out.push_back({JoinPath(home, ".env"), false});
  for (const char* dir : {"mcp-state", "team-secret-slots", "bot-channels"}) out.push_back({JoinPath(home, dir), true});
  return out;
}

std::vector<SecurityStorePath> SecurityStoreWritePaths() {
  std::vector<SecurityStorePath> out = CredentialStorePaths();
  const std::string home = tarnwickHomeDir();
  if (!TrimSpace(home).empty()) {
    for (const char* file :
         {"project-grants.json", ".project-grants.lock", "project-programs.json", ".project-programs.lock",
          "mcp-activation.json", ".mcp-activation.lock", "settings.json"}) {
      out.push_back({JoinPath(home, file), false});
    }
    out.push_back({JoinPath(home, "transactions"), true});
    // A package listed here runs its hooks and servers in every later
    // session; the folders and files below are loaded as skills, commands,
    // presets, styles and instructions for every workspace of the user.
    for (const char* file :
         {"plugin-packages.json", ".plugin-packages.lock", "TARNWICK.md", "AGENTS.md", "CLAUDE.md"}) {
      out.push_back({JoinPath(home, file), false, true});
    }
    for (const char* dir : {"plugins", "skills", "commands", "presets", "output-styles"}) {
      out.push_back({JoinPath(home, dir), true, true});
    }
  }
  if (const std::string state = userSupportDir(); !TrimSpace(state).empty()) {
    out.push_back({JoinPath(state, "machine-id.key"), false});
    // The sessions folders (global and per workspace) are the guard's own
    // areas, which an allow_write root at or inside them may lift.
    for (const char* dir : {"repair", "sessions-v4", "archive", "desktop", "desktop-sessions-v5"}) {
      out.push_back({JoinPath(state, dir), true});
    }
    if (!samePath(state, home)) out.push_back({JoinPath(state, "commands"), true, true});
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
