// The connection setup overlay, the model settings check before a turn and
// the settings commands (/effort, /language, /currency, /context,
// /remember, the hooks view), in process over a recording session and a
// temporary data home. The background commands the chat returns are run
// here by hand, so a test decides when a result arrives.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/config.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/project_programs.h"
#include "hook/settings.h"
#include "i18n/messages.h"
#include "secrets/mask.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Three connections with different gaps: p has models and effort levels, q has a model but no
// effort levels, and r has no model, which keeps it out of the picker. Tests that expect no write
// compare the file with this text byte for byte.
constexpr std::string_view kConfig =
    "# connections\n"
    "default_model = \"p\"\n"
    "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\n"
    "api_key_env = \"TW_SETUP_TEST_UNSET_KEY\"\nmodels = [\"m\"]\n"
    "supported_efforts = [\"low\", \"medium\", \"high\"]\n"
    "[[providers]]\nname = \"q\"\nkind = \"openai\"\nbase_url = \"https://q.example\"\n"
    "api_key_env = \"TW_SETUP_TEST_Q_KEY\"\nmodels = [\"claude\"]\n"
    "[[providers]]\nname = \"r\"\nkind = \"openai\"\nbase_url = \"https://r.example\"\n";

// Styles are stripped so that tests compare plain text. An empty transcript gives an empty string,
// which matches no notice.
std::string LastNotice(const chatTUI& chat) {
  return chat.transcript.empty() ? "" : termtext::Strip(chat.transcript.back());
}
std::string Notice(std::string_view text) {
  return "  \xc2\xb7 " + std::string(text);
}

tui::KeyMsg Key(std::string_view k) {
  return tui::ParseKey(k);
}

// The recording session stands behind the chat both as controller and as turn controller, while
// the configuration is a real file in a temporary home. Commands returned by Update run only when
// a test passes them to Deliver, so a test can press keys between the start of a job and its
// result.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
    home_.WriteFile("home/.tarnwick/config.toml", kConfig, 0600);
    session->SetWorkspaceRoot(ws_.path());
    chat.ctrl = session;
    chat.turnCtl = session;
    chat.modelRef = "p/m";
    chat.Update(tui::WindowSizeMsg{100, 30});
  }
  void TearDown() override {
    // The lock directory is a setting of the process, not of the fixture, so it is cleared before
    // the temporary home goes away.
    config::SetConfigEditLockRegistryDirForTest("");
    // LanguageAndCurrency switches the language of the whole process; going back to English keeps
    // the texts that later tests compare.
    i18n::DetectLanguage("en");
  }
  void Type(std::string_view text) {
    // Sends one key event per byte, so it suits ASCII text only; a multi-byte character needs a
    // KeyMsg of its own.
    for (char c : text) chat.Update(tui::ParseKey(std::string(1, c)));
  }
  // Runs a command the chat returned and hands its message back.
  void Deliver(const tui::Cmd& cmd) {
    // A fatal assertion leaves only this helper, not the calling test, but it does keep an empty
    // command from being called.
    ASSERT_TRUE(cmd);
    chat.Update(cmd(Background()));
  }
  std::string Overlay() const { return termtext::Strip(chat.renderConnectionSetup()); }
  std::string ConfigText() const { return home_.ReadFile("home/.tarnwick/config.toml"); }
  // Returns null when the file does not load, after recording the failure, so callers assert the
  // pointer before they read through it.
  std::unique_ptr<config::Config> Saved() const {
    Result<std::unique_ptr<config::Config>> c =
        config::LoadForEditWithoutCredentialsReadOnlyStrict(config::userConfigPath());
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::shared_ptr<tw::testing::RecordingSession> session = std::make_shared<tw::testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(SetupTest, PickerListsConnectionsWithModels) {
  chat.openConnectionSetup();
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "setup-provider");
  EXPECT_EQ(chat.quickPick->title, "Configure connection");
  // Three connections are configured, but r lists no model and gets no row.
  ASSERT_EQ(chat.quickPick->items.size(), 2u);
  EXPECT_EQ(chat.quickPick->items[0].ID, "p");
  // "key required" depends on the environment variable named in kConfig being unset where the
  // tests run.
  EXPECT_EQ(chat.quickPick->items[0].Description, "openai \xc2\xb7 1 model(s) \xc2\xb7 key required");
  EXPECT_EQ(chat.quickPick->items[0].Status, "active");
  EXPECT_EQ(chat.quickPick->items[1].Description, "openai \xc2\xb7 1 model(s) \xc2\xb7 key required");
  EXPECT_EQ(chat.quickPick->items[1].Status, "");
  EXPECT_EQ(chat.quickPick->selected, 0);
  // Enter on the picker row leads to beginConnectionKeyEdit, which fills the record checked below.
  chat.Update(Key("enter"));
  EXPECT_FALSE(chat.quickPick);
  ASSERT_TRUE(chat.setup);
  EXPECT_EQ(chat.setup->providerName, "p");
  EXPECT_EQ(chat.setup->configPath, config::userConfigPath());
  // Nothing has written to the file since the overlay opened, so hashing it again must give the
  // recorded revision.
  EXPECT_EQ(chat.setup->revision, config::fileContentRevision(config::userConfigPath()));
  EXPECT_TRUE(chat.hideComposer());
}

