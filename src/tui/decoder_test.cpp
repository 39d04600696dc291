#include "tui/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::tui {
namespace {

// A readable form of the messages, for comparing tables.
std::string describe(const std::vector<Msg>& msgs) {
  std::string out;
  for (const Msg& m : msgs) {
    if (!out.empty()) out += " | ";
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      out += "key " + k->key;
    } else if (auto* mo = std::any_cast<MouseMsg>(&m)) {
      static const char* kActions[] = {"press", "release", "motion", "wheel"};
      out += std::string("mouse ") + kActions[static_cast<int>(mo->action)] + " b" +
             std::to_string(static_cast<int>(mo->button)) + " " + std::to_string(mo->x) + "," + std::to_string(mo->y) +
             (mo->mods ? " m" + std::to_string(mo->mods) : "");
    } else if (auto* p = std::any_cast<PasteMsg>(&m)) {
      out += "paste " + p->text;
    } else if (auto* f = std::any_cast<FocusMsg>(&m)) {
      out += f->focused ? "focus" : "blur";
    } else if (auto* r = std::any_cast<ModeReportMsg>(&m)) {
      out += "mode " + std::to_string(r->mode) + "=" + std::to_string(r->value);
    } else if (std::any_cast<DeviceAttributesMsg>(&m)) {
      out += "attributes";
    } else if (auto* kf = std::any_cast<KeyboardFlagsMsg>(&m)) {
      out += "keyboard " + std::to_string(kf->flags);
    } else if (auto* cp = std::any_cast<CursorPositionMsg>(&m)) {
      out += "position " + std::to_string(cp->row) + "," + std::to_string(cp->col);
    } else if (auto* o = std::any_cast<OscReplyMsg>(&m)) {
      out += "osc " + std::to_string(o->number) + " " + o->payload;
    } else {
      out += "?";
    }
  }
  return out;
}

MonoTime t0() {
  return MonoTime(std::chrono::seconds(100));
}

// Feeds the input whole, expiring a trailing ESC as the clock would.
std::string decodeWhole(std::string_view in) {
  Decoder d;
  std::vector<Msg> out;
  d.Feed(in, t0(), out);
  d.Expire(t0() + std::chrono::milliseconds(60), out);
  return describe(out);
}

// Feeds the input cut at `cut` into two reads.
std::string decodeCut(std::string_view in, size_t cut) {
  Decoder d;
  std::vector<Msg> out;
  d.Feed(in.substr(0, cut), t0(), out);
  d.Feed(in.substr(cut), t0() + std::chrono::milliseconds(1), out);
  d.Expire(t0() + std::chrono::milliseconds(60), out);
  return describe(out);
}

// Feeds one byte per read.
std::string decodeBytes(std::string_view in) {
  Decoder d;
  std::vector<Msg> out;
  for (char c : in) d.Feed(std::string_view(&c, 1), t0(), out);
  d.Expire(t0() + std::chrono::milliseconds(60), out);
  return describe(out);
}

struct Case {
  std::string in;
  std::string want;
};

