// The chat model with tool calls, side events, the footer and receipts:
// what the transcript and the bottom of the screen show as events arrive.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/strings.h"
#include "billing/quote.h"
#include "cli/chat/chat.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"

namespace tw::cli::chat {
namespace {

// Joins the blocks with their escape codes stripped, so a test can search for words that colour
// codes would otherwise split. Checks for leaked control sequences mostly read the raw block
// instead.
std::string Plain(const chatTUI& chat) {
  std::vector<std::string> out;
  for (const std::string& b : chat.transcript) out.push_back(termtext::Strip(b));
  return Join(out, "\n");
}

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Drives a real chat model by feeding it the messages it would get while running, then reads its
// public state. No event loop runs here, so ticks and timer messages have to be sent by hand.
class ChatParts : public ::testing::Test {
 protected:
  void SetUp() override {
    chat.ctrl = session;
    chat.turnCtl = session;
    // The first size makes the model draw its opening block, so the session must be set before it.
    // The transcript is then not empty when a test starts, which is why tests compare block counts
    // or read back() rather than use fixed indexes.
    chat.Update(tui::WindowSizeMsg{100, 30});
  }
  void Apply(const event::Event& e) { chat.Update(agentEventMsg{e}); }
  event::Event Tool(event::Kind kind, std::string id, std::string name, std::string output = "") {
    event::Event e;
    e.kind = kind;
    e.tool.id = std::move(id);
    e.tool.name = std::move(name);
    e.tool.output = std::move(output);
    return e;
  }
  // Sends the piece under the name bash whatever tool owns the id. The slot is found by id alone,
  // so this also serves the grep call below.
  void Progress(const std::string& id, std::string text) {
    Apply(Tool(event::Kind::kToolProgress, id, "bash", std::move(text)));
  }
  // The block of a tool's slot as plain text.
  std::string Slot(const std::string& id) {
    // The map holds an index into the transcript, not the text. The marker for an unknown id makes
    // a failed comparison readable, and at() throws if an index points past the end.
    auto it = chat.shellTranscriptIdx.find(id);
    if (it == chat.shellTranscriptIdx.end()) return "<no slot>";
    return termtext::Strip(chat.transcript.at(static_cast<size_t>(it->second)));
  }

  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(ChatParts, ToolCallShowsACardThenItsOutputSummary) {
  event::Event d = Tool(event::Kind::kToolDispatch, "c1", "bash");
  d.tool.args = R"({"command":"ls -l"})";
  Apply(d);
  EXPECT_NE(Plain(chat).find("  \xe2\x97\x8f Bash(ls -l)"), std::string::npos) << Plain(chat);
  // The slot exists from the dispatch on, before there is any output, and shows a running timer
  // until the first piece replaces it.
  EXPECT_NE(Slot("c1").find("working \xc2\xb7 0s"), std::string::npos) << Slot("c1");
  // Pieces that split a line: the unfinished part shows live, the line
  // counts once when it is completed.
  Progress("c1", "alp");
  EXPECT_EQ(Slot("c1"), "  \xe2\x8e\xbf  alp");
  Progress("c1", "ha\r\nbeta\r\n");
  EXPECT_EQ(Slot("c1"), "  \xe2\x8e\xbf  alpha\n     beta");
  // Two, not three: "alp" and "ha" arrived in separate pieces but make one line, "alpha", counted
  // when its line break came. The carriage returns are dropped and do not show in the slot.
  EXPECT_EQ(chat.toolLineCount, 2);
  // Output cannot drive the terminal.
  Progress("c1", "\x1b]52;c;eA==\x07\n");
  // Looks at the raw block because Slot strips escape sequences, which would hide one that had got
  // through.
  EXPECT_EQ(chat.transcript.back().find("\x1b]52"), std::string::npos);
  // A shell call's summary is its output (all of it up to ten lines).
  Apply(Tool(event::Kind::kToolResult, "c1", "bash", "alpha\nbeta\nx\n"));
  // The result's own output replaces what was streamed, so the third line is "x" and nothing
  // remains of the control sequence sent before it.
  EXPECT_EQ(Slot("c1"), "  \xe2\x8e\xbf  alpha\n     beta\n     x");
  EXPECT_TRUE(chat.toolStreamID.empty());
  // Any other tool's is its line count.
  Apply(Tool(event::Kind::kToolDispatch, "c2", "grep"));
  Progress("c2", "a\nb\n");
  Apply(Tool(event::Kind::kToolResult, "c2", "grep", "a\nb\nc\n"));
  // The count comes from the result's output, a, b and c, and not from the two lines that were
  // streamed.
  EXPECT_EQ(Slot("c2"), "  \xe2\x8e\xbf  3 lines");
}

// A shell call of more than ten lines folds to its first and last five.
TEST_F(ChatParts, LongShellCallShowsItsFirstAndLastLines) {
  event::Event d = Tool(event::Kind::kToolDispatch, "c1", "bash");
  d.tool.args = R"({"command":"seq 1 30"})";
  Apply(d);
  std::string out;
  for (int i = 1; i <= 30; ++i) out += std::to_string(i) + "\n";
  Progress("c1", out);
  // While the call runs, the slot follows the end of the output: of 30 lines the last eight, 23 to
  // 30, are shown. The first-and-last fold applies only once the result is in.
  EXPECT_EQ(Slot("c1"), "  \xe2\x8e\xbf  23\n     24\n     25\n     26\n     27\n     28\n     29\n     30");
  Apply(Tool(event::Kind::kToolResult, "c1", "bash", out));
  // 30 lines less the five at each end leave the 20 that the middle row reports.
  EXPECT_EQ(
      Slot("c1"),
      "  \xe2\x8e\xbf  1\n     2\n     3\n     4\n     5\n     \xe2\x80\xa6 20 more lines (Ctrl+B)\n     26\n     "
      "27\n     28\n     29\n     30");
  chat.Update(tui::ParseKey("ctrl+b"));
  EXPECT_NE(Slot("c1").find("     15\n"), std::string::npos);
  chat.Update(tui::ParseKey("ctrl+b"));
  EXPECT_NE(Slot("c1").find("20 more lines (Ctrl+B)"), std::string::npos);
}

TEST_F(ChatParts, FileChangeShowsADiffWithoutARunningIndicator) {
  event::Event d = Tool(event::Kind::kToolDispatch, "c2", "write_file");
  d.tool.args = R"({"path":"a.txt","content":"beta"})";
  d.tool.file_diff.diff = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-alpha\n+beta\n";
  d.tool.file_diff.added = 1;
  d.tool.file_diff.removed = 1;
  Apply(d);
  const std::string text = Plain(chat);
  EXPECT_NE(text.find("  \xe2\x97\x8f Write(a.txt)  +1 -1"), std::string::npos) << text;
  EXPECT_NE(text.find("- alpha"), std::string::npos) << text;
  EXPECT_NE(text.find("+ beta"), std::string::npos) << text;
  EXPECT_EQ(text.find("working"), std::string::npos);
  // The dispatch already carries the diff, so the card is complete at once. No slot is registered,
  // and so there is nothing for a running timer to be drawn in.
  EXPECT_FALSE(chat.shellTranscriptIdx.contains("c2"));
  // todo_write shows nothing; its result fills the panel again.
  chat.todosDismissed = true;
  const size_t blocks = chat.transcript.size();
  Apply(Tool(event::Kind::kToolDispatch, "t1", "todo_write"));
  EXPECT_EQ(chat.transcript.size(), blocks);
  event::Event r = Tool(event::Kind::kToolResult, "t1", "todo_write");
  r.tool.todo_written = true;
  r.tool.todos = {event::Todo{.content = "write tests", .status = "in_progress"}};
  Apply(r);
  EXPECT_FALSE(chat.todosDismissed);
  EXPECT_NE(termtext::Strip(chat.renderTodoPanel()).find("\xe2\x96\xb6 write tests"), std::string::npos);
}

// Slots opened directly with beginToolRunning under a "shell-" id fold differently from the bash
// calls above: they keep the first ten lines and put a footer last, with no tail of the output.
TEST_F(ChatParts, ShellSlotsFoldAndExpand) {
  struct Case {
    int lines;
    std::string lastShown;  // the slot's last line when collapsed
    int rows;
  };
  // The two sides of the limit. Ten lines fit with no footer; eleven give ten lines and a footer,
  // so folding saves no row there and 11 rows are expected.
  const Case cases[] = {
      {10, "line 9", 10},
      {11, "\xe2\x80\xa6 1 more lines (Ctrl+B)", 11},
  };
  for (const Case& c : cases) {
    // The cases share one chat, so each needs an id of its own to get a fresh slot.
    const std::string id = "shell-ls" + std::to_string(c.lines);
    chat.beginToolRunning(id);
    Progress(id, Lines(0, c.lines));
    Apply(Tool(event::Kind::kToolResult, id, "bash", Lines(0, c.lines)));
    std::vector<std::string> rows = Split(Slot(id), "\n");
    ASSERT_EQ(static_cast<int>(rows.size()), c.rows) << c.lines;
    EXPECT_NE(rows.back().find(c.lastShown), std::string::npos) << rows.back();
  }
  // 250 lines: 10 and the collapsed footer, then 200 and the expanded footer.
  const std::string id = "shell-seq";
  chat.beginToolRunning(id);
  Progress(id, Lines(0, 125));
  Progress(id, Lines(125, 250));
  Apply(Tool(event::Kind::kToolResult, id, "bash", Lines(0, 250)));
  std::vector<std::string> rows = Split(Slot(id), "\n");
  // Ten lines and the footer, which reports 250 - 10 = 240 hidden. The result holds the whole
  // output again, and the streamed pieces must not be added to it.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_NE(rows.back().find("\xe2\x80\xa6 240 more lines (Ctrl+B)"), std::string::npos);
  chat.Update(tui::ParseKey("ctrl+b"));
  rows = Split(Slot(id), "\n");
  // Opening a slot stops at 200 lines, so 250 leave 50 in the footer. That footer does not offer
  // Ctrl+B, since the key would only fold the slot, not show more.
  ASSERT_EQ(rows.size(), 201u);
  EXPECT_NE(rows[199].find("line 199"), std::string::npos);
  EXPECT_NE(rows.back().find("\xe2\x80\xa6 50 more lines"), std::string::npos);
  EXPECT_EQ(rows.back().find("Ctrl+B"), std::string::npos);
  chat.Update(tui::ParseKey("ctrl+b"));
  EXPECT_EQ(Split(Slot(id), "\n").size(), 11u);
  // The latest slot belongs to another tool: Ctrl+B leaves everything.
  chat.beginToolRunning("c9");
  Apply(Tool(event::Kind::kToolResult, "c9", "read_file", "x\n"));
  const std::string before = Slot(id);
  chat.Update(tui::ParseKey("ctrl+b"));
  EXPECT_EQ(Slot(id), before);
}

// Interleaves two running slots to prove that line counts are kept by id. With one shared counter,
// "b" would report lines that belong to "a", or the other way round.
TEST_F(ChatParts, ParallelStreamsKeepTheirOwnCounts) {
  chat.beginToolRunning("a");
  chat.beginToolRunning("b");
  Progress("a", "1\n2\n3\n");
  Progress("b", "x\n");
  // This result has no output, so the summary falls back to the number of lines streamed for that
  // id: three for "a" and one for "b". Compare the grep call above, where the result's output
  // decided.
  Apply(Tool(event::Kind::kToolResult, "a", "bash"));
  EXPECT_EQ(Slot("a"), "  \xe2\x8e\xbf  3 lines");
  Apply(Tool(event::Kind::kToolResult, "b", "bash"));
  EXPECT_EQ(Slot("b"), "  \xe2\x8e\xbf  1 lines");
}

TEST_F(ChatParts, FailedShellCallShowsItsDetail) {
  // No dispatch came first, so there is no slot to rewrite. The result has to add a block of its
  // own that holds both the card and the error.
  event::Event r = Tool(event::Kind::kToolResult, "c3", "bash");
  r.tool.err = "boom\x1b[2J";
  Apply(r);
  const std::string last = termtext::Strip(chat.transcript.back());
  EXPECT_EQ(last.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(last.find("  \xe2\x97\x8f "), std::string::npos);
  EXPECT_NE(last.find("\xe2\x8a\x98 boom"), std::string::npos) << last;
}

TEST_F(ChatParts, SessionOperationsRewriteOneLine) {
  // The info is created as a non-const object and only then stored in the event. That is what
  // makes the const_pointer_cast calls further down well defined.
  auto op = [](std::string id, uint64_t rev, std::string status, std::string activity = "") {
    event::Event e;
    e.kind = event::Kind::kSessionOperation;
    auto info = std::make_shared<event::SessionOperationInfo>();
    info->operation_id = std::move(id);
    info->operation_revision = rev;
    info->status = std::move(status);
    info->activity = std::move(activity);
    e.session_operation = info;
    return e;
  };
  Apply(op("A", 5, "running"));
  // The count is taken after A's line was added. As long as it stays the same, later updates
  // rewrote that line instead of adding another.
  const size_t blocks = chat.transcript.size();
  const std::string shown = termtext::Strip(chat.transcript.back());
  EXPECT_EQ(shown, "  \xe2\x8b\xaf compacting conversation\xe2\x80\xa6");
  Apply(op("A", 4, "running", "finalizing"));  // an older revision
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), shown);
  Apply(op("B", 1, "running"));  // another operation while A is shown
  EXPECT_EQ(chat.transcript.size(), blocks);
  // A newer revision of the shown operation is accepted and its activity changes the wording.
  // Revision 4 above was dropped because 5 was already on screen.
  Apply(op("A", 6, "running", "finalizing"));
  EXPECT_EQ(chat.transcript.size(), blocks);
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), "  \xe2\x8b\xaf saving compaction result\xe2\x80\xa6");
  // Automatic compaction stays silent while an operation is shown.
  event::Event started;
  started.kind = event::Kind::kCompactionStarted;
  Apply(started);
  EXPECT_EQ(chat.transcript.size(), blocks);
  Apply(op("A", 7, "completed"));
  EXPECT_EQ(chat.transcript.size(), blocks);
  // Completion rewrites the line in place and releases the state that marks an operation as shown.
  // Only after that can another operation take over.
  EXPECT_FALSE(chat.maintenance.has_value());
  // A higher revision is not enough to reopen a finished operation: 8 follows 7, yet the line must
  // still say that the context was compacted.
  Apply(op("A", 8, "running"));  // running after completed
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find("Context compacted"), std::string::npos);
  Apply(op("B", 2, "running"));  // B's next update is shown now
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), "  \xe2\x8b\xaf compacting conversation\xe2\x80\xa6");
  // Another runtime's update of B is foreign; an empty epoch matches.
  event::Event epoch = op("B", 3, "running", "finalizing");
  std::const_pointer_cast<event::SessionOperationInfo>(epoch.session_operation)->runtime_epoch = "e1";
  // The shown operation has no epoch yet, so this update matches and changes the line to "saving".
  // From here on B belongs to epoch "e1".
  Apply(epoch);
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find("saving"), std::string::npos);
  std::const_pointer_cast<event::SessionOperationInfo>(epoch.session_operation)->runtime_epoch = "e2";
  std::const_pointer_cast<event::SessionOperationInfo>(epoch.session_operation)->operation_revision = 4;
  std::const_pointer_cast<event::SessionOperationInfo>(epoch.session_operation)->status = "completed";
  // Revision 4 is newer than 3 and would finish B, but epoch "e2" differs from "e1". The update is
  // ignored, so the line and the maintenance state both stay.
  Apply(epoch);
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find("saving"), std::string::npos);
  EXPECT_TRUE(chat.maintenance.has_value());
}

