// The replay of a stored conversation: the start banner and the sections of
// the stored messages as one block, drawn again at every width.

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "provider/message.h"

namespace tw::cli::chat {

// Keeps a stored conversation as one transcript source and draws it from that source for whatever
// width is asked. The commit methods turn messages into replay entries and pack them with the
// warning, which travels in raw; the renderer reads both back, banner first, and trims trailing
// newlines so the block ends on text.
std::string chatTUI::renderReplayBundleWithRenderers(int w, const answerRenderer& answer,
                                                     const reasoningRenderer& reasoning,
                                                     const transcriptSource& src) const {
  std::string out = renderTUIBanner(label, src.raw, w);
  if (src.history) {
    for (const std::string& s : replaySectionsForEntries(*src.history, w, answer, reasoning)) out += s;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void chatTUI::commitReplayBundle(const std::vector<provider::Message>& history, std::string_view warning) {
  commitReplayEntries(replayEntriesFor(history), warning);
}

void chatTUI::commitReplayBundle(const std::vector<std::shared_ptr<const provider::Message>>& history,
                                 std::string_view warning) {
  commitReplayEntries(replayEntriesFor(history), warning);
}

// The entries move into a shared const vector, so copies of the source share one list that cannot
// be changed through them.
void chatTUI::commitReplayEntries(std::vector<replayEntry> entries, std::string_view warning) {
  transcriptSource src;
  src.kind = transcriptSourceReplay;
  src.raw = std::string(warning);
  src.history = std::make_shared<const std::vector<replayEntry>>(std::move(entries));
  commitTranscriptSource(std::move(src));
}

}  // namespace tw::cli::chat
