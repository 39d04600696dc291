#include "tui/decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "termtext/scan.h"
#include "tui/utf8.h"

namespace tw::tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A control sequence longer than this is noise and is dropped.
constexpr size_t kMaxCsi = 256;
// An accepted OSC answer longer than this is dropped.
constexpr size_t kMaxOscReply = 4096;

KeyMsg named(std::string name, unsigned mods) {
  KeyMsg k;
  k.key = KeyString(name, mods);
  k.name = std::move(name);
  k.mods = mods;
  return k;
}

KeyMsg typed(std::string text) {
  KeyMsg k;
  if (text == " ") {
    k.key = "space";
    k.name = "space";
    k.text = " ";
    return k;
  }
  k.key = text;
  k.name = text;
  k.text = std::move(text);
  return k;
}

void encodeUtf8(char32_t cp, std::string& out) {
  internal::appendUtf8(cp, out);
}

// The key of a C0 control byte or DEL.
KeyMsg controlKey(unsigned char c, unsigned extra_mods) {
  switch (c) {
    case 0x0d:
      return named("enter", extra_mods);
    case 0x09:
      return named("tab", extra_mods);
    case 0x7f:
      return named("backspace", extra_mods);
    case 0x08:
      return named("backspace", extra_mods | kModCtrl);
    case 0x1b:
      return named("esc", extra_mods);
    case 0x00:
      return named("space", extra_mods | kModCtrl);
    case 0x1c:
      return named("\\", extra_mods | kModCtrl);
    case 0x1d:
      return named("]", extra_mods | kModCtrl);
    case 0x1e:
      return named("^", extra_mods | kModCtrl);
    case 0x1f:
      return named("_", extra_mods | kModCtrl);
    default:
      return named(std::string(1, static_cast<char>('a' + c - 1)), extra_mods | kModCtrl);
  }
}

// Terminal modifier parameter ("1 + bits") to our bits; locks dropped.
unsigned modsFromParam(long m) {
  if (m <= 1) return 0;
  return static_cast<unsigned>(m - 1) & 63U;
}

// Splits "a;b;c" into numbers; a sub-parameter after ':' is ignored; an
// empty field is `def`.
std::vector<long> numbers(std::string_view params, long def) {
  std::vector<long> out;
  size_t i = 0;
  while (true) {
    size_t semi = params.find(';', i);
    std::string_view field = params.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) field = field.substr(0, colon);
    long v = def;
    if (!field.empty()) {
      v = 0;
      for (char c : field) {
        if (c < '0' || c > '9') return {};
        v = v * 10 + (c - '0');
        if (v > 1'000'000'000) return {};
      }
    }
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return out;
}

const char* tildeName(long code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return nullptr;
  }
}

const char* letterName(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return nullptr;
  }
}

// The key for a code point reported with modifiers (CSI u, CSI 27;m;c~).
KeyMsg codepointKey(long cp, unsigned mods) {
  switch (cp) {
    case 13:
      return named("enter", mods);
    case 9:
      return named("tab", mods);
    case 27:
      return named("esc", mods);
    case 127:
    case 8:
      return named("backspace", mods);
    case 32:
      if (mods == 0) return typed(" ");
      return named("space", mods);
    default:
      break;
  }
  if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 57344 && cp <= 63743)) {
    return KeyMsg{};  // private-use function keys and controls: not ours
  }
  char32_t c = static_cast<char32_t>(cp);
  if ((mods & ~kModShift) == 0) {
    if (mods & kModShift) {
      if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    }
    std::string s;
    encodeUtf8(c, s);
    return typed(std::move(s));
  }
  std::string s;
  encodeUtf8(c, s);
  return named(std::move(s), mods);
}

// Terminals send a pasted line break as CR (some as CR LF): the text
// keeps LF only.
std::string normalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// A run of plain text whose lines go on after a line break: two such
// breaks, or one in 16 bytes or more, are more than a person types before
// the program reads and draws, so a paste from a terminal that does not
// bracket pastes. Enter typed after a word (the break last), or a short
// answer typed ahead after it, is not one.
bool plainBurst(std::string_view bytes) {
  bool broke = false;
  int interior = 0;  // breaks with text after them
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') {
      broke = true;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (broke) ++interior;
    broke = false;
  }
  return interior >= 2 || (interior == 1 && bytes.size() >= 16);
}

