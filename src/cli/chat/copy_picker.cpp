// "/copy": copies the n-th newest answer of the last exchange, or opens the
// copy picker over those answers.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "clipboard/clipboard.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

// Turns the chat history into a list of copyable answers, oldest first, and copies one by its
// number or by picking. Trimmed assistant texts after the last user message count, or those of the
// whole history when there is none; empty texts and bare ellipses are dropped. runCopyCommand
// counts from the end of that list while openCopyPicker reverses it, so the argument 1 and row 1
// name the same answer. A copy is returned as a command, and the clipboard is touched when that
// command runs.
std::vector<std::string> copyAssistantParts(const std::vector<provider::Message>& history) {
  size_t start = 0;
  for (size_t i = history.size(); i-- > 0;) {
    if (history[i].role == "user") {
      start = i + 1;
      break;
    }
  }
  std::vector<std::string> out;
  for (size_t i = start; i < history.size(); ++i) {
    if (history[i].role != "assistant") continue;
    std::string text(TrimSpace(history[i].content));
    if (text.empty() || text == "..." || text == "\xe2\x80\xa6") continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string firstLine(std::string_view text) {
  for (const std::string& l : Split(text, "\n")) {
    std::string t(TrimSpace(l));
    if (t.empty()) continue;
    if (t.size() > 80) {
      // 77 bytes and three dots make 80. If byte 77 is a UTF-8 continuation byte, the cut moves
      // back to its lead byte, so no character is split.
      size_t cut = 77;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      return t.substr(0, cut) + "...";
    }
    return t;
  }
  return "...";
}

tui::Cmd copyToClipboardWithStatus(std::string text, bool statusHint, uint64_t seq) {
  return [text = std::move(text), statusHint, seq](const Context&) -> tui::Msg {
    // In a remote session nothing is written here: the message carries the text on with the flag
    // set and an empty error.
    if (remoteClipboardSession()) return clipboardCopyMsg{text, Error(), true, statusHint, seq};
    return clipboardCopyMsg{text, clipboard::WriteText(text), false, statusHint, seq};
  };
}

tui::Cmd copyToClipboard(std::string text) {
  return copyToClipboardWithStatus(std::move(text), false, 0);
}

tui::Cmd chatTUI::copySelectionWithNotice(std::string text) {
  return copyToClipboardWithStatus(std::move(text), true, ++copyNoticeSeq);
}

tui::Cmd chatTUI::runCopyCommand(std::string_view raw) {
  std::vector<std::string> words = tokenizeArgs(raw);
  int n = 0;
  if (words.size() > 1) {
    const std::string& w = words[1];
    // Eight digits at most keep stoi within int; any other word leaves n at 0, which opens the
    // picker.
    if (!w.empty() && w.size() < 9 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n = std::stoi(w);
    }
  }
  if (n <= 0) {
    openCopyPicker();
    return tui::Cmd();
  }
  std::vector<std::string> parts = ctrl ? copyAssistantParts(ctrl->History()) : std::vector<std::string>{};
  if (n > static_cast<int>(parts.size())) {
    notice(i18n::Current().SlashCopyEmpty);
    return tui::Cmd();
  }
  // With three parts, 1 takes index 2 and 3 takes index 0; the check above keeps the unsigned
  // subtraction from wrapping.
  return copyToClipboard(parts[parts.size() - static_cast<size_t>(n)]);
}

void chatTUI::openCopyPicker() {
  std::vector<std::string> parts = ctrl ? copyAssistantParts(ctrl->History()) : std::vector<std::string>{};
  if (parts.empty()) {
    notice(i18n::Current().SlashCopyEmpty);
    return;
  }
  std::reverse(parts.begin(), parts.end());
  copyPick = copyPicker{std::move(parts), 0};
}

tui::Cmd chatTUI::handleCopyPickerKey(const tui::KeyMsg& key) {
  if (!copyPick) return tui::Cmd();
  const std::string k = (!key.text.empty() && key.text != " ") ? key.text : key.key;
  const int n = static_cast<int>(copyPick->parts.size());
  if (k == "j" || k == "down") {
    if (copyPick->sel < n - 1) ++copyPick->sel;
  } else if (k == "k" || k == "up") {
    if (copyPick->sel > 0) --copyPick->sel;
  } else if (k == "esc") {
    copyPick.reset();
  } else if (k == "enter") {
    // The text is copied out before the reset destroys the parts. openCopyPicker never opens an
    // empty list, so the clamp has a valid range.
    std::string text = copyPick->parts[static_cast<size_t>(std::clamp(copyPick->sel, 0, n - 1))];
    copyPick.reset();
    return copyToClipboard(std::move(text));
  }
  return tui::Cmd();
}

std::string chatTUI::renderCopyPicker() const {
  if (!copyPick) return "";
  std::string out = accent(i18n::Current().SlashCopyListHeader) + "\n";
  for (size_t i = 0; i < copyPick->parts.size(); ++i) {
    out += rowLine(static_cast<int>(i) == copyPick->sel, static_cast<int>(i) + 1, "",
                   termtext::Visible(firstLine(copyPick->parts[i])), false) +
           "\n";
  }
  out += dim("\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 Enter copy \xc2\xb7 Esc cancel");
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(std::max(10, width)).Render(out);
}

}  // namespace tw::cli::chat