TEST_F(SetupTest, KeyIsShownAsBulletsOnly) {
  chat.beginConnectionKeyEdit("p");
  ASSERT_TRUE(chat.setup);
  EXPECT_NE(Overlay().find("Enter credential"), std::string::npos);
  Type("sk-test-123");
  const std::string shown = Overlay();
  EXPECT_NE(shown.find("Configure p"), std::string::npos);
  EXPECT_NE(shown.find("  API Key"), std::string::npos);
  std::string bullets;
  // "sk-test-123" has 11 characters. The search for 11 bullets and the failed search for 12
  // together prove the exact count.
  for (int i = 0; i < 11; ++i) bullets += "\xe2\x80\xa2";
  EXPECT_NE(shown.find(bullets), std::string::npos) << shown;
  EXPECT_EQ(shown.find(bullets + "\xe2\x80\xa2"), std::string::npos);
  EXPECT_EQ(shown.find("sk-test"), std::string::npos);
  EXPECT_NE(shown.find("Ctrl+T test \xc2\xb7 Enter save \xc2\xb7 Esc cancel"), std::string::npos);
  // A multi-byte character goes whole.
  chat.Update(tui::KeyMsg{"\xc3\xa9", "\xc3\xa9"});
  // The event added two bytes as one character. Backspace must take both, or half a character
  // would stay in the key.
  EXPECT_EQ(chat.setup->key, "sk-test-123\xc3\xa9");
  chat.Update(Key("backspace"));
  EXPECT_EQ(chat.setup->key, "sk-test-123");
  // A paste with a line break is ignored whole; another one is appended.
  chat.applyComposerPasteCount("abc\n", true, 1);
  EXPECT_EQ(chat.setup->key, "sk-test-123");

  // A narrow box cuts the bullets.
  chat.setup->key = std::string(30, 'k');
  // Width 15 is below 20, so the field is 12 columns: 30 bullets become 11 and an ellipsis, and
  // the placeholder is cut to "Enter crede" and an ellipsis.
  chat.width = 15;
  std::string cut;
  for (int i = 0; i < 11; ++i) cut += "\xe2\x80\xa2";
  EXPECT_NE(Overlay().find(cut + "\xe2\x80\xa6"), std::string::npos) << Overlay();
  chat.setup->key.clear();
  EXPECT_NE(Overlay().find("Enter crede\xe2\x80\xa6"), std::string::npos) << Overlay();
}

