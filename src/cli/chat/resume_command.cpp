// "/resume N" and the completion of its numbers: the numbered list is the
// picker's (this project's sessions, then other projects'), so a number
// typed, completed or picked names the same session.

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "cli/chat/chat.h"
#include "cli/chat/resume_entry.h"
#include "control/chat_turns.h"
#include "i18n/messages.h"

namespace tw::cli::chat {

namespace {

// Turns "/resume N" into a choice from the numbered session list and offers the same numbers as
// completions. runResumeCommand checks N and hands applyResumePick a picker with that entry
// already selected, while resumeArgItems works from its own list in resumeArgEntries_. Both count
// from 1, so number N is the entry at N - 1.
std::string twoDigits(int64_t v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// 1..n from a decimal word; 0 for anything else.
size_t resumeIndex(std::string_view word, size_t n) {
  word = TrimSpace(word);
  // Nine digits reach at most 999999999, so the sum below cannot overflow even a 32-bit size_t.
  if (word.empty() || word.size() > 9) return 0;
  size_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v >= 1 && v <= n ? v : 0;
}

}  // namespace

std::string sessionSummary(const session::SessionInfo& s) {
  std::string text(TrimSpace(s.title));
  if (text.empty()) text = std::string(TrimSpace(s.preview));
  if (text.empty()) text = "(no user message yet)";
  return std::to_string(s.turns) + " turns \xc2\xb7 " + text;
}

std::string resumeEntryTime(const session::SessionInfo& s) {
  if (!s.updated_at.value) return "";
  Time local = Time::FromWallTime(*s.updated_at.value).In(Zone::Local());
  // Adding the zone offset makes the remainder below the local time of day instead of the UTC one.
  const int64_t secs = local.UnixSeconds() + local.OffsetSeconds();
  // The second modulo keeps times before 1970 in range: -3600 becomes 82800, which is 23:00.
  const int64_t day_secs = ((secs % 86400) + 86400) % 86400;
  CivilDate d = local.Date();
  return twoDigits(d.month) + "-" + twoDigits(d.day) + " " + twoDigits(day_secs / 3600) + ":" +
         twoDigits((day_secs / 60) % 60);
}

void chatTUI::runResumeCommand(std::string_view raw) {
  const std::vector<std::string> words = tokenizeArgs(raw);
  if (words.size() < 2) {
    openResumePicker();
    return;
  }
  const i18n::Messages& t = i18n::Current();
  std::optional<std::vector<resumeEntry>> listed = resumeEntriesOrNotice();
  if (!listed) return;
  std::vector<resumeEntry> entries = std::move(*listed);
  // Tested before the number, so during a turn even a bad number gets the busy notice.
  if (state == 1 || (ctrl && ctrl->Running())) {
    notice(t.ResumeBusy);
    return;
  }
  const size_t n = resumeIndex(words[1], entries.size());
  if (n == 0) {
    notice(fillFormat(t.ResumeBadIndexFmt, {std::to_string(entries.size())}));
    return;
  }
  // The switch itself is the picker's: active check, snapshot, commit,
  // replay.
  resumePicker p;
  p.entries = std::move(entries);
  p.sel = static_cast<int>(n - 1);
  resumePick = std::move(p);
  applyResumePick();
}

chatTUI::argItemsResult chatTUI::resumeArgItems(std::string_view text) {
  argItemsResult r;
  const size_t first = text.find_first_of(" \t");
  if (first == std::string_view::npos || text.substr(0, first) != "/resume") {
    resumeArgEntries_.reset();
    return r;
  }
  r.found = true;
  const size_t last = text.find_last_of(" \t");
  // Offset of the word being typed: in "/resume 1" the last blank is at 7, so start is 8.
  r.start = static_cast<int>(last + 1);
  // Only the first argument is completed. For "/resume 1 x" the text before the last blank already
  // holds two words, so no items are offered.
  if (tokenizeArgs(text.substr(0, last + 1)).size() != 1 || !ctrl) return r;
  // Loaded once and reused for each further keystroke; the reset above drops it when the line
  // stops being a /resume line.
  if (!resumeArgEntries_) resumeArgEntries_ = resumeSrc.entries ? resumeSrc.entries() : std::vector<resumeEntry>{};
  const std::string_view typed = text.substr(last + 1);
  for (size_t i = 0; i < resumeArgEntries_->size(); ++i) {
    const std::string num = std::to_string(i + 1);
    // Matches by leading digits: with 12 sessions, "1" offers 1, 10, 11 and 12, and an empty word
    // offers all.
    if (!HasPrefix(num, typed)) continue;
    const resumeEntry& e = (*resumeArgEntries_)[i];
    std::string hint = resumeEntryTime(e.session) + " \xc2\xb7 " + sessionSummary(e.session);
    if (!e.project.empty()) hint = "[" + e.project + "] " + hint;
    r.items.push_back(compItem{num, num, std::move(hint), false});
  }
  return r;
}

}  // namespace tw::cli::chat
