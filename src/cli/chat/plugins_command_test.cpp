// "/plugins" and "/hooks" on the chat model over a temporary data home with
// no package installed.

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "hook/settings.h"
#include "termtext/termtext.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Sends command lines through the composer and compares the newest transcript entry, with its
// styling stripped, against the expected answer. Each test starts from a new chat and a temporary
// home, so the package list is empty and no session controller is set.
class PluginsCommand : public ::testing::Test {
 protected:
  // The width of 100 set here is the one the Hooks test must pass to renderHooks to get the same
  // text.
  void SetUp() override { chat.Update(tui::WindowSizeMsg{100, 30}); }
  void Submit(std::string_view text) {
    chat.input.SetValue(text);
    chat.submitComposer();
  }
  std::string Last() const { return termtext::Strip(chat.transcript.back()); }
  testing::TempHome home;
  chatTUI chat;
};

TEST_F(PluginsCommand, ListShowAndRefusals) {
  const struct {
    std::string line;
    std::string want;  // the last transcript entry; a notice starts with "  · "
  } cases[] = {
      {"/plugins show ghost", "plugin \"ghost\" is not installed"},
      {"/plugin show \"two words\"", "plugin \"two words\" is not installed"},
      {"/plugins cat", "  \xc2\xb7 usage: /plugins show <name>"},
      {"/plugins Frob", "  \xc2\xb7 unknown /plugins subcommand Frob - try: /plugins or /plugins show <name>"},
  };
  for (const auto& c : cases) {
    Submit(c.line);
    EXPECT_EQ(Last(), c.want) << c.line;
    // The typed line is echoed just before its answer, so the echo is the last entry but one.
    EXPECT_EQ(termtext::Strip(chat.transcript[chat.transcript.size() - 2]), "  \xe2\x80\xba " + c.line);
  }
  for (std::string_view line : {"/plugins", "/plugin", "/plugins ls", "/plugins List"}) {
    Submit(line);
    EXPECT_TRUE(HasPrefix(Last(), "plugins: none installed")) << line << ": " << Last();
    // A block must also be queued in pendingCommit, not just kept in the transcript.
    EXPECT_EQ(chat.pendingCommit.back(), chat.transcript.back());
  }
}

TEST_F(PluginsCommand, Hooks) {
  for (std::string_view line : {"/hooks", "/hooks list extra", "/hooks LS"}) {
    Submit(line);
    // The chat has no session controller, so the expected view is the one for an empty hook list.
    EXPECT_EQ(Last(), termtext::Strip(renderHooks(100, {}))) << line;
  }
  Submit("/hooks add");
  EXPECT_EQ(Last(), "  \xc2\xb7 unknown /hooks subcommand add \xe2\x80\x94 try: /hooks or /hooks list");
}

}  // namespace
}  // namespace tw::cli::chat