TEST_F(ChatParts, SubagentProgressIsOneBlockUpdatedInPlace) {
  FakeClock clock;
  // The clock has to be in place before the first progress event, because the run time is measured
  // from that event.
  chat.clock = &clock;
  // The last part of the tool name says what kind of progress it is: status, reasoning or text.
  // The id stays "sub1" throughout, so all the events land in one block.
  auto progress = [&](std::string name, std::string output, int64_t ms = 0) {
    event::Event e = Tool(event::Kind::kToolProgress, "sub1", "tarnwick.subagent." + name, std::move(output));
    e.tool.duration_ms = ms;
    Apply(e);
  };
  auto block = [&] {
    auto it = chat.subagentProgressIdx.find("sub1");
    return it == chat.subagentProgressIdx.end() ? std::string("<none>")
                                                : termtext::Strip(chat.transcript.at(static_cast<size_t>(it->second)));
  };
  chat.showReasoning = false;
  progress("status", "running");
  const size_t blocks = chat.transcript.size();
  // The first time is how long the subagent has run, the second how long ago it last reported.
  // Both are zero at the first event; after three silent seconds both read 3s.
  EXPECT_EQ(block(), "  \xe2\x8e\xbf  running \xc2\xb7 0s \xc2\xb7 0s ago");
  // The tick refreshes the timers of a running subagent.
  clock.Advance(std::chrono::seconds(3));
  chat.tickSubagentProgress();
  EXPECT_EQ(block(), "  \xe2\x8e\xbf  running \xc2\xb7 3s \xc2\xb7 3s ago");
  // With reasoning display off, previews are kept but not drawn.
  progress("reasoning", "weighing\tthe plan\n");
  EXPECT_EQ(block().find("weighing"), std::string::npos);
  // The text is stored as it came, with its tab and newline, and is only cleaned up for drawing.
  // That is why switching reasoning on later can still show it, with the tab as two spaces.
  EXPECT_EQ(chat.subagentProgress.at("sub1").reasoning, "weighing\tthe plan\n");
  progress("status", "tool");
  EXPECT_NE(block().find("using tools"), std::string::npos) << block();
  EXPECT_EQ(block().find("weighing"), std::string::npos);
  // On: the previews come first, the status line last; outside text has no
  // controls.
  chat.showReasoning = true;
  progress("text", "draft \x1b]0;title\x07done");
  const std::string shown = block();
  EXPECT_NE(shown.find("\xe2\x8e\xbf  \xe2\x96\x8e weighing  the plan"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\xe2\x9c\x8e draft"), std::string::npos) << shown;
  EXPECT_EQ(chat.transcript.at(static_cast<size_t>(chat.subagentProgressIdx.at("sub1"))).find("\x1b]0"),
            std::string::npos);
  EXPECT_LT(shown.find("weighing"), shown.find("using tools"));
  EXPECT_EQ(chat.transcript.size(), blocks);
  // Done: the reported run time, else the time since the first event.
  struct Case {
    std::string phase;
    int64_t ms;
    std::string status;
  };
  // 1500 ms is cut down to 1s, not rounded up. With no reported time, "failed" uses the 3s on the
  // fake clock. A phase the model has no wording for is shown as it is and, unlike the finished
  // ones, keeps the "ago" timer.
  const Case cases[] = {
      {"completed", 1500, "completed \xe2\x9c\x93 \xc2\xb7 1s"},
      {"failed", 0, "failed \xe2\x9c\x97 \xc2\xb7 3s"},
      {"on hold", 0, "on hold \xc2\xb7 3s \xc2\xb7 0s ago"},
  };
  for (const Case& c : cases) {
    // Clears the time reported by an earlier case. Otherwise 1500 could still be in place when the
    // next case is meant to show the time since the first event.
    chat.subagentProgress.at("sub1").durationMs = 0;
    progress("status", c.phase, c.ms);
    const std::vector<std::string> rows = Split(block(), "\n");
    EXPECT_NE(rows.back().find(c.status), std::string::npos) << c.phase << ": " << rows.back();
  }
  // A long preview keeps its last 12 wrapped lines.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "row " + std::to_string(i) + "\n";
  // Of 30 rows the last 12, "row 18" to "row 29", remain. The final newline must not count as an
  // empty row, or "row 29" would not be last.
  EXPECT_EQ(Split(subagentPreviewBlock("x", many, 100, 12), "\n").size(), 12u);
  EXPECT_EQ(Split(subagentPreviewBlock("x", many, 100, 12), "\n").back(), "row 29");
}

TEST_F(ChatParts, SideEventsAndWaits) {
  event::Event g;
  g.kind = event::Kind::kGuardianAssessment;
  g.guardian = {.tool = "bash",
                .subject = "rm -rf build",
                .outcome = "deny",
                .risk_level = "high",
                .user_authorization = "none",
                .rationale = "destructive"};
  Apply(g);
  EXPECT_EQ(termtext::Strip(chat.transcript.back()),
            "  ! Guardian deny \xc2\xb7 bash \xc2\xb7 rm -rf build \xc2\xb7 risk=high \xc2\xb7 authorization=none "
            "\xc2\xb7 destructive");
  // Assigning a whole new value also clears the subject, risk and rationale of the denial. Empty
  // fields are left out together with their separators, and an allowed call gets the quieter mark.
  g.guardian = {.tool = "bash", .outcome = "allow"};
  Apply(g);
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), "  \xc2\xb7 Guardian allow \xc2\xb7 bash");

  // Stream restarts: "connect" prints nothing, any other reason the line.
  const size_t blocks = chat.transcript.size();
  event::Event s;
  s.kind = event::Kind::kStreamAttempt;
  s.stream_attempt.action = "discard";
  s.stream_attempt.reason = "connect";
  Apply(s);
  EXPECT_EQ(chat.transcript.size(), blocks);
  s.stream_attempt.reason = "";
  Apply(s);
  EXPECT_EQ(termtext::Strip(chat.transcript.back()),
            "  \xe2\x86\xbb stream interrupted \xe2\x80\x94 reconnecting\xe2\x80\xa6");

  // The provider wait rounds up to whole seconds.
  chat.unixMillis = [] { return int64_t{1'000'000}; };
  // Offsets in milliseconds from the fixed time above. 1 and 1000 both give 1s while 1001 already
  // gives 2s, so a wait is not shown as shorter than it is. A time in the past stops at 0s instead
  // of going negative.
  const std::pair<int64_t, const char*> waits[] = {{1, "1s"}, {1000, "1s"}, {1001, "2s"}, {-5000, "0s"}};
  for (const auto& [ahead, want] : waits) {
    event::Event r;
    r.kind = event::Kind::kRetrying;
    r.retry_attempt = 1;
    r.retry_max = 3;
    auto rec = std::make_shared<event::RecoveryStatus>();
    rec->waiting = true;
    rec->phase = "rate_limit";
    rec->next_attempt_at = 1'000'000 + ahead;
    r.recovery = rec;
    Apply(r);
    std::optional<std::string> line = chat.waitingRecoveryLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(std::string("waiting for provider (rate_limit), retry in ") + want), std::string::npos)
        << *line;
    Apply(s);  // a stream attempt keeps the retry state
    EXPECT_EQ(chat.retryAttempt, 1);
  }
  event::Event n;
  n.kind = event::Kind::kNotice;
  n.text = "x";
  Apply(n);
  // Unlike the stream attempt in the loop, an ordinary notice ends the retry state, and the
  // waiting line disappears with it.
  EXPECT_EQ(chat.retryAttempt, 0);
  EXPECT_FALSE(chat.waitingRecoveryLine().has_value());

  // A completion summary needing attention, with reasoning hidden: the
  // warning only.
  event::Event c;
  c.kind = event::Kind::kCompletionSummary;
  auto info = std::make_shared<event::CompletionSummaryInfo>();
  info->checks_failed = 1;
  c.completion = info;
  Apply(c);
  EXPECT_EQ(termtext::Strip(chat.transcript.back()), "  ! This turn still has verification or review gaps.");
}

