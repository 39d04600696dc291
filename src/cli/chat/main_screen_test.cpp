// The main screen's rules in process: the event queue and the batches the
// loop applies, the gate of a turn's events, taking a prompt back, the
// queue path of Enter, and what streamed text shows (the credential path
// is the connection setup's).

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"

namespace tw::cli::chat {
namespace {

event::Event Ev(event::Kind kind, std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The transcript as plain text, one block per line.
std::string Plain(const chatTUI& chat) {
  std::vector<std::string> out;
  for (const std::string& b : chat.transcript) out.push_back(termtext::Strip(b));
  return Join(out, "\n");
}

class MainScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    chat.ctrl = session;
    chat.turnCtl = session;
    chat.eventCh = queue;
    chat.Update(tui::WindowSizeMsg{100, 30});
    // The start banner is left out of the transcripts compared here.
    chat.transcript.clear();
    chat.transcriptSources.clear();
  }
  // The loop's event wait delivers the next queued event.
  void Deliver() {
    std::optional<event::Event> e = queue->TryReceive();
    ASSERT_TRUE(e.has_value());
    chat.Update(agentEventMsg{*e});
  }
  void Apply(const event::Event& e) { chat.Update(agentEventMsg{e}); }
  void Type(std::string_view text) { chat.input.SetValue(text); }
  void Key(std::string_view k) { chat.Update(tui::ParseKey(k)); }

  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  std::shared_ptr<eventQueue> queue = std::make_shared<eventQueue>();
  chatTUI chat;
};

TEST_F(MainScreen, OneMessageAppliesAtMost513EventsInOrder) {
  for (int i = 0; i < 600; ++i) queue->Put(Ev(event::Kind::kNotice, "n" + std::to_string(i)));
  Deliver();
  EXPECT_EQ(queue->size(), 600u - 513u);
  EXPECT_EQ(chat.transcript.size(), 513u);
  Deliver();
  EXPECT_EQ(queue->size(), 0u);
  ASSERT_EQ(chat.transcript.size(), 600u);
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(termtext::Strip(chat.transcript[static_cast<size_t>(i)]), "  \xc2\xb7 n" + std::to_string(i));
  }
}

TEST(EventQueue, HoldsItsCapacityThenWaitsAndDiscardsOnceClosed) {
  eventQueue q;
  for (int i = 0; i < 1024; ++i) q.Put(Ev(event::Kind::kText, std::to_string(i)));
  EXPECT_EQ(q.size(), 1024u);
  // The next put waits for the loop; once the loop takes one, it goes in.
  std::thread late([&] { q.Put(Ev(event::Kind::kText, "1024")); });
  std::optional<event::Event> first = q.Receive(Background());
  late.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "0");
  for (int i = 1; i <= 1024; ++i) {
    std::optional<event::Event> e = q.TryReceive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, std::to_string(i));
  }
  // A full queue that nobody drains any more: a waiting put is released by
  // Close and later puts return at once.
  for (int i = 0; i < 1024; ++i) q.Put(Ev(event::Kind::kText));
  std::thread blocked([&] { q.Put(Ev(event::Kind::kText)); });
  q.Close();
  blocked.join();
  eventSink sink(std::make_shared<eventQueue>());
  for (int i = 0; i < 3000; ++i) q.Put(Ev(event::Kind::kText));
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST_F(MainScreen, EnterWhileTheControllerRunsQueuesAFollowUp) {
  session->SetRunning(true);
  chat.Update(tui::PasteMsg{"1\n2\n3\n4\n5\n6"});
  const std::string label = chat.input.Value();
  ASSERT_FALSE(chat.pastedBlocks.empty());
  Key("enter");
  EXPECT_TRUE(session->sent().empty());
  ASSERT_EQ(session->queued().size(), 1u);
  EXPECT_NE(session->queued()[0].raw.find("1\n2\n3"), std::string::npos);
  EXPECT_EQ(chat.state, chatTUI::stateIdle);
  EXPECT_EQ(Plain(chat), "  \xc2\xb7 durable follow-up queued #inbox-1- \xe2\x80\x94 will run when idle");
  EXPECT_TRUE(chat.pastedBlocks.empty());
  EXPECT_TRUE(chat.input.Value().empty());

  // A refused queue keeps the text.
  session->SetQueueError(Error::New("inbox closed"));
  Type("later");
  Key("enter");
  EXPECT_NE(Plain(chat).find("queue: inbox closed"), std::string::npos);
  EXPECT_EQ(chat.input.Value(), "later");
}

