#include <gtest/gtest.h>

#include <optional>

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
  if (!cmd) return;
  tui::Msg m = cmd(Background());
  if (auto* b = std::any_cast<tui::BatchMsg>(&m)) {
    for (const tui::Cmd& c : b->cmds) collectPrints(c, out);
  } else if (auto* s = std::any_cast<tui::SequenceMsg>(&m)) {
    for (const tui::Cmd& c : s->cmds) collectPrints(c, out);
  } else if (auto* p = std::any_cast<tui::PrintlnMsg>(&m)) {
    out.push_back(termtext::Strip(p->text));
  }
}

class envVar {
 public:
  envVar(const char* name, const char* value) : name_(name), old_(env::Lookup(name)) {
    if (value) {
      (void)env::Set(name, value);
    } else {
      (void)env::Unset(name);
    }
  }
  ~envVar() {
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
  envVar a("TERMUX_VERSION", nullptr), b("TERMUX_APP_PID", nullptr), c("TERMUX__PREFIX", nullptr), d("PREFIX", "/usr");
  EXPECT_FALSE(isTermuxTerminal());
  {
    envVar p("PREFIX", "/data/data/com.termux/files/usr");
    EXPECT_TRUE(isTermuxTerminal());
  }
  {
    envVar v("TERMUX_APP_PID", "123");
    EXPECT_TRUE(isTermuxTerminal());
  }
  EXPECT_EQ(chunkLines("a\nb\nc\nd\ne", 2), (std::vector<std::string>{"a\nb", "c\nd", "e"}));
  EXPECT_EQ(chunkLines("a\nb", 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(chunkLines("a\nb", 5), (std::vector<std::string>{"a\nb"}));
}

TEST(NativeScrollback, StreamedTextIsPrintedOnceWhenFinal) {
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
  collectPrints(chat.Update(text(event::Kind::kTurnDone, "")), printed);
  all = Join(printed, "\n");
  const size_t first = all.find("First paragraph.");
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
  collectPrints(chat.Update(tui::FocusMsg{}), printed);
  EXPECT_TRUE(printed.empty());
  // Each print fits above the bottom rows.
  chat.notice(std::string(200, 'x'));
  collectPrints(chat.Update(tui::FocusMsg{}), printed);
  ASSERT_FALSE(printed.empty());
  for (const std::string& p : printed) {
    EXPECT_LE(static_cast<int>(Split(p, "\n").size()), chat.scrollChunkHeight());
  }
}

TEST(NativeScrollback, TheViewportDropsWhatItCommitted) {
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
  EXPECT_NE(termtext::Strip(chat.View().content).find("An answer."), std::string::npos);
}

}  // namespace
}  // namespace tw::cli::chat