TEST(DecoderTest, TableWholeAndCutAtEveryByte) {
  const std::vector<Case> cases = {
      {"\x1b[13;2u", "key shift+enter"},
      {"\x1b[127;5u", "key ctrl+backspace"},
      {"\x1b[99;9u", "key super+c"},
      {"\x1b"
       "b",
       "key alt+b"},
      {"\x1b[1;3A", "key alt+up"},
      {"\x1b[27;5;13~", "key ctrl+enter"},
      {" ", "key space"},
      {"\x1b[<32;11;5M", "mouse motion b1 10,4"},
      {"\x1b[?2026;2$y", "mode 2026=2"},
      {"\x1b[Z", "key shift+tab"},
      {"\r", "key enter"},
      {"\t", "key tab"},
      {"\x7f", "key backspace"},
      {"\x03", "key ctrl+c"},
      {"\x1a", "key ctrl+z"},
      {"\x1b[5~", "key pgup"},
      {"\x1b[6~", "key pgdown"},
      {"\x1b[1;5H", "key ctrl+home"},
      {"\x1b[1;5F", "key ctrl+end"},
      {"\x1b[2;2~", "key shift+insert"},
      {"\x1b[1;9B", "key super+down"},
      {"\x1b[1;33B", "key meta+down"},
      {"\x1bOA", "key up"},
      {"\x1bOP", "key f1"},
      {"\x1b[15~", "key f5"},
      {"\x1b[3;5~", "key ctrl+delete"},
      {"\x1b[1;8C", "key ctrl+alt+shift+right"},
      {"\x1b[97u", "key a"},
      {"\x1b[97;2u", "key A"},
      {"\x1b[32;5u", "key ctrl+space"},
      {"\x1b[27u", "key esc"},
      {"\x1b[97;5:3u", ""},  // a release: not a key press
      {"\x1b\r", "key alt+enter"},
      {"\x1b\x7f", "key alt+backspace"},
      {"\x1b", "key esc"},
      {"a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "key a | key \xc3\xa9 | key \xe4\xb8\xad | key \xf0\x9f\x98\x80"},
      {"\xff"
       "a",
       "key \xef\xbf\xbd | key a"},
      {"\xc3(", "key \xef\xbf\xbd | key ("},
      {"\x1b[<0;1;1M\x1b[<0;1;1m", "mouse press b1 0,0 | mouse release b1 0,0"},
      {"\x1b[<64;5;6M", "mouse wheel b4 4,5"},
      {"\x1b[<65;5;6M", "mouse wheel b5 4,5"},
      {"\x1b[<66;5;6M", "mouse wheel b6 4,5"},
      {"\x1b[<67;5;6M", "mouse wheel b7 4,5"},
      {"\x1b[<84;5;6M", "mouse wheel b4 4,5 m5"},
      {"\x1b[<2;3;4M", "mouse press b3 2,3"},
      {"\x1b[<35;3;4M", "mouse motion b0 2,3"},
      {"\x1b[I\x1b[O", "focus | blur"},
      {"\x1b[200~hi\x1b[201~", "paste hi"},
      {"\x1b[200~a\x1b[Ab\r\n\x1b[201~x", "paste a\x1b[Ab\n | key x"},
      {"\x1b[200~one\rtwo\r\nthree\r\x1b[201~", "paste one\ntwo\nthree\n"},
      // ESC before a key sequence: the key's alt form.
      {"\x1b\x1b[A", "key alt+up"},
      {"\x1b\x1b[1;5C", "key ctrl+alt+right"},
      {"\x1b\x1bOB", "key alt+down"},
      {"\x1b\x1b[3~", "key alt+delete"},
      {"\x1b\x1b", "key esc | key esc"},
      {"\x1b\x1bx", "key esc | key alt+x"},
      {"\x1b\x1b[<0;1;1M", "key esc | mouse press b1 0,0"},
      // Strings nobody asked for vanish whole; the keys around them stay.
      {"a\x1b]11;rgb:0000/0000/0000\x1b\\b", "key a | key b"},
      {"a\x1b]11;rgb:ffff/ffff/ffff\x07"
       "b",
       "key a | key b"},
      {"x\x1bP>|xterm(367)\x1b\\y", "key x | key y"},
      {"x\x1b_Gi=1;OK\x1b\\y", "key x | key y"},
      {"x\x1b^privacy\x1b\\y", "key x | key y"},
      {"\x1b[?1u", "keyboard 1"},  // keyboard flags answer
      {"\x1b[?62;22c", "attributes"},
      // The private position answer (the width probe); the plain form is
      // Shift+F3 and stays a key.
      {"\x1b[?3;12R", "position 3,12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeWhole(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
    EXPECT_EQ(decodeBytes(c.in), c.want) << "byte by byte: " << ::testing::PrintToString(c.in);
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      EXPECT_EQ(decodeCut(c.in, cut), c.want) << "cut at " << cut << ": " << ::testing::PrintToString(c.in);
    }
  }
}

TEST(DecoderTest, LoneEscWaitsForTheClock) {
  Decoder d;
  std::vector<Msg> out;
  d.Feed("\x1b", t0(), out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.Deadline().has_value());
  EXPECT_EQ(*d.Deadline(), t0() + std::chrono::milliseconds(50));
  d.Expire(t0() + std::chrono::milliseconds(49), out);
  EXPECT_TRUE(out.empty()) << describe(out);
  d.Expire(t0() + std::chrono::milliseconds(50), out);
  EXPECT_EQ(describe(out), "key esc");
  EXPECT_FALSE(d.Deadline().has_value());
  // ESC then "[A" within the wait is one key.
  out.clear();
  d.Feed("\x1b", t0(), out);
  d.Feed("[A", t0() + std::chrono::milliseconds(10), out);
  EXPECT_EQ(describe(out), "key up");
}

// Each key carries the time of the read that completed it: the keys of one
// read share it, whatever the time their messages are handled.
TEST(DecoderTest, KeysCarryTheirReadTime) {
  using std::chrono::milliseconds;
  Decoder d;
  std::vector<Msg> out;
  d.Feed("yes", t0(), out);
  d.Feed("\xc3", t0() + milliseconds(5), out);  // half of "é"
  d.Feed("\xa9\x1b[A", t0() + milliseconds(7), out);
  d.Feed("\x1b", t0() + milliseconds(20), out);
  d.Expire(t0() + milliseconds(70), out);
  d.Feed("\x1b[200~paste\x1b[201~n", t0() + milliseconds(80), out);
  std::string got;
  for (const Msg& m : out) {
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      got += k->key + "@" + std::to_string((k->at - t0()) / milliseconds(1)) + " ";
    } else if (std::any_cast<PasteMsg>(&m)) {
      got += "paste ";
    }
  }
  EXPECT_EQ(got, "y@0 e@0 s@0 \xc3\xa9@7 up@7 esc@70 paste n@80 ");
  // A key no read produced has none.
  EXPECT_EQ(ParseKey("y").at, MonoTime{});
}

