#pragma once

// Exact decimal numbers for schema validation: JSON number literals are kept
// as sign, digits and a power of ten, so that 0.3 is a multiple of 0.01, 1.0
// is an integer and 9007199254740993 differs from 9007199254740992.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::jsonschema {

class Decimal {
 public:
  Decimal() = default;
  // Parses a JSON number literal; none for anything else.
  static std::optional<Decimal> Parse(std::string_view text);

  bool IsZero() const { return digits_.empty(); }
  bool IsNegative() const { return negative_; }
  bool IsInteger() const { return digits_.empty() || exponent_ >= 0; }

  // -1, 0 or 1.
  friend int Compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

  // Whether this is an integer multiple of d (d must be positive).
  bool IsMultipleOf(const Decimal& d) const;

  // The number in plain decimal text where that stays short, else with an
  // exponent ("12.5", "1e+400").
  std::string String() const;

 private:
  bool negative_ = false;
  std::string digits_;    // no leading or trailing zeros; empty for zero
  int64_t exponent_ = 0;  // value = digits * 10^exponent
};

}  // namespace tw::jsonschema
