#include "browser/cdp/keys.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"

namespace tw::browser::cdp {

TW_JSON_DEFINE(KeyEvent);

namespace {

const std::map<std::string, ResolvedKey, std::less<>>& namedKeys() {
  static const auto* keys = new std::map<std::string, ResolvedKey, std::less<>>{
      {"enter", {"Enter", "Enter", 13, "\r"}},
      {"return", {"Enter", "Enter", 13, "\r"}},
      {"tab", {"Tab", "Tab", 9, "\t"}},
      {"escape", {"Escape", "Escape", 27, ""}},
      {"esc", {"Escape", "Escape", 27, ""}},
      {"space", {" ", "Space", 32, " "}},
      {"backspace", {"Backspace", "Backspace", 8, ""}},
      {"delete", {"Delete", "Delete", 46, ""}},
      {"insert", {"Insert", "Insert", 45, ""}},
      {"home", {"Home", "Home", 36, ""}},
      {"end", {"End", "End", 35, ""}},
      {"pageup", {"PageUp", "PageUp", 33, ""}},
      {"pagedown", {"PageDown", "PageDown", 34, ""}},
      {"arrowup", {"ArrowUp", "ArrowUp", 38, ""}},
      {"up", {"ArrowUp", "ArrowUp", 38, ""}},
      {"arrowdown", {"ArrowDown", "ArrowDown", 40, ""}},
      {"down", {"ArrowDown", "ArrowDown", 40, ""}},
      {"arrowleft", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"left", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"arrowright", {"ArrowRight", "ArrowRight", 39, ""}},
      {"right", {"ArrowRight", "ArrowRight", 39, ""}},
  };
  return *keys;
}

const std::map<std::string, int64_t, std::less<>>& modifierBits() {
  static const auto* bits = new std::map<std::string, int64_t, std::less<>>{
      {"alt", kModifierAlt},         {"option", kModifierAlt}, {"ctrl", kModifierControl},
      {"control", kModifierControl}, {"meta", kModifierMeta},  {"cmd", kModifierMeta},
      {"command", kModifierMeta},    {"super", kModifierMeta}, {"shift", kModifierShift},
  };
  return *bits;
}

char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// The one code point of s, when s is exactly one.
std::optional<char32_t> single(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const DecodedRune r = DecodeRune(s);
  if (r.size != s.size()) return std::nullopt;
  return r.rune;
}

std::string runeText(char32_t c) {
  std::string out;
  AppendRune(out, c);
  return out;
}

}  // namespace

std::string charCode(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "Key" + runeText(upper(c));
  if (c >= '0' && c <= '9') return "Digit" + runeText(c);
  if (c == ' ') return "Space";
  return "";
}

std::optional<ResolvedKey> functionKey(std::string_view name) {
  const std::string up = ToUpperASCII(name);
  if (up.size() < 2 || up[0] != 'F') return std::nullopt;
  int n = 0;
  for (size_t i = 1; i < up.size(); ++i) {
    if (up[i] < '0' || up[i] > '9') return std::nullopt;
    // Past 24 already: the value no longer matters, only that it is too big.
    n = std::min(n * 10 + (up[i] - '0'), 1000);
  }
  if (n < 1 || n > 24) return std::nullopt;
  return ResolvedKey{up, up, 111 + n, ""};
}

Result<ResolvedKey> resolveKey(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  if (auto it = namedKeys().find(lower); it != namedKeys().end()) return it->second;
  if (std::optional<ResolvedKey> f = functionKey(name)) return *f;
  if (std::optional<char32_t> c = single(name)) {
    return ResolvedKey{std::string(name), charCode(*c), static_cast<int64_t>(upper(*c)), std::string(name)};
  }
  return Errorf("unknown key %q; use a single character, Enter, Tab, Escape, an arrow, or a function key", name);
}

KeyPress charEvents(char32_t c) {
  if (c == '\n' || c == '\r') return *chordEvents("Enter");
  const std::string s = runeText(c);
  const int64_t vk = c < 127 ? static_cast<int64_t>(upper(c)) : 0;
  KeyEvent down;
  down.type = "keyDown";
  down.text = s;
  down.unmodified_text = s;
  down.key = s;
  down.windows_virtual_key_code = vk;
  down.native_virtual_key_code = vk;
  KeyEvent up;
  up.type = "keyUp";
  up.key = s;
  up.windows_virtual_key_code = vk;
  up.native_virtual_key_code = vk;
  return {down, up};
}

Result<KeyPress> chordEvents(std::string_view keys) {
  const std::vector<std::string> parts = Split(keys, "+");
  int64_t modifiers = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string lower = ToLowerASCII(TrimSpace(parts[i]));
    auto it = modifierBits().find(lower);
    if (it == modifierBits().end()) {
      return Errorf("unknown modifier %q in %q; use Alt, Control, Meta, or Shift", parts[i], keys);
    }
    modifiers |= it->second;
  }
  const std::string_view last = TrimSpace(parts.back());
  if (last.empty()) return Errorf("keys %q names no key", keys);
  TW_ASSIGN_OR_RETURN(ResolvedKey k, resolveKey(last));
  if (modifiers & (kModifierControl | kModifierMeta)) k.text.clear();
  if (modifiers & kModifierShift) {
    if (std::optional<char32_t> c = single(k.key)) {
      k.key = runeText(upper(*c));
      if (!k.text.empty()) k.text = k.key;
    }
  }
  KeyEvent down;
  down.type = k.text.empty() ? "rawKeyDown" : "keyDown";
  down.key = k.key;
  down.code = k.code;
  down.modifiers = modifiers;
  down.windows_virtual_key_code = k.vk;
  down.native_virtual_key_code = k.vk;
  if (!k.text.empty()) {
    down.text = k.text;
    down.unmodified_text = k.text;
  }
  KeyEvent up;
  up.type = "keyUp";
  up.key = k.key;
  up.code = k.code;
  up.modifiers = modifiers;
  up.windows_virtual_key_code = k.vk;
  up.native_virtual_key_code = k.vk;
  return KeyPress{down, up};
}

}  // namespace tw::browser::cdp