TEST_F(ChatParts, UsageGivesAReceiptAndTheFooterItsGroups) {
  // The profile is global, not part of the chat, and a later check compares coloured text. The
  // checks in this test are EXPECT ones, which carry on after a failure, so the reset at the end
  // is still reached.
  render::setColorProfile(termtext::Profile::kTrueColor);
  chat.label = "acme/m";
  chat.statusSnapshot = [] {
    chatTUI::statusSnapshotData d;
    d.attached = true;
    d.contextUsed = 150000;
    d.contextWindow = 200000;
    // The compact figure is the distance to this ratio: 150000 of 200000 is 75%, and 80% less 75%
    // gives the 5% expected in the footer.
    d.compactRatio = 0.8;
    d.toolApprovalMode = "workspace-write";
    return d;
  };
  event::Event u;
  u.kind = event::Kind::kUsage;
  auto usage = std::make_shared<provider::Usage>();
  usage->total_tokens = 1400;
  usage->prompt_tokens = 1200;
  // The turn's hit rate is taken over hits and misses, 900 / (900 + 100) = 90%. Dividing by the
  // 1200 prompt tokens would give 75%. The average comes from the session counts, 40 / (40 + 60) =
  // 40%.
  usage->cache_hit_tokens = 900;
  usage->cache_miss_tokens = 100;
  usage->completion_tokens = 200;
  u.usage = usage;
  u.session_hit = 40;
  u.session_miss = 60;
  auto quote = std::make_shared<billing::CostQuote>();
  quote->cost_complete = true;
  quote->complete = true;
  quote->original = {"0.02", "USD"};
  u.cost_quote = quote;
  Apply(u);
  const std::string text = Plain(chat);
  EXPECT_NE(text.find("TURN  1.4K tok"), std::string::npos) << text;
  // Only the 200 completion tokens count here, while the receipt shows the total of 1400.
  EXPECT_EQ(chat.turnTokens, 200);
  const std::string footer = termtext::Strip(chat.renderFooter());
  EXPECT_NE(footer.find("Workspace"), std::string::npos) << footer;
  EXPECT_NE(footer.find("MODEL acme/m"), std::string::npos) << footer;
  EXPECT_NE(footer.find("CACHE turn hit 90.00% \xc2\xb7 avg 40.00%"), std::string::npos) << footer;
  EXPECT_NE(footer.find("CTX 150.0K (75%)  COMPACT 5%"), std::string::npos) << footer;
  EXPECT_NE(footer.find("COST \xe2\x89\x88$0.0200"), std::string::npos) << footer;
  // The cache group is coloured by the session rate.
  EXPECT_NE(chat.renderFooter().find(paletteText("warn", "turn hit 90.00% \xc2\xb7 avg 40.00%")), std::string::npos);
  // Without per-turn usage no receipt, the cost still adds up.
  chat.showTurnUsage = false;
  const size_t blocks = chat.transcript.size();
  // Applying the same event again adds its cost a second time, 0.02 + 0.02 = 0.04, although no
  // receipt is printed.
  Apply(u);
  EXPECT_EQ(chat.transcript.size(), blocks);
  EXPECT_NE(termtext::Strip(chat.renderFooter()).find("COST \xe2\x89\x88$0.0400"), std::string::npos);
  // A status-line command's output replaces the model and telemetry groups.
  chat.statuslineCmd = "mine";
  chat.Update(statuslineMsg{"branch main"});
  const std::string own = termtext::Strip(chat.renderFooter());
  EXPECT_EQ(own.find("MODEL"), std::string::npos) << own;
  EXPECT_EQ(own.find("CTX"), std::string::npos) << own;
  EXPECT_NE(own.find("  branch main"), std::string::npos) << own;
  // Every footer row fits the terminal at 40, 80 and 200 columns.
  chat.statuslineCmd.clear();
  for (int w : {40, 80, 200}) {
    // The size has to change before each drawing, because the footer is laid out for the width the
    // model last received.
    chat.Update(tui::WindowSizeMsg{w, 30});
    for (const std::string& row : Split(chat.renderFooter(), "\n")) {
      // The row is measured with its colour codes still in it, so the check relies on Width
      // counting visible columns, not bytes.
      EXPECT_LE(termtext::Width(row), w) << w << ": " << termtext::Strip(row);
    }
  }
  render::setColorProfile(termtext::Profile::kNoTerminal);
}

