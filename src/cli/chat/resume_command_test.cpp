// "/resume N" and the completion of its numbers over one list: numbers out
// of range, a running turn, the open session, a switch, and the items the
// composer offers.

#include <gtest/gtest.h>

#include <memory>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/resume_entry.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "tui/msg.h"

namespace tw::cli::chat {
namespace {

class ResumeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<testing::RecordingSession>();
    chat.ctrl = session;
    chat.width = 80;
    chat.height = 40;
    for (int i = 0; i < 12; ++i) {
      resumeEntry e;
      e.session.session_id = "s" + std::to_string(i);
      e.session.path = "/s/" + std::to_string(i);
      e.session.turns = i;
      e.session.title = "task " + std::to_string(i);
      e.sessionID = e.session.session_id;
      if (i == 11) e.project = "elsewhere";
      entries.push_back(e);
    }
    chat.resumeSrc.entries = [this] {
      ++listed;
      return entries;
    };
    chat.resumeSrc.isActive = [](const resumeEntry& e) { return e.sessionID == "s0"; };
    chat.resumeSrc.commit = [this](const resumeEntry& e) {
      committed.push_back(e.sessionID);
      return Error();
    };
  }
  void submit(const std::string& text) {
    chat.input.SetValue(text);
    chat.Update(tui::ParseKey("enter"));
  }
  std::string said() const { return termtext::Strip(Join(chat.transcript, "\n")); }

  std::shared_ptr<testing::RecordingSession> session;
  chatTUI chat;
  std::vector<resumeEntry> entries;
  std::vector<std::string> committed;
  int listed = 0;
};

TEST_F(ResumeCommandTest, NumbersOutsideTheListTheBusyTurnAndTheOpenSessionAreRefused) {
  for (const char* bad : {"/resume 0", "/resume x", "/resume 13", "/resume -1"}) {
    submit(bad);
    EXPECT_NE(said().find("pick a session 1\xe2\x80\x93"
                          "12 (run /resume to list)"),
              std::string::npos)
        << bad;
    chat.transcript.clear();
  }
  session->SetRunning(true);
  submit("/resume 0");  // busy is said before the number is checked
  EXPECT_NE(said().find("finish or cancel the current turn before resuming"), std::string::npos);
  session->SetRunning(false);
  submit("/resume 1");
  EXPECT_NE(said().find("already in that session"), std::string::npos);
  EXPECT_TRUE(committed.empty());
  submit("/resume 12");
  EXPECT_EQ(committed, std::vector<std::string>{"s11"});
  EXPECT_NE(said().find("-- resumed session --"), std::string::npos);
  // Nothing stored: the empty notice.
  entries.clear();
  submit("/resume 1");
  EXPECT_NE(said().find("no saved session to resume"), std::string::npos);
}

TEST_F(ResumeCommandTest, CompletionOffersTheSameNumbers) {
  // All twelve after the space, those starting with "1" after "1", none
  // once a second word follows.
  auto items = [&](const std::string& line) {
    chat.input.SetValue(line);
    chat.Update(tui::ParseKey("ctrl+e"));
    return termtext::Strip(chat.View().content);
  };
  std::string all = items("/resume ");
  EXPECT_NE(all.find("task 3"), std::string::npos) << all;
  std::string ones = items("/resume 1");
  EXPECT_NE(ones.find("task 9"), std::string::npos) << ones;  // 10
  EXPECT_EQ(ones.find("task 2 "), std::string::npos) << ones;
  EXPECT_NE(ones.find("[elsewhere]"), std::string::npos) << ones;  // 12
  std::string more = items("/resume 1 x");
  EXPECT_EQ(more.find("task"), std::string::npos) << more;
  EXPECT_LE(listed, 3);  // one list while the line stays a /resume line
  EXPECT_EQ(sessionSummary(entries[2].session), "2 turns \xc2\xb7 task 2");
}

}  // namespace
}  // namespace tw::cli::chat
