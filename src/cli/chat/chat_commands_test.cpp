// The chat's slash dispatcher, the follow-up and steer queue, /reload's
// dispositions, the orderly shutdown and the mouse modes, in process.
//
// The durable inbox is the controller's and not part of this build yet, so
// the queue is driven here against a small in-memory inbox behind the
// chat's session interface; everything else runs on the chat model itself.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/extension_surfaces.h"
#include "cli/chat/intake.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"

namespace tw::cli::chat {
namespace {

// The recording session with an inbox kept in memory, in snapshot order.
class InboxSession : public testing::RecordingSession {
 public:
  Result<control::ChatInboxSnapshot> InboxSnapshot() const override {
    std::lock_guard lock(mu);
    ++reads;
    return snap;
  }
  mutable int reads = 0;  // guarded by mu
  Result<std::string> TryEnqueueFollowup(std::string_view display, std::string_view) override {
    std::lock_guard lock(mu);
    snap.items.push_back({nextID(), "followup", "queued", std::string(display)});
    ++snap.revision;
    return snap.items.back().id;
  }
  Result<control::ChatInboxReceipt> TryEnqueueAndSteer(std::string_view display, std::string_view) override {
    std::lock_guard lock(mu);
    snap.items.push_back({nextID(), "steer", "steer_accepted", std::string(display)});
    return control::ChatInboxReceipt{snap.items.back().id, disposition};
  }
  Result<std::string> ReadInboxItem(std::string_view id) const override {
    std::lock_guard lock(mu);
    for (const auto& it : snap.items) {
      if (it.id == id) return "full:" + it.preview;
    }
    return Error::New("no such item");
  }
  Error UpdateInboxItem(std::string_view id, std::string_view display, std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    for (auto& it : snap.items) {
      if (it.id == id) it.preview = std::string(display);
    }
    return Error();
  }
  Error DeleteInboxItem(std::string_view id) override {
    std::lock_guard lock(mu);
    std::erase_if(snap.items, [&](const control::ChatInboxItem& it) { return it.id == id; });
    return Error();
  }
  Error MoveInboxItem(std::string_view id, int to) override {
    std::lock_guard lock(mu);
    moves.push_back(std::string(id) + "->" + std::to_string(to));
    if (to < 0 || to >= static_cast<int>(snap.items.size())) return Error::New("index out of range");
    auto at = std::find_if(snap.items.begin(), snap.items.end(), [&](const auto& it) { return it.id == id; });
    control::ChatInboxItem item = *at;
    snap.items.erase(at);
    snap.items.insert(snap.items.begin() + to, item);
    return Error();
  }
  Error SetInboxPaused(bool p) override {
    std::lock_guard lock(mu);
    snap.paused = p;
    return Error();
  }
  Error Snapshot() override {
    std::lock_guard lock(mu);
    ++snapshots;
    return snapshotErr;
  }
  Error NewSession() override { return newErr; }

  void Add(int n, std::string_view preview = "item") {
    for (int i = 0; i < n; ++i) (void)TryEnqueueFollowup(std::string(preview) + std::to_string(i + 1), "");
  }
  std::string nextID() {
    ++seq;
    return Sprintf("%d0abcdef-%d", seq, seq);
  }

  mutable std::mutex mu;
  control::ChatInboxSnapshot snap;
  std::vector<std::string> moves;
  std::string disposition = "steer_accepted";
  int seq = 0;
  int snapshots = 0;
  Error snapshotErr;
  Error newErr;
};

std::string Plain(const chatTUI& chat) {
  std::vector<std::string> out;
  for (const std::string& b : chat.transcript) out.push_back(termtext::Strip(b));
  return Join(out, "\n");
}
std::string LastNotice(const chatTUI& chat) {
  return chat.transcript.empty() ? "" : termtext::Strip(chat.transcript.back());
}

class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    chat.ctrl = session;
    chat.turnCtl = session;
    chat.Update(tui::WindowSizeMsg{100, 30});
  }
  // Submits text as the composer would.
  tui::Cmd Submit(std::string_view text) {
    chat.input.SetValue(text);
    return chat.submitComposer();
  }
  std::string Reply(std::string_view text) {
    std::optional<std::string> r = chat.handleQueueSlash(text);
    return r ? *r : "<not handled>";
  }
  std::shared_ptr<InboxSession> session = std::make_shared<InboxSession>();
  chatTUI chat;
};

