// The native-scrollback display: every committed block is printed once
// into the terminal's own scrollback above the live rows, which are all the
// chat redraws. The end of every update step is here for both displays.

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

bool isTermuxTerminal() {
  for (const char* name : {"TERMUX_VERSION", "TERMUX_APP_PID", "TERMUX__PREFIX"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  const char* prefix = std::getenv("PREFIX");
  return prefix && std::string_view(prefix).find("/com.termux/") != std::string_view::npos;
}

std::vector<std::string> chunkLines(std::string_view text, int n) {
  if (n <= 0) n = 1;
  std::vector<std::string> lines = Split(text, "\n");
  if (static_cast<int>(lines.size()) <= n) return {std::string(text)};
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i += static_cast<size_t>(n)) {
    const size_t end = std::min(lines.size(), i + static_cast<size_t>(n));
    out.push_back(Join(
        std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(end)), "\n"));
  }
  return out;
}

int chatTUI::bottomRows() const {
  return 1 + (hideComposer() ? 0 : input.Height()) + 1 + completionRows() + footerRows() + overlayRows();
}

int chatTUI::scrollChunkHeight() const {
  if (height <= 0) return 100;
  return std::max(1, height - bottomRows());
}

tui::Cmd chatTUI::Update(const tui::Msg& msg) {
  queueIndicatorKeep_ = plainPromptEdit(msg);
  if (!queueIndicatorKeep_) queueIndicatorKept_.reset();
  const queueIndicatorFrame frame(*this);
  tui::Cmd cmd = updateStep(msg);
  refreshLiveAnswer();
  // Shell mode: the composer holds a command for the shell.
  shellMode = !hideComposer() && TrimSpace(input.Value()).starts_with("!");
  return flushPendingCommit(std::move(cmd));
}

int chatTUI::inputHeightLimit() const {
  const int h = height;
  if (h <= 0) return kMaxComposerHeight;
  const int cap = h < 8 ? 1 : std::min(kMaxComposerHeight, h / 2 - 2);
  // The rows beside the composer's own; the queue indicator is not among
  // them (the transcript makes room for it while it shows).
  const std::string queued = renderQueueIndicator();
  const int queueRows = queued.empty() ? 0 : static_cast<int>(std::count(queued.begin(), queued.end(), '\n')) + 1;
  const int others = bottomRows() - queueRows - (hideComposer() ? 0 : input.Height() + 2);
  return std::clamp(h - others - 5, 1, std::max(1, cap));
}

void chatTUI::syncInputHeightLimit() {
  const int limit = inputHeightLimit();
  if (limit == input.MaxHeight()) return;
  followComposerCursor();
  input.SetMaxHeight(limit);
}

tui::Cmd chatTUI::flushPendingCommit(tui::Cmd cmd) {
  if (pendingCommit.empty()) return cmd;
  if (!nativeScrollback) {
    // The viewport draws from the transcript itself.
    pendingCommit.clear();
    return cmd;
  }
  std::string text = Join(pendingCommit, "\n");
  pendingCommit.clear();
  if (width > 0) text = termtext::Wrap(text, width);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<tui::Cmd> prints;
  for (std::string& piece : chunkLines(text, scrollChunkHeight())) prints.push_back(tui::Println(std::move(piece)));
  return tui::Batch({std::move(cmd), tui::Sequence(std::move(prints))});
}

}  // namespace tw::cli::chat
