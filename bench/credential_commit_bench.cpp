// The credential commit of the chat's connection setup: a fresh commit of a
// key on ext4 with all its fsyncs (journal, credential store, configuration
// file, receipt; aim: 25 ms), and a repeated request answered from its
// receipt without a lock (aim: 1 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/credential_commit.h"
#include "config/paths.h"

namespace {

// A data home of its own under /tmp (ext4 here) with one connection.
struct benchHome {
  std::string dir;
  benchHome() {
    char tmpl[] = "/tmp/tw-credential-commit-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("TARNWICK_HOME", (dir + "/.tarnwick").c_str(), 1);
    std::filesystem::create_directories(dir + "/.tarnwick");
    std::ofstream(dir + "/.tarnwick/config.toml")
        << "# bench\ndefault_model = \"p\"\n[[providers]]\nname = \"p\"\nkind = \"openai\"\n"
           "base_url = \"https://gw.example/v1\"\napi_key_env = \"TW_BENCH_UNSET_KEY\"\nmodels = [\"m\"]\n";
  }
  ~benchHome() { std::filesystem::remove_all(dir); }
};

tw::config::ConnectionCredentialRequest request(int i) {
  tw::config::ConnectionCredentialRequest r;
  r.request_id = "cli-bench-" + std::to_string(i);
  r.config_path = tw::config::userConfigPath();
  r.provider_names = {"p"};
  r.key = "sk-bench-key-" + std::to_string(i);
  return r;
}

void BM_CredentialCommitFresh(benchmark::State& state) {
  benchHome home;
  int i = 0;
  for (auto _ : state) {
    auto r = tw::config::CommitConnectionCredential(request(++i));
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CredentialCommitFresh)->Unit(benchmark::kMillisecond);

void BM_CredentialCommitRepeat(benchmark::State& state) {
  benchHome home;
  const tw::config::ConnectionCredentialRequest req = request(1);
  if (auto r = tw::config::CommitConnectionCredential(req); !r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = tw::config::CommitConnectionCredential(req);
    if (!r.ok() || !r->slot.empty()) {
      state.SkipWithError("not answered from the receipt");
      return;
    }
  }
}
BENCHMARK(BM_CredentialCommitRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace
