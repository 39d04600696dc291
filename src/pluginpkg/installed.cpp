#include "pluginpkg/installed.h"

#include <algorithm>
#include <mutex>

#include "base/path.h"

namespace tw::pluginpkg {
namespace {

std::mutex& LoaderMu() {
  static std::mutex mu;
  return mu;
}
LoadInstalledFunc& Loader() {
  static LoadInstalledFunc fn;  // guarded by LoaderMu()
  return fn;
}

std::vector<std::string> Joined(const std::string& root, const std::vector<std::string>& rel) {
  std::vector<std::string> out;
  out.reserve(rel.size());
  for (const std::string& r : rel) out.push_back(JoinPath(root, r));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> Package::SkillRoots() const {
  return Joined(root, manifest.skills);
}
std::vector<std::string> Package::AgentRoots() const {
  return Joined(root, manifest.agents);
}
std::vector<std::string> Package::CommandRoots() const {
  return Joined(root, manifest.commands);
}

LoadResult LoadInstalled(std::string_view home) {
  LoadInstalledFunc fn;
  {
    std::lock_guard lock(LoaderMu());
    fn = Loader();
  }
  if (fn) return fn(home);
  return {};
}

LoadInstalledFunc SetLoadInstalledForTest(LoadInstalledFunc fn) {
  std::lock_guard lock(LoaderMu());
  LoadInstalledFunc old = std::move(Loader());
  Loader() = std::move(fn);
  return old;
}

}  // namespace tw::pluginpkg
