/*
 * Checks image capability verdicts, provider fingerprints, the shared cache file and the config
 * snapshot through a resolver. Some tests use an in-memory resolver with a fixed revision. Others
 * build one on the cache file inside a temporary home, where a fake clock drives expiry or real
 * child processes compete for the file and its lock. The usual path is to store a model list for
 * an entry, then resolve an entry of the same name, from the same resolver or from a fresh one
 * that has to read the file. The temporary home must exist before such a resolver is made, since
 * the file is loaded at construction.
 */
#include "config/capability.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "config/paths.h"
#include "config/presets.h"
#include "identitylock/identitylock.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Entries of the same name differ only in their model, so a list stored through one can be found
// through another, as "vis" and "txt" do below.
ProviderEntry Entry(std::string name, std::string model) {
  ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = "https://models.example.com/v1";
  e.api_key_env = "EXAMPLE_API_KEY";
  e.model = std::move(model);
  return e;
}

provider::ModelInfo Info(std::string id, std::vector<std::string> modalities, std::string name = "") {
  provider::ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.input_modalities = std::move(modalities);
  return m;
}

// Worked out at each call, so it follows whichever temporary home is in place at that moment.
std::string CachePath() {
  return userCacheDir() + "/model-capabilities-v2.json";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs in a child process; the single argument serves as both the listed model id and the entry's
// model, so the parent can look the result up by the id it passed.
TW_TEST_HELPER(PutCapabilityModel) {
  auto r = NewModelCapabilityResolver();
  r->PutCatalog({Info(args.at(0), {"text", "image"})}, Entry("shared", args.at(0)));
  return 0;
}

// The lock file's name has to be the one the resolver's own writes use, or the parent would never
// be held up. The ready signal comes after the lock is taken, and the process then sleeps until it
// is killed, with the lock still in scope.
TW_TEST_HELPER(HoldCapabilityLock) {
  Result<identitylock::Release> held =
      identitylock::AcquireWithExternalTimeout(Background(), CachePath() + ".lock", std::chrono::seconds(5));
  if (!held.ok()) return 3;
  tw::testing::SignalReady();
  pause();
  return 0;
}

TEST(CapabilityTest, ModalitiesAndVerdicts) {
  // Trimming and lower-casing turn " Image " into "image", so the third item is a duplicate and
  // two remain.
  EXPECT_EQ(normalizeInputModalities({" Image ", "TEXT", "image"}), (std::vector<std::string>{"image", "text"}));
  // One modality outside the known set discards the whole list instead of just that word, and an
  // empty list is likewise "not known", not "accepts nothing".
  EXPECT_FALSE(normalizeInputModalities({"text", "audio"}).has_value());
  EXPECT_FALSE(normalizeInputModalities({}).has_value());

  ModelCapabilityResolver mem("rev");
  ResolvedModelCapability none = mem.Resolve(nullptr);
  EXPECT_EQ(none.state, "unknown");
  EXPECT_EQ(none.source, "unknown");
  EXPECT_FALSE(none.image_input_enable_allowed);
  // A model of spaces only trims to the empty id. The verdict is unknown, as for a null entry, but
  // enabling image input stays allowed because there is an entry to enable it on.
  ProviderEntry blank = Entry("p", "  ");
  ResolvedModelCapability b = mem.Resolve(&blank);
  EXPECT_EQ(b.state, "unknown");
  EXPECT_EQ(b.model, "");
  EXPECT_TRUE(b.image_input_enable_allowed);

  EXPECT_TRUE(ResolvedModelCapability{.state = "supported"}.AcceptsImages(true));
  EXPECT_TRUE(ResolvedModelCapability{.state = "unknown"}.AcceptsImages(false));
  EXPECT_FALSE(ResolvedModelCapability{.state = "unknown"}.AcceptsImages(true));
  EXPECT_FALSE(ResolvedModelCapability{.state = "unsupported"}.AcceptsImages(false));
}

TEST(CapabilityTest, PresetsOverridesAndTheDeepSeekRule) {
  ModelCapabilityResolver mem("rev");
  // The preset supplies the base URL that the lookup needs; only the model is replaced.
  ProviderEntry kimi = CuratedProviderPreset("kimi-cn").first.entries.at(0);
  kimi.model = "kimi-k3";
  ResolvedModelCapability r = mem.Resolve(&kimi);
  EXPECT_EQ(r.state, "supported");
  EXPECT_EQ(r.source, "preset");
  EXPECT_EQ(r.model_info.id, "kimi-k3");
  EXPECT_EQ(r.model_info.input_modalities, (std::vector<std::string>{"text", "image"}));
  // A request URL never takes preset information.
  kimi.request_url = kimi.base_url + "/chat/completions";
  EXPECT_EQ(mem.Resolve(&kimi).source, "unknown");

  // The capitals and the trailing space must not hide the model from the rule, and the override
  // that switches vision on, keyed by the trimmed id, must lose to it. The automatic verdict and
  // the final one therefore agree.
  ProviderEntry ds = Entry("deepseek", "DeepSeek-V4-Pro ");
  ds.base_url = "https://api.deepseek.com/v1";
  ds.model_overrides["DeepSeek-V4-Pro"].vision = true;
  r = mem.Resolve(&ds);
  EXPECT_EQ(r.state, "unsupported");
  EXPECT_EQ(r.source, "protocol");
  EXPECT_EQ(r.automatic_state, "unsupported");
  EXPECT_EQ(r.automatic_source, "protocol");
  EXPECT_FALSE(r.image_input_enable_allowed);
  EXPECT_EQ(r.image_input_block_reason, "official_deepseek_text_model");
  EXPECT_EQ(r.input_modalities, std::optional(std::vector<std::string>{"text"}));

  // Explicit vision: from the model's override; with overrides but none for
  // this model, the carried value is ignored.
  ProviderEntry other = Entry("p", "m");
  other.vision_override = true;
  EXPECT_EQ(mem.Resolve(&other).source, "override");
  // An override for some other model is enough to make the map non-empty, and from then on the
  // entry-wide value no longer counts for "m".
  other.model_overrides["another"].display_name = "A";
  EXPECT_EQ(mem.Resolve(&other).source, "unknown");
  other.model_overrides["m"].vision = false;
  other.model_overrides["m"].display_name = "Shown";
  r = mem.Resolve(&other);
  EXPECT_EQ(r.state, "unsupported");
  // An override changes the final state only; the automatic state still tells what would hold
  // without it.
  EXPECT_EQ(r.automatic_state, "unknown");
  EXPECT_EQ(r.model_info.name, "Shown");
}

TEST(CapabilityTest, FingerprintsCoverIdentityAndCredentials) {
  ProviderEntry a = Entry("p", "m");
  // Header names are compared trimmed and in lower case, so " X-Org " and "x-org" with the same
  // value give one fingerprint.
  a.headers[" X-Org "] = "v";
  ProviderEntry b = a;
  b.headers.clear();
  b.headers["x-org"] = "v";
  EXPECT_EQ(providerFingerprintForCredentialRevision("k", "r", a),
            providerFingerprintForCredentialRevision("k", "r", b));
  EXPECT_EQ(providerFingerprintForCredentialRevision("k", "r", a).size(), 64u);
  EXPECT_NE(providerFingerprintForCredentialRevision("k", "r", a),
            providerFingerprintForCredentialRevision("k", "r2", a));
  // Until here b fingerprints the same as a, so the difference below comes from this one field.
  b.auth_header = true;
  EXPECT_NE(providerFingerprintForCredentialRevision("k", "r", a),
            providerFingerprintForCredentialRevision("k", "r", b));
  EXPECT_NE(providerFingerprintForCredentialRevision("k", "r", a),
            providerFingerprintForCredentialRevision("k2", "r", a));
}

TEST(CapabilityTest, CacheFileUnderFakeClock) {
  tw::testing::TempHome home;
  FakeClock clock;
  auto r = NewModelCapabilityResolver(&clock);
  ASSERT_EQ(r->path(), CachePath());
  ProviderEntry e = Entry("p", "vis");
  // The fetch begins a minute before it is stored, which lets the checks below tell the two times
  // apart: fetchedAt keeps this moment, while expiresAt counts 24 hours from the time of storing.
  const WallTime fetched = clock.Now() - std::chrono::minutes(1);
  // Ids and names are stored trimmed, and the third model, whose id is blank, is dropped, so the
  // file holds two entries.
  r->PutCatalogAt({Info(" vis ", {"text", "image"}, " Vision Model "), Info("txt", {"text"}), Info(" ", {})}, fetched,
                  e);

  struct stat st;
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((userCacheDir() + "/model-capabilities.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string text = ReadAll(CachePath());
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"entries\": [", 0), 0u) << text;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc["entries"].size(), 2u);
  // The position of an entry in the file is not promised, so "vis" is accepted in either place.
  const nlohmann::ordered_json& first = doc["entries"][0]["modelID"] == "vis" ? doc["entries"][0] : doc["entries"][1];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps the keys as written, so this pins their order in the file as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"displayName", "providerFingerprint", "modelID", "inputModalities",
                                            "source", "fetchedAt", "expiresAt"}));
  EXPECT_EQ(ParseRFC3339(first["expiresAt"].get<std::string>()).value(), clock.Now() + std::chrono::hours(24));
  EXPECT_EQ(ParseRFC3339(first["fetchedAt"].get<std::string>()).value(), fetched);

  // A fresh resolver finds the list under the same fingerprint.
  auto again = NewModelCapabilityResolver(&clock);
  ResolvedModelCapability c = again->Resolve(&e);
  EXPECT_EQ(c.state, "supported");
  EXPECT_EQ(c.source, "cache");
  EXPECT_EQ(c.model_info.name, "Vision Model");
  ProviderEntry t = Entry("p", "txt");
  EXPECT_EQ(again->Resolve(&t).state, "unsupported");
  // The resolver that stored the list itself reports "adapter"; one that read it from the file
  // reports "cache".
  EXPECT_EQ(r->Resolve(&e).source, "adapter");

  // An older fetch never replaces a newer one; a later one restarts the life.
  r->PutCatalogAt({Info("vis", {"text"})}, fetched - std::chrono::hours(1), e);
  EXPECT_EQ(r->Resolve(&e).state, "supported");
  // With T as the first store, "vis" is stored again at T+23h and lives until T+47h, while "txt"
  // still ends at T+24h. The next step of two hours reaches T+25h, between the two ends.
  clock.Advance(std::chrono::hours(23));
  r->PutCatalogAt({Info("vis", {"text"})}, clock.Now(), e);
  EXPECT_EQ(r->Resolve(&e).state, "unsupported");
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(r->Resolve(&e).state, "unsupported");
  EXPECT_EQ(r->Resolve(&t).state, "unknown");  // expired after 24 hours

  // Another credential store revision reaches none of it.
  ModelCapabilityResolver other_rev("other");
  EXPECT_EQ(other_rev.Resolve(&e).state, "unknown");
}

