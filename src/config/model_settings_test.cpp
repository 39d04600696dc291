/*
 * Checks that saving model settings changes only what the caller changed, and that the writer and
 * renderers give stable text. The save tests share one order of steps: write the user file, load
 * it, take the baseline, change the file or the config, save, then parse what is on disk. Changing
 * the file after the load plays the part of a second writer. The remaining tests call the writer
 * and the render functions directly, without a file.
 */
#include "config/model_settings.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/render.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Each test gets its own temporary home, so the user config path used here does not touch a real
// one.
class ModelSettingsTest : public ::testing::Test {
 protected:
  void WriteUser(std::string_view text) { home_.WriteFile("home/.tarnwick/config.toml", text, 0600); }
  std::string ReadUser() const { return home_.ReadFile("home/.tarnwick/config.toml"); }
  std::unique_ptr<Config> LoadUser() {
    std::unique_ptr<Config> cfg = LoadForEditWithoutCredentials(userConfigPath());
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_FALSE(cfg->edit_load_err) << cfg->edit_load_err.Message();
    return cfg;
  }
  tw::testing::TempHome home_;
};

// Holds an unknown key and a nested override, the two things a save from the typed config could
// lose.
constexpr std::string_view kUserFile =
    "config_version = 12\n"
    "default_model = \"a\"\n"
    "mystery_key = \"kept\"\n"
    "[[providers]]\nname = \"a\"\nkind = \"openai\"\nbase_url = \"https://a.example/v1\"\nmodels = [\"m1\"]\n"
    "[providers.model_overrides.m1]\nmax_output_tokens = 77\n"
    "[[providers]]\nname = \"b\"\nkind = \"openai\"\nbase_url = \"https://b.example/v1\"\nmodels = [\"m2\"]\n";

TEST_F(ModelSettingsTest, UnknownKeysAndHandEditsStay) {
  WriteUser(kUserFile);
  std::unique_ptr<Config> cfg = LoadUser();
  // Taken before any change, so that only default_model differs from it at the save.
  const std::string baseline = cfg->ModelSettingsBaseline();
  // The file gains a provider and a hand-edited override after the load.
  std::string text(kUserFile);
  // 22 is the length of "max_output_tokens = 77": 17 for the key, 3 for " = " and 2 for the
  // digits.
  text.replace(text.find("max_output_tokens = 77"), 22, "max_output_tokens = 99");
  WriteUser(text + "[[providers]]\nname = \"c\"\nkind = \"openai\"\nbase_url = \"https://c.example/v1\"\n");
  cfg->default_model = "b";
  ASSERT_FALSE(cfg->SaveModelSettingsTo(userConfigPath(), baseline));
  toml::table written = toml::parse(ReadUser());
  EXPECT_EQ(written["mystery_key"].value<std::string>(), "kept");
  EXPECT_EQ(written["default_model"].value<std::string>(), "b");
  // The baseline and the new rendering agree on the override, so the hand-edited 99 beats the
  // loaded 77.
  EXPECT_EQ(written["providers"][0]["model_overrides"]["m1"]["max_output_tokens"].value<int64_t>(), 99);
  EXPECT_EQ(written["providers"].as_array()->size(), 3u);  // the list was not touched
}

TEST_F(ModelSettingsTest, ProviderListChanges) {
  WriteUser(kUserFile);
  std::unique_ptr<Config> cfg = LoadUser();
  const std::string baseline = cfg->ModelSettingsBaseline();
  // A provider that only the file knows (added behind the loaded record's back).
  WriteUser(std::string(kUserFile) +
            "[[providers]]\nname = \"c\"\nkind = \"openai\"\nbase_url = \"https://c.example/v1\"\nmodels = [\"m3\"]\n");
  // Copied while "b" is still at index 1; erasing "a" below shifts it to 0.
  ProviderEntry d = cfg->providers[1];
  d.name = "d";
  cfg->providers.erase(cfg->providers.begin());  // remove "a"
  cfg->providers.push_back(d);
  cfg->default_model = "b";
  ASSERT_FALSE(cfg->SaveModelSettingsTo(userConfigPath(), baseline));
  toml::table written = toml::parse(ReadUser());
  std::vector<std::string> names;
  for (const toml::node& e : *written["providers"].as_array()) {
    names.push_back(e.as_table()->get("name")->value<std::string>().value_or(""));
  }
  // The list did change here, so it follows the config's entries: "d" is added, "a" is gone, and
  // so is "c", which only the file had.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(written["mystery_key"].value<std::string>(), "kept");
}

TEST_F(ModelSettingsTest, MissingFileIsSavedWhole) {
  Config cfg = Default();
  const std::string baseline = cfg.ModelSettingsBaseline();
  cfg.default_model = "deepseek-pro";
  ASSERT_FALSE(cfg.SaveModelSettingsTo(userConfigPath(), baseline));
  EXPECT_EQ(ReadUser(), RenderTOMLForScope(&cfg, "user"));

  // A file that does not parse makes the save fail, and its text must stay byte for byte.
  WriteUser("not = [valid");
  EXPECT_TRUE(cfg.SaveModelSettingsTo(userConfigPath(), baseline));
  EXPECT_EQ(ReadUser(), "not = [valid");
}

TEST(ModelSettingsMergeTest, WriterLayoutReadsBack) {
  toml::table t = toml::parse(
      "z = 1\na = \"x\\\"y\"\nf = 0.5\nlist = [1, 2]\n[t]\nk = true\n[t.sub]\nq = 2\n[[providers]]\nname = \"p\"\n"
      "[providers.inner]\nv = 3\n[[providers]]\nname = \"q\"\n");
  const std::string text = writeGenericTOML(t);
  // "z" comes first in the input, but the writer puts plain keys in ascending order.
  EXPECT_EQ(text.substr(0, text.find('\n')), "a = \"x\\\"y\"");
  toml::table back = toml::parse(text);
  // Writing the parsed output again must give the same text, so repeated saves do not drift.
  EXPECT_EQ(writeGenericTOML(back), text);
  EXPECT_EQ(back["providers"][0]["inner"]["v"].value<int64_t>(), 3);
  EXPECT_EQ(back["t"]["sub"]["q"].value<int64_t>(), 2);
}

TEST(RenderModelOverrideTest, Forms) {
  // An optional that holds false is written, while empty strings, nullopt and zero are left out.
  EXPECT_EQ(renderModelOverride("", "", {}, "", false, std::nullopt, 0, 8192),
            "{ vision = false, max_output_tokens = 8192 }");
  EXPECT_EQ(renderModelOverride("", "", {}, "", std::nullopt, std::nullopt, 0, 0), "{  }");
  std::map<std::string, ProviderModelOverride> overrides;
  overrides["b"].default_effort = "high";
  overrides["a"].context_window = 10;
  // Neither the empty model name nor the entry without any set field shows up in the result below;
  // the rest is sorted by name.
  overrides[""].default_effort = "low";
  overrides["empty"].display_name = "";
  EXPECT_EQ(renderModelOverrides(overrides),
            "{ \"a\" = { context_window = 10 }, \"b\" = { default_effort = \"high\" } }");
  EXPECT_EQ(renderModelOverrides({}), "{  }");

  std::string out;
  renderBrowserConfig(out, false, "", false, "", {}, "", false);
  EXPECT_EQ(
      out,
      "[browser]\nenabled = false   # browser tools for CLI/Serve sessions; the browser attaches on first use\n\n");
}

}  // namespace
}  // namespace tw::config
