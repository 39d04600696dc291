#include "identitylock/identitylock.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/path.h"
#include "base/strings.h"
#include "pathidentity/pathidentity.h"

namespace tw::identitylock {
namespace {

pathidentity::Volume* g_volume = nullptr;
std::function<void()>* g_after_resolve = nullptr;

pathidentity::Volume& VolumeInUse() {
  return g_volume ? *g_volume : pathidentity::SystemVolume();
}

struct LockIdentity {
  std::string path;      // the access path: what is opened
  std::string physical;  // the physical path the key was made of
  std::string key;       // the identity key: what serialises in-process
};

Result<LockIdentity> ResolveLock(std::string_view path_in) {
  std::string_view path = TrimSpace(path_in);
  std::string base;
  if (!IsAbs(path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Errorf("resolve file lock identity: %w", ErrnoError("getwd", "", errno));
    }
    base = cwd;
  }
  auto id = pathidentity::Resolve(path, base, /*follow_final=*/true, VolumeInUse());
  if (!id.ok()) return Errorf("resolve file lock identity: %w", id.error());
  return LockIdentity{std::move(id->access_path), std::move(id->physical_path), std::move(id->key)};
}

// Resolves once more after locking: the lock stands only when the access
// path still has the identity under which it was taken. The key is a
// function of the physical path, so the volume is asked again only when
// the physical path moved (a link along it changed).
Result<Release> Revalidate(const LockIdentity& id, Release release) {
  auto physical = pathidentity::ResolvePhysical(id.path, "", /*follow_final=*/true);
  if (!physical.ok()) {
    release();
    return Errorf("revalidate file lock identity: %w", physical.error());
  }
  if (*physical == id.physical) return release;
  auto again = pathidentity::Resolve(id.path, "", /*follow_final=*/true, VolumeInUse());
  if (!again.ok()) {
    release();
    return Errorf("revalidate file lock identity: %w", again.error());
  }
  if (again->key != id.key) {
    release();
    return Error::New("file lock identity changed while acquiring");
  }
  return release;
}

template <class Lock>
Result<Release> AcquireResolved(std::string_view path, Lock&& lock) {
  TW_ASSIGN_OR_RETURN(LockIdentity id, ResolveLock(path));
  if (g_after_resolve && *g_after_resolve) (*g_after_resolve)();
  TW_ASSIGN_OR_RETURN(Release release, lock(id));
  return Revalidate(id, std::move(release));
}

}  // namespace

Result<Release> AcquireMode(const Context& ctx, std::string_view path, Mode mode) {
  return AcquireResolved(
      path, [&](const LockIdentity& id) { return filelock::AcquireModeWithKey(ctx, id.path, id.key, mode); });
}

Result<Release> AcquireWithExternalTimeout(const Context& ctx, std::string_view path, Duration timeout) {
  if (timeout <= Duration::zero()) return Error::New("external file lock timeout must be positive");
  return AcquireResolved(path, [&](const LockIdentity& id) {
    return filelock::AcquireWithExternalTimeoutAndKey(ctx, id.path, id.key, timeout);
  });
}

Result<Release> TryAcquireMode(std::string_view path, Mode mode) {
  return AcquireResolved(
      path, [&](const LockIdentity& id) { return filelock::TryAcquireModeWithKey(id.path, id.key, mode); });
}

namespace internal {

void SetVolumeForTest(pathidentity::Volume* volume) {
  g_volume = volume;
}

void SetAfterResolveHookForTest(std::function<void()> hook) {
  delete g_after_resolve;
  g_after_resolve = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

}  // namespace internal
}  // namespace tw::identitylock
