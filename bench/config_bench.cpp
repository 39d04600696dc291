// The layered load of a workspace whose user and project files each hold
// 50 providers and 50 plug-ins (aim: 5 ms per load).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/environment.h"
#include "config/load.h"

namespace {

std::string Layer(const std::string& prefix) {
  std::string out = "config_version = 12\n";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    out += "\n[[providers]]\nname = \"" + prefix + "-p" + n + "\"\nkind = \"openai\"\nbase_url = \"https://gw" + n +
           ".example/v1\"\napi_key_env = \"KEY_" + n +
           "\"\nmodels = [\"m1\", \"m2\"]\n"
           "[providers.prices.m1]\ninput = 1.0\noutput = 2.0\ncurrency = \"USD\"\n";
  }
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    out += "\n[[plugins]]\nname = \"" + prefix + "-s" + n + "\"\ncommand = \"npx -y server-" + n +
           "\"\nenv = { TOKEN = \"${TOKEN_" + n + ":-x}\" }\n";
  }
  return out;
}

void BM_LoadForRoot(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/.tarnwick");
  std::filesystem::create_directories(dir + "/proj");
  std::ofstream(dir + "/home/.tarnwick/config.toml") << Layer("user");
  std::ofstream(dir + "/proj/tarnwick.toml") << Layer("project");
  (void)tw::env::Set("TARNWICK_HOME", dir + "/home/.tarnwick");
  (void)tw::env::Set("TARNWICK_STATE_HOME", dir + "/state");
  for (auto _ : state) {
    auto cfg = tw::config::LoadForRootWithoutCredentialsReadOnly(dir + "/proj");
    if (!cfg.ok()) state.SkipWithError(cfg.error().Message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadForRoot)->Unit(benchmark::kMillisecond);

}  // namespace
