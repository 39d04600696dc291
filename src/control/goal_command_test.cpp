// The /goal command through the controller's submission path: a recording
// runner plays the model.

#include "control/goal_command.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/goal_machine.h"
#include "control/submissions.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "i18n/messages.h"

namespace tw::control {
namespace {

// Keeps every input it is run with.
class recordingRunner : public agent::Runner {
 public:
  // Records the input at the start of the turn and succeeds at once, so a waiter can wake while
  // the controller is still finishing that turn.
  Error Run(const Context&, std::string_view input) override {
    std::lock_guard lock(mu_);
    inputs_.emplace_back(input);
    cv_.notify_all();
    return Error();
  }
  // Waits for a total, not for new inputs: WaitInputs(2) returns once two inputs have arrived
  // since the runner was made. It has no timeout, so a turn that never starts hangs the test. The
  // result is a copy, which later turns don't change.
  std::vector<std::string> WaitInputs(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inputs_.size() >= n; });
    return inputs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> inputs_;
};

// Needed after WaitInputs, which returns when the runner has been entered and not when the turn is
// over. Without it the next command could meet a running turn and the last notice might not be the
// expected one.
void WaitIdle(Controller& c) {
  while (c.Running()) std::this_thread::yield();
}

std::vector<std::string> NoticeTexts(const event::testing::Recorder& r) {
  std::vector<std::string> out;
  for (const event::Event& e : r.Events()) {
    if (e.kind == event::Kind::kNotice) out.push_back(e.text);
  }
  return out;
}

TEST(GoalStatusNotices, GoalCountersReasonAndPause) {
  GoalRuntimeView rt;
  rt.turns_used = 3;
  rt.requests_used = 12;
  rt.tokens_used = 45000;
  // 90,000 ms is one and a half minutes and is shown as 2m, so the duration is rounded to the
  // minute and not cut.
  rt.work_duration_ms = 90'000;
  EXPECT_EQ(
      GoalStatusNotices("Ship It", rt, false),
      (std::vector<GoalNotice>{{"goal: Ship It", ""},
                               {"runtime: turns 3 \u00b7 requests 12 \u00b7 tokens 45000 \u00b7 work time 2m", ""}}));
  // A goal of blanks counts as no goal, and the counters are left out even though they are not
  // zero.
  EXPECT_EQ(GoalStatusNotices("  ", rt, false),
            (std::vector<GoalNotice>{{"goal: none \u2014 set one with /goal <objective>", ""}}));
  GoalRuntimeView paused;
  paused.last_reason = "tests fail";
  paused.stop_cause = "user-paused";
  EXPECT_EQ(GoalStatusNotices("Ship It", paused, false),
            (std::vector<GoalNotice>{{"goal: Ship It", ""},
                                     {"runtime: turns 0 \u00b7 requests 0 \u00b7 tokens 0 \u00b7 work time 0s", ""},
                                     {"last reason", "tests fail"},
                                     {"goal is paused (user-paused) \u2014 use /goal resume to continue", ""}}));
  // A complete goal says so; it cannot be resumed: no paused line.
  paused.stop_cause = "complete";
  // The stop cause is set here too, so this checks that the complete flag wins over the paused
  // line.
  EXPECT_EQ(GoalStatusNotices("Ship It", paused, true),
            (std::vector<GoalNotice>{{"goal: Ship It", ""},
                                     {"runtime: turns 0 \u00b7 requests 0 \u00b7 tokens 0 \u00b7 work time 0s", ""},
                                     {"last reason", "tests fail"},
                                     {"goal is complete \u2014 set a new one with /goal <objective>", ""}}));
}

TEST(GoalCommand, SetStartsTheGoalTurnAndTheOtherActionsAnswerInPlace) {
  auto runner = std::make_shared<recordingRunner>();
  auto front = std::make_shared<event::testing::Recorder>();
  Options o;
  o.sink = front;
  o.runner = runner;
  auto c = Controller::New(o);
  // Switched on first so that the later check proves that setting a goal switches it off.
  c->SetPlanMode(true);
  const std::string long_goal(170, 'g');

  // The other actions first, with no goal.
  for (std::string_view line : {"/goal", "/goal pause", "/goal resume", "/goal clear"}) {
    // None of these lines may start a turn; the first recorded input, checked below, would
    // otherwise not be the goal's starting input.
    EXPECT_EQ(c->SubmitDisplayWithResult(line, line).Disposition, kSubmitManagementHandled) << line;
  }
  EXPECT_EQ(NoticeTexts(*front),
            (std::vector<std::string>{"goal: none \u2014 set one with /goal <objective>", "no running goal to pause",
                                      "no paused or blocked goal to resume", "goal cleared"}));

  c->SubmitDisplayWithResult("/goal   Ship It  ", "/goal   Ship It  ");
  std::vector<std::string> inputs = runner->WaitInputs(1);
  EXPECT_NE(inputs[0].find("Start pursuing the active goal now."), std::string::npos) << inputs[0];
  EXPECT_EQ(inputs[0].find("/goal"), std::string::npos) << inputs[0];
  EXPECT_FALSE(c->PlanMode());
  // The blanks around the goal are trimmed and its letter case is kept.
  EXPECT_EQ(c->Goal(), "Ship It");
  EXPECT_EQ(NoticeTexts(*front).back(), "goal set \u2192 Ship It");

  // A long goal is announced shortened and shown whole by the status.
  WaitIdle(*c);
  c->SubmitDisplayWithResult("/goal " + long_goal, "/goal " + long_goal);
  runner->WaitInputs(2);
  WaitIdle(*c);
  // The goal has 170 letters: the announcement keeps the first 160 and adds three dots.
  EXPECT_EQ(NoticeTexts(*front).back(), "goal set \u2192 " + long_goal.substr(0, 160) + "...");
  // In capitals, to show that the action is matched without regard to case and doesn't become a
  // goal named STATUS.
  c->SubmitDisplayWithResult("/goal STATUS", "/goal STATUS");
  std::vector<std::string> notices = NoticeTexts(*front);
  // The status ends with the goal line and the counters line; the checks below index from the end,
  // so a shorter list must stop the test here.
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[notices.size() - 2], "goal: " + long_goal);
  EXPECT_TRUE(notices.back().starts_with("runtime: turns ")) << notices.back();

