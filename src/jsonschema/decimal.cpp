#include "jsonschema/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tw::jsonschema {
namespace {

// Exponents beyond this are clamped; no JSON text that fits in memory can
// tell the difference in a comparison.
constexpr int64_t kMaxExponent = int64_t{1} << 50;

int compareDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a -= b for decimal digit strings with a >= b; result keeps no leading zeros.
void subtractDigits(std::string& a, std::string_view b) {
  int borrow = 0;
  size_t i = a.size();
  size_t j = b.size();
  while (i > 0) {
    --i;
    int d = (a[i] - '0') - borrow - (j > 0 ? (b[--j] - '0') : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    a[i] = static_cast<char>('0' + d);
  }
  size_t nz = a.find_first_not_of('0');
  a.erase(0, nz == std::string::npos ? a.size() : nz);
}

}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  Decimal d;
  if (i < text.size() && text[i] == '-') {
    d.negative_ = true;
    ++i;
  }
  std::string digits;
  int64_t exponent = 0;
  size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits.push_back(text[i++]);
  if (i == int_start) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i++]);
      --exponent;
    }
    if (i == frac_start) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    size_t exp_start = i;
    int64_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (e < kMaxExponent) e = e * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    e = std::min(e, kMaxExponent);
    exponent += neg ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    return Decimal();  // zero, also "-0"
  }
  digits.erase(0, nz);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  d.digits_ = std::move(digits);
  d.exponent_ = exponent;
  return d;
}

int Compare(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) {
    if (a.IsZero() && b.IsZero()) return 0;
    if (a.IsZero()) return b.negative_ ? 1 : -1;
    return a.negative_ ? -1 : 1;
  }
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  const int sign = a.negative_ ? -1 : 1;
  // Order of magnitude: position of the leading digit.
  const int64_t ma = static_cast<int64_t>(a.digits_.size()) + a.exponent_;
  const int64_t mb = static_cast<int64_t>(b.digits_.size()) + b.exponent_;
  if (ma != mb) return ma < mb ? -sign : sign;
  const size_t n = std::max(a.digits_.size(), b.digits_.size());
  for (size_t i = 0; i < n; ++i) {
    char ca = i < a.digits_.size() ? a.digits_[i] : '0';
    char cb = i < b.digits_.size() ? b.digits_[i] : '0';
    if (ca != cb) return ca < cb ? -sign : sign;
  }
  return 0;
}

bool Decimal::IsMultipleOf(const Decimal& d) const {
  if (IsZero()) return true;
  if (d.IsZero()) return false;
  // this = m1 * 10^e1, d = m2 * 10^e2. With e = min(e1, e2) the question is
  // whether m1 * 10^(e1-e) is divisible by m2 * 10^(e2-e).
  const int64_t e = std::min(exponent_, d.exponent_);
  int64_t shift_a = exponent_ - e;
  const int64_t shift_d = d.exponent_ - e;
  // A divisor with more digits than the dividend is larger than it: no
  // multiple, whatever the exponents (and no divisor of 10^100000 digits is
  // ever written out).
  if (shift_d > 0 && static_cast<int64_t>(d.digits_.size()) + shift_d > static_cast<int64_t>(digits_.size())) {
    return false;
  }
  // Divisibility of m1 * 10^k by m2 no longer changes once 10^k holds every
  // factor 2 and 5 of m2, and m2 has fewer than 4 of each per digit: a
  // longer shift is cut there, which keeps huge exponents exact.
  shift_a = std::min(shift_a, 4 * static_cast<int64_t>(d.digits_.size()));
  std::string divisor = d.digits_ + std::string(static_cast<size_t>(shift_d), '0');
  // Long division of digits_ followed by shift_a zeros, keeping only the remainder.
  std::string rem;
  auto step = [&](char c) {
    if (!rem.empty() || c != '0') rem.push_back(c);
    while (compareDigits(rem, divisor) >= 0) subtractDigits(rem, divisor);
  };
  for (char c : digits_) step(c);
  for (int64_t i = 0; i < shift_a; ++i) step('0');
  return rem.empty();
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string out = negative_ ? "-" : "";
  const int64_t n = static_cast<int64_t>(digits_.size());
  if (exponent_ >= 0 && exponent_ <= 30) {
    out += digits_;
    out.append(static_cast<size_t>(exponent_), '0');
  } else if (exponent_ < 0 && -exponent_ < n) {
    out += digits_.substr(0, static_cast<size_t>(n + exponent_));
    out += '.';
    out += digits_.substr(static_cast<size_t>(n + exponent_));
  } else if (exponent_ < 0 && -exponent_ - n <= 6) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent_ - n), '0');
    out += digits_;
  } else {
    out += digits_.substr(0, 1);
    if (n > 1) out += "." + digits_.substr(1);
    const int64_t e = exponent_ + n - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

}  // namespace tw::jsonschema
