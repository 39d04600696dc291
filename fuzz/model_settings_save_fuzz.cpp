// The model settings save of a user configuration file, through real files:
// a file that loads gets one connection's key variable and effort changed
// and saved as a three-way merge (applied to the file's own lines when the
// change is plain values, so its comments stay); the save either is refused
// with a reason, leaving the file as it was, or the file loads back with the
// change and every other connection as it was.
//
// Input: the user file's text.

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/load.h"
#include "config/render.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::string scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tw-fuzz-model-settings-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TW_FUZZ_TARGET(model_settings_save) {
  const std::string path = scratchDir() + "/settings.toml";
  Write(path, in.Text());
  Result<std::unique_ptr<config::Config>> loaded = config::LoadForEditWithoutCredentialsReadOnlyStrict(path);
  if (!loaded.ok() || (*loaded)->providers.empty()) return;
  config::Config& cfg = **loaded;
  const std::string baseline = config::RenderTOMLForScope(&cfg, "user");
  Rng rng(in.Text());
  config::ProviderEntry& p = cfg.providers[rng.Below(cfg.providers.size())];
  const std::string name = p.name;
  p.api_key_env = "TARNWICK_CONNECTION_FUZZ_KEY";
  const bool effort = rng.Below(2) == 1;
  if (effort) p.effort = "high";
  const std::string before = Read(path);
  if (Error err = cfg.SaveModelSettingsTo(path, baseline)) {
    TW_FUZZ_CHECK(!err.Message().empty(), "a refusal without a reason");
    TW_FUZZ_CHECK(Read(path) == before, "a refused save changed the file");
    return;
  }
  Result<std::unique_ptr<config::Config>> back = config::LoadForEditWithoutCredentialsReadOnlyStrict(path);
  TW_FUZZ_CHECK(back.ok(), "the saved file does not load: " + (back.ok() ? "" : back.error().Message()));
  if (!back.ok()) return;
  const config::ProviderEntry* saved = (*back)->Provider(name);
  TW_FUZZ_CHECK(saved != nullptr, "the connection is gone after the save");
  if (saved == nullptr) return;
  TW_FUZZ_CHECK(saved->api_key_env == "TARNWICK_CONNECTION_FUZZ_KEY", "the key variable was not saved");
  if (effort) TW_FUZZ_CHECK(saved->effort == "high", "the effort was not saved");
  TW_FUZZ_CHECK((*back)->providers.size() == cfg.providers.size(), "the number of connections changed");
}

}  // namespace
}  // namespace tw::fuzz
