// The layered load of a workspace whose user and project files each hold
// 50 providers and 50 plug-ins (aim: 5 ms per load); editor operations on a
// 5,000-line file of 20 tables (5 ms); a credential store rewrite of 1,000
// lines and 20 names (5 ms plus the flush); an uncontended edit lock
// (1 ms); one model credential commit from begin to complete (50 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/environment.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/toml_edit.h"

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

// A scratch data home for the benchmarks below; removed at the end.
class ScratchHome {
 public:
  ScratchHome() {
    char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home");
    (void)tw::env::Set("TARNWICK_HOME", dir_ + "/home");
    (void)tw::env::Set("TARNWICK_STATE_HOME", dir_ + "/home");
    tw::config::SetConfigEditLockRegistryDirForTest(dir_ + "/locks");
  }
  ~ScratchHome() {
    tw::config::SetConfigEditLockRegistryDirForTest("");
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void BM_LineEditor(benchmark::State& state) {
  std::string text;
  for (int t = 0; t < 20; ++t) {
    text += "[table" + std::to_string(t) + "]\n# a comment\n";
    for (int k = 0; k < 248; ++k) text += "key" + std::to_string(k) + " = \"value # not a comment\"\n";
  }
  for (auto _ : state) {
    std::string out = tw::config::upsertTOMLSectionKey(text, "table19", "key10", "key10 = 1");
    out = tw::config::replaceTOMLSection(out, "table10", "[table10]\nx = 1\n");
    out = tw::config::removeTOMLSectionKey(out, "table5", "key3");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LineEditor)->Unit(benchmark::kMillisecond);

void BM_CredentialStoreRewrite(benchmark::State& state) {
  ScratchHome home;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += (i % 10 == 0 ? "# note " : "NAME_") + std::to_string(i) + "=v\n";
  std::ofstream(home.dir() + "/home/.env") << text;
  std::map<std::string, std::string> values;
  for (int i = 0; i < 20; ++i) values["NAME_" + std::to_string(i * 7 + 1)] = "new value $" + std::to_string(i);
  for (auto _ : state) {
    tw::Error err = tw::config::storeCredentialsInFile(home.dir() + "/home/.env", values);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_CredentialStoreRewrite)->Unit(benchmark::kMillisecond);

void BM_UncontendedEditLock(benchmark::State& state) {
  ScratchHome home;
  for (auto _ : state) {
    auto release = tw::config::LockConfigFileEdits(tw::config::userConfigPath());
    if (!release.ok()) state.SkipWithError(release.error().Message().c_str());
    (*release)();
  }
}
BENCHMARK(BM_UncontendedEditLock)->Unit(benchmark::kMicrosecond);

void BM_ModelCredentialCommit(benchmark::State& state) {
  ScratchHome home;
  const std::string user = tw::config::userConfigPath();
  std::ofstream(user) << "config_version = 12\n";
  int n = 0;
  for (auto _ : state) {
    auto file_lock = tw::config::LockConfigFileEdits(user);
    auto cred_lock = tw::config::LockUserCredentialEdits();
    auto cfg = tw::config::LoadForEditWithoutCredentialsReadOnlyStrict(user);
    if (!file_lock.ok() || !cred_lock.ok() || !cfg.ok()) {
      state.SkipWithError("setup failed");
      break;
    }
    tw::config::Config& c = **cfg;
    const std::string id = "req-" + std::to_string(n++);
    tw::Error err = c.BeginModelCredentialCommitLocked(user, id, "hmac-v1:x");
    auto name = c.StageModelCredentialLocked("sk-value");
    if (!err && name.ok()) {
      c.providers[0].api_key_env = *name;
      err = c.SaveTo(user);
    }
    if (!err) err = c.MarkModelCredentialConfigCommittedLocked(user);
    if (!err) err = c.CompleteModelCredentialCommitLocked();
    c.CleanupStagedModelCredentialsLocked(user);
    (*cred_lock)();
    (*file_lock)();
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ModelCredentialCommit)->Unit(benchmark::kMillisecond);

}  // namespace