TEST_F(SetupTest, TestResultsCountOnlyWhileCurrent) {
  std::atomic<int> probes = 0;
  std::string seen_key;
  // The probe stands in for the network. It notes the key it was given, which shows which of the
  // two tests ran last.
  chat.probeConnection = [&](const Context&, std::string_view key, const config::ProviderEntry& e) -> Error {
    ++probes;
    seen_key = std::string(key);
    EXPECT_EQ(e.name, "p");
    return Error();
  };
  chat.beginConnectionKeyEdit("p");
  chat.Update(Key("ctrl+t"));
  EXPECT_EQ(LastNotice(chat), Notice("setup: enter an API key before testing"));
  Type("sk-a");
  tui::Cmd first = chat.Update(Key("ctrl+t"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(chat.setup->testing);
  EXPECT_NE(Overlay().find("Testing connection\xe2\x80\xa6 \xc2\xb7 Esc cancel"), std::string::npos);
  // A second Ctrl+T during the test does nothing.
  EXPECT_FALSE(chat.Update(Key("ctrl+t")));
  // Typing cancels the test: its late result shows nothing.
  const size_t blocks = chat.transcript.size();
  Type("b");
  EXPECT_FALSE(chat.setup->testing);
  // The first command still runs its probe with "sk-a", but its message carries an outdated
  // version. The unchanged transcript length shows that it was dropped without a notice.
  Deliver(first);
  EXPECT_EQ(chat.transcript.size(), blocks);
  tui::Cmd second = chat.Update(Key("ctrl+t"));
  Deliver(second);
  // Each command holds the key as it was when Ctrl+T was pressed, so the second one sees the added
  // "b".
  EXPECT_EQ(seen_key, "sk-ab");
  EXPECT_EQ(LastNotice(chat), Notice("Connection test succeeded. The credential has not been saved yet."));
  EXPECT_FALSE(chat.setup->testing);
  EXPECT_EQ(ConfigText(), kConfig);  // a test saves nothing

  // A failure that echoes the key shows it masked.
  chat.probeConnection = [](const Context&, std::string_view key, const config::ProviderEntry&) {
    return Error::New("401: bad key " + std::string(key));
  };
  // Ctrl+T registers "sk-ab" with the secret mask before the probe can echo it, so the notice
  // keeps the error's wording but not the key.
  Deliver(chat.Update(Key("ctrl+t")));
  EXPECT_EQ(LastNotice(chat).find("sk-ab"), std::string::npos) << LastNotice(chat);
  EXPECT_NE(LastNotice(chat).find("connection test: 401: bad key "), std::string::npos);
}

TEST_F(SetupTest, EnterSavesTheKeyAndRebuilds) {
  config::SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
  chat.beginConnectionKeyEdit("p");
  // Blanks are no key.
  Type("   ");
  chat.Update(Key("enter"));
  EXPECT_EQ(LastNotice(chat), Notice("setup: enter an API key"));
  EXPECT_FALSE(chat.setup->saving);
  // Empties the record directly, so that the three blanks do not end up in front of the key typed
  // next.
  chat.setup->key.clear();
  Type("sk-test-123");
  tui::Cmd save = chat.Update(Key("enter"));
  ASSERT_TRUE(save);
  // The flag is set when Enter is handled, before the command runs, and this is what makes the
  // overlay ignore the keys sent below.
  EXPECT_TRUE(chat.setup->saving);
  EXPECT_NE(Overlay().find("Saving\xe2\x80\xa6"), std::string::npos);
  // Keys are ignored while saving, Esc included.
  chat.Update(Key("esc"));
  Type("x");
  ASSERT_TRUE(chat.setup);
  EXPECT_EQ(chat.setup->key, "sk-test-123");
  Deliver(save);
  EXPECT_FALSE(chat.setup);
  // The session here cannot rebuild, so saving leaves two notices: the one about the saved
  // credential, then the refusal of the rebuild. That is why the first is looked up one entry
  // before the last.
  EXPECT_EQ(LastNotice(chat), Notice("runtime refresh is unavailable in this session"));
  EXPECT_EQ(termtext::Strip(chat.transcript[chat.transcript.size() - 2]),
            Notice("Credential saved for p. Applying it to this session\xe2\x80\xa6"));
  const std::string saved = ConfigText();
  // The comment line of the original file must survive: the save edits the file rather than
  // writing it anew.
  EXPECT_NE(saved.find("# connections\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-test-123"), std::string::npos);
  const size_t at = saved.find("TARNWICK_CONNECTION_");
  ASSERT_NE(at, std::string::npos) << saved;
  // The configuration holds only the name of a slot, the prefix and 36 more characters, and the
  // key itself is found under that name in the credentials file. The fixed length cuts the name
  // out of the text around it.
  const std::string slot = saved.substr(at, std::string("TARNWICK_CONNECTION_").size() + 32 + 4);
  EXPECT_EQ(config::envFileValue(config::UserCredentialsPath(), slot), "sk-test-123");
}

// A prompt refused for the connection's key waits outside the composer
// while the setup is open; dismissed, the setup leaves the composer empty
// (Up recalls the prompt); with no setup to open, the prompt goes back.
TEST_F(SetupTest, ARefusedPromptWaitsForTheSetup) {
  // From here on the session reports that p has no key, so a submit is turned into a setup instead
  // of a turn.
  session->SetAuthentication({"missing_credential", "p"});
  const std::string refused =
      Notice("p is missing its API key; use /setup here, or exit and run `tarnwick setup` in your shell");
  chat.input.SetValue("hello");
  EXPECT_FALSE(chat.submitComposer());
  EXPECT_TRUE(session->sent().empty());
  EXPECT_EQ(chat.state, chatTUI::stateIdle);
  EXPECT_EQ(chat.input.Value(), "");
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "setup-provider");
  ASSERT_TRUE(chat.heldForCredential);
  EXPECT_EQ(chat.heldForCredential->restore, "hello");
  ASSERT_GE(chat.transcript.size(), 2u);
  // The order matters to the reader: first why the prompt was refused, then, once the picker is
  // open, that it is kept.
  EXPECT_EQ(termtext::Strip(chat.transcript[chat.transcript.size() - 2]), refused);
  EXPECT_EQ(LastNotice(chat), Notice("the prompt is kept and sent once a key is saved"));
  // Typing goes to the picker, not after the held prompt.
  Type("zz");
  EXPECT_EQ(chat.input.Value(), "");
  chat.Update(Key("esc"));
  EXPECT_FALSE(chat.quickPick);
  EXPECT_FALSE(chat.heldForCredential);
  EXPECT_EQ(LastNotice(chat), Notice("the prompt was not sent; press Up to bring it back"));
  EXPECT_EQ(chat.input.Value(), "");
  chat.Update(Key("up"));
  EXPECT_EQ(chat.input.Value(), "hello");

  // Held again, the key entered and saved: this session cannot rebuild, so
  // the prompt is let go as well.
  EXPECT_FALSE(chat.submitComposer());
  ASSERT_TRUE(chat.heldForCredential);
  // The picker starts on the active connection p, so Enter alone opens its overlay. The held
  // prompt has to survive the step from picker to overlay.
  chat.Update(Key("enter"));
  ASSERT_TRUE(chat.setup);
  EXPECT_TRUE(chat.heldForCredential);
  Type("sk-test-123");
  // The save succeeds but no rebuild command comes back, so handleConnectionCredentialSaved
  // releases the prompt instead of sending it on a session without the new key.
  Deliver(chat.Update(Key("enter")));
  EXPECT_FALSE(chat.setup);
  EXPECT_FALSE(chat.heldForCredential);
  EXPECT_EQ(LastNotice(chat), Notice("the prompt was not sent; press Up to bring it back"));
  EXPECT_TRUE(session->sent().empty());

  // No setup can open: the notice says why and the prompt is back.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "[[providers]]\nname = \"r\"\nkind = \"openai\"\nbase_url = \"https://r.example\"\n", 0600);
  chat.input.SetValue("again");
  EXPECT_FALSE(chat.submitComposer());
  EXPECT_FALSE(chat.quickPick);
  EXPECT_FALSE(chat.heldForCredential);
  EXPECT_EQ(LastNotice(chat), Notice("setup: no model connections are available"));
  EXPECT_EQ(chat.input.Value(), "again");
}

// A turn the provider answered with a refused key holds its prompt for the
// setup, which opens in place; any other failure opens nothing.
TEST_F(SetupTest, ATurnEndedByARefusedKeyOpensTheSetup) {
  // Ends the running turn as the agent would, with a turn-done event that carries the error.
  auto end = [&](Error err) {
    event::Event done;
    done.kind = event::Kind::kTurnDone;
    done.err = std::move(err);
    chat.Update(agentEventMsg{done});
  };
  chat.input.SetValue("slow down");
  chat.submitComposer();
  ASSERT_EQ(session->sent().size(), 1u);
  // The session reports no authentication problem at this point, so the error alone must not open
  // the setup.
  end(Error::New("status 429"));
  EXPECT_FALSE(chat.quickPick);
  EXPECT_FALSE(chat.heldForCredential);

  chat.input.SetValue("hello");
  chat.submitComposer();
  ASSERT_EQ(session->sent().size(), 2u);
  // Set only after the prompt was sent; set earlier, the submit itself would be refused and no
  // turn would be there to end.
  session->SetAuthentication({"authentication_rejected", "p"});
  end(Error::New("status 401"));
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "setup-provider");
  ASSERT_TRUE(chat.heldForCredential);
  EXPECT_EQ(chat.heldForCredential->restore, "hello");
  EXPECT_EQ(chat.input.Value(), "");
  EXPECT_EQ(LastNotice(chat), Notice("the prompt is kept and sent once a key is saved"));
}