TEST(CapabilityTest, DamagedFilesAreIgnoredAndReplaced) {
  tw::testing::TempHome home;
  FakeClock clock;
  // Both times lie an hour ahead, so no damaged file can be turned down merely for being stale.
  const std::string later = formatCapabilityTime(clock.Now() + std::chrono::hours(1));
  const std::string entry =
      R"({"providerFingerprint":"f","modelID":"m","inputModalities":null,"source":"adapter","fetchedAt":")" + later +
      R"(","expiresAt":")" + later + "\"}";
  std::string many = R"({"version":2,"entries":[)";
  // One entry more than the limit of 4096. All are identical, so the limit counts array items, not
  // distinct keys, and the text stays far below the byte limit, which leaves the count as the
  // cause.
  for (int i = 0; i < 4097; ++i) many += (i ? "," : "") + entry;
  many += "]}";
  const std::vector<std::string> damaged = {
      R"({"version":1,"entries":[]})",
      R"({"version":2,"entries":[{"providerFingerprint":"f","modelID":"  ","source":"adapter","fetchedAt":")" + later +
          R"(","expiresAt":")" + later + "\"}]}",
      many,
      std::string(kMaxModelCapabilityFileBytes + 1, ' '),
      "not json",
  };
  std::filesystem::create_directories(userCacheDir());
  for (const std::string& text : damaged) {
    // WriteFile takes a path relative to the home, so the home's prefix and the slash after it are
    // cut off.
    home.WriteFile(CachePath().substr(home.path().size() + 1), text, 0600);
    EXPECT_FALSE(readModelCapabilityCacheFile(CachePath()).has_value()) << text.substr(0, 60);
    auto r = NewModelCapabilityResolver(&clock);
    r->PutCatalog({Info("own", {"text"})}, Entry("p", "own"));
    std::optional<std::vector<ModelCapabilityCacheEntry>> back = readModelCapabilityCacheFile(CachePath());
    ASSERT_TRUE(back.has_value());
    // Exactly one entry shows that nothing from the damaged file was merged into the new one.
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->at(0).model_id, "own");
  }
  EXPECT_TRUE(readModelCapabilityCacheFile(CachePath()).has_value());  // and a well-formed one reads
}

