#include <gtest/gtest.h>

#include "cli/chat/chat.h"

namespace tw::cli::chat {
namespace {

// What the chat takes while its runtime is built: editing the prompt with
// keys that mean only that, never a key that needs the runtime or acts on
// an empty prompt.
TEST(ChatTypeAhead, OnlyPlainEditingOfThePromptIsTakenBeforeTheLoopRuns) {
  struct row {
    const char* prompt;
    const char* key;
    bool taken;
  };
  const row rows[] = {
      {"", "a", true},          {"", "Z", true},
      {"", "7", true},          {"hi", "q", true},
      {"hi", "space", true},    {"hi", ".", true},
      {"hi", ",", true},        {"hi", "backspace", true},
      {"hi", "ctrl+u", true},   {"hi", "ctrl+w", true},
      {"", "space", false},     {"", ".", false},
      {"", "/", false},         {"hi", "/", false},
      {"", "@", false},         {"hi", "@", false},
      {"", "!", false},         {"", "?", false},
      {"", "backspace", false}, {"", "ctrl+u", false},
      {"hi", "enter", false},   {"", "esc", false},
      {"hi", "esc", false},     {"", "ctrl+c", false},
      {"", "ctrl+d", false},    {"hi", "shift+tab", false},
      {"hi", "tab", false},     {"hi", "up", false},
      {"hi", "pgup", false},    {"hi", "ctrl+v", false},
      {"hi", "alt+a", false},   {"hi", "\xc3\xa9", false},
  };
  chatTUI chat;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("prompt [") + r.prompt + "] key " + r.key);
    chat.input.SetValue(r.prompt);
    EXPECT_EQ(chat.typedBeforeStart(tui::ParseKey(r.key)), r.taken);
  }
  chat.input.SetValue("hi");
  EXPECT_TRUE(chat.typedBeforeStart(tui::ModeReportMsg{2026, 2}));
  EXPECT_TRUE(chat.typedBeforeStart(tui::KeyboardFlagsMsg{0}));
  EXPECT_TRUE(chat.typedBeforeStart(tui::OscReplyMsg{11, "rgb:0000/0000/0000"}));
  EXPECT_FALSE(chat.typedBeforeStart(tui::WindowSizeMsg{80, 24}));
  EXPECT_FALSE(chat.typedBeforeStart(tui::PasteMsg{"pasted"}));
  EXPECT_FALSE(chat.typedBeforeStart(tui::FocusMsg{true}));
  chat.state = chatTUI::stateRunning;
  EXPECT_FALSE(chat.typedBeforeStart(tui::ParseKey("a")));
}

// Typed before the loop runs, the prompt then holds exactly what a chat
// whose loop ran would hold for the same keys.
TEST(ChatTypeAhead, KeysTakenEarlyEditThePromptAsTheLoopWould) {
  const char* keys[] = {"h", "e", "l", "l", "o", "space", "w", "o", "x", "backspace", "r", "l", "d", "ctrl+w", "t"};
  chatTUI early, running;
  running.Update(tui::WindowSizeMsg{80, 24});
  for (const char* k : keys) {
    const tui::Msg m = tui::ParseKey(k);
    ASSERT_TRUE(early.typedBeforeStart(m)) << k;
    early.Update(m);
    running.Update(m);
  }
  EXPECT_EQ(early.input.Value(), "hello t");
  EXPECT_EQ(early.input.Value(), running.input.Value());
}

}  // namespace
}  // namespace tw::cli::chat
