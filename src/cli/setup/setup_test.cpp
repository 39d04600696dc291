// The setup session against real files in a temporary home: staging, the
// save's replay against the file as it is at that moment, and the save
// dialogue's messages.

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/setup/helpers.h"
#include "cli/setup/manager.h"
#include "cli/setup/session.h"
#include "config/load.h"
#include "testing/temp_home.h"

namespace tw::cli::setup {
namespace {

using config::ProviderEntry;

// Tests append whole tables to this text or swap exact fragments of it. It ends in a newline
// inside the [[providers]] table, so an addition must open a table of its own; a bare key would
// become part of acme. ReplaceAll looks for the models and default_model lines spelled as they are
// here.
constexpr std::string_view kUserFile =
    "default_model = \"acme\"\n"
    "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n"
    "api_key_env = \"ACME_API_KEY\"\n";

// The entry shares acme's base URL and model list, so by default the two differ only in name and
// key variable. With no second argument api_key_env stays empty.
ProviderEntry entryNamed(std::string name, std::string key_env = "") {
  ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = "http://127.0.0.1:9/v1";
  e.models = {"m"};
  e.api_key_env = std::move(key_env);
  return e;
}

// Standard input and the two output streams replaced for one save dialogue.
class dialogue {
 public:
  // The answers to every prompt go in as one string, one line each. Giving a standard stream a new
  // buffer also clears its error flags, so an end of input reached in one dialogue does not carry
  // over to the next.
  explicit dialogue(std::string input) : in_(std::move(input)) {
    old_in_ = std::cin.rdbuf(in_.rdbuf());
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
  }
  // The body runs before the members are destroyed, so the standard streams are off the string
  // buffers before those go away.
  ~dialogue() {
    std::cin.rdbuf(old_in_);
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::istringstream in_;
  std::ostringstream out_, err_;
  std::streambuf* old_in_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

// googletest builds a new fixture object for each test, so files written by one test are not seen
// by another. The usual order is to open a session, stage changes, rewrite the file as another
// program would, and then save.
class SetupSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteFile("home/.tarnwick/config.toml", kUserFile, 0600);
    home_.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
    user_ = home_.Join("home/.tarnwick/config.toml");
  }

  // A load failure is reported with EXPECT because ASSERT macros work only in functions returning
  // void. The loaded value is a pointer inside a Result, hence the two dereferences before the
  // move.
  providerSetupSession open(const std::string& path) {
    auto cfg = config::LoadForEditReadOnlyStrict(path);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return newProviderSetupSessionForPath(std::move(**cfg), path);
  }
  // Stages a provider as the add prompts would hand it over.
  bool stage(providerSetupSession& s, ProviderEntry e, std::map<std::string, std::string> keys = {},
             bool typed = false) {
    // The answers are empty, so a prompt raised while staging would find only end of input. Tests
    // that expect questions call addPrompted with their own stream.
    std::istringstream in;
    std::ostringstream out;
    // Computed before the call because e is moved into the list there, and the order in which
    // arguments are evaluated is not fixed.
    std::string auto_env = apiKeyEnvFromProviderName(e.name);
    return addPrompted(s, in, out, {std::move(e)}, std::move(keys), typed, auto_env);
  }
  std::unique_ptr<config::Config> reload(const std::string& path) {
    auto cfg = config::LoadForEditWithoutCredentialsReadOnlyStrict(path);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    return cfg.ok() ? std::move(*cfg) : nullptr;
  }