TEST(SetupRequestID, CliAndHex) {
  Result<std::string> a = newConnectionSetupRequestID();
  Result<std::string> b = newConnectionSetupRequestID();
  ASSERT_TRUE(a.ok() && b.ok());
  // 16 random bytes make 32 hex digits after the four characters of "cli-". The digit check starts
  // at 4 because the prefix holds letters outside a to f.
  EXPECT_EQ(a->size(), 4u + 32u);
  EXPECT_EQ(a->rfind("cli-", 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(*a, *b);
}

// ---- the model settings check

TEST_F(SetupTest, SettingsCheckHoldsTheDraft) {
  // The two equal revisions stand for settings that have not changed. Since the session tracks
  // settings, the submit returns a check command instead of starting the turn.
  session->SetModelSettings(true, {"rev-1", "rev-1", Error()});
  chat.input.SetValue("first");
  tui::Cmd check = chat.submitComposer();
  ASSERT_TRUE(check);
  EXPECT_TRUE(chat.turnSettingsIntent);
  // The draft stays in the composer until the check answers, so nothing is lost if the turn cannot
  // start.
  EXPECT_EQ(chat.input.Value(), "first");
  EXPECT_TRUE(session->sent().empty());
  // A second Enter while the check runs is refused, the draft kept.
  chat.input.SetValue("second");
  EXPECT_FALSE(chat.submitComposer());
  EXPECT_EQ(LastNotice(chat), Notice("model settings are being applied; your draft has been preserved"));
  EXPECT_EQ(chat.input.Value(), "second");
  // Every later Enter of the same wait (each line of text typed ahead)
  // keeps its draft without saying it again.
  const size_t said = chat.transcript.size();
  for (const char* more : {"second\nthird", "second\nthird\nfourth"}) {
    chat.input.SetValue(more);
    EXPECT_FALSE(chat.submitComposer());
    EXPECT_EQ(chat.input.Value(), more);
  }
  EXPECT_EQ(chat.transcript.size(), said);
  chat.input.SetValue("second");
  // Unchanged settings: the waiting turn starts; the composer keeps what
  // the user typed meanwhile.
  Deliver(check);
  ASSERT_EQ(session->sent().size(), 1u);
  // The turn is sent from the intent stored at the first Enter, not from the composer, which holds
  // "second" by now.
  EXPECT_EQ(session->sent()[0].raw, "first");
  EXPECT_EQ(chat.input.Value(), "second");
  EXPECT_FALSE(chat.turnSettingsIntent);
}

TEST_F(SetupTest, ChangedSettingsWaitForABusyRuntime) {
  // The revisions differ, so the settings would have to be applied before the turn can start.
  session->SetModelSettings(true, {"rev-1", "rev-2", Error()});
  session->SetRunning(false);
  chat.input.SetValue("go");
  tui::Cmd check = chat.submitComposer();
  ASSERT_TRUE(check);
  // An open chooser is enough to count as unfinished work, even though the session itself is not
  // running. It is opened after the submit, so it is the check's result that meets it.
  chat.chooser = askChooser{};
  Deliver(check);
  EXPECT_EQ(LastNotice(chat),
            Notice("saved model settings are waiting for runtime-dependent work; your draft has been preserved"));
  EXPECT_TRUE(session->sent().empty());
  EXPECT_EQ(chat.input.Value(), "go");

  // The settings cannot be read at all: the error is shown and the turn is not started on settings
  // that may be out of date.
  session->SetModelSettings(true, {"", "", Error::New("config: broken")});
  chat.chooser.reset();
  chat.input.SetValue("again");
  Deliver(chat.submitComposer());
  EXPECT_EQ(LastNotice(chat), Notice("model settings: config: broken"));
  EXPECT_TRUE(session->sent().empty());
}

TEST_F(SetupTest, UntrackedSettingsStartAtOnce) {
  chat.input.SetValue("now");
  chat.submitComposer();
  ASSERT_EQ(session->sent().size(), 1u);
  // SetModelSettings was not called, so the session does not track settings: the turn starts
  // without a check command and without a single read of them.
  EXPECT_EQ(session->modelSettingsReads(), 0);
}

// ---- /effort, /language, /currency, /context, /remember, hooks

TEST_F(SetupTest, EffortShowsAndIsRefusedDuringATurn) {
  chat.input.SetValue("/effort");
  chat.submitComposer();
  // The options come from supported_efforts in kConfig, with auto added in front. q declares none,
  // which is why the same command is refused for it below.
  EXPECT_EQ(LastNotice(chat), Notice("effort for p: auto (default: low; options: auto|low|medium|high)"));
  chat.input.SetValue("/effort a b");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("usage: /effort auto|low|medium|high"));
  chat.modelRef = "q/claude";
  chat.input.SetValue("/effort high");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("effort is not configurable for q"));
  chat.modelRef = "p/m";
  chat.input.SetValue("/effort high");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("model switching is unavailable in this session"));
  int builds = 0;
  // The builder checks what the switch asks for and then fails, so the path can be followed to its
  // end without a real runtime.
  chat.buildController =
      [&](const controllerBuildSpec& spec,
          const std::shared_ptr<control::Controller>&) -> Result<std::shared_ptr<control::Controller>> {
    ++builds;
    EXPECT_EQ(spec.EffortOverride, std::optional<std::string>("high"));
    EXPECT_EQ(spec.SystemPromptPolicy, 1);
    return Error::New("no runtime here");
  };
  // A busy session is refused before anything is written, as the unchanged file shows. Saving
  // first would leave an effort on disk that the session does not use.
  session->SetRunning(true);
  chat.input.SetValue("/effort high");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("finish or cancel active work and stop background jobs before changing effort"));
  EXPECT_EQ(ConfigText(), kConfig);
  session->SetRunning(false);
  chat.input.SetValue("/effort high");
  tui::Cmd sw = chat.submitComposer();
  // The effort is saved and confirmed while the switch is still pending. The builder runs only
  // when the command is delivered, and its failure is reported separately.
  EXPECT_EQ(LastNotice(chat), Notice("effort for p set to high"));
  ASSERT_TRUE(Saved() && Saved()->Provider("p"));
  EXPECT_EQ(Saved()->Provider("p")->effort, "high");
  EXPECT_TRUE(chat.modelSwitchPending);
  Deliver(sw);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(LastNotice(chat), Notice("model: no runtime here"));
}

