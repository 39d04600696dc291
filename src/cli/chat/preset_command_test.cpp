// "/preset" on the chat model: the refusals, the session's preset, a
// selection handed to the loop once whose failed rebuild keeps the current
// controller, and the completion of subcommands and preset ids.

#include <gtest/gtest.h>

#include "agentpreset/preset.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "control/agent_presets.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Runs "/preset" on a chat whose missing parts are put in place one at a time, so that each step
// reaches the next refusal in the command's row of guards. A selection then goes through its three
// stages: submitting returns a command, running that command calls the rebuild, and passing its
// message to Update ends the switch. Completion is tested separately, as a plain function over a
// hand-made preset list.
class PresetCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // One recording session serves as both ctrl and turnCtl, so SetRunning makes the chat busy.
    // The sessionController stays null until a test sets it.
    chat.ctrl = session;
    chat.turnCtl = session;
    chat.Update(tui::WindowSizeMsg{100, 30});
    chat.modelRef = "p/m1";
  }
  tui::Cmd Submit(std::string_view text) {
    chat.input.SetValue(text);
    return chat.submitComposer();
  }
  std::string Last() const { return termtext::Strip(chat.transcript.back()); }
  std::string Notice(std::string_view text) const { return "  \xc2\xb7 " + std::string(text); }
  testing::TempHome home;
  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(PresetCommand, UsageAndUnavailable) {
  const i18n::Messages& t = i18n::Current();
  // The form is checked before the controller, so these get the usage line although no controller
  // is set.
  for (std::string_view line :
       {"/preset LIST", "/preset select", "/preset list x", "/preset select a b", "/preset x"}) {
    Submit(line);
    EXPECT_EQ(Last(), Notice(t.PresetUsage)) << line;
  }
  // These are well formed, so they get as far as the missing controller.
  for (std::string_view line : {"/preset", "/preset current", "/preset list", "/preset select reviewer"}) {
    Submit(line);
    EXPECT_EQ(Last(), Notice(t.PresetUnavailable)) << line;
  }
}

TEST_F(PresetCommand, CurrentListAndSelection) {
  const i18n::Messages& t = i18n::Current();
  auto current = std::make_shared<control::Controller>(nullptr);
  chat.sessionController = current;
  Submit("/preset");
  EXPECT_TRUE(HasPrefix(Last(), Notice("default * [builtin] \xe2\x80\x94 "))) << Last();
  Submit("/preset current");
  EXPECT_EQ(Last(), Notice("agent preset: default"));
  const size_t before = chat.transcript.size();
  Submit("/preset list");
  // Two new entries are the echoed line and one preset, so there are no problem lines and no lock
  // notice.
  ASSERT_EQ(chat.transcript.size(), before + 2);
  EXPECT_TRUE(HasPrefix(Last(), Notice("default * [builtin] \xe2\x80\x94 "))) << Last();
  // The current preset, in any letter case, schedules nothing.
  EXPECT_FALSE(Submit("/preset select Default"));
  EXPECT_EQ(Last(), Notice("agent preset: default"));
  // The id differs from the current one, so the command gets as far as the rebuildRuntime that is
  // not set yet.
  EXPECT_FALSE(Submit("/preset select reviewer"));
  EXPECT_EQ(Last(), Notice(t.RuntimeRefreshUnavailable));

  int rebuilds = 0;
  chat.rebuildRuntime = [&](const Context&, const std::shared_ptr<control::Controller>& old,
                            const controllerBuildSpec& spec) -> Result<rebuiltRuntime> {
    ++rebuilds;
    EXPECT_EQ(old, current);
    EXPECT_EQ(spec.ModelRef, "p/m1");
    // The line below types GHOST; the id is normalized before it is put in the spec.
    EXPECT_EQ(spec.AgentPresetOverride, std::optional<std::string>("ghost"));
    return Error::New("agent preset \"ghost\" not found");
  };
  session->SetRunning(true);
  EXPECT_FALSE(Submit("/preset select ghost"));
  EXPECT_EQ(Last(), Notice(t.RuntimeRefreshBusy));
  session->SetRunning(false);
  // (Enter does nothing while a switch is outstanding: the dispatcher is
  // asked directly.)
  chat.modelSwitchPending = true;
  // The outer optional says that the line was taken as a command; the tui::Cmd inside it is empty
  // because nothing was scheduled.
  EXPECT_FALSE(*chat.runSlashCommand("/preset select ghost"));
  EXPECT_EQ(Last(), Notice(t.RuntimeSwitchPending));
  chat.modelSwitchPending = false;

  tui::Cmd rebuild = Submit("/preset select GHOST");
  ASSERT_TRUE(rebuild);
  EXPECT_TRUE(chat.modelSwitchPending);
  // Submitting must not rebuild by itself: the count rises only once the returned command is run.
  EXPECT_EQ(rebuilds, 0);
  // A second selection waits for the first.
  EXPECT_FALSE(*chat.runSlashCommand("/preset select other"));
  EXPECT_EQ(Last(), Notice(t.RuntimeSwitchPending));
  tui::Msg msg = rebuild(Background());
  EXPECT_EQ(rebuilds, 1);
  // The failure message must clear the pending flag too, or no later selection could be made.
  chat.Update(msg);
  EXPECT_FALSE(chat.modelSwitchPending);
  EXPECT_EQ(Last(), Notice("preset: agent preset \"ghost\" not found"));
  EXPECT_EQ(chat.sessionController, current);
}

