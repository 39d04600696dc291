// The chat's paste handling: folding, image and file references, the
// clipboard, the primary selection and the multiplexer buffer.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent/pinned_revision.h"
#include "attachment/workspace_files.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "clipboard/clipboard.h"
#include "i18n/messages.h"
#include "provider/message.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
namespace {

// Pastes longer than this name no file: no path is that long.
constexpr size_t kMaxPastedPath = 16384;

// Whether any word of the text could look like an image source: quotes and
// backslashes (which shell words and escapes remove) left out, the text
// must hold an image extension, a data URL or a file URL. Spares a shell
// parse of every large text paste.
bool mayHoldImageSource(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '"') continue;
    t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // A false hit costs only the full parse, since pastedImageSourcesForOS makes the real decision;
  // a miss here means the paste is not considered as images at all.
  for (std::string_view needle : {".png", ".jpg", ".jpeg", ".gif", ".webp", "data:image/", "file:"}) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Stores a data URL directly; otherwise tries each candidate path with an image extension until
// one is stored. When all fail, the error of the last attempt is returned.
Result<std::string> savePastedImageSource(std::string_view root, std::string_view value, bool shellDecoded) {
  if (isDataImage(value)) return attachment::SaveImageDataURLInRoot(root, TrimSpace(value));
  Error last;
  bool tried = false;
  for (const std::string& c : pastedPathCandidates(value, hostOS(), shellDecoded)) {
    if (!looksLikeImagePath(c)) continue;
    tried = true;
    auto r = attachment::SaveImageFileInRoot(root, c);
    if (r.ok()) return r;
    last = r.error();
  }
  // Reached when no candidate had an image extension, for example for a Markdown link to a web
  // address, which yields no candidates.
  if (!tried) return Error::New("unsupported pasted image source");
  return last;
}

// Expands labels that have no block in the composer, using the bodies found in earlier user
// messages. A label whose body is missing or ambiguous is left as it stands.
std::string recoverFromHistory(std::string text, const std::vector<pastedBlock>& blocks,
                               const std::vector<provider::Message>& history) {
  if (text.find("[Pasted text #") == std::string::npos) return text;
  std::vector<std::string> handled;
  for (const std::string& label : foldedPasteLabelsIn(text)) {
    if (std::any_of(blocks.begin(), blocks.end(), [&](const pastedBlock& b) { return b.label == label; })) continue;
    // ReplaceAll expands every occurrence at once. A second round for the same label would also
    // hit the three copies inside the expanded form.
    if (std::find(handled.begin(), handled.end(), label) != handled.end()) continue;
    // The text already carries an expanded form of this label.
    if (text.find("--- Begin " + label + " ---") != std::string::npos) continue;
    handled.push_back(label);
    std::optional<std::string> body;
    bool ambiguous = false;
    // The search does not stop at the first body: all of the history is compared, and one
    // differing body under the same label makes the choice ambiguous.
    for (auto it = history.rbegin(); it != history.rend() && !ambiguous; ++it) {
      if (it->role != "user" || agent::IsPinnedContextRevision(*it)) continue;
      for (std::string& b : expandedPasteBodies(it->content, label)) {
        if (!body) {
          body = std::move(b);
        } else if (b != *body) {
          ambiguous = true;
          break;
        }
      }
    }
    if (body && !ambiguous) text = ReplaceAll(text, label, expandedPasteForm(label, *body));
  }
  return text;
}

}  // namespace

Result<std::string> SaveClipboardImage(std::string_view root) {
  TW_ASSIGN_OR_RETURN(std::string tmp, clipboard::ReadImageToFile());
  // The temporary file is removed whether or not storing succeeded, so a failed paste leaves
  // nothing behind.
  auto stored = attachment::SaveImageFileInRoot(root, tmp);
  ::unlink(tmp.c_str());
  return stored;
}

