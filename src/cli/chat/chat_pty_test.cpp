// The chat's composer on a real pseudo-terminal: completion, a large
// bracketed paste, sending, and copying without a clipboard helper.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/chat/chat.h"
#include "testing/recording_session.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;

// PATH set to one folder for the life of the object.
struct PathFor {
  explicit PathFor(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old = p;
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathFor() { setenv("PATH", old.c_str(), 1); }
  std::string old;
};

TEST(ChatTerminal, CompletionPasteAndSend) {
  chatTUI chat;
  auto session = std::make_shared<testing::RecordingSession>();
  chat.ctrl = session;
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;

  ASSERT_FALSE(t.Type("/mo"));
  ASSERT_TRUE(t.WaitText("switch model"));
  ASSERT_FALSE(t.Key("tab"));
  ASSERT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) { return s.FindRow("› /model") >= 0; }));
  ASSERT_FALSE(t.Key("ctrl+u"));
  ASSERT_TRUE(t.WaitIdle());

  // A megabyte in one bracketed paste folds into one label at once.
  std::string big;
  int lines = 0;
  while (big.size() < (1u << 20)) {
    big += "line " + std::to_string(lines++) + " of the pasted log\n";
  }
  big.pop_back();
  ASSERT_FALSE(t.Paste(big));
  const std::string label = "[Pasted text #1 · " + std::to_string(lines) + " lines]";
  ASSERT_TRUE(t.WaitText(label));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitIdle());
  ASSERT_TRUE(t.WaitText("› " + label));
  std::vector<testing::RecordingSession::Sent> sent = session->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw, label + " ");
  EXPECT_EQ(sent[0].message, label + "\n\n--- Begin " + label + " ---\n" + big + "\n--- End " + label + " --- ");
  EXPECT_FALSE(t.Quit());
}

// Without any clipboard helper a copied selection goes to the terminal's
// clipboard through OSC 52.
TEST(ChatTerminal, CopyFallsBackToTheTerminalClipboard) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) unsetenv(name);
  // The environment changes only while no other thread of the test runs.
  fs::path empty = fs::path(::testing::TempDir()) / ("tw-no-tools-" + std::to_string(getpid()));
  fs::create_directories(empty);
  PathFor guard(empty.string());
  chatTUI chat;
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_FALSE(t.Type("hello world"));
  ASSERT_TRUE(t.WaitText("› hello world"));
  const int row = t.Screen().FindRow("› hello world");

  using B = testing::MouseEvent::Button;
  using A = testing::MouseEvent::Action;
  // The text starts after the box's blank column and the prompt.
  EXPECT_EQ(t.Screen().Row(row).rfind(" › hello world", 0), 0u) << t.Screen().Dump();
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, row, 3}));
  ASSERT_FALSE(t.Mouse({A::kMove, B::kLeft, row, 8}));
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, row, 8}));
  ASSERT_TRUE(t.WaitText("native clipboard unavailable — copy sent via OSC 52"));
  ASSERT_TRUE(t.term().WaitFrame([&](const testing::TermScreen&) { return t.term().Clipboard().has_value(); }));
  EXPECT_EQ(*t.term().Clipboard(), "hello");
  // The selection is shown in reverse video.
  EXPECT_TRUE(t.Screen().Cell(row, 3).reverse);
  EXPECT_FALSE(t.Screen().Cell(row, 9).reverse);
  EXPECT_FALSE(t.Quit());
  fs::remove_all(empty);
}

}  // namespace
}  // namespace tw::cli::chat
