// The layered load of a workspace whose user and project files each hold
// 50 providers and 50 plug-ins (aim: 5 ms per load); editor operations on a
// 5,000-line file of 20 tables (5 ms); a credential store rewrite of 1,000
// lines and 20 names (5 ms plus the flush); an uncontended edit lock
// (1 ms); one model credential commit from begin to complete (50 ms); the
// full rendering and the project delta of 20 providers and 20 plug-ins (1 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/environment.h"
#include "config/capability.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/model_runtime.h"
#include "config/paths.h"
#include "config/presets.h"
#include "config/project_programs.h"
#include "config/provider_settings.h"
#include "config/render.h"
#include "config/toml_edit.h"
#include "pluginpkg/installed.h"

namespace {

// Builds one layer's TOML text. The prefix goes into every provider and plug-in name, so the user
// and project layers share no names and a load has 100 distinct names of each kind to deal with.
// BM_SaveModelSettingsTo also counts on the resulting form "user-p0" to "user-p49", so a change of
// the naming here has to be carried over there.
std::string Layer(const std::string& prefix) {
  // Top-level keys have to come before the first table header in TOML, so the version is written
  // ahead of everything else.
  std::string out = "config_version = 12\n";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    // The header [providers.prices.m1] belongs to the latest [[providers]] element, so it closes
    // the entry: a provider key added after it would land in the price table instead.
    out += "\n[[providers]]\nname = \"" + prefix + "-p" + n + "\"\nkind = \"openai\"\nbase_url = \"https://gw" + n +
           ".example/v1\"\napi_key_env = \"KEY_" + n +
           "\"\nmodels = [\"m1\", \"m2\"]\n"
           "[providers.prices.m1]\ninput = 1.0\noutput = 2.0\ncurrency = \"USD\"\n";
  }
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    // The env value is written as literal text, a placeholder with the default x. For n = 3 the
    // file holds "${TOKEN_3:-x}", and the benchmark itself sets no such variable.
    out += "\n[[plugins]]\nname = \"" + prefix + "-s" + n + "\"\ncommand = \"npx -y server-" + n +
           "\"\nenv = { TOKEN = \"${TOKEN_" + n + ":-x}\" }\n";
  }
  return out;
}