// What a key of plain text types: its characters, the byte of its line
// break for Enter (CR) and Ctrl+J (LF), a tab. Nullopt for any other key or
// message.
std::optional<std::string_view> plainText(const Msg& m) {
  const auto* k = std::any_cast<KeyMsg>(&m);
  if (k == nullptr) return std::nullopt;
  if (k->key == "enter") return std::string_view("\r");
  if (k->key == "ctrl+j") return std::string_view("\n");
  if (k->key == "tab") return std::string_view("\t");
  if (k->mods == 0 && !k->text.empty()) return std::string_view(k->text);
  return std::nullopt;
}

// The terminal's answers to the program's own questions: they are no
// input of the user's, so plain text on both sides of one is one run.
bool terminalAnswer(const Msg& m) {
  return std::any_cast<ModeReportMsg>(&m) != nullptr || std::any_cast<KeyboardFlagsMsg>(&m) != nullptr ||
         std::any_cast<DeviceAttributesMsg>(&m) != nullptr || std::any_cast<CursorPositionMsg>(&m) != nullptr ||
         std::any_cast<OscReplyMsg>(&m) != nullptr;
}

// Bytes that decode to plain text alone: printable characters, UTF-8, tab
// and line breaks.
bool plainBytes(std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

// The length of the UTF-8 character cut by the end of `s` (0 when none is):
// its bytes wait for the rest, as the decoder's own steps wait.
size_t cutCharacter(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC0 || c > 0xF4) return 0;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return back < need ? back : 0;
  }
  return 0;
}

