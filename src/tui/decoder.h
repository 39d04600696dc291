#pragma once

// Decoder: the bytes a terminal sends, turned into messages (KeyMsg,
// MouseMsg, PasteMsg, FocusMsg, ModeReportMsg, OscReplyMsg).
//
// Reads may be cut anywhere: an incomplete sequence, UTF-8 character or paste
// waits for the next Feed. A lone ESC is a key only once 50 ms have passed
// without a following byte (Expire with the caller's clock). Invalid UTF-8
// bytes become U+FFFD. A bracketed paste is one PasteMsg, found in time
// linear in its length; with SetBurstPaste, so is the plain text of one
// read with a line break inside it (a paste from a terminal without
// bracketed paste), also when other sequences (a late answer to a query)
// share the read. A paste's line breaks are LF (CR and CR LF become LF). ESC before
// a cursor or function key sequence gives that key with alt. Strings the program did not ask for (OSC, DCS, APC,
// PM: late answers to queries, or noise) are discarded whole, so they never
// turn into keystrokes; the keys around them survive.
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
  // Whether a read of plain text with a line break inside it, text after
  // the break, is one PasteMsg rather than keys (off: a menu takes keys
  // typed ahead).
  void SetBurstPaste(bool on) { burst_paste_ = on; }

 private:
  void feedBytes(std::string_view bytes, MonoTime now, std::vector<Msg>& out);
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
};

}  // namespace tw::tui
