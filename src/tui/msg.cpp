/*
 * Builds commands as plain request records wrapped by Immediate, so calling a constructor here
 * performs nothing itself. The Program finds the record inside the command and acts on it in
 * Handle, on the update thread. Batch and Sequence nest other commands in their record, and
 * SetClipboard is a RawWrite of an encoded escape sequence.
 */
#include "tui/msg.h"

#include <string_view>

namespace tw::tui {
namespace {

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and up from sign-extending over their neighbours' bits.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with "=" to four characters: "A" gives "QQ==", "AB" gives
  // "QUI=".
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  // Unwrapped, a lone immediate command is still recognised as one by Dispatch.
  if (kept.size() == 1) return std::move(kept[0]);
  return Immediate(BatchMsg{std::move(kept)});
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  if (kept.size() == 1) return std::move(kept[0]);
  return Immediate(SequenceMsg{std::move(kept)});
}

// `fn` runs in the clock's timer callback, and its result is queued through Send.
Cmd Tick(Duration d, std::function<Msg(WallTime)> fn) {
  return Immediate(TickRequestMsg{d, std::move(fn)});
}

Cmd Quit() {
  return Immediate(QuitMsg{});
}
Cmd Suspend() {
  return Immediate(SuspendMsg{});
}
Cmd ClearScreen() {
  return Immediate(ClearScreenMsg{});
}
Cmd RawWrite(std::string bytes) {
  return Immediate(RawWriteMsg{std::move(bytes)});
}
Cmd Println(std::string text) {
  return Immediate(PrintlnMsg{std::move(text)});
}
Cmd Exec(std::vector<std::string> argv, std::function<Msg(Error)> done, std::vector<std::string> env) {
  return Immediate(ExecRequestMsg{std::move(argv), std::move(env), std::move(done)});
}
// Base64 output holds no control bytes, so the text cannot end the sequence before its closing
// BEL.
Cmd SetClipboard(std::string_view text) {
  return RawWrite("\x1b]52;c;" + base64(text) + "\x07");
}
Cmd forceSyncOutputCmd() {
  return Immediate(ForceSyncOutputMsg{});
}

}  // namespace tw::tui
