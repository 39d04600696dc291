/*
 * Turns C++ and JSON values into TOML text, built up as strings with no document tree in between.
 * Both float formatters first deal with non-finite values, then split the number into its shortest
 * digits and a decimal exponent, and differ only in how they lay these out. Strings and quoted
 * keys go through one quoting function, so lists, maps and prices share its escaping. JSON values
 * are rendered recursively, with objects handed to the map renderer and their members handed back.
 * The functions keep no state between calls.
 */
#include "config/toml_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "provider/provider.h"
#include "provider/usage.h"

namespace tw::config {
namespace {

// The shortest decimal digits of a finite, non-negative d and the decimal
// exponent of the first digit (d = 0.DIGITS * 10^(exp+1)).
void ShortestDigits(double d, std::string& digits, int& exp) {
  // The shortest form of a double has at most 17 digits, plus a point and an exponent such as
  // e-324, so 64 bytes always hold it and the error code needs no check.
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as d. 1500000
  // gives "1.5e+06", hence digits "15" and exp 6.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view ex = text.substr(e + 1);
  // from_chars does not accept a leading "+", so "+06" would leave exp at 0.
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  exp = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Plain decimal of the digits; point_zero adds ".0" to whole numbers.
std::string Plain(const std::string& digits, int exp, bool point_zero) {
  // Digits "132" with exp 0 give dp 1 and "1.32". Digits "44" with exp -2 give dp -1, so one zero
  // is put in front: "0.044". Digits "15" with exp 6 give dp 7, so five zeros follow: "1500000".
  const int dp = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (dp <= 0) return "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  if (dp >= n) return digits + std::string(static_cast<size_t>(dp - n), '0') + (point_zero ? ".0" : "");
  return digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
}

// Both formatters must ask this first, since "nan" and "inf" have no digits or exponent to split.
// The sign of a NaN is dropped.
std::optional<std::string> NonFinite(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return std::nullopt;
}

}  // namespace

std::string quoteTOMLString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // The size tells a bad byte from a genuine U+FFFD in the input, which is three bytes long and
    // must not count as invalid.
    const bool invalid = r.rune == kRuneError && r.size == 1;
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (invalid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      continue;
    }
    // Each "continue" goes on with the loop over the runes; only runes without a short escape
    // leave the switch and reach the check below.
    switch (r.rune) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (IsPrintRune(r.rune)) {
      out += raw;
    } else if (r.rune > 0xFFFF) {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r.rune));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.rune));
    }
  }
  return out + "\"";
}

std::string renderTOMLKeyPart(std::string_view key) {
  // Starts false for an empty key, which the loop would otherwise let through as bare.
  bool bare = !key.empty();
  for (char c : key) {
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  return bare ? std::string(key) : quoteTOMLString(key);
}

std::string renderTOMLTablePath(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ".";
    out += renderTOMLKeyPart(keys[i]);
  }
  return out;
}

std::string renderStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += renderTOMLKeyPart(k) + " = " + quoteTOMLString(v);
  }
  return out + " }";
}

std::optional<std::string> renderAnyValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return std::nullopt;
    case json::Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case json::Value::Kind::kNumber: {
      std::string_view text = v.NumberText();
      // Text without a point or exponent is an integer and must stay one: going through a double
      // would lose digits above 2^53 and add ".0".
      if (text.find_first_of(".eE") == std::string_view::npos) {
        if (Result<int64_t> i = v.AsInt64(); i.ok()) return std::to_string(*i);
        // The value does not fit int64, so its digits are copied as they stand, as for
        // 18446744073709551615. A negative number that large goes on to the double below.
        if (text.find('-') == std::string_view::npos) return std::string(text);  // an unsigned 64-bit value
      }
      Result<double> d = v.AsDouble();
      if (!d.ok()) return std::nullopt;
      return formatFloat(*d);
    }
    case json::Value::Kind::kString:
      return quoteTOMLString(v.AsString());
    case json::Value::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const json::Value& el : v.Elements()) {
        std::optional<std::string> t = renderAnyValue(el);
        // One element that cannot be written drops the whole list, since leaving it out would
        // shift the positions of the others.
        if (!t) return std::nullopt;
        if (!first) out += ", ";
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      std::map<std::string, json::Value> m;
      // The map sorts the members by key, and a repeated key keeps its last value.
      for (const auto& [k, el] : v.Members()) m.insert_or_assign(std::string(k), el);
      // Unlike a list, an object always gives text: renderAnyMap leaves out the members that
      // cannot be written.
      return renderAnyMap(m);
    }
  }
  return std::nullopt;
}

std::string renderAnyMap(const std::map<std::string, json::Value>& m) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (TrimSpace(k).empty()) continue;
    std::optional<std::string> t = renderAnyValue(v);
    if (!t) continue;
    if (!first) out += ", ";
    first = false;
    out += quoteTOMLString(k) + " = " + *t;
  }
  return out + " }";
}

std::string renderIntMap(const std::map<std::string, int64_t>& m) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (TrimSpace(k).empty() || v <= 0) continue;
    if (!first) out += ", ";
    first = false;
    out += quoteTOMLString(k) + " = " + std::to_string(v);
  }
  return out + " }";
}

std::string renderRuleList(std::string_view name, const std::vector<std::string>& rules, std::string_view example) {
  if (rules.empty()) return "# " + std::string(name) + " = " + std::string(example) + "\n";
  std::string out = std::string(name) + " = [";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) out += ", ";
    out += quoteTOMLString(rules[i]);
  }
  return out + "]\n";
}

std::string formatFloat(double d) {
  if (auto nf = NonFinite(d)) return *nf;
  std::string digits;
  int exp = 0;
  ShortestDigits(std::fabs(d), digits, exp);
  // The digits come from the absolute value, so the sign is added here. signbit also sees the sign
  // of negative zero, which gives "-0.0".
  const std::string sign = std::signbit(d) ? "-" : "";
  // The TOML reader refuses floats of more than 128 digits: values that far
  // from 1 keep the exponent so that they read back.
  if (exp > 100 || exp < -100) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  return sign + Plain(digits, exp, true);
}

std::string formatPriceFloat(double d) {
  if (auto nf = NonFinite(d)) return *nf;
  std::string digits;
  int exp = 0;
  ShortestDigits(std::fabs(d), digits, exp);
  std::string out = std::signbit(d) ? "-" : "";
  if (digits == "0") return out + "0";
  // 123456 has exp 5 and stays plain, while 1000000 has exp 6 and becomes "1e+06".
  if (exp >= -4 && exp < 6) return out + Plain(digits, exp, false);
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
}

std::string renderPricingInline(const provider::Pricing* p) {
  if (p == nullptr) return "{}";
  // A price without a currency is written in yuan.
  const std::string symbol = p->currency.empty() ? "¥" : provider::CurrencySymbol(p->currency);
  return "{ cache_hit = " + formatPriceFloat(p->cache_hit) + ", input = " + formatPriceFloat(p->input) +
         ", output = " + formatPriceFloat(p->output) + ", currency = " + quoteTOMLString(symbol) + " }";
}

std::string renderPricingMap(const std::map<std::string, provider::Pricing>& m) {
  std::string out;
  for (const auto& [model, price] : m) {
    if (TrimSpace(model).empty()) continue;
    // An empty output marks the first entry, so skipped blank names leave no stray comma, and if
    // all are skipped the result is "{}".
    out += out.empty() ? "{ " : ", ";
    out += quoteTOMLString(model) + " = " + renderPricingInline(&price);
  }
  return out.empty() ? "{}" : out + " }";
}

}  // namespace tw::config
