#include "cli/chat/approval_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/msg.h"

namespace tw::cli::chat {
namespace {

// One thing that happens to a banner, at a time in milliseconds: a key by
// name, text typed one key every `gap` ms, "@frame" (the first frame),
// "@wait" (the window's wake-up) or "@paste".
struct step {
  int ms;
  std::string what;
  int gap = 0;
};

// The shortcuts of a banner that allows once (1, y), for the session (2,
// a) or denies (3, n).
approvalShortcut roleOf(const tui::KeyMsg& k) {
  if (k.key == "y" || k.key == "a" || k.key == "1" || k.key == "2") return approvalShortcut::kApproves;
  if (k.key == "n" || k.key == "3") return approvalShortcut::kDenies;
  if (k.key == "j" || k.key == "k" || (k.key.size() == 1 && k.key[0] >= '4' && k.key[0] <= '9')) {
    return approvalShortcut::kOther;
  }
  return approvalShortcut::kNone;
}

// The keys the composer got and the keys the banner acted on, as text.
std::string run(const std::vector<step>& steps) {
  approvalKeyGate gate;
  const MonoTime base = MonoTime(std::chrono::hours(1));
  std::string typed, answers;
  auto at = [&](int ms) { return base + std::chrono::milliseconds(ms); };
  auto answer = [&](const tui::KeyMsg& k) { answers += (answers.empty() ? "" : " ") + k.key; };
  auto key = [&](const tui::KeyMsg& k, MonoTime t) {
    if (std::optional<tui::KeyMsg> due = gate.Due(t)) answer(*due);
    approvalKeyGate::outcome o = gate.Key(k, t, roleOf(k));
    for (const tui::KeyMsg& d : o.typed) typed += d.text;
    if (o.answer) answer(*o.answer);
    if (o.held) {
      EXPECT_EQ(gate.HeldUntil(), t + std::chrono::milliseconds(kApprovalTypingWindowMillis));
    }
  };
  for (const step& s : steps) {
    if (s.what == "@frame") {
      gate.Shown(at(s.ms));
    } else if (s.what == "@wait") {
      if (std::optional<tui::KeyMsg> due = gate.Due(at(s.ms))) answer(*due);
    } else if (s.what == "@paste") {
      for (const tui::KeyMsg& d : gate.Release(true)) typed += d.text;
      typed += "[paste]";
    } else if (s.gap > 0) {
      int ms = s.ms;
      for (char c : s.what) {
        key(tui::ParseKey(c == ' ' ? std::string("space") : std::string(1, c)), at(ms));
        ms += s.gap;
      }
    } else {
      key(tui::ParseKey(s.what), at(s.ms));
    }
  }
  return "typed=" + typed + " answers=" + answers;
}

TEST(ApprovalKeyGate, TypedWordsNeverAnswer) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    std::string want;
  };
  const Case cases[] = {
      // Words typed into a banner that has been read: the first letter
      // would answer, but the next key follows within the window.
      {"yes please", {{0, "@frame"}, {1000, "yes please", 30}, {5000, "@wait"}}, "typed=yes please answers="},
      {"wait, why?", {{0, "@frame"}, {1000, "wait, why?", 30}, {5000, "@wait"}}, "typed=wait, why? answers="},
      // Typed at 30 ms a key as the banner appears: the keys before its
      // frame and those within the guard are typing, and so are the ones
      // after it (each follows another within the window).
      {"yes please 12 as the banner appears",
       {{-90, "yes", 30}, {0, "@frame"}, {0, " please 12", 30}, {5000, "@wait"}},
       "typed=yes please 12 answers="},
      {"yes please 12 across the guard",
       {{0, "@frame"}, {250, "yes please 12", 30}, {5000, "@wait"}},
       "typed=yes please 12 answers="},
      // Keys of one read share its time: typing however slow the machine.
      {"one read", {{0, "@frame"}, {1000, "y"}, {1000, "e"}, {1000, "s"}, {9000, "@wait"}}, "typed=yes answers="},
      // A slow typist: the letter after a pause still came after typing.
      {"okay, slowly", {{0, "@frame"}, {1000, "oka", 500}, {3000, "y"}, {9000, "@wait"}}, "typed=okay answers="},
      // Enter after typing answers nothing until an arrow key.
      {"hello then Enter", {{0, "@frame"}, {1000, "hello", 30}, {3000, "enter"}}, "typed=hello answers="},
      {"hello, an arrow, y",
       {{0, "@frame"}, {1000, "hello", 30}, {3000, "down"}, {4000, "y"}, {5000, "@wait"}},
       "typed=hello answers=down y"},
      {"hello, an arrow, y at once",
       {{0, "@frame"}, {1000, "hello", 30}, {1130, "up"}, {1131, "y"}, {2000, "@wait"}},
       "typed=hello answers=up y"},
      {"hello, then n at once",
       {{0, "@frame"}, {1000, "hello", 30}, {1130, "n"}, {2000, "@wait"}},
       "typed=hellon answers="},
      // A key right after a shortcut, printable or not, makes it typing.
      {"y then Enter", {{0, "@frame"}, {1000, "y"}, {1010, "enter"}, {3000, "@wait"}}, "typed=y answers="},
      {"y then Esc", {{0, "@frame"}, {1000, "y"}, {1010, "esc"}}, "typed=y answers=esc"},
      {"no thanks", {{0, "@frame"}, {1000, "no thanks", 40}, {5000, "@wait"}}, "typed=no thanks answers="},
      // After typing, only a lone denial is still a shortcut.
      {"typed, then lone keys",
       {{0, "@frame"},
        {1000, "x"},
        {2000, "y"},
        {3000, "1"},
        {4000, "k"},
        {5000, "enter"},
        {6000, "n"},
        {7000, "@wait"}},
       "typed=xy1k answers=n"},
      // A paste is typing: a key held before it goes first, and a lone key
      // after it does not answer.
      {"paste",
       {{0, "@frame"}, {1000, "y"}, {1100, "@paste"}, {3000, "y"}, {4000, "@wait"}},
       "typed=y[paste]y answers="},
      // Keys before the first frame, and every key within the guard.
      {"before the frame",
       {{0, "y"}, {10, "enter"}, {20, "@frame"}, {30, "enter"}, {5000, "@wait"}},
       "typed=y answers="},
      {"within the guard",
       {{0, "@frame"}, {399, "enter"}, {399, "down"}, {399, "1"}, {5000, "@wait"}},
       "typed=1 answers="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.want);
  }
}