// Characters in UTF-8 text: the bytes that begin one.
size_t characters(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string KeyString(std::string_view name, unsigned mods) {
  std::string out;
  if (mods & kModCtrl) out += "ctrl+";
  if (mods & kModAlt) out += "alt+";
  if (mods & kModShift) out += "shift+";
  if (mods & kModMeta) out += "meta+";
  if (mods & kModHyper) out += "hyper+";
  if (mods & kModSuper) out += "super+";
  out += name;
  return out;
}

KeyMsg ParseKey(std::string_view key) {
  if (key == "space") return typed(" ");
  unsigned mods = 0;
  std::string_view rest = key;
  static const std::pair<std::string_view, unsigned> kPrefixes[] = {{"ctrl+", kModCtrl},   {"alt+", kModAlt},
                                                                    {"shift+", kModShift}, {"meta+", kModMeta},
                                                                    {"hyper+", kModHyper}, {"super+", kModSuper}};
  for (bool again = true; again && rest.size() > 1;) {
    again = false;
    for (const auto& [p, bit] : kPrefixes) {
      if (rest.size() > p.size() && rest.substr(0, p.size()) == p) {
        mods |= bit;
        rest.remove_prefix(p.size());
        again = true;
      }
    }
  }
  static const char* const kNamed[] = {"enter", "tab",   "esc",  "backspace", "delete", "insert", "up",   "down",
                                       "left",  "right", "home", "end",       "pgup",   "pgdown", "space"};
  bool is_named = rest.size() > 1 && !(static_cast<unsigned char>(rest[0]) >= 0x80 &&
                                       termtext::internal::decode(rest, 0).len == rest.size());
  for (const char* n : kNamed) is_named = is_named || rest == n;
  if (mods == 0 && !is_named) return typed(std::string(rest));
  KeyMsg k = named(std::string(rest), mods);
  return k;
}

void Decoder::ExpectOsc(int number, int count) {
  for (auto& e : expected_osc_) {
    if (e.first == number) {
      e.second += count;
      return;
    }
  }
  expected_osc_.emplace_back(number, count);
}

std::optional<MonoTime> Decoder::Deadline() const {
  if (in_paste_ || string_kind_ != 0 || pending_.empty() || pending_[0] != '\x1b') return std::nullopt;
  return pending_since_ + kEscTimeout;
}

namespace {
// Keys decoded now that carry no time yet (a key of an earlier read, decoded
// by an inner call, keeps its own).
void stampKeys(std::vector<Msg>& out, size_t from, MonoTime now) {
  for (size_t i = from; i < out.size(); ++i) {
    if (auto* k = std::any_cast<KeyMsg>(&out[i]); k != nullptr && k->at == MonoTime{}) k->at = now;
  }
}
}  // namespace

void Decoder::Feed(std::string_view bytes, MonoTime now, std::vector<Msg>& out) {
  if (!burst_paste_) {
    Release(out);
    const size_t from = out.size();
    feedBytes(bytes, now, out);
    stampKeys(out, from, now);
    return;
  }
  const bool cut_char = !pending_.empty() && static_cast<unsigned char>(pending_[0]) >= 0xC0;
  if (!in_paste_ && string_kind_ == 0 && (pending_.empty() || cut_char) && plainBytes(bytes)) {
    // Plain text alone: held as it came, however long (a paste of
    // megabytes is not made into keys first).
    std::string joined;
    std::string_view text = bytes;
    if (cut_char) {
      joined = pending_ + std::string(bytes);
      pending_.clear();
      text = joined;
    }
    if (const size_t cut = cutCharacter(text); cut > 0) {
      pending_ = std::string(text.substr(text.size() - cut));
      pending_since_ = now;
      text.remove_suffix(cut);
    }
    holdBytes(text, now);
  } else {
    std::vector<Msg> fresh;
    feedBytes(bytes, now, fresh);
    stampKeys(fresh, 0, now);
    for (Msg& m : fresh) {
      if (std::optional<std::string_view> t = plainText(m)) {
        held_text_.append(*t);  // before the key (its text) moves
        holdKey(std::move(*std::any_cast<KeyMsg>(&m)));
        continue;
      }
      // Any other input ends the run of text before it.
      if (!terminalAnswer(m)) Release(out);
      out.push_back(std::move(m));
    }
  }
  // One character is a keystroke: it goes at once.
  if (held_chars_ < 2) Release(out);
}

void Decoder::holdBytes(std::string_view text, MonoTime now) {
  if (text.empty()) return;
  heldRead r;
  r.begin = held_text_.size();
  held_text_.append(text);
  r.end = held_text_.size();
  r.at = now;
  held_.push_back(std::move(r));
  held_chars_ += characters(text);
}

void Decoder::holdKey(KeyMsg key) {
  if (held_.empty() || held_.back().keys.empty()) {
    heldRead r;
    r.at = key.at;
    held_.push_back(std::move(r));
  }
  held_.back().keys.push_back(std::move(key));
  ++held_chars_;
}

void Decoder::Release(std::vector<Msg>& out) {
  if (held_.empty()) return;
  if (plainBurst(held_text_)) {
    out.emplace_back(PasteMsg{normalizeLineBreaks(held_text_)});
  } else {
    for (heldRead& r : held_) {
      if (!r.keys.empty()) {
        for (KeyMsg& k : r.keys) out.emplace_back(std::move(k));
        continue;
      }
      // Plain text decodes the same whatever came before it.
      Decoder keys;
      keys.Feed(std::string_view(held_text_).substr(r.begin, r.end - r.begin), r.at, out);
    }
  }
  held_.clear();
  held_text_.clear();
  held_chars_ = 0;
}

void Decoder::Expire(MonoTime now, std::vector<Msg>& out) {
  const size_t from = out.size();
  expire(now, out);
  stampKeys(out, from, now);
}

void Decoder::expire(MonoTime now, std::vector<Msg>& out) {
  auto deadline = Deadline();
  if (!deadline || now < *deadline) return;
  // A key comes of the ESC: the text held before it goes first.
  Release(out);
  if (pending_ == "\x1b") {
    out.emplace_back(named("esc", 0));
  } else if (pending_ == "\x1b[") {
    out.emplace_back(named("[", kModAlt));
  } else if (pending_.size() >= 2 && pending_[1] == '\x1b') {
    // ESC ESC ...: the first is a key of its own.
    out.emplace_back(named("esc", 0));
    std::string rest = pending_.substr(1);
    const MonoTime since = pending_since_;
    pending_.clear();
    // The rest has waited as long as the first ESC did.
    Feed(rest, since, out);
    Expire(now, out);
    return;
  }
  pending_.clear();
}

size_t Decoder::FeedPaste(std::string_view bytes, std::vector<Msg>& out) {
  // Search only the new bytes and the few before them that could begin the
  // end marker: every byte is looked at a bounded number of times.
  size_t old = paste_.size();
  size_t from = old >= kPasteEnd.size() - 1 ? old - (kPasteEnd.size() - 1) : 0;
  paste_.append(bytes.data(), bytes.size());
  size_t at = paste_.find(kPasteEnd, from);
  if (at == std::string::npos) return bytes.size();
  size_t used = at + kPasteEnd.size() - old;
  paste_.resize(at);
  out.emplace_back(PasteMsg{normalizeLineBreaks(paste_)});
  paste_.clear();
  in_paste_ = false;
  return used;
}

size_t Decoder::FeedString(std::string_view bytes, std::vector<Msg>& out) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    bool end = (string_esc_ && c == '\\') || (string_kind_ == ']' && c == '\x07');
    if (!end && string_esc_) {
      // ESC inside a string followed by anything but "\\": the string ends
      // there and the ESC begins a sequence of its own.
      endString(out, false);
      if (i == 0) {
        reinject_esc_ = true;
        return 0;
      }
      return i - 1;
    }
    if (end) {
      endString(out, true);
      return i + 1;
    }
    string_esc_ = c == '\x1b';
    if (string_keep_ && !string_esc_) {
      if (string_body_.size() < kMaxOscReply) {
        string_body_ += c;
      } else {
        string_keep_ = false;
      }
    }
  }
  return bytes.size();
}

