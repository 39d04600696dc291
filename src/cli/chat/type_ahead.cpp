// Keys that only edit the prompt. Before the chat's loop runs (the frame is
// on the screen while the runtime and the session are built) the characters
// typed are echoed at once instead of waiting for the build; the first key
// that could need the runtime (Enter, Esc, a slash command, an @ reference,
// a shortcut, a paste) waits for the loop, and every key after it too, so
// they keep their order. Once it runs, such a key changes nothing in the
// inbox, so the frame after it keeps the queue indicator it had.

#include "cli/chat/chat.h"

namespace tw::cli::chat {

namespace {

// Characters that mean nothing but themselves wherever they are typed.
bool plainCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that mean nothing but themselves after the first one (a
// leading space or punctuation may act on an empty prompt).
bool plainAfterFirst(unsigned char c) {
  return c == ' ' || c == '.' || c == ',' || c == ';' || c == ':' || c == '\'' || c == '"' || c == '-' || c == '_' ||
         c == '(' || c == ')';
}

}  // namespace

bool chatTUI::typedBeforeStart(const tui::Msg& msg) const {
  // The terminal's answers to the program's start-up questions come before
  // the keys; the chat has nothing to do with them.
  if (std::any_cast<tui::ModeReportMsg>(&msg) || std::any_cast<tui::OscReplyMsg>(&msg) ||
      std::any_cast<tui::KeyboardFlagsMsg>(&msg) || std::any_cast<tui::DeviceAttributesMsg>(&msg)) {
    return true;
  }
  return plainPromptEdit(msg);
}

bool chatTUI::plainPromptEdit(const tui::Msg& msg) const {
  const auto* key = std::any_cast<tui::KeyMsg>(&msg);
  if (key == nullptr) return false;
  if (state != stateIdle || sweep || hideComposer() || completion.active || sel.active || validComposerSelection() ||
      queueEditCursor >= 0) {
    return false;
  }
  const bool empty = input.Value().empty();
  // Deleting what was typed: a character, a word, the line.
  if (key->key == "backspace" || key->key == "ctrl+w" || key->key == "ctrl+u") return !empty;
  if (key->mods != 0 || key->text.size() != 1) return false;
  const auto c = static_cast<unsigned char>(key->text[0]);
  return plainCharacter(c) || (!empty && plainAfterFirst(c));
}

}  // namespace tw::cli::chat