TEST(ApprovalKeyGate, ALoneKeyAnswers) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    std::string want;
  };
  const Case cases[] = {
      // A lone "y" after a pause answers once its window has passed, and not
      // before.
      {"lone y", {{0, "@frame"}, {1000, "y"}, {1399, "@wait"}}, "typed= answers="},
      {"lone y, waited", {{0, "@frame"}, {1000, "y"}, {1400, "@wait"}}, "typed= answers=y"},
      {"lone y, then a key later", {{0, "@frame"}, {1000, "y"}, {1400, "e"}, {2000, "@wait"}}, "typed=e answers=y"},
      {"lone n", {{0, "@frame"}, {400, "n"}, {800, "@wait"}}, "typed= answers=n"},
      {"digits", {{0, "@frame"}, {500, "2"}, {1000, "2"}, {2000, "@wait"}}, "typed= answers=2 2"},
      // Keys that type nothing answer at once once the guard has passed.
      {"Enter", {{0, "@frame"}, {400, "enter"}}, "typed= answers=enter"},
      {"arrows and Enter", {{0, "@frame"}, {500, "down"}, {510, "up"}, {520, "enter"}}, "typed= answers=down up enter"},
      {"esc", {{0, "@frame"}, {500, "esc"}}, "typed= answers=esc"},
      // A letter that is no shortcut is typing even alone.
      {"lone x", {{0, "@frame"}, {500, "x"}, {2000, "@wait"}}, "typed=x answers="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.want);
  }
}

}  // namespace
}  // namespace tw::cli::chat