// While a turn runs the working line says what the turn does, how long it
// has run, how many tokens arrived and what waits in the inbox; a retry
// line stands alone, a stopping line keeps the suffixes; between turns it
// belongs to a compaction, which Esc stops once.
TEST_F(ChatCommands, WorkingLine) {
  const std::string spin = "\xe2\xa3\xbe";
  EXPECT_EQ(chat.workingLine(), "");
  chat.state = chatTUI::stateRunning;
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " thinking\xe2\x80\xa6 (0s \xc2\xb7 Esc cancels)");
  chat.elapsed = 7;
  chat.turnPhase = "checking";
  const std::string phase = turnPhaseStatusLabel("checking");
  ASSERT_FALSE(phase.empty());
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " " + phase + " \xc2\xb7 7s");
  chat.turnPhase.clear();
  session->Add(3);
  session->SetInboxPaused(true);
  chat.turnTokens = 1500;
  std::string line = termtext::Strip(chat.workingLine());
  EXPECT_EQ(line, "  " + spin + " thinking\xe2\x80\xa6 (7s \xc2\xb7 Esc cancels) \xc2\xb7 \xe2\x86\x93" +
                      shortTokens(1500) + " \xc2\xb7 \xe2\x9c\x8e 3 in inbox (paused)");
  // The frame dims the inbox part, the footer's row count reads it plain.
  EXPECT_TRUE(HasSuffix(chat.runningWorkingLine(false, false), " 3 in inbox (paused)"));
  session->SetInboxPaused(false);
  EXPECT_TRUE(HasSuffix(termtext::Strip(chat.workingLine()), " 3 in inbox")) << chat.workingLine();
  chat.retryAttempt = 2;
  chat.retryMax = 5;
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " retrying (2/5)\xe2\x80\xa6 (Esc cancels)");
  // A cancel asked for during the retry wins, with the suffixes.
  session->SetRunning(true);
  session->Cancel();
  EXPECT_EQ(termtext::Strip(chat.workingLine()),
            "  " + spin + " stopping\xe2\x80\xa6 (7s \xc2\xb7 Ctrl+C exits) \xc2\xb7 \xe2\x86\x93" + shortTokens(1500) +
                " \xc2\xb7 \xe2\x9c\x8e 3 in inbox");
  session->SetRunning(false);
  chat.state = chatTUI::stateIdle;
  chat.retryAttempt = 0;

  // A compaction between turns: the line follows its activity.
  event::SessionOperationInfo op;
  op.operation_id = "op1";
  op.kind = "compact";
  op.status = "running";
  const struct {
    std::string activity, line;
    bool cancellable;
  } ops[] = {
      {"", "compacting conversation\xe2\x80\xa6", true},
      {" Running ", "compacting conversation\xe2\x80\xa6", true},
      {"starting", "compacting conversation\xe2\x80\xa6", true},
      {"finalizing", "saving compaction result\xe2\x80\xa6", false},
      {"cancelling", "stopping compaction\xe2\x80\xa6", false},
      {"recovery_required", "Compaction needs recovery", false},
  };
  for (const auto& c : ops) {
    op.activity = c.activity;
    chat.maintenance = op;
    EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " " + c.line) << c.activity;
    EXPECT_EQ(chat.maintenanceCancellable(), c.cancellable) << c.activity;
  }
  // Esc on a compaction that is saving does nothing.
  const size_t cancels = session->calls().size();
  op.activity = "finalizing";
  chat.maintenance = op;
  chat.Update(tui::KeyMsg{"esc"});
  EXPECT_EQ(session->calls().size(), cancels);
  EXPECT_EQ(chat.maintenance->activity, "finalizing");
  // A running one: the controller's cancel, and the line says it stops.
  op.activity = "running";
  chat.maintenance = op;
  chat.Update(tui::KeyMsg{"esc"});
  ASSERT_EQ(session->calls().size(), cancels + 1);
  EXPECT_EQ(session->calls().back(), "Cancel()");
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " stopping compaction\xe2\x80\xa6");
  EXPECT_NE(Plain(chat).find("stopping compaction"), std::string::npos) << Plain(chat);
  chat.maintenance.reset();
  EXPECT_EQ(chat.workingLine(), "");
}

