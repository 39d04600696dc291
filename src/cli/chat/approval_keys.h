#pragma once

// Which keys pressed while an approval banner waits answer it, and which are
// typing meant for the composer. A value with no clock of its own: every
// call carries the key's read time (tui::KeyMsg::at) or the time now, so a
// test gives the times it means.
//
// The rules, for one banner:
// - Nothing answers before the banner's first frame or within the guard
//   after it: a printable key then is typing (it was in flight, or typed
//   before the banner could be read); other keys do nothing.
// - A printable shortcut (y, a, n, j, k or a digit) answers only alone: it
//   waits for the typing window, and any key within the window after it, or
//   a printable key within the window before it (no arrow key between),
//   makes it typing.
// - Once typing has gone to the composer, Enter answers nothing and every
//   printable key but a lone denial is typing too (a letter that approves is
//   taken only as the first key the banner reads), until an arrow key
//   chooses in the banner again.
// - Other printable keys are typing; other keys answer at once.
// Nothing typed is dropped: every printable key the banner does not take
// comes back in order, for the composer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tui/msg.h"

namespace tw::cli::chat {

// Keys that arrive this soon after the approval banner's first frame were
// typed before it could be read: they answer nothing.
inline constexpr int64_t kApprovalGuardMillis = 400;
// A shortcut key is pressed alone when no other key comes this close to it.
inline constexpr int64_t kApprovalTypingWindowMillis = 400;

// What a printable key would do in the banner shown.
enum class approvalShortcut {
  kNone,      // nothing: typing
  kApproves,  // allows the call, now or once confirmed (y, a, 1, 2)
  kDenies,    // denies it (n, the deny number)
  kOther,     // moves the selection or does nothing (j, k, another digit)
};

class approvalKeyGate {
 public:
  // What a key comes to: first the keys for the composer, in order, then at
  // most one key the banner acts on now. `held`: the key waits for the
  // typing window (HeldUntil says until when).
  struct outcome {
    std::vector<tui::KeyMsg> typed;
    std::optional<tui::KeyMsg> answer;
    bool held = false;
  };

  // The banner's first frame at `at`; later calls keep the first.
  void Shown(MonoTime at);
  // Whether keys read at `now` can answer (the guard has passed).
  bool Reading(MonoTime now) const;
  // A key read at `at` while the banner waits, after Due for the same time;
  // `role` is what it would do as a shortcut (printable keys only).
  outcome Key(const tui::KeyMsg& key, MonoTime at, approvalShortcut role);
  // The held key, once its typing window has passed by `now`: an answer.
  std::optional<tui::KeyMsg> Due(MonoTime now);
  // When the held key's window ends; nullopt when none is held.
  std::optional<MonoTime> HeldUntil() const;
  // A paste or the banner's end: the held key (if any) is typing. A paste
  // counts as typing itself (pass typing = true).
  std::vector<tui::KeyMsg> Release(bool typing);
  // Whether typing has gone to the composer since the banner appeared or the
  // last arrow key: Enter and the shortcuts are off.
  bool Typed() const { return typed_; }

  // The keys that type text.
  static bool Printable(const tui::KeyMsg& key);

 private:
  std::optional<MonoTime> shown_;
  std::optional<MonoTime> last_printable_;
  std::optional<tui::KeyMsg> held_;
  MonoTime held_at_{};
  bool typed_ = false;
};

}  // namespace tw::cli::chat
