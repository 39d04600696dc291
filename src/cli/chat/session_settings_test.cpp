// /reasoning-language, /rename, /memory, /forget and /output-style on the
// chat model over a real user configuration in a temporary home.

#include "cli/chat/session_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/paths.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "outputstyle/outputstyle.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Submits settings commands to a chat model and compares the last transcript block with the
// expected notice; for /reasoning-language the config file is also read back whole. The fixture
// starts that file with a comment and a bare section, so a test can tell an edit in place from a
// rewrite. No session is attached at first: tests add a Controller built from null, or a
// RecordingSession, to reach the branches that need one. The word parsing and the style rows are
// tested directly, without a chat. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SessionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a command loads it. The home member already exists here, so the path lies inside the
    // temporary home.
    std::ofstream(config::UserConfigPath()) << "# keep me\n[agent]\n";
    chat.Update(tui::WindowSizeMsg{100, 30});
  }
  void Submit(std::string_view text) {
    chat.input.SetValue(text);
    chat.submitComposer();
  }
  std::string Last() const { return chat.transcript.empty() ? "" : termtext::Strip(chat.transcript.back()); }
  std::string Notice(std::string_view text) const { return "  \xc2\xb7 " + std::string(text); }
  // Declared before chat, so it is built first and destroyed last; the chat never outlives its
  // home directory.
  testing::TempHome home;
  chatTUI chat;
};

TEST(ReasoningLanguageWords, ParseAndMode) {
  // An empty parsed value marks input the parser must refuse. The mode is filled in for those rows
  // too, because the lenient reader turns them into "auto".
  const struct {
    std::string in, parsed, mode;
  } cases[] = {
      {"ZH", "zh", "zh"}, {" en ", "en", "en"}, {"Auto", "auto", "auto"}, {"", "", "auto"}, {"fr", "", "auto"},
  };
  for (const auto& c : cases) {
    Result<std::string> p = parseCLIReasoningLanguage(c.in);
    if (c.parsed.empty()) {
      ASSERT_FALSE(p.ok()) << c.in;
      EXPECT_EQ(p.error().Message(), "reasoning_language \"" + c.in + "\": must be auto|zh|en");
    } else {
      ASSERT_TRUE(p.ok()) << c.in;
      EXPECT_EQ(*p, c.parsed);
    }
    EXPECT_EQ(cliReasoningLanguageMode(c.in), c.mode) << c.in;
  }
}

