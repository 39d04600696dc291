#pragma once

// chatTUI: the chat model of the interactive terminal interface, as far as
// the composer needs it: the composer with its layout, caret, scrolling and
// mouse selection; pastes (folded texts, image and file references, the
// clipboard, the primary selection and the multiplexer buffer); the slash
// catalog; completion of slash commands, their arguments and @-references;
// the transcript as plain rendered blocks, notices and the status line.
// Keys, mouse events and pastes are routed here in the order the chat
// defines: a composer selection first, then an open completion list, then
// the composer itself.
//
// Threads: the model runs on the toolkit's update thread; clipboard and
// helper programs run as commands on the pool and hand their result back as
// messages.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/composer.h"
#include "cli/chat/paste.h"
#include "cli/chat/slash.h"
#include "command/command.h"
#include "control/slash_commands.h"
#include "tui/program.h"
#include "tui/widgets.h"

namespace tw::plugin {
class Host;
}  // namespace tw::plugin

namespace tw::cli::chat {

// ---- settings pieces the completion reads

// Splits at blanks and tabs; a quote starts a part that runs to the same
// quote (quotes removed, no escapes); a word of only quotes is an empty word.
std::vector<std::string> tokenizeArgs(std::string_view text);

// The connection (API key) setup overlay, as far as pastes reach it.
struct connectionSetup {
  std::string key;
  bool saving = false;
  bool testing = false;
  int testVersion = 0;
  std::function<void()> cancelTest;
  // Cancels a running key test so that a late result is ignored.
  void invalidateTest();
};

// ---- completion

enum compKind { compSlash = 0, compArg = 1, compAt = 2 };

struct completionState {
  bool active = false;
  compKind kind = compSlash;
  std::vector<compItem> items;
  int sel = 0;
  int replaceFrom = 0;  // byte offsets into the composer text
  int replaceTo = 0;
};

// The slash catalog and the argument data cache.
struct slashCompletionCache {
  std::optional<std::vector<compItem>> items;
  control::ArgData argData;
  std::string argModel;
  std::string argContext;
  bool argBuilt = false;
};

// The "@" word around a caret.
struct atToken {
  int at = 0;   // byte offset of the "@"
  int end = 0;  // byte offset after the token
  std::string query;
};
std::optional<atToken> activeAtToken(std::string_view text, int caret);
// The folder part (up to and including the last "/") and the base.
std::pair<std::string, std::string> splitPathToken(std::string_view query);
// Pads with no-break spaces to `width` columns.
std::string padCompletionLine(std::string_view line, int width);

// ---- messages of background work

struct clipboardTextPasteMsg {
  std::string text;
  Error err;
  Error imageErr;
  bool remote = false;
  uint64_t terminalPasteSeq = 0;
  int pending = 0;
};
struct clipboardImageMsg {
  std::string path;
  Error err;
};
struct clipboardCopyMsg {
  std::string text;
  Error err;
  bool remote = false;
};
struct statusHintClearMsg {
  uint64_t seq = 0;
};

// One rendered transcript block and what it was made from.
struct transcriptSource {
  int kind = 0;  // 0: plain lines
  std::string raw;
};

// True when the session runs over SSH (SSH_CONNECTION, SSH_CLIENT or SSH_TTY).
bool remoteClipboardSession();

// Stores the clipboard's image as an attachment of `root` and returns the
// stored path; clipboard::kErrNoImage when there is none.
Result<std::string> SaveClipboardImage(std::string_view root = ".");

class chatTUI : public tui::Model {
 public:
  chatTUI();

  // ---- tui::Model
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() const override;

  // ---- fields the chat's parts share
  std::shared_ptr<control::ComposerSession> ctrl;  // may be null
  int width = 0;
  int height = 24;
  int state = 0;  // 1 while a turn runs
  tui::TextArea input;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  std::shared_ptr<plugin::Host> host;  // may be null
  std::string modelRef;
  std::vector<std::string> transcript;
  std::vector<transcriptSource> transcriptSources;
  std::vector<std::string> pendingCommit;
  std::optional<connectionSetup> setup;
  bool chooserTyping = false;  // a chooser is open in typing mode
  bool overlayOpen = false;    // an overlay hides the composer
  // Where pasted images are stored (the current folder).
  std::string attachmentRoot = ".";

  // composer layout, caret and selection
  composerSelection composerSel;
  composerLayoutCache composerMap;
  int composerScrollOffset = 0;
  bool composerScrollDetached = false;

  // pastes
  std::vector<pastedBlock> pastedBlocks;
  int64_t nextPasteID = 1;
  std::set<int64_t> usedPasteIDs;
  uint64_t terminalPasteSeq = 0;
  bool clipboardImagePending = false;
  int clipboardImageRequests = 0;
  uint64_t clipboardImageTerminalPasteSeq = 0;
  std::vector<std::string> pendingPastes;

