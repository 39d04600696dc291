#pragma once

// Exact money. Every cost the system shows, stores or adds up is a fixed-point
// Amount with nine decimal places; floating point appears only in prices per
// million tokens and is converted once, exactly, by the constructors below.
// Nothing wraps: results outside the 64-bit range saturate at its ends.
// Everything here is a pure function of its arguments and safe from any thread.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw::billing {

// A signed count of billionths of a currency unit (1'000'000'000 is one unit).
class Amount {
 public:
  static constexpr int64_t kUnit = 1'000'000'000;

  constexpr Amount() = default;
  constexpr explicit Amount(int64_t billionths) : billionths_(billionths) {}

  constexpr int64_t Billionths() const { return billionths_; }

  // Decimal text without trailing zeros: "1.5", "0", "-0.000000001".
  std::string String() const;
  // The amount divided by 1e9.
  double Float64() const;
  // The sum, saturating at the ends of the range.
  Amount Add(Amount other) const;
  // The exact product of this amount and `factor` (a plain multiplier), rounded
  // half away from zero to nine decimals; 0 for a NaN or infinite factor.
  Amount MulRate(double factor) const;

  friend constexpr auto operator<=>(Amount, Amount) = default;

 private:
  int64_t billionths_ = 0;
};

// The exact value of f (not its shortest decimal form), rounded half away from
// zero to nine decimals and saturated; 0 for NaN and infinities.
Amount NewAmountFromFloat(double f);

// Parses a decimal number with optional fraction and exponent ("12", "-0.5",
// "3e-4") or a ratio of two integers ("3/4") exactly, after trimming white
// space, and rounds once, half away from zero. Empty text is 0 without error;
// anything else fails with "billing: invalid amount %q".
Result<Amount> NewAmountFromString(std::string_view text);

// Money as stored and exchanged: an Amount's decimal text and a currency code.
// An amount text that does not parse counts as zero wherever it is read.
struct Money {
  std::string amount;    // JSON "amount", always written
  std::string currency;  // JSON "currency", always written

  // The parsed amount, 0 when the text does not parse.
  Amount AmountValue() const;
  // True when the amount text does not parse or is 0.
  bool IsZero() const;
  double Float64() const { return AmountValue().Float64(); }

  bool operator==(const Money&) const = default;
};

TW_JSON_RECORD(Money, TW_JSON_FIELD(amount, "amount"), TW_JSON_FIELD(currency, "currency"));

// Money with the amount's String and the normalised currency.
Money MoneyOf(Amount amount, std::string_view currency);

// The canonical code of a currency text: aliases ("rmb", "dollars") and signs
// ("$", "¥", "€", "£", "￥") of CNY, USD, EUR, GBP and JPY map to their codes
// ("¥" is CNY), other three-letter codes are upper-cased, any other text comes
// back trimmed. Empty text gives "".
std::string NormalizeCurrency(std::string_view currency);

// The symbol to print before an amount: "¥" for CNY, JPY and no currency, "$",
// "€", "£"; another three-byte code followed by a blank ("CHF "); otherwise the
// caller's text unchanged.
std::string CurrencySymbol(std::string_view currency);

// True when both normalise to the same non-empty code.
bool SameCurrency(std::string_view a, std::string_view b);

// The sum of two moneys. A side without currency takes the other's; both
// without currency give "0" with no currency. Different currencies fail with
// "billing: cannot add %s and %s". Unparsable amounts count as 0.
Result<Money> AddMoney(const Money& a, const Money& b);

}  // namespace tw::billing
