#include "evidence/write_scope.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/strings.h"

namespace tw::evidence {
namespace {

bool within(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path == root) return true;
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path with the symbolic links of its longest existing prefix resolved;
// empty when that fails.
std::string resolveExisting(const std::string& clean) {
  std::string prefix = clean;
  std::string rest;
  for (;;) {
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0) break;
    if (prefix == "/" || prefix.empty()) return "";
    std::string base = Base(prefix);
    rest = rest.empty() ? base : base + "/" + rest;
    prefix = Dir(prefix);
  }
  std::unique_ptr<char, decltype(&free)> real(::realpath(prefix.c_str(), nullptr), &free);
  if (!real) return "";
  return rest.empty() ? std::string(real.get()) : CleanPath(std::string(real.get()) + "/" + rest);
}

}  // namespace

int ClassifyWriteScope(std::string_view path_in, std::string_view workspace_root,
                       const std::vector<std::string>& extra_scratch_roots) {
  std::string path(TrimSpace(path_in));
  if (path.empty()) return kScopeWorkspace;
  std::string root = workspace_root.empty() ? "" : CleanPath(workspace_root);
  if (!IsAbs(path)) {
    if (root.empty()) return kScopeWorkspace;
    path = JoinPath(root, path);
  }
  path = CleanPath(path);
  if (within(path, root)) return kScopeWorkspace;

  std::vector<std::string> roots;
  std::vector<std::string> seen;
  auto add = [&](std::string_view r) {
    if (TrimSpace(r).empty()) return;
    std::string c = CleanPath(r);
    std::string key = lower(c);
    for (const auto& s : seen)
      if (s == key) return;
    seen.push_back(key);
    roots.push_back(c);
  };
  const char* tmpdir = std::getenv("TMPDIR");
  add(tmpdir != nullptr && *tmpdir != '\0' ? std::string_view(tmpdir) : std::string_view("/tmp"));
  add("/tmp");
  add("/private/tmp");
  for (const auto& r : extra_scratch_roots) add(r);

  auto inScratch = [&](const std::string& p, bool resolve_roots) {
    for (const auto& r : roots) {
      if (within(p, r)) return true;
      if (resolve_roots) {
        std::string rr = resolveExisting(r);
        if (!rr.empty() && within(p, rr)) return true;
      }
    }
    return false;
  };
  if (!inScratch(path, false)) return kScopeExternal;
  std::string resolved = resolveExisting(path);
  if (resolved.empty()) return kScopeExternal;
  if (!root.empty()) {
    if (within(resolved, root)) return kScopeExternal;
    std::string rroot = resolveExisting(root);
    if (!rroot.empty() && within(resolved, rroot)) return kScopeExternal;
  }
  return inScratch(resolved, true) ? kScopeScratch : kScopeExternal;
}

}  // namespace tw::evidence