// Two processes persisting keep each other's entries; a lock held by a
// process that then dies does not block later persists.
TEST(CapabilityTest, ProcessesShareTheFile) {
  tw::testing::TempHome home;
  // Made before the child writes, so it starts without the child's entry and can only learn it
  // when its own write merges the file.
  auto mine = NewModelCapabilityResolver();
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("PutCapabilityModel", {"from-child"});
  EXPECT_TRUE(child.Wait().success());
  mine->PutCatalog({Info("from-parent", {"text"})}, Entry("shared", "from-parent"));
  auto fresh = NewModelCapabilityResolver();
  ProviderEntry c = Entry("shared", "from-child");
  ProviderEntry p = Entry("shared", "from-parent");
  EXPECT_EQ(fresh->Resolve(&c).state, "supported");
  EXPECT_EQ(fresh->Resolve(&p).state, "unsupported");
  EXPECT_EQ(mine->Resolve(&c).state, "supported");  // learned from the merge

  tw::testing::ChildProcess holder = tw::testing::SpawnSelf("HoldCapabilityLock");
  // Without this wait the write below could win the race for the lock and change the file.
  ASSERT_TRUE(holder.WaitReady());
  const std::string before = ReadAll(CachePath());
  mine->PutCatalog({Info("while-held", {"text"})}, Entry("shared", "while-held"));  // gives up after 2 s
  EXPECT_EQ(ReadAll(CachePath()), before);
  ProviderEntry held = Entry("shared", "while-held");
  EXPECT_EQ(mine->Resolve(&held).state, "unsupported");  // kept in memory
  holder.Kill(SIGKILL);
  // Waiting makes sure the holder is gone before the next write tries for the lock.
  EXPECT_EQ(holder.Wait().signal, SIGKILL);
  mine->PutCatalog({Info("after-crash", {"text"})}, Entry("shared", "after-crash"));
  const std::string after = ReadAll(CachePath());
  EXPECT_NE(after.find("after-crash"), std::string::npos);
  // A write carries everything in memory, so the entry that could not be saved earlier reaches the
  // file now.
  EXPECT_NE(after.find("while-held"), std::string::npos);
}

