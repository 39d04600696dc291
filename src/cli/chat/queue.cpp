// The chat's view of the session inbox: follow-ups and steering typed while
// a turn runs, the /queue and /steer commands, the indicator above the
// composer and the keys that walk, edit, reorder, delete and retry items.
// The chat never keeps items itself: every operation reads a fresh snapshot.

#include <cstdlib>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "control/chat_turns.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Lets the user view and change the session inbox through slash commands, or through keys while a
// turn runs. The items live behind turnCtl; the chat holds only the state of a walk through them:
// queueEditCursor, which is -1 outside a walk, the selected id, the saved draft and the delete
// confirmation. Commands look up an item in a new snapshot and then act on it by id, while drawing
// can share one snapshot within a frame. A sent or updated text ends the walk and clears the
// composer, while a failed one leaves both as they were.
constexpr size_t kListRows = 20;
constexpr size_t kIndicatorRows = 3;
// Both limits count code points. A preview of 50 is shown whole, and one of 51 is shown as 47 and
// the ellipsis.
constexpr size_t kPreviewMax = 50;
constexpr size_t kPreviewCut = 47;

// The short form can be typed back, since resolveQueueRef accepts the start of an id. An id of
// fewer than 8 characters is returned whole.
std::string short8(std::string_view id) {
  return std::string(id.substr(0, 8));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Quotes have no special meaning here, and a run of blanks separates words just as one blank does.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isBlank(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// A leading decimal number, optionally signed; nullopt without digits.
std::optional<long long> leadingNumber(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  // At most 18 digits are read from here on, which keeps the value within the range of long long.
  const size_t start = i;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9' && i - start < 18) ++i;
  if (i == start) return std::nullopt;
  return std::strtoll(std::string(w.substr(0, i)).c_str(), nullptr, 10);
}

// The preview cut to 47 characters and "…" when longer than 50.
std::string previewText(std::string_view preview) {
  if (preview.empty()) return "(empty)";
  std::u32string cps = toCodePoints(preview);
  if (cps.size() <= kPreviewMax) return std::string(preview);
  // The cut is turned from code points into a byte offset, so a character of several bytes is
  // never split.
  return std::string(preview.substr(0, byteOffsetOf(preview, static_cast<int>(kPreviewCut)))) + "\xe2\x80\xa6";
}

// The closing sequence resets just the foreground colour, so other attributes around the text stay
// in force.
std::string styled(std::string_view text, int color) {
  if (!termtext::ColorAllowed(colorProfile())) return std::string(text);
  return "\x1b[38;5;" + std::to_string(color) + "m" + std::string(text) + "\x1b[39m";
}

}  // namespace

// While queueIndicatorScope_ is above zero, the first call reads a snapshot and later calls reuse
// it; outside a scope each call reads a new one. The reference points into inboxFrameCache_, so it
// must not be used after the cache is refilled or reset. Without turnCtl, or when the snapshot
// fails, the result is an empty list that is not paused.
const std::pair<std::vector<inboxPreview>, bool>& chatTUI::inboxForFrame() const {
  if (queueIndicatorScope_ > 0 && inboxFrameCache_) return *inboxFrameCache_;
  std::pair<std::vector<inboxPreview>, bool> got{{}, false};
  if (turnCtl) {
    if (Result<control::ChatInboxSnapshot> snap = turnCtl->InboxSnapshot(); snap.ok()) {
      int pos = 0;
      for (const control::ChatInboxItem& it : snap->items) {
        got.first.push_back(inboxPreview{it.id, it.preview, it.state, it.intent, ++pos});
      }
      got.second = snap->paused;
    }
  }
  inboxFrameCache_ = std::move(got);
  return *inboxFrameCache_;
}

// Positions count from 1. A missing turnCtl and a failed snapshot both look like an empty inbox to
// the caller.
std::vector<inboxPreview> chatTUI::inboxPreviews() const {
  // Commands act on the inbox as it is now, never on a frame's copy.
  std::vector<inboxPreview> out;
  if (!turnCtl) return out;
  Result<control::ChatInboxSnapshot> snap = turnCtl->InboxSnapshot();
  if (!snap.ok()) return out;
  int pos = 0;
  for (const control::ChatInboxItem& it : snap->items) {
    out.push_back(inboxPreview{it.id, it.preview, it.state, it.intent, ++pos});
  }
  return out;
}

// Returns nullopt when the text is neither /queue nor /steer, which tells the caller to treat it
// as ordinary input. Otherwise the command has been run and the string is the reply to show.
std::optional<std::string> chatTUI::handleQueueSlash(std::string_view text) {
  std::vector<std::string> words = splitWords(text);
  if (words.empty()) return std::nullopt;
  const std::string first = ToLowerASCII(words.front());
  if (first == "/queue") return runQueueCommand(std::vector<std::string>(words.begin() + 1, words.end()));
  if (first != "/steer") return std::nullopt;
  std::string_view rest = TrimSpace(text);
  // The guidance is cut out of the original text and not joined from the words, so its inner
  // spacing and line breaks are kept.
  rest = TrimSpace(rest.substr(std::min(rest.size(), words.front().size())));
  if (rest.empty()) return std::string("usage: /steer <guidance>");
  const std::string guidance = expandPastedBlocks(rest);
  if (!turnCtl) return std::string("steer: inbox is closed");
  Result<control::ChatInboxReceipt> r = turnCtl->TryEnqueueAndSteer(guidance, guidance);
  if (!r.ok()) return "steer: " + r.error().Message();
  // An accepted call need not have steered the turn: the disposition tells whether the guidance
  // was taken or became a follow-up.
  if (r->disposition == "steer_accepted") return "steer accepted #" + r->id;
  if (r->disposition == "queued_followup") return "steer rejected \xe2\x80\x94 queued as follow-up #" + r->id;
  return "queued #" + r->id + " (" + r->disposition + ")";
}

// An index within the list wins over an id. With 3 items, "2" gives the id of the second, while
// "7" is out of range and is tried as the start of an id. Of several ids that match, the first in
// inbox order is taken.
Result<std::string> chatTUI::resolveQueueRef(const std::vector<std::string>& words) const {
  if (words.empty()) return Error::New("missing item ref (index or id)");
  const std::vector<inboxPreview> items = inboxPreviews();
  const std::string& w = words.front();
  if (std::optional<long long> n = leadingNumber(w); n && *n >= 1 && *n <= static_cast<long long>(items.size())) {
    return items[static_cast<size_t>(*n - 1)].ID;
  }
  for (const inboxPreview& it : items) {
    if (HasPrefix(it.ID, w)) return it.ID;
  }
  return Errorf("unknown inbox item %q", w);
}

std::string chatTUI::renderQueueList() const {
  if (!turnCtl) return "inbox empty";
  Result<control::ChatInboxSnapshot> snap = turnCtl->InboxSnapshot();
  if (!snap.ok() || snap->items.empty()) {
    return std::string("inbox empty") + (snap.ok() && snap->paused ? " (paused)" : "");
  }
  std::string head = Sprintf("inbox rev=%d items=%d", static_cast<unsigned long long>(snap->revision),
                             static_cast<unsigned long long>(snap->items.size()));
  if (snap->paused) head += " paused";
  if (snap->recovered) head += Sprintf(" recovered=%d", snap->recoveredN);
  std::vector<std::string> lines{head};
  // The printed number is i + 1, the index that the other /queue subcommands take. With 23 items,
  // 20 rows are followed by "and 3 more".
  for (size_t i = 0; i < snap->items.size() && i < kListRows; ++i) {
    const control::ChatInboxItem& it = snap->items[i];
    lines.push_back(Sprintf("  %d. [%s/%s] %s #%s", static_cast<unsigned long long>(i + 1), it.intent, it.state,
                            termtext::Visible(it.preview), short8(it.id)));
  }
  if (snap->items.size() > kListRows) {
    lines.push_back(Sprintf("  \xe2\x80\xa6 and %d more (use /queue show <n>)",
                            static_cast<unsigned long long>(snap->items.size() - kListRows)));
  }
  return Join(lines, "\n");
}

std::string chatTUI::runQueueCommand(const std::vector<std::string>& words) {
  const std::string sub = words.empty() ? std::string("list") : ToLowerASCII(words.front());
  const std::vector<std::string> rest =
      words.empty() ? std::vector<std::string>{} : std::vector<std::string>(words.begin() + 1, words.end());
  // Handled before the turnCtl check because renderQueueList deals with a missing one itself; the
  // subcommands below call turnCtl directly.
  if (sub == "list" || sub == "ls" || sub == "status") return renderQueueList();
  if (!turnCtl) return "queue: inbox is closed";
  // Shared path of the subcommands that act on one item: it resolves the first argument to an id,
  // runs op on it, and builds the reply. An Error that tests true means op failed.
  auto withRef = [&](std::string_view prefix, auto&& op, std::string_view success) -> std::string {
    Result<std::string> id = resolveQueueRef(rest);
    if (!id.ok()) return id.error().Message();
    if (Error err = op(*id)) return std::string(prefix) + err.Message();
    return std::string(success) + short8(*id);
  };
  if (sub == "show") {
    Result<std::string> id = resolveQueueRef(rest);
    if (!id.ok()) return id.error().Message();
    Result<std::string> text = turnCtl->ReadInboxItem(*id);
    if (!text.ok()) return "show: " + text.error().Message();
    return *text;
  }
  if (sub == "edit") {
    if (rest.size() < 2) return "usage: /queue edit <n|id> <text>";
    // The text is put together from words, so line breaks and runs of blanks in it become single
    // blanks.
    const std::string body = Join(std::vector<std::string>(rest.begin() + 1, rest.end()), " ");
    return withRef(
        "edit: ", [&](const std::string& id) { return turnCtl->UpdateInboxItem(id, body, body, body); }, "updated #");
  }
  if (sub == "delete" || sub == "del" || sub == "rm") {
    return withRef("delete: ", [&](const std::string& id) { return turnCtl->DeleteInboxItem(id); }, "deleted #");
  }
  if (sub == "move") {
    if (rest.size() < 2) return "usage: /queue move <n|id> <to-index>";
    char* end = nullptr;
    const long long to = std::strtoll(rest[1].c_str(), &end, 10);
    // The end pointer must reach the end of the word, so "3x" is refused and not read as 3.
    if (rest[1].empty() || end == nullptr || *end != '\0') return "move: bad index";
    // The user counts from 1 and MoveInboxItem from 0, so "/queue move 4 1" passes 0, the front of
    // the inbox.
    return withRef(
        "move: ", [&](const std::string& id) { return turnCtl->MoveInboxItem(id, static_cast<int>(to - 1)); },
        "moved #");
  }
  if (sub == "pause" || sub == "resume") {
    const bool pause = sub == "pause";
    if (Error err = turnCtl->SetInboxPaused(pause)) return sub + ": " + err.Message();
    return pause ? "inbox paused" : "inbox resumed";
  }
  if (sub == "retry") {
    return withRef("retry: ", [&](const std::string& id) { return turnCtl->RetryInboxItem(id); }, "retry queued #");
  }
  if (sub == "refresh") {
    return withRef(
        "refresh: ", [&](const std::string& id) { return turnCtl->RefreshInboxReferences(id); }, "refs refreshed #");
  }
  return "usage: /queue list|show|edit|delete|move|pause|resume|retry|refresh";
}

// Resets the whole walk state at once. The saved draft is lost with it, so a caller that wants to
// put it back must copy it first.
void chatTUI::leaveQueueWalk() {
  queueEditCursor = -1;
  queueEditDraft.clear();
  inboxSelectedID.clear();
  queueConfirmDelete = false;
}

tui::Cmd chatTUI::submitFollowup(std::string_view text) {
  const std::string expanded = expandPastedBlocks(text);
  const std::vector<inboxPreview> items = inboxPreviews();
  // During a walk the composer holds an existing item, so submitting updates that item and does
  // not add one. A cursor beyond the end of the present inbox falls through to queueing the text
  // as a new follow-up.
  if (queueEditCursor >= 0 && queueEditCursor < static_cast<int>(items.size())) {
    const std::string id = items[static_cast<size_t>(queueEditCursor)].ID;
    if (Error err =
            turnCtl ? turnCtl->UpdateInboxItem(id, expanded, expanded, expanded) : Error::New("inbox is closed")) {
      notice("queue update: " + termtext::Visible(err.Message()));
      // Returns before the cleanup below, so the text stays in the composer for another try.
      return tui::Cmd();
    }
    notice(Sprintf("queue [%d] updated", queueEditCursor + 1));
  } else {
    Result<std::string> id =
        turnCtl ? turnCtl->TryEnqueueFollowup(expanded, expanded) : Result<std::string>(Error::New("inbox is closed"));
    if (!id.ok()) {
      notice("queue: " + termtext::Visible(id.error().Message()));
      return tui::Cmd();
    }
    notice("durable follow-up queued #" + short8(*id) + " \xe2\x80\x94 will run when idle");
  }
  leaveQueueWalk();
  // Takes the text as typed, not the expanded form that was sent.
  clearQueuedPastes(text);
  resetComposerInput();
  return tui::Cmd();
}

tui::Cmd chatTUI::submitSteer() {
  const std::string text(TrimSpace(input.Value()));
  if (text.empty()) return tui::Cmd();
  // Slash commands come first, so ctrl+enter on "/queue list" runs the command and does not send
  // the line as guidance.
  if (std::optional<std::string> reply = handleQueueSlash(text)) {
    notice(*reply);
    clearQueuedPastes(text);
    resetComposerInput();
    return tui::Cmd();
  }
  const std::string expanded = expandPastedBlocks(text);
  Result<control::ChatInboxReceipt> r = turnCtl ? turnCtl->TryEnqueueAndSteer(expanded, expanded)
                                                : Result<control::ChatInboxReceipt>(Error::New("inbox is closed"));
  if (!r.ok()) {
    notice("steer: " + termtext::Visible(r.error().Message()));
    return tui::Cmd();
  }
  if (r->disposition == "steer_accepted") {
    notice("steer accepted #" + short8(r->id));
  } else if (r->disposition == "queued_followup") {
    notice("steer rejected \xe2\x80\x94 durable follow-up #" + short8(r->id));
  } else {
    notice("queued #" + short8(r->id));
  }
  leaveQueueWalk();
  clearQueuedPastes(text);
  resetComposerInput();
  return tui::Cmd();
}

// Returns false when the key is not the queue's: the inbox is empty, or down is pressed outside a
// walk. With 3 items, the first up saves the draft and goes to index 2, further ups stop at 0, and
// a down from 2 gives 3, which is past the end, so the draft returns and the walk is over.
bool chatTUI::navigateQueue(int delta) {
  const std::vector<inboxPreview> items = inboxPreviews();
  if (items.empty()) return false;
  int idx = 0;
  if (queueEditCursor < 0) {
    if (delta > 0) return false;
    queueEditDraft = input.Value();
    idx = static_cast<int>(items.size()) - 1;
  } else {
    idx = std::max(0, queueEditCursor + delta);
  }
  if (idx < static_cast<int>(items.size())) {
    queueEditCursor = idx;
    const inboxPreview& it = items[static_cast<size_t>(idx)];
    inboxSelectedID = it.ID;
    // turnCtl needs no check here, because inboxPreviews returns no items without it.
    Result<std::string> full = turnCtl->ReadInboxItem(it.ID);
    input.SetValue(full.ok() ? *full : it.Preview);
  } else {
    queueEditCursor = -1;
    inboxSelectedID.clear();
    input.SetValue(queueEditDraft);
  }
  growInputToFit();
  return true;
}

// The result tells whether the key was used, not whether the item moved: a failed move gives a
// notice and returns true. The cursor follows the item only after a move that succeeded.
bool chatTUI::handleQueueReorder(int delta) {
  if (queueEditCursor < 0 || inboxSelectedID.empty() || !turnCtl) return false;
  const int to = queueEditCursor + delta;
  if (to < 0) return false;
  if (Error err = turnCtl->MoveInboxItem(inboxSelectedID, to)) {
    notice("move: " + termtext::Visible(err.Message()));
    return true;
  }
  queueEditCursor = to;
  return true;
}

void chatTUI::toggleInboxPaused() {
  if (!turnCtl) return;
  Result<control::ChatInboxSnapshot> snap = turnCtl->InboxSnapshot();
  // Read from a new snapshot, so the toggle starts from the inbox's present state and not from the
  // last drawn one. A failed read counts as not paused.
  const bool paused = snap.ok() && snap->paused;
  (void)turnCtl->SetInboxPaused(!paused);
  notice(paused ? "inbox resumed" : "inbox paused");
}

// Returns nullopt for a key it leaves to the ordinary handling; an empty tui::Cmd means that the
// key was used and there is nothing to run. Outside stateRunning it takes no key.
std::optional<tui::Cmd> chatTUI::queueKey(const tui::KeyMsg& key) {
  if (state != stateRunning) return std::nullopt;
  const std::string& k = key.key;
  if (k == "ctrl+enter") return submitSteer();
  if (k == "up" || k == "down") {
    if (navigateQueue(k == "up" ? -1 : 1)) return tui::Cmd();
    return std::nullopt;
  }
  // The plain letters d and r act as commands only during a walk; at other times they fall through
  // and can be typed.
  const bool walking = queueEditCursor >= 0 && !inboxSelectedID.empty();
  if (walking && (k == "alt+up" || k == "meta+up" || k == "alt+down" || k == "meta+down")) {
    handleQueueReorder(HasSuffix(k, "up") ? -1 : 1);
    return tui::Cmd();
  }
  if (walking && k == "d") {
    if (!queueConfirmDelete) {
      queueConfirmDelete = true;
      notice("press d again to delete #" + short8(inboxSelectedID));
      return tui::Cmd();
    }
    const std::string id = inboxSelectedID;
    if (Error err = turnCtl->DeleteInboxItem(id)) {
      notice("delete: " + termtext::Visible(err.Message()));
    } else {
      notice("deleted #" + short8(id));
    }
    // Copied first because leaveQueueWalk clears it. The composer then shows what the user had
    // typed before the walk.
    const std::string draft = queueEditDraft;
    leaveQueueWalk();
    input.SetValue(draft);
    return tui::Cmd();
  }
  if (walking && k == "r") {
    if (Error err = turnCtl->RetryInboxItem(inboxSelectedID)) {
      notice("retry: " + termtext::Visible(err.Message()));
    } else {
      notice("retry queued #" + short8(inboxSelectedID));
    }
    return tui::Cmd();
  }
  // Space pauses or resumes only with an empty composer and a non-empty inbox; otherwise it is
  // typed. The snapshot is the last condition, so other keys do not read the inbox here.
  if (k == "space" && input.Value().empty() && !inboxPreviews().empty()) {
    toggleInboxPaused();
    return tui::Cmd();
  }
  queueConfirmDelete = false;
  // Outside a walk these must be empty: a selected id left behind would still mark its row in
  // drawQueueIndicator.
  if (queueEditCursor < 0) {
    queueEditDraft.clear();
    inboxSelectedID.clear();
  }
  return std::nullopt;
}

// Outside a scope the text is drawn anew on each call. Within one, the first call takes the kept
// text if there is one, or draws it, and later calls return that same string.
std::string chatTUI::renderQueueIndicator() const {
  if (queueIndicatorScope_ == 0) return drawQueueIndicator();
  if (!queueIndicatorCache_) queueIndicatorCache_ = queueIndicatorKept_ ? *queueIndicatorKept_ : drawQueueIndicator();
  return *queueIndicatorCache_;
}

std::string chatTUI::drawQueueIndicator() const {
  if (!turnCtl) return "";
  // The binding copies the pair, so items stays valid when the next line resets the cache that the
  // reference came from.
  const auto [items, paused] = inboxForFrame();
  if (queueIndicatorScope_ == 0) inboxFrameCache_.reset();
  if (items.empty()) return "";
  std::vector<std::string> lines;
  for (size_t i = 0; i < items.size() && i < kIndicatorRows; ++i) {
    const inboxPreview& it = items[i];
    const bool selected =
        static_cast<int>(i) == queueEditCursor || (!inboxSelectedID.empty() && it.ID == inboxSelectedID);
    std::string mark;
    // A state not named here gets no mark.
    if (it.State == "blocked") {
      mark = " !";
    } else if (it.State == "running" || it.State == "steer_accepted" || it.State == "steer_consumed") {
      mark = " \xe2\x80\xa6";
    } else if (it.State == "uncertain") {
      mark = " ?";
    }
    const std::string line =
        Sprintf("  %s [%d]%s %s", selected ? "\xe2\x96\xb8" : " ", static_cast<unsigned long long>(i + 1), mark,
                termtext::Visible(previewText(it.Preview)));
    lines.push_back(styled(line, selected ? 250 : 240));
  }
  // With 5 items, 3 rows are drawn and this line says +2 more.
  if (items.size() > kIndicatorRows) {
    lines.push_back(styled(Sprintf("  \xe2\x80\xa6 +%d more (/queue list)",
                                   static_cast<unsigned long long>(items.size() - kIndicatorRows)),
                           240));
  }
  // An empty inbox has returned above, so the hint appears only when there are items, which the
  // space key also requires in queueKey.
  if (paused) lines.push_back(styled("  \xe2\x8f\xb8 inbox paused (space to resume)", 240));
  return Join(lines, "\n");
}

}  // namespace tw::cli::chat
