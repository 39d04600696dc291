#pragma once

// Front matter of Markdown documents (skills, agent presets, slash commands,
// memory and instruction files): a block of YAML between a first line "---"
// and the next line "---" (both compared after trimming white space). Line
// ends "\r\n" become "\n" first, in the body as well.
//
// Front matter comes from repositories a user merely opens, and YAML aliases
// let a few kilobytes name gigabytes ("s: &x [...]" and many "kN: *x"), so it
// is bounded: larger than kMaxExpandedBytes once every alias is counted as
// the node it names, it is malformed and refused before it is read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tw::frontmatter {

// The most bytes front matter may take, its text with every alias counted
// as what it expands to (an alias inside the node it names never ends).
inline constexpr size_t kMaxExpandedBytes = 65536;

// The refusal of front matter over kMaxExpandedBytes: "front matter is
// larger than 65536 bytes once its aliases are expanded". Readers that know
// the file name it before this text.
extern const Error kErrTooLarge;

struct SplitResult {
  // Lower-cased, trimmed keys to display texts. Nested mappings add their
  // own keys at the top level (later pairs win); a sequence becomes its
  // non-empty items joined with ", " ("[...]" around it for
  // "argument-hint"); empty values are left out. Empty when there is no
  // front matter or it is not a valid YAML mapping.
  std::map<std::string, std::string> fields;
  // The text after the closing delimiter, or the whole text without front matter.
  std::string body;
  // Set (Is kErrTooLarge) when the front matter was refused for its size;
  // the map is empty then, as for broken YAML.
  Error refused;
};

struct SplitOptions {
  // Only these keys (lower-cased) enter the map: the values under any other
  // key are neither expanded nor copied. Empty: every key.
  std::vector<std::string_view> keys;
  // The caller has already turned "\r\n" into "\n" (its own decoding of the
  // file): the text is not normalised a second time, so a "\r" that stood
  // before "\r\n" in the file stays in the body.
  bool normalized = false;
};

// Splits a document; never fails (broken YAML gives an empty map).
SplitResult Split(std::string_view text);
SplitResult Split(std::string_view text, const SplitOptions& options);

namespace internal {
// Split always through the YAML reader, without the fast path for simple
// "key: value" front matter (for tests that compare the two).
SplitResult SplitWithYamlReader(std::string_view text);
}  // namespace internal

// The record that Decode fills: each declared key bound to a destination.
// Keys match exactly. A key that the front matter leaves out, or gives as
// null, leaves its destination unchanged.
class Fields {
 public:
  Fields& Add(std::string key, std::string* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, bool* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, std::optional<bool>* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, int64_t* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, double* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, std::vector<std::string>* out) { return Bind(std::move(key), out); }
  Fields& Add(std::string key, std::optional<std::vector<std::string>>* out) { return Bind(std::move(key), out); }

  using Target = std::variant<std::string*, bool*, std::optional<bool>*, int64_t*, double*, std::vector<std::string>*,
                              std::optional<std::vector<std::string>>*>;
  const std::map<std::string, Target, std::less<>>& targets() const { return targets_; }

 private:
  template <class T>
  Fields& Bind(std::string key, T* out) {
    targets_[std::move(key)] = out;
    return *this;
  }
  std::map<std::string, Target, std::less<>> targets_;
};

// Decodes non-blank front matter into `target` and returns the body. With
// `strict`, a key that `target` does not declare is an error. YAML errors
// (syntax, a value of the wrong type, a front matter that is not a mapping)
// are returned as the YAML reader reports them, and front matter over the
// size bound with kErrTooLarge; the body is not returned then.
Result<std::string> Decode(std::string_view text, const Fields& target, bool strict);

}  // namespace tw::frontmatter
