/*
 * Sorts a written path into workspace, scratch or outside, and decides from that whether a receipt
 * changed something beyond scratch space. ClassifyWriteScope compares cleaned path text first and
 * consults the file system only for a path that looks like scratch, because a symbolic link there
 * may lead elsewhere. IsDeliveryMutation applies it to a receipt's paths until one is not scratch.
 */
#include "evidence/write_scope.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/strings.h"

namespace tw::evidence {
namespace {

// Lexical containment of q in r, both trimmed and cleaned.
bool inside(std::string_view root, std::string_view path) {
  std::string_view r = TrimSpace(root), q = TrimSpace(path);
  if (r.empty() || q.empty()) return false;
  Result<std::string> rel = RelPath(CleanPath(r), CleanPath(q));
  if (!rel.ok()) return false;
  // Comparing with "../" rather than a bare ".." prefix keeps a child named ..cache inside. For
  // root /tmp, the path /tmpfoo/x becomes ../tmpfoo/x and is refused.
  return *rel == "." || (*rel != ".." && !HasPrefix(*rel, "../"));
}

// The lower-cased key serves only to find duplicates; the first spelling is what stays, so
// /x/EXTRA followed by /x/extra leaves /x/EXTRA alone.
std::vector<std::string> normalizeRoots(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (const std::string& e : in) {
    std::string_view t = TrimSpace(e);
    if (t.empty()) continue;
    std::string c = CleanPath(t);
    std::string key = ToLowerASCII(c);
    bool dup = false;
    for (const std::string& k : keys) dup = dup || k == key;
    if (dup) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(c));
  }
  return out;
}

std::string realPath(const std::string& p) {
  // With a null buffer realpath allocates the result, which the caller must release with free.
  std::unique_ptr<char, decltype(&free)> real(::realpath(p.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

// The path, made absolute and cleaned, with the symbolic links of its longest
// resolvable prefix resolved; empty only when the current directory is
// unknown.
std::string resolve(std::string_view path) {
  std::string abs(path);
  if (!IsAbs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return "";
    abs = JoinPath(buf, abs);
  }
  abs = CleanPath(abs);
  std::string prefix = abs;
  std::string rest;
  // If /tmp links to /private/tmp and /tmp/new does not exist, then for /tmp/new/f the prefix
  // shrinks to /tmp while rest grows to new/f, giving /private/tmp/new/f.
  for (;;) {
    std::string real = realPath(prefix);
    if (!real.empty()) return rest.empty() ? real : CleanPath(real + "/" + rest);
    std::string parent = Dir(prefix);
    if (parent == prefix) return abs;
    std::string base = Base(prefix);
    rest = rest.empty() ? base : base + "/" + rest;
    prefix = parent;
  }
}

}  // namespace

std::string_view ScopeName(WriteScope scope) {
  switch (scope) {
    case WriteScope::kScratch:
      return "scratch";
    case WriteScope::kOutside:
      return "outside";
    default:
      return "workspace";
  }
}

std::vector<std::string> DefaultScratchRoots() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return normalizeRoots({tmp, "/tmp", "/private/tmp"});
}

WriteScope ClassifyWriteScope(std::string_view path_in, std::string_view workspace_root,
                              const std::vector<std::string>& extra_scratch_roots) {
  std::string p(TrimSpace(path_in));
  if (p.empty()) return WriteScope::kWorkspace;
  std::string root(TrimSpace(workspace_root));
  std::string a = IsAbs(p) || root.empty() ? CleanPath(p) : CleanPath(root + "/" + p);
  if (!root.empty() && inside(root, a)) return WriteScope::kWorkspace;
  if (!IsAbs(p) && root.empty()) return WriteScope::kWorkspace;

  std::vector<std::string> all = DefaultScratchRoots();
  all.insert(all.end(), extra_scratch_roots.begin(), extra_scratch_roots.end());
  std::vector<std::string> roots = normalizeRoots(all);
  bool lexical = false;
  for (const std::string& r : roots) lexical = lexical || inside(r, a);
  // The path can still be relative here when the workspace root itself is relative; it then counts
  // as workspace.
  if (!lexical) return IsAbs(a) ? WriteScope::kOutside : WriteScope::kWorkspace;

  std::string resolved = resolve(a);
  if (resolved.empty()) return WriteScope::kOutside;
  // The workspace is tried before the scratch roots, so a workspace placed under the temporary
  // directory is not taken for scratch.
  if (!root.empty()) {
    std::string rroot = resolve(root);
    if (!rroot.empty() && inside(rroot, resolved)) return WriteScope::kWorkspace;
  }
  for (const std::string& r : roots) {
    std::string rr = resolve(r);
    if (!rr.empty() && inside(rr, resolved)) return WriteScope::kScratch;
  }
  return WriteScope::kOutside;
}

bool IsDeliveryMutation(std::string_view workspace_root, const std::vector<std::string>& extra_scratch_roots,
                        const Receipt& r) {
  if (!r.success || !(r.mutation || r.write)) return false;
  if (r.delivery_scope == WriteScope::kScratch) return false;
  // With no paths the target is unknown, so the write counts.
  if (r.paths.empty()) return true;
  for (const std::string& p : r.paths)
    if (ClassifyWriteScope(p, workspace_root, extra_scratch_roots) != WriteScope::kScratch) return true;
  return false;
}

}  // namespace tw::evidence
