// The record decoder's options and first-value reading. The first byte
// picks the options (bit 0 refuse unknown members, bit 1 fold case, bit 2
// keep going, bit 3 presence); the rest is the JSON text. Properties: no
// combination crashes and each read either succeeds or fails with a message;
// a refused unknown member is reported with its own name (and is a member
// of the text that no record declares); matching regardless of case reads
// the same as exact matching when every name is written exactly; presence
// sees the members given at the top; first-value reading agrees with
// ParseSingle about the rest.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

struct Leaf {
  int64_t n = 0;
  std::string s;
  bool b = false;
  double d = 0;
};
TW_JSON_FIELDS(Leaf, TW_JSON_FIELD(n, "n"), TW_JSON_FIELD(s, "s"), TW_JSON_FIELD(b, "b"), TW_JSON_FIELD(d, "d"));

// Reads itself leniently, whatever the options.
struct Custom {
  Leaf leaf;
};
void WriteJson(json::Writer& w, const Custom& c) {
  w.Write(c.leaf);
}
Error ReadJson(const json::Value& v, Custom& c) {
  return json::UnmarshalValue(v, c.leaf);
}

struct Top {
  std::string name;
  std::string upper;  // "Name": differs from "name" only in case
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_name;
  std::vector<int64_t> nums;
  std::optional<std::vector<std::string>> opt;
  json::RawMessage raw;
  Custom custom;
  uint32_t u = 0;
};
TW_JSON_FIELDS(Top, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(upper, "Name"), TW_JSON_FIELD(leaf, "leaf"),
               TW_JSON_FIELD(leaves, "leaves"), TW_JSON_FIELD(by_name, "byName"), TW_JSON_FIELD(nums, "nums"),
               TW_JSON_FIELD(opt, "opt"), TW_JSON_FIELD(raw, "raw"), TW_JSON_FIELD(custom, "custom"),
               TW_JSON_FIELD(u, "u", json::AsString));

constexpr std::string_view kTopNames[] = {"name", "Name", "leaf", "leaves", "byName",
                                          "nums", "opt",  "raw",  "custom", "u"};

const std::set<std::string>& DeclaredNames() {
  static const std::set<std::string> names = {"name", "Name",   "leaf", "leaves", "byName", "nums", "opt",
                                              "raw",  "custom", "u",    "n",      "s",      "b",    "d"};
  return names;
}

bool FoldsToDeclared(std::string_view key) {
  for (const std::string& n : DeclaredNames()) {
    if (json::internal::FoldEqual(key, n)) return true;
  }
  return false;
}

// Every member name of the document, at any depth.
void CollectKeys(const json::Value& v, std::set<std::string>& keys, int depth) {
  if (depth > 64) return;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.IsObject()) {
      keys.insert(std::string(v.KeyAt(i)));
      CollectKeys(v.ValueAt(i), keys, depth + 1);
    } else {
      CollectKeys(v.At(i), keys, depth + 1);
    }
  }
}

struct Read {
  Error err;
  std::string written;
  size_t present = 0;
};

Read Decode(const json::Value& v, json::DecodeOptions o) {
  Read r;
  Top top;
  json::Presence presence;
  if (o.presence) o.presence = &presence;
  r.err = json::UnmarshalValue(v, top, o);
  TW_FUZZ_CHECK(!r.err || !r.err.Message().empty(), "a refusal without a message");
  Result<std::string> w = json::Marshal(top);
  r.written = w.ok() ? *w : "unwritable: " + w.error().Message();
  r.present = presence.size();
  return r;
}