// The working line's texts follow the interface language.
TEST_F(ChatCommands, WorkingLineInChinese) {
  ASSERT_EQ(i18n::DetectLanguage("zh"), "zh");
  const i18n::Messages& zh = i18n::Chinese();
  const std::string spin = "\xe2\xa3\xbe";
  chat.state = chatTUI::stateRunning;
  chat.elapsed = 3;
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + Sprintf(zh.ChatStatusThinkingFmt, spin, 3));
  chat.retryAttempt = 2;
  chat.retryMax = 5;
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + Sprintf(zh.ChatStatusRetryingFmt, spin, 2, 5));
  chat.retryAttempt = 0;
  chat.state = chatTUI::stateIdle;
  event::SessionOperationInfo op;
  op.operation_id = "op1";
  op.activity = "finalizing";
  chat.maintenance = op;
  EXPECT_EQ(termtext::Strip(chat.workingLine()), "  " + spin + " " + zh.CompactionSaving);
  EXPECT_NE(zh.CompactionSaving, i18n::English().CompactionSaving);
  chat.maintenance.reset();
  // So do the run hints of an extension card.
  event::ExtensionCardView card;
  card.actions = {{"deploy", ""}};
  EXPECT_EQ(termtext::Strip(extensionCardLines("ci", card, 80).back()),
            "  \xe2\x94\x82 \xe2\x86\x92 " + Sprintf(zh.ExtRunActionFmt, std::string("/ci:deploy")));
  i18n::DetectLanguage("en");
}

