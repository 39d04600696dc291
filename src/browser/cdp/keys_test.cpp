#include "browser/cdp/keys.h"

#include <gtest/gtest.h>

namespace tw::browser::cdp {
namespace {

std::string text(const KeyEvent& e) {
  Result<std::string> s = json::Marshal(e);
  return s.ok() ? *s : s.error().Message();
}

// Chords as the press action sends them: the down event and the up event.
TEST(KeysTest, ChordsBecomeKeyEvents) {
  struct Case {
    std::string keys;
    std::string down;
    std::string up;
  };
  const std::vector<Case> cases = {
      {"Shift+a",
       R"({"type":"keyDown","modifiers":8,"text":"A","unmodifiedText":"A","key":"A","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
       R"({"type":"keyUp","modifiers":8,"key":"A","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})"},
      {"Control+a",
       R"({"type":"rawKeyDown","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
       R"({"type":"keyUp","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})"},
      {"Alt+a",
       R"({"type":"keyDown","modifiers":1,"text":"a","unmodifiedText":"a","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
       R"({"type":"keyUp","modifiers":1,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})"},
      {"Ctrl + Enter",
       R"({"type":"rawKeyDown","modifiers":2,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})",
       R"({"type":"keyUp","modifiers":2,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})"},
      {"Enter",
       R"({"type":"keyDown","modifiers":0,"text":"\r","unmodifiedText":"\r","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})",
       R"({"type":"keyUp","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})"},
      {"f5",
       R"({"type":"rawKeyDown","modifiers":0,"key":"F5","code":"F5","windowsVirtualKeyCode":116,"nativeVirtualKeyCode":116})",
       R"({"type":"keyUp","modifiers":0,"key":"F5","code":"F5","windowsVirtualKeyCode":116,"nativeVirtualKeyCode":116})"},
      {"Meta+Shift+7",
       R"({"type":"rawKeyDown","modifiers":12,"key":"7","code":"Digit7","windowsVirtualKeyCode":55,"nativeVirtualKeyCode":55})",
       R"({"type":"keyUp","modifiers":12,"key":"7","code":"Digit7","windowsVirtualKeyCode":55,"nativeVirtualKeyCode":55})"},
      {"space",
       R"({"type":"keyDown","modifiers":0,"text":" ","unmodifiedText":" ","key":" ","code":"Space","windowsVirtualKeyCode":32,"nativeVirtualKeyCode":32})",
       R"({"type":"keyUp","modifiers":0,"key":" ","code":"Space","windowsVirtualKeyCode":32,"nativeVirtualKeyCode":32})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<KeyPress> p = chordEvents(c.keys);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(text(p->first), c.down);
    EXPECT_EQ(text(p->second), c.up);
  }
}

TEST(KeysTest, UnknownNamesAreRefused) {
  const std::string unknown_key = "; use a single character, Enter, Tab, Escape, an arrow, or a function key";
  struct Case {
    std::string keys;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"F25", "unknown key \"F25\"" + unknown_key},
      {"F0", "unknown key \"F0\"" + unknown_key},
      {"Control+Plus", "unknown key \"Plus\"" + unknown_key},
      {"Hyper+a", R"(unknown modifier "Hyper" in "Hyper+a"; use Alt, Control, Meta, or Shift)"},
      {"Control+", R"(keys "Control+" names no key)"},
      {"+", R"(unknown modifier "" in "+"; use Alt, Control, Meta, or Shift)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<KeyPress> p = chordEvents(c.keys);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(KeysTest, NamesResolve) {
  Result<ResolvedKey> f5 = resolveKey("F5");
  ASSERT_TRUE(f5.ok());
  EXPECT_EQ(f5->key, "F5");
  EXPECT_EQ(f5->vk, 116);
  EXPECT_EQ(resolveKey("f24")->vk, 135);
  EXPECT_EQ(resolveKey("F1")->vk, 112);
  EXPECT_EQ(resolveKey("ESC")->key, "Escape");
  EXPECT_EQ(resolveKey("Down")->key, "ArrowDown");
  EXPECT_EQ(resolveKey("é")->vk, 0xC9);
  EXPECT_EQ(resolveKey("é")->code, "");
  EXPECT_FALSE(functionKey("F123456789012345678901234567890").has_value());
  EXPECT_EQ(charCode('a'), "KeyA");
  EXPECT_EQ(charCode('Z'), "KeyZ");
  EXPECT_EQ(charCode('7'), "Digit7");
  EXPECT_EQ(charCode(' '), "Space");
  EXPECT_EQ(charCode('/'), "");
}

// Typing "a\nb": a, the Enter key, b.
TEST(KeysTest, TypedCharactersCarryNoCode) {
  std::vector<std::string> sent;
  for (char32_t c : std::u32string(U"a\nb")) {
    KeyPress p = charEvents(c);
    sent.push_back(text(p.first));
    sent.push_back(text(p.second));
  }
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"({"type":"keyDown","text":"a","unmodifiedText":"a","key":"a","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
          R"({"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
          text(chordEvents("Enter")->first),
          text(chordEvents("Enter")->second),
          R"({"type":"keyDown","text":"b","unmodifiedText":"b","key":"b","windowsVirtualKeyCode":66,"nativeVirtualKeyCode":66})",
          R"({"type":"keyUp","key":"b","windowsVirtualKeyCode":66,"nativeVirtualKeyCode":66})",
      }));
  EXPECT_EQ(charEvents(U'\u00e9').first.windows_virtual_key_code, 0);
  EXPECT_EQ(charEvents('\r'), *chordEvents("Enter"));
}

}  // namespace
}  // namespace tw::browser::cdp