  // completion
  completionState completion;
  std::optional<slashCompletionCache> slashCache;
  std::map<std::string, std::vector<std::string>> fileSearchCache;

  std::string statusHint;  // a short-lived hint on the status line

  // ---- transcript and notices
  void notice(std::string_view text);
  void echoLocalCommand(std::string_view raw);
  void appendTranscriptBlock(std::string_view text);
  std::string primaryStatusLine() const;
  bool hideComposer() const { return overlayOpen; }
  void growInputToFit();

  // ---- composer layout, caret and selection
  const std::vector<composerVisualRow>& composerRows();
  std::vector<composerVisualRow> composerRowsForRender() const;
  int composerViewOffset() const;
  bool scrollComposer(int delta);
  bool mouseOverComposer(int x, int y) const;
  std::optional<std::pair<int, int>> composerCursor() const;
  std::optional<std::pair<int, int>> composerOrigin() const;
  std::optional<composerCaret> composerCaretAt(int x, int y, bool clamp);
  void setComposerCursor(int offset);
  bool validComposerSelection() const;
  std::string selectedComposerText() const;
  bool deleteComposerSelection();
  std::string renderComposerInput() const;
  std::string renderDetachedComposerInput() const;
  void followComposerCursor();

  // ---- pastes
  tui::Cmd applyComposerPasteCount(std::string_view text, bool fromTerminal, int count);
  std::vector<tui::Cmd> applyComposerPasteOnce(std::string_view text);
  void insertFoldedPaste(std::string_view text);
  int64_t takeNextPasteID();
  void syncPasteIDStateFromHistory(const std::vector<provider::Message>& history);
  bool shouldFoldPaste(std::string_view text) const;
  std::vector<std::string> pasteLabelsIn(std::string_view text) const;
  std::string expandPastedBlocks(std::string_view text) const;
  std::string recoverOrphanedPasteLabels(std::string_view text) const;
  tui::Cmd handleClipboardTextPaste(const clipboardTextPasteMsg& msg);
  tui::Cmd pasteClipboardTextGuarded(Error imageErr, uint64_t seq, int pending) const;
  tui::Cmd pasteMiddleClick() const;
  bool attachPastedImages(std::string_view text);
  void insertImageRef(std::string_view path);
  tui::Cmd beginClipboardImagePaste();
  tui::Cmd handleClipboardImage(const clipboardImageMsg& msg);
  tui::Cmd copySelectionWithNotice();

  // ---- slash catalog and completion
  std::vector<compItem> buildSlashCatalog() const;
  const std::vector<compItem>& slashItems();
  void updateCompletion();
  void acceptCompletion();
  void closeCompletion();
  void clearArgCache();
  bool completionExactLabel() const;
  bool completionBareOverlayCommand() const;
  bool completionSelectedInsertPresent() const;
  std::string renderCompletion() const;
  int inputCursorByteOffset();
  void resetComposerInput();
  std::vector<compItem> atItems(std::string_view query);
  std::vector<compItem> fileItems(std::string_view query);
  std::vector<std::string> searchFileRefs(std::string_view query);
  bool isMCPServer(std::string_view name) const;
  std::vector<compItem> resourceItems(std::string_view server, std::string_view prefix) const;

  // ---- submission
  tui::Cmd submitComposer();
  // A turn ended: the blocks of the prompt it ran are dropped.
  void ingestTurnDone();
  // The send was undone: the prompt goes back into the composer and its
  // blocks stay.
  void unsendPending(std::string_view prompt);

 private:
  struct argItemsResult {
    std::vector<compItem> items;
    int start = 0;
    bool found = false;
  };
  argItemsResult explicitSubcommandItems(std::string_view text);
  static bool bareSubcommandSpace(std::string_view text);
  argItemsResult slashArgItems(std::string_view text);
  argItemsResult branchArgItems(std::string_view text);
  argItemsResult cachedSlashArgItems(std::string_view text);
  control::ArgData slashArgDataSnapshot();
  control::ArgData slashArgData() const;

  tui::Cmd handleKey(const tui::KeyMsg& key);
  tui::Cmd handleMouse(const tui::MouseMsg& m);
  tui::Cmd composerKey(const tui::KeyMsg& key);
  tui::Cmd showHint(std::string hint);
  int composerTop() const;  // screen row of the first composer row
  int transcriptHeight() const;
  int completionRows() const;

  // The entries of a folder the @-completion listed, kept while the folder's
  // modification time stays the same.
  struct folderListing {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    std::vector<std::pair<std::string, bool>> entries;
  };
  const std::vector<std::pair<std::string, bool>>& listFolder(const std::string& dir);
  std::map<std::string, folderListing> folderCache_;

  composerLineCache lineCache_;
  uint64_t hintSeq_ = 0;
  int transcriptScroll_ = 0;  // lines scrolled up from the bottom
};

}  // namespace tw::cli::chat
