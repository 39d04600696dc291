/*
 * Implements money as whole billionths in a signed 64-bit integer, with exact parsing, adding,
 * scaling and printing, and maps currency names to codes. Text and doubles are first turned into
 * exact integers or ratios and rounded once, half away from zero, so no error builds up on the
 * way. Results outside the range stick at its ends instead of wrapping. Short decimals are handled
 * in 128 bits, while ratios and long decimals go through a small big-integer class. Money holds
 * its amount as text, so sums parse both sides, add the integers and print again.
 */
#include "billing/money.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/strings.h"

namespace tw::billing {
namespace {

// __int128 is a GNU extension; the typedef keeps -Wpedantic quiet.
__extension__ typedef unsigned __int128 U128;  // NOLINT(modernize-use-using): __extension__ takes a typedef

// The largest amount is 9223372036.854775807 units.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The magnitude of kMin, 2^63, does not fit int64_t, so it is kept unsigned and negating kMin is
// avoided throughout.
constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Applies the sign to a rounded magnitude, saturating at the ends of the range.
int64_t Signed(bool negative, U128 magnitude) {
  // A magnitude of exactly 2^63 is kMin itself; anything smaller fits int64_t, so the cast and the
  // negation cannot overflow.
  if (negative) return magnitude >= kMinMagnitude ? kMin : -static_cast<int64_t>(magnitude);
  return magnitude > static_cast<U128>(kMax) ? kMax : static_cast<int64_t>(magnitude);
}

// round(n / 2^shift) half away from zero for a magnitude n; shift may be large.
U128 RoundShift(U128 n, int shift) {
  if (shift <= 0) return n;
  if (shift >= 128) return 0;  // n < 2^128 <= d/2 is never reached by callers' n
  // Adding half the divisor before the shift rounds halves up in magnitude: 5 / 2^1 becomes (5 +
  // 1) >> 1 = 3. The sign is applied afterwards, which makes it half away from zero.
  U128 half = static_cast<U128>(1) << (shift - 1);
  // n + half cannot overflow for the n used here (at most 2^117).
  return (n + half) >> shift;
}

// A minimal unsigned big integer, enough for exact decimal and ratio parsing:
// base 2^32 limbs, least significant first, no leading zero limbs.
class BigUint {
 public:
  // Expects digits and nothing else. Leading zeros add no limb, since MulAdd leaves an empty
  // number empty when it adds 0.
  static BigUint FromDecimal(std::string_view digits) {
    BigUint r;
    for (char c : digits) r.MulAdd(10, static_cast<uint32_t>(c - '0'));
    return r;
  }
  static BigUint Pow10(int64_t e) {
    BigUint r;
    // The start value 1 is needed, because multiplying the empty number, which is zero, would stay
    // zero.
    r.limbs_.push_back(1);
    for (int64_t i = 0; i < e; ++i) r.MulAdd(10, 0);
    return r;
  }

  bool IsZero() const { return limbs_.empty(); }
  // Relies on a non-zero top limb, as __builtin_clz is undefined for 0. The value 5 has one limb
  // with 29 leading zeros, giving 3 bits.
  size_t BitLength() const {
    if (limbs_.empty()) return 0;
    return (limbs_.size() - 1) * 32 + (32 - static_cast<size_t>(__builtin_clz(limbs_.back())));
  }

  // The 64-bit step cannot overflow: (2^32 - 1) * (2^32 - 1) plus a carry of 2^32 - 1 is 2^64 -
  // 2^32. A multiplier of 0 would leave zero limbs at the top, so mul must be positive.
  void MulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& limb : limbs_) {
      uint64_t v = static_cast<uint64_t>(limb) * mul + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  }

