#pragma once

// Launcher pinning: a stdio server started through a package runner that
// fetches its package at start ("npx", "bunx", "uvx", any of them with a
// "git+" locator) can run different code from one start to the next. An
// approval with pinning resolves the locator once to an exact version and a
// content digest (npm view, the package index's JSON interface, git
// ls-remote), stores that as a launcher lock, and rewrites the arguments to
// name the exact version; later starts apply the stored lock with the
// runner's offline flag. The lock's fingerprint is part of the launch
// identity, so a changed or missing lock voids the approval.
//
// Specs are values; nothing here keeps state. Resolution blocks the caller
// and is bounded by its context.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "mcplaunch/store.h"
#include "plugin/spec.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::plugin {

struct launcherLocator {
  std::string Launcher;  // "npx", "uvx" or "bunx"
  std::string Locator;   // as written; may be empty
  size_t ArgIndex = 0;
  std::string Prefix;  // "--from=" or ""
};

// The launcher and its locator; none when the command is no mutable launcher.
std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec);
// LaunchArgs when present, else Args.
const std::vector<std::string>& effectiveLaunchArgs(const Spec& spec);
// The package name of an npm locator ("@scope/tool@latest" gives
// "@scope/tool"); "" when the locator is no registry package.
std::string npmPackageName(std::string_view locator);
// Non-blank and without "*".
bool exactPEP440Version(std::string_view v);

// Pins the spec's mutable launcher: the changed spec and the lock to store
// (none for a spec without one).
Result<std::pair<Spec, std::optional<mcplaunch::LauncherLock>>> preparePersistentLauncher(const Context& ctx,
                                                                                          const Spec& spec);
// The spec with its stored lock applied (offline), or unchanged.
Result<Spec> applyStoredLauncherLock(const Spec& spec);
Spec applyLauncherResolution(const Spec& spec, bool offline, const launcherLocator& locator,
                             const mcplaunch::LauncherLock& lock);

struct launcherResolution {
  std::string version;  // the exact reference that replaces the locator
  std::string content;  // digest of what it pins
};
Result<launcherResolution> resolveLauncherLocator(const Context& ctx, const Spec& spec, const launcherLocator& loc);

// Fills the package cache a pinned npx start reads offline (the server's
// private npm cache when it has a state directory) with the pinned package,
// in the environment of the start, and checks that the cached package has
// the pinned integrity. Other launchers need nothing.
Error fillLauncherCache(const Context& ctx, const Spec& pinned, const launcherLocator& loc,
                        const mcplaunch::LauncherLock& lock);

// The base of the package index's JSON interface ("https://pypi.org/pypi").
std::string pypiJSONBase();
void setPyPIJSONBase(std::string base);

}  // namespace tw::plugin