// A connection the user's file does not declare is copied there for its
// effort; a copy that would carry credentials (a key-like header) is
// confirmed first, and declining writes nothing.
TEST_F(SetupTest, EffortCopyOfAConnectionWithCredentialsIsConfirmed) {
  tw::testing::TempDir project;
  const std::string project_file = project.Join("tarnwick.toml");
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the file is loaded.
    std::ofstream(project_file) << "[[providers]]\nname = \"proj\"\nkind = \"openai\"\nbase_url = "
                                   "\"https://proj.example/v1\"\nmodels = [\"pm\"]\n"
                                   "supported_efforts = [\"low\", \"high\"]\n"
                                   "headers = { \"X-Api-Key\" = \"secret-header-value\" }\n";
  }
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(project.path().c_str()), 0);
  // Changes the working directory back however the test ends, a failed assertion included. Being
  // declared after project, it is destroyed first, so the process has left the directory before
  // that is removed.
  struct back {
    const char* dir;
    ~back() { (void)::chdir(dir); }
  } restore{old_cwd};
  // The project's connection runs once approved, as `tarnwick trust` does.
  {
    Result<std::unique_ptr<config::Config>> loaded = config::LoadForRoot(project.path());
    ASSERT_TRUE(loaded.ok());
    config::ProjectProgramStore store(config::TarnwickHomeDir());
    // Approve returns an error value, so false means that the approval was stored.
    ASSERT_FALSE(store.Approve(project.path(), (*loaded)->PendingProjectPrograms()));
  }
  session->SetWorkspaceRoot(project.path());
  chat.modelRef = "proj/pm";
  int builds = 0;
  chat.buildController =
      [&](const controllerBuildSpec&,
          const std::shared_ptr<control::Controller>&) -> Result<std::shared_ptr<control::Controller>> {
    ++builds;
    return Error::New("no runtime here");
  };
  chat.input.SetValue("/effort high");
  chat.submitComposer();
  ASSERT_TRUE(chat.quickPick) << LastNotice(chat);
  EXPECT_EQ(chat.quickPick->kind, "effort-copy");
  // The question names the header and the file it comes from, enough to decide on, but must not
  // show the header's value.
  EXPECT_NE(chat.quickPick->title.find("header X-Api-Key"), std::string::npos) << chat.quickPick->title;
  EXPECT_NE(chat.quickPick->title.find(project_file), std::string::npos) << chat.quickPick->title;
  EXPECT_EQ(chat.quickPick->title.find("secret-header-value"), std::string::npos);
  // Declined (Esc): nothing written, nothing rebuilt.
  chat.Update(Key("esc"));
  EXPECT_FALSE(chat.quickPick);
  EXPECT_EQ(LastNotice(chat), Notice("effort: not saved"));
  EXPECT_EQ(ConfigText(), kConfig);
  EXPECT_FALSE(chat.modelSwitchPending);
  // Confirmed: the entry is copied with its effort.
  chat.input.SetValue("/effort high");
  chat.submitComposer();
  ASSERT_TRUE(chat.quickPick);
  chat.Update(Key("up"));
  tui::Cmd sw = chat.Update(Key("enter"));
  ASSERT_TRUE(Saved() && Saved()->Provider("proj"));
  EXPECT_EQ(Saved()->Provider("proj")->effort, "high");
  EXPECT_EQ(LastNotice(chat), Notice("effort for proj set to high"));
  Deliver(sw);
  // One build in all: the declined attempt started none, and the confirmed one ran when its
  // command was delivered.
  EXPECT_EQ(builds, 1);
}