TEST(PresetCompletion, SubcommandsAndIds) {
  control::AgentPresetList list;
  list.presets.resize(2);
  list.presets[0].id = "default";
  list.presets[0].description = "the standard agent";
  list.presets[1].id = "reviewer";
  list.presets[1].description = "reviews changes";
  // Returns a copy of the list as it is at the time of the call, so setting locked further down
  // takes effect.
  auto source = [&]() -> Result<control::AgentPresetList> { return list; };
  // Flattens each item to label=insert|hint, so one string comparison covers the order and the
  // fields.
  auto labels = [](const presetArgResult& r) {
    std::vector<std::string> out;
    for (const compItem& it : r.items) out.push_back(it.label + "=" + it.insert + "|" + it.hint);
    return Join(out, ",");
  };
  const std::string hint = i18n::Current().CmdPreset;
  // With no blank after it, the command word itself is still being typed, so there are no
  // arguments to complete.
  EXPECT_FALSE(presetArgItems("/preset", source).handled);
  EXPECT_FALSE(presetArgItems("/model s", source).handled);
  presetArgResult r = presetArgItems("/preset S", source);
  ASSERT_TRUE(r.handled);
  // The blank is at offset 7, so the word being completed starts at 8.
  EXPECT_EQ(r.start, 8);
  EXPECT_EQ(labels(r), "select=select |" + hint);
  // Accepting "select " leaves a preset id to complete, so the item asks to descend.
  EXPECT_TRUE(r.items[0].descend);
  EXPECT_EQ(presetArgItems("/preset ", source).items.size(), 3u);
  r = presetArgItems("/preset select ", source);
  EXPECT_EQ(r.start, 15);
  EXPECT_EQ(labels(r), "default=default|the standard agent,reviewer=reviewer|reviews changes");
  EXPECT_EQ(labels(presetArgItems("/preset select re", source)), "reviewer=reviewer|reviews changes");
  EXPECT_TRUE(presetArgItems("/preset list ", source).items.empty());
  // A null source is allowed and gives no ids.
  EXPECT_TRUE(presetArgItems("/preset select ", nullptr).items.empty());
  list.locked = true;
  r = presetArgItems("/preset select ", source);
  // A locked list still counts as handled; it just offers nothing.
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.items.empty());
}

}  // namespace
}  // namespace tw::cli::chat
