// Continuing an earlier session in the chat on a 100x30 pseudo-terminal:
// `--resume <id>` shows the stored conversation and the next request
// carries it, `-r` opens the picker, `--copy` continues in a duplicate, and
// "/resume" by number refuses numbers outside its list.

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

// One streamed chunk of answer text. json::Quote supplies the surrounding quotes as well as the
// escapes, which is why the raw string breaks off right after the colon.
std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}
// The closing chunk of a reply: an empty delta with a finish reason, and usage figures that add up
// (10 + 2 = 12).
std::string Stop() {
  return R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
}

// Sessions are seeded by real headless runs, then the chat is driven on a pseudo-terminal against
// the same workspace and store. Input is sent only after the screen shows the state it depends on,
// since the program draws in its own time.
class ResumeE2E : public RunE2E {
 protected:
  // A session of the workspace holding one exchange, made by a headless run.
  std::string Seed(const std::string& prompt, const std::string& answer) {
    server_.Enqueue(StreamResponse(Sse({Text(answer), Stop(), "[DONE]"})));
    Outcome o = Run({"run", prompt});
    EXPECT_EQ(o.code, 0) << o.err;
    auto list = Store().List(Background(), "", 100);
    EXPECT_TRUE(list.ok());
    // The new session is the one whose id no earlier Seed call returned, so the result does not
    // depend on the order in which the store lists sessions. If the listing fails the id stays
    // empty, which callers check for.
    std::string newest;
    if (list.ok()) {
      for (const session::SessionInfo& s : list->sessions) {
        bool seen = false;
        for (const std::string& k : seeded_) seen = seen || k == s.session_id;
        if (!seen) newest = s.session_id;
      }
    }
    seeded_.push_back(newest);
    return newest;
  }
  // Pass wait_composer as false for starts that open the picker or exit with an error, since no
  // composer appears there. A failed spawn is recorded and gives null, so callers assert the
  // pointer before using it.
  std::unique_ptr<testing::PtyTerminal> Start(const std::vector<std::string>& args, bool wait_composer = true) {
    testing::PtyOptions o = ColourTerminal(args, ws_);
    o.rows = 30;
    o.cols = 100;
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(term.ok()) << term.error().Message();
    if (!term.ok()) return nullptr;
    if (wait_composer) WaitComposer(**term);
    return std::move(*term);
  }
  static void WaitComposer(testing::PtyTerminal& t) {
    EXPECT_TRUE(t.WaitFrame(
        [](const testing::TermScreen& s) {
          // The composer is recognised by a row that begins with a space and the prompt sign
          // U+203A, wherever on the screen it stands.
          for (int r = 0; r < s.rows(); ++r) {
            if (s.Row(r).starts_with(" \xe2\x80\xba")) return true;
          }
          return false;
        },
        testing::PtyTerminal::kDefaultTimeout, "the composer"))
        << t.Screen().Dump();
  }
  // Waits until the typed text is visible behind the prompt sign before pressing Enter, so the key
  // cannot overtake the text. A failed ASSERT returns from this helper only; the calling test goes
  // on.
  static void Submit(testing::PtyTerminal& t, const std::string& text) {
    ASSERT_FALSE(t.Type(text));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + text));
    ASSERT_FALSE(t.Key("enter"));
  }
  static void Quit(testing::PtyTerminal& t) {
    // "/quit" is typed only once the chat is idle, so it does not land in the middle of a turn.
    ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                            testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
    ASSERT_FALSE(t.Type("/quit"));
    ASSERT_FALSE(t.Key("enter"));
    std::optional<testing::ExitStatus> st = t.WaitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->Describe();
  }
  // Ids returned by Seed so far, in seeding order; Seed compares the store's listing against them.
  std::vector<std::string> seeded_;
};

