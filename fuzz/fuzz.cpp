/*
 * Turns one run's raw bytes into choices and text for the targets, and carries broken properties
 * to a handler. Input walks a single cursor forward, so the order in which a target takes values
 * decides what each byte means. Rng draws from state seeded by a text and moves no cursor. The
 * process shares two pieces of state without locking: the failure handler and the target list,
 * which TW_FUZZ_TARGET fills during static initialisation.
 */
#include "fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tw::fuzz {

uint8_t Input::Byte() {
  if (pos_ >= data_.size()) return 0;
  return static_cast<uint8_t>(data_[pos_++]);
}

// The bytes taken depend on n alone, not on the value: none for n of 1, one up to 256, two from
// 257. With n = 160, a byte of 200 gives 40.
size_t Input::Below(size_t n) {
  if (n <= 1) return 0;
  size_t v = 0;
  for (size_t span = n - 1; span != 0; span >>= 8) v = (v << 8) | Byte();
  return v % n;
}

std::string_view Input::Field() {
  const std::string_view rest = Rest();
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) {
    pos_ = data_.size();
    return rest;
  }
  pos_ += nul + 1;
  return rest.substr(0, nul);
}

std::string_view Input::TakeRest() {
  const std::string_view rest = Rest();
  pos_ = data_.size();
  return rest;
}

Rng::Rng(std::string_view seed) {
  for (char c : seed) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
}

uint64_t Rng::Next() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::vector<std::string_view> RandomSplit(Rng& rng, std::string_view text, size_t max_pieces) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  // Short pieces more often than long ones: cuts inside small tokens matter.
  while (at < text.size() && pieces.size() + 1 < max_pieces) {
    const size_t left = text.size() - at;
    const size_t bound = (rng.Next() & 1) ? 8 : left;
    const size_t n = 1 + rng.Below(std::min(bound, left));
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  // The loop leaves one slot free, so the uncut tail fits within max_pieces; empty text still
  // yields one empty piece.
  if (at < text.size() || pieces.empty()) pieces.push_back(text.substr(at));
  return pieces;
}

std::vector<std::string_view> Split(Input& in, std::string_view text, size_t max_pieces, bool allow_empty) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  // An empty piece does not advance `at`, so the loop then ends through the piece limit or the
  // input running out.
  while (pieces.size() + 1 < max_pieces && at < text.size() && !in.empty()) {
    const size_t left = text.size() - at;
    size_t n = allow_empty ? in.Below(left + 1) : 1 + in.Below(left);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  if (at < text.size() || pieces.empty()) pieces.push_back(text.substr(at));
  return pieces;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the last continuation byte's index, so a sequence cut off by the end is refused
    // before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, an overlong form, and ED A0 80 to the surrogate 0xD800; both pass the
    // byte checks above.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string Show(std::string_view bytes) {
  std::string out = "\"";
  size_t shown = 0;
  for (char ch : bytes) {
    if (++shown > 300) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (shown <= 300) out += '"';
  return out;
}

namespace {
FailureHandler g_handler = nullptr;
}  // namespace

void DefaultFailure(const char* file, int line, const std::string& message) {
  std::fprintf(stderr, "%s:%d: %s\n", file, line, message.c_str());
  std::fflush(stderr);
  std::abort();
}

FailureHandler SetFailureHandler(FailureHandler handler) {
  FailureHandler previous = g_handler;
  g_handler = handler;
  return previous;
}

// Returns when an installed handler does, so a target runs on after a failed check and must itself
// guard what it uses next.
void Fail(const char* file, int line, const std::string& message) {
  if (g_handler != nullptr) {
    g_handler(file, line, message);
    return;
  }
  DefaultFailure(file, line, message);
}

// A function-local static is built on first use, so registrations from other translation units
// work in whatever order their initialisers run.
static std::vector<Target>& MutableTargets() {
  static std::vector<Target> targets;
  return targets;
}

const std::vector<Target>& Targets() {
  return MutableTargets();
}

bool Register(const char* name, TargetFn fn) {
  MutableTargets().push_back(Target{name, fn});
  return true;
}

}  // namespace tw::fuzz