  // Not goal commands: they go on to a turn.
  c->SubmitDisplayWithResult("/goals", "/goals");
  // The third input overall, after the two goal turns; the line itself must be in it, as the
  // command name has to match whole.
  inputs = runner->WaitInputs(3);
  EXPECT_NE(inputs[2].find("/goals"), std::string::npos) << inputs[2];
  c->Close();
}

// The goal command answers in the interface language.
TEST(GoalStatusNotices, FollowTheInterfaceLanguage) {
  // This changes the language for the whole process, so the test sets English again at its end;
  // other tests here compare English texts.
  ASSERT_EQ(i18n::DetectLanguage("zh"), "zh");
  GoalRuntimeView rt;
  // 5,430,000 ms is 90.5 minutes, which rounds to 91 and is shown as 1h 31m.
  rt.work_duration_ms = 5'430'000;
  const i18n::Messages& zh = i18n::Chinese();
  EXPECT_EQ(GoalStatusNotices("", rt, false), (std::vector<GoalNotice>{{zh.GoalEmpty, ""}}));
  const std::vector<GoalNotice> shown = GoalStatusNotices("Ship It", rt, false);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, Sprintf(zh.GoalCurrentFmt, std::string("Ship It")));
  EXPECT_EQ(shown[1].text, Sprintf(zh.GoalRuntimeFmt, 0, 0, 0, std::string("1h 31m")));
  EXPECT_EQ(GoalStatusNotices("Ship It", rt, true).back().text, zh.GoalCompleteHint);
  // If both languages had the same text, the check above would pass without the language being
  // followed.
  EXPECT_NE(zh.GoalCompleteHint, i18n::English().GoalCompleteHint);
  i18n::DetectLanguage("en");
}

// A language name and an upper-case code both come back as lower-case codes: "Chinese" as "zh",
// "EN" as "en".
TEST(Languages, NormalisedAndKept) {
  auto c = Controller::New(Options{});
  c->SetResponseLanguage("Chinese");
  c->SetReasoningLanguage("EN");
  EXPECT_EQ(c->ResponseLanguage(), "zh");
  EXPECT_EQ(c->ReasoningLanguage(), "en");
  c->ResetPlannerSession();  // a plain runner has no planner: nothing happens
  c->Close();
}

}  // namespace
}  // namespace tw::control