TEST(DecoderTest, AcceptsOnlyTheOscAnswersItWasToldOf) {
  Decoder d;
  d.ExpectOsc(11);
  std::vector<Msg> out;
  std::string reply = "\x1b]11;rgb:1111/2222/3333\x1b\\";
  for (char c : reply) d.Feed(std::string_view(&c, 1), t0(), out);
  d.Feed(reply + "z", t0(), out);  // a second, late answer is dropped
  EXPECT_EQ(describe(out), "osc 11 rgb:1111/2222/3333 | key z");
}

TEST(DecoderTest, MebibytePasteInPageReadsIsOneExactPaste) {
  std::string body;
  body.reserve(1 << 20);
  for (size_t i = 0; body.size() < (1 << 20); ++i) {
    body += static_cast<char>(0x20 + (i * 7919) % 95);
    if (i % 61 == 0) body += "\r\n\x1b[A\t\xe4\xb8\xad";
  }
  body.resize(1 << 20);
  // An end marker cut by the reads must still be found; a lone ESC inside
  // is text.
  body[4095] = '\x1b';
  std::string in = "k\x1b[200~" + body + "\x1b[201~q";
  Decoder d;
  std::vector<Msg> out;
  for (size_t at = 0; at < in.size(); at += 4096) d.Feed(std::string_view(in).substr(at, 4096), t0(), out);
  ASSERT_EQ(out.size(), 3u) << describe(out).substr(0, 200);
  EXPECT_EQ(std::any_cast<KeyMsg>(out[0]).key, "k");
  const PasteMsg* p = std::any_cast<PasteMsg>(&out[1]);
  ASSERT_NE(p, nullptr);
  std::string want;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    want += body[i] == '\r' ? '\n' : body[i];
  }
  EXPECT_EQ(p->text.size(), want.size());
  EXPECT_TRUE(p->text == want);
  EXPECT_EQ(std::any_cast<KeyMsg>(out[2]).key, "q");
}

// One read of plain text with a line break inside is one paste once the
// run ends; typing (a key a read, Enter last) stays keys.
TEST(DecoderTest, BurstOfLinesInOneReadIsOnePaste) {
  struct burst {
    std::string in, want;
  };
  const burst cases[] = {
      {"one\rtwo\rthree", "paste one\ntwo\nthree"},
      {"alpha\r\nbeta\r\ngamma\r\n", "paste alpha\nbeta\ngamma\n"},
      {"\tfirst line\nsecond", "paste \tfirst line\nsecond"},
      {"hello\r", "key h | key e | key l | key l | key o | key enter"},
      // A short answer typed ahead after Enter is keys.
      {"ok thanks\rn", "key o | key k | key space | key t | key h | key a | key n | key k | key s | key enter | key n"},
      {"\r\r", "key enter | key enter"},
      {"a\rb\x7f", "key a | key enter | key b | key backspace"},
      {"a\r\x1b[A", "key a | key enter | key up"},
      // An answer to a query read with the lines (late, on a loaded
      // machine) leaves them one paste.
      {"\x1b[?62;22c"
       "row 1\rrow 2\rrow 3\r",
       "attributes | paste row 1\nrow 2\nrow 3\n"},
      {"first row\rsecond row\r\x1b[?62;22cthird row\rfourth row\r",
       "attributes | paste first row\nsecond row\nthird row\nfourth row\n"},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\one\rtwo\rthree", "paste one\ntwo\nthree"},
      {"\x1b[?62;22cok\r", "attributes | key o | key k | key enter"},
      {"\x1b[?62;22calpha\r\nbeta\r\ngamma\r\n", "attributes | paste alpha\nbeta\ngamma\n"},
      {"\x1b[Aa\rb\rc", "key up | paste a\nb\nc"},
  };
  auto decode = [](std::string_view in, bool burst) {
    Decoder d;
    d.SetBurstPaste(burst);
    std::vector<Msg> out;
    d.Feed(in, t0(), out);
    d.Expire(t0() + std::chrono::milliseconds(60), out);
    d.Release(out);
    EXPECT_FALSE(d.Holding());
    return describe(out);
  };
  for (const burst& c : cases) EXPECT_EQ(decode(c.in, true), c.want) << ::testing::PrintToString(c.in);
  // Off (a menu), the same read is keys typed ahead.
  EXPECT_EQ(decode("a\rb\rc", false), "key a | key enter | key b | key enter | key c");
  // The same lines one byte a read are typed keys.
  Decoder d;
  d.SetBurstPaste(true);
  std::vector<Msg> out;
  for (char c : std::string_view("a\rb\rc")) d.Feed(std::string_view(&c, 1), t0(), out);
  EXPECT_EQ(describe(out), "key a | key enter | key b | key enter | key c");
}

