// The operating system's per-user directories on macOS: the home directory,
// ~/Library/Application Support and ~/Library/Caches.

#include "base/environment.h"
#include "base/path.h"
#include "config/paths.h"

namespace tw::config {
namespace {

Result<std::string> HomeDir() {
  if (std::string home = env::Get("HOME"); !home.empty()) return home;
  return Error::New("$HOME is not defined");
}

}  // namespace

OSDirLookups PlatformOSDirLookups() {
  return {HomeDir,
          []() -> Result<std::string> {
            TW_ASSIGN_OR_RETURN(std::string home, HomeDir());
            return JoinPath(home, "Library/Application Support");
          },
          []() -> Result<std::string> {
            TW_ASSIGN_OR_RETURN(std::string home, HomeDir());
            return JoinPath(home, "Library/Caches");
          }};
}

}  // namespace tw::config