// Applies one text count times. Connection setup takes the paste first, and then the composer does
// not see it.
tui::Cmd chatTUI::applyComposerPasteCount(std::string_view text, bool fromTerminal, int count) {
  // The clipboard handlers compare this counter with an earlier value to learn how many pastes the
  // terminal delivered meanwhile, so it rises once per terminal paste, whatever count is.
  if (fromTerminal) ++terminalPasteSeq;
  if (setup) {
    // A text with a line break, or one arriving while the setup is saving, is dropped without a
    // notice.
    if (!setup->saving && text.find_first_of("\r\n") == std::string_view::npos) {
      // The key is about to change, so a test of the old key no longer applies.
      setup->invalidateTest();
      for (int i = 0; i < count; ++i) setup->key.append(text);
    }
    return tui::Cmd();
  }
  std::vector<tui::Cmd> cmds;
  for (int i = 0; i < count; ++i) {
    for (tui::Cmd& c : applyComposerPasteOnce(text)) cmds.push_back(std::move(c));
  }
  return tui::Batch(std::move(cmds));
}

// Tries images, then an existing file, then folding, and inserts plain text last. The order
// matters: folding first would hide a long data URL behind a text label.
std::vector<tui::Cmd> chatTUI::applyComposerPasteOnce(std::string_view text) {
  followComposerCursor();
  if (state != 1 && attachPastedImages(text)) return {};
  // The image branch removes the selection itself, once an image has been stored; the other
  // branches need it gone before they insert.
  if (validComposerSelection() && !composerSel.empty()) deleteComposerSelection();
  if (text.size() <= kMaxPastedPath) {
    if (std::optional<std::string> ref = pastedFileRef(text, hostOS())) {
      input.InsertString(*ref + " ");
      growInputToFit();
      updateCompletion();
      return {};
    }
  }
  if (shouldFoldPaste(text)) {
    insertFoldedPaste(text);
    growInputToFit();
    updateCompletion();
    return {};
  }
  tui::Cmd cmd = input.Update(tui::PasteMsg{std::string(text)});
  growInputToFit();
  updateCompletion();
  if (!cmd) return {};
  return {std::move(cmd)};
}

// Folding is off while any of these other inputs is active, whatever the size of the text.
bool chatTUI::shouldFoldPaste(std::string_view text) const {
  if (chooserTyping || overlayOpen || (chooser && chooser->typing) || (elicit && elicit->typing)) return false;
  return shouldFoldPastedText(text);
}

// Puts the label in the input and keeps the text in pastedBlocks. The label is the key between the
// two: expandPastedBlocks finds the block by searching for it.
void chatTUI::insertFoldedPaste(std::string_view text) {
  deleteComposerSelection();
  const int64_t id = takeNextPasteID();
  std::string label = foldedPasteLabel(id, pastedLineCount(text));
  pastedBlocks.push_back(pastedBlock{label, std::string(text), false});
  input.InsertString(label + " ");
}

// Merges the history's numbers into the known ones and can raise nextPasteID but not lower it, so
// numbers handed out in this session stay taken.
void chatTUI::syncPasteIDStateFromHistory(const std::vector<provider::Message>& history) {
  auto [next, used] = pasteIDStateForHistory(history);
  usedPasteIDs.insert(used.begin(), used.end());
  if (nextPasteID < 1 || nextPasteID < next) nextPasteID = next;
}

// Synchronises on each call because the history may have grown since the last one. Text and image
// labels draw from the same sequence; with #7 in the history the next label gets 8.
int64_t chatTUI::takeNextPasteID() {
  if (ctrl) syncPasteIDStateFromHistory(ctrl->History());
  int64_t id = nextPasteID < 1 ? 1 : nextPasteID;
  while (usedPasteIDs.count(id) != 0) id = id == std::numeric_limits<int64_t>::max() ? 1 : id + 1;
  usedPasteIDs.insert(id);
  nextPasteID = id == std::numeric_limits<int64_t>::max() ? 1 : id + 1;
  return id;
}

