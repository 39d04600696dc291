// A run or a chat whose state home lies on a full file system (a small
// tmpfs the test mounts, so only as root): the failure is told once in the
// user's words, no internal log line reaches the terminal, and json and
// stream-json end with their result record carrying the error.

#include <sys/mount.h>

#include <filesystem>

#include "harness.h"
#include "testing/chat_screen.h"

namespace tw {
namespace {

using namespace e2e;

class DiskFullE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    state_ = home_.Join("state");
    const std::string options = "size=" + std::string(Size()) + ",mode=0700";
    if (::mount("tmpfs", state_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  // The size of the mounted file system.
  virtual const char* Size() const { return "16m"; }
  void TearDown() override {
    if (mounted_) ::umount2(state_.c_str(), MNT_DETACH);
    RunE2E::TearDown();
  }
  // Fills the file system, then gives `spare` bytes back.
  void Fill(size_t spare) {
    const std::string filler = JoinPath(state_, "filler");
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
    out.close();
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > spare ? size - spare : 0);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : Split(text, "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  std::string state_;
  bool mounted_ = false;
};

TEST_F(DiskFullE2E, TheFailureIsToldOnceAndMachineOutputsEndWithTheirResult) {
  struct level {
    const char* name;
    size_t spare;
  };
  for (const level& l : {level{"full at start", 0}, level{"full during the turn", 24 << 10}}) {
    for (const char* format : {"text", "json", "stream-json"}) {
      SCOPED_TRACE(std::string(l.name) + ", " + format);
      for (const auto& e : fs::directory_iterator(state_)) fs::remove_all(e.path());
      Fill(l.spare);
      server_.Enqueue(StreamResponse(Sse({Answer("an answer"), "[DONE]"})));
      Outcome o = Run({"run", "--output-format", format, "a question"});
      EXPECT_NE(o.code, 0) << o.out << o.err;
      EXPECT_EQ(o.err.find("level="), std::string::npos) << o.err;
      const std::vector<std::string> errs = Lines(o.err);
      int said = 0;
      for (const std::string& line : errs) said += Contains(line, "disk is full") ? 1 : 0;
      if (std::string_view(format) == "text") {
        EXPECT_EQ(said, 1) << o.err;
        EXPECT_EQ(errs.size(), 1u) << o.err;
        continue;
      }
      EXPECT_LE(errs.size(), 1u) << o.err;
      const std::vector<std::string> lines = Lines(o.out);
      ASSERT_FALSE(lines.empty()) << o.err;
      auto last = json::Value::Parse(lines.back());
      ASSERT_TRUE(last.ok()) << lines.back();
      EXPECT_EQ(Str(*last, "type"), "result") << lines.back();
      std::optional<json::Value> is_error = last->Find("is_error");
      ASSERT_TRUE(is_error.has_value());
      EXPECT_TRUE(is_error->IsBool() && is_error->AsBool()) << lines.back();
      EXPECT_NE(Str(*last, "result").find("disk is full"), std::string::npos) << lines.back();
    }
  }
}

// The chat's first turn on a full disk: the refusal reaches the person in
// the words a run uses, never as the store's raw error.
TEST_F(DiskFullE2E, TheChatToldOfAFullDiskInTheWordsARunUses) {
  testing::PtyOptions o = ColourTerminal({}, ws_);
  o.rows = 30;
  o.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  ASSERT_TRUE(t.WaitFrame(
      [](const testing::TermScreen& s) {
        for (int r = 0; r < s.rows(); ++r) {
          if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
        }
        return false;
      },
      testing::PtyTerminal::kDefaultTimeout, "the composer"));
  Fill(0);
  server_.Enqueue(StreamResponse(Sse({Answer("an answer"), "[DONE]"})));
  ASSERT_FALSE(t.Type("a question"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("the disk is full")) << t.Screen().Dump();
  // One sentence, none of the store's own words around it.
  EXPECT_EQ(RowsShowing(t.Screen(), "the disk is full"), 1) << t.Screen().Dump();
  for (const char* internal : {"error: write", "turn event ledger", "could not be saved", "stage session content"}) {
    EXPECT_FALSE(t.Screen().Contains(internal)) << internal << "\n" << t.Screen().Dump();
  }
  (void)t.Close();
}

// A turn the store refuses in the middle of a chat: the answer stays on
// screen with the failure beside it, and once there is space again the
// same session stores the next turn, with no new session needed.
TEST_F(DiskFullE2E, TheChatShowsARefusedTurnAndStoresAgainOnceThereIsSpace) {
  testing::PtyOptions o = ColourTerminal({}, ws_);
  o.rows = 40;
  o.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  auto idle = [&] {
    return t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                       testing::PtyTerminal::kDefaultTimeout, "the idle chat");
  };
  auto ask = [&](const std::string& q) {
    ASSERT_FALSE(t.Type(q));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + q));
    ASSERT_FALSE(t.Key("enter"));
  };
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
  server_.Enqueue(StreamResponse(Sse({Answer("first answer"), "[DONE]"})));
  ask("first question");
  ASSERT_TRUE(t.WaitText("first answer")) << t.Screen().Dump();
  ASSERT_TRUE(idle());
  Fill(0);
  server_.Enqueue(StreamResponse(Sse({Answer("second answer"), "[DONE]"})));
  ask("second question");
  ASSERT_TRUE(t.WaitText("the disk is full")) << t.Screen().Dump();
  ASSERT_TRUE(idle());
  // Refused before the request went out (its start could not be stored) or
  // after the answer came: an answer that came stays on screen.
  const bool asked = server_.request_count() == 2;
  if (asked) {
    EXPECT_TRUE(t.Screen().Contains("second answer")) << t.Screen().Dump();
  }
  fs::remove(JoinPath(state_, "filler"));
  // The answer not asked for is still queued and answers the next request.
  const std::string third = asked ? "third answer" : "second answer";
  if (asked) server_.Enqueue(StreamResponse(Sse({Answer(third), "[DONE]"})));
  ASSERT_FALSE(t.Key("ctrl+u"));
  ask("third question");
  ASSERT_TRUE(t.WaitFrame([&](const testing::TermScreen& s) { return s.Contains(third) || s.Contains("/new"); },
                          testing::PtyTerminal::kDefaultTimeout, "the third answer"));
  EXPECT_FALSE(t.Screen().Contains("/new")) << t.Screen().Dump();
  ASSERT_TRUE(t.WaitText(third)) << t.Screen().Dump();
  ASSERT_TRUE(idle());
  ASSERT_FALSE(t.Type("/quit"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitExit().has_value());

  // One session holds the turns before and after the full disk.
  auto list = Store().List(Background(), "", 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 1u);
  std::string stored;
  for (const session::MessagePtr& m : Messages(list->sessions[0].session_id)) {
    stored += std::string(m->content.view()) + "\n";
  }
  EXPECT_TRUE(Contains(stored, "first answer")) << stored;
  EXPECT_TRUE(Contains(stored, "third question")) << stored;
  EXPECT_TRUE(Contains(stored, third)) << stored;

  // The resumed conversation carries the third turn to the model.
  const size_t before = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({Answer("fourth answer"), "[DONE]"})));
  Outcome resumed = Run({"run", "--continue", "fourth question"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_EQ(server_.request_count(), before + 1);
  const std::string body = server_.requests().back().body;
  EXPECT_TRUE(Contains(body, "third question")) << body;
  EXPECT_TRUE(Contains(body, third)) << body;
}

// A state home of 4 MiB that fills while an answer streams: the chat says
// in one sentence that the disk is full and the turn cannot be saved (no
// store error in its own words), the answer stays on screen, and once there
// is space again the resumed chat has the answer when the space came back
// before the chat ended, and names the turn that was not saved when it came
// back after.
class SmallDiskE2E : public DiskFullE2E {
 protected:
  const char* Size() const override { return "4m"; }
};

TEST_F(SmallDiskE2E, ATurnTheDiskRefusedIsKeptOrNamedOnResume) {
  for (const bool freed_before_quit : {false, true}) {
    SCOPED_TRACE(freed_before_quit ? "space freed before the chat ended" : "space freed after the chat ended");
    for (const auto& e : fs::directory_iterator(state_)) fs::remove_all(e.path());
    const size_t asked = server_.request_count();
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = 40;
    o.cols = 120;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    ASSERT_TRUE(term.ok()) << term.error().Message();
    testing::PtyTerminal& t = **term;
    auto idle = [&] {
      return t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                         testing::PtyTerminal::kDefaultTimeout, "the idle chat");
    };
    auto ask = [&](const std::string& q) {
      ASSERT_FALSE(t.Key("ctrl+u"));
      ASSERT_FALSE(t.Type(q));
      ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + q));
      ASSERT_FALSE(t.Key("enter"));
    };
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
    server_.Enqueue(StreamResponse(Sse({Answer("first answer"), "[DONE]"})));
    ask("first question");
    ASSERT_TRUE(t.WaitText("first answer")) << t.Screen().Dump();
    ASSERT_TRUE(idle());
    // The second answer has come when the disk fills; its turn ends after.
    server_.Enqueue(StreamResponse(Sse({Answer("second answer")}), StreamEnd::kHold));
    ask("second question");
    ASSERT_TRUE(server_.WaitForRequests(asked + 2));
    ASSERT_TRUE(t.WaitText("second answer")) << t.Screen().Dump();
    Fill(0);
    server_.ReleaseHeld();
    ASSERT_TRUE(t.WaitText("the disk is full")) << t.Screen().Dump();
    ASSERT_TRUE(idle());
    const testing::TermScreen& screen = t.Screen();
    EXPECT_EQ(RowsShowing(screen, "the disk is full"), 1) << screen.Dump();
    EXPECT_TRUE(screen.Contains("this turn cannot be saved")) << screen.Dump();
    for (const char* internal : {"stage session content", "prepare event", "turn event ledger", "error: write",
                                 "could not be saved", "not made durable"}) {
      EXPECT_FALSE(screen.Contains(internal)) << internal << "\n" << screen.Dump();
    }
    EXPECT_TRUE(screen.Contains("second answer")) << screen.Dump();
    EXPECT_TRUE(screen.Contains("first answer")) << screen.Dump();
    if (freed_before_quit) fs::remove(JoinPath(state_, "filler"));
    ASSERT_FALSE(t.Key("ctrl+u"));
    ASSERT_FALSE(t.Type("/quit"));
    ASSERT_FALSE(t.Key("enter"));
    ASSERT_TRUE(t.WaitExit().has_value());
    if (!freed_before_quit) fs::remove(JoinPath(state_, "filler"));