TEST_F(SetupTest, LanguageAndCurrency) {
  config::SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
  chat.ctrl = nullptr;  // no session yet: saved and confirmed, nothing rebuilt
  chat.input.SetValue("/language cn");
  chat.submitComposer();
  ASSERT_TRUE(Saved());
  // "cn" is accepted as another name for Chinese and is stored as "zh".
  EXPECT_EQ(Saved()->language, "zh");
  // The confirmation is already in the new language, so the switch has to happen before the notice
  // is made.
  EXPECT_EQ(LastNotice(chat), Notice(Sprintf(i18n::Chinese().LanguageChangedFmt, "zh", "zh")));
  EXPECT_EQ(i18n::CurrentLanguage(), "zh");
  chat.input.SetValue("/language klingon");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("usage: /language auto|en|zh"));
  chat.input.SetValue("/language en");
  chat.submitComposer();
  EXPECT_EQ(i18n::CurrentLanguage(), "en");

  chat.input.SetValue("/currency cny");
  chat.submitComposer();
  // The argument may be in lower case; it is shown and stored as "CNY".
  EXPECT_EQ(LastNotice(chat), Notice("fee display currency set to CNY (resolved: CNY)"));
  ASSERT_TRUE(Saved());
  EXPECT_EQ(Saved()->billing.display_currency, "CNY");
  chat.input.SetValue("/currency eur");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("pricing currency \"eur\": must be auto|CNY|USD"));
  chat.input.SetValue("/currency");
  chat.submitComposer();
  // The bullet marks the currency in force, still CNY because the refused "eur" changed nothing.
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find("  auto (CNY)\n\xe2\x80\xa2 CNY\n  USD"), std::string::npos)
      << termtext::Strip(chat.transcript.back());
  chat.input.SetValue("/currency auto");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("fee display currency set to auto (resolved: )"));
}

