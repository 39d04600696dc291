#pragma once

// Front matter of Markdown documents (skills, agent presets, slash commands,
// memory and instruction files): a block of YAML between a first line "---"
// and the next line "---" (both compared after trimming white space). Line
// ends "\r\n" become "\n" first, in the body as well.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tw::frontmatter {

struct SplitResult {
  // Lower-cased, trimmed keys to display texts. Nested mappings add their
  // own keys at the top level (later pairs win); a sequence becomes its
  // non-empty items joined with ", " ("[...]" around it for
  // "argument-hint"); empty values are left out. Empty when there is no
  // front matter or it is not a valid YAML mapping.
  std::map<std::string, std::string> fields;
  // The text after the closing delimiter, or the whole text without front matter.
  std::string body;
};

// Splits a document; never fails (broken YAML gives an empty map).
SplitResult Split(std::string_view text);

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
// are returned as the YAML reader reports them; the body is not returned then.
Result<std::string> Decode(std::string_view text, const Fields& target, bool strict);

}  // namespace tw::frontmatter