  void AddInPlace(const BigUint& b) {
    if (limbs_.size() < b.limbs_.size()) limbs_.resize(b.limbs_.size(), 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      uint64_t v = static_cast<uint64_t>(limbs_[i]) + (i < b.limbs_.size() ? b.limbs_[i] : 0) + carry;
      limbs_[i] = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  }

  // this -= b; requires this >= b.
  void SubInPlace(const BigUint& b) {
    int64_t borrow = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      int64_t v = static_cast<int64_t>(limbs_[i]) - (i < b.limbs_.size() ? b.limbs_[i] : 0) - borrow;
      // A negative limb borrows 2^32 from the next one. A borrow out of the top limb would be
      // lost, hence the precondition.
      borrow = v < 0 ? 1 : 0;
      limbs_[i] = static_cast<uint32_t>(v + (borrow << 32));
    }
    // Subtraction can empty the top limbs; they must go, because Compare and BitLength depend on
    // the limb count.
    Trim();
  }

  BigUint ShiftLeft(size_t bits) const {
    // Shifting zero would otherwise append zero limbs and break the representation of zero as an
    // empty list.
    if (IsZero()) return *this;
    BigUint r;
    size_t words = bits / 32, rest = bits % 32;
    r.limbs_.assign(words, 0);
    uint32_t carry = 0;
    for (uint32_t limb : limbs_) {
      // A shift by a multiple of 32 is handled apart, since limb >> 32 would be undefined for a
      // 32-bit limb.
      r.limbs_.push_back(rest == 0 ? limb : (limb << rest) | carry);
      carry = rest == 0 ? 0 : limb >> (32 - rest);
    }
    if (carry != 0) r.limbs_.push_back(carry);
    return r;
  }

  // Rounds down. Going upwards lets each limb take the low bit of the next one before that limb is
  // itself shifted.
  BigUint Half() const {
    BigUint r = *this;
    for (size_t i = 0; i < r.limbs_.size(); ++i) {
      r.limbs_[i] = (r.limbs_[i] >> 1) | (i + 1 < r.limbs_.size() ? r.limbs_[i + 1] << 31 : 0);
    }
    r.Trim();
    return r;
  }

  friend int Compare(const BigUint& a, const BigUint& b) {
    // More limbs means a larger number, which holds because there are no leading zero limbs.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;
};

// The conversion shared by every constructor: round(n/d) half away from zero
// for the exact value n/d (already multiplied by 1e9), saturated. d > 0.
int64_t RoundRatio(bool negative, const BigUint& n, const BigUint& d) {
  BigUint r = n;
  // Adding half of d turns the floor division below into rounding: 5/2 becomes (5 + 1)/2 = 3, and
  // 7/3 becomes (7 + 1)/3 = 2. For odd d the half is rounded down, but an exact tie cannot occur
  // there.
  r.AddInPlace(d.Half());
  if (Compare(r, d) < 0) return 0;
  // r is at least d here, so the unsigned difference of the bit lengths cannot wrap.
  size_t shift_max = r.BitLength() - d.BitLength();
  // The quotient is at least 2^shift_max; anything from 2^64 on saturates.
  if (shift_max >= 64) return negative ? kMin : kMax;
  uint64_t q = 0;
  // Binary long division from the highest possible quotient bit down. For r = 8 and d = 3
  // shift_max is 2: 12 is too large, 6 fits and leaves 2, 3 does not fit, so q is 2.
  for (size_t i = shift_max + 1; i-- > 0;) {
    BigUint t = d.ShiftLeft(i);
    if (Compare(t, r) <= 0) {
      r.SubInPlace(t);
      q |= uint64_t{1} << i;
    }
  }
  return Signed(negative, q);
}

// Parses [+-]digits[.digits][(e|E)[+-]digits] or [+-]digits/digits exactly.
bool ParseExact(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // In a ratio both sides must be plain digits, so "1/-2", "1.5/2" and "1/2/3" are rejected; a
  // sign may stand in front of the whole.
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    std::string_view num = s.substr(0, slash), den = s.substr(slash + 1);
    if (num.empty() || den.empty()) return false;
    if (!std::all_of(num.begin(), num.end(), IsDigit) || !std::all_of(den.begin(), den.end(), IsDigit)) return false;
    // Leading zeros are dropped so that the size tells the order of magnitude. For all zeros the
    // search gives npos, which min turns into the full length.
    num.remove_prefix(std::min(num.find_first_not_of('0'), num.size()));
    den.remove_prefix(std::min(den.find_first_not_of('0'), den.size()));
    if (den.empty()) return false;  // division by zero is not a number
    if (num.empty()) {
      *out = 0;
      return true;
    }
    // value*1e9 = num*1e9/den: outside [0.1, 1e20) its digit counts decide.
    int64_t magnitude = static_cast<int64_t>(num.size()) + 9 - static_cast<int64_t>(den.size());
    // The scaled value lies between 10^(magnitude - 1) and 10^(magnitude + 1), so from 21 on it is
    // beyond the 64-bit range. "1/3" has magnitude 1 + 9 - 1 = 9 and is divided exactly, to
    // 333333333.
    if (magnitude >= 21) {
      *out = negative ? kMin : kMax;
      return true;
    }
    if (magnitude <= -2) {
      *out = 0;
      return true;
    }
    BigUint n = BigUint::FromDecimal(num);
    for (int i = 0; i < 9; ++i) n.MulAdd(10, 0);
    *out = RoundRatio(negative, n, BigUint::FromDecimal(den));
    return true;
  }

