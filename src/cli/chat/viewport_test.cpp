#include <gtest/gtest.h>

#include <functional>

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

// The viewport rewraps from the first block that changed, however it
// changed: after each edit the view is the one built from the same blocks
// at once.
TEST(ChatViewport, EveryWayOfChangingABlockShows) {
  struct edit {
    const char* name;
    std::function<void(transcriptBlocks&, size_t)> apply;
  };
  const std::vector<edit> edits = {
      {"rewritten in place at the same length",
       [](transcriptBlocks& t, size_t at) { t[at + 1] = "block 1 SAYS hello there"; }},
      {"rewritten through at()", [](transcriptBlocks& t, size_t at) { t.at(at + 2) = "block 2 SAYS hello there"; }},
      {"the last rewritten", [](transcriptBlocks& t, size_t) { t.back() = "the LAST block"; }},
      {"grown by a line", [](transcriptBlocks& t, size_t at) { t[at + 3] += "\n  and one more line"; }},
      {"erased", [](transcriptBlocks& t, size_t at) { t.erase(t.begin() + static_cast<long>(at + 2)); }},
      {"cut short", [](transcriptBlocks& t, size_t at) { t.resize(at + 3); }},
      {"appended", [](transcriptBlocks& t, size_t) { t.push_back("a new block"); }},
      {"cleared and refilled",
       [](transcriptBlocks& t, size_t) {
         t.clear();
         t.push_back("block 0 says hello there");
       }},
  };
  for (const edit& e : edits) {
    SCOPED_TRACE(e.name);
    chatTUI framed;
    framed.Update(tui::WindowSizeMsg{40, 30});
    const size_t at = framed.transcript.size();
    for (int i = 0; i < 6; ++i) framed.appendTranscriptBlock("block " + std::to_string(i) + " says hello there");
    (void)framed.View();
    e.apply(framed.transcript, at);
    chatTUI once;
    once.Update(tui::WindowSizeMsg{40, 30});
    once.transcript.clear();
    for (const std::string& b : framed.transcript) once.transcript.push_back(b);
    EXPECT_EQ(framed.View().content, once.View().content);
  }
}

}  // namespace
}  // namespace tw::cli::chat