TEST_F(ChatParts, ApprovalBannerAsksWithTheToolAndChoices) {
  event::Event a;
  a.kind = event::Kind::kApprovalRequest;
  a.approval.id = "ap";
  a.approval.tool = "bash";
  // 120 characters are too long both for the head line, which keeps 71 and an ellipsis, and for
  // one row of the full text.
  a.approval.subject = std::string(120, 'z');
  a.approval.reason = "not in the allow list";
  FakeClock clock;
  chat.clock = &clock;
  Apply(a);
  const std::string banner = termtext::Strip(chat.renderApprovalBanner());
  // Moves time on so that the key below arrives some while after the request and not at the same
  // instant.
  clock.Advance(std::chrono::milliseconds(400));
  EXPECT_NE(banner.find("\xe2\x8f\xb8 Permission required"), std::string::npos) << banner;
  // The head line carries the shortened subject, the whole one follows.
  EXPECT_NE(banner.find("Will call tool bash " + std::string(71, 'z') + "\xe2\x80\xa6."), std::string::npos) << banner;
  // A run of 96 is longer than the 71 kept in the head line, so it can only match the full subject
  // below. All 120 are not searched for as one run, because the subject is wrapped.
  EXPECT_NE(banner.find(std::string(96, 'z')), std::string::npos) << banner;
  EXPECT_NE(banner.find("Source: built-in tool \xc2\xb7 not in the allow list"), std::string::npos) << banner;
  EXPECT_NE(banner.find("1. "), std::string::npos);
  // While a request is open the number and letter keys answer it, so the input box is hidden and
  // the view has no cursor to place.
  EXPECT_TRUE(chat.hideComposer());
  EXPECT_FALSE(chat.View().cursor.has_value());
  EXPECT_NE(termtext::Strip(chat.renderFooter()).find("1 allow once \xc2\xb7 2 allow for this session \xc2\xb7 3 deny"),
            std::string::npos);
  // A lone key answers once its typing window has passed.
  chat.Update(tui::ParseKey("n"));
  // The key is held at first, because it might be the start of typed text. The request must stay
  // open until the typing window ends with nothing more typed.
  EXPECT_TRUE(chat.pendingApproval.has_value());
  clock.Advance(std::chrono::milliseconds(kApprovalTypingWindowMillis));
  // Stands in for the timer message that ends the window. It carries the sequence number of the
  // current hold, which ties it to this key press.
  chat.Update(approvalKeyWindowMsg{chat.approvalHoldSeq});
  EXPECT_FALSE(chat.pendingApproval.has_value());
  // A plan approval names no tool; its reason still follows.
  a.approval.tool = "exit_plan_mode";
  // A new id, since the request "ap" has been answered by now. Subject and reason are carried over
  // from it.
  a.approval.id = "plan";
  Apply(a);
  const std::string plan = termtext::Strip(chat.renderApprovalBanner());
  EXPECT_NE(plan.find("Plan ready above \xe2\x80\x94 choose what to do next \xc2\xb7 not in the allow list"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("Will call tool"), std::string::npos);
}

TEST_F(ChatParts, ReplayBundleHoldsTheBannerAndHistory) {
  chat.label = "acme/m";
  std::vector<provider::Message> history(2);
  history[0].role = "user";
  history[0].content = "hello";
  history[1].role = "assistant";
  history[1].content = "hi there";
  // The banner and both messages go into one block, so back() holds the whole replay and the order
  // of its parts can be checked inside it.
  chat.commitReplayBundle(history, "");
  const std::string text = termtext::Strip(chat.transcript.back());
  EXPECT_NE(text.find("\xe2\x97\x86 tarnwick  \xc2\xb7 acme/m"), std::string::npos) << text;
  EXPECT_NE(text.find("\xe2\x80\xba hello"), std::string::npos) << text;
  // The search is case-sensitive: the banner spells the name in lower case, so this finds the
  // heading of the assistant's message.
  EXPECT_NE(text.find("Tarnwick"), std::string::npos) << text;
  EXPECT_NE(text.find("hi there"), std::string::npos) << text;
  EXPECT_LT(text.find("hello"), text.find("hi there"));
  // Drawn again for a new width.
  chat.Update(tui::WindowSizeMsg{40, 30});
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find("hi there"), std::string::npos);
}

