#pragma once

// Key names, chords and typed characters as DevTools key events: the exact
// parameter records of Input.dispatchKeyEvent for "Enter", "Control+a",
// "F5" or one character of typed text. Two tables (named keys, modifiers)
// are built once and only read; every function here is pure and
// thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace tw::browser::cdp {

// The parameters of one Input.dispatchKeyEvent. Typed characters carry
// neither code nor modifiers; text and unmodifiedText are sent only when the
// key types something.
struct KeyEvent {
  std::string type;  // keyDown, rawKeyDown or keyUp
  std::optional<int64_t> modifiers;
  std::optional<std::string> text;
  std::optional<std::string> unmodified_text;
  std::string key;
  std::optional<std::string> code;
  int64_t windows_virtual_key_code = 0;
  int64_t native_virtual_key_code = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
TW_JSON_RECORD(KeyEvent, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(modifiers, "modifiers", json::OmitEmpty),
               TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(unmodified_text, "unmodifiedText", json::OmitEmpty), TW_JSON_FIELD(key, "key"),
               TW_JSON_FIELD(code, "code", json::OmitEmpty),
               TW_JSON_FIELD(windows_virtual_key_code, "windowsVirtualKeyCode"),
               TW_JSON_FIELD(native_virtual_key_code, "nativeVirtualKeyCode"));

// The down and up events of one key.
using KeyPress = std::pair<KeyEvent, KeyEvent>;

// The DevTools modifier bits.
inline constexpr int64_t kModifierAlt = 1;
inline constexpr int64_t kModifierControl = 2;
inline constexpr int64_t kModifierMeta = 4;
inline constexpr int64_t kModifierShift = 8;

// What a key name resolves to.
struct ResolvedKey {
  std::string key;
  std::string code;
  int64_t vk = 0;    // sent as both virtual key codes
  std::string text;  // what the key types; empty for keys that type nothing
};

// The events that type one code point; a line feed or carriage return is
// the Enter key.
KeyPress charEvents(char32_t c);
// The events of a chord such as "Control+a" or "Shift + Tab": modifiers
// joined by "+" before one key. Fails with "unknown modifier %q in %q; use
// Alt, Control, Meta, or Shift", "keys %q names no key" or resolveKey's
// error.
Result<KeyPress> chordEvents(std::string_view keys);
// A named key (Enter, Esc, ArrowUp, ...), a function key F1 to F24 or one
// character; otherwise "unknown key %q; use a single character, Enter, Tab,
// Escape, an arrow, or a function key".
Result<ResolvedKey> resolveKey(std::string_view name);
// F1 to F24, in either case.
std::optional<ResolvedKey> functionKey(std::string_view name);
// The DevTools code of a character: KeyA for a, Digit7 for 7, Space; empty
// for anything else.
std::string charCode(char32_t c);

}  // namespace tw::browser::cdp