TEST_F(MainScreen, EscBeforeTheFirstPieceTakesThePromptBack) {
  chat.Update(tui::PasteMsg{"a\nb\nc\nd\ne\nf"});
  chat.input.InsertString("look");
  const std::string typed = chat.input.Value();
  const size_t before = chat.transcript.size();
  Key("enter");
  ASSERT_EQ(chat.state, chatTUI::stateRunning);
  ASSERT_EQ(session->sent().size(), 1u);
  EXPECT_EQ(chat.transcript.size(), before + 2);  // spacer and bubble
  // "turn_started" keeps the window open.
  Apply(Ev(event::Kind::kTurnStarted));
  Key("esc");
  EXPECT_EQ(chat.input.Value(), typed);
  EXPECT_EQ(chat.transcript.size(), before);
  EXPECT_EQ(session->cancels(), 1);
  EXPECT_EQ(chat.pastedBlocks.size(), 1u);
  // The rest of that turn never shows; its end makes the chat idle.
  Apply(Ev(event::Kind::kText, "late text\n\nmore"));
  Apply(Ev(event::Kind::kMessage, "late text\n\nmore"));
  EXPECT_EQ(chat.transcript.size(), before);
  Apply(Ev(event::Kind::kTurnDone));
  EXPECT_EQ(chat.state, chatTUI::stateIdle);
  EXPECT_EQ(chat.transcript.size(), before);
  // The next turn shows again.
  Key("enter");
  Apply(Ev(event::Kind::kText, "shown"));
  Apply(Ev(event::Kind::kTurnDone));
  EXPECT_NE(Plain(chat).find("shown"), std::string::npos);
  // After the first piece Esc interrupts instead and the bubble stays.
  Type("next");
  Key("enter");
  Apply(Ev(event::Kind::kReasoning, "hm"));
  const size_t shown = chat.transcript.size();
  Key("esc");
  EXPECT_EQ(session->cancels(), 2);
  EXPECT_TRUE(chat.input.Value().empty());
  EXPECT_EQ(chat.transcript.size(), shown);
}

// Every step draws the whole answer so far as the finished answer will be
// drawn, whatever the pieces were: an unfinished line at once, a list
// cut inside its items with its numbering and indent.
TEST_F(MainScreen, StreamedAnswerShowsAtOnceAsTheWholeRendering) {
  const std::string answer = "Intro line\n\n1. first item\n\n2. second item\n   more of it\n\n   - nested\n\nend";
  Type("q");
  Key("enter");
  const size_t base = chat.transcript.size();
  Apply(Ev(event::Kind::kText, "one line "));
  ASSERT_EQ(chat.transcript.size(), base + 1);
  EXPECT_NE(Plain(chat).find("one line"), std::string::npos);
  Apply(Ev(event::Kind::kMessage, "one line"));
  Apply(Ev(event::Kind::kTurnDone));
  Type("q");
  Key("enter");
  const size_t next = chat.transcript.size();
  for (size_t at = 0; at < answer.size(); ++at) {
    Apply(Ev(event::Kind::kText, answer.substr(at, 1)));
    ASSERT_EQ(chat.transcript.size(), next + 1);
    EXPECT_EQ(chat.transcript.back(), renderAssistantMarkdown(answer.substr(0, at + 1), chat.transcriptWidth()))
        << "after " << at + 1 << " bytes";
  }
  // A resize while it streams draws it again at the new width.
  chat.Update(tui::WindowSizeMsg{60, 30});
  EXPECT_EQ(chat.transcript.back(), renderAssistantMarkdown(answer, chat.transcriptWidth()));
  Apply(Ev(event::Kind::kTurnDone));
  ASSERT_EQ(chat.transcript.size(), next + 1);
  EXPECT_EQ(chat.transcript.back(), renderAssistantMarkdown(answer, chat.transcriptWidth()));
}

// However the answer arrives, the finished block is the whole answer's
// rendering: the streamed parts are kept, a final text that differs replaces
// them.
TEST_F(MainScreen, FinishedAnswerIsTheWholeRendering) {
  const std::string answer = "# Title\n\nPara one **bold**\nline two\n\n- a\n- b\n\n```\ncode\n\nmore\n```\n\nthe end";
  struct Case {
    const char* name;
    size_t piece;
    std::string message;  // the final message's text, empty: none
    std::string want;     // rendered
  };
  const Case cases[] = {
      {"pieces", 7, "", answer},
      {"one piece", answer.size(), "", answer},
      {"same message", 5, answer, answer},
      {"other message", 5, "replaced **answer**\n\nin two parts", "replaced **answer**\n\nin two parts"},
  };
  for (const Case& c : cases) {
    Type("q");
    Key("enter");
    const size_t base = chat.transcript.size();
    for (size_t at = 0; at < answer.size(); at += c.piece) Apply(Ev(event::Kind::kText, answer.substr(at, c.piece)));
    if (!c.message.empty()) Apply(Ev(event::Kind::kMessage, c.message));
    Apply(Ev(event::Kind::kTurnDone));
    ASSERT_EQ(chat.transcript.size(), base + 1) << c.name;
    EXPECT_EQ(chat.transcript.back(), renderAssistantMarkdown(c.want, chat.transcriptWidth())) << c.name;
  }
}

