/*
 * Keeps a process-wide list of host secret paths and answers whether a path touches one.
 * Registration and queries resolve paths through the same function, so links and spellings fall
 * away before the lexical comparison in Within. One shared mutex guards the list, with readers
 * sharing it; the sensitive-file switch is a separate atomic.
 */
#include "secrets/host_paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/path.h"
#include "pathidentity/pathidentity.h"

namespace tw::secrets {
namespace {

struct HostPaths {
  std::shared_mutex mu;
  std::vector<std::string> paths;  // guarded by mu
};

HostPaths& Registry() {
  // The object is never deleted, so it can still be used while static objects are destroyed at
  // exit.
  static HostPaths* r = new HostPaths();
  return *r;
}

std::atomic<bool> g_protect_sensitive{false};

std::optional<std::string> ResolveHostPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Only the physical form is compared: every file a reader opens asks, so
  // no volume query is made for it.
  Result<std::string> physical = pathidentity::ResolvePhysical(path, "", /*follow_final=*/true);
  if (!physical.ok()) return std::nullopt;
  return std::move(*physical);
}

// Whether child is parent or lies beneath it, lexically.
bool Within(const std::string& child, const std::string& parent) {
  auto rel = RelPath(parent, child);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  // A sibling such as /d/botsextra against /d/bots gives ../botsextra and fails; a child named ..x
  // passes, because the slash is part of the test.
  return *rel != ".." && !rel->starts_with("../") && !IsAbs(*rel);
}

}  // namespace

void RegisterHostSecretPath(std::string_view path) {
  std::optional<std::string> physical = ResolveHostPath(path);
  if (!physical) return;
  HostPaths& r = Registry();
  std::unique_lock<std::shared_mutex> l(r.mu);
  if (std::find(r.paths.begin(), r.paths.end(), *physical) == r.paths.end()) r.paths.push_back(std::move(*physical));
}

std::vector<std::string> HostSecretPaths() {
  HostPaths& r = Registry();
  std::shared_lock<std::shared_mutex> l(r.mu);
  return r.paths;
}

bool HostSecretPath(std::string_view path) {
  HostPaths& r = Registry();
  {
    // With nothing registered the path is not resolved at all. The lock is released before
    // resolving, so file system work does not hold up a registration.
    std::shared_lock<std::shared_mutex> l(r.mu);
    if (r.paths.empty()) return false;
  }
  std::optional<std::string> physical = ResolveHostPath(path);
  if (!physical) return false;
  std::shared_lock<std::shared_mutex> l(r.mu);
  return std::any_of(r.paths.begin(), r.paths.end(), [&](const std::string& p) { return Within(*physical, p); });
}

bool HostSecretTree(std::string_view path) {
  std::optional<std::string> physical = ResolveHostPath(path);
  // An unresolvable path gives true even with an empty list, so there is no early exit here as in
  // HostSecretPath.
  if (!physical) return true;
  HostPaths& r = Registry();
  std::shared_lock<std::shared_mutex> l(r.mu);
  return std::any_of(r.paths.begin(), r.paths.end(),
                     [&](const std::string& p) { return Within(*physical, p) || Within(p, *physical); });
}

void SetProtectSensitiveFiles(bool on) {
  g_protect_sensitive.store(on);
}

bool ProtectSensitiveFiles() {
  return g_protect_sensitive.load();
}

namespace internal {

void ResetHostSecretPathsForTest() {
  HostPaths& r = Registry();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.paths.clear();
}

}  // namespace internal
}  // namespace tw::secrets