TEST_F(SetupTest, ContextAndRemember) {
  session->SetContextReport("context: 10% used", "window 1000");
  chat.input.SetValue("/context");
  chat.submitComposer();
  // The two parts of the report, summary and detail, are shown together with a line break between
  // them.
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), "context: 10% used\nwindow 1000");
  // Only blanks follow the command, which counts as no text, so nothing is passed to the session.
  chat.input.SetValue("/remember   ");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("nothing to remember"));
  session->SetQuickAddResult(std::string("/mem/project.md"));
  chat.input.SetValue("/remember use tabs");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("remembered \xe2\x86\x92 /mem/project.md"));
  // The words after the command arrive as one text, spaces kept, under the project scope.
  EXPECT_EQ(session->calls().back(), "QuickAdd(project,use tabs)");
  session->SetQuickAddResult(Error::New("disk full"));
  chat.input.SetValue("/remember x");
  chat.submitComposer();
  EXPECT_EQ(LastNotice(chat), Notice("memory: disk full"));
}

TEST(RenderHooks, LinesAndFooter) {
  // The three hooks cover the cases of the match column: a SessionStart hook without a match shows
  // "-", a PreToolUse hook without one shows "*", and a given match such as "Bash" is shown as it
  // is.
  std::vector<hook::ResolvedHook> hooks(3);
  hooks[0].event = "SessionStart";
  hooks[0].scope = "global";
  hooks[0].command = "echo hi";
  hooks[1].event = "PreToolUse";
  hooks[1].scope = "project";
  hooks[1].command = "check";
  hooks[2].event = "PostToolUse";
  hooks[2].scope = "project";
  hooks[2].match = "Bash";
  hooks[2].command = "log";
  const std::vector<std::string> lines = Split(termtext::Strip(renderHooks(0, hooks)), "\n");
  // Six lines are the heading, one for each of the three hooks, a blank line and the footer. With
  // no hooks the same layout leaves three, as checked at the end.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "hooks (3 active)");
  EXPECT_EQ(lines[1], "  SessionStart     global   -        echo hi");
  EXPECT_EQ(lines[2], "  PreToolUse       project  *        check");
  EXPECT_EQ(lines[3], "  PostToolUse      project  Bash     log");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "  config: project .tarnwick/settings.json + global <Tarnwick home>/settings.json");
  const std::vector<std::string> none = Split(termtext::Strip(renderHooks(80, {})), "\n");
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], "hooks (0 active)");
}

}  // namespace
}  // namespace tw::cli::chat
