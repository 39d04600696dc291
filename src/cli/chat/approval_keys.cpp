#include "cli/chat/approval_keys.h"

#include <chrono>

namespace tw::cli::chat {

namespace {
constexpr Duration kGuard = std::chrono::milliseconds(kApprovalGuardMillis);
constexpr Duration kWindow = std::chrono::milliseconds(kApprovalTypingWindowMillis);

// The keys that choose in the banner and so end the typing state: the arrow
// keys, not j and k, which are letters a word may hold.
bool arrowKey(std::string_view k) {
  return k == "up" || k == "down" || k == "ctrl+n" || k == "ctrl+p";
}
}  // namespace

bool approvalKeyGate::Printable(const tui::KeyMsg& key) {
  return !key.text.empty() && static_cast<unsigned char>(key.text[0]) >= 0x20 && key.text[0] != 0x7f;
}

void approvalKeyGate::Shown(MonoTime at) {
  if (!shown_) shown_ = at;
}

bool approvalKeyGate::Reading(MonoTime now) const {
  return shown_ && now - *shown_ >= kGuard;
}

std::optional<MonoTime> approvalKeyGate::HeldUntil() const {
  if (!held_) return std::nullopt;
  return held_at_ + kWindow;
}

std::optional<tui::KeyMsg> approvalKeyGate::Due(MonoTime now) {
  if (!held_ || now - held_at_ < kWindow) return std::nullopt;
  std::optional<tui::KeyMsg> k = std::move(held_);
  held_.reset();
  return k;
}

std::vector<tui::KeyMsg> approvalKeyGate::Release(bool typing) {
  std::vector<tui::KeyMsg> out;
  if (held_) {
    out.push_back(std::move(*held_));
    held_.reset();
    typed_ = true;
  }
  if (typing) typed_ = true;
  return out;
}

approvalKeyGate::outcome approvalKeyGate::Key(const tui::KeyMsg& key, MonoTime at, approvalShortcut role) {
  outcome o;
  // A key within the held one's window (Due has released it otherwise)
  // shows it was not pressed alone.
  o.typed = Release(false);
  if (Printable(key)) {
    const bool close = last_printable_ && at - *last_printable_ < kWindow;
    last_printable_ = at;
    // After typing only a denial is still a shortcut: an approving key has
    // to be the first the banner reads, and j, k and the other digits are
    // letters of the text.
    const bool live = typed_ ? role == approvalShortcut::kDenies : role != approvalShortcut::kNone;
    if (!Reading(at) || close || !live) {
      typed_ = true;
      o.typed.push_back(key);
      return o;
    }
    held_ = key;
    held_at_ = at;
    o.held = true;
    return o;
  }
  if (!Reading(at)) return o;
  if (arrowKey(key.key)) {
    // Choosing in the banner ends the typing: the next key starts afresh.
    typed_ = false;
    last_printable_.reset();
  } else if (typed_ && key.key == "enter") {
    return o;
  }
  o.answer = key;
  return o;
}

}  // namespace tw::cli::chat