TEST_F(ChatParts, ASlotPastACutNamesNoLaterBlock) {
  // A tool's slot, then the transcript is cut below it (a prompt taken
  // back) and grows again: the late result must not rewrite the new block.
  const int cut = static_cast<int>(chat.transcript.size());
  // The new slot takes index `cut`. Truncating to `cut` blocks removes it, and the notice then
  // gets that same index, so an index left in the map would point at the notice.
  chat.beginToolRunning("shell-late");
  chat.truncateTranscriptBlocks(cut);
  chat.notice("a later notice");
  Apply(Tool(event::Kind::kToolResult, "shell-late", "bash", Lines(0, 3)));
  EXPECT_NE(Plain(chat).find("a later notice"), std::string::npos) << Plain(chat);
  // Ctrl+B is the second way to rewrite a slot, so it is tried as well. The late output must not
  // appear anywhere in the transcript.
  chat.Update(tui::ParseKey("ctrl+b"));
  EXPECT_NE(Plain(chat).find("a later notice"), std::string::npos) << Plain(chat);
  EXPECT_EQ(Plain(chat).find("line 0"), std::string::npos) << Plain(chat);
}

// Does not use the fixture, whose SetUp sends the window size straight away. The history has to be
// in the session before that first size, because that is when the opening block is drawn.
TEST(ChatStart, OpensWithTheBannerAndTheStoredConversation) {
  auto session = std::make_shared<testing::RecordingSession>();
  session->AddHistory("user", "what is in a.txt?");
  session->AddHistory("assistant", "It says alpha.");
  chatTUI chat;
  chat.ctrl = session;
  chat.label = "acme/m";
  chat.Update(tui::WindowSizeMsg{100, 30});
  ASSERT_FALSE(chat.transcript.empty());
  const std::string first = termtext::Strip(chat.transcript.front());
  EXPECT_TRUE(first.starts_with("\xe2\x97\x86 tarnwick  \xc2\xb7 acme/m\n")) << first;
  EXPECT_LT(first.find("what is in a.txt?"), first.find("It says alpha."));
  // Only host messages: the banner alone.
  auto quiet = std::make_shared<testing::RecordingSession>();
  chatTUI empty;
  empty.ctrl = quiet;
  empty.Update(tui::WindowSizeMsg{100, 30});
  // Without stored messages the opening block is just the two rows of the banner.
  EXPECT_EQ(Split(termtext::Strip(empty.transcript.front()), "\n").size(), 2u);
}

