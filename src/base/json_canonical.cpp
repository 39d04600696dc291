#include "base/json_canonical.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace tw::json::internal {
namespace {

// Deeper texts take the full reading (whose depth limit and errors apply).
constexpr int kSpanDepth = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether b, unescaped inside a string, is a byte the writer keeps as it is.
bool keptAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

int lowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether the writer spells code point r as \u followed by four hex digits:
// the control bytes without a short escape, < > & and U+2028 / U+2029.
bool writerSpellsAsHex(int r) {
  if (r < 0x20) return r != '\b' && r != '\t' && r != '\n' && r != '\f' && r != '\r';
  return r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029;
}

class spanCanonicalizer {
 public:
  explicit spanCanonicalizer(std::string_view text) : s_(text) {}

  std::optional<std::string> Run() {
    if (s_.size() >= UINT32_MAX) return std::nullopt;
    skipSpace();
    node root;
    if (!value(root, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    std::string out;
    out.reserve(root.end - root.begin);
    emit(root, out);
    return out;
  }

 private:
  // A value's source span; a container that is not its own canonical form
  // keeps its parts to be written in order.
  struct node {
    size_t begin = 0;
    size_t end = 0;
    bool verbatim = true;
    bool object = false;
    std::vector<std::string_view> keys;  // objects: member names, as their source spells them
    std::vector<node> items;             // members' values or elements
  };

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // Skips with pos_ the next value, or leaves it and answers false.
  bool value(node& n, int depth) {
    if (pos_ >= s_.size()) return false;
    n.begin = pos_;
    bool ok = false;
    switch (s_[pos_]) {
      case '{':
        ok = depth < kSpanDepth && object(n, depth + 1);
        break;
      case '[':
        ok = depth < kSpanDepth && array(n, depth + 1);
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    n.end = pos_;
    return ok;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  bool number() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    return true;
  }

  // Moves pos_ over bytes the writer keeps as they are, many at a time; it
  // stops at or before the first other byte, never after it.
  void skipKept() {
    pos_ = KeptBytesEnd(s_, pos_, true);
    while (pos_ < s_.size() && keptAscii(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // A string at pos_ spelled exactly as the writer spells its text.
  bool string() {
    ++pos_;
    while (true) {
      skipKept();
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        switch (s_[pos_ + 1]) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            pos_ += 2;
            continue;
          case 'u': {
            if (pos_ + 6 > s_.size()) return false;
            int r = 0;
            for (size_t i = 2; i < 6; ++i) {
              const int h = lowerHex(s_[pos_ + i]);
              if (h < 0) return false;
              r = r * 16 + h;
            }
            if (!writerSpellsAsHex(r)) return false;
            pos_ += 6;
            continue;
          }
          default:
            return false;
        }
      }
      if (c < 0x80) {
        if (!keptAscii(c)) return false;
        ++pos_;
        continue;
      }
      const DecodedRune r = tw::DecodeRune(s_.substr(pos_));
      if (r.size <= 1 || r.rune == 0x2028 || r.rune == 0x2029) return false;
      pos_ += r.size;
    }
  }

  bool array(node& n, int depth) {
    ++pos_;
    const size_t inner = pos_;
    skipSpace();
    if (pos_ != inner) n.verbatim = false;
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      node& item = n.items.emplace_back();
      if (!value(item, depth)) return false;
      if (!item.verbatim) n.verbatim = false;
      bool closed = false;
      if (!separator(n, ']', closed)) return false;
      if (closed) return true;
    }
  }

  // After an element or member: a comma (closed false) or the container's
  // closing byte (closed true); whitespace around it makes n not verbatim.
  bool separator(node& n, char close, bool& closed) {
    const size_t after = pos_;
    skipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    const size_t next = pos_;
    if (after != next - 1) n.verbatim = false;
    if (c == close) {
      closed = true;
      return true;
    }
    if (c != ',') return false;
    skipSpace();
    if (pos_ != next) n.verbatim = false;
    return true;
  }

  bool object(node& n, int depth) {
    n.object = true;
    ++pos_;
    const size_t inner = pos_;
    skipSpace();
    if (pos_ != inner) n.verbatim = false;
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      const size_t key_begin = pos_;
      if (!string()) return false;
      const std::string_view key = s_.substr(key_begin + 1, pos_ - key_begin - 2);
      // A name with an escape sorts by its decoded text: the full reading.
      if (key.find('\\') != std::string_view::npos) return false;
      if (!n.keys.empty() && !(n.keys.back() < key)) n.verbatim = false;
      n.keys.push_back(key);
      size_t mark = pos_;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (pos_ != mark + 1) n.verbatim = false;
      mark = pos_;
      skipSpace();
      if (pos_ != mark) n.verbatim = false;
      node& item = n.items.emplace_back();
      if (!value(item, depth)) return false;
      if (!item.verbatim) n.verbatim = false;
      bool closed = false;
      if (!separator(n, '}', closed)) return false;
      if (closed) break;
    }
    if (n.verbatim) {
      std::vector<std::string_view>().swap(n.keys);
      std::vector<node>().swap(n.items);
    }
    return true;
  }

  void emit(const node& n, std::string& out) const {
    if (n.verbatim) {
      out.append(s_.substr(n.begin, n.end - n.begin));
      return;
    }
    if (!n.object) {
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ',';
        emit(n.items[i], out);
      }
      out += ']';
      return;
    }
    // Members by name, bytewise; of a repeated name the last one.
    std::vector<size_t> order(n.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return n.keys[a] < n.keys[b]; });
    out += '{';
    bool first = true;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && n.keys[order[k + 1]] == n.keys[order[k]]) continue;
      if (!first) out += ',';
      first = false;
      const size_t i = order[k];
      out += '"';
      out.append(n.keys[i]);
      out += "\":";
      emit(n.items[i], out);
    }
    out += '}';
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> CanonicalFromSpans(std::string_view text) {
  return spanCanonicalizer(text).Run();
}

}  // namespace tw::json::internal