TEST_F(ChatCommands, QueueCommands) {
  session->Add(3);
  const std::string id1 = session->snap.items[0].id;
  EXPECT_EQ(Reply("/queue move 1 3"), "moved #" + id1.substr(0, 8));
  EXPECT_EQ(session->moves.back(), id1 + "->2");
  EXPECT_EQ(session->snap.items[2].id, id1);
  const struct {
    std::string text, reply;
  } cases[] = {
      {"/queue move 1 x", "move: bad index"},
      {"/queue move 1", "usage: /queue move <n|id> <to-index>"},
      {"/queue edit 1", "usage: /queue edit <n|id> <text>"},
      {"/queue bogus", "usage: /queue list|show|edit|delete|move|pause|resume|retry|refresh"},
      {"/queue show", "missing item ref (index or id)"},
      {"/queue show 9", "unknown inbox item \"9\""},
      {"/queue pause", "inbox paused"},
      {"/queue resume", "inbox resumed"},
      {"/steer", "usage: /steer <guidance>"},
      {"/QUEUE show 1", "full:item2"},
      {"hello", "<not handled>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reply(c.text), c.reply) << c.text;
  // An identifier prefix names its item; edit joins the remaining words.
  const std::string id3 = session->snap.items[1].id;
  EXPECT_EQ(Reply("/queue edit " + id3.substr(0, 3) + " new  text here"), "updated #" + id3.substr(0, 8));
  EXPECT_EQ(session->snap.items[1].preview, "new text here");
  const std::string first = session->snap.items[0].id;
  EXPECT_EQ(Reply("/queue rm 1"), "deleted #" + first.substr(0, 8));
  EXPECT_EQ(session->snap.items.size(), 2u);
}

TEST_F(ChatCommands, QueueReferencesPreferPositions) {
  session->Add(1);
  // "2" is no position with one item: it is matched against identifiers.
  EXPECT_EQ(Reply("/queue show 2"), "unknown inbox item \"2\"");
  session->Add(1);
  EXPECT_EQ(Reply("/queue show 2"), "full:item1");
  EXPECT_EQ(Reply("/queue show 1abc"), "full:item1");
}

TEST_F(ChatCommands, QueueListAndIndicator) {
  EXPECT_EQ(Reply("/queue"), "inbox empty");
  session->snap.paused = true;
  EXPECT_EQ(Reply("/queue"), "inbox empty (paused)");
  session->snap.paused = false;
  EXPECT_EQ(chat.renderQueueIndicator(), "");
  session->Add(25);
  const std::string list = Reply("/queue list");
  std::vector<std::string> lines = Split(list, "\n");
  ASSERT_EQ(lines.size(), 22u) << list;
  EXPECT_EQ(lines[0], "inbox rev=25 items=25");
  EXPECT_EQ(lines[1], "  1. [followup/queued] item1 #" + session->snap.items[0].id.substr(0, 8));
  EXPECT_EQ(lines[21], "  \xe2\x80\xa6 and 5 more (use /queue show <n>)");
  EXPECT_NE(list.back(), '\n');

  session->snap.items.resize(4);
  session->snap.items[0].preview = std::string(50, 'x');
  session->snap.items[1].preview = std::string(51, 'y');
  session->snap.items[2].state = "blocked";
  session->snap.items[2].preview = "";
  session->snap.paused = true;
  std::vector<std::string> rows = Split(termtext::Strip(chat.renderQueueIndicator()), "\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "    [1] " + std::string(50, 'x'));
  EXPECT_EQ(rows[1], "    [2] " + std::string(47, 'y') + "\xe2\x80\xa6");
  EXPECT_EQ(rows[2], "    [3] ! (empty)");
  EXPECT_EQ(rows[3], "  \xe2\x80\xa6 +1 more (/queue list)");
  EXPECT_EQ(rows[4], "  \xe2\x8f\xb8 inbox paused (space to resume)");
}

// Keys that only edit the prompt keep the last frame's queue indicator;
// any other message, or a frame with no step since the last, reads the
// inbox again.
TEST_F(ChatCommands, TypingKeepsTheQueueIndicatorAndAnythingElseReadsTheInboxAgain) {
  session->Add(1, "queued");
  EXPECT_NE(termtext::Strip(chat.View().content).find("[1] queued1"), std::string::npos);
  auto reads = [&] {
    std::lock_guard lock(session->mu);
    const int n = session->reads;
    session->reads = 0;
    return n;
  };
  (void)reads();
  for (const char* k : {"h", "i", "space", "x", "backspace"}) {
    chat.Update(tui::ParseKey(k));
    EXPECT_NE(termtext::Strip(chat.View().content).find("[1] queued1"), std::string::npos) << k;
  }
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(chat.input.Value(), "hi ");
  session->Add(1, "more");
  chat.Update(tui::ParseKey("left"));
  EXPECT_NE(termtext::Strip(chat.View().content).find("[2] more1"), std::string::npos);
  EXPECT_EQ(reads(), 1);
  chat.Update(tui::ParseKey("a"));
  (void)chat.View();
  EXPECT_EQ(reads(), 0);
  {
    std::lock_guard lock(session->mu);
    session->snap.items.clear();
  }
  EXPECT_EQ(termtext::Strip(chat.View().content).find("[1] queued1"), std::string::npos);
  EXPECT_EQ(reads(), 1);
}

TEST_F(ChatCommands, EnterAndCtrlEnterWhileATurnRuns) {
  chat.state = chatTUI::stateRunning;
  session->SetRunning(true);
  Submit("next step");
  ASSERT_EQ(session->snap.items.size(), 1u);
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 durable follow-up queued #" + session->snap.items[0].id.substr(0, 8) +
                                  " \xe2\x80\x94 will run when idle");
  EXPECT_EQ(chat.input.Value(), "");
  EXPECT_NE(termtext::Strip(chat.renderQueueIndicator()).find("[1] next step"), std::string::npos);
  // A frame reads the inbox once, however often its layout asks, and the
  // next frame reads it again.
  {
    std::lock_guard lock(session->mu);
    session->reads = 0;
  }
  EXPECT_NE(termtext::Strip(chat.View().content).find("[1] next step"), std::string::npos);
  {
    std::lock_guard lock(session->mu);
    EXPECT_EQ(session->reads, 1);
    session->snap.items.clear();
  }
  EXPECT_EQ(termtext::Strip(chat.View().content).find("[1] next step"), std::string::npos);
  const struct {
    std::string disposition, prefix;
  } steer[] = {
      {"steer_accepted", "steer accepted #"},
      {"queued_followup", "steer rejected \xe2\x80\x94 durable follow-up #"},
      {"queued", "queued #"},
  };
  for (const auto& c : steer) {
    session->disposition = c.disposition;
    chat.input.SetValue("use tabs");
    chat.Update(tui::ParseKey("ctrl+enter"));
    EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 " + c.prefix + session->snap.items.back().id.substr(0, 8));
    EXPECT_EQ(chat.input.Value(), "");
  }
  // Ctrl+Enter while idle does not steer.
  chat.state = chatTUI::stateIdle;
  session->SetRunning(false);
  const size_t before = session->snap.items.size();
  chat.input.SetValue("idle text");
  chat.Update(tui::ParseKey("ctrl+enter"));
  EXPECT_EQ(session->snap.items.size(), before);
}

TEST_F(ChatCommands, WalkingTheQueue) {
  session->Add(3);
  chat.state = chatTUI::stateRunning;
  session->SetRunning(true);
  chat.input.SetValue("my draft");
  auto key = [&](std::string_view k) { chat.Update(tui::ParseKey(k)); };
  key("up");
  EXPECT_EQ(chat.queueEditCursor, 2);
  EXPECT_EQ(chat.input.Value(), "full:item3");
  key("up");
  key("up");
  key("up");
  EXPECT_EQ(chat.queueEditCursor, 0);
  // Enter saves the edited text into the walked item.
  chat.input.SetValue("edited first");
  key("enter");
  EXPECT_EQ(session->snap.items[0].preview, "edited first");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 queue [1] updated");
  EXPECT_EQ(chat.queueEditCursor, -1);
  // Down past the last item gives the draft back.
  chat.input.SetValue("second draft");
  key("up");
  key("down");
  EXPECT_EQ(chat.input.Value(), "second draft");
  // "d" twice deletes; another key in between cancels.
  key("up");
  const std::string last = session->snap.items[2].id;
  key("d");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 press d again to delete #" + last.substr(0, 8));
  key("d");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 deleted #" + last.substr(0, 8));
  EXPECT_EQ(session->snap.items.size(), 2u);
  // Alt+Up moves the walked item up.
  key("up");
  key("alt+up");
  EXPECT_EQ(session->moves.back(), session->snap.items[0].id + "->0");
  EXPECT_EQ(chat.queueEditCursor, 0);
  // A finished turn ends the walk.
  chat.Update(agentEventMsg{[] {
    event::Event e;
    e.kind = event::Kind::kTurnDone;
    return e;
  }()});
  EXPECT_EQ(chat.queueEditCursor, -1);
}

TEST_F(ChatCommands, SlashAliasesAndUnknownWords) {
  // "/exit" is "/quit": the orderly shutdown persists the session.
  EXPECT_TRUE(Submit("/exit"));
  // "/?" is "/help".
  Submit("/?");
  EXPECT_NE(Plain(chat).find("/compact"), std::string::npos);
  // "/output-styles" answers as "/output-style": the list of styles.
  Submit("/output-styles");
  EXPECT_TRUE(HasPrefix(LastNotice(chat), "output styles\n")) << LastNotice(chat);
  // Only a space ends the command word; a capitalised built-in is no
  // built-in; each is noticed and sent as a regular message.
  // (The composer turns a typed tab into spaces, so the dispatcher is asked
  // directly.)
  EXPECT_FALSE(chat.runSlashCommand("/status\tmore").has_value());
  for (std::string_view text : {"/STATUS", "/nosuch hi"}) {
    chat.state = chatTUI::stateIdle;
    const size_t before = session->sent().size();
    Submit(text);
    std::vector<testing::RecordingSession::Sent> sent = session->sent();
    ASSERT_EQ(sent.size(), before + 1) << text;
    EXPECT_EQ(sent.back().raw, text);
  }
  const std::string all = Plain(chat);
  EXPECT_NE(all.find("unknown command: /status"), std::string::npos) << all;
  EXPECT_NE(all.find("unknown command: /STATUS \xe2\x80\x94 sent as a regular message"), std::string::npos);
  EXPECT_NE(all.find("unknown command: /nosuch \xe2\x80\x94 sent as a regular message"), std::string::npos);
  chat.state = chatTUI::stateIdle;
  Submit("/mcp__srv__prompt x");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 error: unknown command: /mcp__srv__prompt");
}

TEST_F(ChatCommands, InlineCommands) {
  // Diffs start folded to 40 lines.
  EXPECT_EQ(chat.diffMaxLines, 40);
  Submit("/diff-fold");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 diff expanded \xe2\x80\x94 showing all lines (/diff-fold to fold)");
  EXPECT_EQ(chat.diffMaxLines, 0);
  Submit("/diff-fold");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 diff folded to 40 lines (/diff-fold to expand)");
  EXPECT_EQ(chat.diffMaxLines, 40);
  Submit("/todo");
  EXPECT_TRUE(chat.todosDismissed);
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 task list dismissed");
  chat.mouseCaptureOff = false;
  Submit("/mouse");
  EXPECT_TRUE(chat.mouseCaptureOff);
  EXPECT_EQ(LastNotice(chat),
            "  \xc2\xb7 mouse capture off \xe2\x80\x94 your terminal now handles selection and right-click");
  EXPECT_EQ(chat.View().mouse, tui::MouseMode::kNone);
  Submit("/mouse");
  EXPECT_EQ(chat.View().mouse, tui::MouseMode::kCellMotion);
  Submit("/new");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 new session started \xe2\x80\x94 previous transcript saved");
  session->newErr = Error::New("a turn is running");
  Submit("/new");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 could not start a new session: a turn is running");
  Submit("/cls");
  EXPECT_EQ(Plain(chat), "  \xc2\xb7 screen cleared");
}

TEST_F(ChatCommands, ReloadDispositions) {
  Submit("/reload");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 runtime refresh is unavailable in this session");
  int rebuilds = 0;
  chat.rebuildRuntime = [&](const Context&, const std::shared_ptr<control::Controller>&,
                            const controllerBuildSpec&) -> Result<rebuiltRuntime> {
    ++rebuilds;
    return Error::New("bad config");
  };
  // Not a session controller: unavailable at scheduling time.
  Submit("/reload");
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 runtime refresh is unavailable in this session");
  // Busy: one queued notice however often it is asked.
  session->SetRunning(true);
  Submit("/reload");
  Submit("/reload");
  std::string all = Plain(chat);
  size_t first = all.find("reload queued \xe2\x80\x94 will run when the current work finishes");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(all.find("reload queued", first + 1), std::string::npos);
  EXPECT_TRUE(chat.pendingReload);
  EXPECT_EQ(rebuilds, 0);
  // A failing rebuild is reported and clears the switch state.
  modelSwitchMsg failed;
  failed.failurePrefix = "reload";
  failed.err = Error::New("bad config");
  chat.modelSwitchPending = true;
  chat.handleModelSwitch(failed);
  EXPECT_FALSE(chat.modelSwitchPending);
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 reload: bad config");
}

// Two switches keep both replaced controllers, oldest first, for the close
// at exit; a refused activation closes the new controller and changes
// nothing.
TEST_F(ChatCommands, SwitchesKeepTheReplacedControllersInOrder) {
  auto first = std::make_shared<control::Controller>(nullptr);
  auto second = std::make_shared<control::Controller>(nullptr);
  auto third = std::make_shared<control::Controller>(nullptr);
  auto refused = std::make_shared<control::Controller>(nullptr);
  chat.sessionController = first;
  std::vector<std::string> activations;
  chat.activateReplacement = [&](const std::shared_ptr<control::Controller>& old,
                                 const std::shared_ptr<control::Controller>& nw) -> Error {
    if (nw == refused) return Error::New("the session changed");
    activations.push_back(old == first ? "1>2" : "2>3");
    return Error();
  };
  chat.modelSwitchPending = true;
  chat.handleModelSwitch(
      modelSwitchMsg{"acme/m", second, first, "acme", "reload", "runtime reloaded (generation 2)", {}});
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 runtime reloaded (generation 2)");
  chat.handleModelSwitch(modelSwitchMsg{"acme/n", third, second, "acme n", "", "", {}});
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 switched to acme n (conversation carried over; prompt cache resets)");
  chat.handleModelSwitch(modelSwitchMsg{"acme/x", refused, third, "x", "", "", {}});
  EXPECT_EQ(LastNotice(chat), "  \xc2\xb7 runtime activation: the session changed");
  EXPECT_EQ(refused->Phase(), "closed");
  EXPECT_EQ(activations, (std::vector<std::string>{"1>2", "2>3"}));
  ASSERT_EQ(chat.oldControllers.size(), 2u);
  EXPECT_EQ(chat.oldControllers[0], first);
  EXPECT_EQ(chat.oldControllers[1], second);
  EXPECT_EQ(chat.sessionController, third);
  EXPECT_EQ(chat.modelRef, "acme/n");
  EXPECT_EQ(chat.label, "acme n");
  for (auto& c : {first, second, third}) c->Close();
}

TEST_F(ChatCommands, ShutdownPersistsAndCompletes) {
  session->snapshotErr = Error::New("disk full");
  auto completion = std::make_shared<tuiShutdownCompletion>();
  tui::Cmd quit = chat.Update(tuiShutdownMsg{false, completion});
  EXPECT_TRUE(quit);
  EXPECT_EQ(session->snapshots, 1);
  EXPECT_EQ(chat.shutdownErr.Message(), "disk full");
  EXPECT_EQ(completion->state.load(), 1u);
  EXPECT_TRUE(completion->waitDone(std::chrono::milliseconds(0)));
  // A completion the kill timer claimed first stays claimed.
  auto claimed = std::make_shared<tuiShutdownCompletion>();
  ASSERT_TRUE(claimed->claim());
  chat.Update(tuiShutdownMsg{false, claimed});
  EXPECT_EQ(claimed->state.load(), 2u);
}

TEST(ChatTerminalModes, MouseCaptureDefault) {
  const struct {
    const char* disable;
    const char* ssh;
    bool off;
  } cases[] = {
      {nullptr, nullptr, false}, {nullptr, "1.2.3.4 22", true}, {"0", "1.2.3.4 22", false},
      {"1", nullptr, true},      {"yes", nullptr, true},        {"  ", "host", true},
  };
  for (const auto& c : cases) {
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) unsetenv(name);
    if (c.disable) {
      setenv("TARNWICK_DISABLE_MOUSE", c.disable, 1);
    } else {
      unsetenv("TARNWICK_DISABLE_MOUSE");
    }
    if (c.ssh) setenv("SSH_CONNECTION", c.ssh, 1);
    EXPECT_EQ(mouseCaptureOffByDefault(), c.off) << (c.disable ? c.disable : "unset") << " " << (c.ssh ? c.ssh : "");
  }
  unsetenv("TARNWICK_DISABLE_MOUSE");
  unsetenv("SSH_CONNECTION");
}

// Requests within 500 ms of a write arm one timer; its message writes once.
TEST(ChatTerminalModes, MouseReenableIsRateLimited) {
  chatTUI chat;
  chat.mouseCaptureOff = false;
  MonoTime now = MonoTime(std::chrono::seconds(100));
  chat.mouseNowHook = [&] { return now; };
  EXPECT_TRUE(chat.maybeReenableMouse());  // the write
  now += std::chrono::milliseconds(100);
  EXPECT_TRUE(chat.maybeReenableMouse());  // the timer
  EXPECT_TRUE(chat.mouseReenableTimerArmed);
  now += std::chrono::milliseconds(100);
  EXPECT_FALSE(chat.maybeReenableMouse());  // already armed
  EXPECT_TRUE(chat.mouseReenablePending);
  now += std::chrono::milliseconds(400);
  chat.Update(mouseReenableMsg{});
  EXPECT_FALSE(chat.mouseReenablePending);
  EXPECT_FALSE(chat.mouseReenableTimerArmed);
  // With capture off nothing is written and a pending request is dropped.
  chat.mouseCaptureOff = true;
  chat.mouseReenablePending = true;
  EXPECT_FALSE(chat.maybeReenableMouse());
  EXPECT_FALSE(chat.mouseReenablePending);
}

}  // namespace
}  // namespace tw::cli::chat
