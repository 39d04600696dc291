/*
 * Does the type-independent work of the checked read: finds members, builds error paths, evaluates
 * rule strings, and parses the text around the typed read. ParseParams comes first and may repoint
 * the caller's raw view, so CheckTrailing must get that same view together with the FirstValue
 * parsed from it. Failed checks are built by ValidationError, which attaches kErrValidation as a
 * cause so callers can recognise them.
 */
#include "extension/protocol/schema.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/strings.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

const Error kErrValidation = Error::Sentinel("protocol: record does not pass its checks");

Error ValidationError(std::string message) {
  return Error::WithCauses(std::move(message), {kErrValidation});
}

std::vector<std::string> ExternalizablePointers(const RecordType& type) {
  std::vector<std::string> out;
  std::string pointer;
  type.pointers(pointer, out);
  std::sort(out.begin(), out.end());
  return out;
}

namespace schema {

std::optional<json::Value> FindMember(const json::Value& obj, std::string_view key) {
  // A null params value also lands here and has no members, so its first required member is
  // reported as missing.
  if (!obj.IsObject()) return std::nullopt;
  if (std::optional<json::Value> exact = obj.Find(key)) return exact;
  std::optional<json::Value> found;
  const size_t n = obj.size();
  for (size_t i = 0; i < n; ++i) {
    // No early exit, so the last folded match wins: looking up "seq" in {"Seq":1,"SEQ":2} gives 2.
    if (json::internal::FoldEqual(obj.KeyAt(i), key)) found = obj.ValueAt(i);
  }
  return found;
}

void AppendIndex(std::string& path, size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // One pass per character keeps the added tildes from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool InEnum(EnumType type, std::string_view value) {
  const std::vector<std::string_view>& values = EnumValues(type);
  return std::find(values.begin(), values.end(), value) != values.end();
}

Error InvalidEnum(const std::string& path, std::string_view value) {
  return ValidationError(Sprintf("%s has invalid enum value %q", path, value));
}

namespace {

bool parseBound(std::string_view text, double& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool isLowerSha256(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Error ApplyRules(std::string_view rules, const RuleValue& value, const std::string& path) {
  const double number = value.is_text ? 0 : value.number;
  size_t start = 0;
  // For "min=0,max=5" (11 characters) start goes 0, 6, 12; moving past the size is what ends the
  // loop after the last rule, which has no comma.
  while (start <= rules.size()) {
    size_t comma = rules.find(',', start);
    if (comma == std::string_view::npos) comma = rules.size();
    const std::string_view rule = rules.substr(start, comma - start);
    start = comma + 1;
    double bound = 0;
    if (rule == "nonempty") {
      if (value.is_text && TrimSpace(value.text).empty()) return ValidationError(path + " must be non-empty");
    } else if (HasPrefix(rule, "min=")) {
      if (parseBound(rule.substr(4), bound) && number < bound) return ValidationError(path + " is below its minimum");
    } else if (HasPrefix(rule, "max=")) {
      if (parseBound(rule.substr(4), bound) && number > bound) return ValidationError(path + " exceeds its maximum");
    } else if (rule == "sha256") {
      // Anything but a text is checked as an empty view, which fails the 64-character test.
      if (!isLowerSha256(value.is_text ? value.text : std::string_view())) {
        return ValidationError(path + " must be a lowercase SHA-256 hex value");
      }
    }
  }
  return Error();
}

Result<json::FirstValue> ParseParams(std::string_view& raw, const RecordType& type) {
  if (TrimSpace(raw).empty()) raw = "{}";
  Result<json::FirstValue> first = json::ParseFirst(raw);
  if (!first.ok()) return ValidationError("params must be a JSON object");
  std::string path = "params";
  TW_TRY(type.required(first->value, path));
  return first;
}

Error CheckTrailing(std::string_view raw, const json::FirstValue& first) {
  // decodeRecord calls this after the typed read, so a type mismatch is reported before trailing
  // data.
  if (json::ClassifyRemainder(raw.substr(first.end)) != json::Remainder::kNone) {
    return ValidationError("params contain trailing JSON");
  }
  return Error();
}

const json::DecodeOptions& StrictOptions() {
  // Built once on first use, which the language makes thread-safe. fold_case has to agree with
  // FindMember, or the required pass and the typed read could differ on which members are present.
  static const json::DecodeOptions kOptions = [] {
    json::DecodeOptions o;
    o.refuse_unknown = true;
    o.fold_case = true;
    return o;
  }();
  return kOptions;
}

}  // namespace schema
}  // namespace tw::extension::protocol
