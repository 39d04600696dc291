// The slash dispatch's parsers and the custom command expansion: tables of
// inputs and what they give.

#include "control/controller.h"
#include "control/slash_commands.h"
#include "gtest/gtest.h"

namespace tw::control {
namespace {

// The word after the command picks the action whatever its case, so "OFF" clears like "off" would,
// and off, done, stop and clear all give "clear". Other text becomes the goal with its own case
// kept and its outer spaces cut. "/goals" fails because the command word must match whole.
TEST(ParseGoalCommand, ActionsAndText) {
  struct row {
    std::string line;
    bool ok;
    std::string action;
    std::string text;
  };
  for (const row& r : std::vector<row>{
           {"/goal", true, "status", ""},
           {"  /goal status ", true, "status", ""},
           {"/goal OFF", true, "clear", ""},
           {"/goal done", true, "clear", ""},
           {"/goal stop", true, "clear", ""},
           {"/goal clear", true, "clear", ""},
           {"/goal\tpause", true, "pause", ""},
           {"/goal resume", true, "resume", ""},
           {"/goal  Ship the Release ", true, "set", "Ship the Release"},
           {"/goals", false, "", ""},
           {"goal x", false, "", ""},
       }) {
    GoalCommand g = ParseGoalCommand(r.line);
    EXPECT_EQ(g.ok, r.ok) << r.line;
    EXPECT_EQ(g.action, r.action) << r.line;
    EXPECT_EQ(g.text, r.text) << r.line;
  }
}

// A space or tab has to follow the single hash: "#use tabs" and "## heading" are refused, and so
// is text with a second line. A refusal also expects an empty note.
TEST(MemoryQuickAddNote, OneLineAfterAHash) {
  struct row {
    std::string text;
    bool ok;
    std::string note;
  };
  for (const row& r : std::vector<row>{
           {"# use tabs", true, "use tabs"},
           {"  #\tuse tabs  ", true, "use tabs"},
           {"#use tabs", false, ""},
           {"# one\ntwo", false, ""},
           {"## heading", false, ""},
           {"#", false, ""},
       }) {
    auto [note, ok] = MemoryQuickAddNote(r.text);
    EXPECT_EQ(ok, r.ok) << r.text;
    EXPECT_EQ(note, r.note) << r.text;
  }
}

TEST(CustomCommand, TheFirstCommandOfThatNameWithTheRemainingWords) {
  auto c = Controller::New(Options{});
  command::Command review;
  review.Name = "review";
  review.Body = "Review $1 for $ARGUMENTS";
  // Same name with another body, so the expected text shows which of the two was used.
  command::Command shadow = review;
  shadow.Body = "second";
  c->SetCustomCommands({review, shadow});
  // $1 becomes "main.cpp" and $ARGUMENTS becomes "main.cpp style": the run of spaces between the
  // words shrinks to one and the trailing space goes.
  auto [text, found] = c->CustomCommand("/review  main.cpp   style ");
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "Review main.cpp for main.cpp style");
  EXPECT_FALSE(c->CustomCommand("/other").second);
  EXPECT_FALSE(c->CustomCommand("").second);
  EXPECT_FALSE(c->RunSkill("/review").second);
  c->Close();
}

}  // namespace
}  // namespace tw::control