  // Mantissa digits (without the point) and the count of fraction digits.
  std::string digits;
  size_t i = 0;
  bool any_digit = false;
  int64_t frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) digits.push_back(s[i++]), any_digit = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) digits.push_back(s[i++]), any_digit = true, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!any_digit) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= s.size()) return false;
    constexpr int64_t kExpCap = int64_t{1} << 40;  // beyond any input length
    while (i < s.size() && IsDigit(s[i])) {
      // Capping after each digit keeps a very long exponent from overflowing int64_t; the cap is
      // still large enough for the magnitude tests below to decide.
      exp = std::min(exp * 10 + (s[i++] - '0'), kExpCap);
    }
    if (exp_negative) exp = -exp;
  }
  // Anything left over makes the text invalid, including an exponent mark followed by something
  // other than digits.
  if (i != s.size()) return false;

  std::string_view m = digits;
  // Removing leading zeros does not change frac_digits: "0.05" leaves m = "5" with 2 fraction
  // digits, so e10 is 7 and the result 50000000.
  m.remove_prefix(std::min(m.find_first_not_of('0'), m.size()));
  if (m.empty()) {
    *out = 0;
    return true;
  }
  // value*1e9 = m * 10^e10 with an integer mantissa m.
  int64_t e10 = exp + 9 - frac_digits;
  int64_t magnitude = static_cast<int64_t>(m.size()) + e10;  // value*1e9 < 10^magnitude
  if (magnitude >= 21) {
    *out = negative ? kMin : kMax;
    return true;
  }
  // Magnitude 0 must go on, since it can still round up: "5e-10" has e10 = -1 and gives (5 + 5) /
  // 10 = 1 billionth.
  if (magnitude <= -1) {  // below 0.1: rounds to zero
    *out = 0;
    return true;
  }
  if (m.size() <= 19 && e10 > -20) {
    // Fast path: the mantissa fits 64 bits and 10^|e10| fits 128 bits.
    U128 n = 0;
    for (char c : m) n = n * 10 + static_cast<unsigned>(c - '0');
    U128 p10 = 1;
    for (int64_t k = 0; k < (e10 < 0 ? -e10 : e10); ++k) p10 *= 10;
    *out = e10 >= 0 ? Signed(negative, n * p10) : Signed(negative, (n + p10 / 2) / p10);
    return true;
  }
  // Mantissas of 20 or more digits get here and are rounded from all their digits.
  BigUint n = BigUint::FromDecimal(m);
  if (e10 >= 0) {
    for (int64_t k = 0; k < e10; ++k) n.MulAdd(10, 0);
    BigUint one = BigUint::Pow10(0);
    *out = RoundRatio(negative, n, one);
  } else {
    *out = RoundRatio(negative, n, BigUint::Pow10(-e10));
  }
  return true;
}