// Follows the order of pastedBlocks, not of the text, and lists a label once however often it
// occurs.
std::vector<std::string> chatTUI::pasteLabelsIn(std::string_view text) const {
  std::vector<std::string> out;
  for (const pastedBlock& b : pastedBlocks) {
    if (text.find(b.label) != std::string_view::npos) out.push_back(b.label);
  }
  return out;
}

// Replaces each known label, an image by its "@" path and a text by its expanded form, then looks
// up the remaining labels in the history. Labels with a block are skipped in that second step.
std::string chatTUI::expandPastedBlocks(std::string_view text) const {
  std::string out(text);
  for (const pastedBlock& b : pastedBlocks) {
    if (out.find(b.label) == std::string::npos) continue;
    out = ReplaceAll(out, b.label, b.image ? b.text : expandedPasteForm(b.label, b.text));
  }
  return recoverOrphanedPasteLabels(out);
}

std::string chatTUI::recoverOrphanedPasteLabels(std::string_view text) const {
  // Returns before the history is fetched when there is no label to recover.
  if (text.find("[Pasted text #") == std::string_view::npos) return std::string(text);
  std::vector<provider::Message> history;
  if (ctrl) history = ctrl->History();
  return recoverFromHistory(std::string(text), pastedBlocks, history);
}

// The command captures values only and reports through a message, so it does not touch the chat
// while it runs. The sequence number and pending count travel along for handleClipboardTextPaste.
tui::Cmd chatTUI::pasteClipboardTextGuarded(Error imageErr, uint64_t seq, int pending) const {
  return [imageErr, seq, pending](const Context&) -> tui::Msg {
    clipboardTextPasteMsg m;
    m.imageErr = imageErr;
    m.terminalPasteSeq = seq;
    m.pending = pending;
    if (remoteClipboardSession()) {
      m.remote = true;
      return m;
    }
    auto text = clipboard::ReadText();
    if (text.ok()) {
      m.text = std::move(*text);
    } else {
      m.err = text.error();
    }
    return m;
  };
}

tui::Cmd chatTUI::handleClipboardTextPaste(const clipboardTextPasteMsg& msg) {
  int count = 1;
  if (msg.pending >= 1) {
    // Pastes the terminal delivered since the request already satisfied part of it: with 2 pending
    // and the counter moved from 4 to 5, one is still owed.
    int64_t owed = static_cast<int64_t>(msg.pending) - static_cast<int64_t>(terminalPasteSeq - msg.terminalPasteSeq);
    count = owed > 0 ? static_cast<int>(owed) : 0;
    // Comes before the notices, so a request already satisfied reports no error either.
    if (count == 0) return tui::Cmd();
  }
  const i18n::Messages& t = i18n::Current();
  if (msg.remote) {
    notice(t.ClipboardTextPasteRemoteHint);
    return tui::Cmd();
  }
  if (msg.err) {
    notice(Sprintf(t.ClipboardTextPasteFailedFmt, termtext::sanitizeExternalDisplayText(msg.err.Message())));
    return tui::Cmd();
  }
  // Passing false keeps the terminal counter unchanged, since this text came from the clipboard
  // reader.
  if (!msg.text.empty()) return applyComposerPasteCount(msg.text, false, count);
  if (msg.pending >= 1) {
    // The comparison uses the exact wording of the error; if that text changes, the notice for an
    // empty clipboard appears instead.
    if (msg.imageErr && msg.imageErr.Message() == "clipboard image type is not supported") {
      notice(Sprintf(t.ClipboardImagePasteFailedFmt, termtext::sanitizeExternalDisplayText(msg.imageErr.Message())));
    } else {
      notice(t.ClipboardPasteEmptyNotice);
    }
  }
  return tui::Cmd();
}

