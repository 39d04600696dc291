// The JSON reader and writer: a text is accepted or refused with an error,
// never both; Valid agrees with Parse; what the writer writes reads back to
// the same value; Compact, Indent and Canonical keep the value and are
// stable when applied again.

#include <cmath>

#include "base/json.h"
#include "base/json_canonical.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

// Reads every number of the value as a double and an integer, and checks
// that a double that reads writes back to a text that reads as itself.
void CheckNumbers(const json::Value& v, int depth) {
  if (depth > 64) return;
  switch (v.kind()) {
    case json::Value::Kind::kNumber: {
      Result<double> d = v.AsDouble();
      if (d.ok()) {
        TW_FUZZ_CHECK(std::isfinite(*d), "AsDouble returned a non-finite value");
        const std::string text = json::FormatDouble(*d);
        Result<json::Value> again = json::Value::Parse(text);
        TW_FUZZ_CHECK(again.ok(), "FormatDouble wrote invalid JSON: " + text);
        if (again.ok()) {
          Result<double> d2 = again->AsDouble();
          TW_FUZZ_CHECK(d2.ok() && *d2 == *d, "FormatDouble does not read back: " + text);
        }
      }
      Result<int64_t> i = v.AsInt64();
      if (i.ok()) {
        Result<json::Value> again = json::Value::Parse(std::to_string(*i));
        TW_FUZZ_CHECK(again.ok() && again->AsInt64().ok() && *again->AsInt64() == *i, "an integer does not read back");
      }
      (void)v.AsUint64();
      break;
    }
    case json::Value::Kind::kArray:
      for (size_t i = 0; i < v.size(); ++i) CheckNumbers(v.At(i), depth + 1);
      break;
    case json::Value::Kind::kObject:
      for (size_t i = 0; i < v.size(); ++i) {
        TW_FUZZ_CHECK(ValidUTF8(v.KeyAt(i)), "a decoded member name is not valid UTF-8");
        CheckNumbers(v.ValueAt(i), depth + 1);
      }
      break;
    case json::Value::Kind::kString:
      TW_FUZZ_CHECK(ValidUTF8(v.AsString()), "a decoded string is not valid UTF-8");
      break;
    default:
      break;
  }
}

TW_FUZZ_TARGET(json) {
  const std::string_view text = in.Text();
  Result<json::Value> parsed = json::Value::Parse(text);
  TW_FUZZ_CHECK_EQ(parsed.ok(), json::Valid(text), "Valid and Parse disagree");
  Result<std::string> compact = json::Compact(text);
  TW_FUZZ_CHECK_EQ(compact.ok(), parsed.ok(), "Compact and Parse disagree");
  Result<std::string> canonical = json::Canonical(text);
  TW_FUZZ_CHECK_EQ(canonical.ok(), parsed.ok(), "Canonical and Parse disagree");
  // The canonical text made from source spans, where it is made, is the one
  // the full reading writes.
  if (std::optional<std::string> spans = json::internal::CanonicalFromSpans(text)) {
    Result<std::string> reencoded = json::internal::CanonicalByReencoding(text, json::CanonicalNumbers::kAsWritten);
    TW_FUZZ_CHECK(reencoded.ok() && *reencoded == *spans, "the canonical text from spans differs: " + Show(text));
  }
  if (!parsed.ok()) {
    TW_FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal without a message");
    // Any text written as a JSON string reads back as that text (invalid
    // UTF-8 as U+FFFD), so a valid UTF-8 text comes back exactly.
    Result<json::Value> quoted = json::Value::Parse(json::Quote(text));
    TW_FUZZ_CHECK(quoted.ok() && quoted->IsString(), "Quote wrote invalid JSON");
    if (quoted.ok() && ValidUTF8(text))
      TW_FUZZ_CHECK_EQ(quoted->AsString(), text, "a quoted string reads back changed");
    return;
  }
  CheckNumbers(*parsed, 0);

  // The writer's text of the parsed value reads back to the same value.
  json::Writer w;
  w.Write(*parsed);
  const std::string written = w.Take();
  TW_FUZZ_CHECK(!w.error(), "the writer refused a parsed value: " + w.error().Message());
  Result<std::string> canonical_written = json::Canonical(written);
  TW_FUZZ_CHECK(canonical_written.ok(), "the writer wrote invalid JSON: " + Show(written));
  if (canonical_written.ok()) TW_FUZZ_CHECK_EQ(*canonical_written, *canonical, "written value differs");

  TW_FUZZ_CHECK(json::Valid(*compact), "Compact wrote invalid JSON");
  Result<std::string> compact_again = json::Compact(*compact);
  TW_FUZZ_CHECK(compact_again.ok() && *compact_again == *compact, "Compact is not stable");
  Result<std::string> canonical_again = json::Canonical(*canonical);
  TW_FUZZ_CHECK(canonical_again.ok() && *canonical_again == *canonical, "Canonical is not stable");
  Result<std::string> canonical_of_compact = json::Canonical(*compact);
  TW_FUZZ_CHECK(canonical_of_compact.ok() && *canonical_of_compact == *canonical, "Compact changed the value");

  Result<std::string> indented = json::Indent(text, " ", "  ");
  TW_FUZZ_CHECK(indented.ok(), "Indent refused valid JSON");
  if (indented.ok()) {
    Result<std::string> back = json::Compact(*indented);
    TW_FUZZ_CHECK(back.ok() && *back == *compact, "Indent changed more than whitespace");
  }
}

}  // namespace
}  // namespace tw::fuzz
