/*
 * Runs the chat screen as a message loop: updateStep takes one message, changes the state and
 * returns the command to run next, and View draws a whole frame from that state. Keys pass through
 * selection, dialogs, completion and global shortcuts before composerKey gives them to the text
 * area, so the order of the checks decides who owns a key. Mouse positions are turned into text
 * offsets by the same row arithmetic that View draws with, so the layout helpers and View have to
 * change together. The composer's selection, scroll offset and cached row layout are shared by the
 * key, mouse and drawing code. A selection carries a copy of the text it was made on and stops
 * counting once the text differs.
 */
#include "cli/chat/chat.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "cli/render/theme.h"
#include "command/command.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;
namespace {

// Columns, not bytes: the prompt is one glyph and a space. composerOrigin and the selection
// highlight add this number, so it must match what SetPrompt and the placeholder line draw.
constexpr int kPromptWidth = 2;
// The blank column between the composer box's left edge and its prompt.
constexpr int kComposerPad = 1;
constexpr int kCharLimit = 16384;
constexpr int kMaxComposerRows = 8;
constexpr int kWheelStep = 3;

// Sets up the chat's text area: prompt, limits, growth, wrapping and keys.
void configureChatTextarea(tui::TextArea& ta) {
  // Only row 0 has a prompt text, but the width is given for every row, because selection columns
  // are shifted by kPromptWidth on continuation rows too.
  ta.SetPrompt([](int row, bool) { return row == 0 ? std::string("\xe2\x80\xba ") : std::string(); }, kPromptWidth);
  ta.SetCharLimit(kCharLimit);
  ta.SetDynamicHeight(true);
  ta.SetMinHeight(1);
  ta.SetMaxHeight(kMaxComposerRows);
  // Row numbers counted by the text area are used as indexes into composerLayout's rows, so both
  // have to break lines at the same places.
  ta.SetWrapFunc(composerWrapFunc());
  ta.Keys().SetKeys(tui::action::kInsertNewline, {"alt+enter", "ctrl+j", "shift+enter"});
  ta.Keys().SetKeys(tui::action::kWordForward, {"alt+right", "alt+f", "ctrl+right"});
  ta.Keys().SetKeys(tui::action::kWordBackward, {"alt+left", "alt+b", "ctrl+left"});
  ta.Keys().SetKeys(tui::action::kDeleteWordBackward, {"alt+backspace", "ctrl+w", "ctrl+backspace"});
  ta.Focus();
}

// Puts reverse video on the cells [from, to) of a drawn line (escape
// sequences take no cells).
std::string reverseCells(std::string_view line, int from, int to) {
  std::string out;
  out.reserve(line.size() + 16);
  int col = 0;
  bool on = false;
  size_t i = 0;
  auto toggle = [&] {
    // Runs before a cell is written, so with from 2 and to 5 the sequence opens ahead of column 2
    // and closes ahead of column 5.
    if (!on && col >= from && col < to) {
      out += "\x1b[7m";
      on = true;
    } else if (on && col >= to) {
      out += "\x1b[27m";
      on = false;
    }
  };
  while (i < line.size()) {
    // Escape sequences are copied whole and leave col alone, since counting their bytes would
    // shift the highlight to the right.
    if (size_t esc = termtext::EscapeLength(line, i)) {
      out.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    auto c = static_cast<unsigned char>(line[i]);
    // The length comes from the UTF-8 lead byte: 0xE2 shifted right by 4 gives 0xE, so three
    // bytes. A stray continuation byte is taken as one byte, which keeps the loop moving on
    // malformed text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, line.size() - i);
    std::string_view ch = line.substr(i, len);
    int w = termtext::Width(ch);
    // Zero-width characters such as combining marks never switch the style, so they stay with the
    // cell they belong to.
    if (w > 0) toggle();
    out.append(ch);
    col += w;
    i += len;
  }
  // The line break column one past the text.
  while (col < to && col >= from) {
    toggle();
    out += ' ';
    ++col;
  }
  if (on) out += "\x1b[27m";
  return out;
}

}  // namespace

// A variable that is set but empty counts as absent.
bool remoteClipboardSession() {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Splits on spaces and tabs outside quotes; quotes are dropped and may sit inside a word. The text
// a "b c"d '' gives three words: a, then b cd, then an empty one. A backslash has no special
// meaning, and an unclosed quote takes the rest of the text.
std::vector<std::string> tokenizeArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(std::move(cur));
      // The string was moved from when a word ended, so it is cleared to a known state before the
      // next word.
      cur.clear();
      in_word = false;
      continue;
    }
    // Set before the quote check, so that a pair of quotes with nothing between them still yields
    // an empty word.
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    cur += c;
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// The version goes up even when no test was running, so a result that carries an older number can
// be told from a current one.
void connectionSetup::invalidateTest() {
  if (testCancel) testCancel();
  testCancel = nullptr;
  testing = false;
  ++testVersion;
}

chatTUI::chatTUI() {
  configureChatTextarea(input);
  mouseCaptureOff = mouseCaptureOffByDefault();
  // With native scrollback View leaves the transcript out of the frame, stays off the alternate
  // screen and does not capture the mouse.
  nativeScrollback = isTermuxTerminal();
  showReasoning = nativeScrollback;
}

tui::Cmd chatTUI::Init() {
  return tui::Batch({waitForEvent(), runStatusline(), refreshGitStatus()});
}

// ---- transcript and notices

void chatTUI::notice(std::string_view text) {
  std::string line = dim(std::string("  · ") + std::string(text));
  // Each line goes to two places: pendingCommit and the transcript that is drawn on screen.
  pendingCommit.push_back(line);
  // transcriptSources runs parallel to transcript by index. Resizing it first repairs a difference
  // in length, so the source added below lands at the same index as its line.
  transcriptSources.resize(transcript.size());
  transcript.push_back(std::move(line));
  transcriptSources.emplace_back();
}

void chatTUI::noticeWrapped(std::string_view text) {
  // The 4 columns are the "  · " mark on the first row and the equal indent on later ones. A
  // transcript 80 wide leaves 76 for text; an unknown width or fewer than 16 columns falls back to
  // a single unwrapped notice.
  const int w = transcriptWidth() - 4;
  if (width <= 0 || w < 16 || termtext::Width(text) <= w) {
    notice(text);
    return;
  }
  std::string block;
  const std::vector<std::string> rows = Split(termtext::Wrap(text, w), "\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) block += '\n';
    // Each row is dimmed on its own, so the styling does not have to carry across a line break.
    block += dim((i == 0 ? "  · " : "    ") + rows[i]);
  }
  appendTranscriptBlock(block);
}

void chatTUI::echoLocalCommand(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return;
  appendTranscriptBlock(dim(std::string("  › ") + std::string(t)));
}

// The text may hold several lines but stays one transcript entry with one source slot, which keeps
// the two lists in step.
void chatTUI::appendTranscriptBlock(std::string_view text) {
  transcriptSources.resize(transcript.size());
  transcript.emplace_back(text);
  transcriptSources.emplace_back();
  pendingCommit.emplace_back(text);
}

std::string chatTUI::primaryStatusLine() const {
  const i18n::Messages& t = i18n::Current();
  // The first match wins, so a pending image paste hides the picker, question and rewind texts.
  // Only the rewind case keeps the current hint and adds to it.
  if (clipboardImagePending) return t.ClipboardImagePastingHint;
  if (resumePick) return t.StatusResumePicker;
  if (chooser) return t.ChatStatusQuestion;
  if (rewind) return statusHint + " \xc2\xb7 \xe2\x9f\xb2 rewind";
  return statusHint;
}

void chatTUI::growInputToFit() {
  // The text area grows with its content by itself.
}

tui::Cmd chatTUI::showHint(std::string hint) {
  statusHint = std::move(hint);
  // Each hint gets its own number, and updateStep clears the line only for the newest. A hint
  // shown at 0 ms and another at 1000 ms: the first timer fires at 1500 and is ignored, the second
  // clears the line at 2500.
  uint64_t seq = ++hintSeq_;
  return tui::Tick(std::chrono::milliseconds(1500), [seq](WallTime) { return tui::Msg(statusHintClearMsg{seq}); });
}

// ---- screen layout

int chatTUI::completionRows() const {
  if (!completion.active) return 0;
  // At most 8 items are counted, plus one further row: 3 items take 4 rows and 12 items take 9.
  return std::min<int>(8, static_cast<int>(completion.items.size())) + 1;
}

int chatTUI::overlayRows() const {
  int n = 0;
  // Counts the same two texts View draws above the composer. An empty one takes no row because
  // View skips it; otherwise composerTop would point at the wrong line.
  for (const std::string& o : {renderOverlays(), renderQueueIndicator()}) {
    if (!o.empty()) n += static_cast<int>(std::count(o.begin(), o.end(), '\n')) + 1;
  }
  return n;
}

int chatTUI::transcriptHeight() const {
  // Never below one row, even when the bottom part is taller than the terminal.
  return std::max(1, height - bottomRows());
}

int chatTUI::composerTop() const {
  // Zero-based screen row of the first text line; the 1 is the box's upper rule. With 20
  // transcript rows and 2 overlay rows the rule is row 20, the overlays are 21 and 22, and the
  // text starts at 23.
  return (nativeScrollback ? 0 : transcriptHeight()) + 1 + overlayRows();
}

// ---- composer layout, caret and selection

const std::vector<composerVisualRow>& chatTUI::composerRows() {
  std::string value = input.Value();
  const int w = input.TextWidth();
  // The layout is rebuilt only when the text or the width changed. The returned reference points
  // into the cache, so its contents change at the next rebuild.
  if (composerMap.rows.empty() || composerMap.width != w || composerMap.value != value) {
    composerMap.rows = composerLayout(value, w, &lineCache_);
    composerMap.value = std::move(value);
    composerMap.width = w;
  }
  return composerMap.rows;
}

// The const counterpart for drawing: it uses the cache when it fits, but does not fill it, and
// returns its own copy.
std::vector<composerVisualRow> chatTUI::composerRowsForRender() const {
  const int w = input.TextWidth();
  std::string value = input.Value();
  if (!composerMap.rows.empty() && composerMap.width == w && composerMap.value == value) return composerMap.rows;
  return composerLayout(value, w);
}

int chatTUI::composerViewOffset() const {
  int want = composerScrollDetached ? composerScrollOffset : input.ScrollOffset();
  int rows = input.VisualRowCount();
  // The stored offset can outlast a shrinking text, so it is limited on each read. With 12 rows in
  // a height of 8 the largest offset is 4.
  return std::clamp(want, 0, std::max(0, rows - input.Height()));
}

bool chatTUI::scrollComposer(int delta) {
  const int h = input.Height();
  const int rows = input.VisualRowCount();
  // False means nothing moved, and handleMouse then gives the wheel step to the transcript.
  if (delta == 0 || hideComposer() || h <= 0 || rows - h <= 0) return false;
  const int cur = composerViewOffset();
  const int next = std::clamp(cur + delta, 0, rows - h);
  if (next == cur) return false;
  composerScrollOffset = next;
  // Scrolling back to the text area's own offset ends the detached state, so the view follows the
  // cursor again.
  composerScrollDetached = next != input.ScrollOffset();
  return true;
}

std::optional<std::pair<int, int>> chatTUI::composerOrigin() const {
  if (hideComposer()) return std::nullopt;
  if (!input.CursorPosition()) return std::nullopt;
  return std::make_pair(kComposerPad + kPromptWidth, composerTop());
}

bool chatTUI::mouseOverComposer(int x, int y) const {
  if (hideComposer()) return false;
  if (x < 0 || x >= std::max(10, width)) return false;
  auto o = composerOrigin();
  if (!o) return false;
  // Takes in one row above and one below the text, so the wheel also works on the edges of the
  // box.
  return y >= o->second - 1 && y <= o->second + input.Height();
}

std::optional<std::pair<int, int>> chatTUI::composerCursor() const {
  auto pos = input.CursorPosition();
  if (!pos) return std::nullopt;
  if (composerScrollDetached) {
    // The text area's row is relative to its own scroll offset. Row 7 at offset 4 is visual row
    // 11; with the view at offset 1 that would be row 10, outside a height of 8, so no cursor is
    // shown.
    int row = pos->second + input.ScrollOffset() - composerViewOffset();
    if (row < 0 || row >= input.Height()) return std::nullopt;
    pos->second = row;
  }
  return pos;
}

std::optional<composerCaret> chatTUI::composerCaretAt(int x, int y, bool clamp) {
  auto o = composerOrigin();
  if (!o) return std::nullopt;
  int r = y - o->second;
  const int h = input.Height();
  // A press must hit a text row. A drag passes clamp as true, so a pointer that leaves the box
  // selects towards its first or last visible row.
  if (!clamp && (r < 0 || r >= h)) return std::nullopt;
  r = std::clamp(r, 0, h - 1);
  const auto& rows = composerRows();
  if (rows.empty()) return std::nullopt;
  int v = std::clamp(r + composerViewOffset(), 0, static_cast<int>(rows.size()) - 1);
  return rows[static_cast<size_t>(v)].caretAt(x - o->first);
}

void chatTUI::setComposerCursor(int offset) {
  // The offset counts code points. The cursor is sent to the start and stepped down by visual
  // rows, since the wanted place is known as a row and a column. The second follow call picks up
  // the scroll offset these moves leave behind.
  followComposerCursor();
  const auto& rows = composerRows();
  composerCaret c = composerCaretForOffset(rows, offset);
  input.MoveToBegin();
  for (int i = 0; i < c.visualRow; ++i) input.CursorDown();
  input.SetCursorColumn(c.lineCol);
  input.SetPreferredColumn(0);
  followComposerCursor();
}

bool chatTUI::validComposerSelection() const {
  // Comparing the saved text means an edit by any route disables the selection, without that code
  // having to clear it.
  return composerSel.active && composerSel.value == input.Value();
}

std::string chatTUI::selectedComposerText() const {
  if (!validComposerSelection() || composerSel.empty()) return "";
  auto [lo, hi] = composerSel.ordered();
  std::u32string cps = toCodePoints(composerSel.value);
  if (lo < 0 || hi > static_cast<int>(cps.size())) return "";
  std::string out;
  // The selection counts code points while substr counts bytes: in "é1" offset 1 is byte 2.
  const size_t b = byteOffsetOf(composerSel.value, lo);
  const size_t e = byteOffsetOf(composerSel.value, hi);
  out = composerSel.value.substr(b, e - b);
  return out;
}

bool chatTUI::deleteComposerSelection() {
  if (!validComposerSelection() || composerSel.empty()) {
    composerSel.clear();
    return false;
  }
  auto [lo, hi] = composerSel.ordered();
  // The text is copied before clear() empties the selection. True is returned only when something
  // was removed, and the cursor then goes to where the removed part began.
  std::string value = composerSel.value;
  const int n = static_cast<int>(toCodePoints(value).size());
  composerSel.clear();
  if (lo < 0 || hi > n) return false;
  const size_t b = byteOffsetOf(value, lo);
  const size_t e = byteOffsetOf(value, hi);
  input.SetValue(value.substr(0, b) + value.substr(e));
  setComposerCursor(lo);
  return true;
}

std::string chatTUI::renderDetachedComposerInput() const {
  // The text area scrolls to keep its cursor in view, so a copy has its cursor placed on the last
  // row of the wanted window. For offset 1 and height 8 that is row 8, which shows rows 1 to 8.
  // The real cursor stays where it is.
  tui::TextArea scratch = input;
  const int h = input.Height();
  scratch.SetDynamicHeight(false);
  scratch.SetHeight(h);
  scratch.MoveToBegin();
  const int rows = scratch.VisualRowCount();
  int down = std::max(0, std::min(rows - 1, composerViewOffset() + h - 1));
  for (int i = 0; i < down; ++i) scratch.CursorDown();
  return scratch.View();
}

std::string chatTUI::renderComposerInput() const {
  std::string base = composerScrollDetached ? renderDetachedComposerInput() : input.View();
  const int top = composerScrollDetached ? composerViewOffset() : input.ScrollOffset();
  std::vector<std::string> lines = Split(base, "\n");
  if (validComposerSelection() && !composerSel.empty()) {
    auto [lo, hi] = composerSel.ordered();
    std::vector<composerVisualRow> rows = composerRowsForRender();
    for (size_t m = 0; m < lines.size(); ++m) {
      const int r = top + static_cast<int>(m);
      if (r >= static_cast<int>(rows.size())) break;
      composerSpan s = composerRowSelectionSpan(rows[static_cast<size_t>(r)], lo, hi);
      if (!s.present) continue;
      // Spans are counted from the start of the text, so the prompt's columns are added. The
      // padding is put in afterwards and must not be counted here.
      lines[m] = reverseCells(lines[m], s.first + kPromptWidth, s.end + kPromptWidth);
    }
  }
  for (std::string& line : lines) line.insert(0, std::string(kComposerPad, ' '));
  return Join(lines, "\n");
}

void chatTUI::followComposerCursor() {
  composerScrollDetached = false;
  composerScrollOffset = input.ScrollOffset();
}

// ---- the loop

tui::Cmd chatTUI::updateStep(const tui::Msg& msg) {
  if (diagnostics) diagnostics->NoteBooted();
  // Dropped on every message, because any of them may change what the status shows.
  statusCache_.reset();
  if (const auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    if (!firstFrameSeen) {
      firstFrameSeen = true;
      if (diagnostics) diagnostics->Milestone("first_frame");
    }
    std::optional<resizeAnchor> anchor;
    if (ws->width != width) {
      // Has to be captured while the old width and the old drawings are still in place; it is
      // applied after the blocks have been drawn again.
      anchor = captureResizeAnchor();
      // Lines of the old width: the selection no longer names them.
      sel = selection{};
      autoScroll = 0;
    }
    width = ws->width;
    height = ws->height;
    input.SetWidth(std::max(10, width) - kComposerPad);
    followComposerCursor();
    syncInputHeightLimit();
    // Blocks drawn for another width are drawn again.
    for (size_t i = 0; i < transcript.size() && i < transcriptSources.size(); ++i) {
      if (static_cast<int>(i) == answerIdx) {
        answerDirty = true;  // drawn from `pending` at the end of the step
      } else if (transcriptSources[i].kind != transcriptSourcePlain) {
        transcript[i] = renderTranscriptSource(transcriptSources[i]);
      }
    }
    // The first size message starts the chat, because the earlier conversation cannot be laid out
    // before a width is known.
    if (!started) {
      started = true;
      // The banner and the conversation the session already holds, drawn
      // for this width (after the loop above, which would draw it again).
      if (!replayCommitted) {
        commitReplayBundle(ctrl ? ctrl->HistoryRecords() : std::vector<std::shared_ptr<const provider::Message>>{}, "");
      }
      if (!missing.empty()) notice(missing);
      for (const std::string& line : Split(recovered, "\n")) {
        if (!line.empty()) notice(line);
      }
    }
    if (anchor) applyResizeAnchor(*anchor);
    return maybeReenableMouse();
  }
  if (std::any_cast<tui::FocusMsg>(&msg)) return maybeReenableMouse();
  if (std::any_cast<mouseReenableMsg>(&msg)) {
    mouseReenableTimerArmed = false;
    return mouseReenablePending ? maybeReenableMouse() : tui::Cmd();
  }
  if (const auto* sw = std::any_cast<modelSwitchMsg>(&msg)) return tui::Batch(handleModelSwitch(*sw));
  if (const auto* t = std::any_cast<connectionCredentialTestedMsg>(&msg)) {
    handleConnectionCredentialTested(*t);
    return tui::Cmd();
  }
  if (const auto* s = std::any_cast<connectionCredentialSavedMsg>(&msg)) return handleConnectionCredentialSaved(*s);
  if (const auto* m = std::any_cast<turnModelSettingsMsg>(&msg)) return handleTurnModelSettings(*m);
  if (std::any_cast<reloadRetryMsg>(&msg)) return drainQueuedRuntimeReload();
  // An empty optional means the message was not theirs and the search goes on. An optional holding
  // an empty command means it was handled.
  if (std::optional<tui::Cmd> c = mainScreenMsg(msg)) return *c;
  if (std::optional<tui::Cmd> c = partsMsg(msg)) return *c;
  if (std::optional<tui::Cmd> c = mcpManagerMsg(msg)) return *c;
  if (const auto* p = std::any_cast<tui::PasteMsg>(&msg)) {
    // A paste under an approval banner is typing: it goes to the composer
    // after a key held before it, and answers nothing.
    if (pendingApproval) typeApprovalKeys(approvalKeys.Release(true));
    return applyComposerPasteCount(p->text, true, 1);
  }
  if (const auto* k = std::any_cast<tui::KeyMsg>(&msg)) return handleKey(*k);
  if (const auto* m = std::any_cast<tui::MouseMsg>(&msg)) return handleMouse(*m);
  if (std::any_cast<autoScrollMsg>(&msg)) return autoScrollStep();
  if (const auto* a = std::any_cast<extensionActionMsg>(&msg)) return applyExtensionAction(*a);
  if (const auto* m = std::any_cast<mcpPromptResolvedMsg>(&msg)) return applyMCPPrompt(*m);
  if (const auto* d = std::any_cast<summarizeDoneMsg>(&msg)) {
    if (d->err) notice("summarize: " + termtext::sanitizeExternalDisplayText(d->err.Message()));
    return tui::Cmd();
  }
  if (const auto* c = std::any_cast<clipboardTextPasteMsg>(&msg)) return handleClipboardTextPaste(*c);
  if (const auto* c = std::any_cast<clipboardImageMsg>(&msg)) return handleClipboardImage(*c);
  if (const auto* c = std::any_cast<clipboardCopyMsg>(&msg)) {
    const i18n::Messages& t = i18n::Current();
    // A newer copy was made meanwhile: its report is the one to show.
    if (c->statusHint && c->seq != copyNoticeSeq) return tui::Cmd();
    std::string report = c->statusHint ? t.MouseCopiedHint : t.SlashCopyDone;
    std::vector<tui::Cmd> cmds;
    // On this path the text is also sent through the terminal's own clipboard command, either as
    // the chosen route or because the first copy failed.
    if (c->osc52 || c->err) {
      report = c->err ? t.ClipboardCopyFallbackHint : t.ClipboardCopyOSC52Hint;
      cmds.push_back(tui::SetClipboard(c->text));
    }
    // Copies reported in the status line expire after 1.5 seconds by sequence number, as hints do;
    // the others leave a lasting notice in the transcript.
    if (c->statusHint) {
      copyNoticeText = report;
      const uint64_t seq = c->seq;
      cmds.push_back(
          tui::Tick(std::chrono::milliseconds(1500), [seq](WallTime) { return tui::Msg(copyNoticeExpireMsg{seq}); }));
    } else {
      notice(report);
    }
    return tui::Batch(std::move(cmds));
  }
  if (const auto* x = std::any_cast<copyNoticeExpireMsg>(&msg)) {
    if (x->seq == copyNoticeSeq) copyNoticeText.clear();
    return tui::Cmd();
  }
  if (std::any_cast<themeSweepTickMsg>(&msg)) return advanceThemeSweep();
  if (const auto* w = std::any_cast<approvalKeyWindowMsg>(&msg)) return approvalKeyWindowEnded(w->seq);
  if (const auto* h = std::any_cast<statusHintClearMsg>(&msg)) {
    if (h->seq == hintSeq_) statusHint.clear();
    return tui::Cmd();
  }
  return tui::Cmd();
}

tui::Cmd chatTUI::handleKey(const tui::KeyMsg& key) {
  // A key the approval banner held answers before this later key is read,
  // once the later key came after its typing window.
  settleApprovalKey(keyReadAt(key));
  const std::string& k = key.key;
  const bool copy_key = k == "ctrl+c" || k == "super+c" || k == "meta+c" || k == "ctrl+insert";
  if (sel.active) {
    // A key ends the transcript selection; a copy key copies it first.
    if (copy_key && !sel.empty()) return copyTranscriptSelection(true);
    // Unless it copied, the key is not used up here: it ends the selection and then does its
    // normal work.
    sel = selection{};
    autoScroll = 0;
  }
  if (validComposerSelection() && !composerSel.empty()) {
    auto [lo, hi] = composerSel.ordered();
    if (copy_key) return copySelectionWithNotice();
    if (k == "ctrl+v") {
      // The selection stays; the pasted reference or text replaces it.
    } else if (k == "left" || k == "right") {
      composerSel.clear();
      // Left goes to the start of the selection and Right to its end, whichever way it was
      // dragged.
      setComposerCursor(k == "left" ? lo : hi);
      return tui::Cmd();
    } else if (composerSelectionDeletes(key, input.Keys())) {
      deleteComposerSelection();
      growInputToFit();
      updateCompletion();
      return tui::Cmd();
    } else if (composerSelectionReplaces(key, input.Keys())) {
      // There is no return here: the selected text is removed first and the same key then goes on
      // to type into the gap.
      deleteComposerSelection();
    } else {
      composerSel.clear();
    }
  }
  if (k == "pgup" || k == "pgdown" || k == "ctrl+home" || k == "ctrl+end") {
    // The scroll value counts rows up from the newest end, so 0 is the bottom and paging up adds
    // to it.
    if (k == "pgup") transcriptScroll_ += std::max(1, transcriptHeight());
    if (k == "pgdown") transcriptScroll_ = std::max(0, transcriptScroll_ - std::max(1, transcriptHeight()));
    return tui::Cmd();
  }
  if (k == "ctrl+z") return suspendWithMouseReset();
  if (setup) return handleConnectionSetupKey(key);
  {
    tui::Cmd cmd;
    if (dialogKey(key, &cmd)) return cmd;
  }
  if (completion.active && !completion.items.empty()) {
    const int n = static_cast<int>(completion.items.size());
    if (k == "up" || k == "ctrl+p") {
      // Adding n keeps the remainder from going negative: with 3 items, up from item 0 gives 2.
      completion.sel = (completion.sel - 1 + n) % n;
      return tui::Cmd();
    }
    if (k == "down" || k == "ctrl+n") {
      completion.sel = (completion.sel + 1) % n;
      return tui::Cmd();
    }
    if (k == "tab") {
      acceptCompletion();
      return tui::Cmd();
    }
    if (k == "enter") {
      // Enter normally fills in the selected item. When one of these checks says the text already
      // stands as it is, the menu closes and Enter goes on to the later handlers.
      if (!(completionExactLabel() || completionBareOverlayCommand() || completionSelectedInsertPresent())) {
        acceptCompletion();
        return tui::Cmd();
      }
      closeCompletion();
      clearArgCache();
    }
    if (k == "esc") {
      closeCompletion();
      clearArgCache();
      // In state 1 Esc is not used up by closing the menu and goes on to the handlers below.
      if (state != 1) return tui::Cmd();
    }
  }
  // Any key that gets this far brings a detached view back to the cursor; copy keys are left out
  // so that copying does not move what is being read.
  if (!copy_key) followComposerCursor();
  // Global keys, only while no overlay is open and the composer has the
  // keyboard.
  if (!hideComposer() && !(chooser && chooser->typing) && !(elicit && elicit->typing)) {
    if (handleModeShortcut(k)) return tui::Cmd();
    // (A compaction on the working line takes Esc before the rewind.)
    if (k == "esc" && !maintenance && doubleEscOpensRewind()) return tui::Cmd();
  }
  if (std::optional<tui::Cmd> c = partsKey(key)) return *c;
  if (std::optional<tui::Cmd> c = mainScreenKey(key)) return *c;
  if (k == "ctrl+v") {
    if (state == 1) return tui::Cmd();
    return beginClipboardImagePaste();
  }
  if (k == "shift+insert") return pasteClipboardTextGuarded(Error(), terminalPasteSeq, 0);
  return composerKey(key);
}

tui::Cmd chatTUI::composerKey(const tui::KeyMsg& key) {
  tui::Cmd cmd = input.Update(key);
  growInputToFit();
  // Runs after the text area has taken the key, so completion works on the new text.
  updateCompletion();
  return cmd;
}

tui::Cmd chatTUI::handleMouse(const tui::MouseMsg& m) {
  using tui::MouseAction;
  using tui::MouseButton;
  if (m.button == MouseButton::kWheelUp || m.button == MouseButton::kWheelDown) {
    const int step = m.button == MouseButton::kWheelUp ? -kWheelStep : kWheelStep;
    // The composer gets the wheel first. At its first or last row scrollComposer returns false,
    // and the same step moves the transcript.
    if (mouseOverComposer(m.x, m.y) && scrollComposer(step)) return tui::Cmd();
    transcriptScroll_ = std::max(0, transcriptScroll_ - step);
    return tui::Cmd();
  }
  if (m.action == MouseAction::kPress && m.button == MouseButton::kLeft) {
    if (auto c = composerCaretAt(m.x, m.y, false)) {
      sel = selection{};
      autoScroll = 0;
      setComposerCursor(c->offset);
      // Anchor and head start at the same offset, so a plain click is an empty selection until a
      // drag moves the head. The text is saved with it for the validity check.
      composerSel = composerSelection{true, c->offset, c->offset, input.Value()};
      return tui::Cmd();
    }
    composerSel.clear();
    if (std::optional<tui::Cmd> c = transcriptMouse(m)) return *c;
    return tui::Cmd();
  }
  if (m.action == MouseAction::kMotion && validComposerSelection()) {
    if (auto c = composerCaretAt(m.x, m.y, true)) composerSel.head = c->offset;
    return tui::Cmd();
  }
  if (m.action == MouseAction::kRelease && validComposerSelection()) {
    // The head is read before setComposerCursor, which reattaches the view and would change the
    // row under the pointer.
    if (auto c = composerCaretAt(m.x, m.y, true)) composerSel.head = c->offset;
    const int head = composerSel.head;
    composerSelection keep = composerSel;
    setComposerCursor(head);
    composerSel = keep;
    if (composerSel.empty()) {
      composerSel.clear();
      return tui::Cmd();
    }
    return copySelectionWithNotice();
  }
  if (m.action != MouseAction::kPress) {
    if (std::optional<tui::Cmd> c = transcriptMouse(m)) return *c;
  }
  if (m.action == MouseAction::kPress && m.button == MouseButton::kRight) {
    // A right click copies an existing selection, the composer's before the transcript's, and
    // pastes only when there is none.
    if (validComposerSelection() && !composerSel.empty()) return copySelectionWithNotice();
    if (sel.active && !sel.empty()) return copyTranscriptSelection(true);
    if (!hideComposer()) return pasteClipboardTextGuarded(Error(), terminalPasteSeq, 0);
    return tui::Cmd();
  }
  if (m.action == MouseAction::kPress && m.button == MouseButton::kMiddle) {
    if (!hideComposer()) return pasteMiddleClick();
  }
  return tui::Cmd();
}

tui::Frame chatTUI::View() const {
  // The kept indicator survives only if the flag is up when a frame starts. The flag is lowered
  // each time, so it has to be raised again for the next frame.
  if (!queueIndicatorKeep_) queueIndicatorKept_.reset();
  queueIndicatorKeep_ = false;
  const queueIndicatorFrame frame(*this, true);
  // While a sweep runs it owns the whole screen, and no composer or cursor is drawn.
  if (sweep) {
    tui::Frame f;
    f.content = sweep->render();
    f.alt_screen = !nativeScrollback;
    f.mouse = nativeScrollback || mouseCaptureOff ? tui::MouseMode::kNone : tui::MouseMode::kCellMotion;
    return f;
  }
  const int w = std::max(10, width);
  // In native mode the transcript is in the terminal's scrollback.
  std::string out = nativeScrollback   ? std::string()
                    : mcp || skillPick ? renderMainManager(transcriptHeight())
                                       : renderTranscriptView();
  std::string rule;
  for (int i = 0; i < w; ++i) rule += "\xe2\x94\x80";
  // The composer's box: its edges in the accent colour, green while the
  // text is a shell command ("!").
  rule = shellMode ? themeStyle("#16a34a", 71).Render(rule) : accent(rule);
  // From here the order is rule, overlays, queue, composer. composerTop counts the same rows, so a
  // new line above the composer has to be added there too.
  out += rule + "\n";
  std::string overlays = renderOverlays();
  if (!overlays.empty()) out += overlays + "\n";
  if (std::string queued = renderQueueIndicator(); !queued.empty()) out += queued + "\n";
  if (!hideComposer()) {
    if (input.Value().empty() && !inputPlaceholder.empty()) {
      out += std::string(kComposerPad, ' ') + "\xe2\x80\xba " + dim(inputPlaceholder) + "\n";
    } else {
      out += renderComposerInput() + "\n";
    }
  }
  out += rule + "\n";
  std::string comp = renderCompletion();
  if (!comp.empty()) out += comp + "\n";
  if (std::string working = workingLine(); !working.empty()) out += working + "\n";
  out += renderFooter();
  tui::Frame f;
  f.content = std::move(out);
  f.alt_screen = !nativeScrollback;
  f.mouse = nativeScrollback || mouseCaptureOff ? tui::MouseMode::kNone : tui::MouseMode::kCellMotion;
  if (!hideComposer()) {
    // Only the padding is added to the column, because the text area's cursor column already
    // includes the prompt.
    if (auto c = composerCursor()) f.cursor = tui::FrameCursor{kComposerPad + c->first, composerTop() + c->second};
  }
  return f;
}

tui::Cmd chatTUI::submitComposer() {
  std::string text = input.Value();
  // Text made only of white space is not submitted and stays in the composer.
  if (TrimSpace(text).empty()) return tui::Cmd();
  // While a runtime switch is outstanding Enter does nothing.
  if (modelSwitchPending && state == stateIdle) return tui::Cmd();
  if (std::string_view t = TrimSpace(text); !t.empty() && t.front() == '/') {
    // The queue's own commands are not kept in the history.
    const std::string_view word = t.substr(0, t.find(' '));
    if (state == stateIdle && word != "/queue" && word != "/steer") rememberSubmittedInput(t);
    // A slash text that no command claims falls through and is sent as an ordinary prompt.
    if (auto handled = runSlashCommand(t)) return *handled;
  }
  return submitPrompt();
}

}  // namespace tw::cli::chat

namespace tw::cli::chat {

void chatTUI::ingestTurnDone() {
  // Only blocks whose labels are listed in pendingPastes are dropped; a block pasted for a later
  // message keeps its content.
  std::erase_if(pastedBlocks, [&](const pastedBlock& b) {
    return std::find(pendingPastes.begin(), pendingPastes.end(), b.label) != pendingPastes.end();
  });
  pendingPastes.clear();
}

void chatTUI::unsendPending(std::string_view prompt) {
  input.SetValue(prompt);
  // Only the list of labels is emptied. The blocks themselves stay in pastedBlocks, so labels in
  // the restored prompt still have their content, and a later ingestTurnDone does not remove them
  // on account of this prompt.
  pendingPastes.clear();
  updateCompletion();
}

}  // namespace tw::cli::chat
