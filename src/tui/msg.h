#pragma once

// The messages and commands of the terminal UI toolkit.
//
// A message is any value (std::any): the toolkit's own records below, or a
// model's own types, which the model recognises with std::any_cast. An empty
// Msg is "no message". A command is work that yields one message; the
// Program runs it on a pool thread with a context that ends when the program
// quits, and feeds its result to Update on the update thread. An empty Cmd is
// "no command".
//
// The command constructors below (Batch, Sequence, Tick, Quit, ...) carry
// their message directly: the Program applies them on the update thread at
// once, without a pool thread.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::tui {

using Msg = std::any;
using Cmd = std::function<Msg(const Context&)>;

// ---- input messages -------------------------------------------------------

// Modifier bits, as the terminal reports them (bit value of "mods - 1").
enum KeyMod : unsigned {
  kModShift = 1,
  kModAlt = 2,
  kModCtrl = 4,
  kModSuper = 8,
  kModHyper = 16,
  kModMeta = 32,
};

// A key press. `key` is the key string that callers compare against: the
// typed text when the key produced text other than a single space, else the
// keystroke name with modifier prefixes in the order ctrl, alt, shift, meta,
// hyper, super ("ctrl+c", "alt+up", "shift+enter", "space", "pgup").
// `text` is the typed text ("" for keys that type nothing); `name` is the
// keystroke name without modifiers ("enter", "up", "c", "space"). `at` is
// when the key's bytes were read, on the program's clock (keys of one read
// share it); the clock's epoch for a key no read produced (ParseKey).
struct KeyMsg {
  std::string key;
  std::string text;
  std::string name;
  unsigned mods = 0;
  MonoTime at{};
  const std::string& String() const { return key; }
};

// The key string for a keystroke name and modifiers, as KeyMsg::key forms it
// for keys that type nothing ("ctrl+alt+x").
std::string KeyString(std::string_view name, unsigned mods);
// A KeyMsg for a key string as a user names it ("x", "ctrl+c", "space",
// "shift+enter"), for tests and key maps.
KeyMsg ParseKey(std::string_view key);

enum class MouseButton {
  kNone = 0,
  kLeft = 1,
  kMiddle = 2,
  kRight = 3,
  kWheelUp = 4,
  kWheelDown = 5,
  kWheelLeft = 6,
  kWheelRight = 7,
  kBackward = 8,
  kForward = 9
};
enum class MouseAction { kPress, kRelease, kMotion, kWheel };

// A mouse report: 0-based cell column x and row y of the terminal. Motion
// carries the held button (kNone for plain movement).
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  unsigned mods = 0;  // kModShift, kModAlt, kModCtrl
};

// A bracketed paste, whole and byte-exact.
struct PasteMsg {
  std::string text;
};

// Focus gained (true) or lost (false).
struct FocusMsg {
  bool focused = true;
};

// The terminal's size in cells; sent at start and after every change.
struct WindowSizeMsg {
  int width = 80;
  int height = 24;
};

// A DECRQM answer: mode `mode` is 0 not recognised, 1 set, 2 reset,
// 3 permanently set, 4 permanently reset.
struct ModeReportMsg {
  int mode = 0;
  int value = 0;
};

// The terminal's answer to the keyboard-flags query (CSI ? flags u): it
// has the CSI u keyboard protocol.
struct KeyboardFlagsMsg {
  int flags = 0;
};

// The terminal's device attributes (CSI ? … c): the answer to the last of
// the program's start-up questions.
struct DeviceAttributesMsg {};

// The terminal's answer to the private cursor-position query (CSI ? 6 n):
// the cursor's row and column, counted from 1.
struct CursorPositionMsg {
  int row = 0;
  int col = 0;
};

// The answer to an OSC query the program asked the decoder to accept.
struct OscReplyMsg {
  int number = 0;
  std::string payload;
};

// Sent after the program resumed from Suspend and repainted.
struct ResumeMsg {};

// ---- commands -------------------------------------------------------------

// A command that yields `msg` without work; the Program applies such
// commands on the update thread.
struct ImmediateCmd {
  Msg msg;
  Msg operator()(const Context&) const { return msg; }
};
inline Cmd Immediate(Msg m) {
  return ImmediateCmd{std::move(m)};
}

struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct QuitMsg {};
struct SuspendMsg {};
struct ClearScreenMsg {};
struct RawWriteMsg {
  std::string bytes;
};
struct PrintlnMsg {
  std::string text;
};
struct TickRequestMsg {
  Duration after{};
  std::function<Msg(WallTime)> fn;
};
struct ExecRequestMsg {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // empty: this process's environment
  std::function<Msg(Error)> done;
};
struct ForceSyncOutputMsg {};

// Runs the commands concurrently. Absent commands are dropped; none left
// gives no command, one gives that command itself.
Cmd Batch(std::vector<Cmd> cmds);
// Runs the commands one after another, each message applied before the next
// command starts. Absent commands are dropped.
Cmd Sequence(std::vector<Cmd> cmds);
// After `d` on the program's clock, fn(now) is the message. No thread waits.
Cmd Tick(Duration d, std::function<Msg(WallTime)> fn);
// Ends the program: commands are cancelled and joined, the terminal restored.
Cmd Quit();
// Restores the terminal and stops the process as the suspend key does; when
// continued, re-enters, repaints and sends ResumeMsg.
Cmd Suspend();
// Clears the screen and repaints in full.
Cmd ClearScreen();
// Writes bytes to the terminal as they are, between frames.
Cmd RawWrite(std::string bytes);
// Prints text above the live area, into the scrollback (inline mode only;
// ignored on the alternate screen).
Cmd Println(std::string text);
// Hands the terminal to a foreground child (argv), waits for it, re-enters
// and repaints; done(error of the run) is the message.
Cmd Exec(std::vector<std::string> argv, std::function<Msg(Error)> done, std::vector<std::string> env = {});
// Sets the terminal's clipboard through OSC 52.
Cmd SetClipboard(std::string_view text);
// Makes the program use synchronized output (mode 2026) whether or not the
// terminal answered the mode query.
Cmd forceSyncOutputCmd();

}  // namespace tw::tui
