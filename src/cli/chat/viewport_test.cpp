#include <gtest/gtest.h>

#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "event/event.h"

namespace tw::cli::chat {
namespace {

tui::Msg piece(event::Kind k, std::string t) {
  event::Event e;
  e.kind = k;
  e.text = std::move(t);
  return agentEventMsg{std::move(e)};
}

// The wrap cache follows a streamed answer frame by frame (only the new lines
// of the growing block are added); whatever the frames in between, the view
// is the one built from scratch, also scrolled back and after a resize.
TEST(ChatViewport, FramesWhileStreamingEqualAViewBuiltAtOnce) {
  std::vector<tui::Msg> script;
  script.push_back(piece(event::Kind::kText, "Intro with **bold** words that wrap around the narrow terminal.\n\n"));
  for (int i = 0; i < 30; ++i) {
    std::string p = "Paragraph " + std::to_string(i) + " says";
    for (int k = 0; k < i % 7 + 3; ++k) p += " something";
    script.push_back(piece(event::Kind::kText, p + ".\n\n"));
    if (i % 10 == 9) {
      script.push_back(piece(event::Kind::kToolDispatch, ""));
      script.push_back(piece(event::Kind::kText, "After a tool.\n\n"));
    }
  }
  script.push_back(piece(event::Kind::kTurnDone, ""));
  chatTUI framed, once;
  framed.Update(tui::WindowSizeMsg{40, 12});
  once.Update(tui::WindowSizeMsg{40, 12});
  for (const tui::Msg& m : script) {
    framed.Update(m);
    (void)framed.View();
    once.Update(m);
  }
  EXPECT_EQ(framed.View().content, once.View().content);
  for (chatTUI* c : {&framed, &once}) c->Update(tui::ParseKey("pgup"));
  EXPECT_EQ(framed.View().content, once.View().content);
  for (chatTUI* c : {&framed, &once}) c->Update(tui::WindowSizeMsg{33, 12});
  EXPECT_EQ(framed.View().content, once.View().content);
}

}  // namespace
}  // namespace tw::cli::chat
