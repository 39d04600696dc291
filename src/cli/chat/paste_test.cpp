/*
 * Checks paste handling at two levels. The PasteRules tests call the text and path functions
 * directly with tables of inputs. The PasteModel tests drive a whole chat through its messages,
 * with a recording session in place of a controller and a temporary folder as attachment root,
 * then look at the input line, the stored blocks and what was sent. Some of them change
 * process-wide state, namely the working folder, PATH and the clipboard tool limit, and put a
 * usable value back before they end.
 */
#include "cli/chat/paste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "cli/chat/chat.h"
#include "clipboard/clipboard.h"
#include "control/slash_commands.h"
#include "testing/recording_session.h"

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

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// The cases sit on both sides of each limit: four lines against five, and 999 characters against
// 1000. A closing line break adds no line, so "1\n2\n3\n4\n" stays at four and does not fold.
TEST(PasteRules, LineCountsAndFolding) {
  struct Case {
    std::string text;
    int lines;
    bool folds;
  };
  const Case cases[] = {
      {"", 0, false},
      {"a", 1, false},
      {"a\nb\n", 2, false},
      {"\n", 1, false},
      {"1\n2\n3\n4\n", 4, false},
      {"a\r\nb\rc", 3, false},
      {"1\n2\n3\n4", 4, false},
      {"1\n2\n3\n4\n5", 5, true},
      {std::string(999, 'x'), 1, false},
      {std::string(1000, 'x'), 1, true},
      {std::string(500, 'x') + std::string(500, 'x'), 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pastedLineCount(c.text), c.lines) << c.text.substr(0, 20);
    EXPECT_EQ(shouldFoldPastedText(c.text), c.folds) << c.text.substr(0, 20);
  }
  EXPECT_EQ(foldedPasteLabel(1, 5), "[Pasted text #1 · 5 lines]");
  EXPECT_EQ(foldedPasteLineCount("[Pasted text #3 · 7 lines]"), 7);
  // A count of zero is refused, and so is a label with text in front of it, because the whole
  // string must match.
  EXPECT_FALSE(foldedPasteLineCount("[Pasted text #3 · 0 lines]"));
  EXPECT_FALSE(foldedPasteLineCount("x[Pasted text #3 · 7 lines]"));
}

TEST(PasteRules, BodiesOfALabelInAStoredMessage) {
  const std::string label = "[Pasted text #2 · 2 lines]";
  // A body whose line count does not match is skipped; the search goes on
  // to the next end line, so the body spans it.
  std::string content =
      label + "\n\n--- Begin " + label + " ---\nx\n--- End " + label + " ---\nmore\n--- End " + label + " ---";
  // Up to the first end line the body is "x", one line; up to the second it has three. Neither is
  // the two lines the label names, so nothing is returned.
  EXPECT_EQ(expandedPasteBodies(content, label), std::vector<std::string>{});
  std::string two = expandedPasteForm(label, "a\nb") + " and " + expandedPasteForm(label, "c\nd");
  // After a match the search resumes behind its end line, so both bodies are found in order.
  EXPECT_EQ(expandedPasteBodies(two, label), (std::vector<std::string>{"a\nb", "c\nd"}));
  // Spells the layout out literally, so a change that alters writer and reader alike is still
  // noticed.
  EXPECT_EQ(expandedPasteForm("L", "t"), "L\n\n--- Begin L ---\nt\n--- End L ---");
}