TEST_F(MainScreen, ReasoningThenTextCommitsTheThinkingBlockAndOneSpacer) {
  Type("q");
  Key("enter");
  const size_t base = chat.transcript.size();
  Apply(Ev(event::Kind::kReasoning, "plan"));
  // Spacer, head line and the live body.
  ASSERT_EQ(chat.transcript.size(), base + 3);
  EXPECT_NE(Plain(chat).find("plan"), std::string::npos);
  Apply(Ev(event::Kind::kText, "answer"));
  Apply(Ev(event::Kind::kMessage, "answer"));
  // Spacer, "thought for" head, spacer, answer; the body is gone (collapsed).
  ASSERT_EQ(chat.transcript.size(), base + 4) << Plain(chat);
  EXPECT_TRUE(chat.transcript[base].empty());
  EXPECT_NE(termtext::Strip(chat.transcript[base + 1]).find("thought for 0s"), std::string::npos);
  EXPECT_TRUE(chat.transcript[base + 2].empty());
  EXPECT_EQ(termtext::Strip(chat.transcript[base + 3]), "  \xe2\x97\x86 Tarnwick\n\n  answer");
}

TEST_F(MainScreen, ModelTextCannotDriveTheTerminal) {
  Type("q");
  Key("enter");
  Apply(Ev(event::Kind::kText, "x \x1b]52;c;ZXZpbA==\x07 y"));
  Apply(Ev(event::Kind::kReasoning, "r \x1b]0;title\x07"));
  Apply(Ev(event::Kind::kNotice, "n \x1b[2J"));
  Apply(Ev(event::Kind::kTurnDone));
  const std::string view = chat.View().content;
  EXPECT_EQ(view.find("\x1b]"), std::string::npos);
  EXPECT_EQ(view.find('\x07'), std::string::npos);
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(view.find("\xe2\x90\x9b]52;c;ZXZpbA==\xe2\x90\x87"), std::string::npos);
}

TEST_F(MainScreen, CtrlCTwiceOnTheEmptyComposerQuits) {
  Type("draft");
  Key("ctrl+c");
  EXPECT_TRUE(chat.input.Value().empty());
  Key("ctrl+c");
  EXPECT_NE(Plain(chat).find("press Ctrl+C again to quit"), std::string::npos);
  tui::Cmd c = chat.Update(tui::ParseKey("ctrl+c"));
  ASSERT_TRUE(c);
  tui::Msg m = c(Background());
  ASSERT_NE(std::any_cast<tuiShutdownMsg>(&m), nullptr);
  chat.Update(m);
  // Nobody drains the queue after the end: events are discarded.
  EXPECT_TRUE(queue->closed());
  for (int i = 0; i < 2000; ++i) queue->Put(Ev(event::Kind::kText));
}

TEST_F(MainScreen, NarrowTerminalStillDrawsTenCells) {
  chat.Update(tui::WindowSizeMsg{4, 12});
  Type("hello");
  std::vector<std::string> lines = Split(chat.View().content, "\n");
  ASSERT_GE(lines.size(), 4u);
  std::string rule;
  for (int i = 0; i < 10; ++i) rule += "\xe2\x94\x80";
  int rules = 0;
  for (const std::string& l : lines) {
    EXPECT_LE(termtext::Width(l), 10) << l;
    if (termtext::Strip(l) == rule) ++rules;
  }
  EXPECT_EQ(rules, 2);
}

TEST_F(MainScreen, ResizeWhileScrolledBackKeepsTheBlockInView) {
  for (int i = 0; i < 40; ++i) {
    std::string para = "block" + std::to_string(i) + ":";
    for (int k = 0; k < 60; ++k) para += " word" + std::to_string(k);
    chat.commitLine(para);
  }
  Key("pgup");
  Key("pgup");
  Key("pgup");
  std::optional<chatTUI::resizeAnchor> before = chat.captureResizeAnchor();
  ASSERT_TRUE(before.has_value());
  chat.Update(tui::WindowSizeMsg{50, 30});
  std::optional<chatTUI::resizeAnchor> after = chat.captureResizeAnchor();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->block, before->block);
  // Within one wrapped line of the block at the new width.
  const double lines = static_cast<double>(chat.wrapCache_[static_cast<size_t>(after->block)].lines.size());
  EXPECT_NEAR(after->fraction, before->fraction, 1.0 / lines + 1e-9);
}

}  // namespace
}  // namespace tw::cli::chat