void CheckFirstValue(std::string_view text) {
  Result<json::FirstValue> first = json::ParseFirst(text);
  Result<json::Value> single = json::ParseSingle(text);
  if (!first.ok()) {
    TW_FUZZ_CHECK(!single.ok(), "ParseSingle read a text whose first value ParseFirst refused");
    return;
  }
  TW_FUZZ_CHECK(first->end <= text.size(), "the first value ends past the text");
  TW_FUZZ_CHECK(json::Valid(text.substr(0, first->end)), "the first value is not valid JSON by itself");
  Error syntax;
  const json::Remainder rest = json::ClassifyRemainder(text.substr(first->end), &syntax);
  switch (rest) {
    case json::Remainder::kNone:
      TW_FUZZ_CHECK(single.ok(), "nothing follows the first value, yet ParseSingle refused it");
      TW_FUZZ_CHECK(!syntax, "a syntax error for an empty remainder");
      break;
    case json::Remainder::kValue:
      TW_FUZZ_CHECK(!single.ok() && single.error().Message() == "multiple JSON values",
                    "a second value is not reported as one");
      break;
    case json::Remainder::kInvalid:
      TW_FUZZ_CHECK(!single.ok() && single.error().Message() != "multiple JSON values",
                    "an unparsable remainder is reported as a second value");
      TW_FUZZ_CHECK(syntax && !syntax.Message().empty(), "an unparsable remainder without its error");
      break;
  }
  Top top;
  Result<size_t> end = json::UnmarshalFirst(text, top);
  if (end.ok()) TW_FUZZ_CHECK_EQ(*end, first->end, "UnmarshalFirst and ParseFirst end apart");
}

TW_FUZZ_TARGET(json_decode) {
  const uint8_t bits = in.Byte();
  const std::string_view text = in.TakeRest();
  CheckFirstValue(text);
  Result<json::Value> parsed = json::Value::Parse(text);
  if (!parsed.ok()) return;

  json::DecodeOptions o;
  o.refuse_unknown = (bits & 1) != 0;
  o.fold_case = (bits & 2) != 0;
  o.keep_going = (bits & 4) != 0;
  json::Presence marker;
  o.presence = (bits & 8) != 0 ? &marker : nullptr;
  const Read got = Decode(*parsed, o);

  std::set<std::string> keys;
  CollectKeys(*parsed, keys, 0);

  if (const auto* uf = As<json::UnknownFieldError>(got.err)) {
    TW_FUZZ_CHECK(o.refuse_unknown, "an unknown member refused without the option");
    TW_FUZZ_CHECK_EQ(got.err.Message(), "json: unknown field " + Quote(uf->name), "the refusal does not name it");
    TW_FUZZ_CHECK(keys.count(uf->name) > 0, "the refused member is not in the text: " + Show(uf->name));
    TW_FUZZ_CHECK(uf->path.ends_with(uf->name), "the member path does not end with the name");
    if (uf->path == uf->name) {
      // At the top: not one of Top's own names, exactly or (when folding) regardless of case.
      for (const std::string_view n : kTopNames) {
        TW_FUZZ_CHECK(uf->name != n, "a declared member was refused: " + Show(uf->name));
        TW_FUZZ_CHECK(!o.fold_case || !json::internal::FoldEqual(uf->name, n),
                      "a member matching regardless of case was refused: " + Show(uf->name));
      }
    }
  }

  // With every name written exactly (or matching nothing even regardless of
  // case), folding changes nothing.
  bool exact_names = true;
  for (const std::string& k : keys) {
    if (DeclaredNames().count(k) == 0 && FoldsToDeclared(k)) exact_names = false;
  }
  if (exact_names) {
    json::DecodeOptions other = o;
    other.fold_case = !o.fold_case;
    const Read flipped = Decode(*parsed, other);
    TW_FUZZ_CHECK_EQ(flipped.err.Message(), got.err.Message(), "case folding changed the error of exact names");
    TW_FUZZ_CHECK_EQ(flipped.written, got.written, "case folding changed what exact names read");
    TW_FUZZ_CHECK_EQ(flipped.present, got.present, "case folding changed what presence saw");
  }

  // Presence at the top: each declared member written exactly is present,
  // and null exactly when its last value is null.
  if (o.presence && !o.fold_case && !got.err && parsed->IsObject()) {
    json::Presence presence;
    json::DecodeOptions again = o;
    again.presence = &presence;
    Top top;
    TW_FUZZ_CHECK(!json::UnmarshalValue(*parsed, top, again), "a second read failed");
    for (size_t i = 0; i < parsed->size(); ++i) {
      const std::string key(parsed->KeyAt(i));
      if (std::find(std::begin(kTopNames), std::end(kTopNames), key) == std::end(kTopNames)) continue;
      const std::optional<json::Value> last = parsed->Find(key);
      TW_FUZZ_CHECK(presence.Has(key), "a given member is not present: " + Show(key));
      TW_FUZZ_CHECK_EQ(presence.IsNull(key), last->IsNull(), "presence disagrees about null: " + Show(key));
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
