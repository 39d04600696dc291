// The operating system's per-user directories on Linux: the home directory
// from $HOME or the password database, the XDG configuration and cache
// directories ($XDG_CONFIG_HOME, else ~/.config; $XDG_CACHE_HOME, else
// ~/.cache).

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "base/environment.h"
#include "base/path.h"
#include "config/paths.h"

namespace tw::config {
namespace {

Result<std::string> HomeDir() {
  if (std::string home = env::Get("HOME"); !home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

Result<std::string> XDGDir(const char* var, const char* fallback) {
  std::string dir = env::Get(var);
  if (!dir.empty() && IsAbs(dir)) return dir;
  Result<std::string> home = HomeDir();
  if (!home.ok()) return Errorf("neither $%s nor $HOME are defined", var);
  return JoinPath(*home, fallback);
}

}  // namespace

OSDirLookups PlatformOSDirLookups() {
  return {HomeDir, [] { return XDGDir("XDG_CONFIG_HOME", ".config"); },
          [] { return XDGDir("XDG_CACHE_HOME", ".cache"); }};
}

}  // namespace tw::config
