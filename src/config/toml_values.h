#pragma once

// The TOML literals that every configuration rendering writes: quoted
// strings, key parts, lists, inline maps, floats and prices. Maps are
// written in ascending byte order of their keys, so a rendering is a pure
// function of its input.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::provider {
struct Pricing;
}

namespace tw::config {

// A double-quoted basic string. Printable characters (letters, marks,
// numbers, punctuation, symbols and the ASCII space) stay as they are;
// \b \f \n \r \t have their short escapes; other control characters and
// other unprintable characters are written as \u00xx / \uxxxx / \Uxxxxxxxx
// (lower-case hex); bytes that are not UTF-8 become U+FFFD.
std::string quoteTOMLString(std::string_view s);
// The key bare when it is non-empty and only ASCII letters, digits, "_"
// and "-"; quoted otherwise.
std::string renderTOMLKeyPart(std::string_view key);
// The key parts joined with ".".
std::string renderTOMLTablePath(const std::vector<std::string>& keys);
// { k = "v", ... } in key order, every key written; "{  }" when empty.
std::string renderStringMap(const std::map<std::string, std::string>& m);
// { "k" = v, ... } of the keys not blank after trimming whose values can be
// written, in key order; "{  }" when none qualifies.
std::string renderAnyMap(const std::map<std::string, json::Value>& m);
// The TOML text of a JSON value; nothing for null and for a list or map
// that holds something that cannot be written (a list with a null).
std::optional<std::string> renderAnyValue(const json::Value& v);
// { "k" = n, ... } of the keys not blank after trimming with n > 0.
std::string renderIntMap(const std::map<std::string, int64_t>& m);
// `name = ["r", ...]` or, without rules, `# name = example`; with a line feed.
std::string renderRuleList(std::string_view name, const std::vector<std::string>& rules, std::string_view example);
// The shortest digits that read back as d, in plain decimal, with ".0" when
// there is no decimal point; nan, inf and -inf for non-finite values.
std::string formatFloat(double d);
// The shortest digits in plain decimal when the decimal exponent lies in
// [-4, 5], else as 1.5e+06 / 1e-05; whole numbers without a point.
std::string formatPriceFloat(double d);
// { cache_hit = ., input = ., output = ., currency = "$" }; "{}" for null.
std::string renderPricingInline(const provider::Pricing* p);
// { "model" = { ... }, ... } of the non-blank model names; "{}" when none.
std::string renderPricingMap(const std::map<std::string, provider::Pricing>& m);

}  // namespace tw::config