  testing::TempHome home_;
  std::string user_;
};

TEST_F(SetupSessionTest, AProviderAddedOnDiskMeanwhileRefusesTheWholeSave) {
  providerSetupSession s = open(user_);
  ASSERT_TRUE(stage(s, entryNamed("zeta", "ZETA_API_KEY"), {{"ZETA_API_KEY", "sk-zeta"}}));
  const std::string on_disk =
      std::string(kUserFile) +
      "[[providers]]\nname = \"zeta\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:8/v1\"\n"
      "models = [\"x\"]\n";
  // The session was opened without a zeta, so its add recorded that no such provider existed. The
  // file now has one at another port with model x, and the replay finds that precondition broken.
  home_.WriteFile("home/.tarnwick/config.toml", on_disk, 0600);

  dialogue d("y\n");
  EXPECT_EQ(saveProviderSetupSession(s, user_, ""), 1);
  EXPECT_EQ(d.err(),
            "Configuration changed while setup was open (provider \"zeta\"). No staged setup changes were saved; run "
            "setup again to review the latest configuration.\n");
  // Both files must be byte for byte as before: a key written to the store ahead of the refused
  // configuration would show up in .env.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), on_disk);
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "ACME_API_KEY=k\n");
}

TEST_F(SetupSessionTest, ChangesOnDiskToItemsTheSessionChangedAreConflicts) {
  struct Case {
    const char* name;
    // An ASSERT inside a lambda returns from that lambda only, so the loop body would still run
    // on. An Error tests true when it holds a failure, which is why success is asserted with
    // ASSERT_FALSE.
    std::function<void(providerSetupSession&)> change;
    std::string disk;  // the file as another program rewrote it
    const char* item;
  };
  // Only the model list differs, while the session changes only acme's key. It is still a
  // conflict, because the operation carries the whole entry as it was before.
  const std::string edited_acme = ReplaceAll(kUserFile, "models = [\"m\"]", "models = [\"m\", \"n\"]");
  const std::vector<Case> cases = {
      {"key for a provider edited on disk",
       [](providerSetupSession& s) { ASSERT_FALSE(s.setCredentialForProviders({"acme"}, "ACME_API_KEY", "sk-new")); },
       edited_acme, "provider \"acme\""},
      {"default changed on both sides",
       [](providerSetupSession& s) {
         ASSERT_TRUE(s.cfg.Provider("acme") != nullptr);
         // The disk copy already names acme/m, the same reference the session asks for. Agreement
         // does not help: the value is no longer the "acme" the session replaced. The language
         // line also differs on disk, but the session never touched it, so it is not the item
         // reported.
         ASSERT_FALSE(s.setDefaultModel("acme/m"));
       },
       ReplaceAll(kUserFile, "default_model = \"acme\"", "default_model = \"acme/m\"\nlanguage = \"zh\""),
       "default_model"},
      {"access list declared meanwhile", [this](providerSetupSession& s) { ASSERT_TRUE(stage(s, entryNamed("zeta"))); },
       std::string(kUserFile) + "[desktop]\nprovider_access = [\"acme\"]\n", "desktop.provider_access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its own disk text behind; the session must open on the original file
    // for its recorded values to be the old ones.
    home_.WriteFile("home/.tarnwick/config.toml", kUserFile, 0600);
    providerSetupSession s = open(user_);
    c.change(s);
    home_.WriteFile("home/.tarnwick/config.toml", c.disk, 0600);
    Result<bool> saved = commitProviderSetupSession(s, user_);
    ASSERT_FALSE(saved.ok());
    const providerSetupConflictError* conflict = As<providerSetupConflictError>(saved.error());
    ASSERT_NE(conflict, nullptr) << saved.error().Message();
    EXPECT_EQ(conflict->item, c.item);
    EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), c.disk);
    EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "ACME_API_KEY=k\n");
  }
}