void Decoder::endString(std::vector<Msg>& out, bool terminated) {
  if (string_keep_ && terminated) {
    size_t semi = string_body_.find(';');
    int number = std::atoi(string_body_.substr(0, semi).c_str());
    std::string payload = semi == std::string::npos ? std::string() : string_body_.substr(semi + 1);
    out.emplace_back(OscReplyMsg{number, std::move(payload)});
  }
  string_kind_ = 0;
  string_esc_ = false;
  string_keep_ = false;
  string_body_.clear();
}

void Decoder::feedBytes(std::string_view bytes, MonoTime now, std::vector<Msg>& out) {
  std::string carry;
  while (!bytes.empty()) {
    if (in_paste_) {
      bytes.remove_prefix(FeedPaste(bytes, out));
      continue;
    }
    if (string_kind_ != 0) {
      bytes.remove_prefix(FeedString(bytes, out));
      if (reinject_esc_) {
        reinject_esc_ = false;
        pending_ = "\x1b";
      }
      continue;
    }
    pending_.append(bytes.data(), bytes.size());
    bytes = {};
    pos_ = 0;
    bool switched = false;
    while (pos_ < pending_.size() && Step(out)) {
      if (in_paste_ || string_kind_ != 0) {
        // The rest runs through the paste's or the string's own path.
        carry = pending_.substr(pos_);
        pending_.clear();
        pos_ = 0;
        bytes = carry;
        switched = true;
        break;
      }
    }
    if (!switched) {
      pending_.erase(0, pos_);
      pos_ = 0;
    }
  }
  if (!pending_.empty()) pending_since_ = now;
}