// The order of the wanted lists matters, since callers take the first candidate that works. An
// empty list means the text is not read as one path, either because of a bare blank or because it
// is a web address.
TEST(PasteRules, PathCandidates) {
  struct Case {
    std::string text;
    std::string host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dir/my\\ file.png", "linux", {"dir/my file.png"}},
      {"'dir/my file.png'", "linux", {"dir/my file.png"}},
      {"dir/my file.png", "linux", {}},
      {"@a//b/./c.png", "linux", {"a/b/c.png"}},
      {"https://example.com/a.png", "linux", {}},
      {"file:///tmp/a%20b.png", "linux", {"/tmp/a b.png"}},
      {"/mnt/c/Users/a.png", "windows", {"C:/Users/a.png"}},
      {"/c/Users/a.png", "windows", {"C:/Users/a.png"}},
      // The shell reading of the word comes second, as the shell would see it.
      {"C:\\Program\\ Files\\a.png",
       "windows",
       {"C:\\Program\\ Files\\a.png", "C:Program Filesa.png", "C:\\Program Files\\a.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pastedPathCandidates(c.text, c.host, false), c.want) << c.text;
  EXPECT_EQ(unescapeWindowsShellPath("C:\\Program\\ Files\\a.png"), "C:\\Program Files\\a.png");
  // The leading double backslash of a network path survives, and the one before "share" is kept as
  // a separator.
  EXPECT_EQ(unescapeWindowsShellPath("\\\\srv\\share"), "\\\\srv\\share");
  // The tokens keep their quotes and backslashes, and the quote inside e"f does not join it to the
  // next word.
  EXPECT_EQ(splitPastePathTokens("a\\ b 'c d' e\"f g"), (std::vector<std::string>{"a\\ b", "'c d'", "e\"f", "g"}));
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Without HOME the "~/" stays unexpanded, so the check would have nothing to compare with.
  if (!home.empty()) {
    EXPECT_EQ(pastedPathCandidates("~/x.png", "linux", false), std::vector<std::string>{home + "/x.png"});
  }
}

TEST(PasteRules, ImageSources) {
  // Gives an empty list when the text is no set of image sources, so both outcomes compare as
  // plain lists.
  auto values = [](std::string_view text) {
    std::vector<std::string> out;
    if (auto s = pastedImageSourcesForOS(text, "linux")) {
      for (auto& v : *s) out.push_back(v.value);
    }
    return out;
  };
  // A web address is accepted as a link target here; it is refused later, when the image is to be
  // stored.
  EXPECT_EQ(values("![a](x.png) ![b](https://e/y.png)"), (std::vector<std::string>{"x.png", "https://e/y.png"}));
  EXPECT_EQ(values("a.png\nb.jpg\n"), (std::vector<std::string>{"a.png", "b.jpg"}));
  EXPECT_EQ(values("a.png b.GIF"), (std::vector<std::string>{"a.png", "b.GIF"}));
  // "look" and "at" are no images, and one such word is enough to reject the whole text.
  EXPECT_EQ(values("look at a.png"), std::vector<std::string>{});
  EXPECT_EQ(values("data:image/png;base64,AAAA"), std::vector<std::string>{"data:image/png;base64,AAAA"});
}

class PasteModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests in separate
    // folders.
    dir = fs::temp_directory_path() / ("tw-paste-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same name may have left.
    fs::remove_all(dir);
    fs::create_directories(dir / "dir");
    chat.attachmentRoot = dir.string();
    // The same session serves as source of the history and as receiver of turns, so tests can fill
    // the one and inspect the other.
    chat.ctrl = session;
    chat.turnCtl = session;
    chat.Update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override { fs::remove_all(dir); }
  void Paste(std::string_view text) { chat.Update(tui::PasteMsg{std::string(text)}); }
  // Presses Enter and returns the last message the session recorded, or an empty string if there
  // is none.
  std::string Send() {
    chat.Update(tui::ParseKey("enter"));
    auto sent = session->sent();
    return sent.empty() ? std::string() : sent.back().message;
  }
  // The controller reports the end of the turn.
  void EndTurn() {
    event::Event done;
    done.kind = event::Kind::kTurnDone;
    chat.Update(agentEventMsg{done});
  }
  fs::path dir;
  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(PasteModel, FoldsLargePastesAndExpandsThemWhenSent) {
  // Four lines are below the limit and go in as typed text, without using up a number.
  Paste("1\n2\n3\n4");
  EXPECT_EQ(chat.input.Value(), "1\n2\n3\n4");
  chat.input.Reset();
  const std::string five = "1\n2\n3\n4\n5";
  Paste(five);
  const std::string label = "[Pasted text #1 · 5 lines]";
  EXPECT_EQ(chat.input.Value(), label + " ");
  // The label twice: both occurrences are expanded.
  chat.input.InsertString("again " + label);
  std::string sent = Send();
  EXPECT_EQ(sent, expandedPasteForm(label, five) + " again " + expandedPasteForm(label, five));
  // The raw text keeps the short labels, while the message carries the expanded bodies.
  EXPECT_EQ(session->sent().back().raw, label + " again " + label);
  // The label occurs twice in the prompt but is listed once.
  EXPECT_EQ(chat.pendingPastes, std::vector<std::string>{label});
  // One line of 1000 characters folds by length alone. It gets number 2 although the first paste
  // has been sent, since used numbers are not given out again.
  Paste(std::string(1000, 'q'));
  EXPECT_EQ(chat.input.Value(), "[Pasted text #2 · 1 lines] ");
}

TEST_F(PasteModel, BlocksLiveUntilTheirTurnEnds) {
  Paste("1\n2\n3\n4\n5");
  Paste("a\nb\nc\nd\ne");
  ASSERT_EQ(chat.pastedBlocks.size(), 2u);
  const std::string prompt = chat.input.Value();
  Send();
  // Esc before anything of the turn arrived takes the prompt back.
  chat.Update(tui::ParseKey("esc"));
  // Taking the prompt back must also keep both blocks, or its labels could no longer be expanded
  // from them.
  EXPECT_EQ(chat.input.Value(), prompt);
  EXPECT_TRUE(chat.pendingPastes.empty());
  EXPECT_EQ(chat.pastedBlocks.size(), 2u);
  EndTurn();
  // Only the first label is sent this time.
  chat.input.SetValue("[Pasted text #1 · 5 lines]");
  Send();
  EndTurn();
  // The end of the turn drops the block that was sent and keeps the one that was not.
  ASSERT_EQ(chat.pastedBlocks.size(), 1u);
  EXPECT_EQ(chat.pastedBlocks[0].label, "[Pasted text #2 · 5 lines]");
  // A prompt queued while a turn runs drops its blocks at once.
  session->SetRunning(true);
  chat.input.SetValue("[Pasted text #2 · 5 lines]");
  Send();
  EXPECT_TRUE(chat.pastedBlocks.empty());
}

TEST_F(PasteModel, NumbersFollowTheHistoryAndImagesShareThem) {
  // The history holds #7, so the text paste gets 8 and the image after it 9.
  session->AddHistory("user", "see [Pasted text #7 · 5 lines] above");
  Paste("a\nb\nc\nd\ne");
  EXPECT_EQ(chat.input.Value(), "[Pasted text #8 · 5 lines] ");
  Paste("data:image/png;base64," + Base64Encode(kPNG));
  EXPECT_EQ(chat.input.Value(), "[Pasted text #8 · 5 lines] [image #9] ");
}

TEST_F(PasteModel, OrphanedLabelsRegainTheirBodyUnlessAmbiguous) {
  const std::string label = "[Pasted text #3 · 2 lines]";
  session->AddHistory("user", expandedPasteForm(label, "x\ny"));
  // The label is set as plain text, so no block exists for it and the body can come only from the
  // history.
  chat.input.SetValue("again " + label);
  EXPECT_EQ(Send(), "again " + expandedPasteForm(label, "x\ny"));
  EndTurn();
  // A second, different body under the same label makes the choice ambiguous, and the label is
  // then sent unchanged.
  session->AddHistory("user", expandedPasteForm(label, "other\nbody"));
  chat.input.SetValue("again " + label);
  EXPECT_EQ(Send(), "again " + label);
}

TEST_F(PasteModel, DataURLBecomesAnImageReference) {
  Paste("data:image/png;base64," + Base64Encode(kPNG));
  ASSERT_EQ(chat.input.Value(), "[image #1] ");
  std::string sent = Send();
  ASSERT_TRUE(HasPrefix(sent, "@.tarnwick/attachments/clipboard-")) << sent;
  // substr(1) drops the "@". data() runs to the end of the sent string, past the trimmed view, so
  // the next line trims the tail again.
  std::string stored = TrimSpace(sent).substr(1).data();
  stored = std::string(TrimSpace(stored));
  EXPECT_TRUE(fs::is_regular_file(dir / stored)) << stored;
  EXPECT_EQ(stored.substr(stored.size() - 4), ".png");
}

TEST_F(PasteModel, ExistingFilePathsBecomeReferencesOtherPathsStayText) {
  std::ofstream(dir / "dir" / "my file.txt") << "x";
  std::ofstream(dir / "bare.txt") << "x";
  // The pasted paths are relative and are looked up from the working folder of the process.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  Paste("dir/my\\ file.txt");
  EXPECT_EQ(chat.input.Value(), "@dir/my\\ file.txt ");
  // A folder, a bare file name and a web address: none of them becomes a reference, though the
  // first two exist on disk.
  for (std::string text : {"dir", "bare.txt", "https://example.com/x.txt"}) {
    chat.input.Reset();
    Paste(text);
    EXPECT_EQ(chat.input.Value(), text);
  }
  chat.input.Reset();
  // The link is recognised as an image source but its address cannot be stored, so a notice
  // appears and the text is pasted as it was.
  Paste("![shot](https://example.com/s.png)");
  EXPECT_EQ(chat.input.Value(), "![shot](https://example.com/s.png)");
  EXPECT_NE(chat.transcript.back().find("paste image: unsupported pasted image source"), std::string::npos);
  // Leaves the temporary folder before TearDown deletes it.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(PasteModel, SelectionIsReplacedByAPaste) {
  chat.input.SetValue("hello world");
  // Selects the first five characters, "hello", and the paste takes their place.
  chat.composerSel = composerSelection{true, 0, 5, "hello world"};
  Paste("bye");
  EXPECT_EQ(chat.input.Value(), "bye world");
}

TEST_F(PasteModel, TwoImagePastesDuringOneReadStartOneRead) {
  tui::Cmd first = chat.Update(tui::ParseKey("ctrl+v"));
  EXPECT_TRUE(first);
  EXPECT_TRUE(chat.clipboardImagePending);
  EXPECT_EQ(chat.primaryStatusLine(), "Pasting image…");
  tui::Cmd second = chat.Update(tui::ParseKey("ctrl+v"));
  // The second key press only raises the request count; an empty command shows that no second read
  // began.
  EXPECT_FALSE(second);
  EXPECT_EQ(chat.clipboardImageRequests, 2);
  // No image: the text is pasted once per request, less the terminal's own
  // pastes meanwhile.
  Paste("t");
  // Two requests less the one terminal paste leave one owed, so a command to read the text must
  // come back.
  tui::Cmd fallback = chat.Update(clipboardImageMsg{"", clipboard::kErrNoImage});
  EXPECT_FALSE(chat.clipboardImagePending);
  ASSERT_TRUE(fallback);
  // The answer is built by hand, because running the fallback would read the clipboard of the
  // machine.
  clipboardTextPasteMsg m;
  m.text = "clip";
  m.pending = 1;
  m.terminalPasteSeq = chat.terminalPasteSeq;
  chat.Update(m);
  // "t" is the terminal's paste and "clip" follows once, not twice.
  EXPECT_EQ(chat.input.Value(), "tclip");
  // Any other error ends the paste with a notice.
  chat.Update(tui::ParseKey("ctrl+v"));
  chat.Update(clipboardImageMsg{"", Error::New("read clipboard image: xclip timed out after 5s")});
  EXPECT_NE(chat.transcript.back().find("paste image failed: read clipboard image: xclip timed out after 5s"),
            std::string::npos);
  EXPECT_EQ(chat.primaryStatusLine(), "");
}

// A clipboard helper that hangs ends the image paste at its limit with the
// failure notice; "Pasting image…" does not stay on screen.
TEST_F(PasteModel, HungClipboardHelperEndsThePaste) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xclip");
    // With exec, sleep takes over the script's process, so ending the helper leaves no child
    // behind. The full path is needed because PATH will hold only the bin folder.
    script << "#!/bin/sh\nexec /bin/sleep 60\n";
  }
  fs::permissions(bin / "xclip", fs::perms::owner_all);
  PathFor guard(bin.string());
  // Shortens the wait from the normal limit to 200 ms; the notice checked below names this value.
  clipboard::SetToolLimitForTest(std::chrono::milliseconds(200));
  chat.input.SetValue("/paste-image");
  tui::Cmd read = chat.Update(tui::ParseKey("enter"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(chat.clipboardImagePending);
  // Runs the command in the test itself, so the call returns once the helper has hit its limit.
  tui::Msg done = read(Background());
  // Restored right after the read, since the limit is shared by all tests in the process.
  clipboard::SetToolLimitForTest(clipboard::kToolLimit);
  chat.Update(done);
  EXPECT_FALSE(chat.clipboardImagePending);
  EXPECT_EQ(chat.primaryStatusLine(), "");
  EXPECT_NE(chat.transcript.back().find("paste image failed: read clipboard image: xclip timed out after 200ms"),
            std::string::npos)
      << chat.transcript.back();
  EXPECT_EQ(chat.input.Value(), "");
}

TEST_F(PasteModel, ConnectionSetupTakesSingleLinePastes) {
  chat.setup.emplace();
  // Set by hand so that the paste can be seen to cancel a running test of the key.
  chat.setup->testing = true;
  Paste("sk-1");
  // Holds a line break and is dropped: the key stays "sk-1", and the version of 1 shows that only
  // the first paste invalidated the test.
  Paste("a\nb");
  EXPECT_EQ(chat.setup->key, "sk-1");
  EXPECT_FALSE(chat.setup->testing);
  EXPECT_EQ(chat.setup->testVersion, 1);
  EXPECT_EQ(chat.input.Value(), "");
}

}  // namespace
}  // namespace tw::cli::chat