TEST_F(SetupSessionTest, AnUnrelatedSettingEditedOnDiskSurvivesTheSave) {
  providerSetupSession s = open(user_);
  // The variable counts as not typed by the user, so ZETA_API_KEY is just a staging name and the
  // save replaces it with a private one.
  ASSERT_TRUE(stage(s, entryNamed("zeta", "ZETA_API_KEY"), {{"ZETA_API_KEY", "sk-zeta-secret"}}));
  home_.WriteFile("home/.tarnwick/config.toml", std::string(kUserFile) + "[ui]\ntheme = \"light\"\n", 0600);

  Result<bool> saved = commitProviderSetupSession(s, user_);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_TRUE(*saved);
  auto after = reload(user_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ui.theme, "light");
  const ProviderEntry* zeta = after->Provider("zeta");
  ASSERT_NE(zeta, nullptr);
  // The key went to the store under a private variable; the file names it
  // and never holds the value.
  EXPECT_TRUE(HasPrefix(zeta->api_key_env, "TARNWICK_CONNECTION_")) << zeta->api_key_env;
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml").find("sk-zeta-secret"), std::string::npos);
  EXPECT_NE(home_.ReadFile("home/.tarnwick/.env").find(zeta->api_key_env + "=sk-zeta-secret"), std::string::npos);
  ASSERT_TRUE(after->desktop.provider_access.has_value());
  // The user file had no access list, and the save declares one with the added provider alone;
  // acme is not carried in. A project file behaves differently, as the next test shows.
  EXPECT_EQ(*after->desktop.provider_access, std::vector<std::string>{"zeta"});
}

TEST_F(SetupSessionTest, AProjectFileWithoutAnAccessListGetsItsConfiguredProvidersAndTheNewOne) {
  // Two providers that differ in readiness: local is on a loopback address and names no key
  // variable, while nokey names one that has no key in the store. Only local is expected in the
  // list the save creates, ahead of the new zeta.
  home_.WriteFile("ws/tarnwick.toml",
                  "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:7/v1\"\n"
                  "models = [\"l\"]\n"
                  "[[providers]]\nname = \"nokey\"\nkind = \"openai\"\nbase_url = \"https://api.example.com/v1\"\n"
                  "models = [\"q\"]\napi_key_env = \"NOKEY_API_KEY\"\n");
  const std::string project = home_.Join("ws/tarnwick.toml");
  providerSetupSession s = open(project);
  EXPECT_TRUE(s.projectScoped);
  EXPECT_FALSE(s.accessDeclared);
  ASSERT_TRUE(stage(s, entryNamed("zeta")));
  Result<bool> saved = commitProviderSetupSession(s, project);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  auto after = reload(project);
  ASSERT_TRUE(after && after->desktop.provider_access.has_value());
  EXPECT_EQ(*after->desktop.provider_access, (std::vector<std::string>{"local", "zeta"}));
}

TEST_F(SetupSessionTest, SummaryAndStagingRules) {
  providerSetupSession s = open(user_);
  EXPECT_EQ(s.summary(), std::vector<std::string>{"No changes"});
  // Two equal names in one add stop it before anything is staged.
  EXPECT_EQ(s.add({entryNamed("twin"), entryNamed("twin")}).Message(),
            "Provider \"twin\" already exists. Manage the existing provider to edit its models or settings.");
  EXPECT_TRUE(s.operations.empty());
  // The store holds one NAME=value per line, so a newline in a key would spill into a second line.
  EXPECT_EQ(s.setCredentialForProviders({"acme"}, "ACME_API_KEY", "a\nb").Message(),
            "API key for ACME_API_KEY contains a newline");
  EXPECT_EQ(s.setCredentialForProviders({"acme"}, "1BAD", "x").Message(), "invalid API key variable name \"1BAD\"");

  ASSERT_TRUE(stage(s, entryNamed("zeta")));
  // A copy, so that the edit reaches the session only through upsert and is recorded as an
  // operation.
  ProviderEntry acme = *s.cfg.Provider("acme");
  acme.models = {"m", "m2"};
  ASSERT_FALSE(s.upsert({acme}));
  ASSERT_TRUE(stage(s, entryNamed("gone")));
  ASSERT_FALSE(s.remove("gone"));  // added and removed in the session: listed nowhere
  EXPECT_EQ(s.summary(), (std::vector<std::string>{"Added: zeta", "Edited: acme"}));
  // acme was the default, so removing it moves the default to zeta, the only provider left. The
  // summary gives the net result against the opening state: the earlier edit of acme disappears
  // behind its removal.
  ASSERT_FALSE(s.remove("acme"));
  EXPECT_EQ(s.cfg.default_model, "zeta");
  EXPECT_EQ(s.summary(), (std::vector<std::string>{"Added: zeta", "Removed: acme", "Default model: zeta"}));
}