bool Decoder::Step(std::vector<Msg>& out) {
  std::string_view s(pending_);
  s.remove_prefix(pos_);
  const auto c = static_cast<unsigned char>(s[0]);
  if (c != 0x1b) {
    if (c < 0x20 || c == 0x7f) {
      out.emplace_back(controlKey(c, 0));
      ++pos_;
      return true;
    }
    if (c < 0x80) {
      out.emplace_back(typed(std::string(1, static_cast<char>(c))));
      ++pos_;
      return true;
    }
    // UTF-8: wait for the rest of a character cut by the read.
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > 1 && s.size() < need) {
      bool all_cont = true;
      for (size_t i = 1; i < s.size(); ++i) all_cont = all_cont && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
      if (all_cont && c <= 0xF4) return false;
    }
    termtext::internal::Decoded d = termtext::internal::decode(s, 0);
    std::string text;
    encodeUtf8(d.valid ? d.cp : 0xFFFD, text);
    out.emplace_back(typed(std::move(text)));
    pos_ += d.len;
    return true;
  }
  if (s.size() < 2) return false;
  const char c1 = s[1];
  if (c1 == '[') {
    // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
    size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    size_t p_end = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i >= s.size()) {
      if (s.size() > kMaxCsi) {
        pos_ += s.size();
        return true;
      }
      return false;
    }
    const char final = s[i];
    if (final < 0x40 || final > 0x7E) {
      // Not a control sequence after all: ESC "[" is alt+[, the rest anew.
      out.emplace_back(named("[", kModAlt));
      pos_ += 2;
      return true;
    }
    std::string_view params = s.substr(2, p_end - 2);
    std::string_view inter = s.substr(p_end, i - p_end);
    pos_ += i + 1;
    if (final == 'M' && params.empty() && inter.empty()) {
      // X10 mouse report: three more bytes. We never ask for it; skip them.
      if (s.size() < i + 4) {
        pos_ -= i + 1;
        return false;
      }
      pos_ += 3;
      return true;
    }
    Csi(params, inter, final, out);
    return true;
  }
  if (c1 == 'O') {
    if (s.size() < 3) return false;
    const char* name = letterName(s[2]);
    if (name != nullptr) {
      out.emplace_back(named(name, 0));
      pos_ += 3;
    } else {
      out.emplace_back(named("O", kModAlt));
      pos_ += 2;
    }
    return true;
  }
  if (c1 == ']' || c1 == 'P' || c1 == '_' || c1 == '^' || c1 == 'X') {
    string_kind_ = c1 == 'X' ? '^' : c1;
    string_esc_ = false;
    string_body_.clear();
    string_keep_ = false;
    if (c1 == ']') {
      // Accepted only when the program asked for it: peek at the number.
      size_t j = 2;
      int number = 0;
      while (j < s.size() && j < 10 && s[j] >= '0' && s[j] <= '9') number = number * 10 + (s[j++] - '0');
      if (j == s.size() && j < 10) {
        string_kind_ = 0;  // the number is cut by the read: wait for it
        return false;
      }
      for (auto& e : expected_osc_) {
        if (j > 2 && e.first == number && e.second > 0) {
          --e.second;
          string_keep_ = true;
          break;
        }
      }
    }
    pos_ += 2;
    return true;
  }
  if (c1 == '\x1b') {
    // ESC before a cursor or function key sequence is that key's alt form
    // (Option+arrow in many macOS terminals); before anything else the
    // first ESC is a key of its own.
    if (s.size() < 3) return false;
    if (s[2] == '[' || s[2] == 'O') {
      const size_t at = pos_;
      ++pos_;
      std::vector<Msg> inner;
      if (!Step(inner)) {
        pos_ = at;
        return false;
      }
      const KeyMsg* k = inner.size() == 1 ? std::any_cast<KeyMsg>(&inner[0]) : nullptr;
      if (k != nullptr && k->text.empty() && !k->name.empty()) {
        out.emplace_back(named(k->name, k->mods | kModAlt));
        return true;
      }
      out.emplace_back(named("esc", 0));
      for (Msg& m : inner) out.push_back(std::move(m));
      return true;
    }
    out.emplace_back(named("esc", 0));
    ++pos_;
    return true;
  }
  const auto u1 = static_cast<unsigned char>(c1);
  if (u1 < 0x20 || u1 == 0x7f) {
    out.emplace_back(controlKey(u1, kModAlt));
    pos_ += 2;
    return true;
  }
  // ESC + a character: alt+<character>.
  termtext::internal::Decoded d = termtext::internal::decode(s, 1);
  if (u1 >= 0x80) {
    size_t need = u1 >= 0xF0 ? 4 : u1 >= 0xE0 ? 3 : 2;
    if (s.size() < 1 + need && d.len == 1 && !d.valid) return false;
  }
  std::string text;
  encodeUtf8(d.valid ? d.cp : 0xFFFD, text);
  out.emplace_back(named(text, kModAlt));
  pos_ += 1 + d.len;
  return true;
}

