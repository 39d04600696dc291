/*
 * Checks how a stored user message becomes the short text shown for it: unwrapping an executor
 * handoff, dropping the leading host blocks, and announcing admitted messages as events. It also
 * runs a regular expression for the leading blocks against the hand-written stripper and expects
 * equal results, so the two descriptions of the same syntax can't drift apart on these samples.
 */
#include <re2/re2.h>

#include "agent/user_message_text.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

TEST(UserPreviewTextTest, HandOffsAndGuidance) {
  // HandoffTask keeps what lies between "Original task:\n" and "\n\nPlanner output:", including
  // the active-goal block; only UserPreviewText strips that block as well.
  const std::string handoff =
      "  # Tarnwick executor handoff\n\nOriginal task:\n<active-goal>g</active-goal>\nfix the build\n\n"
      "Planner output:\nstep 1\n";
  EXPECT_EQ(HandoffTask(handoff), "<active-goal>g</active-goal>\nfix the build");
  EXPECT_EQ(UserPreviewText(handoff), "fix the build");
  // The task is blank after trimming, so the whole input comes back unchanged rather than an empty
  // preview.
  EXPECT_EQ(HandoffTask("# Tarnwick executor handoff\nOriginal task:\n   \n\nPlanner output: x"),
            "# Tarnwick executor handoff\nOriginal task:\n   \n\nPlanner output: x");
  EXPECT_EQ(HandoffTask("plain"), "plain");
  EXPECT_EQ(UserPreviewText("<response-language>en</response-language>\n  hello  "), "hello");

  EXPECT_TRUE(IsHostRecoveryGuidance("\u21AA A tool failed. Use read-only diagnosis as needed, then retry."));
  EXPECT_TRUE(IsHostRecoveryGuidance(" The tool timed out or hit a transient execution limit. Try again."));
  // The prefix match is case-sensitive, so a lower-case "a" is enough to miss.
  EXPECT_FALSE(IsHostRecoveryGuidance("a tool failed. Use read-only diagnosis as needed"));
  EXPECT_FALSE(IsHostRecoveryGuidance(" \n"));
}

TEST(UserPreviewTextTest, AdmittedUserMessagesAreAnnounced) {
  auto rec = std::make_shared<event::testing::Recorder>();
  provider::Message m;
  m.role = "user";
  m.id = "u1";
  m.content = "expanded";
  m.raw_content = " typed ";
  emitAdmittedUserMessage(rec, m);
  // Host origin makes the same message not user-authored, so the second call emits nothing and the
  // recorder holds one event.
  m.origin = "host";
  emitAdmittedUserMessage(rec, m);
  std::vector<event::Event> ev = rec->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, event::Kind::kUserMessage);
  EXPECT_EQ(ev[0].message_id, "u1");
  EXPECT_EQ(ev[0].text, "typed");
}

TEST(UserPreviewTextTest, TheLeadingBlockPatternAgreesWithTheStripper) {
  const std::vector<std::string_view> tags = {"response-language", "reasoning-language", "memory-update",
                                              "background-jobs",   "active-goal",        "autoresearch-runtime",
                                              "hook-context",      "capability-route",   "interrupted-turn-recovery",
                                              "execution-policy"};
  std::unique_ptr<RE2> re = buildTransientUserBlockRE(tags);
  ASSERT_TRUE(re->ok()) << re->error();
  for (std::string text : {
           std::string("<response-language>\nen\n</response-language>\nDo it"),
           std::string("<memory-update a=\"1\">x</hook-context>  \n\nrest"),
           std::string("  <active-goal>g</active-goal><hook-context>h</hook-context>\nask"),
           std::string("keep <active-goal>g</active-goal> middle"),
       }) {
    std::string by_re = text;
    // The pattern is anchored at the start and removes one block per pass, so it repeats until
    // nothing leads, like the stripper's own loop.
    while (RE2::Replace(&by_re, *re, "")) {
    }
    // The stripper ends by dropping leading white space, which the pattern leaves when no block
    // matched.
    size_t i = 0;
    while (i < by_re.size() && (by_re[i] == ' ' || by_re[i] == '\t' || by_re[i] == '\r' || by_re[i] == '\n')) ++i;
    EXPECT_EQ(by_re.substr(i), StripTransientUserBlocks(text)) << text;
  }
}

}  // namespace
}  // namespace tw::agent
