// The JSON Schema validator over a schema and an instance (the input is the
// schema's JSON text, a NUL, then the instance's): a schema compiles or is
// refused with a located message; IsValid and Validate agree, and a report's
// leaves name their keyword; wrapping the schema in allOf, in anyOf beside
// false, or in a double not keeps the verdict; so does adding a true
// subschema under allOf or anyOf, since true evaluates nothing and so
// changes nothing for unevaluatedItems and unevaluatedProperties.

#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "jsonschema/jsonschema.h"

namespace tw::fuzz {
namespace {

// The deepest nesting of brackets in JSON text (strings skipped).
int nesting(std::string_view text) {
  int depth = 0;
  int max = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

bool mentionsDepth(const jsonschema::ValidationError& e) {
  if (e.message.find("deeper than") != std::string::npos) return true;
  for (const auto& c : e.causes) {
    if (mentionsDepth(c)) return true;
  }
  return false;
}

void checkReport(const jsonschema::ValidationError& e, bool root) {
  if (!root && e.causes.empty() && !e.keyword.empty()) {
    TW_FUZZ_CHECK(!e.keyword_location.empty() && e.keyword_location.back() == e.keyword,
                  "a leaf's keyword is not the end of its location: " + e.keyword);
  }
  if (!root) TW_FUZZ_CHECK(!e.message.empty(), "a report node without a message");
  for (const auto& c : e.causes) checkReport(c, false);
}

struct Verdict {
  bool compiled = false;
  bool valid = false;
  bool depth = false;  // a nesting limit decided
};

Verdict judge(const json::Value& schema, const json::Value& instance, jsonschema::Draft draft) {
  jsonschema::CompileOptions o;
  o.default_draft = draft;
  auto s = jsonschema::Compile(schema, o);
  Verdict v;
  if (!s.ok()) {
    const std::string msg = s.error().Message();
    TW_FUZZ_CHECK(msg.rfind("jsonschema: ", 0) == 0, "a refusal without the package's prefix: " + Show(msg));
    v.depth = msg.find("deeper than") != std::string::npos;
    return v;
  }
  v.compiled = true;
  v.valid = (*s)->IsValid(instance);
  const auto report = (*s)->Validate(instance);
  TW_FUZZ_CHECK_EQ(v.valid, !report.has_value(), "IsValid and Validate disagree");
  if (report) {
    checkReport(*report, true);
    v.depth = mentionsDepth(*report);
  }
  return v;
}

// The schema text with one more member, when it is an object without it.
std::string withMember(std::string_view schema, const json::Value& parsed, std::string_view key,
                       std::string_view value) {
  if (!parsed.IsObject() || parsed.Find(key)) return "";
  std::string out = "{\"" + std::string(key) + "\":" + std::string(value);
  out += parsed.size() == 0 ? "}" : ",";
  if (parsed.size() > 0) {
    const size_t open = schema.find('{');
    out += schema.substr(open + 1);
  }
  return out;
}

TW_FUZZ_TARGET(jsonschema) {
  const std::string_view schema_text = in.Field();
  const std::string_view instance_text = in.TakeRest();
  if (schema_text.size() > 4096 || instance_text.size() > 4096) return;
  auto schema = json::Value::Parse(schema_text);
  auto instance = json::Value::Parse(instance_text);
  if (!schema.ok() || !instance.ok()) return;
  if (nesting(schema_text) > 40 || nesting(instance_text) > 40) return;
  Rng rng(in.Text());
  const jsonschema::Draft draft = rng.Below(3) == 0 ? jsonschema::Draft::kDraft7 : jsonschema::Draft::kDraft2020_12;

  const Verdict base = judge(*schema, *instance, draft);
  if (!base.compiled || base.depth) return;

  auto same = [&](const std::string& text, const char* what) {
    if (text.empty()) return;
    auto wrapped = json::Value::Parse(text);
    TW_FUZZ_CHECK(wrapped.ok(), std::string("the test's own schema is not JSON: ") + Show(text));
    const Verdict w = judge(*wrapped, *instance, draft);
    if (w.depth) return;
    TW_FUZZ_CHECK(w.compiled, std::string(what) + " does not compile: " + Show(text));
    TW_FUZZ_CHECK_EQ(w.valid, base.valid, std::string(what) + " changed the verdict: " + Show(text));
  };

  // A true subschema changes nothing, also for the unevaluated keywords.
  same(withMember(schema_text, *schema, "allOf", "[true]"), "allOf [true] added");
  same(withMember(schema_text, *schema, "anyOf", "[true]"), "anyOf [true] added");

  // Wrappers move the schema off the root, so references and identifiers
  // (and a declared dialect) would change meaning: only schemas without "$".
  if (schema_text.find('$') != std::string_view::npos) return;
  const std::string s(schema_text);
  same("{\"allOf\":[" + s + "]}", "allOf around");
  same("{\"anyOf\":[false," + s + "]}", "anyOf beside false");
  same("{\"not\":{\"not\":" + s + "}}", "double not");
}

}  // namespace
}  // namespace tw::fuzz