// Without a controller the value is still saved and reported; only the live
// apply is skipped.
TEST_F(SessionSettings, ReasoningLanguageSavedWithTheFileKept) {
  // The file has no reasoning_language yet, which reads as "auto".
  Submit("/reasoning-language");
  EXPECT_EQ(Last(), Notice("reasoning-language: auto (usage: /reasoning-language auto|zh|en)"));
  Submit("/reasoning-language ZH");
  // The block before the notice echoes the command as typed; only the stored value is put in lower
  // case.
  EXPECT_EQ(termtext::Strip(chat.transcript[chat.transcript.size() - 2]), "  \xe2\x80\xba /reasoning-language ZH");
  EXPECT_EQ(Last(), Notice("reasoning-language set to zh"));
  std::string saved = ReadFile(config::UserConfigPath());
  EXPECT_NE(saved.find("# keep me"), std::string::npos) << saved;
  EXPECT_NE(saved.find("reasoning_language = \"zh\""), std::string::npos) << saved;
  Submit("/reasoning-language");
  EXPECT_EQ(Last(), Notice("reasoning-language: zh (usage: /reasoning-language auto|zh|en)"));
  Submit("/reasoning-language fr");
  // The first "reasoning-language" is the command's prefix, and the second, with an underscore,
  // starts the parser's own message.
  EXPECT_EQ(Last(), Notice("reasoning-language: reasoning_language \"fr\": must be auto|zh|en"));
  Submit("/reasoning-language zh en");
  // Two arguments are refused by count, before either is parsed, although both are valid words.
  EXPECT_EQ(Last(), Notice("usage: /reasoning-language auto|zh|en"));
  Submit("/reasoning-language auto");
  EXPECT_EQ(Last(), Notice("reasoning-language set to auto"));
  saved = ReadFile(config::UserConfigPath());
  // Only the absence of the old value is asserted, so the test does not fix how "auto" is
  // represented in the file.
  EXPECT_EQ(saved.find("reasoning_language = \"zh\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("# keep me"), std::string::npos) << saved;
}

// With a session the value is also applied to it at once, without a
// rebuild.
TEST_F(SessionSettings, ReasoningLanguageAppliedToTheSession) {
  // No session stands behind this controller, yet it keeps the language it is given, which is all
  // the test reads back.
  auto controller = std::make_shared<control::Controller>(nullptr);
  chat.sessionController = controller;
  Submit("/reasoning-language en");
  EXPECT_EQ(Last(), Notice("reasoning-language set to en"));
  EXPECT_EQ(controller->ReasoningLanguage(), "en");
  EXPECT_FALSE(chat.modelSwitchPending);
}

TEST_F(SessionSettings, ReasoningLanguageRefusedDuringATurn) {
  auto session = std::make_shared<testing::RecordingSession>();
  chat.ctrl = session;
  chat.turnCtl = session;
  // The command asks ctrl whether a turn is running; there is no sessionController here to ask.
  session->SetRunning(true);
  const std::string before = ReadFile(config::UserConfigPath());
  Submit("/reasoning-language en");
  EXPECT_EQ(Last(), Notice("finish or cancel the current turn before changing reasoning-language"));
  // The whole text is compared, so even a rewrite that kept the settings but moved a comment would
  // be caught.
  EXPECT_EQ(ReadFile(config::UserConfigPath()), before);
}

TEST_F(SessionSettings, RenameRefusals) {
  const i18n::Messages& t = i18n::Current();
  Submit("/rename");
  EXPECT_EQ(Last(), Notice(t.RenameUsage));
  // No controller: no session of its own, and no store for the listed ones.
  Submit("/rename Release prep");
  EXPECT_EQ(Last(), Notice(t.RenameNoSession));
  // "Release" is no number, so the line before asked for the current session and found none. "2 x"
  // takes the listed form, which reports the missing controller before it looks at the list.
  Submit("/rename 2 x");
  EXPECT_EQ(Last(), Notice("rename: session runtime is not attached"));

  chat.sessionController = std::make_shared<control::Controller>(nullptr);
  // Three entries but two numbers: "a" is 1 and "c" is 2, so 3 is already out of range and the
  // notice offers 1 to 2.
  chat.resumeSrc.entries = [] {
    std::vector<resumeEntry> out(3);
    out[0].sessionID = "a";
    out[1].sessionID = "b";
    out[1].project = "elsewhere";  // another project's: not numbered here
    out[2].sessionID = "c";
    return out;
  };
  // Below the range, above it, negative, and too large for 64 bits. The last also has a double
  // space, which must not shift the words.
  for (std::string_view line : {"/rename 0 x", "/rename 3 x", "/rename -1 x", "/rename  99999999999999999999 x"}) {
    Submit(line);
    // The literal is split because a hex escape takes every hex digit that follows, and the "2"
    // would be read as part of it.
    EXPECT_EQ(Last(), Notice("pick a session 1\xe2\x80\x93"
                             "2 (run /resume to list)"))
        << line;
  }
  // One word after the command is a title, even a number; the controller
  // has no session bound.
  Submit("/rename 3");
  EXPECT_EQ(Last(), Notice(t.RenameNoSession));
  // Trailing spaces do not make a third word, so this too is a title for the current session.
  Submit("/rename 2    ");
  EXPECT_EQ(Last(), Notice(t.RenameNoSession));
}

TEST_F(SessionSettings, MemoryAndForget) {
  const i18n::Messages& t = i18n::Current();
  Submit("/forget");
  EXPECT_EQ(Last(), Notice(t.ForgetUsage));
  Submit("/forget   ");
  EXPECT_EQ(Last(), Notice(t.ForgetUsage));
  Submit("/forget build-notes");
  EXPECT_EQ(Last(), Notice("forget: session runtime is not attached"));
  Submit("/memory");
  EXPECT_EQ(Last(), Notice("memory: session runtime is not attached"));

  auto session = std::make_shared<testing::RecordingSession>();
  // ctrl alone is enough for a plain /memory; sessionController stays unset.
  chat.ctrl = session;
  chat.turnCtl = session;
  Submit("/memory");
  EXPECT_EQ(termtext::Strip(chat.transcript[chat.transcript.size() - 2]), "  \xe2\x80\xba /memory");
  // The expected text is the summary for no memory set at the fixture's width of 100. The next
  // check rules out that the two match only because both are empty.
  EXPECT_EQ(chat.transcript.back(), renderMemory(100, nullptr));
  EXPECT_FALSE(chat.transcript.back().empty());
}

TEST(OutputStyles, Rows) {
  std::vector<outputstyle::OutputStyle> styles(3);
  styles[0].name = "concise";
  styles[0].description = "short answers";
  styles[0].builtin = true;
  styles[1].name = "a-very-long-style-name";  // 22 characters
  styles[1].description = std::string(100, 'd');
  styles[2].name = "mine";
  styles[2].description = "my \x1b[31mown\x1b[0m";
  // Width 0 falls back to 80, and "Concise" differs in case from the style's name, so one call
  // covers both rules.
  const std::string raw = renderOutputStyles(0, styles, "Concise");
  // Outside text cannot colour the terminal.
  EXPECT_EQ(raw.find("[31m"), std::string::npos);
  const std::vector<std::string> lines = Split(termtext::Strip(raw), "\n");
  // The title, three styles and the hint; the long description is cut and does not wrap onto a
  // line of its own.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "output styles");
  // The name is padded to 16 cells, and one more space separates it from the kind.
  EXPECT_EQ(lines[1], "  concise          (builtin)  short answers  active");
  // 80 − 22 − 8 − 5 = 45 columns of description, cut with "…".
  EXPECT_EQ(lines[2], "  a-very-long-style-name (custom)  " + std::string(44, 'd') + "\xe2\x80\xa6");
  EXPECT_EQ(termtext::Width(lines[2]), 80);
  // Only the start is compared, which leaves open how the removed colour codes show up in the rest
  // of the row.
  EXPECT_TRUE(HasPrefix(lines[3], "  mine             (custom)  my ")) << lines[3];
  // The hint is cut to 78 columns.
  EXPECT_EQ(lines[4], "  set agent.output_style in tarnwick.toml to apply one (takes effect next sessi\xe2\x80\xa6");
}

TEST_F(SessionSettings, OutputStyleListsTheBuiltins) {
  // Names a builtin, so that a listed row can carry the active mark checked at the end.
  chat.outputStyle = "learning";
  // The plural spelling must reach the same command.
  Submit("/output-styles");
  const std::string block = termtext::Strip(chat.transcript.back());
  EXPECT_TRUE(HasPrefix(block, "output styles\n")) << block;
  for (std::string_view name : {"concise", "explanatory", "learning"}) {
    EXPECT_NE(block.find("  " + std::string(name)), std::string::npos) << block;
  }
  EXPECT_NE(block.find("(builtin)"), std::string::npos);
  EXPECT_NE(block.find("active"), std::string::npos);
}

}  // namespace
}  // namespace tw::cli::chat
