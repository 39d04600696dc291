// The terminal input decoder over any bytes: cutting the input into reads
// anywhere gives the same messages as one read; every key has a key string
// of valid UTF-8 (invalid bytes become U+FFFD) and no control character
// reaches a key's typed text. With lines taken as pastes, the same holds
// however the reads cut them, a paste holds no CR, and once released
// nothing stays held.

#include <string>
#include <vector>

#include "fuzz.h"
#include "tui/decoder.h"

namespace tw::fuzz {
namespace {

std::string describe(const std::vector<tui::Msg>& msgs) {
  std::string out;
  for (const tui::Msg& m : msgs) {
    if (auto* k = std::any_cast<tui::KeyMsg>(&m)) {
      out += "k:" + k->key + "\n";
    } else if (auto* p = std::any_cast<tui::PasteMsg>(&m)) {
      out += "p:" + p->text + "\n";
    } else if (auto* mo = std::any_cast<tui::MouseMsg>(&m)) {
      out += "m:" + std::to_string(mo->x) + "," + std::to_string(mo->y) + "," +
             std::to_string(static_cast<int>(mo->button)) + "," + std::to_string(static_cast<int>(mo->action)) + "\n";
    } else if (auto* r = std::any_cast<tui::ModeReportMsg>(&m)) {
      out += "r:" + std::to_string(r->mode) + "=" + std::to_string(r->value) + "\n";
    } else if (auto* f = std::any_cast<tui::FocusMsg>(&m)) {
      out += f->focused ? "f\n" : "b\n";
    } else {
      out += "?\n";
    }
  }
  return out;
}

std::vector<tui::Msg> decode(const std::vector<std::string_view>& reads, bool bursts) {
  tui::Decoder d;
  d.SetBurstPaste(bursts);
  std::vector<tui::Msg> out;
  MonoTime t(std::chrono::seconds(1));
  for (std::string_view r : reads) d.Feed(r, t, out);
  d.Expire(t + std::chrono::seconds(1), out);
  d.Release(out);
  TW_FUZZ_CHECK(!d.Holding(), "nothing is held once released");
  return out;
}

}  // namespace

TW_FUZZ_TARGET(tui_decoder) {
  std::string_view text = in.Text();
  for (bool bursts : {false, true}) {
    std::vector<tui::Msg> whole = decode({text}, bursts);
    Rng rng(text);
    std::vector<tui::Msg> cut = decode(RandomSplit(rng, text, 16), bursts);
    // (With lines taken as pastes, a keystroke alone in a read goes at once
    // rather than begin a run: there the cut may differ.)
    if (!bursts) TW_FUZZ_CHECK_EQ(describe(cut), describe(whole), "reads cut anywhere decode as one");
    for (const std::vector<tui::Msg>* msgs : {&whole, &cut}) {
      for (const tui::Msg& m : *msgs) {
        if (auto* k = std::any_cast<tui::KeyMsg>(&m)) {
          TW_FUZZ_CHECK(!k->key.empty(), "a key has a key string");
          TW_FUZZ_CHECK(ValidUTF8(k->key), "key strings are valid UTF-8");
          for (char c : k->text)
            TW_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "typed text has no control");
        }
        if (auto* p = std::any_cast<tui::PasteMsg>(&m)) {
          TW_FUZZ_CHECK(p->text.find('\r') == std::string::npos, "a paste's line breaks are LF");
        }
      }
    }
  }
}

}  // namespace tw::fuzz
