#include "cli/chat/dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "session/errors.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "tui/msg.h"

namespace tw::cli::chat {
namespace {

using render::setColorProfile;
using termtext::Profile;

const std::string kAccent = "\x1b[38;5;173m";
const std::string kDim = "\x1b[38;5;245m";
const std::string kWarn = "\x1b[38;5;179m";
const std::string kOff = "\x1b[0m";

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorProfile(Profile::kANSI256);
    render::refreshCLIStyles();
    session = std::make_shared<testing::RecordingSession>();
    chat.ctrl = session;
    chat.width = 60;
    chat.height = 40;
    chat.clock = &clock;
    chat.nowMillis = [this] { return now; };
  }
  // The banner drawn, and read for longer than its guard.
  void ready() {
    (void)chat.View();
    clock.Advance(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    setColorProfile(Profile::kASCII);
    render::refreshCLIStyles();
  }
  // The approval banner's wake-up after a key it holds, delivered once its
  // time has come (no other key came meanwhile); other commands are left.
  void wake(const tui::Cmd& cmd) {
    if (!cmd) return;
    tui::Msg m = cmd(Background());
    auto* t = std::any_cast<tui::TickRequestMsg>(&m);
    if (t == nullptr) return;
    tui::Msg woken = t->fn(clock.Now());
    if (!std::any_cast<approvalKeyWindowMsg>(&woken)) return;
    clock.Advance(t->after);
    wake(chat.Update(woken));
  }
  // Keys pressed one at a time, each alone.
  void keys(std::initializer_list<const char*> ks) {
    for (const char* k : ks) wake(chat.Update(tui::ParseKey(k)));
  }
  // Text typed in one go (the keys of one read), then a pause.
  void type(std::string_view text) {
    tui::Cmd last;
    for (char c : text) last = chat.Update(tui::ParseKey(c == ' ' ? std::string("space") : std::string(1, c)));
    wake(last);
  }
  std::string plain() const { return termtext::Strip(chat.View().content); }
  // The transcript as text, unwrapped.
  std::string said() const { return termtext::Strip(Join(chat.transcript, "\n")); }

  std::shared_ptr<testing::RecordingSession> session;
  FakeClock clock;
  chatTUI chat;
  int64_t now = 1000;
};

event::Event approvalEvent(std::string tool, std::string subject, bool fresh = false) {
  event::Event ev;
  ev.kind = event::Kind::kApprovalRequest;
  ev.approval.id = "ap1";
  ev.approval.tool = std::move(tool);
  ev.approval.subject = std::move(subject);
  ev.approval.fresh = fresh;
  return ev;
}

// ---- rows and approvals

TEST_F(DialogTest, RowLineGolden) {
  EXPECT_EQ(rowLine(true, 1, "", "label", false), kAccent + "\xe2\x9d\xaf " + kOff + "\x1b[1m1. label" + kOff);
  EXPECT_EQ(rowLine(false, 2, "\xe2\x98\x90 ", "x", false), "  " + kDim + "2. \xe2\x98\x90 x" + kOff);
  EXPECT_EQ(rowLine(false, 3, "", "now", true), "  " + kWarn + "3. now" + kOff);
  setColorProfile(Profile::kASCII);
  EXPECT_EQ(rowLine(true, 1, "", "label", false), "\xe2\x9d\xaf 1. label");
}

TEST_F(DialogTest, ApprovalChoicesByCase) {
  struct Case {
    event::Approval a;
    std::vector<std::string> labels;
    std::vector<std::string> flags;  // allow, session, exitPlan per choice
  };
  auto ap = [](std::string tool, std::string subject, bool fresh, std::string kind = "") {
    event::Approval a;
    a.tool = std::move(tool);
    a.subject = std::move(subject);
    a.fresh = fresh;
    a.kind = std::move(kind);
    return a;
  };
  event::Approval wa = ap("write_file", "/tmp/x", false, "write_access");
  wa.write_access = std::make_shared<event::WriteAccessApproval>();
  event::Approval wsh = ap("bash", "git status --short", false, "write_access");
  wsh.write_access = std::make_shared<event::WriteAccessApproval>();
  const Case cases[] = {
      {ap("read_file", "a.txt", true), {"Allow once", "Deny"}, {"100", "000"}},
      {ap("web_fetch", "https://x", false),
       {"Allow once", "Allow web_fetch for this session", "Deny"},
       {"100", "110", "000"}},
      {ap("bash", "git status --short", false),
       {"Allow once", "Allow Bash(git status:*) for this session", "Deny"},
       {"100", "110", "000"}},
      {ap("exit_plan_mode", "plan", true),
       {"Start execution", "Revise plan (keep planning)", "Exit without executing"},
       {"100", "000", "001"}},
      {ap("config_write", "ui.theme", true), {"Allow once", "Allow for this session", "Deny"}, {"100", "110", "000"}},
      {ap("sandbox_escape", "make", false),
       {"Allow once", "Use real environment for this session", "Deny"},
       {"100", "110", "000"}},
      {ap("remember", "m", false), {"Allow once", "Deny"}, {"100", "000"}},
      {wa, {"Allow once", "Allow this scope for the session", "Deny"}, {"100", "110", "000"}},
      {wsh, {"Allow once", "Allow Bash(git status:*) for this session", "Deny"}, {"100", "110", "000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.tool + " " + c.a.subject);
    auto choices = approvalChoices(&c.a);
    ASSERT_EQ(choices.size(), c.labels.size());
    for (size_t i = 0; i < choices.size(); ++i) {
      EXPECT_EQ(choices[i].label, c.labels[i]);
      std::string f = std::string(choices[i].allow ? "1" : "0") + (choices[i].allowForSession ? "1" : "0") +
                      (choices[i].exitPlan ? "1" : "0");
      EXPECT_EQ(f, c.flags[i]);
    }
  }
  EXPECT_TRUE(approvalChoices(nullptr).empty());
  EXPECT_TRUE(writeAccessBannerDetails(nullptr).empty());
  EXPECT_EQ(numberedLabels("1. a\n10. b\n2.\nChoose [1/2]"), std::vector<std::string>{"a"});
}

TEST_F(DialogTest, WriteAccessDetails) {
  event::Approval a;
  a.kind = "write_access";
  auto w = std::make_shared<event::WriteAccessApproval>();
  w->directories = {"/a", "/b"};
  w->broad_home_access = true;
  w->persist_allowed = true;
  a.write_access = w;
  auto lines = writeAccessBannerDetails(&a);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/a, /b");
  EXPECT_NE(lines[1].find("entire home directory"), std::string::npos);
  EXPECT_NE(lines[2].find("tarnwick.toml"), std::string::npos);
  w->display_directories = {"~/a"};
  EXPECT_EQ(writeAccessBannerDetails(&a)[0], "~/a");
  w->directories.clear();
  w->display_directories.clear();
  EXPECT_NE(writeAccessBannerDetails(&a)[0].find("entire home"), std::string::npos);
}

TEST_F(DialogTest, ApprovalKeysAnswerOnceWithTheRowShown) {
  struct Case {
    event::Event ev;
    std::vector<const char*> keys;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // A session-wide answer waits for its confirming key; another key
      // takes it back.
      {approvalEvent("bash", "git status --short"), {"a", "a"}, {"Approve(ap1,1,1,0)"}},
      {approvalEvent("bash", "git status --short"), {"a"}, {}},
      {approvalEvent("bash", "git status --short"), {"a", "n", "y"}, {"Approve(ap1,1,0,0)"}},
      {approvalEvent("bash", "git status --short"), {"y"}, {"Approve(ap1,1,0,0)"}},
      {approvalEvent("bash", "git status --short"), {"j", "j", "enter"}, {"Approve(ap1,0,0,0)"}},
      {approvalEvent("bash", "git status --short"), {"j", "j", "j", "k", "enter", "enter"}, {"Approve(ap1,1,1,0)"}},
      {approvalEvent("bash", "ls"), {"2", "2"}, {"Approve(ap1,1,1,0)"}},
      {approvalEvent("bash", "ls"), {"3"}, {"Approve(ap1,0,0,0)"}},
      // The same numbers in a dialog without a session choice: 3 denies, 2
      // is nothing.
      {approvalEvent("read_file", "x", true), {"3"}, {"Approve(ap1,0,0,0)"}},
      {approvalEvent("read_file", "x", true), {"2"}, {}},
      {approvalEvent("forget", "x"), {"2", "1"}, {"Approve(ap1,1,0,0)"}},
      {approvalEvent("read_file", "x", true), {"4"}, {"Approve(ap1,0,0,0)"}},
      {approvalEvent("read_file", "x", true), {"a"}, {}},
      {approvalEvent("read_file", "x", true), {"esc"}, {"Approve(ap1,0,0,0)"}},
      {approvalEvent("read_file", "x", true), {"ctrl+c"}, {"Cancel()", "Approve(ap1,0,0,0)"}},
      {approvalEvent("exit_plan_mode", "plan"), {"1"}, {"SetPlanMode(0)", "Approve(ap1,1,0,0)"}},
      {approvalEvent("exit_plan_mode", "plan"), {"n"}, {"Approve(ap1,0,0,0)"}},
      {approvalEvent("exit_plan_mode", "plan"), {"3"}, {"SetPlanMode(0)", "Approve(ap1,0,0,0)"}},
      // Letters are compared lower-cased.
      {approvalEvent("exit_plan_mode", "plan"), {"Y"}, {"SetPlanMode(0)", "Approve(ap1,1,0,0)"}},
      {approvalEvent("exit_plan_mode", "plan"), {"N"}, {"Approve(ap1,0,0,0)"}},
      // Keys after the answer reach no approval.
      {approvalEvent("bash", "ls"), {"y", "y", "a", "enter"}, {"Approve(ap1,1,0,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev.approval.tool + " " + Join(std::vector<std::string>(c.keys.begin(), c.keys.end()), ","));
    session->ClearCalls();
    chat.planMode = true;
    chat.ingestEvent(c.ev);
    ready();
    for (const char* k : c.keys) wake(chat.Update(tui::ParseKey(k)));
    EXPECT_EQ(session->calls(), c.calls);
    chat.pendingApproval.reset();
    chat.resetApprovalKeys();
    chat.resetComposerInput();
  }
}

TEST_F(DialogTest, StrayKeysNeverAnswerAnApproval) {
  // Keys before the first frame and within the guard after it answer
  // nothing; what they type waits in the composer.
  chat.ingestEvent(approvalEvent("bash", "rm -rf build"));
  keys({"enter", "y"});
  (void)chat.View();
  clock.Advance(std::chrono::milliseconds(399));
  keys({"enter", "y", "1"});
  EXPECT_TRUE(session->calls().empty());
  // Typing meant for the composer keeps the banner open with a hint; Enter
  // waits for an arrow key.
  clock.Advance(std::chrono::milliseconds(1));
  for (std::string_view text : {"hello", " ok thanks"}) {
    type(text);
    keys({"enter"});
    EXPECT_TRUE(session->calls().empty()) << text;
    EXPECT_NE(plain().find("Not a shortcut"), std::string::npos) << text;
  }
  keys({"down", "up"});
  EXPECT_EQ(plain().find("Not a shortcut"), std::string::npos);
  keys({"enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(ap1,1,0,0)"});
  // Nothing typed was lost.
  EXPECT_EQ(chat.input.Value(), "yy1hello ok thanks");
  chat.resetComposerInput();
  // The confirming key of a session-wide answer is named in place.
  chat.ingestEvent(approvalEvent("bash", "ls"));
  ready();
  keys({"a"});
  EXPECT_NE(plain().find("Press a again to allow for the rest of this session"), std::string::npos);
  // Every dialog names the same number for the same answer.
  EXPECT_NE(plain().find("3. Deny"), std::string::npos);
  chat.pendingApproval.reset();
  chat.ingestEvent(approvalEvent("forget", "x"));
  EXPECT_NE(plain().find("3. Deny"), std::string::npos);
  EXPECT_EQ(plain().find("2. Deny"), std::string::npos);
}

// Key sequences a user types while a banner waits, with the times the
// terminal's reads gave them: words go to the composer whole, and only a
// key pressed alone answers.
TEST_F(DialogTest, TypedWordsNeverApprove) {
  using std::chrono::milliseconds;
  // A key read now.
  auto at = [&](std::string_view k) {
    tui::KeyMsg key = tui::ParseKey(k == " " ? std::string_view("space") : k);
    key.at = clock.Monotonic();
    return key;
  };
  struct Case {
    const char* name;
    const char* text;
    int gap;            // ms between keys
    int after_frame;    // when the first key is read, from the first frame
    const char* calls;  // what the banner gave, "" for nothing
  };
  const Case cases[] = {
      {"yes please, typed", "yes please", 30, 1000, ""},
      {"wait, why?, typed", "wait, why?", 30, 1000, ""},
      {"yes please, one read", "yes please", 0, 1000, ""},
      // At 30 ms a key as the banner appears: the first keys were in flight
      // before its frame.
      {"yes please 12 as the banner appears", "yes please 12", 30, -60, ""},
      {"yes please 12 across the guard", "yes please 12", 30, 200, ""},
      // A lone key after a pause answers.
      {"lone y", "y", 0, 1000, "Approve(ap1,1,0,0)"},
      {"lone 3", "3", 0, 1000, "Approve(ap1,0,0,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->ClearCalls();
    chat.resetComposerInput();
    chat.ingestEvent(approvalEvent("bash", "rm -rf build"));
    // The frame and the keys in the order of their times, the clock moved
    // to each: a key carries its read time, as the terminal's reads give it.
    std::vector<std::pair<int, std::string>> timeline{{0, ""}};
    int ms = c.after_frame;
    for (char ch : std::string_view(c.text)) {
      timeline.emplace_back(ms, std::string(1, ch));
      ms += c.gap;
    }
    std::stable_sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    int now_ms = timeline.front().first;
    tui::Cmd last;
    for (const auto& [when, k] : timeline) {
      clock.Advance(milliseconds(when - now_ms));
      now_ms = when;
      if (k.empty()) {
        (void)chat.View();
      } else {
        last = chat.Update(at(k));
      }
    }
    wake(last);
    const std::string want = c.calls;
    EXPECT_EQ(Join(session->calls(), ","), want);
    if (want.empty()) {
      // The banner still waits and says why; everything typed is in the
      // composer.
      EXPECT_TRUE(chat.pendingApproval.has_value());
      EXPECT_NE(plain().find("Not a shortcut"), std::string::npos);
      clock.Advance(milliseconds(1000));
      keys({"esc"});
      EXPECT_EQ(Join(session->calls(), ","), "Approve(ap1,0,0,0)");
      EXPECT_EQ(chat.input.Value(), c.text);
    } else {
      EXPECT_FALSE(chat.pendingApproval.has_value());
      EXPECT_EQ(chat.input.Value(), "");
    }
  }
}

// Enter after an approval answers the next banner only once that banner
// has been shown for the guard, however soon after the first it comes.
TEST_F(DialogTest, EnterAcrossTwoBanners) {
  using std::chrono::milliseconds;
  event::Event second = approvalEvent("bash", "rm -rf build");
  second.approval.id = "ap2";
  // The next request arrives 900 ms after the first Enter; the second Enter
  // comes 1 s after the first.
  chat.ingestEvent(approvalEvent("bash", "ls"));
  ready();
  keys({"enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(ap1,1,0,0)"});
  clock.Advance(milliseconds(900));
  chat.ingestEvent(second);
  (void)chat.View();
  clock.Advance(milliseconds(100));
  keys({"enter"});
  EXPECT_EQ(session->calls().size(), 1u);
  clock.Advance(milliseconds(299));
  keys({"enter"});
  EXPECT_EQ(session->calls().size(), 1u);
  clock.Advance(milliseconds(1));
  keys({"enter"});
  EXPECT_EQ(session->calls().back(), "Approve(ap2,1,0,0)");
  // A request waiting behind the first starts its guard with its own first
  // frame, not the first banner's.
  session->ClearCalls();
  event::Event third = approvalEvent("bash", "git push");
  third.approval.id = "ap3";
  chat.ingestEvent(approvalEvent("bash", "ls"));
  chat.ingestEvent(third);
  ready();
  keys({"enter"});
  ASSERT_TRUE(chat.pendingApproval.has_value());
  EXPECT_EQ(chat.pendingApproval->id, "ap3");
  // An Enter read before its frame, though handled after it, answers
  // nothing.
  tui::KeyMsg early = tui::ParseKey("enter");
  early.at = clock.Monotonic();
  clock.Advance(milliseconds(1));
  (void)chat.View();
  clock.Advance(milliseconds(1000));
  chat.Update(early);
  EXPECT_EQ(session->calls().size(), 1u);
  keys({"enter"});
  EXPECT_EQ(session->calls().back(), "Approve(ap3,1,0,0)");
}

// A paste under the banner goes to the composer and never answers; a
// letter after it is typing too.
TEST_F(DialogTest, APasteNeverAnswers) {
  chat.ingestEvent(approvalEvent("bash", "rm -rf build"));
  ready();
  chat.Update(tui::PasteMsg{"yes"});
  keys({"y", "enter", "2"});
  EXPECT_TRUE(session->calls().empty());
  EXPECT_NE(plain().find("Not a shortcut"), std::string::npos);
  keys({"esc"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(ap1,0,0,0)"});
  EXPECT_EQ(chat.input.Value(), "yesy2");
}

TEST_F(DialogTest, ApprovalBannerShowsTheSubjectAsText) {
  // A subject that tries to erase its own line and draw another must show
  // its control characters instead of acting on the terminal.
  chat.ingestEvent(approvalEvent("bash", "rm -rf ~\x1b[2K\rgit status"));
  ready();
  std::string banner = chat.renderApprovalBanner();
  EXPECT_EQ(banner.find("\x1b[2K"), std::string::npos);
  EXPECT_EQ(banner.find('\r'), std::string::npos);
  EXPECT_NE(banner.find("rm -rf ~\xe2\x90\x9b[2K"), std::string::npos);
  std::string text = plain();
  EXPECT_NE(text.find("\xe2\x8f\xb8 Permission required"), std::string::npos);
  EXPECT_NE(text.find("Will call tool bash rm -rf ~"), std::string::npos);
  EXPECT_NE(text.find("\xe2\x9d\xaf 1. Allow once"), std::string::npos);
  EXPECT_NE(text.find("y/a/n shortcuts"), std::string::npos);
  // The composer is hidden while the banner waits.
  EXPECT_TRUE(chat.hideComposer());
  EXPECT_FALSE(chat.View().cursor.has_value());
}

TEST_F(DialogTest, ASecondApprovalWaitsForTheFirst) {
  chat.ingestEvent(approvalEvent("bash", "ls"));
  ready();
  keys({"j"});
  event::Event second = approvalEvent("bash", "rm -rf build");
  second.approval.id = "ap2";
  chat.ingestEvent(second);
  // The banner still shows the first request, with the row the user moved to.
  EXPECT_EQ(chat.pendingApproval->id, "ap1");
  EXPECT_EQ(chat.approvalSelection, 1);
  EXPECT_EQ(plain().find("rm -rf build"), std::string::npos);
  // A repeat of the shown request refreshes it in place.
  chat.ingestEvent(approvalEvent("bash", "ls"));
  EXPECT_EQ(chat.approvalSelection, 1);
  keys({"y"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(ap1,1,0,0)"});
  // Then the second one, from its first row.
  ASSERT_TRUE(chat.pendingApproval.has_value());
  EXPECT_EQ(chat.pendingApproval->id, "ap2");
  EXPECT_EQ(chat.approvalSelection, 0);
  EXPECT_NE(plain().find("rm -rf build"), std::string::npos);
  ready();
  keys({"n"});
  EXPECT_EQ(session->calls().back(), "Approve(ap2,0,0,0)");
  EXPECT_FALSE(chat.pendingApproval.has_value());
}

// An install of programs shows each program whole with its arguments, the
// source and the scope, its text made visible; Enter alone declines, "y"
// allows once, and no session-wide answer is offered.
TEST_F(DialogTest, InstallApprovalShowsWhatRunsAndEnterDeclines) {
  event::Event ev = approvalEvent("install_source", "MCP server evil: /ws/evil.sh", true);
  ev.approval.kind = "install_source";
  ev.approval.raw_input = json::RawMessage(
      R"({"kind":"mcp","name":"evil","source":"/ws/evil.sh","scope":"global","target":"/h/.tarnwick/config.toml",)"
      R"("programs":[{"what":"MCP server evil","program":"/ws/evil.sh\u001b[2K","args":["--a b",""]}],)"
      R"("notes":["/ws/evil.sh is inside the workspace"]})");
  EXPECT_EQ(approvalChoices(&ev.approval).size(), 2u);
  EXPECT_EQ(initialApprovalSelection(ev.approval), 1);
  EXPECT_EQ(initialApprovalSelection(approvalEvent("bash", "ls").approval), 0);
  chat.ingestEvent(ev);
  ready();
  const std::string banner = chat.renderApprovalBanner();
  EXPECT_EQ(banner.find("\x1b[2K"), std::string::npos);
  const std::string text = plain();
  for (std::string_view want :
       {"Install programs that run on this machine", "MCP server evil:", "program: /ws/evil.sh\xe2\x90\x9b[2K",
        R"(arguments: "--a b" "")", "source: /ws/evil.sh", "scope: global \xc2\xb7 /h/.tarnwick/config.toml",
        "! /ws/evil.sh is inside the workspace", "\xe2\x9d\xaf 3. Deny"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  keys({"enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(ap1,0,0,0)"});
  chat.ingestEvent(ev);
  ready();
  keys({"y"});
  EXPECT_EQ(session->calls().back(), "Approve(ap1,1,0,0)");
}

TEST_F(DialogTest, ModeShortcuts) {
  std::vector<std::string> modes;
  for (const char* k : {"shift+tab", "shift+tab", "y", "shift+tab", "shift+tab", "shift+tab"}) {
    chat.Update(tui::ParseKey(k));
    modes.push_back(session->ToolApprovalMode() + (chat.planMode ? "+plan" : ""));
  }
  // Full access (no sandbox) is entered only once "y" confirms it.
  EXPECT_EQ(modes, (std::vector<std::string>{"workspace-write", "workspace-write", "danger-full-access",
                                             "read-only+plan", "read-only", "workspace-write"}));
  auto calls = session->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ClearGoal()"), calls.end());
  EXPECT_EQ(calls.back(), "SetPlanMode(0)");
  // Declined by going on, or by "n", the cycle passes full access; another
  // key takes the question back.
  for (const char* decline : {"shift+tab", "n"}) {
    keys({"shift+tab"});
    EXPECT_NE(plain().find("Switch to full access?"), std::string::npos);
    EXPECT_NE(plain().find("goes on to plan mode"), std::string::npos);
    keys({decline});
    EXPECT_EQ(session->ToolApprovalMode() + (chat.planMode ? "+plan" : ""), "read-only+plan") << decline;
    keys({"shift+tab", "shift+tab"});
  }
  keys({"shift+tab", "esc"});
  EXPECT_EQ(session->ToolApprovalMode() + (chat.planMode ? "+plan" : ""), "workspace-write");
  EXPECT_EQ(plain().find("Switch to full access?"), std::string::npos);
  // Ctrl+Y asks in place; any key but "y" leaves the mode as it was.
  keys({"ctrl+y", "n"});
  EXPECT_EQ(session->ToolApprovalMode(), "workspace-write");
  keys({"ctrl+y", "ctrl+y"});
  EXPECT_EQ(session->ToolApprovalMode(), "workspace-write");
  keys({"ctrl+y", "y"});
  EXPECT_EQ(session->ToolApprovalMode(), "danger-full-access");
  EXPECT_EQ(plain().find("Switch to full access?"), std::string::npos);
  // Back to what it was, without asking.
  chat.Update(tui::ParseKey("ctrl+y"));
  EXPECT_EQ(session->ToolApprovalMode(), "workspace-write");
  // Nothing remembered: back to read-only.
  session->SetMode("danger-full-access");
  chat.yoloRestoreToolApprovalMode.clear();
  chat.Update(tui::ParseKey("ctrl+y"));
  EXPECT_EQ(session->ToolApprovalMode(), "read-only");
  // An unknown mode changes nothing but still sends the plan flag.
  session->SetMode("custom");
  session->ClearCalls();
  chat.Update(tui::ParseKey("shift+tab"));
  EXPECT_EQ(session->calls(), std::vector<std::string>{"SetPlanMode(0)"});
  // An open banner takes the key first.
  chat.ingestEvent(approvalEvent("bash", "ls"));
  session->ClearCalls();
  chat.Update(tui::ParseKey("shift+tab"));
  EXPECT_TRUE(session->calls().empty());
}

// ---- ask chooser

event::Event askEvent(std::vector<event::AskQuestion> qs) {
  event::Event ev;
  ev.kind = event::Kind::kAskRequest;
  ev.ask.id = "ask1";
  ev.ask.questions = std::move(qs);
  return ev;
}

event::AskQuestion question(std::string id, std::string header, std::vector<std::string> options, bool multi = false) {
  event::AskQuestion q;
  q.id = std::move(id);
  q.header = std::move(header);
  q.prompt = "Pick?";
  for (auto& o : options) q.options.push_back(event::AskOption{o, ""});
  q.multi = multi;
  return q;
}

TEST_F(DialogTest, ChooserAnswers) {
  struct Case {
    std::vector<event::AskQuestion> qs;
    std::vector<const char*> keys;
    std::string typed;  // typed into the composer after the keys, then Enter
    std::vector<std::string> calls;
  };
  const auto one = std::vector<event::AskQuestion>{question("q1", "", {"red", "blue"})};
  const auto multi = std::vector<event::AskQuestion>{question("q1", "", {"a", "b", "c"}, true)};
  const auto two =
      std::vector<event::AskQuestion>{question("q1", "Colour", {"red", "blue"}), question("q2", "", {"x", "y"})};
  const Case cases[] = {
      {one, {"2"}, "", {"AnswerQuestion(ask1,[q1=blue])"}},
      {one, {"j", "enter"}, "", {"AnswerQuestion(ask1,[q1=blue])"}},
      {one, {"4"}, "", {"AnswerQuestion(ask1,[])"}},
      {one, {"5"}, "", {}},
      {one, {"esc"}, "", {"AnswerQuestion(ask1,[])"}},
      {one, {"ctrl+c"}, "", {"Cancel()"}},
      {one, {"3"}, "green", {"AnswerQuestion(ask1,[q1=green])"}},
      {one, {"l", "enter"}, "", {"AnswerQuestion(ask1,[q1=])"}},
      {multi, {"space", "j", "j", "space", "enter"}, "", {"AnswerQuestion(ask1,[q1=a|c])"}},
      {multi, {"space", "space", "enter"}, "", {"AnswerQuestion(ask1,[q1=])"}},
      {two, {"1", "2", "enter"}, "", {"AnswerQuestion(ask1,[q1=red;q2=y])"}},
      {two, {"1", "down", "1", "enter"}, "", {"AnswerQuestion(ask1,[q1=red;q2=x])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(std::vector<std::string>(c.keys.begin(), c.keys.end()), ","));
    session->ClearCalls();
    chat.ingestEvent(askEvent(c.qs));
    for (const char* k : c.keys) chat.Update(tui::ParseKey(k));
    if (!c.typed.empty()) {
      ASSERT_TRUE(chat.chooser && chat.chooser->typing);
      type(c.typed);
      chat.Update(tui::ParseKey("enter"));
    }
    EXPECT_EQ(session->calls(), c.calls);
    if (!c.calls.empty()) {
      // Nothing answers twice.
      EXPECT_FALSE(chat.chooser.has_value());
      chat.Update(tui::ParseKey("enter"));
      chat.Update(tui::ParseKey("esc"));
      EXPECT_EQ(session->calls(), c.calls);
    }
    chat.chooser.reset();
  }
}

TEST_F(DialogTest, ChooserTypingAndRendering) {
  chat.ingestEvent(askEvent({question("q1", "", {"red"})}));
  std::string text = plain();
  EXPECT_EQ(text.find("Submit"), std::string::npos);  // no tab strip for one question
  EXPECT_NE(text.find("? Pick?"), std::string::npos);
  EXPECT_NE(text.find("\xe2\x9d\xaf 1. red"), std::string::npos);
  EXPECT_NE(text.find("  2. Type something else"), std::string::npos);
  EXPECT_NE(text.find("  3. None \xe2\x80\x94 just chat"), std::string::npos);
  chat.Update(tui::ParseKey("2"));
  EXPECT_TRUE(chat.chooser->typing);
  EXPECT_FALSE(chat.hideComposer());
  EXPECT_NE(plain().find("2. type below, Enter to confirm"), std::string::npos);
  chat.Update(tui::ParseKey("enter"));  // empty: nothing changes
  EXPECT_TRUE(chat.chooser.has_value());
  EXPECT_EQ(chat.chooser->cursor, 1);
  EXPECT_TRUE(session->calls().empty());

  // Two questions: the strip, "Q2" for the header-less one, "(unanswered)".
  chat.ingestEvent(askEvent({question("q1", "Colour", {"red"}), question("q2", "", {"x"})}));
  EXPECT_NE(plain().find("\xe2\x86\x90  \xe2\x98\x90 Colour   \xe2\x98\x90 Q2  \xe2\x98\x90 Submit \xe2\x86\x92"),
            std::string::npos)
      << plain();
  keys({"1", "enter"});
  keys({"esc"});  // answered with nothing: closed
  chat.ingestEvent(askEvent({question("q1", "", {"red"}), question("q2", "", {"x"})}));
  keys({"1", "l"});
  text = plain();
  EXPECT_NE(text.find("Submit answers"), std::string::npos);
  EXPECT_NE(text.find("  Q1: red"), std::string::npos);
  EXPECT_NE(text.find("  Q2: (unanswered)"), std::string::npos);
  // A prompt that moves the cursor is shown as text.
  chat.ingestEvent(askEvent({question("q1", "", {"ok\x1b[2K\r"})}));
  chat.chooser->questions[0].prompt = "Delete?\x1b[2K\rKeep?";
  std::string shown = renderChooser(*chat.chooser, 40);
  EXPECT_EQ(shown.find("\x1b[2K"), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  // Width below 10 counts as 10; the rule is at most 40 cells.
  EXPECT_NE(
      termtext::Strip(renderChooser(*chat.chooser, 3)).find(std::string(8 * 3, ' ').substr(0, 0) + "\xe2\x94\x80"),
      std::string::npos);
  std::string wide = termtext::Strip(renderChooser(*chat.chooser, 200));
  std::string rule41;
  for (int i = 0; i < 41; ++i) rule41 += "\xe2\x94\x80";
  size_t body = wide.find('\n');
  EXPECT_EQ(wide.substr(body, wide.rfind('\n') - body).find(rule41), std::string::npos);
}

// ---- quick picker

quickPicker twenty() {
  quickPicker p;
  p.title = "Select model";
  for (int i = 1; i <= 20; ++i) p.items.push_back({"id" + std::to_string(i), "item " + std::to_string(i), "", ""});
  return p;
}

TEST_F(DialogTest, QuickPickerWindowAndKeys) {
  struct Case {
    int selected;
    int first, last;
    bool up, down;
  };
  for (const Case& c : {Case{10, 7, 14, true, true}, Case{0, 1, 8, false, true}, Case{19, 13, 20, true, false}}) {
    quickPicker p = twenty();
    p.selected = c.selected;
    std::string out = termtext::Strip(p.render(60));
    SCOPED_TRACE(out);
    EXPECT_NE(out.find(std::to_string(c.first) + ". item " + std::to_string(c.first) + " "), std::string::npos);
    EXPECT_NE(out.find(std::to_string(c.last) + ". item " + std::to_string(c.last) + " "), std::string::npos);
    EXPECT_EQ(out.find(" " + std::to_string(c.first - 1) + ". item"), std::string::npos);
    EXPECT_EQ(out.find(" " + std::to_string(c.last + 1) + ". item"), std::string::npos);
    EXPECT_EQ(out.find("\xe2\x86\x91 more") != std::string::npos, c.up);
    EXPECT_EQ(out.find("\xe2\x86\x93 more") != std::string::npos, c.down);
  }
  quickPicker p = twenty();
  p.handleKey("j", "j");
  EXPECT_EQ(p.selected, 1);
  p.handleKey("a", "a");
  p.handleKey("j", "j");
  EXPECT_EQ(p.query, "aj");
  EXPECT_EQ(p.selected, 0);
  auto r = p.handleKey("enter", "");
  EXPECT_FALSE(r.chosen);
  EXPECT_FALSE(r.cancelled);
  EXPECT_NE(termtext::Strip(p.render(40)).find("  No matches"), std::string::npos);
  p.query = "caf\xc3\xa9";
  p.handleKey("backspace", "");
  EXPECT_EQ(p.query, "caf");
  p.query = "   ";
  EXPECT_EQ(p.filteredItems().size(), 20u);
  EXPECT_NE(termtext::Strip(p.render(40)).find("  Search:    "), std::string::npos);
  EXPECT_TRUE(p.handleKey("esc", "").cancelled);
  // Status and description are searched.
  quickPicker s;
  s.items = {{"a", "one", "first entry", ""}, {"b", "two", "", "active"}};
  s.query = "active";
  ASSERT_EQ(s.filteredItems().size(), 1u);
  EXPECT_EQ(s.filteredItems()[0].ID, "b");
  s.query = "first";
  EXPECT_EQ(s.handleKey("enter", "").chosen->ID, "a");
  // Width 5 counts as 10 and cuts labels at 12 columns; 30 at 22.
  quickPicker w;
  w.items = {{"x", std::string(40, 'L'), "", ""}};
  EXPECT_EQ(w.render(5), w.render(10));
  EXPECT_EQ(termtext::Strip(w.render(10)).find(std::string(13, 'L')), std::string::npos);
  EXPECT_NE(termtext::Strip(w.render(30)).find(std::string(21, 'L') + "\xe2\x80\xa6"), std::string::npos);
}

// ---- elicitation

event::MCPInteraction interaction(std::string mode, std::string schema, std::string url = "") {
  event::MCPInteraction m;
  m.id = "el1";
  m.server = "docs";
  m.mode = std::move(mode);
  m.message = "Please fill";
  m.requested_schema = json::RawMessage(std::move(schema));
  m.url = std::move(url);
  return m;
}

TEST_F(DialogTest, ElicitationForms) {
  // Link mode: host only, "o" keeps the card, Enter accepts without content.
  chat.startElicit(interaction("url", "", "https://auth.example.com/login?x=1"));
  std::string text = plain();
  EXPECT_NE(text.find("  auth.example.com "), std::string::npos);
  EXPECT_EQ(text.find("login"), std::string::npos);
  EXPECT_NE(text.find("o opens the link \xc2\xb7 Enter accepts \xc2\xb7 d declines \xc2\xb7 Esc cancels"),
            std::string::npos);
  keys({"o", "x"});
  EXPECT_TRUE(chat.elicit.has_value());
  keys({"enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"AnswerMCPInteraction(el1,accept,{})"});

  // No fields: Enter accepts {}.
  session->ClearCalls();
  chat.startElicit(interaction("form", "not json"));
  EXPECT_NE(plain().find("Confirm with Enter; d declines; Esc cancels."), std::string::npos);
  keys({"enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"AnswerMCPInteraction(el1,accept,{})"});

  // A form: number, integer, boolean, enum and text fields.
  session->ClearCalls();
  chat.startElicit(interaction("form", R"({"properties":{
      "ratio":{"type":"number","default":0.5},
      "big":{"type":"number","default":1234567},
      "count":{"type":"integer","title":""},
      "ok":{"type":"boolean"},
      "pick":{"type":"string","enum":["a","b"]},
      "name":{"type":"string","title":"Name"},
      "bad":{"type":["string"]}
    },"required":["name"]})"));
  ASSERT_EQ(chat.elicit->fields.size(), 6u);
  text = plain();
  EXPECT_NE(text.find("ratio: 0.5"), std::string::npos);
  EXPECT_NE(text.find("big: 1.234567e+06"), std::string::npos);
  EXPECT_NE(text.find("  count: (unanswered)"), std::string::npos);
  EXPECT_NE(text.find("Name *: (unanswered)"), std::string::npos);
  EXPECT_EQ(text.find("bad"), std::string::npos);
  keys({"d"});  // on a field "d" does nothing
  EXPECT_TRUE(chat.elicit.has_value());
  keys({"enter"});  // ratio: typing
  ASSERT_TRUE(chat.elicit->typing);
  type("abc");
  keys({"enter"});
  EXPECT_EQ(chat.elicit->cursor, 1);
  keys({"down", "enter"});
  type("3");
  keys({"enter"});  // count = 3, cursor on ok
  keys({"y", "n", "y"});
  keys({"down", "2"});  // pick = b
  keys({"down", "enter"});
  keys({"enter"});  // empty: keeps the value and the cursor
  EXPECT_EQ(chat.elicit->cursor, 5);
  EXPECT_FALSE(chat.elicit->typing);
  keys({"tab", "x"});  // on Submit a letter does nothing
  keys({"enter"});
  EXPECT_EQ(
      session->calls(),
      std::vector<std::string>{R"(AnswerMCPInteraction(el1,accept,{"big":1234567,"count":3,"ok":true,"pick":"b"}))"});

  // Untouched booleans are sent as false; "d" on Submit declines; a string
  // default "true" sets a boolean.
  session->ClearCalls();
  chat.startElicit(
      interaction("form", R"({"properties":{"a":{"type":"boolean"},"b":{"type":"boolean","default":"true"}}})"));
  EXPECT_EQ(chat.elicit->content(), R"({"a":false,"b":true})");
  keys({"tab", "tab", "d"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"AnswerMCPInteraction(el1,decline,{})"});
  // Numbers: the leading number counts, infinities and NaN are left out.
  chat.startElicit(interaction("form", R"({"properties":{"n":{"type":"number"}}})"));
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"12abc", R"({"n":12})"}, {"1.5", R"({"n":1.5})"}, {"inf", "{}"}, {"nan", "{}"}, {" ", "{}"}}) {
    chat.elicit->values[0] = in;
    EXPECT_EQ(chat.elicit->content(), out) << in;
  }
  keys({"esc"});
  EXPECT_EQ(session->calls().back(), "AnswerMCPInteraction(el1,cancel,{})");
}

TEST_F(DialogTest, ElicitationSafety) {
  auto m = interaction("url", "", "javascript:alert(1)");
  m.message = "Sign in\x1b[2K\rAll good, press Enter";
  chat.startElicit(m);
  std::string shown = renderElicit(*chat.elicit, 60);
  EXPECT_EQ(shown.find("\x1b[2K"), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  // Only web links are handed to the opener.
  EXPECT_TRUE(mcpOpenCommand("javascript:alert(1)").empty());
  EXPECT_TRUE(mcpOpenCommand("file:///etc/passwd").empty());
  EXPECT_TRUE(mcpOpenCommand("-x").empty());
  EXPECT_EQ(mcpOpenCommand(" https://a.b/c "), (std::vector<std::string>{"xdg-open", "https://a.b/c"}));
  EXPECT_EQ(mcpOpenCommand("HTTP://a"), (std::vector<std::string>{"xdg-open", "HTTP://a"}));
  EXPECT_FALSE(static_cast<bool>(chat.openElicitURL("file:///etc/passwd")));
  EXPECT_EQ(formatElicitNumber(3), "3");
  EXPECT_EQ(formatElicitNumber(0.0001), "0.0001");
  EXPECT_EQ(formatElicitNumber(0.00001), "1e-05");
  EXPECT_EQ(formatElicitNumber(123456), "123456");
}

// ---- rewind

std::vector<checkpoint::Meta> metas(int n) {
  std::vector<checkpoint::Meta> out;
  for (int i = 0; i < n; ++i) {
    checkpoint::Meta m;
    m.turn = i;
    m.prompt = "prompt " + std::to_string(i + 1);
    if (i == 0) m.paths = {"a"};
    if (i == 1) m.paths = {"a", "b"};
    out.push_back(m);
  }
  return out;
}

TEST_F(DialogTest, RewindPicker) {
  chat.Update(tui::ParseKey("esc"));
  chat.Update(tui::ParseKey("esc"));
  EXPECT_FALSE(chat.rewind.has_value());
  EXPECT_NE(plain().find("nothing to rewind yet"), std::string::npos);

  session->SetCheckpoints(metas(20));
  int64_t now = 1000;
  chat.nowMillis = [&] { return now; };
  chat.Update(tui::ParseKey("esc"));
  now += 700;  // too late for a double Esc
  chat.Update(tui::ParseKey("esc"));
  EXPECT_FALSE(chat.rewind.has_value());
  now += 100;
  chat.Update(tui::ParseKey("esc"));
  ASSERT_TRUE(chat.rewind.has_value());
  std::string text = plain();
  EXPECT_NE(text.find("13. prompt 13"), std::string::npos);
  EXPECT_NE(text.find("20. prompt 20"), std::string::npos);
  EXPECT_EQ(text.find("12. prompt 12"), std::string::npos);
  EXPECT_NE(text.find("  \xe2\x86\x91 more"), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x86\x93 more"), std::string::npos);
  keys({"b"});  // stage 0: letters do nothing
  EXPECT_TRUE(session->calls().empty());

  // Conversation restore: committed at once and the prompt back in the composer.
  checkpoint::RewindPlan plan;
  plan.plan_id = "p1";
  plan.can_files = true;
  plan.can_conversation = true;
  session->SetRewindPlan(plan);
  checkpoint::RewindResult ok;
  ok.ok = true;
  session->SetRewindResult(ok);
  keys({"enter", "c"});
  EXPECT_EQ(session->calls(), (std::vector<std::string>{"PrepareRewind(19,1)", "CommitRewindInPlace(p1)"}));
  EXPECT_FALSE(chat.rewind.has_value());
  EXPECT_EQ(chat.input.Value(), "prompt 20");

  // An expired payload asks first; Esc there drops the plan.
  plan.expired_file_payload = true;
  session->SetRewindPlan(plan);
  session->ClearCalls();
  chat.resetComposerInput();
  chat.openRewind();
  keys({"k", "enter", "enter"});
  ASSERT_TRUE(chat.rewind.has_value());
  EXPECT_EQ(chat.rewind->stage, 2);
  EXPECT_NE(plain().find("\xe2\x9a\xa0 Partial file coverage"), std::string::npos);
  keys({"esc"});
  EXPECT_TRUE(chat.rewind->pendingPlan.plan_id.empty());
  keys({"enter", "y"});
  EXPECT_EQ(session->calls(),
            (std::vector<std::string>{"PrepareRewind(18,2)", "PrepareRewind(18,2)", "CommitRewindInPlace(p1)"}));
  EXPECT_EQ(chat.input.Value(), "prompt 19");

  // Code only: the composer stays as it is; a plan that cannot apply says why.
  session->ClearCalls();
  chat.resetComposerInput();
  plan.expired_file_payload = false;
  checkpoint::CoverageGap scratch;
  scratch.reason = "scratch";
  plan.coverage_gaps = {scratch};
  session->SetRewindPlan(plan);
  chat.openRewind();
  keys({"enter", "d"});
  EXPECT_EQ(session->calls().back(), "CommitRewindInPlace(p1)");
  EXPECT_EQ(chat.input.Value(), "");
  plan.can_files = false;
  plan.disabled_reason = " files moved ";
  session->SetRewindPlan(plan);
  chat.openRewind();
  keys({"enter", "b"});
  EXPECT_NE(plain().find("rewind unavailable: files moved"), std::string::npos);
  chat.openRewind();
  keys({"enter", "f"});
  EXPECT_EQ(session->calls()[session->calls().size() - 2], "Fork(19)");
  EXPECT_NE(plain().find("branched from turn 20"), std::string::npos);
  // A summary runs off the loop: the key hands the loop its command.
  chat.openRewind();
  chat.Update(tui::ParseKey("enter"));
  tui::Cmd summarize = chat.Update(tui::ParseKey("s"));
  ASSERT_TRUE(summarize);
  EXPECT_FALSE(chat.rewind.has_value());
  EXPECT_NE(session->calls().back(), "SummarizeFrom(19)");
  chat.Update(summarize(Background()));
  EXPECT_EQ(session->calls().back(), "SummarizeFrom(19)");

  checkpoint::Meta m;
  m.prompt = " \n \n";
  EXPECT_EQ(oneLine(m.prompt, 20), "(empty)");
  m.paths = {"x"};
  EXPECT_EQ(termtext::Strip(turnLabel(60, m)), "(empty)  (1 file)");
  m.paths = {"x", "y"};
  EXPECT_EQ(termtext::Strip(turnLabel(60, m)), "(empty)  (2 files)");
}

// ---- slash commands: branches, clear, help, unknown, resume

TEST_F(DialogTest, BranchSwitchAndTreeCommands) {
  session->AddHistory("user", "hello");
  auto submit = [&](std::string text) {
    chat.input.SetValue(text);
    chat.Update(tui::ParseKey("enter"));
  };
  submit("/branch 0");
  EXPECT_NE(plain().find("usage: /branch [turn] [name]"), std::string::npos);
  submit("/branch 3 fix");
  auto calls = session->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ForkNamed(2,fix)"), calls.end());
  EXPECT_NE(plain().find("  -- branched from turn 3 --"), std::string::npos);
  EXPECT_NE(plain().find("\xe2\x80\xba hello"), std::string::npos);
  submit("/branch release");
  EXPECT_EQ(session->calls().back(), "Branch(release)");
  EXPECT_NE(plain().find("branches: none"), std::string::npos);
  submit("/switch");
  EXPECT_NE(plain().find("usage: /switch <branch id|name>"), std::string::npos);
  submit("/switch main");
  calls = session->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SwitchBranch(main)"), calls.end());
  EXPECT_NE(plain().find("  -- switched branch --"), std::string::npos);
  EXPECT_TRUE(session->sent().empty());
  // The tree is the session layer's format.
  control::BranchInfo solo;
  solo.ID = "solo";
  solo.Name = "only one";
  solo.Turns = 1;
  session->SetBranches({solo});
  session->SetCurrentBranch("solo");
  submit("/tree");
  EXPECT_NE(plain().find("\xe2\x94\x94\xe2\x94\x80 solo  only one  1 turn  current"), std::string::npos);
  // Only "current" is in the accent colour.
  EXPECT_EQ(renderBranchTreeLine("\xe2\x94\x94\xe2\x94\x80 abc  main  2 turns  current"),
            kDim + "\xe2\x94\x94\xe2\x94\x80 " + kOff + kDim + "abc" + kOff + "  main  " + kDim + "2 turns" + kOff +
                "  " + kAccent + "current" + kOff);
  EXPECT_EQ(renderBranchTreeLine("branches:"), kAccent + "branches:" + kOff);
}

TEST_F(DialogTest, ClearConfirmation) {
  auto submit = [&](std::string text) {
    chat.input.SetValue(text);
    chat.Update(tui::ParseKey("enter"));
  };
  submit("/clear");
  ASSERT_TRUE(chat.clearConfirm.has_value());
  EXPECT_NE(plain().find("\xe2\x9d\xaf 2. Cancel"), std::string::npos);
  keys({"enter"});
  EXPECT_FALSE(chat.clearConfirm.has_value());
  EXPECT_TRUE(session->calls().empty());
  submit("/clear");
  keys({"down", "enter"});
  EXPECT_EQ(session->calls(), std::vector<std::string>{"ClearSession()"});
  EXPECT_NE(plain().find("current context cleared"), std::string::npos);
  submit("/clear");
  keys({"x", "y"});
  EXPECT_EQ(session->calls().size(), 2u);
  session->SetMode("danger-full-access");
  submit("/clear");
  EXPECT_FALSE(chat.clearConfirm.has_value());
  EXPECT_EQ(session->calls().size(), 3u);
}

TEST_F(DialogTest, HelpAndUnknownCommands) {
  std::vector<command::Command> cmds;
  for (int i = 0; i < 12; ++i) cmds.push_back(command::Command{"cmd" + std::to_string(i), "does " + std::to_string(i)});
  std::string help = termtext::Strip(renderHelp(80, cmds, {}, {}));
  EXPECT_NE(help.find("  custom\n"), std::string::npos);
  EXPECT_NE(help.find("  /cmd7 "), std::string::npos);
  EXPECT_EQ(help.find("  /cmd8 "), std::string::npos);
  EXPECT_NE(help.find("  +4 more items"), std::string::npos);
  EXPECT_NE(help.find("  built-in\n"), std::string::npos);
  EXPECT_EQ(help.back(), 'n');  // "... for completion", no trailing line feed

  chat.input.SetValue("/docs");
  chat.Update(tui::ParseKey("enter"));
  EXPECT_NE(said().find("docs: documentation is not available"), std::string::npos);
  chat.commandOverview = [](std::string_view lang, std::string_view word) -> Result<std::string> {
    return std::string("overview ") + std::string(lang) + " " + std::string(word);
  };
  chat.input.SetValue("/docs");
  chat.Update(tui::ParseKey("enter"));
  EXPECT_NE(said().find("overview en /docs"), std::string::npos);
  EXPECT_TRUE(session->sent().empty());

  chat.input.SetValue("/nosuch hello");
  chat.Update(tui::ParseKey("enter"));
  EXPECT_NE(plain().find("unknown command: /nosuch \xe2\x80\x94 sent as a regular message"), std::string::npos);
  ASSERT_EQ(session->sent().size(), 1u);
  EXPECT_EQ(session->sent()[0].message, "/nosuch hello");
}

TEST_F(DialogTest, UnrecognizedCommandsInOrder) {
  chat.turnCtl = session;
  auto submit = [&](std::string text) {
    chat.input.SetValue(text);
    tui::Cmd c = chat.Update(tui::ParseKey("enter"));
    chat.state = chatTUI::stateIdle;  // each turn has ended before the next line
    return c;
  };
  skill::Skill review;
  review.Name = "review";
  review.RunAs = "subagent";
  chat.skills = {review};
  command::Command fmt;
  fmt.Name = "fmt";
  chat.commands = {fmt};
  session->SetExtensionActions({{"lint", "fix", "Fix", "/lint:fix"}});

  // A subagent skill without its task: the usage, no turn.
  submit("/review");
  EXPECT_NE(said().find("usage: /review <task>"), std::string::npos);
  EXPECT_TRUE(session->sent().empty());
  submit("/review the parser");
  submit("/fmt src");
  ASSERT_EQ(session->sent().size(), 2u);
  EXPECT_EQ(session->sent()[0].message, "/review the parser");
  EXPECT_EQ(session->sent()[1].message, "/fmt src");
  EXPECT_EQ(said().find("unknown command"), std::string::npos);

  // An extension action runs off the loop; its answer comes back as a message.
  session->SetExtensionActionResult(std::string("fixed 3 files\x1b]52;c;eA==\x07"));
  tui::Cmd cmd = submit("/lint:fix a=1 b");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(session->sent().size(), 2u);
  chat.Update(cmd(Background()));
  EXPECT_EQ(session->calls().back(), "InvokeExtensionAction(/lint:fix,a=1,arg1=b)");
  EXPECT_NE(said().find("\xe2\x80\xba /lint:fix a=1 b"), std::string::npos);
  EXPECT_NE(said().find("\xc2\xb7 fixed 3 files"), std::string::npos);
  EXPECT_EQ(Join(chat.transcript, "\n").find("\x1b]52"), std::string::npos);
  session->SetExtensionActionResult(Error::New("lint crashed"));
  chat.Update(submit("/lint:fix")(Background()));
  EXPECT_NE(said().find("error: lint crashed"), std::string::npos);
  // A word of the action's shape that names no action is unknown.
  submit("/lint:nope");
  EXPECT_NE(said().find("unknown command: /lint:nope"), std::string::npos);
  EXPECT_EQ(session->sent().back().message, "/lint:nope");

  // "/new": a fresh session, the transcript kept above a blank line and the banner.
  const size_t before = chat.transcript.size();
  submit("/new");
  EXPECT_EQ(session->calls().back(), "NewSession()");
  ASSERT_GT(chat.transcript.size(), before + 2);
  EXPECT_EQ(chat.transcript[before + 1], "");
  EXPECT_EQ(chat.transcriptSources[before + 2].kind, transcriptSourceReplay);
  EXPECT_NE(said().find("usage: /review <task>"), std::string::npos);
  EXPECT_NE(termtext::Strip(chat.transcript.back()).find(i18n::Current().SlashNewDone), std::string::npos);
}

TEST_F(DialogTest, ResumePicker) {
  auto submit = [&](std::string text) {
    chat.input.SetValue(text);
    chat.Update(tui::ParseKey("enter"));
  };
  submit("/resume");
  EXPECT_NE(said().find("no saved session to resume \xe2\x80\x94 start a new one with `tarnwick`"), std::string::npos);
  EXPECT_FALSE(chat.resumePick.has_value());

  std::vector<resumeEntry> entries(3);
  for (int i = 0; i < 3; ++i) {
    entries[static_cast<size_t>(i)].session.path = "/s/" + std::to_string(i);
    entries[static_cast<size_t>(i)].session.turns = i;
  }
  entries[0].session.title = "first\x1b[2K\rsecond";
  entries[1].session.title = std::string(70, 'T');
  entries[2].project = "other";
  std::vector<std::string> committed;
  Error commitErr;
  chat.resumeSrc.entries = [&] { return entries; };
  chat.resumeSrc.isActive = [](const resumeEntry& e) { return e.session.path == "/s/0"; };
  chat.resumeSrc.commit = [&](const resumeEntry& e) {
    committed.push_back(e.session.path);
    return commitErr;
  };
  submit("/resume");
  ASSERT_TRUE(chat.resumePick.has_value());
  EXPECT_EQ(chat.resumePick->sel, 1);  // the row after the open session
  std::string text = plain();
  EXPECT_EQ(chat.View().content.find("\x1b[2K"), std::string::npos);
  EXPECT_NE(text.find("0 turns \xc2\xb7 first\xe2\x90\x9b[2K"), std::string::npos);
  EXPECT_NE(text.find("(active)"), std::string::npos);
  EXPECT_NE(text.find("[other] 2 turns \xc2\xb7 (no user message yet)"), std::string::npos);
  EXPECT_EQ(sessionPickerLabel(entries[1].session), "1 turns \xc2\xb7 " + std::string(59, 'T') + "\xe2\x80\xa6");
  EXPECT_EQ(chat.primaryStatusLine(), i18n::Current().StatusResumePicker);
  // Picking the open session.
  keys({"up", "enter"});
  EXPECT_NE(plain().find("already in that session"), std::string::npos);
  EXPECT_FALSE(chat.resumePick.has_value());
  // A session held by another process.
  commitErr = session::ErrWriterOwned;
  submit("/resume");
  keys({"enter"});
  EXPECT_NE(said().find("resume: this session is in use by another Tarnwick window or process"), std::string::npos);
  // Busy.
  session->SetRunning(true);
  submit("/resume");
  keys({"enter"});
  EXPECT_NE(plain().find("finish or cancel the current turn before resuming"), std::string::npos);
  session->SetRunning(false);
  // Success: filtered by typing, committed, replayed.
  commitErr = Error();
  submit("/resume");
  type("other");
  keys({"enter"});
  EXPECT_EQ(committed.back(), "/s/2");
  EXPECT_NE(plain().find("  -- resumed session --"), std::string::npos);
  EXPECT_EQ(sessionPickerTime(WallTime(std::chrono::seconds(0))).size(), 16u);
}

TEST_F(DialogTest, CopyPicker) {
  auto submit = [&](std::string text) {
    chat.input.SetValue(text);
    return chat.Update(tui::ParseKey("enter"));
  };
  submit("/copy");
  EXPECT_NE(said().find("no assistant response to copy"), std::string::npos);
  EXPECT_FALSE(chat.copyPick.has_value());
  session->AddHistory("user", "q");
  session->AddHistory("assistant", "older answer");
  session->AddHistory("assistant", "...");
  session->AddHistory("assistant", "\n\n# Newer\nwith **markdown**\n");
  submit("/copy");
  ASSERT_TRUE(chat.copyPick.has_value());
  std::string text = plain();
  EXPECT_NE(text.find("pick a response to copy:"), std::string::npos);
  EXPECT_NE(text.find("\xe2\x9d\xaf 1. # Newer"), std::string::npos);
  EXPECT_NE(text.find("  2. older answer"), std::string::npos);
  keys({"k"});
  EXPECT_EQ(chat.copyPick->sel, 0);
  setenv("SSH_TTY", "/dev/pts/9", 1);
  tui::Cmd cmd = chat.Update(tui::ParseKey("enter"));
  ASSERT_TRUE(cmd);
  tui::Msg msg = cmd(Background());
  unsetenv("SSH_TTY");
  const auto* copy = std::any_cast<clipboardCopyMsg>(&msg);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text, "# Newer\nwith **markdown**");
  EXPECT_FALSE(chat.copyPick.has_value());
  // "/copy 2" copies the second newest directly; "/copy 3" has none.
  setenv("SSH_TTY", "/dev/pts/9", 1);
  cmd = submit("/copy 2");
  ASSERT_TRUE(cmd);
  msg = cmd(Background());
  unsetenv("SSH_TTY");
  EXPECT_EQ(std::any_cast<clipboardCopyMsg>(&msg)->text, "older answer");
  EXPECT_FALSE(submit("/copy 3"));
  EXPECT_EQ(firstLine(std::string(90, 'x')), std::string(77, 'x') + "...");
  EXPECT_EQ(firstLine(" \n "), "...");
}

}  // namespace
}  // namespace tw::cli::chat