TEST_F(ResumeE2E, ResumeByIDReplaysTheConversationAndTheNextRequestCarriesIt) {
  const std::string id = Seed("remember the word zebra", "noted: zebra");
  ASSERT_FALSE(id.empty());
  auto t = Start({"--resume", id});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("remember the word zebra")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("noted: zebra")) << t->Screen().Dump();

  // The reply is queued before the question is submitted, so the server already has it when the
  // request arrives.
  server_.Enqueue(StreamResponse(Sse({Text("it was zebra"), Stop(), "[DONE]"})));
  Submit(*t, "which word was it");
  ASSERT_TRUE(t->WaitText("it was zebra")) << t->Screen().Dump();
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  // Request 0 is the one made by Seed and request 1 is the chat's. A count of two also shows that
  // displaying the stored conversation sent nothing to the model.
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].body;
  EXPECT_NE(body.find("remember the word zebra"), std::string::npos) << body;
  EXPECT_NE(body.find("noted: zebra"), std::string::npos) << body;
  EXPECT_NE(body.find("which word was it"), std::string::npos) << body;

  // "/resume" numbers only what it lists; the one listed is this session.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                           testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
  // With one stored session the valid range is 1 to 1, so 0 falls just below it.
  ASSERT_FALSE(t->Type("/resume 0"));
  ASSERT_FALSE(t->Key("enter"));
  // The literal is split after the dash because a hex escape takes in every hex digit that
  // follows: "\x93" and "1" written together would be read as one escape.
  ASSERT_TRUE(
      t->WaitText("pick a session 1\xe2\x80\x93"
                  "1 (run /resume to list)"))
      << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/resume 1"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("already in that session")) << t->Screen().Dump();
  Quit(*t);
  // The chat continued the same stored session.
  auto list = Store().List(Background(), "", 100);
  ASSERT_TRUE(list.ok());
  // Still one session: resuming appended to it and created no second one.
  EXPECT_EQ(list->sessions.size(), 1u);
  // Two exchanges of a question and an answer make at least four messages.
  EXPECT_GE(Messages(id).size(), 4u);
}

// A long stored conversation opens with its last exchange above the
// composer, and scrolling back reaches its first question.
TEST_F(ResumeE2E, ALongSessionOpensAtItsEndAndScrollsBackToItsStart) {
  // Sixty turns are written straight to the store, which is quicker than sixty runs and gives far
  // more text than the 30 rows can hold. The scope closes the session before the chat opens it.
  const std::string id = "long-session";
  {
    session::CreateOptions co;
    co.session_id = id;
    auto s = Store().Create(co);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    for (int t = 0; t < 60; ++t) {
      session::Batch b;
      // Operation, turn and message ids all include the turn number, so no two turns share one.
      b.operation_id = "seed-" + std::to_string(t);
      b.turn_id = "turn-" + std::to_string(t);
      auto add = [&](std::string kind, std::string payload) {
        session::Event e;
        e.kind = std::move(kind);
        e.payload = json::RawMessage(std::move(payload));
        b.events.push_back(std::move(e));
      };
      // Each turn is appended as one batch in the order of a real exchange: start, question,
      // answer, end.
      add("turn/start", R"({"status":"in_progress"})");
      add("message/complete", R"({"message":{"role":"user","id":"q)" + std::to_string(t) + R"(","content":"question )" +
                                  std::to_string(t) + R"( of the long session"}})");
      add("message/complete", R"({"message":{"role":"assistant","id":"a)" + std::to_string(t) +
                                  R"(","content":"answer )" + std::to_string(t) + R"( of the long session"}})");
      add("turn/end", R"({"status":"completed"})");
      auto c = (*s)->Append(Background(), b);
      ASSERT_TRUE(c.ok()) << c.error().Message();
    }
    ASSERT_FALSE((*s)->Close(Background()));
  }
  auto t = Start({"--resume", id});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("answer 59 of the long session")) << t->Screen().Dump();
  // FindRow gives a negative value when the text is absent. The search text cannot match "question
  // 10 of" or "question 20 of", because the 0 has to follow the space.
  EXPECT_LT(t->Screen().FindRow("question 0 of the long session"), 0) << t->Screen().Dump();
  // Each page up shows an earlier page, until the first question.
  for (int i = 0; i < 40 && t->Screen().FindRow("question 0 of the long session") < 0; ++i) {
    // The next key is sent only after the screen differs from this copy, so every page up is seen
    // to take effect before the loop looks for the first question again.
    const std::string before = t->Screen().Dump();
    ASSERT_FALSE(t->Key("pgup"));
    ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& s) { return s.Dump() != before; },
                             testing::PtyTerminal::kDefaultTimeout, "an earlier page"))
        << t->Screen().Dump();
  }
  // The loop also ends after 40 pages, so this check decides whether the first question was
  // reached.
  EXPECT_GE(t->Screen().FindRow("question 0 of the long session"), 0) << t->Screen().Dump();
  Quit(*t);
}