// An answer of several megabytes is rendered a run of blocks at a time, and
// shows as the whole answer rendered at once would: headings, paragraphs,
// fenced code with blank lines, loose and tight lists with indented
// continuations, quotes and tables across the places where it is cut.
TEST(LongAnswerRenderTest, ARenderedPieceAtATimeShowsAsTheWholeAnswer) {
  std::string answer;
  // Adds whole sections until the text reaches 5 * 2^19 = 2621440 bytes. The running number makes
  // each section different, so a piece that was lost, repeated or put in the wrong order changes
  // the result.
  for (int i = 0; answer.size() < (size_t{5} << 19); ++i) {
    const std::string n = std::to_string(i);
    answer += "## Part " + n + "\n\nThe parser returns a node for token " + n +
              " and checks whether the lexer reached the end of its input.\nA second line of the same paragraph.\n\n";
    answer += "```cpp\nint f" + n + "() {\n\n  return " + n + ";\n}\n```\n\n";
    answer += "1. first item " + n + "\n\n2. second item\n\n   its continuation paragraph\n\n";
    answer += "- tight\n- list\n\n> a quote " + n + "\n> over two lines\n\n| a | b |\n|---|---|\n| " + n + " | x |\n\n";
  }
  // Two columns narrower than the 100 passed to renderAssistantBody below, which leaves that much
  // room beside the text. The two widths must change together or lines wrap in different places.
  render::mdRenderer whole(98);
  std::string expected = whole.Render(answer);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // Compares inside EXPECT_TRUE so that a failure does not print two texts of several megabytes.
  EXPECT_TRUE(renderAssistantBody(answer, 100) == expected);
}

}  // namespace
}  // namespace tw::cli::chat