    testing::PtyOptions r = ColourTerminal({"--continue"}, ws_);
    auto resumed = StartChatTerminal(std::move(r));
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(resumed->WaitText("first answer")) << resumed->Screen().Dump();
    if (freed_before_quit) {
      // The chat wrote the kept turn as it ended.
      ASSERT_TRUE(resumed->WaitText("second answer")) << resumed->Screen().Dump();
      EXPECT_FALSE(resumed->Screen().Contains("not saved")) << resumed->Screen().Dump();
    } else {
      ASSERT_TRUE(resumed->WaitText("these turns were not saved and their answers are lost: turn 2"))
          << resumed->Screen().Dump();
      EXPECT_FALSE(resumed->Screen().Contains("second answer")) << resumed->Screen().Dump();
    }
    QuitIdleChat(*resumed);
  }
}

// The same home with 40 KB left and two prompts: the first answer is too
// large for the space left (its text goes to the session's content store),
// the second prompt comes while the disk is still full. The chat tells each
// in the one sentence; the second prompt is not sent and stays in the
// composer; the first answer is kept, and written once there is space again,
// at the next prompt or as the chat ends, or, when the chat ends first,
// named by the resumed chat as not saved.
TEST_F(SmallDiskE2E, TwoPromptsOnAFullDiskLoseNothingSilently) {
  // Letters drawn at random: the store cannot make them small.
  std::string long_answer = "first answer ";
  unsigned x = 7;
  while (long_answer.size() < (200u << 10)) {
    x = x * 1103515245u + 12345u;
    long_answer += ((x >> 8) % 7 == 0) ? ' ' : static_cast<char>('a' + (x >> 16) % 26);
  }
  long_answer += " first end";
  const std::string sentence = "the disk is full (no space left on device): this turn cannot be saved";
  enum class freed { kAfterQuit, kBeforeQuit, kBeforeTheSecondIsSentAgain };
  for (const freed when : {freed::kAfterQuit, freed::kBeforeQuit, freed::kBeforeTheSecondIsSentAgain}) {
    SCOPED_TRACE(when == freed::kAfterQuit    ? "space freed after the chat ended"
                 : when == freed::kBeforeQuit ? "space freed before the chat ended"
                                              : "space freed before the second prompt was sent again");
    for (const auto& e : fs::directory_iterator(state_)) fs::remove_all(e.path());
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = 40;
    o.cols = 120;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    ASSERT_TRUE(term.ok()) << term.error().Message();
    testing::PtyTerminal& t = **term;
    auto idle = [&] {
      return t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                         testing::PtyTerminal::kDefaultTimeout, "the idle chat");
    };
    auto ask = [&](const std::string& q) {
      ASSERT_FALSE(t.Key("ctrl+u"));
      ASSERT_FALSE(t.Type(q));
      ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + q));
      ASSERT_FALSE(t.Key("enter"));
    };
    auto no_internal_words = [&] {
      for (const char* internal : {"stage session content", "prepare event", "turn event ledger", "error: write",
                                   "could not be saved", "not made durable", "start a new session", "run again"}) {
        EXPECT_FALSE(t.Screen().Contains(internal)) << internal << "\n" << t.Screen().Dump();
      }
    };
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
    server_.Enqueue(StreamResponse(Sse({Answer("opening answer"), "[DONE]"})));
    ask("opening question");
    ASSERT_TRUE(t.WaitText("opening answer")) << t.Screen().Dump();
    ASSERT_TRUE(idle());

    Fill(40 << 10);
    const size_t asked = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({Answer(long_answer), "[DONE]"})));
    ask("first question");
    ASSERT_TRUE(t.WaitText(sentence)) << t.Screen().Dump();
    ASSERT_TRUE(idle());
    EXPECT_EQ(server_.request_count(), asked + 1);
    EXPECT_TRUE(t.Screen().Contains("first end")) << t.Screen().Dump();
    EXPECT_EQ(RowsShowing(t.Screen(), "the disk is full"), 1) << t.Screen().Dump();
    no_internal_words();

    // Refused before anything is sent or stored: the sentence once more,
    // and the prompt back in the composer.
    ASSERT_FALSE(t.Type("second question"));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba second question"));
    ASSERT_FALSE(t.Key("enter"));
    ASSERT_TRUE(t.WaitFrame(
        [&](const testing::TermScreen& s) {
          return RowsShowing(s, sentence) == 2 && s.FindRow("\xe2\x80\xba second question") >= 0;
        },
        testing::PtyTerminal::kDefaultTimeout, "the second refusal with the prompt kept"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(server_.request_count(), asked + 1);
    no_internal_words();

    if (when == freed::kBeforeTheSecondIsSentAgain) {
      fs::remove(JoinPath(state_, "filler"));
      server_.Enqueue(StreamResponse(Sse({Answer("second answer"), "[DONE]"})));
      ASSERT_FALSE(t.Key("enter"));
      ASSERT_TRUE(t.WaitText("second answer")) << t.Screen().Dump();
      ASSERT_TRUE(idle());
      EXPECT_EQ(server_.request_count(), asked + 2);
      EXPECT_EQ(RowsShowing(t.Screen(), sentence), 2) << t.Screen().Dump();
    }
    if (when == freed::kBeforeQuit) fs::remove(JoinPath(state_, "filler"));
    ASSERT_FALSE(t.Key("ctrl+u"));
    ASSERT_FALSE(t.Type("/quit"));
    ASSERT_FALSE(t.Key("enter"));
    ASSERT_TRUE(t.WaitExit().has_value());
    if (when == freed::kAfterQuit) fs::remove(JoinPath(state_, "filler"));

    auto resumed = StartChatTerminal(ColourTerminal({"--continue"}, ws_));
    ASSERT_TRUE(resumed);
    if (when == freed::kAfterQuit) {
      ASSERT_TRUE(resumed->WaitText("opening answer")) << resumed->Screen().Dump();
      ASSERT_TRUE(resumed->WaitText("these turns were not saved and their answers are lost: turn 2"))
          << resumed->Screen().Dump();
      EXPECT_FALSE(resumed->Screen().Contains("first end")) << resumed->Screen().Dump();
    } else {
      ASSERT_TRUE(resumed->WaitText("first end")) << resumed->Screen().Dump();
      if (when == freed::kBeforeTheSecondIsSentAgain) {
        EXPECT_TRUE(resumed->Screen().Contains("second answer")) << resumed->Screen().Dump();
      }
      EXPECT_FALSE(resumed->Screen().Contains("not saved")) << resumed->Screen().Dump();
    }
    QuitIdleChat(*resumed);

    // What the log holds: the kept answer whole once there was space for it,
    // the refused prompt only when it was sent again.
    auto list = Store().List(Background(), "", 10);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->sessions.size(), 1u);
    std::string stored;
    for (const session::MessagePtr& m : Messages(list->sessions[0].session_id)) {
      stored += std::string(m->content.view()) + "\\n";
    }
    EXPECT_TRUE(Contains(stored, "opening answer"));
    EXPECT_EQ(Contains(stored, long_answer), when != freed::kAfterQuit);
    EXPECT_EQ(Contains(stored, "second question"), when == freed::kBeforeTheSecondIsSentAgain);
  }
}

}  // namespace
}  // namespace tw