// Splits a finite, non-zero double into its exact value m * 2^e with m < 2^53.
void Decompose(double f, uint64_t* mantissa, int* exp2) {
  // A double has at most 53 significant bits, so scaling the fraction by 2^53 gives a whole
  // number. For 0.5 the result is 2^52 with exponent -53.
  int e = 0;
  double frac = std::frexp(std::fabs(f), &e);  // |f| = frac * 2^e, frac in [0.5, 1)
  *mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  *exp2 = e - 53;
}

bool EqualsUpper(std::string_view upper, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), upper) != options.end();
}

}  // namespace

std::string Amount::String() const {
  uint64_t magnitude = billionths_ < 0 ? (billionths_ == kMin ? kMinMagnitude : static_cast<uint64_t>(-billionths_))
                                       : static_cast<uint64_t>(billionths_);
  // Nine digits and the terminator; the remainder is below one unit, so it always fits.
  char frac[10];
  std::snprintf(frac, sizeof frac, "%09llu", static_cast<unsigned long long>(magnitude % kUnit));
  // The nine padded digits are then cut back to the point at most, so "10.000000000" becomes "10."
  // and then "10", keeping the zero of the whole part.
  std::string text = std::to_string(magnitude / kUnit) + "." + frac;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "0";
  if (billionths_ < 0 && text != "0") text.insert(0, "-");
  return text;
}

// Gives the nearest double, so large amounts may lose their last digits; use it where an exact
// value is not needed.
double Amount::Float64() const {
  return static_cast<double>(billionths_) / 1e9;
}

Amount Amount::Add(Amount other) const {
  int64_t sum = 0;
  // Two addends can overflow just when their signs agree, so the sign of either one tells which
  // end to return.
  if (__builtin_add_overflow(billionths_, other.billionths_, &sum)) return Amount(other.billionths_ > 0 ? kMax : kMin);
  return Amount(sum);
}

Amount Amount::MulRate(double factor) const {
  // A factor that is NaN or infinite yields zero, not a saturated amount.
  if (billionths_ == 0 || factor == 0 || std::isnan(factor) || std::isinf(factor)) return Amount();
  uint64_t m = 0;
  int e = 0;
  Decompose(factor, &m, &e);
  bool negative = (billionths_ < 0) != (factor < 0);
  uint64_t a =
      billionths_ == kMin ? kMinMagnitude : static_cast<uint64_t>(billionths_ < 0 ? -billionths_ : billionths_);
  // (amount/1e9) * factor * 1e9 = amount * m * 2^e exactly; amount*m < 2^117.
  U128 product = static_cast<U128>(a) * m;
  if (e >= 0) {
    // Saturates if the shifted product would reach 2^127. Testing e first keeps the shift count
    // 127 - e positive.
    if (e >= 64 || (product >> (127 - e)) != 0) return Amount(negative ? kMin : kMax);
    return Amount(Signed(negative, product << e));
  }
  // 1.5 times 0.5 is 1500000000 * 2^52 shifted right by 53, which is 750000000, or 0.75.
  return Amount(Signed(negative, RoundShift(product, -e)));
}

Amount NewAmountFromFloat(double f) {
  if (f == 0 || std::isnan(f) || std::isinf(f)) return Amount();
  uint64_t m = 0;
  int e = 0;
  Decompose(f, &m, &e);
  bool negative = f < 0;
  // f * 1e9 = m * 1e9 * 2^e exactly; m*1e9 < 2^83.
  U128 n = static_cast<U128>(m) * 1'000'000'000u;
  if (e >= 0) {
    if (e >= 64) return Amount(negative ? kMin : kMax);
    return Amount(Signed(negative, n << e));
  }
  // The double nearest to 0.1 is slightly more than 0.1, but the excess is far below half a
  // billionth, so the result is 100000000.
  return Amount(Signed(negative, RoundShift(n, -e)));
}

