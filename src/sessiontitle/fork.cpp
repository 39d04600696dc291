#include "sessiontitle/fork.h"

#include <re2/re2.h>

#include <optional>

#include "base/strings.h"

namespace tw::sessiontitle {

namespace {

// The dot stops at a line feed (RE2's default), so a title with one inside
// never matches; group 1 is greedy, so only the last number counts.
const RE2& asciiSuffix() {
  static const RE2 re(R"(^(.*) \(([0-9]+)\)$)");
  return re;
}

const RE2& fullWidthSuffix() {
  static const RE2 re("^(.*)\xEF\xBC\x88([0-9]+)\xEF\xBC\x89$");  // U+FF08 digits U+FF09
  return re;
}

// The decimal digits plus one, without leading zeros, of any length.
std::string incrementDecimal(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  std::string n(first == std::string_view::npos ? std::string_view("0") : digits.substr(first));
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}

std::optional<std::string> increaseSuffix(std::string_view title, const RE2& pattern, std::string_view open,
                                          std::string_view close) {
  re2::StringPiece head, digits;
  if (!RE2::FullMatch(re2::StringPiece(title.data(), title.size()), pattern, &head, &digits)) return std::nullopt;
  std::string out(head.data(), head.size());
  out += open;
  out += incrementDecimal(std::string_view(digits.data(), digits.size()));
  out += close;
  return out;
}

}  // namespace

std::string IncreaseFork(std::string_view title) {
  const std::string_view t = TrimSpace(title);
  if (t.empty()) return "";
  if (std::optional<std::string> next = increaseSuffix(t, asciiSuffix(), " (", ")")) return *next;
  if (std::optional<std::string> next = increaseSuffix(t, fullWidthSuffix(), "\xEF\xBC\x88", "\xEF\xBC\x89")) {
    return *next;
  }
  return std::string(t) + " (1)";
}

}  // namespace tw::sessiontitle