TEST_F(SetupSessionTest, RemovingAProviderDropsTheKeyStagedForIt) {
  providerSetupSession s = open(user_);
  ASSERT_TRUE(stage(s, entryNamed("zeta", "ZETA_API_KEY"), {{"ZETA_API_KEY", "sk-zeta"}}));
  ASSERT_FALSE(s.remove("zeta"));
  // A staged key can wait in either map, by provider or by variable, so both have to be empty.
  EXPECT_TRUE(s.pendingConnectionCredentials.empty());
  EXPECT_TRUE(s.pendingCredentials.empty());
  EXPECT_EQ(s.summary(), std::vector<std::string>{"No changes"});
  Result<bool> saved = commitProviderSetupSession(s, user_);
  EXPECT_TRUE(saved.ok()) << saved.error().Message();
}

TEST_F(SetupSessionTest, ATypedVariableInUseAsksAgain) {
  providerSetupSession s = open(user_);
  // Two answers: the taken name once more, then a blank line. The entry's own variable draws the
  // first warning, the repeated name the second, and the blank accepts the automatic ZETA_API_KEY.
  std::istringstream in("ACME_API_KEY\n\n");
  std::ostringstream out;
  ProviderEntry zeta = entryNamed("zeta", "ACME_API_KEY");
  ASSERT_TRUE(addPrompted(s, in, out, {zeta}, {{"ACME_API_KEY", "sk-z"}}, true, "ZETA_API_KEY"));
  EXPECT_EQ(out.str(),
            "ACME_API_KEY is already used by provider acme; saving this key under it would replace that provider's "
            "key.\nEnter another name, or press Enter to let Tarnwick choose a private variable.\n"
            "API Key variable name (press Enter to let Tarnwick choose; not the model name): "
            "ACME_API_KEY is already used by provider acme; saving this key under it would replace that provider's "
            "key.\nEnter another name, or press Enter to let Tarnwick choose a private variable.\n"
            "API Key variable name (press Enter to let Tarnwick choose; not the model name): ");
  EXPECT_EQ(s.cfg.Provider("zeta")->api_key_env, "ZETA_API_KEY");
  EXPECT_EQ(s.pendingCredentials.count("ZETA_API_KEY"), 1u);
  // The name finally used was chosen automatically, so it must not be remembered as typed.
  EXPECT_TRUE(s.typedKeyEnv.empty());
}

TEST_F(SetupSessionTest, EditAndRemoveQuestions) {
  providerSetupSession s = open(user_);
  ASSERT_TRUE(stage(s, entryNamed("zeta")));
  {
    // Base URL kept, one model typed, variable kept: the model becomes the
    // run-time model and the default.
    dialogue d("\n one , one\n\n");
    editProvider(s, *s.cfg.Provider("zeta"));
    EXPECT_EQ(d.err(), "");
  }
  // Looked up again after the edit instead of keeping an earlier pointer, since an edit may
  // replace the stored entry.
  const ProviderEntry* zeta = s.cfg.Provider("zeta");
  EXPECT_EQ(zeta->models, std::vector<std::string>{"one"});
  EXPECT_EQ(zeta->model, "one");
  EXPECT_EQ(zeta->default_model, "one");
  {
    // The variable of a provider at another base URL: declining to share
    // leaves the provider unedited.
    dialogue d("http://127.0.0.1:8/v1\ntwo\nACME_API_KEY\nn\n");
    // The answers move zeta to port 8, set model two, name acme's variable and then decline. acme
    // is at port 9, so the question about sharing appears, and the new URL and model are dropped
    // along with the variable.
    editProvider(s, *s.cfg.Provider("zeta"));
    EXPECT_NE(
        d.out().find("ACME_API_KEY is also used by acme at http://127.0.0.1:9/v1. Share this credential? [y/N]: "),
        std::string::npos)
        << d.out();
  }
  EXPECT_EQ(s.cfg.Provider("zeta")->models, std::vector<std::string>{"one"});
  // The full word "yes" is not accepted as consent, and a blank line means no; the provider stays
  // after each.
  for (const char* no : {"yes", "n", ""}) {
    dialogue d(std::string(no) + "\n");
    removeProviderFromSession(s, *s.cfg.Provider("zeta"));
    EXPECT_NE(s.cfg.Provider("zeta"), nullptr) << no;
  }
  {
    dialogue d("Y\n");
    removeProviderFromSession(s, *s.cfg.Provider("zeta"));
  }
  EXPECT_EQ(s.cfg.Provider("zeta"), nullptr);
}

