/*
 * Keeps one process-wide version text behind an atomic shared pointer, so a reader copies from a
 * string that a concurrent store can neither change nor free.
 */
#include "plugin/client_version.h"

#include <atomic>
#include <memory>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace tw::plugin {

namespace {

std::atomic<std::shared_ptr<const std::string>>& storedVersion() {
  // Allocated once and never deleted, so calls during static destruction still find it.
  static auto* v = new std::atomic<std::shared_ptr<const std::string>>();
  return *v;
}

}  // namespace

void SetMCPClientVersion(std::string_view version) {
  std::string v(TrimSpace(version));
  if (v.empty()) v = "dev";
  storedVersion().store(std::make_shared<const std::string>(std::move(v)));
}

std::string mcpClientVersion() {
  if (std::shared_ptr<const std::string> v = storedVersion().load()) return *v;
  std::string built(TrimSpace(buildinfo::Version()));
  if (built.empty() || built == "(devel)") return "dev";
  return built;
}

}  // namespace tw::plugin
