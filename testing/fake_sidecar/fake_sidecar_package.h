#pragma once

// A plug-in package whose runtime program is the fake sidecar
// (fake_sidecar.cpp): a temporary folder with bin/ext linked to the program,
// commanded "${TARNWICK_PLUGIN_ROOT}/bin/ext", and a scenario file named by
// the manifest's env. For targets built with tw_fake_sidecar_for.
//
//   testing::FakeSidecarPackage pkg("acme");
//   pkg.Scenario({{"silent", {"tool.before"}}});
//   pkg.Runtime().intercepts = {"tool.before"};
//   ... sidecar::StartClient(ctx, {pkg.package, pkg.installed, ...});
//   for (const std::string& line : pkg.InFrames()) ...

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"

#ifndef TW_FAKE_SIDECAR
#error "link the target with tw_fake_sidecar_for(<target>)"
#endif

namespace tw::testing {

class FakeSidecarPackage {
 public:
  explicit FakeSidecarPackage(std::string name = "acme", std::string dir_prefix = "/tmp/tw-fake-sidecar-") {
    std::string tmpl = dir_prefix + "XXXXXX";
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_symlink(TW_FAKE_SIDECAR, root + "/bin/ext");
    scenario_path = root + "/scenario.json";
    log_path = root + "/log.jsonl";
    package.root = root;
    package.manifest_kind = "tarnwick";
    package.manifest.api_version = "tarnwick/plugin/v2";
    package.manifest.name = name;
    package.manifest.version = "1.0.0";
    pluginpkg::RuntimeSpec rt;
    rt.command = "${TARNWICK_PLUGIN_ROOT}/bin/ext";
    rt.env["FAKE_SIDECAR_SCENARIO"] = scenario_path;
    package.manifest.runtime = rt;
    installed.name = name;
    installed.root = root;
    installed.version = "1.0.0";
    installed.enabled = true;
    Scenario(nlohmann::json::object());
  }
  ~FakeSidecarPackage() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  FakeSidecarPackage(const FakeSidecarPackage&) = delete;
  FakeSidecarPackage& operator=(const FakeSidecarPackage&) = delete;

  pluginpkg::RuntimeSpec& Runtime() { return *package.manifest.runtime; }

  // Writes the scenario the next start reads; "log" is added unless the
  // sidecar is to log nothing (for benchmarks).
  void Scenario(nlohmann::json scenario, bool log = true) {
    if (log) scenario["log"] = log_path;
    std::ofstream(scenario_path, std::ios::trunc) << scenario.dump();
  }

  // The log's entries so far.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The frames the sidecar read, as read.
  std::vector<std::string> InFrames() const { return member("in"); }
  // The frames it wrote, as written.
  std::vector<std::string> OutFrames() const { return member("out"); }
  // Its start record: pid, argv, env, grandchild.
  nlohmann::json Start() const {
    for (const nlohmann::json& e : Log()) {
      if (e.contains("start")) return e["start"];
    }
    return nullptr;
  }

  std::string root;
  std::string scenario_path;
  std::string log_path;
  pluginpkg::Package package;
  pluginpkg::InstalledPlugin installed;

 private:
  std::vector<std::string> member(const char* key) const {
    std::vector<std::string> out;
    for (const nlohmann::json& e : Log()) {
      if (e.contains(key)) out.push_back(e[key].get<std::string>());
    }
    return out;
  }
};

// Has the installed-package loader answer with `pkgs`, read at each load,
// until the loader it returns is put back with SetLoadInstalledForTest.
inline pluginpkg::LoadInstalledFunc ServeInstalledFakePackages(
    const std::vector<std::unique_ptr<FakeSidecarPackage>>& pkgs) {
  return pluginpkg::SetLoadInstalledForTest([&pkgs](std::string_view) {
    pluginpkg::LoadResult r;
    for (const auto& p : pkgs) r.packages.push_back({p->installed, p->package, {}});
    return r;
  });
}

}  // namespace tw::testing
