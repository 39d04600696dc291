// "/model" and "/provider" over a real user configuration: the refusals,
// the default model saved with the file's comments kept, the rebuild handed
// to the loop once, and the pickers.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "config/paths.h"
#include "provider/provider.h"
#include "termtext/termtext.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Returns every transcript block, not just notices, with the styling stripped so that tests can
// compare plain text.
std::vector<std::string> Notices(const chatTUI& chat) {
  std::vector<std::string> out;
  for (const std::string& b : chat.transcript) out.push_back(termtext::Strip(b));
  return out;
}

// Read again from disk, so the checks see what was really saved.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One provider has two models and the other a single one, which reaches both the picker and the
// direct path of switchToProvider.
class ModelSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any command reads it.
    std::ofstream(config::UserConfigPath())
        << "# keep me\n"
           "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "models = [\"m1\", \"m2\"]\n"
           "[[providers]]\nname = \"solo\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "models = [\"only\"]\n";
    chat.Update(tui::WindowSizeMsg{100, 30});
    chat.modelRef = "p/m1";
  }
  // Calls submitComposer directly and not through Update, so the rebuild command comes back to the
  // test, which decides when to run it.
  tui::Cmd Submit(std::string_view text) {
    chat.input.SetValue(text);
    return chat.submitComposer();
  }
  // Declared before chat, so it is constructed first and destroyed last.
  testing::TempHome home;
  chatTUI chat;
};

TEST_F(ModelSwitch, RefusalsAndTheScheduledRebuild) {
  // No builder is set yet, which is the first refusal after the argument check.
  Submit("/model p/m2");
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 model switching is unavailable in this session");
  int builds = 0;
  // The builder fails on purpose: the test needs the spec it receives and the state left behind by
  // a failed rebuild.
  chat.buildController =
      [&](const controllerBuildSpec& spec,
          const std::shared_ptr<control::Controller>&) -> Result<std::shared_ptr<control::Controller>> {
    ++builds;
    EXPECT_EQ(spec.ModelRef, "p/m2");
    EXPECT_EQ(spec.SystemPromptPolicy, 1);
    return Error::New("no provider here");
  };
  Submit("/model p/m1");
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 already on p/m1");
  EXPECT_EQ(ReadFile(config::UserConfigPath()).find("default_model"), std::string::npos);

  // The submit adds three blocks in a fixed order: the echoed command at before, the save notice
  // at before + 1 and the announcement at before + 2.
  const size_t before = chat.transcript.size();
  tui::Cmd rebuild = Submit("/model p/m2");
  ASSERT_TRUE(rebuild);
  EXPECT_TRUE(chat.modelSwitchPending);
  std::vector<std::string> n = Notices(chat);
  ASSERT_GE(n.size(), before + 3);
  EXPECT_EQ(n[before], "  \xe2\x80\xba /model p/m2");
  EXPECT_EQ(n[before + 1], "  \xc2\xb7 model: persisted (ref=p/m2, path=" + config::UserConfigPath() + ")");
  EXPECT_EQ(n[before + 2], "  \xc2\xb7 switching to p/m2\xe2\x80\xa6");
  const std::string saved = ReadFile(config::UserConfigPath());
  EXPECT_NE(saved.find("# keep me"), std::string::npos) << saved;
  EXPECT_NE(saved.find("default_model = \"p/m2\""), std::string::npos) << saved;

  // A second switch while the first is pending schedules nothing.
  chat.runModelSubcommand("/model p/m1");
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 wait for the current runtime switch to finish");

  // Running the command calls the builder, and its message passed to Update ends the pending
  // state. The failure leaves modelRef on p/m1.
  chat.Update(rebuild(Background()));
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(chat.modelSwitchPending);
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 model: no provider here");
  EXPECT_EQ(chat.modelRef, "p/m1");

  // An unknown reference is refused by the save; the switch still runs.
  ASSERT_TRUE(Submit("/model p/nope"));
  n = Notices(chat);
  // The last block is the switching announcement, so the refused save is the one before it.
  EXPECT_TRUE(HasPrefix(n[n.size() - 2], "  \xc2\xb7 model: persist refused: ")) << n[n.size() - 2];
  EXPECT_NE(n[n.size() - 2].find("(ref=p/nope)"), std::string::npos) << n[n.size() - 2];
}

TEST(ModelSwitchCommands, AreInThisBuild) {
  for (const char* c : {"/model", "/provider", "/mcp"}) EXPECT_TRUE(builtinSlashAvailable(c)) << c;
}

TEST_F(ModelSwitch, PickersAndProviders) {
  Submit("/model");
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "model");
  EXPECT_EQ(chat.quickPick->title, "Select model");
  // Two models of p and one of solo; the first, p/m1, is the current one.
  ASSERT_EQ(chat.quickPick->items.size(), 3u);
  EXPECT_EQ(chat.quickPick->items[0].Status, "active");
  EXPECT_EQ(chat.quickPick->items[2].Description, "Provider: solo");
  tui::KeyMsg esc;
  esc.key = "esc";
  chat.Update(tui::Msg(esc));
  EXPECT_FALSE(chat.quickPick);

  Submit("/provider");
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "provider");
  EXPECT_EQ(chat.quickPick->items[0].Description, "openai \xc2\xb7 2 model(s)");
  // Cleared by hand so that the next check can only pass on a newly opened picker.
  chat.quickPick.reset();

  Submit("/provider p");
  ASSERT_TRUE(chat.quickPick);
  EXPECT_EQ(chat.quickPick->kind, "provider-model");
  EXPECT_EQ(chat.quickPick->title, "Select a model from p");
  EXPECT_EQ(chat.quickPick->selected, 0);
  EXPECT_EQ(chat.quickPick->items[1].ID, "p/m2");
  chat.quickPick.reset();

  Submit("/provider nope");
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 unknown provider \"nope\"");
  // Set directly, without a switch, so that the single-model path finds its model already in use.
  chat.modelRef = "solo/only";
  Submit("/provider solo");
  EXPECT_EQ(Notices(chat).back(), "  \xc2\xb7 already using provider solo");

  std::vector<provider::Descriptor> catalog(2);
  catalog[0].ref = "plugin/acme/big";
  catalog[1].ref = "p/m1";
  EXPECT_EQ(mergeExtensionModelRefs({"p/m1", "p/m1"}, {}), (std::vector<std::string>{"p/m1", "p/m1"}));
  // Once the catalog is not empty the repeated p/m1 collapses into one, and the catalog's own p/m1
  // adds nothing.
  EXPECT_EQ(mergeExtensionModelRefs({"p/m1", "p/m1"}, catalog), (std::vector<std::string>{"p/m1", "plugin/acme/big"}));
}

}  // namespace
}  // namespace tw::cli::chat