void BM_LoadForRoot(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/.tarnwick");
  std::filesystem::create_directories(dir + "/proj");
  // The temporary streams are flushed and closed at the end of their statements, so both files are
  // complete on disk before the first load.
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
  // Environment variables are shared by the whole process, so an object of this class is declared
  // before the first configuration call of a benchmark; paths asked for earlier could still belong
  // to another home.
  ScratchHome() {
    char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home");
    (void)tw::env::Set("TARNWICK_HOME", dir_ + "/home");
    (void)tw::env::Set("TARNWICK_STATE_HOME", dir_ + "/home");
    // Keeps the lock registry inside the scratch directory, so locks taken by the benchmarks leave
    // nothing behind elsewhere.
    tw::config::SetConfigEditLockRegistryDirForTest(dir_ + "/locks");
  }
  ~ScratchHome() {
    // The registry setting outlives this object, so it is reset before the directory it names is
    // deleted.
    tw::config::SetConfigEditLockRegistryDirForTest("");
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Times three edits in a row, each on the result of the one before. The source text is never
// modified, so every iteration starts from the same 5,000 lines.
void BM_LineEditor(benchmark::State& state) {
  std::string text;
  for (int t = 0; t < 20; ++t) {
    text += "[table" + std::to_string(t) + "]\n# a comment\n";
    // A header, a comment and 248 keys make 250 lines per table, and 20 tables give 5,000. The #
    // inside the quoted value makes the editor tell string contents from a real comment.
    for (int k = 0; k < 248; ++k) text += "key" + std::to_string(k) + " = \"value # not a comment\"\n";
  }
  for (auto _ : state) {
    // The key to set sits in the last table, so the 19 tables ahead of it have to be passed first.
    // It exists already, which makes this a replacement and not an insertion.
    std::string out = *tw::config::upsertTOMLSectionKey(text, "table19", "key10", "key10 = 1");
    out = *tw::config::replaceTOMLSection(out, "table10", "[table10]\nx = 1\n");
    out = tw::config::removeTOMLSectionKey(out, "table5", "key3");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LineEditor)->Unit(benchmark::kMillisecond);

void BM_CredentialStoreRewrite(benchmark::State& state) {
  ScratchHome home;
  std::string text;
  // Every tenth line is a comment such as "# note 20=v" and the rest are assignments such as
  // "NAME_21=v", which gives 100 comments and 900 names.
  for (int i = 0; i < 1000; ++i) text += (i % 10 == 0 ? "# note " : "NAME_") + std::to_string(i) + "=v\n";
  std::ofstream(home.dir() + "/home/.env") << text;
  std::map<std::string, std::string> values;
  // The names run NAME_1, NAME_8, NAME_15 up to NAME_134. Two of them, NAME_50 and NAME_120, fall
  // on comment lines, so the first rewrite replaces 18 names and adds 2. The values hold a space
  // and a dollar sign, so they are not plain words.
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
    // A successful call yields a function that gives the lock back. It is called within the same
    // iteration, so the next one finds the lock free again.
    auto release = tw::config::LockConfigFileEdits(tw::config::userConfigPath());
    if (!release.ok()) state.SkipWithError(release.error().Message().c_str());
    (*release)();
  }
}
BENCHMARK(BM_UncontendedEditLock)->Unit(benchmark::kMicrosecond);

// Runs the whole commit under both locks: begin, stage the credential, point a provider at it,
// save, mark the configuration as committed, complete, clean up. Each iteration works on the file
// the previous one saved.
void BM_ModelCredentialCommit(benchmark::State& state) {
  ScratchHome home;
  const std::string user = tw::config::userConfigPath();
  std::ofstream(user) << "config_version = 12\n";
  int n = 0;
  for (auto _ : state) {
    auto file_lock = tw::config::LockConfigFileEdits(user);
    auto cred_lock = tw::config::LockUserCredentialEdits();
    auto cfg = tw::config::LoadForEditWithoutCredentialsReadOnlyStrict(user);
    // The three results are checked together before any is used. Leaving the loop is necessary
    // because the lines below dereference the configuration and call both release functions.
    if (!file_lock.ok() || !cred_lock.ok() || !cfg.ok()) {
      state.SkipWithError("setup failed");
      break;
    }
    tw::config::Config& c = **cfg;
    // Gives every commit an identifier of its own, req-0, req-1 and so on, so no iteration reuses
    // the request of an earlier one.
    const std::string id = "req-" + std::to_string(n++);
    tw::Error err = c.BeginModelCredentialCommitLocked(user, id, "hmac-v1:x");
    auto name = c.StageModelCredentialLocked("sk-value");
    if (!err && name.ok()) {
      // The provider stores the name that staging returned, not the secret itself. The seed file
      // lists no providers, so index 0 relies on the loaded configuration bringing at least one.
      c.providers[0].api_key_env = *name;
      err = c.SaveTo(user);
    }
    if (!err) err = c.MarkModelCredentialConfigCommittedLocked(user);
    if (!err) err = c.CompleteModelCredentialCommitLocked();
    // Runs whether or not the steps above succeeded, and while both locks are still held; they are
    // then released in the reverse of the order they were taken.
    c.CleanupStagedModelCredentialsLocked(user);
    (*cred_lock)();
    (*file_lock)();
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ModelCredentialCommit)->Unit(benchmark::kMillisecond);

// A workspace load through every trust step: 10 providers, 3 gated (and
// approved) programs, 20 servers in .mcp.json and 5 installed packages
// (aim: 30 ms per load).
void BM_LoadForRootWithProjectTrust(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/.tarnwick");
  std::filesystem::create_directories(dir + "/proj");
  std::string user = "config_version = 12\n";
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    user += "[[providers]]\nname = \"p" + n + "\"\nkind = \"openai\"\nbase_url = \"https://gw" + n +
            ".example/v1\"\nmodels = [\"m\"]\n";
  }
  std::ofstream(dir + "/home/.tarnwick/config.toml") << user;
  // The language server entry below names this script as an argument, so the file has to exist in
  // the project before the first load.
  std::ofstream(dir + "/proj/server.js") << std::string(64 * 1024, 'x');
  std::ofstream(dir + "/proj/tarnwick.toml")
      << "[tools.search]\nrg_path = \"rg\"\n[tools.shell]\npath = \"/bin/sh\"\n"
         "[lsp.servers.srv]\ncommand = \"node\"\nargs = [\"./server.js\", \"--stdio\"]\n";
  std::string mcp = "{\"mcpServers\": {";
  for (int i = 0; i < 20; ++i) {
    // The comma is written before every server but the first, so i = 0 starts with "s0" and i = 1
    // with a comma and "s1". The two closing braces are added when the file is written.
    mcp += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\": {\"command\": \"npx -y server-" +
           std::to_string(i) + "\", \"env\": {\"A\": \"b\"}}";
  }
  std::ofstream(dir + "/proj/.mcp.json") << mcp + "}}";
  (void)tw::env::Set("TARNWICK_HOME", dir + "/home/.tarnwick");
  (void)tw::env::Set("TARNWICK_STATE_HOME", dir + "/state");
  tw::pluginpkg::LoadResult packages;
  for (int i = 0; i < 5; ++i) {
    tw::pluginpkg::InstalledPackage p;
    p.installed.name = "pkg" + std::to_string(i);
    p.installed.enabled = true;
    p.package.root = dir + "/pkgs/" + p.installed.name;
    p.package.manifest.skills = {"skills"};
    p.package.manifest.mcp_servers["srv" + std::to_string(i)].command = "${CLAUDE_PLUGIN_ROOT}/bin/server";
    packages.packages.push_back(std::move(p));
  }
  // The hook captures the package list by reference and returns a copy on each call, so the list
  // has to outlive the hook. The loader that was set before is kept for restoring.
  auto previous = tw::pluginpkg::SetLoadInstalledForTest([&](std::string_view) { return packages; });
  {
    // An untimed load collects the programs that await approval, and approving them makes the
    // timed loads take the approved path. The store uses the directory that TARNWICK_HOME names.
    auto cfg = tw::config::LoadForRootWithoutCredentialsReadOnly(dir + "/proj");
    tw::config::ProjectProgramStore store(dir + "/home/.tarnwick");
    // Approve yields an error that counts as true when it failed. The test for a good load comes
    // first, so a failed one is never dereferenced.
    if (!cfg.ok() || store.Approve(dir + "/proj", (*cfg)->PendingProjectPrograms())) {
      state.SkipWithError("setup failed");
    }
  }
  for (auto _ : state) {
    auto cfg = tw::config::LoadForRootWithoutCredentialsReadOnly(dir + "/proj");
    if (!cfg.ok()) state.SkipWithError(cfg.error().Message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  // Put back before the function returns, since the hook refers to a local variable and would
  // dangle in later benchmarks.
  tw::pluginpkg::SetLoadInstalledForTest(std::move(previous));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadForRootWithProjectTrust)->Unit(benchmark::kMillisecond);

// The digest of a 50 MB gated executable, streamed (aim: 500 MB/s, memory
// flat).
void BM_ProjectProgramDigest(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/tool";
  {
    // The inner block closes the stream before the timing starts, so all 50 chunks of 1 MiB,
    // 52,428,800 bytes, have reached the file.
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, '\x7f');
    for (int i = 0; i < 50; ++i) out << chunk;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::config::projectProgramDigest("{}", {file}));
  }
  // Reports throughput as well as time: 10 iterations count as 524,288,000 bytes.
  state.SetBytesProcessed(state.iterations() * 50 * (int64_t{1} << 20));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProjectProgramDigest)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Resolving an entry on a preset's endpoint that declares no reasoning
// fields: one copy, the endpoint repair and a walk over the preset table.
void BM_ResolveReasoningEntry(benchmark::State& state) {
  // Takes a copy of the preset's first entry, so it stays valid after the temporary preset is
  // gone; at() throws if the preset has no entries.
  tw::config::ProviderEntry e = tw::config::CuratedProviderPreset("stepfun").first.entries.at(0);
  e.name = "mine";
  // With the name changed and the preset identifier cleared, the entry no longer says which preset
  // it came from, while its endpoint stays as it was.
  e.preset_id.clear();
  e.model = "step-3.7-flash";
  for (auto _ : state) {
    tw::config::ProviderEntry r = tw::config::ResolveReasoningEntry(e);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveReasoningEntry)->Unit(benchmark::kMicrosecond);

tw::config::ProviderEntry CacheEntry(int i) {
  tw::config::ProviderEntry e;
  // Maps any index to one of 64 connections while the model keeps the full index: 129 gives gw1
  // with model-129.
  e.name = "gw" + std::to_string(i % 64);
  e.kind = "openai";
  e.base_url = "https://gw" + std::to_string(i % 64) + ".example/v1";
  e.model = "model-" + std::to_string(i);
  return e;
}

// A cache home whose file holds 4096 entries (64 connections of 64 models).
struct FullCache {
  std::string dir;
  FullCache() {
    char tmpl[] = "/tmp/tw-capability-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    (void)tw::env::Set("TARNWICK_CACHE_HOME", dir + "/cache");
    (void)tw::env::Set("TARNWICK_HOME", dir + "/home");
    auto r = tw::config::NewModelCapabilityResolver();
    for (int c = 0; c < 64; ++c) {
      std::vector<tw::provider::ModelInfo> models;
      for (int m = 0; m < 64; ++m) {
        tw::provider::ModelInfo info;
        // Connection c gets the models whose number leaves c when divided by 64, so connection 1
        // holds model-1, model-65, model-129 up to model-4033. This matches CacheEntry, whose
        // connection for index i therefore lists model i, and keeps all 4096 identifiers distinct.
        info.id = "model-" + std::to_string(c + 64 * m);
        info.input_modalities = {"text", "image"};
        models.push_back(info);
      }
      r->PutCatalog(models, CacheEntry(c));
    }
  }
  ~FullCache() { std::filesystem::remove_all(dir); }
};

void BM_NewResolverFullCache(benchmark::State& state) {
  FullCache cache;
  for (auto _ : state) {
    auto r = tw::config::NewModelCapabilityResolver();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewResolverFullCache)->Unit(benchmark::kMillisecond);

void BM_WarmResolve(benchmark::State& state) {
  FullCache cache;
  auto r = tw::config::NewModelCapabilityResolver();
  // Index 129 is gw1 with model-129, which FullCache stored as c = 1, m = 2.
  const tw::config::ProviderEntry e = CacheEntry(129);
  for (auto _ : state) {
    tw::config::ResolvedModelCapability c = r->Resolve(&e);
    // Makes sure a cache hit is what gets timed: an answer from another source would take a
    // different path and give a misleading figure.
    if (c.source != "cache") state.SkipWithError("not from the cache");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_WarmResolve)->Unit(benchmark::kMicrosecond);

// A persist that merges 4096 held entries with 4096 in the file.
void BM_PersistMerge4096(benchmark::State& state) {
  FullCache cache;
  auto r = tw::config::NewModelCapabilityResolver();
  int n = 0;
  for (auto _ : state) {
    tw::provider::ModelInfo info;
    // A new identifier each time means the catalogue put for gw1 always differs from what is held
    // already.
    info.id = "fresh-" + std::to_string(n++);
    r->PutCatalog({info}, CacheEntry(1));
  }
}
BENCHMARK(BM_PersistMerge4096)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The model runtime fingerprint of 50 providers (aim: 2 ms) and the
// three-way model settings save on a 50-provider user file (aim: 20 ms plus
// the flush).

void BM_ModelRuntimeFingerprint(benchmark::State& state) {
  tw::config::Config cfg = tw::config::Default();
  // The default providers are dropped so that exactly 50 entries are fingerprinted.
  cfg.providers.clear();
  for (int i = 0; i < 50; ++i) {
    tw::config::ProviderEntry p;
    p.name = "p" + std::to_string(i);
    p.kind = "openai";
    p.base_url = "https://gw" + std::to_string(i) + ".example/v1";
    p.models = {"m1", "m2"};
    p.headers = {{"X-Team", "t"}};
    p.prices["m1"] = {0.1, 1.0, 2.0, "USD"};
    p.resolved_api_key = "key";
    p.credentials_frozen = true;
    cfg.providers.push_back(std::move(p));
  }
  for (auto _ : state) benchmark::DoNotOptimize(tw::config::ModelRuntimeFingerprint(cfg, "p1/m1"));
}
BENCHMARK(BM_ModelRuntimeFingerprint)->Unit(benchmark::kMillisecond);

void BM_SaveModelSettingsTo(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/.tarnwick");
  (void)tw::env::Set("TARNWICK_HOME", dir + "/home/.tarnwick");
  (void)tw::env::Set("TARNWICK_STATE_HOME", dir + "/state");
  const std::string path = tw::config::userConfigPath();
  std::ofstream(path) << Layer("user");
  std::unique_ptr<tw::config::Config> cfg = tw::config::LoadForEditWithoutCredentials(path);
  // Taken once, before any change, and passed to every save, so each save compares the file and
  // the edited settings with the same starting point.
  const std::string baseline = cfg->ModelSettingsBaseline();
  int n = 0;
  for (auto _ : state) {
    // Steps through user-p0 to user-p49 and then starts again, names that Layer("user") wrote.
    // Consecutive saves thus always carry a different default.
    cfg->default_model = "user-p" + std::to_string(n++ % 50);
    if (tw::Error err = cfg->SaveModelSettingsTo(path, baseline)) state.SkipWithError(err.Message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveModelSettingsTo)->Unit(benchmark::kMillisecond);

// Decisions of 20 workspace servers, each naming a 1 MiB script, all
// approved (aim <= 20 ms).
void BM_MCPDecisionWorkspaceServers(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string root = dir + "/ws";
  std::filesystem::create_directories(root);
  // The activation file lies beside the workspace directory, not in it.
  tw::config::MCPActivationStore store(dir + "/mcp-activation.json");
  std::vector<tw::config::PluginEntry> servers;
  for (int i = 0; i < 20; ++i) {
    const std::string script = "srv" + std::to_string(i) + ".js";
    // Each script is filled with its own letter, a to t, so no two have the same contents. It is
    // written before the server is enabled, so the store can find it on disk.
    std::ofstream(root + "/" + script) << std::string(1 << 20, static_cast<char>('a' + i));
    tw::config::PluginEntry e;
    e.name = "s" + std::to_string(i);
    e.command = "node";
    e.args = {script};
    e.source = std::string(tw::config::kSourceProjectConfig);
    (void)store.SetServerEnabled(root, true, e);
    // The entry is moved only after the store has been given it; the order of these two statements
    // must stay.
    servers.push_back(std::move(e));
  }
  for (auto _ : state) {
    // One iteration covers all 20 servers, so the reported time is for the whole set and not for
    // one decision.
    for (const tw::config::PluginEntry& e : servers) benchmark::DoNotOptimize(tw::config::Decision(&store, root, e));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MCPDecisionWorkspaceServers)->Unit(benchmark::kMillisecond);

// One change of a store holding 1,000 overrides (aim <= 10 ms + fsync).
void BM_MCPActivationSetEnabled(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-config-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<tw::config::MCPActivationOverride> list;
  for (int i = 0; i < 1000; ++i) {
    // Spreads the overrides over ten workspaces: s0 and s10 belong to ws0, s1 and s11 to ws1, so
    // each workspace has 100.
    list.push_back({"workspace", "ws" + std::to_string(i % 10), "project_config", "", "s" + std::to_string(i), true,
                    std::string(64, 'f')});
  }
  // The file is written in full before the store is created on the same path.
  std::ofstream(dir + "/mcp-activation.json") << *tw::config::encodeMCPActivation(list);
  tw::config::MCPActivationStore store(dir + "/mcp-activation.json");
  int n = 0;
  for (auto _ : state) {
    const int i = n++;
    // These changes use another scope and source than the seeded overrides, though the server
    // names are the same. Iteration 0 enables s0, iteration 1 disables s1, and iteration 1000
    // comes back to s0.
    if (tw::Error err =
            store.SetEnabled("global", "", "user_config", "", "s" + std::to_string(i % 1000), i % 2 == 0, ""))
      state.SkipWithError(err.Message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MCPActivationSetEnabled)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A configuration with 20 providers and 20 plug-ins for the renderings
// (aim: 1 ms each for the full rendering and the project delta).
tw::config::Config RenderingFixture() {
  // The defaults are kept here, so the 20 providers and 20 plug-ins are added to whatever Default
  // already holds.
  tw::config::Config c = tw::config::Default();
  for (int i = 0; i < 20; ++i) {
    tw::config::ProviderEntry p;
    p.name = "gw" + std::to_string(i);
    p.kind = "openai";
    p.base_url = "https://gw" + std::to_string(i) + ".example/v1";
    p.models = {"m1", "m2", "m3"};
    p.api_key_env = "GW_KEY_" + std::to_string(i);
    p.headers = {{"X-A", "1"}, {"X-B", "2"}};
    p.prices["m1"] = {0.5, 2, 8, "usd"};
    c.providers.push_back(p);
    tw::config::PluginEntry plugin;
    plugin.name = "srv" + std::to_string(i);
    plugin.command = "npx";
    plugin.args = {"-y", "srv"};
    plugin.env = {{"TOKEN", "${TOKEN}"}};
    plugin.tool_timeout_seconds = {{"gen", 1800}};
    c.plugins.push_back(plugin);
  }
  return c;
}

void BM_RenderFull(benchmark::State& state) {
  // Built once outside the loop and only read through a pointer, so the timing covers the
  // rendering alone.
  const tw::config::Config c = RenderingFixture();
  for (auto _ : state) benchmark::DoNotOptimize(tw::config::RenderTOMLForScope(&c, "full"));
}
BENCHMARK(BM_RenderFull)->Unit(benchmark::kMicrosecond);

void BM_RenderProjectDelta(benchmark::State& state) {
  const tw::config::Config c = RenderingFixture();
  for (auto _ : state) benchmark::DoNotOptimize(tw::config::RenderTOMLProjectDelta(&c));
}
BENCHMARK(BM_RenderProjectDelta)->Unit(benchmark::kMicrosecond);

}  // namespace
