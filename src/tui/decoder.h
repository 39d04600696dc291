#pragma once

// Decoder: the bytes a terminal sends, turned into messages (KeyMsg,
// MouseMsg, PasteMsg, FocusMsg, ModeReportMsg, OscReplyMsg).
//
// Reads may be cut anywhere: an incomplete sequence, UTF-8 character or paste
// waits for the next Feed. A lone ESC is a key only once 50 ms have passed
// without a following byte (Expire with the caller's clock). Invalid UTF-8
// bytes become U+FFFD. A bracketed paste is one PasteMsg, found in time
// linear in its length. With SetBurstPaste, so are lines of plain text that
// come without brackets (a terminal that does not bracket pastes): plain
// text of two characters or more is held, the reads that follow joining
// it, until other input (a key of another kind, a mouse event, a bracketed
// paste) or Release ends it; it is then one PasteMsg when it has a line
// break with text after it (two such, or one in 16 bytes or more), else its
// keys. One character alone (a keystroke) goes at once. The terminal's
// answers to the program's questions go at once too, and a run of text goes
// on across them. A paste's line breaks are LF (CR and CR LF become LF). ESC
// before a cursor or function key sequence gives that key with alt. Strings
// the program did not ask for (OSC, DCS, APC, PM: late answers to queries,
// or noise) are discarded whole, so they never turn into keystrokes; the
// keys around them survive.
//
// Not thread-safe: one reader thread owns a Decoder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tui/msg.h"

namespace tw::tui {

class Decoder {
 public:
  // How long a lone ESC waits for a following byte.
  static constexpr Duration kEscTimeout = std::chrono::milliseconds(50);

  // Decodes `bytes` read at `now`, appending messages to `out`; each key
  // carries the time its last byte was read.
  void Feed(std::string_view bytes, MonoTime now, std::vector<Msg>& out);
  // When an ESC (or an unfinished sequence after one) waits, the time at
  // which Expire turns it into keys; nullopt otherwise.
  std::optional<MonoTime> Deadline() const;
  // At or after Deadline(): a waiting lone ESC becomes "esc" (ESC "[" alone
  // becomes "alt+["; other unfinished sequences are dropped).
  void Expire(MonoTime now, std::vector<Msg>& out);
  // Lets the next `count` OSC strings numbered `number` through as
  // OscReplyMsg (the answers to the program's own queries).
  void ExpectOsc(int number, int count = 1);
  // True while inside a bracketed paste.
  bool InPaste() const { return in_paste_; }
  // Whether lines of plain text are one PasteMsg rather than keys (off: a
  // menu takes keys typed ahead).
  void SetBurstPaste(bool on) { burst_paste_ = on; }
  // Plain text is held for the rest of its run (the caller releases it once
  // the input has been quiet for a while).
  bool Holding() const { return !held_.empty(); }
  // Ends the held run: one PasteMsg, or its keys.
  void Release(std::vector<Msg>& out);

 private:
  void feedBytes(std::string_view bytes, MonoTime now, std::vector<Msg>& out);
  void holdBytes(std::string_view text, MonoTime now);
  // A plain key whose text the caller has added to held_text_.
  void holdKey(KeyMsg key);
  void expire(MonoTime now, std::vector<Msg>& out);
  // Parses pending_ from pos_; returns false when more bytes are needed.
  bool Step(std::vector<Msg>& out);
  size_t FeedPaste(std::string_view bytes, std::vector<Msg>& out);
  size_t FeedString(std::string_view bytes, std::vector<Msg>& out);
  void endString(std::vector<Msg>& out, bool terminated);
  void Csi(std::string_view params, std::string_view inter, char final, std::vector<Msg>& out);

  std::string pending_;  // bytes not yet decoded
  size_t pos_ = 0;       // decoded prefix of pending_ during Feed
  bool reinject_esc_ = false;
  MonoTime pending_since_{};
  bool in_paste_ = false;
  bool burst_paste_ = false;
  std::string paste_;
  // Inside a discarded or accepted string: its kind (']', 'P', '_', '^').
  char string_kind_ = 0;
  bool string_esc_ = false;  // the last byte of the string was ESC
  bool string_keep_ = false;
  std::string string_body_;
  std::vector<std::pair<int, int>> expected_osc_;  // number, count
  // The run of plain text held: its text as a paste holds it, and each
  // read's part of it, as bytes of held_text_ (a read of plain text alone)
  // or as its keys (plain keys decoded among other input).
  struct heldRead {
    size_t begin = 0, end = 0;
    std::vector<KeyMsg> keys;
    MonoTime at{};
  };
  std::string held_text_;
  std::vector<heldRead> held_;
  size_t held_chars_ = 0;
};

}  // namespace tw::tui