// Lines cut into several reads anywhere are still one paste: plain text
// waits for the rest of its run, and only other input or Release ends it.
TEST(DecoderTest, LinesCutAcrossReadsAreOnePaste) {
  struct cut {
    std::vector<std::string> reads;
    std::string before, after;  // the messages before and after Release
  };
  const std::string rows = "row 1\rrow 2\rrow 3\r";
  const std::string pasted = "paste row 1\nrow 2\nrow 3\n";
  const cut cases[] = {
      {{"row 1\r", "row 2\r", "row 3\r"}, "", pasted},
      {{"ro", "w 1\rrow 2\rrow 3\r"}, "", pasted},
      {{"row 1\rrow 2\rro", "w", " 3", "\r"}, "", pasted},
      {{"row 1", "\r", "row 2\rrow 3\r"}, "", pasted},
      {{"row 1\r\n", "row 2\r\nrow 3\r", "\n"}, "", pasted},
      // A character cut by a read.
      {{"caf\xc3", "\xa9\rth\xc3\xa9\rend"}, "", "paste caf\xc3\xa9\nth\xc3\xa9\nend"},
      {{"row 1\r\xe2\x80", "\xa6\x1b[?62;22crow 2\rrow 3\r"}, "attributes", "paste row 1\n\xe2\x80\xa6row 2\nrow 3\n"},
      // The terminal's late answers go at once; the run goes on across them.
      {{"row 1\r", "\x1b[?62;22c", "row 2\r\x1b]11;rgb:0000/0000/0000\x1b\\", "row 3\r"},
       "attributes | osc 11 rgb:0000/0000/0000",
       pasted},
      // Other input ends the run before it.
      {{rows, "\x1b[A"}, pasted + " | key up", ""},
      {{rows, "\x1b[200~x\x1b[201~"}, pasted + " | paste x", ""},
      {{"ab", "\x1b[A"}, "key a | key b | key up", ""},
      // Typing that came in one read is keys all the same.
      {{"hi", "\r"}, "", "key h | key i | key enter"},
      {{"ab", "c"}, "", "key a | key b | key c"},
  };
  for (const cut& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    Decoder d;
    d.ExpectOsc(11);
    d.SetBurstPaste(true);
    std::vector<Msg> out;
    for (const std::string& r : c.reads) d.Feed(r, t0(), out);
    EXPECT_EQ(describe(out), c.before);
    EXPECT_EQ(d.Holding(), !c.after.empty());
    out.clear();
    d.Release(out);
    EXPECT_EQ(describe(out), c.after);
    EXPECT_FALSE(d.Holding());
  }

  // A lone ESC that becomes a key ends the run first.
  Decoder d;
  d.SetBurstPaste(true);
  std::vector<Msg> out;
  d.Feed("ab", t0(), out);
  d.Feed("\x1b", t0(), out);
  d.Expire(t0() + std::chrono::milliseconds(60), out);
  EXPECT_EQ(describe(out), "key a | key b | key esc");
  EXPECT_FALSE(d.Holding());

  // Held keys keep the times of their reads.
  out.clear();
  d.Feed("ab", t0(), out);
  d.Feed("c", t0() + std::chrono::milliseconds(5), out);
  d.Feed("\x1b[A", t0() + std::chrono::milliseconds(9), out);
  std::string times;
  for (const Msg& m : out) {
    const auto& k = std::any_cast<const KeyMsg&>(m);
    times += k.key + "@" + std::to_string((k.at - t0()) / std::chrono::milliseconds(1)) + " ";
  }
  EXPECT_EQ(times, "a@0 b@0 c@5 up@9 ");
}

TEST(DecoderTest, KeyStringsAndParseKeyAgree) {
  EXPECT_EQ(KeyString("c", kModSuper | kModCtrl | kModShift | kModAlt | kModMeta | kModHyper),
            "ctrl+alt+shift+meta+hyper+super+c");
  for (std::string k : {"ctrl+c", "alt+up", "space", "x", "shift+enter", "\xc3\xa9", "ctrl+home", "enter"}) {
    EXPECT_EQ(ParseKey(k).key, k);
  }
  EXPECT_EQ(ParseKey("x").text, "x");
  EXPECT_EQ(ParseKey("space").text, " ");
  EXPECT_EQ(ParseKey("ctrl+c").text, "");
}

}  // namespace
}  // namespace tw::tui
