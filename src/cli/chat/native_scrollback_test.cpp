/*
 * Checks what the chat prints into the terminal's scrollback by feeding messages to Update and
 * running the command that each step returns. The print messages found in that command are
 * gathered as plain text, while the live frame is checked separately through View. The display is
 * chosen from environment variables when a chat is constructed, so each test sets them first.
 * Prints must be collected at every step, because a step hands its blocks over once and then
 * forgets them. A fake clock drives the cases that depend on time.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "event/event.h"
#include "termtext/termtext.h"
#include "tui/msg.h"

namespace tw::cli::chat {
namespace {

// The texts a step's command prints above the live area, in order.
void collectPrints(const tui::Cmd& cmd, std::vector<std::string>& out) {
  // A step with nothing to print or do may return an empty command.
  if (!cmd) return;
  // The command is really run, and batches and sequences are walked depth first, so the output
  // keeps the order of the prints. Commands that are not prints run as well, and their messages
  // are dropped.
  tui::Msg m = cmd(Background());
  if (auto* b = std::any_cast<tui::BatchMsg>(&m)) {
    for (const tui::Cmd& c : b->cmds) collectPrints(c, out);
  } else if (auto* s = std::any_cast<tui::SequenceMsg>(&m)) {
    for (const tui::Cmd& c : s->cmds) collectPrints(c, out);
  } else if (auto* p = std::any_cast<tui::PrintlnMsg>(&m)) {
    out.push_back(termtext::Strip(p->text));
  }
}

// Sets a variable for one scope, or unsets it when the value is null, and restores the earlier
// state on leaving. Nested uses of the same name undo themselves in reverse order.
class envVar {
 public:
  // The old value is read in the initializer list, before the body changes the variable.
  envVar(const char* name, const char* value) : name_(name), old_(env::Lookup(name)) {
    if (value) {
      (void)env::Set(name, value);
    } else {
      (void)env::Unset(name);
    }
  }
  ~envVar() {
    // No stored value means the variable was not set at all, which is kept apart from having been
    // set to an empty string.
    if (old_) {
      (void)env::Set(name_, *old_);
    } else {
      (void)env::Unset(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

tui::Msg text(event::Kind k, std::string t) {
  event::Event e;
  e.kind = k;
  e.text = std::move(t);
  return agentEventMsg{std::move(e)};
}

TEST(NativeScrollback, TermuxIsDetectedFromItsEnvironment) {
  // All four variables are fixed, so the test starts undetected even when it is itself run inside
  // Termux.
  envVar a("TERMUX_VERSION", nullptr), b("TERMUX_APP_PID", nullptr), c("TERMUX__PREFIX", nullptr), d("PREFIX", "/usr");
  EXPECT_FALSE(isTermuxTerminal());
  {
    // PREFIX counts only when its path contains "/com.termux/"; being set, as with "/usr", is not
    // enough.
    envVar p("PREFIX", "/data/data/com.termux/files/usr");
    EXPECT_TRUE(isTermuxTerminal());
  }
  {
    // PREFIX is back to "/usr" here, so this one non-empty variable has to be sufficient by
    // itself.
    envVar v("TERMUX_APP_PID", "123");
    EXPECT_TRUE(isTermuxTerminal());
  }
  // Five lines in twos give pieces of 2, 2 and 1 lines. A size of 0 is treated as 1, and text that
  // already fits comes back as a single piece.
  EXPECT_EQ(chunkLines("a\nb\nc\nd\ne", 2), (std::vector<std::string>{"a\nb", "c\nd", "e"}));
  EXPECT_EQ(chunkLines("a\nb", 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(chunkLines("a\nb", 5), (std::vector<std::string>{"a\nb"}));
}

TEST(NativeScrollback, StreamedTextIsPrintedOnceWhenFinal) {
  // Has to come before the chat, whose display mode is already settled right after construction.
  envVar v("TERMUX_VERSION", "0.118");
  chatTUI chat;
  ASSERT_TRUE(chat.nativeScrollback);
  EXPECT_TRUE(chat.showReasoning);
  std::vector<std::string> printed;
  collectPrints(chat.Update(tui::WindowSizeMsg{60, 20}), printed);
  EXPECT_FALSE(printed.empty());  // the banner
  printed.clear();
  // Nothing is printed while the reasoning streams; it is final, and
  // printed, once the answer begins. The answer is printed only when it is
  // committed, however many paragraphs have arrived.
  collectPrints(chat.Update(text(event::Kind::kReasoning, "weigh the plan")), printed);
  EXPECT_TRUE(printed.empty());
  collectPrints(chat.Update(text(event::Kind::kText, "First paragraph.\n\n")), printed);
  collectPrints(chat.Update(text(event::Kind::kText, "Second **one**.\n\nthird")), printed);
  std::string all = Join(printed, "\n");
  const size_t head = all.find("thought for");
  const size_t body = all.find("weigh the plan");
  ASSERT_NE(head, std::string::npos) << all;
  ASSERT_NE(body, std::string::npos) << all;
  EXPECT_LT(head, body);
  EXPECT_EQ(all.find("First paragraph."), std::string::npos) << all;
  // The frame is the bottom rows only: no transcript area above them.
  const std::string frame = chat.View().content;
  EXPECT_EQ(frame.find("First paragraph."), std::string::npos);
  EXPECT_FALSE(chat.View().alt_screen);
  printed.clear();
  // The end of the turn commits the answer, so all its paragraphs arrive in this one step.
  collectPrints(chat.Update(text(event::Kind::kTurnDone, "")), printed);
  all = Join(printed, "\n");
  const size_t first = all.find("First paragraph.");
  // The asterisks are gone because the answer is printed rendered, and the styling is stripped by
  // collectPrints.
  const size_t second = all.find("Second one.");
  const size_t third = all.find("third");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  ASSERT_NE(third, std::string::npos) << all;
  EXPECT_EQ(all.find("weigh the plan"), std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Printed once: a later step prints nothing of it again.
  EXPECT_EQ(all.find("First paragraph.", first + 1), std::string::npos) << all;
  printed.clear();
  // A focus message brings no text of its own, so a print here could only be something left over
  // from an earlier step.
  collectPrints(chat.Update(tui::FocusMsg{}), printed);
  EXPECT_TRUE(printed.empty());
  // Each print fits above the bottom rows.
  chat.notice(std::string(200, 'x'));
  // The notice was made outside a step, so it waits in pendingCommit until this one. Its 200
  // characters at width 60 wrap to at least four lines.
  collectPrints(chat.Update(tui::FocusMsg{}), printed);
  ASSERT_FALSE(printed.empty());
  for (const std::string& p : printed) {
    EXPECT_LE(static_cast<int>(Split(p, "\n").size()), chat.scrollChunkHeight());
  }
}

event::Event toolEvent(event::Kind k, std::string id, std::string name, std::string output = "") {
  event::Event e;
  e.kind = k;
  e.tool.id = std::move(id);
  e.tool.name = std::move(name);
  e.tool.output = std::move(output);
  return e;
}

std::string numberedLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// A native chat at 80x20 whose start-up prints are already taken.
class NativeChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chat.nativeScrollback);
    // The fake clock goes in before the first step, so no step of these tests runs on another one.
    // The size message then takes the start-up prints out of the way.
    chat.clock = &clock;
    (void)Printed(tui::WindowSizeMsg{80, 20});
  }
  // What one step prints, as plain text.
  std::string Printed(const tui::Msg& m) {
    std::vector<std::string> out;
    collectPrints(chat.Update(m), out);
    return Join(out, "\n");
  }
  std::string Printed(const event::Event& e) { return Printed(agentEventMsg{e}); }

  // Members are constructed in the order they are declared, so this has to stay above chat for the
  // native display to be chosen.
  envVar termux{"TERMUX_VERSION", "0.118"};
  FakeClock clock;
  chatTUI chat;
};

TEST_F(NativeChat, ToolOutputIsPrintedOnceAsItsSummary) {
  event::Event d = toolEvent(event::Kind::kToolDispatch, "c1", "grep");
  d.tool.args = R"({"pattern":"make"})";
  EXPECT_NE(Printed(d).find("Search(make)"), std::string::npos);
  // Nothing of the running tool or its live output reaches the scrollback.
  EXPECT_EQ(Printed(toolEvent(event::Kind::kToolProgress, "c1", "grep", "a\nb\n")), "");
  // This piece has no newline, which makes three lines so far: a, b and the unfinished c.
  EXPECT_EQ(Printed(toolEvent(event::Kind::kToolProgress, "c1", "grep", "c")), "");
  EXPECT_EQ(chat.toolStreamIdx, -1);
  EXPECT_EQ(termtext::Strip(chat.View().content).find("working"), std::string::npos);
  // The end prints the line count (the unfinished line counts) once.
  const std::string end = Printed(toolEvent(event::Kind::kToolResult, "c1", "grep", "a\nb\nc\n"));
  EXPECT_NE(end.find("\xe2\x8e\xbf  3 lines"), std::string::npos) << end;
  // The finished tool leaves no stream behind that a later tool's output could be added to.
  EXPECT_TRUE(chat.toolStreamID.empty());
  // A tool with no output prints nothing at its end.
  (void)Printed(toolEvent(event::Kind::kToolDispatch, "c2", "read_file"));
  EXPECT_EQ(Printed(toolEvent(event::Kind::kToolResult, "c2", "read_file", "")), "");
}

TEST_F(NativeChat, ShellOutputFoldsAndItsToggleIsPrintedAgain) {
  const std::string id = "shell-seq";
  EXPECT_EQ(Printed(toolEvent(event::Kind::kToolProgress, id, "bash", numberedLines(12))), "");
  const std::string folded = Printed(toolEvent(event::Kind::kToolResult, id, "bash", numberedLines(12)));
  EXPECT_NE(folded.find("line 9"), std::string::npos) << folded;
  EXPECT_EQ(folded.find("line 10"), std::string::npos) << folded;
  EXPECT_NE(folded.find("\xe2\x80\xa6 2 more lines (Ctrl+B)"), std::string::npos) << folded;
  // Ctrl+B cannot change what was printed: the expanded form is printed
  // below it, and folding again prints the folded form again.
  const std::string expanded = Printed(tui::ParseKey("ctrl+b"));
  EXPECT_NE(expanded.find("line 0"), std::string::npos) << expanded;
  EXPECT_NE(expanded.find("line 11"), std::string::npos) << expanded;
  const std::string again = Printed(tui::ParseKey("ctrl+b"));
  EXPECT_NE(again.find("2 more lines (Ctrl+B)"), std::string::npos) << again;
  EXPECT_EQ(again.find("line 11"), std::string::npos) << again;
}

TEST_F(NativeChat, EachStateOfASessionOperationIsABlockOfItsOwn) {
  auto op = [](uint64_t rev, std::string status, std::string activity) {
    event::Event e;
    e.kind = event::Kind::kSessionOperation;
    auto info = std::make_shared<event::SessionOperationInfo>();
    info->operation_id = "A";
    info->operation_revision = rev;
    info->status = std::move(status);
    info->activity = std::move(activity);
    info->summary = "the summary";
    e.session_operation = info;
    return e;
  };
  EXPECT_NE(Printed(op(1, "running", "")).find("compacting conversation"), std::string::npos);
  EXPECT_NE(Printed(op(2, "running", "finalizing")).find("saving compaction result"), std::string::npos);
  EXPECT_NE(Printed(op(3, "completed", "")).find("Context compacted"), std::string::npos);
  // Each block adds at most one. Both running states must still be there after the operation
  // completed, and the completed block matches neither text.
  int lines = 0;
  for (const std::string& b : chat.transcript) {
    const std::string t = termtext::Strip(b);
    lines += t.find("compacting conversation") != std::string::npos || t.find("saving compaction") != std::string::npos;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(NativeChat, SubagentCopiesArePrintedOnPhaseChangesAndAtMostEveryTwoSeconds) {
  auto progress = [](std::string name, std::string output) {
    return toolEvent(event::Kind::kToolProgress, "sub1", "tarnwick.subagent." + name, std::move(output));
  };
  const size_t blocks = chat.transcript.size();
  EXPECT_NE(Printed(progress("status", "running")).find("running \xc2\xb7 0s \xc2\xb7 0s ago"), std::string::npos);
  EXPECT_NE(Printed(progress("status", "reasoning")).find("reasoning"), std::string::npos);
  // Text alone does not force a print: the clock has not moved since the copy printed for the
  // phase change.
  EXPECT_EQ(Printed(progress("text", "drafting")), "");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Printed(progress("text", " more")), "");
  // Now 2.5 seconds have passed since the last copy, beyond the two-second limit. The copy holds
  // all three pieces of text, including the two that printed nothing when they came.
  clock.Advance(std::chrono::milliseconds(1500));
  const std::string copy = Printed(progress("text", " text"));
  EXPECT_NE(copy.find("\xe2\x9c\x8e drafting more text"), std::string::npos) << copy;
  // The end is always printed, with the reported run time.
  event::Event done = progress("status", "completed");
  // 1500 ms is shown as 1s, while the fake clock has moved 2.5 seconds, so the time shown is the
  // reported one.
  done.tool.duration_ms = 1500;
  EXPECT_NE(Printed(done).find("completed \xe2\x9c\x93 \xc2\xb7 1s"), std::string::npos);
  // The copies are printed only: the transcript holds none of them.
  EXPECT_EQ(chat.transcript.size(), blocks);
  // Names of the family that are none of the four are not shown.
  EXPECT_EQ(Printed(toolEvent(event::Kind::kToolProgress, "sub2", "tarnwick.subagent.other", "x")), "");
  EXPECT_FALSE(chat.subagentProgress.contains("sub2"));
}

TEST(NativeScrollback, TheViewportDropsWhatItCommitted) {
  // With none of the four set, the chat takes the viewport display, where flushPendingCommit
  // clears the waiting blocks without printing them.
  envVar a("TERMUX_VERSION", nullptr), b("TERMUX_APP_PID", nullptr), c("TERMUX__PREFIX", nullptr), d("PREFIX", nullptr);
  chatTUI chat;
  ASSERT_FALSE(chat.nativeScrollback);
  std::vector<std::string> printed;
  collectPrints(chat.Update(tui::WindowSizeMsg{60, 20}), printed);
  collectPrints(chat.Update(text(event::Kind::kText, "An answer.\n\nmore")), printed);
  collectPrints(chat.Update(text(event::Kind::kTurnDone, "")), printed);
  EXPECT_TRUE(printed.empty());
  // Nothing piles up behind the viewport.
  EXPECT_TRUE(chat.pendingCommit.empty());
  // The answer is drawn in the frame from the transcript instead.
  EXPECT_NE(termtext::Strip(chat.View().content).find("An answer."), std::string::npos);
}

}  // namespace
}  // namespace tw::cli::chat
