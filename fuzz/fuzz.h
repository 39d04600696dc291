#pragma once

// Fuzz targets: one property check per parser of outside input, shared by
// the libFuzzer programs of the clang fuzz tree (scripts/fuzz) and by the
// replay test of the ordinary test tree, which runs every file of the seed
// corpora through the same checks.
//
//   TW_FUZZ_TARGET(dotenv) {
//     auto parsed = dotenv::Parse(in.Text());
//     TW_FUZZ_CHECK(parsed.ok() || !parsed.error().Message().empty(), "an error without a message");
//   }
//
// `in` is an Input over the fuzzer's bytes. A broken property calls
// TW_FUZZ_CHECK's failure handler: the fuzzer aborts (and saves the input),
// the replay test records a test failure and goes on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw::fuzz {

// The bytes of one run, with helpers that take structured values from the
// front. Taking past the end gives zeros and empty texts, never a failure.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  explicit Input(std::string_view data) : data_(data) {}

  // The whole input.
  std::string_view Text() const { return data_; }
  // What has not been taken yet.
  std::string_view Rest() const { return data_.substr(pos_); }
  bool empty() const { return pos_ >= data_.size(); }

  uint8_t Byte();
  bool Bool() { return (Byte() & 1) != 0; }
  // A number in [0, n) (0 when n is 0).
  size_t Below(size_t n);
  // Text up to (not including) the next NUL byte, or the rest; the NUL is taken.
  std::string_view Field();
  // Everything that is left.
  std::string_view TakeRest();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A small deterministic generator seeded from the input, for choices that
// should vary with the input while the seed files stay plain real data
// (where a server cuts its stream, how much one read returns).
class Rng {
 public:
  explicit Rng(std::string_view seed);
  uint64_t Next();
  // A number in [0, n) (0 when n is 0).
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;  // FNV-1a offset basis
};

// Cuts text into pieces at positions chosen by rng: up to max_pieces pieces,
// none empty unless the text is.
std::vector<std::string_view> RandomSplit(Rng& rng, std::string_view text, size_t max_pieces);

// Cuts text into pieces at positions chosen by `in` (up to max_pieces, at
// least one piece; empty pieces allowed when allow_empty).
std::vector<std::string_view> Split(Input& in, std::string_view text, size_t max_pieces, bool allow_empty = false);

// True when text is valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

// A printable form of bytes for failure messages (escapes, cut at 300 bytes).
std::string Show(std::string_view bytes);
template <class T>
  requires std::is_arithmetic_v<T>
std::string Show(T v) {
  return std::to_string(v);
}

// Reports a broken property. The default handler prints and aborts.
[[noreturn]] void DefaultFailure(const char* file, int line, const std::string& message);
using FailureHandler = void (*)(const char* file, int line, const std::string& message);
// Installs the handler for broken properties and returns the previous one.
FailureHandler SetFailureHandler(FailureHandler handler);
void Fail(const char* file, int line, const std::string& message);

using TargetFn = void (*)(Input& in);
struct Target {
  const char* name;
  TargetFn fn;
};
// Every target linked into the program, in registration order.
const std::vector<Target>& Targets();
bool Register(const char* name, TargetFn fn);

}  // namespace tw::fuzz

#define TW_FUZZ_CHECK(cond, message)                                                          \
  do {                                                                                        \
    if (!(cond)) ::tw::fuzz::Fail(__FILE__, __LINE__, std::string("property: ") + (message)); \
  } while (0)

#define TW_FUZZ_CHECK_EQ(a, b, message)                                                                      \
  do {                                                                                                       \
    const auto& tw_fuzz_a = (a);                                                                             \
    const auto& tw_fuzz_b = (b);                                                                             \
    if (!(tw_fuzz_a == tw_fuzz_b))                                                                           \
      ::tw::fuzz::Fail(__FILE__, __LINE__,                                                                   \
                       std::string("property: ") + (message) + "\n  left:  " + ::tw::fuzz::Show(tw_fuzz_a) + \
                           "\n  right: " + ::tw::fuzz::Show(tw_fuzz_b));                                     \
  } while (0)

// Defines the property check of a target named `name` (the program is
// fuzz_<name>, its corpus fuzz/corpus/<name>/).
#define TW_FUZZ_TARGET(name)                                                                                        \
  static void TwFuzzTarget_##name(::tw::fuzz::Input& in);                                                           \
  [[maybe_unused]] static const bool tw_fuzz_registered_##name = ::tw::fuzz::Register(#name, &TwFuzzTarget_##name); \
  static void TwFuzzTarget_##name([[maybe_unused]] ::tw::fuzz::Input& in)
