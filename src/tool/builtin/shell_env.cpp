/*
 * Builds the environment for shell commands by putting the login shell's PATH ahead of the
 * inherited one. bashCommandEnv takes the process environment, asks the current PATH source,
 * merges the two lists and writes the result back with setEnvValue. The only state held here is
 * the replaceable source behind a mutex; learning and keeping the PATH is left to LearnLoginPATH.
 */
#include "tool/builtin/shell_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "proc/command.h"
#include "proc/group.h"
#include "secrets/redact.h"

namespace tw::tool::builtin {

namespace {

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

struct pathCache {
  std::mutex mu;
  ShellPATHSource source;  // guarded by mu
};

pathCache& cache() {
  // Allocated once and never freed, so it stays usable for code that still runs while the process
  // exits.
  static pathCache* c = new pathCache();
  return *c;
}

}  // namespace

std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view name,
                                     std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const std::string& entry : env) {
    // envName gives an empty name for an entry without "=", so the explicit test for "=" keeps
    // such an entry from matching an empty name.
    if (entry.find('=') != std::string::npos && envName(entry) == name) {
      if (found) continue;
      found = true;
      out.push_back(std::string(name) + "=" + std::string(value));
      continue;
    }
    out.push_back(entry);
  }
  if (!found) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::pair<std::string, bool> envValue(const std::vector<std::string>& env, std::string_view name) {
  // Read from the back so the last entry wins: {"A=1","A=3"} gives "3" for A.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && std::string_view(*it).substr(0, eq) == name) return {it->substr(eq + 1), true};
  }
  return {"", false};
}

std::vector<std::string> applyEnvOverrides(std::vector<std::string> env, const std::vector<std::string>& overrides) {
  for (const std::string& o : overrides) {
    size_t eq = o.find('=');
    // The split is at the first "=", so a value may contain more: "A=b=c" sets A to "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    env = setEnvValue(env, std::string_view(o).substr(0, eq), std::string_view(o).substr(eq + 1));
  }
  return env;
}

std::vector<std::string> bashCommandEnv(const Context& ctx) {
  std::vector<std::string> env = secrets::ProcessEnv();
  std::string current = envValue(env, "PATH").first;
  ShellPATHSource source;
  {
    // The source is copied under the lock and called after it is released, since learning the PATH
    // may be slow and a source may itself call SetShellPATHSource.
    std::lock_guard<std::mutex> lock(cache().mu);
    source = cache().source;
  }
  std::string login(TrimSpace(source ? source(ctx) : cachedBashShellPATH(ctx)));
  if (login.empty()) return env;
  std::string merged = mergePathLists(login, current);
  if (merged == current) return env;
  return setEnvValue(env, "PATH", merged);
}

ShellPATHSource SetShellPATHSource(ShellPATHSource source) {
  std::lock_guard<std::mutex> lock(cache().mu);
  ShellPATHSource prev = std::move(cache().source);
  cache().source = std::move(source);
  return prev;
}

std::string cachedBashShellPATH(const Context& ctx) {
  return LearnLoginPATH(ctx, loginShell()).path;
}

void resetShellPATHCache() {
  ForgetLoginPATHs();
}

ShellPATHProbe defaultBashShellPATH(const Context& ctx) {
  return probeShellPATH(ctx, loginShell());
}

ShellPATHProbe probeShellPATH(const Context& ctx, const std::string& shell) {
  return LearnLoginPATH(ctx, shell);
}

std::string loginShell() {
  const char* env = std::getenv("SHELL");
  std::string shell(TrimSpace(env ? env : ""));
  if (!shell.empty()) {
    // A value without a separator is a bare name and needs a lookup. When either branch fails, the
    // fixed candidates are tried.
    if (shell.find('/') == std::string::npos && shell.find('\\') == std::string::npos) {
      Result<std::string> found = proc::LookPath(shell);
      if (found.ok()) return *found;
    } else if (isExecutableFile(shell)) {
      return shell;
    }
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string parseShellPATH(std::string_view output, std::string_view marker) {
  std::string text = ReplaceAll(output, "\r\n", "\n");
  std::vector<std::string> lines = Split(text, "\n");
  // Searched from the end, so anything shell startup files print before the probe's own line does
  // not matter.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (HasPrefix(*it, marker)) return std::string(TrimSpace(std::string_view(*it).substr(marker.size())));
  }
  return "";
}

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (std::string_view list : {first, second}) {
    if (list.empty()) continue;
    for (const std::string& raw : Split(list, ":")) {
      std::string entry(TrimSpace(raw));
      // "/opt/bin:/usr/bin" merged with "/usr/bin:/bin" gives "/opt/bin:/usr/bin:/bin": the first
      // sighting fixes an entry's place.
      if (entry.empty() || !seen.insert(entry).second) continue;
      kept.push_back(std::move(entry));
    }
  }
  return Join(kept, ":");
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any of the three execute bits is enough, so true does not prove that this user may run it.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace tw::tool::builtin