void Decoder::Csi(std::string_view params, std::string_view inter, char final, std::vector<Msg>& out) {
  // Private parameter prefixes: '<' mouse, '?' reports, '>' '=' answers.
  char prefix = !params.empty() && (params[0] < '0' || params[0] > ';') ? params[0] : 0;
  std::string_view body = prefix ? params.substr(1) : params;
  if (prefix == '<' && (final == 'M' || final == 'm') && inter.empty()) {
    std::vector<long> n = numbers(body, 0);
    if (n.size() != 3) return;
    long b = n[0];
    MouseMsg m;
    m.x = static_cast<int>(std::max(0L, n[1] - 1));
    m.y = static_cast<int>(std::max(0L, n[2] - 1));
    if (b & 4) m.mods |= kModShift;
    if (b & 8) m.mods |= kModAlt;
    if (b & 16) m.mods |= kModCtrl;
    long base = b & 3;
    if (b & 64) {
      static const MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown, MouseButton::kWheelLeft,
                                           MouseButton::kWheelRight};
      m.button = kWheel[base];
      m.action = MouseAction::kWheel;
    } else if (b & 128) {
      m.button = base == 0 ? MouseButton::kBackward : MouseButton::kForward;
      m.action = final == 'm' ? MouseAction::kRelease : MouseAction::kPress;
    } else {
      static const MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle, MouseButton::kRight,
                                             MouseButton::kNone};
      m.button = kButtons[base];
      if (b & 32) {
        m.action = MouseAction::kMotion;
      } else {
        m.action = final == 'm' ? MouseAction::kRelease : MouseAction::kPress;
      }
    }
    out.emplace_back(m);
    return;
  }
  if (prefix == '?' && final == 'y' && inter == "$") {
    std::vector<long> n = numbers(body, 0);
    if (n.size() == 2) out.emplace_back(ModeReportMsg{static_cast<int>(n[0]), static_cast<int>(n[1])});
    return;
  }
  if (prefix == '?' && final == 'u' && inter.empty()) {
    std::vector<long> n = numbers(body, 0);
    if (n.size() == 1) out.emplace_back(KeyboardFlagsMsg{static_cast<int>(n[0])});
    return;
  }
  if (prefix == '?' && final == 'c' && inter.empty()) {
    out.emplace_back(DeviceAttributesMsg{});
    return;
  }
  if (prefix == '?' && final == 'R' && inter.empty()) {
    std::vector<long> n = numbers(body, 0);
    if (n.size() >= 2) out.emplace_back(CursorPositionMsg{static_cast<int>(n[0]), static_cast<int>(n[1])});
    return;
  }
  if (prefix != 0 || !inter.empty()) return;  // other answers: not keys
  if (final == 'I' && params.empty()) {
    out.emplace_back(FocusMsg{true});
    return;
  }
  if (final == 'O' && params.empty()) {
    out.emplace_back(FocusMsg{false});
    return;
  }
  if (final == 'Z') {
    std::vector<long> n = numbers(params, 1);
    unsigned mods = n.size() >= 2 ? modsFromParam(n[1]) : 0;
    out.emplace_back(named("tab", mods | kModShift));
    return;
  }
  if (final == 'u') {
    std::vector<long> n = numbers(params, 1);
    if (n.empty()) return;
    unsigned mods = n.size() >= 2 ? modsFromParam(n[1]) : 0;
    // Event type 3 (release) after ':' in the second field: not a press.
    size_t semi = params.find(';');
    if (semi != std::string_view::npos) {
      std::string_view f = params.substr(semi + 1);
      size_t colon = f.find(':');
      if (colon != std::string_view::npos && f.substr(colon + 1, 1) == "3") return;
    }
    KeyMsg k = codepointKey(n[0], mods);
    if (!k.key.empty()) out.emplace_back(std::move(k));
    return;
  }
  if (final == '~') {
    std::vector<long> n = numbers(params, 1);
    if (n.empty()) return;
    if (n[0] == 200) {
      in_paste_ = true;
      paste_.clear();
      return;
    }
    if (n[0] == 201) return;  // a stray end of paste
    if (n[0] == 27 && n.size() >= 3) {
      KeyMsg k = codepointKey(n[2], modsFromParam(n[1]));
      if (!k.key.empty()) out.emplace_back(std::move(k));
      return;
    }
    const char* name = tildeName(n[0]);
    if (name == nullptr) return;
    out.emplace_back(named(name, n.size() >= 2 ? modsFromParam(n[1]) : 0));
    return;
  }
  if (const char* name = letterName(final)) {
    std::vector<long> n = numbers(params, 1);
    unsigned mods = n.size() >= 2 ? modsFromParam(n[1]) : 0;
    out.emplace_back(named(name, mods));
    return;
  }
}

}  // namespace tw::tui
