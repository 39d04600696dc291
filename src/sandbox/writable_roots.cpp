#include "sandbox/writable_roots.h"

#include <algorithm>

#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::sandbox {

std::vector<std::string> DefaultWritableRoots() {
  std::vector<std::string> roots = {"/dev", "/dev/shm", "/tmp", "/var/tmp", "/private/tmp", "/private/var/folders"};
  std::string tmp(TrimSpace(env::Get("TMPDIR")));
  roots.push_back(tmp.empty() ? "/tmp" : tmp);
  const std::string home(TrimSpace(env::Get("HOME")));
  if (!home.empty()) {
    for (const char* leaf : {"Library/Caches", ".cache", ".npm", ".cargo", "go"}) roots.push_back(JoinPath(home, leaf));
  }
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    std::string c = CleanPath(r);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tw::sandbox