TEST_F(ResumeE2E, ThePickerAndACopyContinueTheChosenSession) {
  const std::string first = Seed("the first errand", "first answer");
  const std::string second = Seed("the second errand", "second answer");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Taken before the copy is made, to show at the end that chatting in the copy added nothing to
  // the original.
  const size_t second_messages = Messages(second).size();

  // -r opens the picker over the stored sessions; the newest is first.
  auto t = Start({"-r"}, false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("Resume which session?")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("the second errand")) << t->Screen().Dump();
  // The menu takes each read as one key: the move is seen before Enter.
  ASSERT_FALSE(t->Key("down"));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        // The menu mark U+276F must stand in the same row as the first errand; finding either one
        // alone would not prove that the selection moved.
        const int r = s.FindRow("the first errand");
        return r >= 0 && s.Row(r).find("\xe2\x9d\xaf") != std::string::npos;
      },
      testing::PtyTerminal::kDefaultTimeout, "the second row chosen"));
  ASSERT_FALSE(t->Key("enter"));
  WaitComposer(*t);
  ASSERT_TRUE(t->WaitText("first answer")) << t->Screen().Dump();
  // Only the chosen session may be on screen, so the other one's answer must be absent.
  EXPECT_LT(t->Screen().FindRow("second answer"), 0);
  // "/resume" numbers as the picker listed: 2 is the open one, 1 the other,
  // which it switches to, showing its conversation.
  ASSERT_FALSE(t->Type("/resume 2"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("already in that session")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/resume 1"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("resumed session")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("second answer")) << t->Screen().Dump();
  Quit(*t);

  // --continue --copy: a new session holding the newest one's conversation.
  auto c = Start({"--continue", "--copy"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitText("second answer")) << c->Screen().Dump();
  server_.Enqueue(StreamResponse(Sse({Text("copy reply"), Stop(), "[DONE]"})));
  Submit(*c, "in the copy");
  ASSERT_TRUE(c->WaitText("copy reply")) << c->Screen().Dump();
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  // The last request is the one sent from the copy; finding the original prompt in it shows that
  // the history was copied for the model and not just for the screen.
  EXPECT_NE(requests.back().body.find("the second errand"), std::string::npos) << requests.back().body;
  Quit(*c);
  auto list = Store().List(Background(), "", 100);
  ASSERT_TRUE(list.ok());
  // Two seeded sessions plus the copy. Continuing in the original would leave two.
  EXPECT_EQ(list->sessions.size(), 3u);
  // The original kept its one exchange.
  EXPECT_EQ(Messages(second).size(), second_messages);
}

TEST_F(ResumeE2E, RefusalsBeforeTheChatStarts) {
  // --copy without a session: exit 2 before anything is built.
  auto t = Start({"--copy"}, false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("error: --copy requires --resume or --continue")) << t->Screen().Dump();
  std::optional<testing::ExitStatus> st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  // A wrong combination of options exits with 2, while the two lookups below that find no session
  // exit with 1.
  EXPECT_EQ(st->code, 2) << st->Describe();
  // Nothing to continue.
  auto c = Start({"--continue"}, false);
  ASSERT_TRUE(c);
  // This test seeds nothing, so the store has no session to continue.
  ASSERT_TRUE(c->WaitText("no saved session to resume")) << c->Screen().Dump();
  st = c->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1) << st->Describe();
  // An unknown query.
  auto q = Start({"--resume", "nothing-like-this"}, false);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->WaitText("error: no session matches \"nothing-like-this\"")) << q->Screen().Dump();
  st = q->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1) << st->Describe();
  // All three refusals happen without a request to the provider.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tw