TEST(CapabilityTest, SnapshotFollowsItsInputs) {
  ModelCapabilityResolver mem("rev");
  Config cfg;
  // The model is left empty, so the models list alone names what the snapshot covers. Each step
  // below changes one input and compares with the digest just before it.
  cfg.providers = {Entry("p", "")};
  cfg.providers[0].models = {"a"};
  const std::string s1 = ModelCapabilitySnapshot(cfg, &mem);
  EXPECT_EQ(s1.size(), 64u);
  EXPECT_EQ(ModelCapabilitySnapshot(cfg, &mem), s1);
  cfg.agent.vision_model = "p/a";
  const std::string s2 = ModelCapabilitySnapshot(cfg, &mem);
  EXPECT_NE(s2, s1);
  cfg.providers[0].models.push_back("b");
  const std::string s3 = ModelCapabilitySnapshot(cfg, &mem);
  EXPECT_NE(s3, s2);
  cfg.providers[0].model_overrides["b"].vision = true;
  EXPECT_NE(ModelCapabilitySnapshot(cfg, &mem), s3);
  ModelCapabilityResolver other("rev2");
  EXPECT_NE(ModelCapabilitySnapshot(cfg, &other), ModelCapabilitySnapshot(cfg, &mem));
  EXPECT_EQ(VisionCapabilityForModel(nullptr), "unknown");
}

TEST(CapabilityTest, TimesCarryTheLocalOffset) {
  // The fraction is 0.12 s, written as ".12" without trailing zeros. The text carries its offset,
  // so parsing it returns the same instant in whatever zone the test runs.
  const WallTime t = WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(120000000);
  const std::string text = formatCapabilityTime(t);
  EXPECT_NE(text.find(".12"), std::string::npos) << text;
  EXPECT_EQ(text.find(".120"), std::string::npos) << text;
  EXPECT_EQ(ParseRFC3339(text).value(), t);
}

}  // namespace
}  // namespace tw::config