tui::Cmd chatTUI::pasteMiddleClick() const {
  return [](const Context&) -> tui::Msg {
    Result<std::string> text = Error::New("no selection");
    const char* tmux = std::getenv("TMUX");
    // tmux is asked before the remote check, so its buffer also works in a remote session.
    if (tmux != nullptr && *tmux != '\0') {
      text = clipboard::ReadTmuxBuffer();
    } else if (remoteClipboardSession()) {
      clipboardTextPasteMsg m;
      m.remote = true;
      return m;
    } else {
      text = clipboard::ReadPrimary();
    }
    // A failed read and an empty selection both end without a notice.
    if (!text.ok() || text->empty()) return tui::Msg();
    return tui::PasteMsg{std::move(*text)};
  };
}

// Returns true when the paste is used up and must not be inserted as text. A source that cannot be
// stored gives a notice and the others still go in.
bool chatTUI::attachPastedImages(std::string_view text) {
  if (!mayHoldImageSource(text)) return false;
  std::optional<std::vector<pastedImageSource>> sources = pastedImageSourcesForOS(text, hostOS());
  if (!sources) return false;
  int inserted = 0;
  for (const pastedImageSource& s : *sources) {
    auto stored = savePastedImageSource(attachmentRoot, s.value, s.shellDecoded);
    if (!stored.ok()) {
      notice("paste image: " + termtext::Visible(stored.error().Message()));
      continue;
    }
    insertImageRef(*stored);
    ++inserted;
  }
  if (inserted > 0) return true;
  // Nothing was stored: with a live selection the paste ends here, so the selected text is not
  // replaced by the raw source. Without one the caller goes on and may insert it as text.
  return validComposerSelection() && !composerSel.empty();
}

void chatTUI::insertImageRef(std::string_view path) {
  deleteComposerSelection();
  const int64_t id = takeNextPasteID();
  std::string label = "[image #" + std::to_string(id) + "]";
  pastedBlocks.push_back(pastedBlock{label, "@" + std::string(path), true});
  input.InsertString(label + " ");
  growInputToFit();
  updateCompletion();
}

// Counts every request but runs one read at a time; requests made during a read are settled by
// handleClipboardImage.
tui::Cmd chatTUI::beginClipboardImagePaste() {
  ++clipboardImageRequests;
  if (clipboardImagePending) return tui::Cmd();
  clipboardImagePending = true;
  // Remembered at the start of the read, so that terminal pastes arriving during it can be
  // subtracted.
  clipboardImageTerminalPasteSeq = terminalPasteSeq;
  std::string root = attachmentRoot;
  return [root](const Context&) -> tui::Msg {
    clipboardImageMsg m;
    auto stored = SaveClipboardImage(root);
    if (stored.ok()) {
      m.path = std::move(*stored);
    } else {
      m.err = stored.error();
    }
    return m;
  };
}

tui::Cmd chatTUI::handleClipboardImage(const clipboardImageMsg& msg) {
  // Saved before the reset, which must happen on every outcome so that the next request can start
  // a read.
  const int requests = clipboardImageRequests;
  clipboardImagePending = false;
  clipboardImageRequests = 0;
  if (!msg.err) {
    insertImageRef(msg.path);
    return tui::Cmd();
  }
  // No image on the clipboard, so its text is pasted instead, once per request less the terminal's
  // own pastes. Two requests and one terminal paste leave one.
  if (Is(msg.err, clipboard::kErrNoImage)) {
    int64_t owed = static_cast<int64_t>(std::max(requests, 1)) -
                   static_cast<int64_t>(terminalPasteSeq - clipboardImageTerminalPasteSeq);
    // Hands over the current counter, not the one from the start of the image read, because the
    // earlier pastes are already subtracted.
    if (owed > 0) return pasteClipboardTextGuarded(msg.err, terminalPasteSeq, static_cast<int>(owed));
    return tui::Cmd();
  }
  notice(
      Sprintf(i18n::Current().ClipboardImagePasteFailedFmt, termtext::sanitizeExternalDisplayText(msg.err.Message())));
  return tui::Cmd();
}

tui::Cmd chatTUI::copySelectionWithNotice() {
  std::string text = selectedComposerText();
  if (text.empty()) return tui::Cmd();
  return copySelectionWithNotice(std::move(text));
}

}  // namespace tw::cli::chat