Result<Amount> NewAmountFromString(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // Blank text is zero, not an error.
  if (trimmed.empty()) return Amount();
  int64_t value = 0;
  if (!ParseExact(trimmed, &value)) return Errorf("billing: invalid amount %q", trimmed);
  return Amount(value);
}

Amount Money::AmountValue() const {
  Result<Amount> parsed = NewAmountFromString(amount);
  // Text that does not parse counts as zero here; callers that must tell the two apart need
  // NewAmountFromString.
  return parsed.ok() ? *parsed : Amount();
}

bool Money::IsZero() const {
  return AmountValue().Billionths() == 0;
}

Money MoneyOf(Amount amount, std::string_view currency) {
  return Money{amount.String(), NormalizeCurrency(currency)};
}

// Known names are matched without regard to case. Another word of three ASCII letters is taken as
// a code, so "chf" gives "CHF", and any other text comes back trimmed with its case unchanged.
std::string NormalizeCurrency(std::string_view currency) {
  std::string_view trimmed = TrimSpace(currency);
  if (trimmed.empty()) return "";
  std::string upper = ToUpperASCII(trimmed);
  if (EqualsUpper(upper, {"CNY", "CNH", "RMB", "YUAN", "RENMINBI"})) return "CNY";
  if (EqualsUpper(upper, {"USD", "US$", "DOLLAR", "DOLLARS"})) return "USD";
  if (EqualsUpper(upper, {"EUR", "EURO", "EUROS"})) return "EUR";
  if (EqualsUpper(upper, {"GBP", "POUND", "POUNDS", "STERLING"})) return "GBP";
  if (EqualsUpper(upper, {"JPY", "YEN"})) return "JPY";
  if (trimmed == "$") return "USD";
  if (trimmed == "\u00a3") return "GBP";
  if (trimmed == "\u20ac") return "EUR";
  // Both forms of this sign mean CNY here; yen has to be given as "JPY" or "YEN".
  if (trimmed == "\u00a5" || trimmed == "\uffe5") return "CNY";
  bool three_letters = trimmed.size() == 3 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                       });
  if (three_letters) return upper;
  return std::string(trimmed);
}

std::string CurrencySymbol(std::string_view currency) {
  std::string code = NormalizeCurrency(currency);
  // CNY and JPY share a sign, so a symbol cannot be turned back into its code reliably: JPY would
  // come back as CNY.
  if (code.empty() || code == "CNY" || code == "JPY") return "\u00a5";
  if (code == "USD") return "$";
  if (code == "EUR") return "\u20ac";
  if (code == "GBP") return "\u00a3";
  // Codes without a sign of their own get a space to stand before the number, as in "CHF ".
  if (code.size() == 3) return code + " ";
  return std::string(currency);
}

bool SameCurrency(std::string_view a, std::string_view b) {
  std::string na = NormalizeCurrency(a);
  // Two empty currencies are not the same currency.
  return !na.empty() && na == NormalizeCurrency(b);
}

Result<Money> AddMoney(const Money& a, const Money& b) {
  std::string left = NormalizeCurrency(a.currency);
  std::string right = NormalizeCurrency(b.currency);
  // A side without a currency takes that of the other, so an empty Money can serve as the start of
  // a sum.
  if (left.empty()) left = right;
  if (right.empty()) right = left;
  if (left.empty() && right.empty()) return Money{"0", ""};
  // Ledger merging relies on this error to switch an entry to currency buckets.
  if (left != right) return Errorf("billing: cannot add %s and %s", left, right);
  return MoneyOf(a.AmountValue().Add(b.AmountValue()), left);
}

TW_JSON_DEFINE(Money);

}  // namespace tw::billing