TEST_F(SetupSessionTest, ATypedFreeVariableIsUsedAsTyped) {
  providerSetupSession s = open(user_);
  std::istringstream in;
  std::ostringstream out;
  ASSERT_TRUE(
      addPrompted(s, in, out, {entryNamed("zeta", "ZETA_KEY")}, {{"ZETA_KEY", "sk-typed"}}, true, "ZETA_API_KEY"));
  // No output shows that a free typed name is taken without a question.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(s.typedKeyEnv.at("zeta"), "ZETA_KEY");
  Result<bool> saved = commitProviderSetupSession(s, user_);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(reload(user_)->Provider("zeta")->api_key_env, "ZETA_KEY");
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "ACME_API_KEY=k\nZETA_KEY=sk-typed\n");
  // Nothing staged: nothing written, no path line.
  providerSetupSession again = open(user_);
  dialogue d("\n");
  // The blank answer takes the default, yes, and a save with nothing to write still exits with 0.
  EXPECT_EQ(saveProviderSetupSession(again, user_, ""), 0);
  EXPECT_EQ(d.out(), "\nPending changes:\n  No changes\nSave these changes? [Y/n]: \n◆ Setup complete.\n");
}

TEST(SetupHelpersTest, NamesAndCredentialOverride) {
  struct Case {
    const char* name;
    const char* env;
  };
  // Outer spaces and dashes are dropped and an inner space becomes an underscore. A name starting
  // with a digit gets the CUSTOM_ prefix, as a variable may not begin with one.
  for (const Case& c : {Case{"Acme Cloud", "ACME_CLOUD_API_KEY"}, Case{" 9lives ", "CUSTOM_9LIVES_API_KEY"},
                        Case{"--x--", "X_API_KEY"}}) {
    EXPECT_EQ(apiKeyEnvFromProviderName(c.name), c.env);
  }
  std::string fallback = apiKeyEnvFromProviderName("中文");
  // The prefix has 7 characters and the suffix 8, so a size of 23 leaves 8 for the part that
  // stands in for a name without usable letters.
  EXPECT_TRUE(HasPrefix(fallback, "CUSTOM_") && HasSuffix(fallback, "_API_KEY") && fallback.size() == 23) << fallback;
  // Pieces are trimmed, the empty one and the second a are dropped, and the first-seen order is
  // kept.
  EXPECT_EQ(splitModels(" a, b,,a , c "), (std::vector<std::string>{"a", "b", "c"}));

  // The probe's variable is set only for the probe and put back after it.
  ::unsetenv("TW_SETUP_PROBE_KEY");
  {
    std::function<void()> restore = temporarilySetCredential("TW_SETUP_PROBE_KEY", "staged");
    EXPECT_STREQ(std::getenv("TW_SETUP_PROBE_KEY"), "staged");
    restore();
  }
  // A variable that was not set before must be unset again, not left as an empty string.
  EXPECT_EQ(std::getenv("TW_SETUP_PROBE_KEY"), nullptr);
  ::setenv("TW_SETUP_PROBE_KEY", "shell", 1);
  // The trailing call runs the returned restore function at once, so the earlier value "shell"
  // must be back on the next line.
  temporarilySetCredential("TW_SETUP_PROBE_KEY", "staged")();
  EXPECT_STREQ(std::getenv("TW_SETUP_PROBE_KEY"), "shell");
  ::unsetenv("TW_SETUP_PROBE_KEY");
}

}  // namespace
}  // namespace tw::cli::setup
